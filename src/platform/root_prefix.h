// RootPath -- the one override of the fixed installation paths (QEM_ROOT).
#pragma once

#include <string>

// Returns `fixed` (an absolute path such as "/etc/orvex") prefixed with the
// value of the environment variable QEM_ROOT when it is set and not empty,
// with no doubled slash. Tests and the local run set QEM_ROOT; nothing else
// changes the fixed paths. Read once per call; safe from any thread.
std::string RootPath(const std::string& fixed);

// The root-only runtime directory of the machine-wide keyed objects,
// RootPath("/run/qem"). Not created here.
std::string GetRuntimeDir();
