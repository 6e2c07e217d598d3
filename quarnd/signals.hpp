// The signals the daemon acts on (SIGINT, SIGTERM, SIGHUP, SIGUSR1), taken as events on a
// descriptor in its loop rather than by handlers, so that acting on one may take its time.
#pragma once

// Blocks the signals and returns a non-blocking descriptor that becomes readable when one
// is pending, or -1 with errno set. Call it before any thread starts: threads inherit the
// mask, and a thread without it would take a signal's default action, the end.
int take_signals_as_events();

// The number of the next pending signal, 0 when none is pending.
int next_signal(int fd);
