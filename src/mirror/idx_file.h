// IDXFile -- reader of an update index file (".idx"): sections of key=value
// lines, the global "SERVERS" list, and the closing checksum line.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/exception.h"
#include "platform/path_string.h"

// Not the general failure (that is Exception), only the retryable kind.
// A failure after which a product may fetch again from another server:
// download, checksum and index-file failures. Adds nothing to Exception.
class QEMException : public Exception {
 public:
  using Exception::Exception;
};

// The name under which the lines before the first section header are kept.
extern const char* const kIdxGlobalSection;

// One parsed and checked index file. Built, queried and dropped by one thread.
//
// Format: each line is trimmed, cut before its first ";" (a comment), trimmed
// again and skipped when empty. "<text>" is the checksum line and ends the
// parse; "[name]" opens a section (the same name may come back; its lines
// add up); any other line is key=value, split at "=" with quotes honoured
// and runs of "=" acting as one, and must give exactly two tokens, which are
// not trimmed. Section names and keys ignore case; a later value of a key
// replaces an earlier one. The checksum is the lower-case hex MD5 of every
// byte before the file's first "<"; a file without any "<" is not checked.
class IDXFile {
 public:
  // Parses and checks the file at `path`. Throws QEMException with message
  // 3069 (path) for a line that is not key=value, 3067 (path) when the
  // checksum differs, and the system's error text when the file cannot be
  // read.
  explicit IDXFile(const CPathString& path);
  ~IDXFile();

  // The value of `key` in `section` (both case-insensitive). Throws
  // QEMException with message 3070 (section, key as passed) when either is
  // missing.
  std::string GetValue(const std::string& section, const std::string& key) const;

  // GetValue of the global section.
  std::string GetGlobalValue(const std::string& key) const;

  // The global "SERVERS" list split at "," (empty entries dropped, entries
  // not trimmed). Throws QEMException 3070 ("#$EMPTY$#", "SERVERS") when the
  // file has none.
  std::vector<CURLString> GetServers() const;

  // Fills the sections and the stored checksum from the file at `path`.
  void Parse(const CPathString& path);

  // Computes the checksum of the file at `path` and compares it with the
  // stored one; throws QEMException 3067 when they differ.
  void VerifyChecksum(const CPathString& path);

 private:
  std::string storedChecksum_;    // text of the checksum line; empty without one
  std::string computedChecksum_;  // digest before the first "<"; empty without "<"
  // section (lower case) -> key (lower case) -> value
  std::map<std::string, std::map<std::string, std::string>> sections_;
};
