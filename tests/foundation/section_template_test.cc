// Tests of SectionTextFile over real template files, and of the shipped mail
// template's sections and placeholders.
#include "foundation/section_template.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "../support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

class SectionTextFileTest : public ::testing::Test {
 protected:
  // Overwrites the one file template.txt on every call and returns its path, so each case in
  // FormatRules reads only its own content.
  std::string Write(const std::string& content) {
    const fs::path path = dir_ / "template.txt";
    testsupport::WriteText(path, content);
    return path.string();
  }

  testsupport::TempDir scratch_;
  // Members initialize in declaration order, so scratch_ must stay above dir_; swapping them would
  // ask an unbuilt TempDir for its path.
  const fs::path dir_ = scratch_.path();
};

// sections gives each name's exact expected text; absent lists names that Get must reject while
// leaving its output string as it was.
struct Case {
  const char* name;
  std::string content;
  std::map<std::string, std::string> sections;  // every section expected
  std::vector<std::string> absent;
};

// Per the cases, a section's lines are joined with CRLF and the last line gets no line end: lines
// a, empty, b, empty give "a\r\n\r\nb\r\n". A repeated header keeps the first section's text.
const Case kCases[] = {
    {"empty lines and a repeated name", "[AB]\n\nx\n\n[AB]\ny\n", {{"AB", "x\r\n"}}, {}},
    {"short line is text", "[AB]\n[A]\n", {{"AB", "[A]"}}, {"A"}},
    {"lines before the first header ignored", "intro\n\n[SE]\nbody\n", {{"SE", "body"}}, {}},
    {"header followed by blanks is text", "[SE]\n[BC]  \n", {{"SE", "[BC]  "}}, {"BC"}},
    {"CRLF line ends", "[SE]\r\none\r\ntwo\r\n", {{"SE", "one\r\ntwo"}}, {}},
    {"empty lines inside and at the end", "[SE]\na\n\nb\n\n", {{"SE", "a\r\n\r\nb\r\n"}}, {}},
    {"no newline at the end", "[SE]\nlast", {{"SE", "last"}}, {}},
    {"empty section", "[EE]\n[FF]\nf\n", {{"EE", ""}, {"FF", "f"}}, {}},
    {"names are case-sensitive", "[Ab]\nx\n", {{"Ab", "x"}}, {"AB", "ab"}},
    {"inner blanks kept in names", "[ A B ]\nx\n", {{" A B ", "x"}}, {"A B"}},
    {"nothing but text", "just text\n", {}, {"just text"}},
};

TEST_F(SectionTextFileTest, FormatRules) {
  for (const Case& c : kCases) {
    const SectionTextFile file(Write(c.content));
    for (const auto& [name, text] : c.sections) {
      // Presetting "unset" exposes a Get that returns true without writing, since no expected text
      // is "unset".
      std::string out = "unset";
      EXPECT_TRUE(file.Get(name, out)) << c.name << ": " << name;
      EXPECT_EQ(out, text) << c.name << ": " << name;
    }
    for (const std::string& name : c.absent) {
      // A failed Get must not touch out, so a caller's default survives a missing section.
      std::string out = "unchanged";
      EXPECT_FALSE(file.Get(name, out)) << c.name << ": " << name;
      EXPECT_EQ(out, "unchanged") << c.name;
    }
  }
}

// A missing file gives no sections and no exception, and a later Load replaces the whole map.
TEST_F(SectionTextFileTest, MissingFileAndReloadGiveEmptyMaps) {
  SectionTextFile file((dir_ / "missing.txt").string());
  std::string out = "unchanged";
  EXPECT_FALSE(file.Get("BODY_ERROR", out));
  EXPECT_EQ(out, "unchanged");

  file.Load(Write("[OLD]\nx\n"));
  EXPECT_TRUE(file.Get("OLD", out));
  file.Load(Write("[NEW]\ny\n"));  // a reload forgets the old sections
  EXPECT_FALSE(file.Get("OLD", out));
  EXPECT_TRUE(file.Get("NEW", out));
  EXPECT_EQ(out, "y");
}

// The shipped mail template: six sections, each body with its placeholders.
TEST(MailTemplate, HasEverySectionAndPlaceholder) {
  // QEM_SOURCE_DIR must be defined at build time, and the test reads the template from the source
  // tree.
  const SectionTextFile file(std::string(QEM_SOURCE_DIR) +
                             "/data/files/mail_template_qemstatus.txt");
  const struct {
    const char* level;
    const char* placeholder;
  } levels[] = {{"ERROR", "%ERRORTEXT%"}, {"WARNING", "%WARNINGTEXT%"}, {"INFO", "%INFOTEXT%"}};
  for (const auto& level : levels) {
    std::string subject, body;
    ASSERT_TRUE(file.Get(std::string("SUBJECT_") + level.level, subject)) << level.level;
    ASSERT_TRUE(file.Get(std::string("BODY_") + level.level, body)) << level.level;
    EXPECT_FALSE(subject.empty());
    // The CRLF check works because a multi-line section comes back joined with CRLF.
    EXPECT_EQ(subject.find("\r\n"), std::string::npos) << "a subject is one line";
    EXPECT_NE(subject.find("%SERVER%"), std::string::npos) << level.level;
    EXPECT_NE(body.find("%SERVER%"), std::string::npos) << level.level;
    EXPECT_NE(body.find(level.placeholder), std::string::npos) << level.level;
  }
}

}  // namespace
