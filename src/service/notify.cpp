/*
 * Forwards state strings to sd_notify, leaving NOTIFY_SOCKET set so that later calls work too.
 */
#include "service/notify.hpp"

#include <systemd/sd-daemon.h>

#include <cstdlib>

bool service_manager_listens() {
    return std::getenv("NOTIFY_SOCKET") != nullptr;
}

void notify_service_manager(const std::string& state) {
    sd_notify(0, state.c_str());
}
