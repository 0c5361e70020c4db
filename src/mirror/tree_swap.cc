// TreeSwap -- building, swapping and discarding the release tree of a commit.
#include "mirror/tree_swap.h"

#include <charconv>
#include <mutex>
#include <optional>

#include "foundation/http_root.h"
#include "foundation/md5.h"
#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "mirror/record_file.h"
#include "platform/atomic_file_writer.h"
#include "platform/crash_point.h"
#include "platform/exception.h"
#include "platform/file_flush.h"
#include "platform/file_io.h"
#include "platform/file_util.h"
#include "platform/logger.h"
#include "platform/path_string.h"
#include "platform/rename_exchange.h"

namespace {

std::mutex g_hookLock;  // protects g_hook
TreeSwap::PointHook g_hook;

// The record's first line: this header, the device and inode of the built
// tree and the digest of the state text, which follows the line to the end
// of the file. A record of another format is never taken for this one.
constexpr const char* kRecordHeader = "qem-commit 1";
// Far above any release state; a longer file is not one of ours.
constexpr size_t kMaxRecordBytes = size_t{64} << 20;
// The record is the daemon's alone; the state keeps the mode of its file.
constexpr mode_t kRecordMode = 0600;
constexpr mode_t kStateMode = 0644;

// The device number is written for the releases that compared it and is
// never looked at: a reboot may number the disks otherwise (HttpRoot::
// TreeInode).
struct CommitRecord {
  uint64_t device = 0;
  uint64_t inode = 0;
  std::string state;
};

bool ParseNumber(const std::string& text, uint64_t& value) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && stop == end && !text.empty();
}

// The record that `text` holds when it is whole; none, with the reason in
// `why`, otherwise.
std::optional<CommitRecord> DecodeRecord(const std::string& text, std::string& why) {
  const size_t lineEnd = text.find('\n');
  const std::string header = std::string(kRecordHeader) + " ";
  if (lineEnd == std::string::npos || text.compare(0, header.size(), header) != 0) {
    why = "it does not begin with \"" + std::string(kRecordHeader) + "\"";
    return std::nullopt;
  }
  // "<device> <inode> <digest>"
  const std::string fields = text.substr(header.size(), lineEnd - header.size());
  const size_t first = fields.find(' ');
  const size_t second = first == std::string::npos ? first : fields.find(' ', first + 1);
  CommitRecord record;
  if (second == std::string::npos || !ParseNumber(fields.substr(0, first), record.device) ||
      !ParseNumber(fields.substr(first + 1, second - first - 1), record.inode)) {
    why = "its first line is not that of a commit";
    return std::nullopt;
  }
  record.state = text.substr(lineEnd + 1);
  if (fields.substr(second + 1) != getMD5Hex(record.state)) {
    why = "its digest does not match its content (cut short or damaged)";
    return std::nullopt;
  }
  return record;
}

// The record at `path`. None with `why` empty when there is none; none with
// `why` when what is there is no whole record. Throws Exception when it
// cannot be read.
std::optional<CommitRecord> ReadRecord(const std::string& path, std::string& why) {
  std::string text;
  switch (ReadRecordFile(path, kMaxRecordBytes, text, why)) {
    case RecordFile::kRead:
      return DecodeRecord(text, why);
    case RecordFile::kMissing:
    case RecordFile::kNoRecord:
    case RecordFile::kNotRegular:
      return std::nullopt;
    case RecordFile::kUnreadable:
      break;
  }
  throw Exception("Cannot read the record of a commit " + path + ": " + why);
}

// True when the regular file at `path` holds exactly `text`.
bool HoldsText(const std::string& path, const std::string& text) {
  std::string held;
  int error = 0;
  return ReadWholeFile(path, held, error, text.size(), FollowLinks::kNo) ==
             OpenFileStatus::kOpened &&
         held == text;
}

}  // namespace

TreeSwap::TreeSwap(const std::string& root, const std::string& release, const std::string& test)
    : root_(root), release_(release), test_(test) {}

bool TreeSwap::IsRecordedTree(const std::string& path, uint64_t inode) const {
  return root_.TreeInode(path) == inode;
}

void TreeSwap::Repair() const {
  const bool releaseUsable = !HttpRoot::HoldsOnlyIndexPage(release_);
  if (!releaseUsable && IsDirectory(OldTree())) {
    // The old tree is whole: the earlier commit renamed it aside and was
    // killed before the new tree took its place.
    if (IsDirectory(release_)) {
      ExchangePaths(OldTree(), release_);  // the empty set-up tree goes aside
    } else {
      RenameDir(OldTree(), release_);
    }
  }
  RemoveDir(NewTree(), true, false);
  RemoveDir(OldTree(), true, false);
}

void TreeSwap::Build() const {
  // A leftover may be a partial copy; building into it would keep files the
  // test tree no longer has.
  RemoveDir(NewTree(), true, false);
  // Links, not copies: every writer of the served trees replaces a file by
  // rename and never writes one in place, so the release tree may share the
  // test tree's files; a later change of the test tree gives the test tree
  // a new file and leaves the release tree's as it was. The test tree's
  // files are on disk since their publication.
  LinkDir(test_, NewTree());  // throws, naming the tree, when there is none
  SyncDirectory(root_.path().str());
}

void TreeSwap::Swap() const {
  // On disk before the caller saves the state that describes it: the
  // exchange syncs the root itself.
  if (IsDirectory(release_)) {
    ExchangePaths(NewTree(), release_);
    return;
  }
  RenameDir(NewTree(), release_);
  SyncDirectory(root_.path().str());
}

void TreeSwap::Discard() const { RemoveDir(NewTree(), true, false); }

void TreeSwap::Record(const std::string& recordPath, const std::string& state) const {
  FileStamp built;
  if (!GetFileStamp(NewTree(), built)) {
    throw Exception("Cannot record the commit: " + NewTree() + " is missing");
  }
  const std::string text = std::string(kRecordHeader) + " " + std::to_string(built.device) + " " +
                           std::to_string(built.inode) + " " + getMD5Hex(state) + "\n" + state;
  // A record its reader would drop unread would leave the new tree with the
  // old state after a crash: refused while nothing has moved.
  if (text.size() > kMaxRecordBytes) {
    throw Exception("Cannot record the commit: its record would be longer than " +
                    std::to_string(kMaxRecordBytes) + " bytes");
  }
  // Its name on disk too before the exchange, or a crash could leave the
  // exchanged trees without it.
  AtomicFileWriter::WriteFile(recordPath, text, kRecordMode, FileSync::kDurable);
}

TreeSwap::Recorded TreeSwap::FinishRecorded(const std::string& recordPath,
                                            const std::string& statePath,
                                            const StateCheck& checkState) const {
  // The marker is held: no writer of the record is at work.
  AtomicFileWriter::RemoveStaleTemporaries(recordPath);
  std::string why;
  const std::optional<CommitRecord> record = ReadRecord(recordPath, why);
  if (!record) {
    if (why.empty()) return Recorded::kNone;
    // Written whole before the exchange, a record is only ever missing,
    // never partial: this one was damaged, and its state is not taken for
    // any tree's.
    try {
      RemoveFileDurably(recordPath);
    } catch (const Exception& e) {
      throw Exception("The record of a commit " + recordPath + " is no whole record (" + why +
                      ") and cannot be removed: " + e.twhat());
    }
    QEM_LOG(kLogWarning, "The record of a commit " << recordPath << " was removed unused: " << why);
    return Recorded::kDropped;
  }
  if (HoldsText(statePath, record->state)) {
    // A commit saves its state only after the exchange: this one is
    // complete, and only its record is left (its removal failed, or a
    // crash came first). Neither the trees nor the state are judged: a
    // reader that refuses the state now would undo a complete commit.
    try {
      RemoveFileDurably(recordPath);
    } catch (const Exception& e) {
      throw Exception("The record of a complete commit " + recordPath + " cannot be removed (" +
                      e.twhat() + "); mend the cause and start again");
    }
    QEM_LOG(kLogInfo, "The record of a commit whose release state "
                          << statePath << " was saved already was removed: " << recordPath);
    return Recorded::kComplete;
  }
  if (IsRecordedTree(release_, record->inode)) {
    return Finish(record->state, recordPath, statePath, checkState);
  }
  if (IsRecordedTree(NewTree(), record->inode)) {
    // The exchange never happened: the state saved describes the release
    // tree as it is.
    RemoveFileDurably(recordPath);
    QEM_LOG(kLogWarning,
            "A commit cut short before its tree took the release tree's place was "
            "undone: the release tree and its state stay as they were");
    return Recorded::kUndone;
  }
  // Neither tree is the recorded one: the trees were copied or moved since
  // (a restored root, a hand's work), and nothing tells which state they
  // hold. Acting on the record would be a guess.
  throw Exception(MessageText(kMsgCommitRecordUnmatched, {recordPath, std::to_string(record->inode),
                                                          root_.path().str(), statePath}),
                  static_cast<int>(kMsgCommitRecordUnmatched));
}

TreeSwap::Recorded TreeSwap::Finish(const std::string& state, const std::string& recordPath,
                                    const std::string& statePath,
                                    const StateCheck& checkState) const {
  try {
    checkState(state);
  } catch (const Exception& e) {
    // Saved, a state that does not read would refuse every later start; the
    // tree it came with goes back instead, and the release tree and its
    // state are again those before the commit.
    PutBackOldTree();
    RemoveFileDurably(recordPath);
    QEM_LOG(kLogWarning,
            "A commit cut short after the release tree was replaced was undone: "
            "the state it recorded in "
                << recordPath << " does not read (" << e.twhat()
                << "); the release tree before it is back");
    return Recorded::kUndone;
  }
  try {
    AtomicFileWriter::WriteFile(statePath, state, kStateMode);
    RemoveFileDurably(recordPath);
  } catch (const Exception& e) {
    // What holds until it is mended: the release state is that of the tree
    // before the commit; without the record it would stay so.
    throw Exception("The commit recorded in " + recordPath + " cannot be finished (" + e.twhat() +
                    "); mend the cause and start again");
  }
  QEM_LOG(kLogWarning, "A commit cut short after the release tree was replaced was finished: "
                           << statePath << " now describes the committed tree");
  return Recorded::kFinished;
}

void TreeSwap::PutBackOldTree() const {
  if (IsDirectory(NewTree())) {
    ExchangePaths(NewTree(), release_);
    return;
  }
  // The first commit: there was no release tree before it.
  RenameDir(release_, NewTree());
  SyncDirectory(root_.path().str());
}

void TreeSwap::Undo(const std::string& recordPath) const {
  std::string why;
  const std::optional<CommitRecord> record = ReadRecord(recordPath, why);
  if (record && IsRecordedTree(release_, record->inode)) PutBackOldTree();
  RemoveFileDurably(recordPath);
}

void TreeSwap::SetPointHookForTest(PointHook hook) {
  std::lock_guard<std::mutex> guard(g_hookLock);
  g_hook = std::move(hook);
}

void TreeSwap::ReachPoint(const char* point) {
  // A kill test of the running program ends it here.
  CrashPoint((std::string("commit-") + point).c_str());
  PointHook hook;
  {
    std::lock_guard<std::mutex> guard(g_hookLock);
    hook = g_hook;
  }
  if (hook) hook(point);
}
