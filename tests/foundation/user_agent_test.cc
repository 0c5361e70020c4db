// Tests of UserAgentString: the filled template, empty values, this machine's
// operating-system values, and the debug log line.
#include <gtest/gtest.h>

#include <string>

#include "../support/scratch_dir.h"
#include "foundation/user_agent_string.h"
#include "platform/logger.h"
#include "platform/os_version.h"

namespace {

// Builds with fixed version "1.0.0", "LT", an empty seventh value and "77", so each test varies
// only the family, count, language and products.
std::string Build(const std::string& prodFam, int count, const std::string& language = "en",
                  const std::string& products = "P1,P2") {
  return UserAgentString(prodFam, count, "1.0.0", "LT", products, language, "", "77").Get();
}

TEST(UserAgentString, FillsEveryPlaceholderInPlace) {
  const OSVersion os;
  // Empty arguments still leave their field between separators, which is why "; ; " appears, while
  // the operating-system fields come from this machine's OSVersion.
  const std::string expected = "@KWAL@1.22;QEM-idx-3/1.0.0 (LT; P1,P2; en; ; ; " + os.GetName() +
                               "; " + os.GetInfo() + "; " + os.GetCountry() + "; ; ; " +
                               os.GetLanguageCode() + "; 77)";
  EXPECT_EQ(Build("QEM-idx", 3), expected);
  // No '%' left means no placeholder stayed unfilled.
  EXPECT_EQ(Build("QEM-idx", 3).find('%'), std::string::npos);
  EXPECT_FALSE(os.GetInfo().empty()) << "uname gives the kernel on every Linux";
}

TEST(UserAgentString, CountOnlyWhenPositive) {
  const struct {
    int count;
    const char* prefix;
  } cases[] = {{0, "@KWAL@1.22;QEM/1.0.0 ("},
               {-4, "@KWAL@1.22;QEM/1.0.0 ("},
               {1, "@KWAL@1.22;QEM-1/1.0.0 ("},
               {3, "@KWAL@1.22;QEM-3/1.0.0 ("}};
  // rfind(prefix, 0) == 0 checks that the text starts with the prefix; a count of 0 or -4 leaves
  // the family bare, while 3 gives "QEM-3".
  for (const auto& c : cases) EXPECT_EQ(Build("QEM", c.count).rfind(c.prefix, 0), 0u) << c.count;
}

TEST(UserAgentString, EmptyValuesKeepEverySeparator) {
  const std::string text = UserAgentString("", 0, "", "", "", "", "", "").Get();
  const size_t open = text.find(" (");
  ASSERT_NE(open, std::string::npos);
  ASSERT_EQ(text.back(), ')');
  // Drops the two characters of " (" and the final ')': for "x (a)" open is 1, so substr(3, 1)
  // gives "a".
  const std::string inner = text.substr(open + 2, text.size() - open - 3);
  size_t separators = 0;
  // The search resumes two past each hit, so a separator is never counted twice; 11 separators
  // mean 12 fields.
  for (size_t at = inner.find("; "); at != std::string::npos; at = inner.find("; ", at + 2))
    ++separators;
  EXPECT_EQ(separators, 11u) << inner;
  EXPECT_EQ(text.rfind("@KWAL@1.22;/ (", 0), 0u) << text;
}

// Values are data: a placeholder inside one stays as written, and a line
// break cannot reach the HTTP request.
TEST(UserAgentString, ValuesAreNotRescannedOrMultiLine) {
  const std::string text = Build("QEM", 0, "de", "%LANG%\r\nX-Injected: 1");
  // The two spaces stand where "\r\n" was, and "%LANG%" stays as written rather than becoming
  // "de".
  EXPECT_NE(text.find("; %LANG%  X-Injected: 1; de; "), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(UserAgentString, LogsAtDebugLevelOnly) {
  const testsupport::TempDir dir;
  const auto logged = [&](int level) {
    const std::string log = dir.File("ua" + std::to_string(level) + ".log");
    CQXLogger::instance().Open(log, CQXLoggerConfiguration(level));
    const std::string text = Build("QEM", 0);
    CQXLogger::instance().Close();
    EXPECT_FALSE(text.empty());
    // The log is read only after Close, for the line that Build produced at this level.
    return testsupport::ReadAll(log).find("Got user agent string: " + text) != std::string::npos;
  };
  EXPECT_TRUE(logged(kLogDebug));
  EXPECT_FALSE(logged(kLogTrace));
}

}  // namespace
