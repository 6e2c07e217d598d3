// Whether the process has a descriptor left. An accept that fails for want of descriptors
// never reaches the server: libuv sheds the waiting connections through a spare
// descriptor of its own and says nothing, so the server looks for itself after each
// accept and reports the exhaustion as it begins.
#pragma once

// False when opening one more descriptor fails with EMFILE or ENFILE.
bool descriptor_left();
