// Tests of StringTokenizer: the quote rules, empty tokens and linear time.
#include "foundation/tokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <string>
#include <vector>

#include "platform/path_string.h"

namespace {

using Tokens = std::vector<std::string>;

Tokens Split(const std::string& text, const char* delimiters, bool quotes, bool skipEmpty) {
  Tokens out;
  StringTokenizer(out, text, delimiters, quotes, skipEmpty);
  return out;
}

struct Case {
  const char* name;
  std::string text;
  const char* delimiters;
  bool quotes;
  bool skipEmpty;
  Tokens expected;
};

// Q in the comments stands for one double quote.
const Case kCases[] = {
    {.name = "skip empty runs", .text = "a,,b,", .delimiters = ",", .quotes = false,
     .skipEmpty = true, .expected = {"a", "b"}},
    {.name = "keep empty tokens", .text = "a,,b,", .delimiters = ",", .quotes = false,
     .skipEmpty = false, .expected = {"a", "", "b", ""}},
    {.name = "leading delimiters skipped", .text = ",,a", .delimiters = ",", .quotes = false,
     .skipEmpty = true, .expected = {"a"}},
    {.name = "leading delimiter kept empty", .text = ",a", .delimiters = ",", .quotes = false,
     .skipEmpty = false, .expected = {"", "a"}},
    {.name = "empty text skipped", .text = "", .delimiters = ",", .quotes = false,
     .skipEmpty = true, .expected = {}},
    {.name = "empty text one token", .text = "", .delimiters = ",", .quotes = false,
     .skipEmpty = false, .expected = {""}},
    {.name = "only delimiters", .text = ",,,", .delimiters = ",", .quotes = false,
     .skipEmpty = true, .expected = {}},
    {.name = "several delimiter characters", .text = "a@x, b@y;c", .delimiters = ",;",
     .quotes = false, .skipEmpty = true, .expected = {"a@x", " b@y", "c"}},
    {.name = "no delimiter in text", .text = "abc", .delimiters = ",", .quotes = true,
     .skipEmpty = true, .expected = {"abc"}},
    // QxQ=yQ=z: leading quoted token, quotes dropped.
    {.name = "quoted first token", .text = "\"x=y\"=z", .delimiters = "=", .quotes = true,
     .skipEmpty = true, .expected = {"x=y", "z"}},
    // key=Qx=yQ: a quoted last token keeps its quotes.
    {.name = "quoted last token keeps quotes", .text = "key=\"x=y\"", .delimiters = "=",
     .quotes = true, .skipEmpty = true, .expected = {"key", "\"x=y\""}},
    {.name = "request line", .text = "GET \"/a b\" HTTP/1.1", .delimiters = " ", .quotes = true,
     .skipEmpty = true, .expected = {"GET", "/a b", "HTTP/1.1"}},
    {.name = "unclosed quote takes the rest", .text = "\"abc,d", .delimiters = ",", .quotes = true,
     .skipEmpty = true, .expected = {"\"abc,d"}},
    {.name = "unclosed quote later", .text = "a,\"b,c", .delimiters = ",", .quotes = true,
     .skipEmpty = true, .expected = {"a", "\"b,c"}},
    {.name = "quotes off", .text = "\"x=y\"=z", .delimiters = "=", .quotes = false,
     .skipEmpty = true, .expected = {"\"x", "y\"", "z"}},
    // Quote not at the token's start: protects, but is kept.
    {.name = "inner quote protects but stays", .text = "k\"a,b\",c", .delimiters = ",",
     .quotes = true, .skipEmpty = true, .expected = {"k\"a,b\"", "c"}},
    // Only the first pair protects: the second pair's comma splits, and its
    // closing quote then opens a quote that is never closed.
    {.name = "only first pair protects", .text = "\"a,b\"x\"c,d\",e", .delimiters = ",",
     .quotes = true, .skipEmpty = true, .expected = {"\"a,b\"x\"c", "d\",e"}},
    // Closing quote not directly before the delimiter: quotes kept.
    {.name = "text after closing quote", .text = "\"a,b\"x,c", .delimiters = ",", .quotes = true,
     .skipEmpty = true, .expected = {"\"a,b\"x", "c"}},
    // A quote after the token's delimiter does not reach back.
    {.name = "quote beyond the delimiter", .text = "a,\"b\",c", .delimiters = ",", .quotes = true,
     .skipEmpty = true, .expected = {"a", "b", "c"}},
    {.name = "empty quoted token", .text = "\"\",x", .delimiters = ",", .quotes = true,
     .skipEmpty = true, .expected = {"", "x"}},
    {.name = "quoted with skipEmpty off", .text = "\"a=b\"==c", .delimiters = "=", .quotes = true,
     .skipEmpty = false, .expected = {"a=b", "", "c"}},
    {.name = "client description", .text = "ClientType=\"a;b\";x=1", .delimiters = ";",
     .quotes = true, .skipEmpty = true, .expected = {"ClientType=\"a;b\"", "x=1"}},
};

TEST(StringTokenizer, QuoteAndEmptyTokenRules) {
  for (const Case& c : kCases) {
    EXPECT_EQ(Split(c.text, c.delimiters, c.quotes, c.skipEmpty), c.expected) << c.name;
  }
}

TEST(StringTokenizer, AppendsWithoutClearingToEveryContainer) {
  std::list<std::string> list{"first"};
  StringTokenizer(list, "a,b", ",", false, true);
  EXPECT_EQ(list, (std::list<std::string>{"first", "a", "b"}));

  std::vector<CURLString> urls;
  StringTokenizer(urls, "http://a/,, http://b/", ",", false, true);
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0].str(), "http://a/");
  EXPECT_EQ(urls[1].str(), " http://b/");  // tokens are not trimmed
}

// Long inputs of the shapes that make naive searches quadratic: many tokens
// with one quote far at the end, and many quoted tokens. Half a megabyte each must take
// well under a second.
// Splits the four pathological inputs of size n and returns the best of three
// wall-clock times, so one scheduling hiccup does not decide the result.
std::chrono::nanoseconds TimeLongInputs(size_t n) {
  std::string manyTokens;
  for (size_t i = 0; i < n; ++i) manyTokens += "a,";
  manyTokens += "\"";
  std::string quoted;
  for (size_t i = 0; i < n / 2; ++i) quoted += "\"x\",";
  const std::string unclosed = '"' + std::string(2 * n, ',');
  const std::string commas(2 * n, ',');

  auto best = std::chrono::nanoseconds::max();
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Split(manyTokens, ",", true, true).size(), n + 1);
    EXPECT_EQ(Split(quoted, ",", true, true).size(), n / 2);
    EXPECT_EQ(Split(unclosed, ",", true, true).size(), 1u);
    EXPECT_EQ(Split(commas, ",", false, false).size(), 2 * n + 1);
    best = std::min(best, std::chrono::steady_clock::now() - start);
  }
  return best;
}

// Four times the input may take about four times as long; a quadratic
// tokenizer takes sixteen. Comparing the two sizes keeps the test independent
// of the machine's speed and of sanitizers.
TEST(StringTokenizer, LinearOnLongInput) {
  const auto small = TimeLongInputs(size_t{1} << 15);
  const auto large = TimeLongInputs(size_t{1} << 17);
  EXPECT_LT(large.count(), 10 * std::max<int64_t>(small.count(), 1))
      << "small " << small.count() << " ns, large " << large.count() << " ns";
}

}  // namespace
