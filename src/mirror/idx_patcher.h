// IdxPatcher -- rewrites the "SERVERS=" line of fetched index files so that
// clients fetch product files from the configured (local) servers.
#pragma once

#include <string>
#include <vector>

struct ProductEntry;

// Index-file server-list patching; stateless, safe from any thread as long
// as no two callers patch the same file.
class IdxPatcher {
 public:
  // `serverList` is the configured "idx_server_list": split at "," (empty
  // pieces skipped, blanks kept).
  explicit IdxPatcher(const std::string& serverList);

  // True when the configured list names no server at all; patching would
  // then hand clients an index without a server, so nothing is patched.
  bool IsEmpty() const { return servers_.empty(); }

  // The index files of `units` below `dir` that patching concerns: the index
  // path of kind 0, the product file of kind 1, every ".idx" file (any
  // case) of kind 3, in unit order; kind 2 has none.
  static std::vector<std::string> IndexFilesOf(const std::vector<const ProductEntry*>& units,
                                               const std::string& dir);

  // Rewrites each "servers" line (key in any case) of the index file
  // at `path` to "SERVERS=" + each configured server followed by the path
  // part of the first old server, joined by ","; drops old checksum lines
  // and closes the file with a fresh one ("<" + MD5 of every byte before it
  // + ">"). The file is replaced atomically. Leaves the file untouched, its
  // time included, and returns false when the configured list is empty
  // (warning logged), when the file has no "servers" line, or when every old
  // server is already configured. Logs messages 3143 and 3144 around a
  // rewrite. Throws Exception when the file cannot be read or written.
  bool PatchServers(const std::string& path) const;

  // The path part of `server`: from its first "/" that is neither part of a
  // "//" pair nor the last character, to the end; empty when there is none.
  static std::string PathPart(const std::string& server);

 private:
  std::vector<std::string> servers_;
};
