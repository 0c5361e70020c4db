// Publisher -- puts what an update run fetched into "temp" into a served
// tree so that clients only ever see whole files and indexes never ahead of
// the files they describe.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <vector>

class CQXSWMRGuard;

// One publication of a source tree into a target tree. Every file of the
// source that the target lacks, or holds with another modification time or
// size, is first staged in the staging tree beside the target (target +
// ".publishing", same file system, never served) with the tree still
// serving: as a hard link to the source's file, or as a copy where no link
// can be made; the data of all staged files is then flushed to disk
// together (FlushFilesData). Only then is the
// target tree's request gate closed (write side) and the staged files are
// renamed into place: ordinary files first, then index files (".idx" and the
// paths given to AddLateFile), the master index "idx/master.idx" last; the
// directories that changed are synced before Publish returns. Any failed
// staging fails the whole publication before anything is renamed.
// Temporary and partial files of the source (see IsTemporaryName) are never
// published, nor are symbolic links and files that are not the daemon's own
// (IsOwnFile: another user's, or writable by others): each of these is
// skipped with a warning in the log, and a staged file that is no longer
// the daemon's own fails the publication. Nothing is ever deleted from the
// target except work files (".qemtmp.") of an earlier, interrupted copy. The
// staging tree is removed at the start and the end of every publication.
//
// A published file may be the very file of the source tree: the writers of
// both trees replace files by rename and never write one in place.
class Publisher {
 public:
  // Retry policy for copies refused as busy (kFileBusyCode): a wait of
  // busyWait after each refused attempt, the last one's included
  // (RetryWhileBusy).
  struct Settings {
    int copyAttempts = 6;
    std::chrono::milliseconds busyWait{1000};
    // Files staged and flushed at once: most of the time goes to waiting
    // for the disk, which serves many flushes together.
    int stageThreads = 32;
  };

  // `source` and `target` are directories; `gate` (may be null: HTTP serving
  // disabled) is the request gate of the listener that serves `target` and
  // must outlive the publisher.
  Publisher(const std::string& source, const std::string& target, CQXSWMRGuard* gate,
            const Settings& settings);
  Publisher(const std::string& source, const std::string& target, CQXSWMRGuard* gate)
      : Publisher(source, target, gate, Settings()) {}

  // Marks `relativePath` (relative to the source, "/"-separated) as an index
  // whose files must be in place before it, like an ".idx" file.
  void AddLateFile(const std::string& relativePath) { lateFiles_.insert(relativePath); }

  // Publishes and returns the relative paths renamed into place, in their
  // order. Throws Exception (message 3138 with source, target and cause,
  // code -1) when staging a file fails after its retries, leaving the
  // target as it was; a failed rename throws the file helper's Exception after the files
  // renamed before it (all whole) stay in place. Staged files never outlive
  // a failure. Runs on the caller's thread.
  std::vector<std::string> Publish();

  // True for names that are work files of a writer, never content: the
  // atomic writers' ".qemtmp." names, downloads in progress ("*.tmp") and
  // index rewrites in progress ("*.patched").
  static bool IsTemporaryName(const std::string& name);

  // Removes every file with a ".qemtmp." name below `tree` (leftovers of an
  // interrupted copy or publication). A missing tree is no error; failures
  // are logged and skipped.
  static void RemoveStaleFiles(const std::string& tree);

 private:
  struct Staged {
    std::string relative;  // "/"-separated path below both trees
    std::string staging;   // the whole copy in the staging tree
    std::string target;
    int rank;  // 0 files, 1 indexes, 2 master index
  };

  // Collects the files of source/relative (recursively) that need
  // publishing, creates the target's directory for each source directory
  // and the staging directory for each that has files to publish, and adds
  // to `changedDirs` every target directory whose entries change.
  void Collect(const std::string& relative, std::vector<Staged>& out,
               std::vector<std::string>& changedDirs) const;
  // Links (or copies) `item.relative` to its staging name, retrying busy
  // refusals; throws message 3138 with the last failure.
  void Stage(const Staged& item) const;
  // Puts the data of every staged file on disk; throws message 3138.
  void FlushStaged(const std::vector<Staged>& items) const;
  int RankOf(const std::string& relative) const;

  std::string source_;
  std::string target_;
  CQXSWMRGuard* gate_;
  Settings settings_;
  std::set<std::string> lateFiles_;
};
