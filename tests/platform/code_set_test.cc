// Tests of the code-set converter between the wire's UTF-8 and the daemon's
// texts.
#include "platform/code_set.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/utf8.h"

namespace {

// Each case converts in the direction its flag names; the cases toward the wire show valid
// sequences passing unchanged while each stray, cut, overlong or surrogate byte becomes a two-byte
// sequence of its own.
TEST(CodeSetTest, ConversionTable) {
  struct Case {
    const char* name;
    std::string in;
    // True converts toward the wire, false from it.
    bool toUtf8;
    std::string out;
  };
  const Case cases[] = {
      {"ASCII from the wire", "abc", false, "abc"},
      {"UTF-8 from the wire", "Gr\xc3\xbc\xc3\x9f\x65", false, "Gr\xc3\xbc\xc3\x9f\x65"},
      {"UTF-8 to the wire", "\xe2\x82\xac 5", true, "\xe2\x82\xac 5"},
      {"Latin-1 byte to the wire", "M\xfcller", true, "M\xc3\xbcller"},
      {"cut sequence at the end", "ab\xe2\x82", true, "ab\xc3\xa2\xc2\x82"},
      {"overlong form", "\xc0\xaf", true, "\xc3\x80\xc2\xaf"},
      {"surrogate", "\xed\xa0\x80", true, "\xc3\xad\xc2\xa0\xc2\x80"},
      {"valid next to stray", "\xc3\xa4\xff", true, "\xc3\xa4\xc3\xbf"},
      {"empty", "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = CvtUtf8ToLocal(c.in, c.toUtf8).str();
    EXPECT_EQ(out, c.out);
    // Only output toward the wire must be valid UTF-8, whatever bytes went in.
    if (c.toUtf8) {
      EXPECT_TRUE(IsUtf8(reinterpret_cast<const unsigned char*>(out.data()), out.size()));
    }
  }
  // A null input gives an empty string.
  EXPECT_STREQ(static_cast<const char*>(CvtUtf8ToLocal(nullptr, true)), "");
  // Plain ASCII passes both helpers unchanged.
  EXPECT_EQ(ToUtf8("x"), "x");
  EXPECT_EQ(FromUtf8("x"), "x");
}

}  // namespace
