// RetryWhileBusy -- the retry policy for file operations refused as busy
// (kFileBusyCode): a busy target may free itself, nothing else will.
#pragma once

#include <functional>

// Calls `attempt` until it returns. An Exception with kFileBusyCode is
// followed by one call of `wait`, the refusal of the last of `attempts`
// attempts included, so a target that stays busy costs `attempts` waits;
// that last Exception is then rethrown. Any other exception passes at once,
// without a wait. At least one attempt is made. Runs on the caller's thread.
void RetryWhileBusy(int attempts, const std::function<void()>& wait,
                    const std::function<void()>& attempt);
