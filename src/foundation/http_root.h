// HttpRoot -- the directory layout below the HTTP root: set-up of the served
// trees, their switch when test mode changes, and the wipe of the root.
#pragma once

#include <string>

#include "platform/path_string.h"

class CQXSWMRGuard;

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
  // Where a tree is parked during a switch until the switch has succeeded.
  static constexpr const char* kSwitchAside = "dummyold";

  // A root at `root`. Throws Exception (message 3152) when `root` is not a
  // clean absolute path or is "/" (see IsCleanRoot): the root drives
  // recursive removals, so nothing else is accepted.
  explicit HttpRoot(const std::string& root);

  // True when `root` begins with "/", is not "/" itself, and has no empty,
  // "." or ".." segment (a single trailing "/" is allowed).
  static bool IsCleanRoot(const std::string& root);

  // The root as configured (a trailing "/" removed).
  const CPathString& path() const { return root_; }

  // The path of the entry `name` below the root.
  CPathString Tree(const std::string& name) const { return root_.getExtend(name); }

  // Creates the root and confines it (ConfineHttpRoot: a root that others
  // could change throws message 3240, code kMsgHttpRootUntrusted, and
  // nothing is made; any other Exception is rethrown as its twhat()
  // followed by message 3119, with its code), then "release", "test",
  // "temp" and "backup" (an Exception passes unchanged), then copies
  // `indexPage` to "index.htm" in "release" and in "test" where that file is
  // missing (a failure throws message 3109 with the tree and the cause, code
  // -1).
  void SetUp(const std::string& indexPage) const;

  // Moves the trees for a change of test mode. On (`testMode` true): the
  // release tree becomes the test tree and "backup" the release tree; the
  // old test tree goes. Off: the release tree becomes "backup" and the test
  // tree the release tree; the old backup goes. The write side of each
  // non-null gate is held throughout (release first, then test), so no
  // request sees a half-switched root. The tree that goes is first parked
  // under kSwitchAside; when a rename fails, the renames already done are
  // undone in reverse order and the Exception is rethrown, leaving the
  // layout as it was. The parked tree is removed last.
  void SwitchTestMode(bool testMode, CQXSWMRGuard* releaseGate, CQXSWMRGuard* testGate) const;

  // Removes everything below "temp"; "temp" itself stays for the next run.
  void ClearTemp() const;

  // Removes "backup", "release", "temp", "tempdown", "test", "dummyold" and
  // "dummynew" below the root in that order (the first failure is thrown and
  // ends the wipe), then the root itself only when it is empty then.
  void Wipe() const;

 private:
  CPathString root_;
};
