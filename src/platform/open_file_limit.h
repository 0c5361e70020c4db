// open_file_limit.h -- the bound on the daemon's open descriptors, raised to what the system
// allows so that the listeners' places are not cut short by the soft default.
#pragma once

#include <cstdint>

// Raises the soft limit of open descriptors to the hard one: every
// connection a listener serves is a descriptor, and so is the file it is
// sent, so the soft default of 1024 (systemd's, a shell's) runs out long
// before the places the listeners are configured for; then every accept
// fails, and no connection can be taken to make room in another's place.
// Never lowers the limit. Returns the soft limit in effect afterwards.
// Never throws.
uint64_t RaiseOpenFileLimit();
