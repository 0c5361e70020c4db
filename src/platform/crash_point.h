// CrashPoint -- named places in the update run, the publication, a
// configuration change and the switch of the served trees where a test can
// make the running program die at once, to prove that a crash there leaves
// usable state, or hold it still, to act from outside at a moment that no
// timing could hit.
#pragma once

// Does nothing unless a test asked for `name` (the environment, read once, is
// unset in production, where the call costs one compare):
// - QEM_TEST_CRASH_POINT equals `name`: ends the process at once (_exit(86),
//   no clean-up, like a kill).
// - QEM_TEST_PAUSE_POINT (names separated by ",") holds `name` and the
//   file QEM_TEST_PAUSE_FILE exists: creates that path + ".reached" (so the
//   test knows it is held) and holds the calling thread until the file is
//   gone. Each pass holds again while the file exists.
void CrashPoint(const char* name);
