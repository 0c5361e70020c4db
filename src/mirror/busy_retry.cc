// RetryWhileBusy -- attempts and waits for file operations refused as busy.
#include "mirror/busy_retry.h"

#include "platform/exception.h"
#include "platform/file_util.h"

void RetryWhileBusy(int attempts, const std::function<void()>& wait,
                    const std::function<void()>& attempt) {
  for (int made = 1;; ++made) {
    try {
      attempt();
      return;
    } catch (const Exception& e) {
      if (e.code() != kFileBusyCode) throw;
      wait();
      if (made >= attempts) throw;
    }
  }
}
