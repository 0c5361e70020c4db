// Checks the message file the build lays beside the program: every number
// of the required lists formats with exactly its parameter count.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/message_ids.h"
#include "foundation/msg_table.h"

namespace {

struct Required {
  unsigned long number;
  int count;
  std::string where;
};

// Every "NUMBER COUNT" line of the *.req files in data/messages.
std::vector<Required> ReadRequiredLists() {
  std::vector<Required> all;
  const std::filesystem::path dir = std::filesystem::path(QEM_SOURCE_DIR) / "data/messages";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".req") continue;
    std::ifstream in(entry.path());
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      std::istringstream s(line);
      Required r{0, 0, entry.path().filename().string() + ":" + std::to_string(n)};
      if (line.empty() || line[0] == '#' || !(s >> r.number >> r.count)) continue;
      all.push_back(r);
    }
  }
  return all;
}

// Formats `number` with `count` parameters "<1>", "<2>", ...
std::string Format(CQXMsgTable& t, unsigned long number, int count) {
  const CQXMsgParam p[] = {"<1>", "<2>", "<3>", "<4>", "<5>"};
  std::string out;
  switch (count) {
    case 0: t.getMessage(out, number); break;
    case 1: t.getMessage(out, number, p[0].c_str()); break;
    case 2: t.getMessage(out, number, p[0].c_str(), p[1].c_str()); break;
    case 3: t.getMessage(out, number, p[0].c_str(), p[1].c_str(), p[2].c_str()); break;
    case 4:
      t.getMessage(out, number, p[0].c_str(), p[1].c_str(), p[2].c_str(), p[3].c_str());
      break;
    default:
      t.getMessage(out, number, p[0].c_str(), p[1].c_str(), p[2].c_str(), p[3].c_str(),
                   p[4].c_str());
      break;
  }
  return out;
}

class MessageFileTest : public ::testing::Test {
 protected:
  void SetUp() override { table_.Init((std::string(QEM_BIN_DIR) + "/qem_msg.qxr").c_str()); }
  CQXMsgTable table_;
};

TEST_F(MessageFileTest, EveryRequiredMessageHasItsParameterCount) {
  const std::vector<Required> required = ReadRequiredLists();
  ASSERT_FALSE(required.empty());
  for (const Required& r : required) {
    const std::string text = Format(table_, r.number, r.count);
    EXPECT_FALSE(text.empty()) << "message " << r.number << " (" << r.where << ")";
    for (int i = 1; i <= r.count; ++i) {
      EXPECT_NE(text.find('<' + std::to_string(i) + '>'), std::string::npos)
          << "message " << r.number << " does not show parameter " << i;
    }
    // Any other count gives nothing, so the count above is the text's own.
    if (r.count < 5) {
      EXPECT_TRUE(Format(table_, r.number, r.count + 1).empty()) << "message " << r.number;
    }
  }
}

// The renumbered uses each give a text with their own parameter count.
TEST_F(MessageFileTest, RenumberedUsesBothGiveTexts) {
  EXPECT_FALSE(CQXMsg(table_, kMsgCatalogueNameMissing).str().empty());
  EXPECT_FALSE(CQXMsg(table_, kMsgCatalogueNameTwice, "Product").str().empty());
  EXPECT_FALSE(CQXMsg(table_, kMsgVersionUnknown).str().empty());
  EXPECT_FALSE(CQXMsg(table_, kMsgVersionListEmpty, "mod#file", "").str().empty());
}

// The product dialog decides an answer by searching its letter in 3130
// (yes), 3131 (no) and 3132 (again) in that order: a letter shared between
// them could never mean the later answer.
TEST_F(MessageFileTest, DialogAnswerLettersAreDistinct) {
  const std::string yes = CQXMsg(table_, 3130).str();
  const std::string no = CQXMsg(table_, 3131).str();
  const std::string again = CQXMsg(table_, 3132).str();
  ASSERT_FALSE(yes.empty() || no.empty() || again.empty());
  for (char c : no) EXPECT_EQ(yes.find(c), std::string::npos) << c;
  for (char c : again) {
    EXPECT_EQ(yes.find(c), std::string::npos) << c;
    EXPECT_EQ(no.find(c), std::string::npos) << c;
  }
}

}  // namespace
