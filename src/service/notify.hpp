// Messages to the service manager (systemd's sd_notify protocol): readiness, the stop, a
// status line. Without NOTIFY_SOCKET in the environment nothing is sent and nothing changes.
#pragma once

#include <string>

// Whether a service manager listens (NOTIFY_SOCKET is set).
bool service_manager_listens();

// Sends state, newline-separated "NAME=value" assignments ("READY=1", "STATUS=..."), to
// the service manager if one listens; a failure to send is not reported: the service
// goes on serving either way.
void notify_service_manager(const std::string& state);
