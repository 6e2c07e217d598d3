// The -P argument: a service name for the resolver, or a port number that must fit.
#pragma once

#include <string>

// True unless text is a decimal number outside 1 to 65535: the resolver would take such
// a number modulo 65536 (or as port 0, any port) without a word.
bool acceptable_bind_port(const std::string& text);
