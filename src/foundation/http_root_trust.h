// http_root_trust -- the check that nobody but root and the daemon's user can
// change the HTTP root or its trees, and the confinement of a root that
// passed it.
#pragma once

#include <string>

// Throws Exception (message 3250 naming `root` and the reason, with the code
// kMsgHttpRootUntrusted) when a user other than root and the daemon's user
// could change what the HTTP root `root` names: when `root` or a folder
// above it belongs to such a user or is writable by one (a sticky folder
// such as /tmp counts only when the entry below it on the way is not root's
// or the daemon's user's), or when one of the trees "release", "test",
// "temp" and "backup" is a symbolic link, or a folder that belongs to
// another user or that others may write to. Judges only what exists and
// makes nothing: for a root about to be set (the command line, setConfig,
// validateConfig). A root that is no clean absolute path is refused with
// message 3152 (see HttpRoot::IsCleanRoot). A folder that cannot be
// examined: the file helpers' Exception. Safe from any thread.
void CheckHttpRootTrust(const std::string& root);

// The start's form of the check: makes the missing folders of `root` (mode
// 0755) as it walks, each judged as it is made, then judges the trees that
// exist, and confines the root (ConfineTree) to the folder it judged, so
// that from then on no file helper follows a symbolic link below it. Throws
// as CheckHttpRootTrust; a folder that cannot be made throws the file
// helpers' Exception.
void ConfineHttpRoot(const std::string& root);

// The wipe's form: judges `root` and its trees as CheckHttpRootTrust does
// and makes nothing, then confines the root as ConfineHttpRoot does when it
// exists. Returns false, having confined nothing, when `root` is missing.
// Throws as CheckHttpRootTrust.
bool ConfineExistingHttpRoot(const std::string& root);
