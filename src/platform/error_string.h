// getErrorString -- the system's text for an error number, thread-safe.
#pragma once

#include <string>

// The text of the system error number `err` ("No such file or directory"),
// safe to call from any thread at once (never uses strerror's static buffer).
std::string getErrorString(int err);

// The text of the calling thread's current errno.
std::string getErrorString();
