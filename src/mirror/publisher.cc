// Publisher -- "temp" staged beside a served tree (linked, flushed) and
// renamed into place under the tree's request gate.
#include "mirror/publisher.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "mirror/busy_retry.h"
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
// Staged copies wait beside the target tree, never inside it, so a crash
// before their renames leaves nothing a client could fetch.
constexpr const char* kStagingSuffix = ".publishing";
constexpr const char* kMasterIdx = "idx/master.idx";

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
    text_ += (text_.empty() ? "" : ", ") + std::string(step) + " " +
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

}  // namespace

Publisher::Publisher(const std::string& source, const std::string& target, CQXSWMRGuard* gate,
                     const Settings& settings)
    : source_(source), target_(target), gate_(gate), settings_(settings) {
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
                        std::vector<std::string>& changedDirs) const {
  const CPathString sourceDir = CPathString(source_).getExtend(relative);
  const CPathString targetDir = CPathString(target_).getExtend(relative);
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
    out.push_back(
        Staged{rel, CPathString(target_ + kStagingSuffix).getExtend(rel).str(), to, RankOf(rel)});
  }
  if (out.size() > before) {
    CreateDir(CPathString(target_ + kStagingSuffix).getExtend(relative));
    changedDirs.push_back(targetDir);
  }
  for (const std::string& dir : dirs) Collect(Join(relative, dir), out, changedDirs);
}

void Publisher::Stage(const Staged& item) const {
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
  FileStamp staged;
  if (!GetFileStamp(item.staging, staged) || !IsOwnFile(staged)) {
    throw Exception(CQXMsg(g_msgTable, kMsgCopyFailed, from, item.target,
                           "not a file of the daemon's own any more")
                        .str(),
                    -1);
  }
}

void Publisher::FlushStaged(const std::vector<Staged>& items) const {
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
  } catch (const Exception& e) {
    throw Exception(CQXMsg(g_msgTable, kMsgCopyFailed, source_, target_, e.twhat()).str(), -1);
  }
}

std::vector<std::string> Publisher::Publish() {
  const std::string staging = target_ + kStagingSuffix;
  RemoveDir(staging, true);  // what an interrupted publication left
  RemoveStaleFiles(target_);
  std::vector<Staged> items;
  std::vector<std::string> changedDirs;
  PhaseTimes phase;

  // Staged and flushed with the tree still serving: clients are stalled
  // only for the renames below.
  try {
    Collect("", items, changedDirs);
    std::stable_sort(items.begin(), items.end(),
                     [](const Staged& a, const Staged& b) { return a.rank < b.rank; });
    phase.Next("collected");
    ParallelFor(items.size(), settings_.stageThreads, [&](size_t i) { Stage(items[i]); });
    phase.Next("staged");
    FlushStaged(items);
    phase.Next("flushed");
  } catch (...) {
    DropStaging(staging);
    throw;
  }

  CrashPoint("publish-staged");
  std::vector<std::string> published;
  published.reserve(items.size());
  std::unique_ptr<WriteLockGuard> guard;
  if (gate_ != nullptr) guard = std::make_unique<WriteLockGuard>(*gate_);
  for (size_t i = 0; i < items.size(); ++i) {
    try {
      RenameFile(items[i].staging, items[i].target);
    } catch (...) {
      guard.reset();
      DropStaging(staging);
      throw;
    }
    published.push_back(items[i].relative);
    if (i == 0) CrashPoint("publish-renamed-first");
  }
  guard.reset();
  phase.Next("renamed");
  DropStaging(staging);
  // The renames reach the disk before the caller records the new state;
  // only the directories that changed are synced, never the whole file
  // system with what other programs wrote to it.
  SyncDirectories(changedDirs, settings_.stageThreads);
  phase.Next("synced");
  QEM_LOG(kLogDebug, "Published " << items.size() << " files: " << phase.Text());
  return published;
}
