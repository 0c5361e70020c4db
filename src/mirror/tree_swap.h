// TreeSwap -- replaces the release tree by the test tree's files so that at
// every moment, even across a kill, the release tree is the old or the new
// one, complete.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/http_root.h"

// The steps of a commit on disk, below one HTTP root:
//   Build    "release_new" := a fresh tree of links to the test tree's files
//            (copies where no link can be made; served meanwhile)
//   Record   the identity of "release_new" and the release state that
//            describes it are written down, beside that state
//   Swap     "release_new" and the release tree trade places in one rename
//            (the caller holds the release listener's gate)
//   (the caller saves the release state and drops the record)
//   Discard  the old tree, now at "release_new", is removed
// A kill before Swap leaves the old release tree untouched; a kill after it
// leaves the new one. Either way only "release_new" (or "release_old" from
// an older two-rename commit) is left over, and Repair clears it; a kill
// between Swap and the save of the state is finished by FinishRecorded,
// which runs before Repair. Not thread-safe; the caller holds the update
// marker.
class TreeSwap {
 public:
  static constexpr const char* kNewTree = HttpRoot::kCommitNew;
  static constexpr const char* kOldTree = HttpRoot::kCommitOld;

  // `root` is the HTTP root that holds the three trees; `release` and
  // `test` are the release and test trees below it.
  TreeSwap(const std::string& root, const std::string& release, const std::string& test);

  // Start-up repair. When the release tree holds nothing but the index page
  // (HttpRoot::HoldsOnlyIndexPage: missing, or as the root's set-up makes a
  // fresh tree), and "release_old" exists (left by a commit killed between its two
  // renames), "release_old" becomes the release tree again. Then removes
  // "release_new" and "release_old". Throws the file helpers' Exception.
  void Repair() const;

  // Removes a stale "release_new" and fills a new one with the test tree's
  // directories and links to its files (LinkDir), all on disk before it
  // returns. Throws the file helpers' Exception (a missing test tree
  // included); the release tree is untouched then.
  void Build() const;

  // Puts "release_new" in place of the release tree in one atomic step; the
  // old tree is left at "release_new". Without a release tree "release_new"
  // is simply renamed. Throws Exception; nothing changed then.
  void Swap() const;

  // Removes "release_new" (after Swap: the old tree). Throws the file
  // helpers' Exception; the release tree is never touched.
  void Discard() const;

  // Writes the record of the commit at `recordPath` durably (its name
  // included), before Swap: the identity of "release_new" as built, and
  // `state`, the text of the release state that describes it. Throws
  // Exception (nothing swapped yet), also when the record would be longer
  // than its reader takes.
  // Once that state is saved the caller removes the record with
  // RemoveFileDurably: a record that came back after a later commit would
  // be compared with that commit's tree.
  void Record(const std::string& recordPath, const std::string& state) const;

  // What FinishRecorded found.
  enum class Recorded {
    kNone,      // no record: no commit was cut short after its record
    kFinished,  // the release tree is the recorded one: its state was saved
    kComplete,  // the recorded state was saved already: only the record went
    kUndone,    // the exchange never happened, or the recorded state did not
                // read and the tree before the commit went back: the record
                // went unused
    kDropped,   // a record that was not whole was removed unused
  };

  // Throws Exception when `state`, a recorded release state, does not read
  // as one.
  using StateCheck = std::function<void(const std::string& state)>;

  // Whenever the update marker is taken, before anything else: a commit cut
  // short between its record and the removal of that record is complete
  // when `statePath` holds the recorded state already (saved only after the
  // exchange): the record goes, and neither the trees nor that state are
  // judged. Otherwise it is finished when the release tree is the recorded
  // one (its state is written to `statePath`; a state that fails
  // `checkState` is never written: the tree before the commit goes back
  // instead), and when "release_new" is the recorded tree (cut short before
  // the exchange) only its record goes; each is logged. A record that is
  // not whole is removed with a warning. Then the record is removed
  // durably. A tree is known by its inode on the root's file system
  // (HttpRoot::TreeInode), so a record holds across a reboot. Throws
  // Exception when the record cannot be read or the state or the removal
  // cannot be written, and message 3247 (with that code) when the state is
  // not saved and neither tree is the recorded one: nothing is moved, saved
  // or removed then, and the record stays; the message says how to make the
  // release tree and its state agree.
  Recorded FinishRecorded(const std::string& recordPath, const std::string& statePath,
                          const StateCheck& checkState) const;

  // A commit that fails after Record: when the release tree is the recorded
  // one (Swap happened), the old tree at "release_new" takes its place again
  // (or, when there was no release tree before, the new one goes back to
  // "release_new"); then the record is removed durably. Throws Exception;
  // the record stays then, and FinishRecorded finishes the commit.
  void Undo(const std::string& recordPath) const;

  std::string NewTree() const { return root_.Tree(kNewTree).str(); }
  std::string OldTree() const { return root_.Tree(kOldTree).str(); }

  // Test-only seam: `hook` is called with the name of each point a commit
  // passes ("built", "recorded", "swapped", "saved", "discarded"); a kill
  // test ends the process there. Set it before commits run; null removes
  // it. The running program dies at each point as CrashPoint says, named
  // "commit-" and the point.
  using PointHook = std::function<void(const char* point)>;
  static void SetPointHookForTest(PointHook hook);
  // Calls the hook (if any) with `point`.
  static void ReachPoint(const char* point);

 private:
  // True when `path` is the tree with inode `inode` on the root's file
  // system.
  bool IsRecordedTree(const std::string& path, uint64_t inode) const;
  // FinishRecorded once the release tree is found to be the recorded one,
  // whose release state is `state`.
  Recorded Finish(const std::string& state, const std::string& recordPath,
                  const std::string& statePath, const StateCheck& checkState) const;
  // Undoes Swap: the tree at "release_new" and the release tree trade
  // places (without a tree there, the release tree goes to its name).
  void PutBackOldTree() const;

  HttpRoot root_;
  std::string release_;
  std::string test_;
};
