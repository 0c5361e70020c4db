// Publisher -- puts what an update run fetched into "temp" into a served
// tree so that clients only ever see whole files and indexes never ahead of
// the files they describe.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "platform/file_util.h"

class CQXSWMRGuard;

// One publication of a source tree into a target tree, all or nothing
// across a crash at any moment. Every file of the source that the target
// lacks, or holds with another modification time or size, is first staged
// in the staging tree beside the target (target + ".publishing", same file
// system, never served) with the tree still serving: as a hard link to the
// source's file, or as a copy where no link can be made; the data of all
// staged files is then flushed to disk together (FlushFilesData) and their
// directories synced. Then the record of the publication (see
// PublicationRecord: the target, the staged files in their order, the state
// of SetState) is written durably at the record path; a crash before that
// leaves the target as it was. Only then is the target tree's request gate
// closed (write side) and the staged files are renamed into place:
// ordinary files first, then index files (".idx" and the paths given to
// AddLateFile), the master index "idx/master.idx" last. The directories that
// changed are synced, the state file is written (as AtomicFileWriter writes
// stored files), and the record is removed durably: from then on nothing
// finishes the publication again. A crash after the record was written is
// finished by FinishRecorded, which whoever takes the update marker calls
// first, so that the target and the state always end up those of one
// publication, whole.
// Any failed staging fails the whole publication before the record exists.
// Temporary and partial files of the source (see IsTemporaryName) are never
// published, nor are symbolic links and files that are not the daemon's own
// (IsOwnFile: another user's, or writable by others): each of these is
// skipped with a warning in the log, and a staged file that is no longer
// the daemon's own fails the publication. Nothing is ever deleted from the
// target except work files (".qemtmp.") of an earlier, interrupted copy. The
// staging tree is removed at the start (after a recorded publication was
// finished) and at the end of every publication.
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
  // must outlive the publisher. `recordPath` is where the record of the
  // publication is kept while it runs (in a directory of the daemon's own,
  // on any file system).
  Publisher(const std::string& source, const std::string& target, CQXSWMRGuard* gate,
            const std::string& recordPath, const Settings& settings);
  Publisher(const std::string& source, const std::string& target, CQXSWMRGuard* gate,
            const std::string& recordPath)
      : Publisher(source, target, gate, recordPath, Settings()) {}

  // Makes the file `path` with the content `text` part of the publication:
  // written after the last rename, before the record goes, and by
  // FinishRecorded after a crash. For the state that describes the target
  // once the publication is in place.
  void SetState(const std::string& path, const std::string& text) {
    statePath_ = path;
    stateText_ = text;
  }

  // Marks `relativePath` (relative to the source, "/"-separated) as an index
  // whose files must be in place before it, like an ".idx" file.
  void AddLateFile(const std::string& relativePath) { lateFiles_.insert(relativePath); }

  // Finishes first what an earlier publication recorded at the record path
  // (FinishRecorded), then publishes and returns the relative paths renamed
  // into place, in their order. Throws Exception (message 3138 with source,
  // target and cause, code -1) when staging a file fails after its
  // retries, and the file helpers' Exception when the record cannot be
  // written, leaving the target as it was and nothing staged. Once the
  // record is written, a failure (a rename refused, the state file not
  // written) throws message 3430 (code -1): the files renamed before it
  // stay in place (all whole), and the record and the staged files stay for
  // FinishRecorded. FinishRecorded's own Exception passes on. Runs on the
  // caller's thread.
  std::vector<std::string> Publish();

  // What FinishRecorded found.
  enum class Recorded {
    kNone,         // no record: nothing was interrupted after its record was written
    kFinished,     // a publication was finished (its state file written)
    kDropped,      // a record that was not whole or not clean was removed unused
    kNotFollowed,  // a whole record of a publication into another tree was removed unused
  };

  // Finishes the publication recorded at `recordPath` into `tree`, the
  // tree that the state file `statePath` describes: renames what is still
  // staged, in the record's order, under `gate` (may be null; the gate of
  // the listener of `tree`), syncs the directories, writes the recorded
  // state to `statePath`, removes the record durably and then the staging
  // tree; logs message 3431 at info level. A staged file is renamed only
  // while it is the file that was staged (size and time); files missing
  // from the staging tree were renamed before, and a target that is not the
  // staged file is counted in one warning. Finishing twice does nothing
  // more than once. A record that is not whole or names a path out of its
  // tree is removed with a warning (message 3432) and nothing is renamed.
  // A whole record whose tree is not `tree`, character for character, is
  // removed with a warning (message 3434): nothing is renamed and nothing
  // of its tree is touched, except the staging tree of a tree beside
  // `tree` (the same HTTP root), which is never served. Without a record
  // to finish, the staging tree of `tree` is what a publication cut short
  // before its record left, and is removed (a failure there is only
  // logged). Work files of an interrupted write of the record are removed.
  // Throws Exception (message 3433, code -1) when the record cannot be read
  // or removed, or the publication cannot be finished; the record then
  // stays. The caller holds the update marker.
  static Recorded FinishRecorded(const std::string& recordPath, const std::string& statePath,
                                 const std::string& tree, CQXSWMRGuard* gate);

  // Removes the record at `recordPath` (durably) when the tree it names lies
  // below `root`, or when it is not whole: for a wipe of the HTTP root,
  // after which nothing is left to finish. Throws the file helpers'
  // Exception. The caller holds the update marker.
  static void DropRecordBelow(const std::string& recordPath, const std::string& root);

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
    int rank;           // 0 files, 1 indexes, 2 master index
    FileStamp stamp{};  // of the staged file, once staged
  };

  // Collects the files of source/relative (recursively) that need
  // publishing, creates the target's directory for each source directory
  // and the staging directory for each that has files to publish, and adds
  // to `changedDirs` every target directory whose entries change and to
  // `stagingDirs` every staging directory made.
  void Collect(const std::string& relative, std::vector<Staged>& out,
               std::vector<std::string>& changedDirs, std::vector<std::string>& stagingDirs) const;
  // Links (or copies) `item.relative` to its staging name, retrying busy
  // refusals, and records its stamp; throws message 3138 with the last
  // failure.
  void Stage(Staged& item) const;
  // Puts the data of every staged file and the staging directories on
  // disk; throws message 3138.
  void FlushStaged(const std::vector<Staged>& items,
                   const std::vector<std::string>& stagingDirs) const;
  // Writes the record of `items` durably.
  void WriteRecord(const std::vector<Staged>& items) const;
  // Renames `items` into place under the gate; returns how many were
  // renamed before a failure (all of them without one) and sets `failure`.
  size_t RenameStaged(const std::vector<Staged>& items, std::string& failure) const;
  int RankOf(const std::string& relative) const;

  std::string source_;
  std::string target_;
  CQXSWMRGuard* gate_;
  std::string recordPath_;
  Settings settings_;
  std::set<std::string> lateFiles_;
  std::string statePath_;  // empty: no state file goes with the publication
  std::string stateText_;
};
