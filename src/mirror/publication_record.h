// PublicationRecord -- what a publication writes down before its first
// rename, so that a start after a crash can finish it: the served tree, the
// files waiting in its staging tree in the order of their renames, and the
// state that describes the tree once they are in place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One staged file as it was when it was staged: the file that belongs at
// its place in the served tree once the publication is finished.
struct PublishedFile {
  std::string relative;  // "/"-separated, below the staging and the served tree
  int64_t size = 0;
  int64_t modifiedNs = 0;  // modification time, nanoseconds since the epoch

  bool operator==(const PublishedFile& other) const = default;
};

struct PublicationRecord {
  std::string target;                // the served tree, an absolute path
  std::vector<PublishedFile> files;  // in the order of their renames
  std::optional<std::string> state;  // the state file's text once the files are in place

  // The record as text: ASCII lines, every path and the state encoded so
  // that no byte of an upstream name can end a line or forge one, closed by
  // a line with the digest of everything before it. Throws Exception when
  // the text would be longer than kMaxBytes (the publication then stops
  // before its first rename).
  std::string Encode() const;

  // The record that `text` holds, when it is whole: none, with the reason
  // in `why`, when it is cut short, damaged (its digest does not match),
  // of another format, or names a served tree that is not a clean absolute
  // path or a file that is not a clean path inside its tree (empty, "." or
  // ".." component, a leading or trailing "/", a zero byte).
  static std::optional<PublicationRecord> Decode(const std::string& text, std::string& why);

  // The longest record written or read: some 2.5 million files; a longer
  // one could not be read back into memory at a start.
  static constexpr size_t kMaxBytes = size_t{256} << 20;

  bool operator==(const PublicationRecord& other) const = default;
};
