// File flushes -- makes chosen files and directories durable, many at once,
// without waiting for what other processes wrote to the same file system.
#pragma once

#include <string>
#include <vector>

// Writes the data of the regular file at `path` to disk and waits for it
// (fdatasync): after a crash the file has its whole content and size.
// Throws Exception naming the path when it cannot be opened or flushed.
// Safe from any thread.
void FlushFileData(const std::string& path);

// Makes the data of every file in `paths` durable, as FlushFileData does
// for each, with as few waits for the disk as the file system allows: the
// writes of all of them are started first and then waited for, one of them
// is flushed (on a journalling file system the commit of the journal this
// costs usually carries the metadata of all of them), and then each is
// flushed, which then mostly finds nothing left to commit. A commit per file
// would wait each time for what other programs are writing to the same file
// system. Up to `workers` files at once. Throws Exception for the first
// file that cannot be opened or flushed.
void FlushFilesData(const std::vector<std::string>& paths, int workers);

// Syncs the directory `dir` (fsync) so that the entries made in it (new
// names, renames, links) survive a crash. Throws Exception naming the
// directory when it cannot be opened or synced. Safe from any thread.
void SyncDirectory(const std::string& dir);

// Removes the file at `path` (a link is removed itself; a missing file is
// fine) and syncs its folder, so that its absence survives a crash: for a
// record whose coming back would be taken for work still to finish. Throws
// Exception when it cannot be removed or the folder cannot be synced.
void RemoveFileDurably(const std::string& path);

// Syncs the directory open at `dirFd` (an O_PATH descriptor will do) as
// SyncDirectory does: the folder itself, whatever its path names by now.
// `shown` names it in the Exception. Safe from any thread.
void SyncDirectoryAt(int dirFd, const std::string& shown);

// Syncs every directory in `dirs` (fsync), so that the entries made in them
// (new names, renames, links) survive a crash; up to `workers` at once,
// since most of the time is spent waiting for the disk. Duplicates are
// synced once. Throws Exception for the first directory that cannot be
// opened or synced; directories not yet begun are then left unsynced.
void SyncDirectories(std::vector<std::string> dirs, int workers);
