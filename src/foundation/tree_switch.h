// TreeSwitch -- moves the served trees for a change of test mode so that a
// failure or a kill at any moment leaves the trees of one mode, whole, and
// records beside them the mode they were last switched to.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/http_root.h"

class CQXSWMRGuard;

// The switch, below one HTTP root:
//   on   "test" := a fresh tree of links to the release tree's files (built
//        as "dummynew", then exchanged with "test" in one rename); the old
//        test tree and "backup" are parked and removed. The release tree is
//        not touched: it keeps serving what it served.
//   off  when the test tree holds more than the index page: "backup" is
//        parked, "test" and "release" trade places in one rename, and the
//        old release tree becomes "backup". Otherwise nothing moves: an
//        empty test tree never replaces the release tree.
// So the release tree is never missing, never emptied and never set back to
// an older tree, whatever "backup" holds.
//
// Before the first move the plan (every move with the identity of the tree
// it moves) is written into the record file kTreeRecord; after the last move
// and the caller's commit step (saving the configuration) the record is
// replaced by the new mode alone, which is the moment the switch takes
// effect. A switch that fails before it moves every tree back; one that was
// killed is finished or undone by Repair, told by the identity of each tree
// where it stands. Not thread-safe: the caller holds the update marker.
class TreeSwitch {
 public:
  // Works on the trees below `root`, which must outlive this object.
  explicit TreeSwitch(const HttpRoot& root);

  // The test mode the trees were last switched to; none when the root holds
  // no record (a fresh root, one set up before the record existed, or one
  // whose record was lost). Only a record that root or the daemon's user
  // owns (IsRootOrOwnUser), that nobody else may write, and that is a
  // regular file of one name is followed: it plans renames below the root.
  // Throws Exception (message 3242, with that code) when the record is not
  // such a file or cannot be read; its text tells to remove it.
  std::optional<bool> RecordedMode() const;

  // For trees without a record: records `inEffect` (the mode the
  // configuration holds) once the trees are seen to be in that mode, and
  // throws Exception (message 3243, with that code) that says what was
  // found and how to go on when they are not, with nothing changed. With
  // test mode off they always are: no switch moves the release tree before
  // the configuration names the new mode. With test mode on a switch off cut
  // short may have left the test tree's files in the release tree, so they
  // are when release and test hold the same files, or when, of the files
  // they hold differently, the test tree holds some as the temp tree (the
  // last update run, which the mirror state describes) does and the release
  // tree none.
  // Before recording, a tree that a cut-short switch parked goes back where
  // the trees show it came from (see PutBackParked); nothing parked is
  // removed, since without the plan nothing tells what it holds.
  void RecordFoundMode(bool inEffect) const;

  // Records `testMode` as the mode of the trees (no switch in progress).
  // Throws Exception when the record cannot be written.
  void Record(bool testMode) const;

  // Finishes or undoes a switch that was interrupted: one towards
  // `inEffect` (the mode the configuration now holds) is finished, any other
  // undone, and the record then names the mode the trees are in. Trees that
  // the root's set-up made meanwhile in place of moved ones are taken into
  // account. A finished switch runs `commit` (when set) after its last move
  // and before the record names the new mode: the configuration may have
  // held the new mode before the switch began (saved while no daemon ran),
  // so the switch's own commit step may never have run; `commit` must do
  // what that step does beside the saving of the configuration, and give
  // the same result when run again. Then removes what a switch parked; with
  // a record that holds no plan, a parked backup first goes back where the
  // backup tree is missing or empty. Without a record it changes nothing:
  // RecordFoundMode judges the trees first. A tree of the plan is known by
  // its inode, so a plan holds across a reboot; when the trees do not stand
  // as the plan left them after any of its moves (copied or moved since),
  // nothing is moved or removed and Exception (message 3246, with that
  // code) says so. Throws Exception when a tree cannot be moved or removed,
  // and passes on what `commit` throws; the record then still names the
  // plan.
  void Repair(bool inEffect, const std::function<void()>& commit = {}) const;

  // Switches the trees to `testMode` from the recorded mode (the other mode
  // when there is no record; nothing moves when the record names
  // `testMode`). The write side of each non-null gate is held from the
  // first move until the record is written (release first, then test), so
  // no request sees a half-switched root; the links of the new test tree
  // are made before that, while the release tree is served. `commit` runs
  // under the gates after the last move; when it or any move throws, every
  // tree is moved back, the record names the old mode again and the
  // Exception passes on. A record that cannot be written after `commit`
  // succeeded is logged: the switch stands, and Repair completes the record.
  // The parked trees are removed last; a failure there is logged.
  void Switch(bool testMode, CQXSWMRGuard* releaseGate, CQXSWMRGuard* testGate,
              const std::function<void()>& commit) const;

  // Test-only seam: `hook` is called with the name of each point a switch
  // passes ("built", "planned", "moved-1" to "moved-3", "committed",
  // "recorded", "cleaned"); a kill test ends the process there, a failure
  // test throws an Exception there. Null removes it. The running program
  // dies at the point named "switch-" and the point's name (CrashPoint).
  using PointHook = std::function<void(const char* point)>;
  static void SetPointHookForTest(PointHook hook);

 private:
  // One rename of the plan: the tree with identity (device, inode) goes
  // from the entry `from` to the entry `to` (both below the root). When `to`
  // exists the two trade places in one rename. The device number is kept
  // for the records' format and never compared (see Holds).
  struct Move {
    std::string from;
    std::string to;
    uint64_t device = 0;
    uint64_t inode = 0;
  };
  // What the record file holds.
  struct State {
    bool testMode = false;
    bool switching = false;  // a switch to !testMode is in progress
    std::vector<Move> moves;
  };

  std::optional<State> ReadState() const;
  void WriteState(const State& state) const;

  // The moves to `testMode`; builds the new test tree first when it goes on.
  std::vector<Move> Plan(bool testMode) const;
  // A Move of the tree now at `from` (or, with `tree` set, of the tree now
  // at `tree`) to `to`.
  Move MoveOf(const std::string& from, const std::string& to, const std::string& tree = "") const;
  // True when the entry `name` is the tree of `move`: the same inode on the
  // root's file system (HttpRoot::TreeInode), which a reboot keeps.
  bool Holds(const std::string& name, const Move& move) const;
  // Throws Exception (message 3246, with that code) unless the trees stand
  // as the plan `moves` left them after some of its moves.
  void CheckPlan(const std::vector<Move>& moves) const;
  // True when the tree of `move` is at its target.
  bool IsDone(const Move& move) const;
  void Do(const Move& move) const;
  void Undo(const Move& move) const;
  // Undoes every move of `moves` that is done, last first.
  void UndoAll(const std::vector<Move>& moves) const;
  // Removes the parked trees and leftovers of an interrupted record write.
  void RemoveParked() const;
  // Without a plan that says what the parked trees hold: "dummyold" is
  // always the backup tree a switch put aside, so it goes back where
  // "backup" is missing or holds nothing but the index page.
  void PutBackAside() const;
  // For trees without a record: PutBackAside, and with `testMode` off,
  // "dummynew" is the old test tree of a switch on that was cut short after
  // the new test tree took its place when the test tree holds the release
  // tree's files and "dummynew" does not: the two trade places.
  void PutBackParked(bool testMode) const;
  // Moves the parked `parked` to `tree` (trading places with the empty one
  // that stands there), then removes what is parked when it holds nothing.
  void PutBack(const char* parked, const char* tree) const;

  // How two trees compare where they differ, told by the temp tree.
  struct Evidence {
    size_t differing = 0;     // files that only one tree holds, or both differently
    size_t secondAsTemp = 0;  // of these, the second tree holds as temp does
    size_t firstAsTemp = 0;   // the first tree holds as temp does, and not the second
  };
  // Adds to `evidence` the files of the folder `relative` ("" for the top)
  // of the trees `first` and `second`, and of the folders below it.
  void Compare(const char* first, const char* second, const std::string& relative,
               Evidence& evidence) const;
  // True when the trees `first` and `second` hold the same files.
  bool HoldSameFiles(const char* first, const char* second) const;

  const HttpRoot& root_;
};
