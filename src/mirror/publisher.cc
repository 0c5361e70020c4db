// Publisher -- "temp" staged beside a served tree (linked, flushed) and
// renamed into place under the tree's request gate.
#include "mirror/publisher.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "foundation/http_root.h"
#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "mirror/busy_retry.h"
#include "mirror/publication_record.h"
#include "mirror/record_file.h"
#include "platform/atomic_file_writer.h"
#include "platform/crash_point.h"
#include "platform/exception.h"
#include "platform/file_flush.h"
#include "platform/file_util.h"
#include "platform/logger.h"
#include "platform/parallel_for.h"
#include "platform/path_string.h"
#include "platform/sleep.h"
#include "platform/string_util.h"
#include "platform/swmr_guard.h"

namespace {

// Marks every work file of the atomic writers (CopyFile, AtomicFileWriter)
// and our own staging copies, so one rule finds all leftovers.
constexpr const char* kWorkMark = ".qemtmp.";
constexpr const char* kMasterIdx = "idx/master.idx";
// Stored files are written with these permissions (BasicXMLParser::save);
// the record, which names the served files, is for the daemon alone.
constexpr mode_t kStateMode = 0644;
constexpr mode_t kRecordMode = 0600;
// Directories synced at once after a finishing's renames.
constexpr int kSyncWorkers = 32;

// Staged copies wait beside the target tree, never inside it, so a crash
// before their renames leaves nothing a client could fetch.
std::string StagingOf(const std::string& target) { return target + HttpRoot::kStagingSuffix; }

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// True when `to` holds what the source file of `source` holds: the same
// file (linked by an earlier publication), or an earlier publication's copy.
bool AlreadyPublished(const FileStamp& source, const std::string& to) {
  FileStamp target;
  return GetFileStamp(to, target) && source.SameContent(target);
}

// The time each step of a publication took, for the debug log.
class PhaseTimes {
 public:
  void Next(const char* step) {
    const auto now = std::chrono::steady_clock::now();
    text_ +=
        (text_.empty() ? "" : ", ") + std::string(step) + " " +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now - last_).count()) +
        " ms";
    last_ = now;
  }
  const std::string& Text() const { return text_; }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::string text_;
};

std::string Join(const std::string& relative, const std::string& name) {
  return relative.empty() ? name : relative + "/" + name;
}

// Removes the staging tree with the copies that will not be renamed; never
// throws (a leftover is removed by the next publication).
void DropStaging(const std::string& staging) {
  try {
    RemoveDir(staging, true);
  } catch (const Exception& e) {
    QEM_LOG(kLogWarning, "Cannot remove the staging tree " << staging << ": " << e.twhat());
  }
}

// The failure of a publication whose record stays to be finished.
Exception LeftRecorded(const std::string& target, size_t done, size_t total,
                       const std::string& cause) {
  return Exception(MessageText(kMsgPublicationLeftRecorded,
                               {target, std::to_string(done), std::to_string(total), cause}),
                   -1);
}

Exception NotFinished(const std::string& recordPath, const std::string& cause) {
  return Exception(MessageText(kMsgPublicationNotFinished, {recordPath, cause}), -1);
}

// Logs `warning` once and removes the record at `recordPath`, whose word
// is not taken for any rename; throws message 3433 when it stays.
void DropRecord(const std::string& recordPath, const std::string& warning) {
  QEM_LOG(kLogWarning, warning);
  try {
    RemoveFileDurably(recordPath);
  } catch (const Exception& e) {
    throw NotFinished(recordPath, e.twhat());
  }
}

// The record at `path`. None with `why` empty when there is none; none
// with `why` when what is there is no whole, clean record. Throws message
// 3433 when it cannot be read.
std::optional<PublicationRecord> ReadRecord(const std::string& path, std::string& why) {
  std::string text;
  switch (ReadRecordFile(path, PublicationRecord::kMaxBytes, text, why)) {
    case RecordFile::kRead:
      return PublicationRecord::Decode(text, why);
    case RecordFile::kMissing:
    case RecordFile::kNoRecord:
      return std::nullopt;
    case RecordFile::kNotRegular:
    case RecordFile::kUnreadable:
      break;
  }
  throw NotFinished(path, why);
}

// True when `stamp` is of the file that the publication staged as `file`.
bool IsStagedFile(const FileStamp& stamp, const PublishedFile& file) {
  return IsOwnFile(stamp) && stamp.size == file.size && stamp.modifiedNs == file.modifiedNs;
}

// Renames what `record` still has staged into its tree, under `gate`, and
// syncs the directories that changed; returns how many were renamed.
size_t RenameRecorded(const PublicationRecord& record, CQXSWMRGuard* gate) {
  const CPathString staging(StagingOf(record.target));
  const CPathString target(record.target);
  std::vector<std::string> changedDirs;
  size_t renamed = 0;
  size_t strange = 0;
  std::string firstStrange;
  {
    std::optional<WriteLockGuard> guard;
    if (gate != nullptr) guard.emplace(*gate);
    for (const PublishedFile& file : record.files) {
      const std::string from = staging.getExtend(file.relative).str();
      const std::string to = target.getExtend(file.relative).str();
      FileStamp stamp;
      if (GetFileStamp(from, stamp) && IsStagedFile(stamp, file)) {
        // The publication made the directory before its record; a power
        // loss may still have taken it.
        const std::string dir = CPathString(to).GetParent().str();
        CreateDir(dir);
        RenameFile(from, to);
        changedDirs.push_back(dir);
        if (++renamed == 1) CrashPoint("publish-finishing");
        continue;
      }
      // Renamed before the crash, as a rule: the target is then the staged
      // file.
      if (GetFileStamp(to, stamp) && IsStagedFile(stamp, file)) continue;
      if (strange++ == 0) firstStrange = file.relative;
    }
  }
  SyncDirectories(changedDirs, kSyncWorkers);
  if (strange > 0) {
    QEM_LOG(kLogWarning, "Of the files the interrupted publication into "
                             << record.target << " staged, " << strange
                             << " are neither staged nor in place as staged (the first: "
                             << CapOutsideText(firstStrange)
                             << "); the next update run publishes them again");
  }
  return renamed;
}

}  // namespace

Publisher::Publisher(const std::string& source, const std::string& target, CQXSWMRGuard* gate,
                     const std::string& recordPath, const Settings& settings)
    : source_(source), target_(target), gate_(gate), recordPath_(recordPath), settings_(settings) {
  if (settings_.copyAttempts < 1) settings_.copyAttempts = 1;
}

bool Publisher::IsTemporaryName(const std::string& name) {
  return name.find(kWorkMark) != std::string::npos || EndsWith(name, ".tmp") ||
         EndsWith(name, ".patched");
}

void Publisher::RemoveStaleFiles(const std::string& tree) {
  if (!IsDirectory(tree)) return;
  try {
    for (const std::string& name : GetFiles(tree, "*")) {
      if (name.find(kWorkMark) == std::string::npos) continue;
      const std::string path = CPathString(tree).getExtend(name).str();
      try {
        RemoveFile(path, true);
        QEM_LOG(kLogDebug, "Removed stale work file " << path);
      } catch (const Exception& e) {
        QEM_LOG(kLogWarning, "Cannot remove stale work file " << path << ": " << e.twhat());
      }
    }
    for (const std::string& dir : GetDirs(tree)) RemoveStaleFiles(CPathString(tree).getExtend(dir));
  } catch (const Exception& e) {
    QEM_LOG(kLogWarning, "Cannot clean " << tree << ": " << e.twhat());
  }
}

int Publisher::RankOf(const std::string& relative) const {
  if (relative == kMasterIdx) return 2;
  if (lateFiles_.count(relative) != 0) return 1;
  return getLower(CPathString(relative).GetExt()) == ".idx" ? 1 : 0;
}

void Publisher::Collect(const std::string& relative, std::vector<Staged>& out,
                        std::vector<std::string>& changedDirs,
                        std::vector<std::string>& stagingDirs) const {
  const CPathString sourceDir = CPathString(source_).getExtend(relative);
  const CPathString targetDir = CPathString(target_).getExtend(relative);
  const CPathString staging(StagingOf(target_));
  // The served tree gets every directory of the source, empty ones too.
  if (!IsDirectory(targetDir)) {
    CreateDir(targetDir);
    changedDirs.push_back(targetDir.GetParent().str());
  }
  const size_t before = out.size();
  std::vector<std::string> dirs;
  for (const DirEntryInfo& entry : GetEntries(sourceDir)) {
    const std::string& name = entry.name;
    const std::string from = sourceDir.getExtend(name).str();
    if (entry.kind == EntryKind::kDirectory) {
      dirs.push_back(name);
      continue;
    }
    if (entry.kind == EntryKind::kLink) {
      QEM_LOG(kLogWarning, "Not published: " << from << " is a symbolic link, never followed");
      continue;
    }
    if (entry.kind != EntryKind::kFile || IsTemporaryName(name)) continue;
    FileStamp stamp;
    if (!GetFileStamp(from, stamp)) {
      throw Exception(CQXMsg(g_msgTable, kMsgCopySourceGone, from).str(), -1);
    }
    // Only what the update wrote itself is served: a file that another user
    // put into the temp tree, or could change in place, is none of it.
    if (!IsOwnFile(stamp)) {
      QEM_LOG(kLogWarning, "Not published: " << from << " belongs to user " << stamp.owner
                                             << " or may be written by others");
      continue;
    }
    const std::string to = targetDir.getExtend(name).str();
    // Any difference (also an older source, after a switch back) is
    // published.
    if (AlreadyPublished(stamp, to)) continue;
    const std::string rel = Join(relative, name);
    out.push_back(Staged{rel, staging.getExtend(rel).str(), to, RankOf(rel)});
  }
  if (out.size() > before) {
    CreateDir(staging.getExtend(relative));
    changedDirs.push_back(targetDir);
    // The new names must be on disk before the record points at them: the
    // folder of the files and every folder above it up to the root.
    for (std::string part = relative;; part = CPathString(part).GetParent().str()) {
      if (part == ".") part.clear();
      stagingDirs.push_back(part.empty() ? staging.str() : staging.getExtend(part).str());
      if (part.empty()) break;
    }
    stagingDirs.push_back(staging.GetParent().str());
  }
  for (const std::string& dir : dirs) Collect(Join(relative, dir), out, changedDirs, stagingDirs);
}

void Publisher::Stage(Staged& item) const {
  const std::string from = CPathString(source_).getExtend(item.relative).str();
  try {
    RetryWhileBusy(
        settings_.copyAttempts,
        [this] { Sleep(static_cast<uint32_t>(settings_.busyWait.count())); },
        // Flushed with all others before the renames (Publish).
        [&] { LinkOrCopyFile(from, item.staging, FileSync::kNone); });
  } catch (const Exception& e) {
    throw Exception(CQXMsg(g_msgTable, kMsgCopyFailed, from, item.target, e.twhat()).str(), -1);
  }
  // What the link took is what gets served: it must still be the update's
  // own file, whatever took the source's name since it was collected.
  if (!GetFileStamp(item.staging, item.stamp) || !IsOwnFile(item.stamp)) {
    throw Exception(CQXMsg(g_msgTable, kMsgCopyFailed, from, item.target,
                           "not a file of the daemon's own any more")
                        .str(),
                    -1);
  }
}

void Publisher::FlushStaged(const std::vector<Staged>& items,
                            const std::vector<std::string>& stagingDirs) const {
  std::vector<std::string> staged;
  staged.reserve(items.size());
  for (const Staged& item : items) staged.push_back(item.staging);
  try {
    // A staged file is mostly the source's own, written without a flush:
    // its data must be on disk before its name appears in the served tree,
    // or a crash could leave an empty or partial file there that carries
    // the source's time (and so would never be published again). Only
    // these files are flushed, never the whole file system with what other
    // programs are writing to it.
    FlushFilesData(staged, settings_.stageThreads);
    // Mostly found committed with the files' metadata already.
    SyncDirectories(stagingDirs, settings_.stageThreads);
  } catch (const Exception& e) {
    throw Exception(CQXMsg(g_msgTable, kMsgCopyFailed, source_, target_, e.twhat()).str(), -1);
  }
}

void Publisher::WriteRecord(const std::vector<Staged>& items) const {
  PublicationRecord record;
  record.target = target_;
  record.files.reserve(items.size());
  for (const Staged& item : items) {
    record.files.push_back({item.relative, item.stamp.size, item.stamp.modifiedNs});
  }
  if (!statePath_.empty()) record.state = stateText_;
  // Its name on disk too before the first rename, or a crash could leave
  // renamed files without the record that finishes them.
  AtomicFileWriter::WriteFile(recordPath_, record.Encode(), kRecordMode, FileSync::kDurable);
}

size_t Publisher::RenameStaged(const std::vector<Staged>& items, std::string& failure) const {
  std::optional<WriteLockGuard> guard;
  if (gate_ != nullptr) guard.emplace(*gate_);
  for (size_t i = 0; i < items.size(); ++i) {
    try {
      RenameFile(items[i].staging, items[i].target);
    } catch (const Exception& e) {
      failure = e.twhat();
      return i;
    }
    if (i == 0) CrashPoint("publish-renamed-first");
    if (i == items.size() / 2) CrashPoint("publish-renaming");
    if (i + 1 == items.size()) CrashPoint("publish-renamed-last");
  }
  return items.size();
}

std::vector<std::string> Publisher::Publish() {
  // Its staged files are in the staging tree that is cleared below.
  FinishRecorded(recordPath_, statePath_, target_, gate_);
  const std::string staging = StagingOf(target_);
  RemoveDir(staging, true);
  RemoveStaleFiles(target_);
  std::vector<Staged> items;
  std::vector<std::string> changedDirs;
  std::vector<std::string> stagingDirs;
  PhaseTimes phase;

  // Staged, flushed and recorded with the tree still serving: clients are
  // stalled only for the renames below.
  try {
    Collect("", items, changedDirs, stagingDirs);
    std::stable_sort(items.begin(), items.end(),
                     [](const Staged& a, const Staged& b) { return a.rank < b.rank; });
    phase.Next("collected");
    ParallelFor(items.size(), settings_.stageThreads, [&](size_t i) { Stage(items[i]); });
    phase.Next("staged");
    FlushStaged(items, stagingDirs);
    phase.Next("flushed");
    CrashPoint("publish-staged");
    WriteRecord(items);
    phase.Next("recorded");
  } catch (...) {
    DropStaging(staging);
    throw;
  }

  // From here on the record finishes what a crash or a failure interrupts.
  CrashPoint("publish-recorded");
  std::string failure;
  const size_t renamed = RenameStaged(items, failure);
  if (renamed < items.size()) {
    throw LeftRecorded(target_, renamed, items.size(), failure);
  }
  phase.Next("renamed");
  try {
    // The renames reach the disk before the state that describes them; only
    // the directories that changed are synced, never the whole file system
    // with what other programs wrote to it.
    SyncDirectories(changedDirs, settings_.stageThreads);
    if (!statePath_.empty()) AtomicFileWriter::WriteFile(statePath_, stateText_, kStateMode);
    CrashPoint("publish-state-saved");
    RemoveFileDurably(recordPath_);
  } catch (const Exception& e) {
    throw LeftRecorded(target_, renamed, items.size(), e.twhat());
  }
  phase.Next("synced");
  DropStaging(staging);
  QEM_LOG(kLogDebug, "Published " << items.size() << " files: " << phase.Text());
  std::vector<std::string> published;
  published.reserve(items.size());
  for (const Staged& item : items) published.push_back(item.relative);
  return published;
}

Publisher::Recorded Publisher::FinishRecorded(const std::string& recordPath,
                                              const std::string& statePath, const std::string& tree,
                                              CQXSWMRGuard* gate) {
  // The marker is held: no writer of the record is at work.
  AtomicFileWriter::RemoveStaleTemporaries(recordPath);
  std::string why;
  const std::optional<PublicationRecord> record = ReadRecord(recordPath, why);
  if (!record) {
    // Nothing of it was renamed: the staged files are never served.
    DropStaging(StagingOf(tree));
    if (why.empty()) return Recorded::kNone;
    // Written whole before the first rename (AtomicFileWriter), a record
    // is only ever missing, never partial: this one was damaged or made by
    // someone else.
    DropRecord(recordPath, MessageText(kMsgPublicationRecordDropped, {recordPath, why}));
    return Recorded::kDropped;
  }
  if (record->target != tree) {
    // A record of another root (changed while no daemon ran), of the tree
    // of the other test mode, or one made by someone else: its state does
    // not describe `tree`, and its renames would reach a tree this caller
    // does not publish into.
    DropRecord(recordPath, MessageText(kMsgPublicationRecordNotFollowed,
                                       {recordPath, CapOutsideText(record->target), tree}));
    DropStaging(StagingOf(tree));
    if (CPathString(record->target).GetParent() == CPathString(tree).GetParent()) {
      DropStaging(StagingOf(record->target));
    }
    return Recorded::kNotFollowed;
  }
  size_t renamed = 0;
  try {
    renamed = RenameRecorded(*record, gate);
    if (record->state && !statePath.empty()) {
      AtomicFileWriter::WriteFile(statePath, *record->state, kStateMode);
    }
    RemoveFileDurably(recordPath);
  } catch (const Exception& e) {
    throw NotFinished(recordPath, e.twhat());
  }
  DropStaging(StagingOf(record->target));
  QEM_LOG(kLogInfo, MessageText(kMsgPublicationFinished, {record->target, std::to_string(renamed),
                                                          std::to_string(record->files.size())}));
  return Recorded::kFinished;
}

void Publisher::DropRecordBelow(const std::string& recordPath, const std::string& root) {
  std::string why;
  std::optional<PublicationRecord> record;
  try {
    record = ReadRecord(recordPath, why);
  } catch (const Exception& e) {
    why = e.twhat();
  }
  if (!record && why.empty()) return;
  if (record && record->target.rfind(CPathString(root).GetPrefixPath(), 0) != 0) return;
  RemoveFileDurably(recordPath);
}
