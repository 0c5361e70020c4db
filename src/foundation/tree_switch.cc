// TreeSwitch -- the planned, recorded and reversible switch of the served
// trees, and its repair after a kill.
#include "foundation/tree_switch.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

#include "foundation/config_value_check.h"
#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "platform/atomic_file_writer.h"
#include "platform/crash_point.h"
#include "platform/error_string.h"
#include "platform/exception.h"
#include "platform/file_flush.h"
#include "platform/file_io.h"
#include "platform/file_util.h"
#include "platform/logger.h"
#include "platform/privileges.h"
#include "platform/rename_exchange.h"
#include "platform/swmr_guard.h"
#include "platform/unique_fd.h"

namespace {

// A record is a few short lines; anything longer is not one of ours.
constexpr size_t kMaxRecordBytes = 4096;

// The permission bits that let the owner's group or anybody write a file.
constexpr uint32_t kWritableByOthers = 022;

std::mutex g_hookLock;  // protects g_hook
TreeSwitch::PointHook g_hook;

void ReachPoint(const char* point) {
  // A kill test of the running program ends it here.
  CrashPoint((std::string("switch-") + point).c_str());
  TreeSwitch::PointHook hook;
  {
    std::lock_guard<std::mutex> guard(g_hookLock);
    hook = g_hook;
  }
  if (hook) hook(point);
}

constexpr const char* kMovedPoints[] = {"moved-1", "moved-2", "moved-3"};

// The entries a plan may name: a record that names anything else is refused
// rather than followed, since its moves rename directories below the root.
constexpr const char* kPlanNames[] = {HttpRoot::kRelease, HttpRoot::kTest, HttpRoot::kBackup,
                                      HttpRoot::kSwitchNew, HttpRoot::kSwitchAside};

bool IsTreeName(const std::string& name) {
  for (const char* known : kPlanNames) {
    if (name == known) return true;
  }
  return false;
}

// Which tree (by inode) stands at each entry a plan may name.
using Standing = std::map<std::string, uint64_t>;

std::optional<uint64_t> StandingAt(const Standing& standing, const std::string& name) {
  const auto found = standing.find(name);
  if (found == standing.end()) return std::nullopt;
  return found->second;
}

// What a move does to `standing`: the two entries trade what they hold (a
// rename to a missing entry leaves its source missing).
void Trade(Standing& standing, const std::string& from, const std::string& to) {
  const std::optional<uint64_t> atFrom = StandingAt(standing, from);
  const std::optional<uint64_t> atTo = StandingAt(standing, to);
  standing.erase(from);
  standing.erase(to);
  if (atFrom) standing[to] = *atFrom;
  if (atTo) standing[from] = *atTo;
}

const char* ModeText(bool testMode) { return testMode ? "true" : "false"; }

std::optional<bool> ParseMode(const std::string& text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

// One stat of `path`; none when nothing is there.
std::optional<FileStamp> StampAt(const std::string& path) {
  FileStamp stamp;
  if (!GetFileStamp(path, stamp)) return std::nullopt;
  return stamp;
}

}  // namespace

TreeSwitch::TreeSwitch(const HttpRoot& root) : root_(root) {}

void TreeSwitch::SetPointHookForTest(PointHook hook) {
  std::lock_guard<std::mutex> guard(g_hookLock);
  g_hook = std::move(hook);
}

// --- the record ---

std::optional<TreeSwitch::State> TreeSwitch::ReadState() const {
  const std::string path = root_.Tree(HttpRoot::kTreeRecord).str();
  UniqueFd file;
  int64_t size = 0;
  int error = 0;
  const OpenFileStatus status = OpenFileForReading(path, file, size, error, FollowLinks::kNo);
  if (status == OpenFileStatus::kNotFound) return std::nullopt;
  // Whatever is wrong with it, removing it is the way on: a start without a
  // record judges the trees by what they hold and loses nothing parked.
  auto unreadable = [&](const std::string& why) {
    return Exception(
        MessageText(kMsgTreeRecordUnreadable,
                    {path, why + "; remove it, and the start checks the trees afresh"}),
        static_cast<int>(kMsgTreeRecordUnreadable));
  };
  // Judged as the pid file is, on what was opened: a record that someone
  // else wrote, or a second name of someone else's file, would have the
  // start rename trees at their word.
  if (status == OpenFileStatus::kLink) throw unreadable("it is a symbolic link");
  if (status != OpenFileStatus::kOpened) {
    throw unreadable(error != 0 ? getErrorString(error) : "it is not a regular file");
  }
  FileStamp stamp;
  if (!GetFileStampOf(file.get(), stamp)) throw unreadable(getErrorString(errno));
  if (!IsRootOrOwnUser(stamp.owner)) {
    throw unreadable("it belongs to user " + std::to_string(stamp.owner) +
                     ", not to root or to the daemon's user");
  }
  if ((stamp.mode & kWritableByOthers) != 0) {
    throw unreadable("users other than its owner may write to it");
  }
  const int64_t names = LinkCount(file.get());
  if (names != 1) throw unreadable("it has " + std::to_string(names) + " names (hard links)");
  std::string text;
  if (!ReadToEnd(file.get(), text, error, kMaxRecordBytes)) {
    if (error == EFBIG) {
      throw unreadable("it is longer than " + std::to_string(kMaxRecordBytes) + " bytes");
    }
    throw unreadable(getErrorString(error));
  }

  State state;
  bool haveMode = false;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string::size_type eq = line.find('=');
    const std::string key = line.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
    if (key == "testmode" && ParseMode(value)) {
      state.testMode = *ParseMode(value);
      haveMode = true;
    } else if (key == "switching" && value == "true") {
      state.switching = true;
    } else if (key == "move") {
      Move move;
      std::istringstream fields(value);
      std::string rest;
      if (!(fields >> move.from >> move.to >> move.device >> move.inode) || (fields >> rest) ||
          !IsTreeName(move.from) || !IsTreeName(move.to)) {
        throw unreadable("it holds \"" + ShownConfigText(line) + "\"");
      }
      state.moves.push_back(move);
    } else {
      throw unreadable("it holds \"" + ShownConfigText(line) + "\"");
    }
  }
  if (!haveMode) throw unreadable("it names no test mode");
  return state;
}

void TreeSwitch::WriteState(const State& state) const {
  std::ostringstream text;
  text << "testmode=" << ModeText(state.testMode) << "\n";
  if (state.switching) {
    text << "switching=true\n";
    for (const Move& move : state.moves) {
      text << "move=" << move.from << " " << move.to << " " << move.device << " " << move.inode
           << "\n";
    }
  }
  // A plan's name must be on disk before the first move it plans.
  AtomicFileWriter::WriteFile(root_.Tree(HttpRoot::kTreeRecord).str(), text.str(), 0644,
                              state.switching ? FileSync::kDurable : FileSync::kToDisk);
}

std::optional<bool> TreeSwitch::RecordedMode() const {
  const std::optional<State> state = ReadState();
  if (!state) return std::nullopt;
  return state->testMode;
}

void TreeSwitch::Record(bool testMode) const {
  State state;
  state.testMode = testMode;
  WriteState(state);
}

void TreeSwitch::RecordFoundMode(bool inEffect) const {
  // Judged before anything moves: a refused start leaves the trees, and
  // what a switch parked, as it found them.
  if (inEffect) {
    Evidence evidence;
    Compare(HttpRoot::kRelease, HttpRoot::kTest, "", evidence);
    if (evidence.differing > 0 && (evidence.secondAsTemp == 0 || evidence.firstAsTemp > 0)) {
      const std::string finding =
          evidence.firstAsTemp > 0
              ? "the release tree holds what the last update run fetched (the temp tree) "
                "where the test tree does not (" +
                    std::to_string(evidence.firstAsTemp) +
                    " of their files), as after a switch of test mode off that was cut short"
              : "release and test differ where the last update run (the temp tree) does not "
                "tell them apart (" +
                    std::to_string(evidence.differing) + " of their files)";
      throw Exception(MessageText(kMsgTreesModeUnknown, {root_.path().str(), finding}),
                      static_cast<int>(kMsgTreesModeUnknown));
    }
    if (evidence.differing > 0) {
      QEM_LOG(kLogInfo,
              "The served trees had no record of their test mode; the test tree holds "
              "the last update run's files where the trees differ: test mode recorded");
    }
  }
  PutBackParked(inEffect);
  for (const char* parked : {HttpRoot::kSwitchNew, HttpRoot::kSwitchAside}) {
    if (!FileExists(root_.Tree(parked).str())) continue;
    QEM_LOG(kLogWarning, "The served trees had no record of their test mode; "
                             << root_.Tree(parked).str()
                             << ", put aside by a switch that was cut short, holds what that "
                                "switch removes, finished or undone, and stays until the next "
                                "start");
  }
  Record(inEffect);
}

void TreeSwitch::Compare(const char* first, const char* second, const std::string& relative,
                         Evidence& evidence) const {
  const auto at = [&](const char* tree) {
    const std::string top = root_.Tree(tree).str();
    return relative.empty() ? top : top + "/" + relative;
  };
  const std::string dirs[] = {at(first), at(second)};
  const std::string temp = at(HttpRoot::kTemp);
  // What each of the two trees holds under a name; links are never served,
  // so they count for neither.
  struct Held {
    bool file[2] = {false, false};
    bool dir[2] = {false, false};
  };
  std::map<std::string, Held> names;
  for (int side = 0; side < 2; ++side) {
    if (!IsDirectory(dirs[side])) continue;
    for (const DirEntryInfo& entry : GetEntries(dirs[side])) {
      Held& held = names[entry.name];
      held.file[side] = entry.kind == EntryKind::kFile;
      held.dir[side] = entry.kind == EntryKind::kDirectory;
    }
  }
  for (const auto& [name, held] : names) {
    if (held.dir[0] || held.dir[1]) {
      Compare(first, second, relative.empty() ? name : relative + "/" + name, evidence);
    }
    // The set-up's page is no mirrored file, and it may be of another
    // version in each tree.
    if (relative.empty() && name == HttpRoot::kIndexPage) continue;
    std::optional<FileStamp> stamps[2];
    for (int side = 0; side < 2; ++side) {
      if (held.file[side]) stamps[side] = StampAt(dirs[side] + "/" + name);
    }
    const std::optional<FileStamp>& one = stamps[0];
    const std::optional<FileStamp>& other = stamps[1];
    if (!one && !other) continue;
    if (one && other && one->SameContent(*other)) continue;
    ++evidence.differing;
    const std::optional<FileStamp> fetched = StampAt(temp + "/" + name);
    if (!fetched) continue;
    if (other && other->SameContent(*fetched)) {
      ++evidence.secondAsTemp;
    } else if (one && one->SameContent(*fetched)) {
      ++evidence.firstAsTemp;
    }
  }
}

bool TreeSwitch::HoldSameFiles(const char* first, const char* second) const {
  Evidence evidence;
  Compare(first, second, "", evidence);
  return evidence.differing == 0;
}

// --- the moves ---

TreeSwitch::Move TreeSwitch::MoveOf(const std::string& from, const std::string& to,
                                    const std::string& tree) const {
  const std::string& at = tree.empty() ? from : tree;
  FileStamp stamp;
  if (!GetFileStamp(root_.Tree(at).str(), stamp)) {
    throw Exception("Cannot switch the served trees: " + root_.Tree(at).str() + " is missing");
  }
  return Move{.from = from, .to = to, .device = stamp.device, .inode = stamp.inode};
}

bool TreeSwitch::Holds(const std::string& name, const Move& move) const {
  return root_.TreeInode(root_.Tree(name).str()) == move.inode;
}

void TreeSwitch::CheckPlan(const std::vector<Move>& moves) const {
  Standing standing;
  for (const char* name : kPlanNames) {
    if (const std::optional<uint64_t> inode = root_.TreeInode(root_.Tree(name).str())) {
      standing[name] = *inode;
    }
  }
  // Back to where the trees stood before the first move, as UndoAll takes
  // them back, and forward again: each move must find its tree where it
  // moves it from. Trees that stand as a switch cut short at any of its
  // moves left them pass; trees copied or moved since do not.
  for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
    if (StandingAt(standing, it->to) == it->inode) Trade(standing, it->from, it->to);
  }
  for (const Move& move : moves) {
    if (StandingAt(standing, move.from) == move.inode) {
      Trade(standing, move.from, move.to);
      continue;
    }
    std::string where = "is none of the trees there";
    for (const auto& [name, inode] : standing) {
      if (inode == move.inode) where = "stands at " + name + ", where the switch never put it";
    }
    throw Exception(MessageText(kMsgTreeRecordUnmatched,
                                {root_.Tree(HttpRoot::kTreeRecord).str(), root_.path().str(),
                                 "the tree it moves from " + move.from + " to " + move.to +
                                     " (inode " + std::to_string(move.inode) + ") " + where}),
                    static_cast<int>(kMsgTreeRecordUnmatched));
  }
}

bool TreeSwitch::IsDone(const Move& move) const { return Holds(move.to, move); }

void TreeSwitch::Do(const Move& move) const {
  const std::string from = root_.Tree(move.from).str();
  const std::string to = root_.Tree(move.to).str();
  if (FileExists(to)) {
    ExchangePaths(from, to);  // syncs the root
    return;
  }
  RenameDir(from, to);
  SyncDirectory(root_.path().str());
}

void TreeSwitch::Undo(const Move& move) const {
  // A tree the root's set-up made after a kill may stand where the moved
  // one came from: the two trade places, and the made one, empty, takes
  // the other name (parked, or an empty tree of the set-up's own).
  Do(Move{.from = move.to, .to = move.from});
}

void TreeSwitch::UndoAll(const std::vector<Move>& moves) const {
  for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
    if (IsDone(*it)) Undo(*it);
  }
}

std::vector<TreeSwitch::Move> TreeSwitch::Plan(bool testMode) const {
  const bool hasBackup = IsDirectory(root_.Tree(HttpRoot::kBackup).str());
  std::vector<Move> moves;
  if (testMode) {
    // Links, not copies, as the commit makes them: every writer of the
    // served trees replaces a file by rename and never writes one in place,
    // so the two trees may share files.
    const std::string fresh = root_.Tree(HttpRoot::kSwitchNew).str();
    LinkDir(root_.Tree(HttpRoot::kRelease).str(), fresh);
    SyncDirectory(root_.path().str());
    ReachPoint("built");
    moves.push_back(MoveOf(HttpRoot::kSwitchNew, HttpRoot::kTest));
    if (hasBackup) moves.push_back(MoveOf(HttpRoot::kBackup, HttpRoot::kSwitchAside));
    return moves;
  }
  // An empty test tree never replaces the release tree: the release tree
  // then stays, and so does "backup".
  if (HttpRoot::HoldsOnlyIndexPage(root_.Tree(HttpRoot::kTest).str())) return moves;
  if (hasBackup) moves.push_back(MoveOf(HttpRoot::kBackup, HttpRoot::kSwitchAside));
  moves.push_back(MoveOf(HttpRoot::kTest, HttpRoot::kRelease));
  moves.push_back(MoveOf(HttpRoot::kTest, HttpRoot::kBackup, HttpRoot::kRelease));
  return moves;
}

void TreeSwitch::PutBack(const char* parked, const char* tree) const {
  Do(Move{.from = parked, .to = tree});
  QEM_LOG(kLogWarning, root_.Tree(parked).str()
                           << ", put aside by a switch of the served trees that was cut "
                              "short, is back at "
                           << root_.Tree(tree).str());
  // What stood there was the root set-up's empty tree, or nothing.
  if (HttpRoot::HoldsOnlyIndexPage(root_.Tree(parked).str())) {
    RemoveDir(root_.Tree(parked).str(), true, false);
  }
}

void TreeSwitch::PutBackAside() const {
  // Only a switch parks a tree at "dummyold", and only "backup" (in either
  // direction); a switch off that moved every tree leaves "backup" holding
  // the old release tree, any other leaves it missing or as the set-up
  // made it.
  if (IsDirectory(root_.Tree(HttpRoot::kSwitchAside).str()) &&
      HttpRoot::HoldsOnlyIndexPage(root_.Tree(HttpRoot::kBackup).str())) {
    PutBack(HttpRoot::kSwitchAside, HttpRoot::kBackup);
  }
}

void TreeSwitch::PutBackParked(bool testMode) const {
  PutBackAside();
  // A switch on builds "dummynew" from the release tree's files and then
  // trades it for the test tree; with test mode off it did not take effect.
  if (!testMode && IsDirectory(root_.Tree(HttpRoot::kSwitchNew).str()) &&
      HoldSameFiles(HttpRoot::kRelease, HttpRoot::kTest) &&
      !HoldSameFiles(HttpRoot::kRelease, HttpRoot::kSwitchNew)) {
    PutBack(HttpRoot::kSwitchNew, HttpRoot::kTest);
  }
}

void TreeSwitch::RemoveParked() const {
  RemoveDir(root_.Tree(HttpRoot::kSwitchNew).str(), true, false);
  RemoveDir(root_.Tree(HttpRoot::kSwitchAside).str(), true, false);
  // A record write killed half-way leaves its temporary file.
  AtomicFileWriter::RemoveStaleTemporaries(root_.Tree(HttpRoot::kTreeRecord).str());
}

// --- switch and repair ---

void TreeSwitch::Repair(bool inEffect, const std::function<void()>& commit) const {
  const std::optional<State> state = ReadState();
  // Without a record nothing says what a parked tree holds, nor whether the
  // start goes on: RecordFoundMode judges the trees before anything moves.
  if (!state) return;
  if (!state->switching) {
    // What a switch parked and did not remove: its clean-up was cut short,
    // or the record was written by hand after a refused start. A backup
    // tree put back is never served, and the next switch off replaces it.
    PutBackAside();
  } else {
    // Nothing moves on the word of a plan that the trees do not match.
    CheckPlan(state->moves);
    const bool target = !state->testMode;
    if (target == inEffect) {
      // The configuration was saved with the new mode: the switch took
      // effect and only its record is missing.
      for (const Move& move : state->moves) {
        if (IsDone(move)) continue;
        if (!Holds(move.from, move)) {
          throw Exception("Cannot finish the switch of the served trees: " +
                          root_.Tree(move.from).str() + " is not the tree the switch moved");
        }
        Do(move);
      }
      if (commit) commit();
    } else {
      UndoAll(state->moves);
    }
    QEM_LOG(kLogWarning, "An interrupted switch of the served trees to test mode "
                             << ModeText(target) << " was "
                             << (target == inEffect ? "finished" : "undone"));
    // Finished or undone, the trees are now in the mode in effect.
    Record(inEffect);
  }
  RemoveParked();
}

void TreeSwitch::Switch(bool testMode, CQXSWMRGuard* releaseGate, CQXSWMRGuard* testGate,
                        const std::function<void()>& commit) const {
  const bool from = RecordedMode().value_or(!testMode);
  if (from == testMode) {
    if (commit) commit();
    return;
  }
  RemoveParked();
  // Both gates, always in this order, so two writers cannot deadlock. They
  // are taken only once the new test tree is built and stay held until the
  // record names the new mode or the trees are back.
  std::optional<WriteLockGuard> releaseLock;
  std::optional<WriteLockGuard> testLock;
  std::vector<Move> moves;
  bool planned = false;  // the record holds the plan
  try {
    moves = Plan(testMode);
    State plan;
    plan.testMode = from;
    plan.switching = true;
    plan.moves = moves;
    WriteState(plan);
    planned = true;
    ReachPoint("planned");
    if (releaseGate != nullptr) releaseLock.emplace(*releaseGate);
    if (testGate != nullptr) testLock.emplace(*testGate);
    for (size_t i = 0; i < moves.size(); ++i) {
      Do(moves[i]);
      ReachPoint(kMovedPoints[i]);
    }
    if (commit) commit();
    ReachPoint("committed");
  } catch (...) {
    try {
      UndoAll(moves);
      if (planned) Record(from);
      RemoveParked();
    } catch (const Exception& undo) {
      // The record still holds the plan (or nothing moved): the next
      // start undoes the rest and removes what was parked.
      QEM_LOG(kLogError, "The switch of the served trees to test mode "
                             << ModeText(testMode) << " was not undone completely (" << undo.twhat()
                             << "); the next start finishes the undo");
    }
    throw;
  }
  try {
    Record(testMode);
  } catch (const Exception& e) {
    QEM_LOG(kLogWarning, "The served trees were switched to test mode "
                             << ModeText(testMode) << " but their record was not written ("
                             << e.twhat() << "); the next start completes it");
  }
  ReachPoint("recorded");
  testLock.reset();
  releaseLock.reset();
  // Nothing parked is served: removing it needs no gate.
  try {
    RemoveParked();
    ReachPoint("cleaned");
  } catch (const Exception& e) {
    QEM_LOG(kLogWarning, "Cannot remove the trees put aside by the switch: " << e.twhat());
  }
}
