// Tests of the message compiler (tools/qxrc), run as the build runs it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/msg_table.h"
#include "msg_test_support.h"

namespace {

using msgtest::RunCompiler;
using testsupport::TempDir;
using testsupport::WriteText;

// Each required list is written as rN.req and passed with --require, and each source is written as
// sN.msg and passed by position. Errors go to err.txt, and the result carries the exit status and
// the error text.
class CompilerTest : public ::testing::Test {
 protected:
  // Compiles the given sources (and required lists); keeps the output path.
  msgtest::RunResult Run(const std::vector<std::string>& sources,
                         const std::vector<std::string>& required = {}) {
    // Every run writes to the same out_, so a test can check whether a failed run left the earlier
    // output in place.
    std::vector<std::string> args{"-o", out_};
    for (size_t i = 0; i < required.size(); ++i) {
      const std::string p = dir_.File('r' + std::to_string(i) + ".req");
      WriteText(p, required[i]);
      args.insert(args.end(), {"--require", p});
    }
    for (size_t i = 0; i < sources.size(); ++i) {
      const std::string p = dir_.File('s' + std::to_string(i) + ".msg");
      WriteText(p, sources[i]);
      args.push_back(p);
    }
    return RunCompiler(args, dir_.File("err.txt"));
  }

  TempDir dir_;
  // out_ comes from dir_, which is declared first and so already exists.
  const std::string out_ = dir_.File("out.qxr");
};

// Every syntax fault fails the run, names the line and leaves the previous
// output untouched.
TEST_F(CompilerTest, SourceErrorsFailAndKeepTheOldFile) {
  struct Case {
    const char* what;
    std::string source;
  };
  const Case cases[] = {
      {"no closing quote", "1 \"ok\"\n2 \"open\n"},
      {"unknown escape", "1 \"ok\"\n2 \"a\\qb\"\n"},
      {"bad placeholder", "1 \"ok\"\n2 \"100%x\"\n"},
      {"placeholder zero", "1 \"ok\"\n2 \"%0\"\n"},
      {"unused parameter", "1 \"ok\"\n2 \"only %2\"\n"},
      {"duplicate number", "2 \"a\"\n2 \"b\"\n"},
      {"invalid UTF-8", "1 \"ok\"\n2 \"\xff\"\n"},
      {"junk after text", "1 \"ok\"\n2 \"a\" b\n"},
      {"no number", "1 \"ok\"\nx2 \"a\"\n"},
      {"number too large", "1 \"ok\"\n2000000 \"a\"\n"},
      {"no text", "1 \"ok\"\n2\n"},
  };
  for (const Case& c : cases) {
    // The output is rewritten before each case, so "previous" surviving proves the failed compile
    // wrote nothing.
    WriteText(out_, "previous");
    msgtest::RunResult r = Run({c.source});
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_NE(r.errors.find("s0.msg:2:"), std::string::npos) << c.what << ": " << r.errors;
    EXPECT_EQ(testsupport::ReadAll(out_), "previous") << c.what;
  }
}

TEST_F(CompilerTest, RequiredListsDecideTheBuild) {
  const std::string source = "3062 \"server %1 failed\"\n3070 \"%1 %2\"\n";
  struct Case {
    const char* what;
    std::string required;
    int status;
    const char* says;
  };
  // In the first case says is empty, and find("") always returns 0, so only the status is really
  // checked. Lines starting with # are comments, and each count must match the message's
  // placeholders: 3070 "%1 %2" needs 2.
  const Case cases[] = {
      {"all present", "# list\n3062 1\n3070 2\n", 0, ""},
      {"missing number", "3062 1\n3099 1\n", 1, "required message 3099 is missing"},
      {"wrong count", "3062 0\n", 1, "message 3062 has 1 parameters, 0 are required"},
      {"malformed list", "3062\n", 1, "expected NUMBER COUNT"},
  };
  for (const Case& c : cases) {
    // The output is removed first, so any content read afterwards comes from this run.
    std::remove(out_.c_str());
    msgtest::RunResult r = Run({source}, {c.required});
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.errors;
    EXPECT_NE(r.errors.find(c.says), std::string::npos) << c.what << ": " << r.errors;
    EXPECT_EQ(testsupport::ReadAll(out_).empty(), c.status != 0) << c.what;
  }
}

// Several sources make one file; the texts come out as written.
TEST_F(CompilerTest, MergesSourcesAndDecodesTexts) {
  // The second message puts spaces around the number and the text, uses every escape together with
  // %%, and ends in a trailing comment.
  const std::string program =
      "# program messages\n"
      "3104 \"Update library: %1\"\n"
      "   7   \"say \\\"%1\\\" \\\\ 100%% \\tdone\\n\"   # trailing comment\n"
      "8 \"%2 before %1, %1 again\"\n";
  const std::string library = "10005 \"download of %1 failed (%2)\"\n";
  msgtest::RunResult r = Run({program, library}, {"3104 1\n10005 2\n"});
  ASSERT_EQ(r.status, 0) << r.errors;

  CQXMsgTable table(out_.c_str());
  EXPECT_EQ(CQXMsg(table, 3104, "x").str(), "Update library: x");
  EXPECT_EQ(CQXMsg(table, 7, "q").str(), "say \"q\" \\ 100% \tdone\n");
  // Placeholders can come in any order and can repeat: %2 first, then %1 twice.
  EXPECT_EQ(CQXMsg(table, 8, "A", "B").str(), "B before A, A again");
  EXPECT_EQ(CQXMsg(table, 10005, "f", "13").str(), "download of f failed (13)");

  // The same number in two sources is refused.
  r = Run({program, "7 \"again\"\n"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.errors.find("already defined"), std::string::npos) << r.errors;
}

// Names go to the header only: the compiled file is the same byte for byte
// with or without them. With a header asked for, every message needs a
// name of its own.
TEST_F(CompilerTest, NamesMakeTheHeaderAndLeaveTheFileAlone) {
  const std::string header = dir_.File("names.h");
  // This first compile has no names, and its bytes are kept for comparison.
  ASSERT_EQ(Run({"3062 \"server %1 failed\"\n7 \"x\"\n"}).status, 0);
  const std::string unnamed = testsupport::ReadAll(out_);
  const std::vector<std::string> named{"3062 ServerFailed \"server %1 failed\"\n7 Seven  \"x\"\n"};
  msgtest::RunResult r = Run(named);
  ASSERT_EQ(r.status, 0) << r.errors;
  EXPECT_EQ(testsupport::ReadAll(out_), unnamed);

  // s0.msg still holds the named source written by the Run just above.
  r = RunCompiler({"-o", out_, "--names", header, dir_.File("s0.msg")}, dir_.File("err.txt"));
  ASSERT_EQ(r.status, 0) << r.errors;
  EXPECT_EQ(testsupport::ReadAll(out_), unnamed);
  const std::string text = testsupport::ReadAll(header);
  // Each header line is kMsg followed by the name, the number, and the parameter count; the count
  // reads "1 parameter" in the singular and "0 parameters" in the plural.
  EXPECT_NE(text.find("inline constexpr int kMsgSeven = 7;  // 0 parameters\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("inline constexpr int kMsgServerFailed = 3062;  // 1 parameter\n"),
            std::string::npos)
      << text;

  struct Case {
    const char* what;
    std::string source;
    const char* says;
  };
  const Case cases[] = {
      {"a name twice", "1 Same \"a\"\n2 Same \"b\"\n", "s0.msg:2: error: the name Same"},
      {"a message without a name", "1 One \"a\"\n2 \"b\"\n",
       "s0.msg:2: error: message 2 has no name"},
      {"a name glued to the text", "1 One\"a\"\n", "s0.msg:1: error: expected white space"},
  };
  for (const Case& c : cases) {
    // A failed run must leave the header as it was.
    WriteText(header, "previous");
    WriteText(dir_.File("s0.msg"), c.source);
    r = RunCompiler({"-o", out_, "--names", header, dir_.File("s0.msg")}, dir_.File("err.txt"));
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_NE(r.errors.find(c.says), std::string::npos) << c.what << ": " << r.errors;
    EXPECT_EQ(testsupport::ReadAll(header), "previous") << c.what;
  }
}

TEST_F(CompilerTest, UsageErrors) {
  // Usage errors, such as a missing source argument or a missing -o, exit with 2, while a named
  // source that cannot be read exits with 1, the same status as a source error.
  EXPECT_EQ(RunCompiler({"-o", out_}, dir_.File("err.txt")).status, 2);  // no source
  EXPECT_EQ(RunCompiler({dir_.File("a.msg")}, dir_.File("err.txt")).status, 2);  // no output
  EXPECT_EQ(RunCompiler({"-o", out_, dir_.File("missing.msg")}, dir_.File("err.txt")).status, 1);
}

}  // namespace
