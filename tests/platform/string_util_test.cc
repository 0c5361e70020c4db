// Tests of the text, number and path helpers.
#include "platform/string_util.h"

#include <gtest/gtest.h>

#include <climits>

#include "platform/error_string.h"
#include "platform/path_string.h"

namespace {

TEST(StringUtil, TrimModes) {
  struct Case {
    std::string in;
    int mode;
    std::string want;
  };
  // Tab, CR and LF count as whitespace as well as spaces. Text that is all whitespace, and empty
  // text, both trim to "".
  const Case cases[] = {
      {"  a b \t\r\n", kTrimBoth, "a b"},
      {"  a b  ", kTrimLeading, "a b  "},
      {"  a b  ", kTrimTrailing, "  a b"},
      {" \t\n ", kTrimBoth, ""},
      {"", kTrimBoth, ""},
  };
  for (const Case& c : cases) {
    // get_trim returns a trimmed copy, while trim changes its argument and returns the result;
    // both must agree.
    EXPECT_EQ(get_trim(c.in, c.mode), c.want) << "[" << c.in << "] mode " << c.mode;
    std::string inPlace = c.in;
    EXPECT_EQ(trim(inPlace, c.mode), c.want);
  }
}

TEST(StringUtil, EraseTrails) {
  struct Case {
    std::string in;
    std::string chars;
    int mode;
    std::string want;
  };
  // From these cases, mode 1 strips leading characters, mode 2 trailing and mode 3 both. Any
  // character in the set is stripped, not the set as a sequence, so "\r\n" strips either. In the
  // second case the trailing strip stops at '\r', which is not in the set. An empty set strips
  // nothing.
  const Case cases[] = {
      {"line\r\n", "\r\n", 2, "line"},
      {"line\n\r\n\n", "\n", 2, "line\n\r"},
      {"//a/b/", "/", 1, "a/b/"},
      {"//a/b/", "/", 3, "a/b"},
      {"////", "/", 3, ""},
      {"abc", "", 3, "abc"},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    EXPECT_EQ(erase_trails(s, c.chars, c.mode), c.want) << c.in;
  }
}

TEST(StringUtil, CaseHelpers) {
  // Only ASCII letters are lowered; the byte 0xC4 passes through unchanged.
  EXPECT_EQ(getLower("TrUe 1 \xC4"), "true 1 \xC4");  // non-ASCII bytes untouched
  std::string s = "SERVERS";
  // lower changes its argument in place and also returns it, as the next line confirms.
  EXPECT_EQ(lower(s), "servers");
  EXPECT_EQ(s, "servers");
  // Letters are compared without regard to case, but texts of different lengths never match, even
  // when one is a prefix of the other.
  EXPECT_TRUE(StringCompareNoCase("EnUm", "enum"));
  EXPECT_FALSE(StringCompareNoCase("enum", "enums"));
  EXPECT_FALSE(StringCompareNoCase("a", "b"));
}

TEST(StringUtil, ConstantTimeEqualsComparesWholeTexts) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // Equal length is required: a one-character prefix and empty text against a single NUL byte are
  // both unequal. Letters are compared with case, so "abc" differs from "ABC".
  const Case cases[] = {
      {"Y.3Ea1nGHv1KZXxx8C3zQU", "Y.3Ea1nGHv1KZXxx8C3zQU", true},
      {"Y.3Ea1nGHv1KZXxx8C3zQU", "Y.3Ea1nGHv1KZXxx8C3zQV", false},
      {"Y.3Ea1nGHv1KZXxx8C3zQU", "Y.3Ea1nGHv1KZXxx8C3zQ", false},  // a prefix
      {"", "", true},
      {"", std::string(1, '\0'), false},
      {"abc", "ABC", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConstantTimeEquals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // The check runs in both orders, so the result must not depend on which argument is longer.
    EXPECT_EQ(ConstantTimeEquals(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(StringUtil, ReplaceEveryOccurrenceWithoutRescanning) {
  struct Case {
    std::string in, from, to;
    size_t start;
    std::string want;
    int count;
  };
  // The return value is the number of replacements. Scanning resumes after each inserted text, so
  // "aaa" with "a" to "aa" makes exactly 3 replacements, giving six a's. A start of 2 skips the
  // first "x", giving "x-y-y" with a count of 2. An empty search text, or a start past the end,
  // changes nothing and counts 0.
  const Case cases[] = {
      {"%SERVER% and %SERVER%", "%SERVER%", "host", 0, "host and host", 2},
      {"a%20b%20c", "%20", " ", 0, "a b c", 2},
      {"aaa", "a", "aa", 0, "aaaaaa", 3},  // no endless loop on growth
      {"x-x-x", "x", "y", 2, "x-y-y", 2},
      {"abc", "", "z", 0, "abc", 0},
      {"abc", "b", "", 10, "abc", 0},
      {"c:\\a\\b", "\\", "/", 0, "c:/a/b", 2},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    EXPECT_EQ(string_replace(s, c.from, c.to, c.start), c.count) << c.in;
    EXPECT_EQ(s, c.want) << c.in;
  }
}

TEST(StringUtil, DecimalConversions) {
  struct Case {
    std::string text;
    long long want;
  };
  // Leading spaces are skipped, a '+' is accepted, and reading stops at the first non-digit
  // ("3036,text" gives 3036). Text with no digits gives 0. Values too large saturate at LLONG_MAX
  // or LLONG_MIN instead of wrapping.
  const Case cases[] = {
      {"", 0},
      {"0", 0},
      {"42", 42},
      {"-17", -17},
      {"  12abc", 12},
      {"abc", 0},
      {"+5", 5},
      {"3036,text", 3036},
      {"99999999999999999999", LLONG_MAX},
      {"-99999999999999999999", LLONG_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(Str2Num(c.text), c.want) << c.text;
  EXPECT_EQ(Num2Str(-1), "-1");
  EXPECT_EQ(Num2Str(0), "0");
  EXPECT_EQ(Num2Str(3036), "3036");
  // LLONG_MIN and the largest unsigned long long are both printed exactly, so negation and the
  // unsigned range are handled.
  EXPECT_EQ(Num2Str(LLONG_MIN), "-9223372036854775808");
  EXPECT_EQ(Num2Str(18446744073709551615ULL), "18446744073709551615");
}

TEST(StringUtil, ItoaForms) {
  struct Case {
    int value;
    int radix;
    std::string want;
  };
  // In base 10 a negative value gets a '-' sign. In base 2, -1 prints as its 32-bit pattern of
  // ones. A radix below 2 or above 36 gives an empty string, and 35 in base 36 is the digit "z".
  const Case cases[] = {
      {0, 10, "0"},
      {3036, 10, "3036"},
      {-42, 10, "-42"},
      {INT_MIN, 10, "-2147483648"},
      {INT_MAX, 10, "2147483647"},
      {255, 16, "ff"},
      {-1, 2, "11111111111111111111111111111111"},
      {35, 36, "z"},
      {5, 1, ""},
      {5, 37, ""},
  };
  for (const Case& c : cases) {
    // 34 bytes hold the 32 binary digits of -1 plus a NUL. The 'X' fill makes the test fail unless
    // _itoa writes its own terminator.
    char buffer[34];
    memset(buffer, 'X', sizeof(buffer));
    EXPECT_EQ(std::string(_itoa(c.value, buffer, c.radix)), c.want) << c.value << "/" << c.radix;
  }
}

TEST(StringUtil, LocalizedPick) {
  struct Case {
    std::string text, language, want;
  };
  // Entries are split on the separator. The first entry is the fallback, with any "xx=" prefix
  // removed. A "lang=" entry is chosen by case-insensitive match ("FR" finds "fr="). Text that
  // holds the separator but no "lang=" entry comes back whole.
  const Case cases[] = {
      {"Mirror,de=Spiegel,fr=Miroir", "de", "Spiegel"},
      {"Mirror,de=Spiegel,fr=Miroir", "FR", "Miroir"},
      {"Mirror,de=Spiegel", "it", "Mirror"},
      {"en=Mirror,de=Spiegel", "it", "Mirror"},
      {"Plain, with a comma", "de", "Plain, with a comma"},
      {"a=b=c", "de", "a=b=c"},  // "a" is too short for a language code
      {"", "de", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(getLocalizedString(c.text, c.language, ","), c.want) << c.text;
  }
}

TEST(StringUtil, ErrorStrings) {
  // Known errno values map to the standard C library messages.
  EXPECT_EQ(getErrorString(ENOENT), "No such file or directory");
  EXPECT_EQ(getErrorString(EACCES), "Permission denied");
  // An unknown code still yields some non-empty text.
  EXPECT_FALSE(getErrorString(99999).empty());
}

TEST(PathString, JoinsAndSplits) {
  struct Case {
    std::string base, name, joined;
  };
  // Exactly one slash joins base and name, whether the base ends with one, the name starts with
  // one, or both. An empty base gives the name alone, and "/" joined with "x" gives "/x".
  const Case cases[] = {
      {"/srv/http", "release", "/srv/http/release"},
      {"/srv/http/", "release", "/srv/http/release"},
      {"/srv/http/", "/idx/master.idx", "/srv/http/idx/master.idx"},
      {"", "idx/a.idx", "idx/a.idx"},
      {"/", "x", "/x"},
  };
  for (const Case& c : cases) {
    CPathString p(c.base);
    // getExtend returns a new path, while Extend changes the object and returns it. CURLString
    // follows the same joining rule.
    EXPECT_EQ(p.getExtend(c.name).str(), c.joined);
    EXPECT_EQ(p.str(), c.base);  // getExtend leaves the original alone
    EXPECT_EQ(p.Extend(c.name).str(), c.joined);
    CURLString u(c.base);
    EXPECT_EQ(u.Extend(c.name).str(), c.joined);
  }
  CPathString f("/srv/http/test/index.htm");
  EXPECT_EQ(f.GetName(), "index.htm");
  EXPECT_EQ(f.GetExt(), ".htm");
  EXPECT_EQ(f.GetParent().str(), "/srv/http/test");
  // A trailing slash is ignored when taking the last component.
  EXPECT_EQ(CPathString("/a/b/").GetName(), "b");
  EXPECT_EQ(CPathString("name").GetName(), "name");
  // A leading dot does not start an extension, and a dot in a directory name does not count for
  // the file.
  EXPECT_EQ(CPathString("/a/.hidden").GetExt(), "");
  EXPECT_EQ(CPathString("/a.d/file").GetExt(), "");
  EXPECT_EQ(CPathString("/tmp").GetPrefixPath(), "/tmp/");
  // GetPrefixPath leaves exactly one trailing slash, collapsing "//" to "/".
  EXPECT_EQ(CPathString("/tmp//").GetPrefixPath(), "/tmp/");
  // The parent of a top-level entry is the root "/", and the parent of a bare relative name is
  // ".".
  EXPECT_EQ(CPathString("/c").GetParent().str(), "/");
  EXPECT_EQ(CPathString("c").GetParent().str(), ".");
}

}  // namespace
