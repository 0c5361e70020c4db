// ExchangePaths -- swaps two directory entries in one atomic step, so that no
// moment exists at which either name is missing.
#pragma once

#include <string>

// Swaps what the names `a` and `b` refer to (files or directories, both must
// exist and lie on one file system) in a single rename (renameat2 with
// RENAME_EXCHANGE), then syncs the directories that hold them, so the swap
// survives a crash of the machine. A process killed at any moment leaves
// either the old or the new pair, never a missing name. Throws Exception
// (code -1) naming both paths and the system's reason when the swap fails;
// nothing is changed then. A failed directory sync after a successful swap
// is thrown the same way (the swap itself has happened).
void ExchangePaths(const std::string& a, const std::string& b);

