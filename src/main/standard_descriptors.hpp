// Standard input, output and error as the process finds them at start.
#pragma once

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that the first
// descriptors the process opens later (the loop's, the library's sockets) never become
// standard output or error, where log lines would go into them. Call first thing.
void open_missing_standard_descriptors();
