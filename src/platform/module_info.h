// GetModuleInfo -- the version and a description of a program file.
#pragma once

#include <string>

// What GetModuleInfo tells of one module: a version text and a details text.
struct MODULE_INFO {
  std::string version;
  std::string details;
};

// Describes the module file at `path`; the empty path means the running
// program, whose version is the build's version number and whose details are
// its file path. For another file the version is the numeric suffix of its
// real name ("1.2.3" of "libx.so.1.2.3"), else its modification date
// ("2024-03-05"); the details are its real path and size. Throws Exception
// when the file is missing or is not a readable regular file.
void GetModuleInfo(const std::string& path, MODULE_INFO& info);
