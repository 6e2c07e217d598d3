// The listening socket that the service manager may pass to the server (socket
// activation: LISTEN_FDS and LISTEN_PID in the environment, the socket at descriptor 3).
#pragma once

#include <optional>

// The passed socket's descriptor, or none when none was passed to this process. Throws
// std::runtime_error when what was passed is not exactly one listening TCP socket. Clears
// the variables, so that nothing started from here takes the socket for its own.
std::optional<int> passed_listener();
