// Tests of the index-file reader: format rules, lookups, the checksum, and
// the failure messages, on real files in a temporary folder.
#include "mirror/idx_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "../support/scratch_dir.h"
#include "foundation/md5.h"
#include "foundation/msg_table.h"

namespace {

namespace fs = std::filesystem;

// `body` closed by a correct checksum line.
std::string Signed(const std::string& body) {
  unsigned char digest[16];
  getMD5(body, digest);
  return body + "<" + DigestToHexString(digest) + ">\n";
}

class IdxFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The failure texts come from the build's message file.
    const std::string messages = std::string(QEM_BIN_DIR) + "/qem_msg.qxr";
    ASSERT_TRUE(fs::exists(messages)) << "build the qem_messages target first";
    if (!g_msgTable.IsLoaded()) g_msgTable.Init(messages.c_str());
  }


  std::string Write(const std::string& content) {
    const fs::path path = dir_ / "product.idx";
    testsupport::WriteText(path, content);
    return path.string();
  }

  // The text of the QEMException that reading `content` throws; "" if none.
  std::string ReadFailure(const std::string& content) {
    try {
      IDXFile file{CPathString(Write(content))};
    } catch (const QEMException& e) {
      EXPECT_EQ(e.code(), -1);
      return e.what();
    }
    return "";
  }

  std::string Message(unsigned long id, const std::string& p1) {
    return CQXMsg(g_msgTable, id, p1).str();
  }

  testsupport::TempDir scratch_;
  const fs::path dir_ = scratch_.path();
};

TEST_F(IdxFileTest, FormatRulesAndLookups) {
  const std::string body =
      "; a comment line\n"
      "SERVERS=http://a.example/,,http://b.example/, http://c.example/\n"
      "  Global = spaced  \n"  // blanks next to "=" stay with key and value
      "[Product_A]\r\n"
      "FILE=files/a.zip ; the product file\r\n"
      "CRC==0123abcd\n"  // runs of "=" act as one
      "Version=1.2\n"
      "Version=1.3\n"  // a later value replaces an earlier one
      "Quoted=\"x=y\"\n"
      "[ Spaced Name ]\n"
      "Key=v\n"
      "[EmptySection]\n"
      "[product_a]\n"  // the same section again, in other case
      "Extra=MixedCase\n"
      "[#$EMPTY$#]\n"
      "ViaName=global\n";
  const IDXFile file{CPathString(Write(Signed(body)))};

  const struct {
    const char* section;
    const char* key;
    const char* value;
  } found[] = {
      {"PRODUCT_A", "file", "files/a.zip"},
      {"product_a", "CRC", "0123abcd"},
      {"Product_A", "VERSION", "1.3"},
      {"product_a", "quoted", "\"x=y\""},  // a quoted last token keeps its quotes
      {"product_a", "extra", "MixedCase"},
      {" spaced name ", "key", "v"},
      {"#$EMPTY$#", "global ", " spaced"},
      {"#$empty$#", "viaName", "global"},
  };
  for (const auto& f : found) EXPECT_EQ(file.GetValue(f.section, f.key), f.value) << f.key;
  EXPECT_EQ(file.GetGlobalValue("VIANAME"), "global");

  const std::vector<CURLString> servers = file.GetServers();
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0].str(), "http://a.example/");
  EXPECT_EQ(servers[1].str(), "http://b.example/");
  EXPECT_EQ(servers[2].str(), " http://c.example/");

  const std::pair<const char*, const char*> missing[] = {
      {"Product_A", "Missing"}, {"EmptySection", "Key"},   {"Spaced Name", "Key"},
      {"#$EMPTY$#", "Global"},  {"#$EMPTY$#", "  Global"}, {"NoSuchSection", "FILE"},
  };
  for (const auto& [section, key] : missing) {
    try {
      file.GetValue(section, key);
      ADD_FAILURE() << section << "/" << key << " was found";
    } catch (const QEMException& e) {
      EXPECT_EQ(std::string(e.what()), CQXMsg(g_msgTable, 3070, section, key).str());
      EXPECT_FALSE(std::string(e.what()).empty());
    }
  }
}

TEST_F(IdxFileTest, ParseAndChecksumFailures) {
  const std::string good = "[P]\nFILE=a\n";
  unsigned char digest[16];
  getMD5(good, digest);
  std::string upper = DigestToHexString(digest);
  for (char& c : upper) c = static_cast<char>(toupper(c));

  struct Case {
    const char* name;
    std::string content;
    unsigned long message;  // 0: no failure
  };
  const Case cases[] = {
      {"signed file", Signed(good), 0},
      {"no checksum and no <", good, 0},
      {"empty file", "", 0},
      {"lines after the checksum are never read", Signed(good) + "not a pair\n[x\n", 0},
      {"three tokens", "[P]\nA=b=c\n", 3069},
      {"no value", "[P]\nA=\n", 3069},
      {"no key", "[P]\n=b\n", 3069},
      {"no =", "[P]\nplain\n", 3069},
      {"bad line before the checksum", Signed("[P]\nplain\n"), 3069},
      {"empty checksum", good + "<>\n", 3067},
      {"upper-case checksum", good + "<" + upper + ">\n", 3067},
      {"wrong checksum", good + "<" + std::string(32, '0') + ">\n", 3067},
      {"changed after signing", "[P]\nFILE=b\n" + Signed(good).substr(good.size()), 3067},
      {"< in a value ends the digest", Signed("[P]\nA=x<y\n"), 3067},
      {"< in a comment ends the digest", Signed("[P] ; <\nA=b\n"), 3067},
      {"< without a checksum line", "[P]\nA=x<y\n", 3067},
      {"checksum line with ;", good + "<abc;def>\n", 3069},
  };
  for (const Case& c : cases) {
    const std::string failure = ReadFailure(c.content);
    const std::string path = (dir_ / "product.idx").string();
    if (c.message == 0) {
      EXPECT_EQ(failure, "") << c.name;
    } else {
      EXPECT_EQ(failure, Message(c.message, path)) << c.name;
      EXPECT_FALSE(failure.empty()) << c.name;
    }
  }
}

// The digest covers the bytes before the first "<" as stored, so a "<" in a
// comment is fine when the checksum line holds the digest of what precedes it.
TEST_F(IdxFileTest, DigestStopsAtTheFirstBracket) {
  const std::string head = "[P]\nA=b ; see ";
  unsigned char digest[16];
  getMD5(head, digest);
  const std::string content =
      head + "<note>\n<" + DigestToHexString(digest) + ">\n";  // "<note>" is cut as a comment
  EXPECT_EQ(ReadFailure(content), "");
  const IDXFile file{CPathString(Write(content))};
  EXPECT_EQ(file.GetValue("p", "a"), "b");
}

TEST_F(IdxFileTest, MissingServersAndUnreadableFile) {
  const IDXFile file{CPathString(Write(Signed("[P]\nFILE=a\n")))};
  try {
    file.GetServers();
    ADD_FAILURE() << "no SERVERS key, yet servers were returned";
  } catch (const QEMException& e) {
    EXPECT_EQ(std::string(e.what()), CQXMsg(g_msgTable, 3070, "#$EMPTY$#", "SERVERS").str());
  }
  EXPECT_THROW(IDXFile{CPathString((dir_ / "missing.idx").string())}, QEMException);
}

}  // namespace
