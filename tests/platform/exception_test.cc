// Exception keeps its code and both texts through copies.
#include "platform/exception.h"

#include <gtest/gtest.h>

// The code travels beside a std::string text, and the copy must give back the code and that same
// text from both what() and twhat().
TEST(ExceptionTest, CopyKeepsCodeAndTexts) {
  Exception original(std::string("disk full"), 3036);
  Exception copy(original);
  EXPECT_EQ(copy.code(), 3036);
  EXPECT_STREQ(copy.what(), "disk full");
  EXPECT_STREQ(copy.twhat(), "disk full");
}

TEST(ExceptionTest, NullTextAndDefaultCode) {
  // A null C-string text is accepted; with no code given, code() reads -1 and what() is empty.
  Exception e(static_cast<const char*>(nullptr));
  EXPECT_EQ(e.code(), -1);
  EXPECT_STREQ(e.what(), "");
}
