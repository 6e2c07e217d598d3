// The service manager's watchdog (WatchdogSec=, passed as WATCHDOG_USEC): WATCHDOG=1 sent by
// a timer on the event loop at half the interval asked for, so that the messages stop when
// the loop stops turning and the manager restarts the service.
#pragma once

#include <memory>

namespace uvlite {
class Loop;
}  // namespace uvlite

// On the loop's thread, once. The timer keeps itself until the process ends and does not
// keep the loop running; none is made, and nothing wakes, when no watchdog is asked for.
void start_watchdog(const std::shared_ptr<uvlite::Loop>& loop);
