// TrustedDir -- whether anyone but root and this process's user can change
// what a folder's path names, judged component by component as sshd's strict
// modes judge a home folder.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/unique_fd.h"

// The outcome of a check: why the folder is not to be trusted (empty when
// it is), and the folder itself, open (O_PATH), when it exists and is
// trusted.
struct DirTrust {
  std::string problem;
  UniqueFd dir;
};

// The permission bits of `st` as four octal digits ("0755"), as the texts about a file that
// others may change show them.
std::string FileModeText(const struct stat& st);

// Walks the absolute path `path` from "/" one component at a time, as the
// kernel would resolve it, and judges every folder on the way: it must
// belong to root or this process's effective user, and no one else may
// write to it (no write bit for group or others), except that a sticky
// folder such as /tmp is accepted above the last component when the entry
// below it on the way belongs to root or this process's user. The last
// folder must never be writable by others, sticky or not. A symbolic link
// on the way is followed (at most 40) when the folder holding it passed;
// its target is judged the same way.
// A missing component: with `create` it is made (mode 0755, whatever the
// umask) and judged like the others, so an entry that someone else made
// first is refused; without `create` the walk stops there and what exists
// is judged (`dir` stays empty). Throws Exception, naming the component and
// the system's reason, when a folder cannot be examined or made (a file on
// the way included); an untrusted path is no exception but a `problem`.
// Safe from any thread.
DirTrust CheckTrustedDir(const std::string& path, bool create);

// CheckTrustedDir for a folder the daemon keeps to itself: `path` itself
// must be no symbolic link (a problem), and with `create` it is made with
// exactly `mode` (the missing folders above it 0755).
DirTrust CheckPrivateDir(const std::string& path, bool create, mode_t mode);

// Judges the entries `names` of the folder `trusted` (which CheckTrustedDir
// opened) the same way: none may be a symbolic link, and a folder among them
// must belong to root or this process's user and be writable by no one
// else. Missing entries and other files are not judged. `shown` is the
// folder's path for the texts. Returns the first problem, empty when none.
// Throws Exception when an entry cannot be examined.
std::string CheckTrustedEntries(const DirTrust& trusted, const std::string& shown,
                                const std::vector<std::string>& names);
