// Tests of the message table, CQXMsg and CQXMsgParam over a compiled file.
#include "foundation/msg_table.h"

#include <gtest/gtest.h>

#include <climits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "msg_test_support.h"
#include "platform/exception.h"

namespace {

const char kSource[] =
    "1 \"plain\"\n"
    "2 \"copy %1 to %2\"\n"
    "3 \"[%1]\"\n"
    "4 \"%1|%2|%3|%4\"\n"
    "5 \"%1%2%3%4%5\"\n";

class MsgTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = msgtest::Compile(dir_, kSource);
    ASSERT_FALSE(path_.empty()) << "compiler failed";
    table_ = std::make_unique<CQXMsgTable>(path_.c_str());
  }

  testsupport::TempDir dir_;
  std::string path_;
  std::unique_ptr<CQXMsgTable> table_;
};

// A message comes out only with exactly the parameter count of its text.
TEST_F(MsgTableTest, MessagesNeedTheirExactParameterCount) {
  CQXMsgTable& t = *table_;
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {CQXMsg(t, 1).str(), "plain"},
      {CQXMsg(t, 1, "x").str(), ""},
      {CQXMsg(t, 2, "a").str(), ""},
      {CQXMsg(t, 2, "a", "b").str(), "copy a to b"},
      {CQXMsg(t, 2, "a", "b", "c").str(), ""},
      {CQXMsg(t, 3, std::string()).str(), "[]"},
      {CQXMsg(t, 3, CQXMsgParam(42, 10)).str(), "[42]"},
      {CQXMsg(t, 4, "1", "2", "3", "4").str(), "1|2|3|4"},
      {CQXMsg(t, 99).str(), ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << i;

  // The five-text form of the table itself.
  std::string out = "unchanged";
  t.getMessage(out, 5, "a", "b", "c", "d", "e");
  EXPECT_EQ(out, "abcde");
  // A failed lookup leaves the caller's text as it was.
  t.getMessage(out, 5, "a");
  EXPECT_EQ(out, "abcde");
}

TEST_F(MsgTableTest, ParameterTexts) {
  struct Case {
    CQXMsgParam param;
    const char* want;
  };
  const Case cases[] = {
      {CQXMsgParam(42, 10), "42"},
      {CQXMsgParam(-7, 10), "-7"},
      {CQXMsgParam(INT_MIN, 10), "-2147483648"},
      {CQXMsgParam(INT_MAX, 10), "2147483647"},
      {CQXMsgParam(std::string("ab\0cd", 5)), "ab"},  // up to the first zero byte
      {CQXMsgParam(std::string()), ""},
      {CQXMsgParam("text"), "text"},
  };
  for (const Case& c : cases) {
    ASSERT_NE(c.param.c_str(), nullptr);
    EXPECT_STREQ(c.param.c_str(), c.want);
  }

  // A null text stays null; a message shows it as nothing, never crashes.
  CQXMsgParam null(static_cast<const char*>(nullptr));
  EXPECT_EQ(null.c_str(), nullptr);
  EXPECT_EQ(CQXMsg(*table_, 3, null).str(), "[]");

  // Copies own their text.
  CQXMsgParam original("first");
  CQXMsgParam copy(original);
  original = CQXMsgParam("second");
  EXPECT_STREQ(copy.c_str(), "first");
  EXPECT_STREQ(original.c_str(), "second");
  copy = null;
  EXPECT_EQ(copy.c_str(), nullptr);
}

TEST_F(MsgTableTest, StreamsAndConverts) {
  CQXMsg msg(*table_, 2, "a", "b");
  std::ostringstream os;
  os << "<" << msg << ">";
  EXPECT_EQ(os.str(), "<copy a to b>");
  const char* text = msg;
  EXPECT_STREQ(text, "copy a to b");
  EXPECT_STREQ(msg.c_str(), "copy a to b");
  // The convention of use: a message becomes an exception's text.
  Exception e(CQXMsg(*table_, 1));
  EXPECT_STREQ(e.what(), "plain");
  EXPECT_EQ(e.code(), -1);
}

TEST_F(MsgTableTest, UnloadedTableFormatsNothing) {
  CQXMsgTable empty;
  EXPECT_FALSE(empty.IsLoaded());
  EXPECT_EQ(CQXMsg(empty, 1).str(), "");
  EXPECT_EQ(CQXMsg(empty, 2, "a", "b").str(), "");
  // The program's table starts empty as well until the entry point loads it.
  EXPECT_FALSE(g_msgTable.IsLoaded());
  EXPECT_EQ(CQXMsg(g_msgTable, 1).str(), "");
}

TEST_F(MsgTableTest, LoadFailuresThrowWithTheReaderResult) {
  const std::string damaged = dir_.File("short.qxr");
  testsupport::WriteText(damaged, testsupport::ReadAll(path_).substr(0, 35));
  struct Case {
    std::string path;
    int code;
  };
  const Case cases[] = {{dir_.File("missing.qxr"), -2}, {damaged, -3}};
  for (const Case& c : cases) {
    try {
      CQXMsgTable t(c.path.c_str());
      ADD_FAILURE() << "no exception for " << c.path;
    } catch (const Exception& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(std::string(e.what()), "Failed to load " + c.path);
    }
  }

  // A failed reload keeps the table that was loaded; a good one replaces it.
  EXPECT_THROW(table_->Init(damaged.c_str()), Exception);
  EXPECT_EQ(CQXMsg(*table_, 1).str(), "plain");
  const std::string other = msgtest::Compile(dir_, "1 \"other\"\n", "other");
  table_->Init(other.c_str());
  EXPECT_EQ(CQXMsg(*table_, 1).str(), "other");
}

// One loaded table serves many threads at once without a lock (TSan run).
TEST_F(MsgTableTest, ConcurrentFormatting) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string n = std::to_string(i);
        if (CQXMsg(*table_, 2, n, "x").str() != "copy " + n + " to x") ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

}  // namespace
