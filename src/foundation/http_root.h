// HttpRoot -- the directory layout below the HTTP root: set-up of the served
// trees and the wipe of the root (their switch is TreeSwitch's).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/path_string.h"

// The root holds "release" (served by the production listener), "test"
// (served by the test listener), "temp" (where update runs download) and
// "backup" (the release tree put aside while test mode is off). The object
// only names a root; every operation works on the disk at call time. Removals
// never follow symbolic links: a link below the root goes as a link and what
// it points to stays.
class HttpRoot {
 public:
  // Names of the entries below the root.
  static constexpr const char* kRelease = "release";
  static constexpr const char* kTest = "test";
  static constexpr const char* kTemp = "temp";
  static constexpr const char* kBackup = "backup";
  // Where a test-mode switch builds the new test tree and parks the trees
  // that go until it has succeeded, and the record of the mode the trees
  // were last switched to (see TreeSwitch). None of them is served.
  static constexpr const char* kSwitchNew = "dummynew";
  static constexpr const char* kSwitchAside = "dummyold";
  static constexpr const char* kTreeRecord = "trees.state";
  // Where a commit builds the next release tree, and where an older commit
  // put the release tree aside (see TreeSwap). Not served, but a start
  // takes "release_old" for the release tree when that is missing.
  static constexpr const char* kCommitNew = "release_new";
  static constexpr const char* kCommitOld = "release_old";
  // Where an update run stages the files it publishes into a tree, until
  // they are renamed into it: the tree's name and this suffix (see
  // Publisher). Not served.
  static constexpr const char* kStagingSuffix = ".publishing";
  // A tree that a wipe is removing is first renamed to this prefix and its
  // name, out of every listener's reach.
  static constexpr const char* kWipedPrefix = ".wiped-";
  // The page SetUp writes into a fresh "release" and "test".
  static constexpr const char* kIndexPage = "index.htm";

  // A root at `root`. Throws Exception (message 3152) when `root` is not a
  // clean absolute path or is "/" (see IsCleanRoot): the root drives
  // recursive removals, so nothing else is accepted.
  explicit HttpRoot(const std::string& root);

  // True when `root` begins with "/", is not "/" itself, and has no empty,
  // "." or ".." segment (a single trailing "/" is allowed).
  static bool IsCleanRoot(const std::string& root);

  // True when the folder `dir` is missing or holds nothing but the index
  // page: a tree as SetUp makes it, which serves nothing of a mirror.
  // Throws Exception when `dir` cannot be read.
  static bool HoldsOnlyIndexPage(const std::string& dir);

  // The root as configured (a trailing "/" removed).
  const CPathString& path() const { return root_; }

  // The path of the entry `name` below the root.
  CPathString Tree(const std::string& name) const { return root_.getExtend(name); }

  // The inode of `path` (a tree below the root, links followed) when it is
  // on the root's own file system; none when nothing is there or it is on
  // another one (a mount point). This is what a record of a commit or a
  // switch knows a tree by: a reboot may number the devices otherwise, but
  // a file system keeps its inode numbers, and no two trees that exist at
  // once share one. Throws Exception when either cannot be examined.
  std::optional<uint64_t> TreeInode(const std::string& path) const;

  // Creates the root and confines it (ConfineHttpRoot: a root that others
  // could change throws message 3250, code kMsgHttpRootUntrusted, and
  // nothing is made; any other Exception is rethrown as its twhat()
  // followed by message 3119, with its code), then "release", "test",
  // "temp" and "backup" (an Exception passes unchanged), then copies
  // `indexPage` to "index.htm" in "release" and in "test" where that file is
  // missing (a failure throws message 3109 with the tree and the cause, code
  // -1). Returns the names of the trees it made, which were missing.
  std::vector<std::string> SetUp(const std::string& indexPage) const;

  // Removes everything below "temp"; "temp" itself stays for the next run.
  void ClearTemp() const;

  // Removes "release_old", "release_new", "backup", "release", "temp",
  // "tempdown", "test", "dummyold", "dummynew" and the staging trees of
  // "release" and "test" below the root in that order, each first renamed
  // to kWipedPrefix and its name, so that a wipe cut short leaves every tree
  // whole or gone from its name (the first failure is thrown and ends the
  // wipe; the next wipe removes what was left aside), then the record of the
  // trees, then the root itself only when it is empty then. The caller has
  // confined the root (ConfineHttpRoot or ConfineExistingHttpRoot).
  void Wipe() const;

 private:
  CPathString root_;
};
