// Publisher -- staged copy of "temp" into a served tree, renamed into place
// under the tree's request gate.
#include "mirror/publisher.h"

#include <algorithm>
#include <filesystem>
#include <memory>

#include "foundation/msg_table.h"
#include "mirror/crash_point.h"
#include "platform/exception.h"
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

// True when `to` exists with the modification time (to the nanosecond: two
// versions of equal size are often written within one second) and the size
// of `from`.
bool SameTimeAndSize(const std::string& from, const std::string& to) {
  std::error_code error;
  const auto targetTime = std::filesystem::last_write_time(to, error);
  if (error) return false;
  const auto sourceTime = std::filesystem::last_write_time(from, error);
  if (error) throw Exception("Cannot read the time of " + from + ": " + error.message(), -1);
  return sourceTime == targetTime && GetFileSize(from) == GetFileSize(to);
}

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

void Publisher::Collect(const std::string& relative, std::vector<Staged>& out) const {
  const CPathString sourceDir = CPathString(source_).getExtend(relative);
  const CPathString targetDir = CPathString(target_).getExtend(relative);
  // The served tree gets every directory of the source, empty ones too.
  CreateDir(targetDir);
  for (const std::string& name : GetFiles(sourceDir, "*")) {
    if (IsTemporaryName(name)) continue;
    const std::string from = sourceDir.getExtend(name).str();
    const std::string to = targetDir.getExtend(name).str();
    // A copy keeps the source's time, so equal time and size mean this file
    // was published before; any difference (also an older source, after a
    // switch back) is published.
    if (SameTimeAndSize(from, to)) continue;
    const std::string rel = Join(relative, name);
    out.push_back(
        Staged{rel, CPathString(target_ + kStagingSuffix).getExtend(rel).str(), to, RankOf(rel)});
  }
  for (const std::string& dir : GetDirs(sourceDir)) Collect(Join(relative, dir), out);
}

void Publisher::Stage(const Staged& item) const {
  const std::string from = CPathString(source_).getExtend(item.relative).str();
  std::string lastError;
  for (int attempt = 1;; ++attempt) {
    try {
      // The target's directories exist already (Collect made them).
      CreateDir(CPathString(item.staging).GetParent());
      // Flushed all at once before the renames (Publish).
      CopyFile(from, item.staging, FileSync::kNone);
      return;
    } catch (const Exception& e) {
      lastError = e.twhat();
      // Only a busy target may free itself; anything else will not get
      // better by waiting.
      if (e.code() != kFileBusyCode || attempt >= settings_.copyAttempts) break;
      Sleep(static_cast<uint32_t>(settings_.busyWait.count()));
    }
  }
  throw Exception(CQXMsg(g_msgTable, 3138, from, item.target, lastError).str(), -1);
}

std::vector<std::string> Publisher::Publish() {
  const std::string staging = target_ + kStagingSuffix;
  RemoveDir(staging, true);  // what an interrupted publication left
  RemoveStaleFiles(target_);
  std::vector<Staged> items;
  Collect("", items);
  std::stable_sort(items.begin(), items.end(),
                   [](const Staged& a, const Staged& b) { return a.rank < b.rank; });

  // Copy with the tree still serving: clients are stalled only for the
  // renames below, not for the length of the copies.
  try {
    ParallelFor(items.size(), settings_.copyThreads, [&](size_t i) { Stage(items[i]); });
    // One flush for every staged copy: after a crash a renamed file must
    // never be an empty or partial one carrying the source's time, which a
    // later publication would take for published.
    if (!items.empty()) SyncFileSystem(staging);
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
  DropStaging(staging);
  // The renames reach the disk before the caller records the new state.
  if (!items.empty()) SyncFileSystem(target_);
  return published;
}
