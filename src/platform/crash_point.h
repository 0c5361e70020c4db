// CrashPoint -- named places in the update run and in the switch of the
// served trees where a test can make the running program die at once, to
// prove that a crash there leaves usable state.
#pragma once

// Ends the process at once (_exit(86), no clean-up, like a kill) when the
// environment variable QEM_TEST_CRASH_POINT, read once, equals `name`;
// otherwise does nothing. Unset in production, where it costs one compare.
void CrashPoint(const char* name);
