// privileges -- what this process may do as the user it runs as: whether it
// is root, and whether it may make and change entries of a folder.
#pragma once

#include <cstdint>
#include <string>

// True when the effective user is root.
bool RunsAsRoot();

// This process's effective user id.
uint32_t OwnUserId();

// True when `uid` is root's or this process's effective user's: the users
// that may own what the daemon trusts.
bool IsRootOrOwnUser(uint32_t uid);

// True when this process may create, rename and remove entries of the
// folder `path`; a folder that does not exist yet counts as writable when its
// nearest existing parent folder is, since it would be made there.
bool MayWriteDir(const std::string& path);
