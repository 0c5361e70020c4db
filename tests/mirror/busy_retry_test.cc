// Tests of the retry policy for file operations refused as busy: how many
// attempts and waits each sequence of outcomes costs, and what is thrown.
#include "mirror/busy_retry.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "../support/thrown.h"
#include "platform/exception.h"
#include "platform/file_util.h"

namespace {

using testsupport::Thrown;

constexpr int kBusy = kFileBusyCode;
constexpr int kOther = -1;

TEST(BusyRetryTest, AttemptsAndWaitsFollowTheOutcomes) {
  struct Case {
    const char* name;
    int attempts;
    std::vector<int> outcomes;  // code thrown by each attempt in turn; 0: success
    int made;                   // attempts made
    int waits;
    std::pair<int, std::string> thrown;  // {0, ""}: none
  };
  const std::vector<int> alwaysBusy(10, kBusy);
  const Case cases[] = {
      // Six attempts against a target that stays busy: six waits, the
      // last attempt's included, then the last refusal.
      {"stays busy", 6, alwaysBusy, 6, 6, {kBusy, "attempt 6"}},
      {"freed at the third attempt", 6, {kBusy, kBusy, 0}, 3, 2, {0, ""}},
      {"first attempt succeeds", 6, {0}, 1, 0, {0, ""}},
      {"another failure is not retried", 6, {kOther, 0}, 1, 0, {kOther, "attempt 1"}},
      {"another failure after a busy one", 6, {kBusy, kOther, 0}, 2, 1, {kOther, "attempt 2"}},
      {"a single attempt still waits", 1, {kBusy, 0}, 1, 1, {kBusy, "attempt 1"}},
      {"no attempts asked: one is made", 0, {kBusy, 0}, 1, 1, {kBusy, "attempt 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int made = 0;
    int waits = 0;
    const auto thrown = Thrown([&] {
      RetryWhileBusy(
          c.attempts, [&] { ++waits; },
          [&] {
            const int code = c.outcomes.at(static_cast<size_t>(made++));
            if (code != 0) throw Exception("attempt " + std::to_string(made), code);
          });
    });
    EXPECT_EQ(made, c.made);
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(thrown, c.thrown);
  }
}

}  // namespace
