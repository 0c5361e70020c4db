// file_list -- the file list of a product unit: read from a product file
// (index-file format) or a product-information file (XML), and handed to the
// caller as an element tree.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/xml_tree.h"

// One file of a unit. `path` is relative to the unit's base (checked by
// IsSafeRelativePath); `md5` is 32 lower-case hex digits.
struct FileListEntry {
  std::string module;
  std::string name;
  std::string version;
  std::string path;
  std::string md5;
  int64_t size = 0;
};

// Most files one list may hold; a longer list is refused as damaged.
constexpr size_t kMaxFileListEntries = 100000;

// Reads a product file: index-file lines (trimmed, ";" starts a comment),
// each section one file with the keys MODULE, NAME, PATH, MD5, SIZE and the
// optional VERSION, closed by "<md5 of every byte before the first '<'>".
// With `requireChecksum` a file without checksum line is damaged. Throws
// Exception with a text that says what is wrong (line numbers from 1).
std::vector<FileListEntry> ParseProductFile(const std::string& text, bool requireChecksum);

// The tree handed to callers: root "filelist", one "module" element with
// "NAME" per module (in order of first appearance) and in it one "file"
// element per file with the children "name", "version", "path", "md5" and
// "size", each carrying its text in the attribute "value".
std::unique_ptr<BasicXmlTree> BuildFileListTree(const std::vector<FileListEntry>& entries);

// Reads the files out of a tree of that shape (also a product-information
// file as parsed): children of the root named "module" in any case with a
// non-empty "NAME", below each any file elements whose children "name",
// "path", "md5", "size" and optional "version" (any case) give their value
// in the attribute "value" or as text. Other children of the root are
// ignored. Throws Exception when a file lacks a key, has an unsafe path, a
// malformed digest or size, or two files share a path.
std::vector<FileListEntry> ReadFileListTree(const BasicXmlTree& tree);

// The checksum-line rule of index files: MD5 hex of every byte of `text`
// before its first "<"; empty when `text` holds no "<".
std::string ChecksumBeforeFirstBracket(const std::string& text);
