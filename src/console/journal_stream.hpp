// Whether a descriptor is the journal: the service manager connects a service's output to
// the journal and names that stream in JOURNAL_STREAM as "DEVICE:INODE". Only a match of
// both counts, so output redirected elsewhere (a file, a pipe, a terminal) by the service
// itself or by a child of it keeps its plain lines.
#pragma once

// True when JOURNAL_STREAM names the device and inode of fd.
bool is_journal_stream(int fd);
