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
//   path QEM_TEST_PAUSE_FILE names a regular file (not through a link):
//   logs a warning naming the point, creates that path + ".reached" (so the
//   test knows it is held) and holds the calling thread until the file is
//   gone or EndTestHolds was called; then returns as it would have without
//   the hold. Each pass holds again while the file exists. Anything else at
//   that path (a folder, a FIFO, a link) holds nothing and gets no mark; the
//   first such pass of the process logs a warning.
void CrashPoint(const char* name);

// Ends every hold at a test point, now and for the rest of the process: a
// process that is stopping must not wait for a test's gate. Safe from any
// thread and from a signal handler.
void EndTestHolds();
