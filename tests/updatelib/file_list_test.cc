// Tests of the unit file lists (product files and product-information
// trees), the path checks, and the library's message table against the
// message source.
#include "updatelib/file_list.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/exception.h"
#include "updatelib/safe_path.h"
#include "updatelib/update_messages.h"

namespace {

// A well-formed digest of 32 lower-case hex digits, shared by the sections and the checksum cases.
const std::string kMd5 = "0123456789abcdef0123456789abcdef";

// A product file with one section per file line "module name path md5 size".
std::string ProductFile(const std::string& body, bool seal = true) {
  std::string text = "; test product file\nPRODUCT=p\n" + body;
  // The checksum is taken over the text followed by the '<' that opens the checksum line, so it
  // covers exactly the bytes that stand before that line in the sealed file; `seal` false leaves
  // the line off.
  if (seal) text += "<" + ChecksumBeforeFirstBracket(text + "<") + ">\n";
  return text;
}

std::string Section(const std::string& name, const std::string& path,
                    const std::string& extra = "") {
  // Every required key is filled, with SIZE 10; `extra` lines go after SIZE inside the same
  // section, which is how the damaged cases inject one bad line.
  return "[" + name + "]\nMODULE=m\nNAME=" + name + "\nVERSION=1.0\nPATH=" + path + "\nMD5=" +
         kMd5 + "\nSIZE=10\n" + extra;
}

TEST(FileListTest, ProductFileReadsItsSectionsInOrder) {
  // The second section has a comment after its header, blanks around a key and its value, a CRLF
  // line end, an upper-case digest and no VERSION, so one parse checks each of these.
  const std::string text = ProductFile(Section("b.bin", "x/b.bin") +
                                       "[a.bin] ; comment\n  MODULE = other \nNAME=a.bin\r\n"
                                       "PATH=x/a.bin\nMD5=" + std::string("0123456789ABCDEF0123456789ABCDEF") +
                                       "\nSIZE=0\n");
  // True requires the checksum line, as the last check of the next test shows by passing false.
  const auto entries = ParseProductFile(text, true);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "b.bin");
  EXPECT_EQ(entries[0].version, "1.0");
  EXPECT_EQ(entries[0].size, 10);
  EXPECT_EQ(entries[1].module, "other");
  EXPECT_EQ(entries[1].version, "");  // optional
  EXPECT_EQ(entries[1].md5, kMd5);    // digests are normalised to lower case

  // The tree handed to callers reads back to the same entries.
  const auto tree = BuildFileListTree(entries);
  // Building a tree and reading it back must keep both the order and the values.
  const auto back = ReadFileListTree(*tree);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].path, "x/a.bin");
  EXPECT_EQ(back[0].module, "m");
}

TEST(FileListTest, DamagedProductFilesAreRefused) {
  // Each case is a valid file with one fault; "wrong checksum" appends a well-formed digest that
  // is not the text's own, and "huge size" has 20 digits, past the 19 of the largest int64
  // (9223372036854775807).
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no checksum line", ProductFile(Section("a", "a"), false)},
      {"wrong checksum", ProductFile(Section("a", "a"), false) + "<" + kMd5 + ">\n"},
      {"a line without =", ProductFile(Section("a", "a", "garbage\n"))},
      {"an empty value", ProductFile(Section("a", "a", "X=\n"))},
      {"missing MD5", ProductFile("[a]\nMODULE=m\nNAME=a\nPATH=a\nSIZE=1\n")},
      {"malformed MD5", ProductFile("[a]\nMODULE=m\nNAME=a\nPATH=a\nMD5=xyz\nSIZE=1\n")},
      {"negative size", ProductFile("[a]\nMODULE=m\nNAME=a\nPATH=a\nMD5=" + kMd5 + "\nSIZE=-1\n")},
      {"huge size", ProductFile("[a]\nMODULE=m\nNAME=a\nPATH=a\nMD5=" + kMd5 +
                                "\nSIZE=99999999999999999999\n")},
      {"climbing path", ProductFile(Section("a", "../../etc/passwd"))},
      {"absolute path", ProductFile(Section("a", "/etc/passwd"))},
      {"backslash path", ProductFile(Section("a", "a\\b"))},
      {"two files on one path", ProductFile(Section("a", "same") + Section("b", "same"))},
      {"empty section name", ProductFile("[]\n" + Section("a", "a"))},
  };
  for (const auto& [name, text] : cases) {
    // Names the failing case in the test output.
    SCOPED_TRACE(name);
    EXPECT_THROW(ParseProductFile(text, true), Exception);
  }
  // Without the requirement a file may lack the checksum line.
  EXPECT_EQ(ParseProductFile(ProductFile(Section("a", "a"), false), false).size(), 1u);
}

TEST(FileListTest, InformationTreesNeedEveryKeyAndASafePath) {
  auto tree = [](const std::string& files) {
    // The files sit in a MODULE after an unrelated sibling element, so the reader must find the
    // module among other children.
    return BasicXmlTree::LoadString("<productinfo><other/><MODULE NAME=\"m\">" + files +
                                    "</MODULE></productinfo>");
  };
  const std::string md5 = "<md5 value=\"" + kMd5 + "\"/>";
  // The good entry mixes element text and value attributes and spells its keys in different cases;
  // its size text " 7 " must read as 7.
  const auto good = ReadFileListTree(
      *tree("<file><NAME>f</NAME><Version value=\"2\"/><path value=\"d/f\"/>" + md5 +
            "<size> 7 </size></file>"));
  ASSERT_EQ(good.size(), 1u);
  EXPECT_EQ(good[0].name, "f");
  EXPECT_EQ(good[0].version, "2");
  EXPECT_EQ(good[0].size, 7);

  // Each entry lacks one key, or has a path that climbs out through "..", or a size that is no
  // number.
  const std::vector<std::string> bad = {
      "<file><path value=\"a\"/>" + md5 + "<size value=\"1\"/></file>",          // no name
      "<file><name value=\"a\"/>" + md5 + "<size value=\"1\"/></file>",          // no path
      "<file><name value=\"a\"/><path value=\"a\"/><size value=\"1\"/></file>",  // no md5
      "<file><name value=\"a\"/><path value=\"a/../../b\"/>" + md5 + "<size value=\"1\"/></file>",
      "<file><name value=\"a\"/><path value=\"a\"/>" + md5 + "<size value=\"x\"/></file>",
  };
  for (const std::string& files : bad) {
    SCOPED_TRACE(files);
    EXPECT_THROW(ReadFileListTree(*tree(files)), Exception);
  }
  // The module element is spelled in lower case here, so the missing NAME, not the spelling, is
  // what must be refused.
  EXPECT_THROW(ReadFileListTree(*BasicXmlTree::LoadString("<r><module><file/></module></r>")),
               Exception);  // a module without NAME
}

TEST(FileListTest, SafeRelativePaths) {
  // Refused are empty paths, absolute paths, trailing or doubled slashes, "." and ".." segments,
  // backslashes, control characters (tab, DEL), and drive- or URL-like prefixes.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a", true},         {"a/b.c", true},      {"a/.hidden", true}, {"a b/c", true},
      {"", false},         {"/a", false},        {"a/", false},       {"a//b", false},
      {".", false},        {"..", false},        {"a/../b", false},   {"a/./b", false},
      {"a\\b", false},     {"a\tb", false},      {"a\x7f", false},    {"c:/a", false},
      {"http://x/a", false},
  };
  for (const auto& [path, safe] : cases) {
    EXPECT_EQ(IsSafeRelativePath(path), safe) << path;
  }
  // Only the user part before the host is dropped; the '@' later in the path stays.
  EXPECT_EQ(RedactUrl("http://user:pw@host:8/x@y"), "http://host:8/x@y");
  EXPECT_EQ(RedactUrl("https://host/x"), "https://host/x");
  // Slashes stay; a blank becomes %20 and '%' itself %25.
  EXPECT_EQ(EncodeUrlPath("a b/c%d"), "a%20b/c%25d");
  // The newline and the escape character each become '?'; the printable rest is kept.
  EXPECT_EQ(UpdateMessageParam("a\nb\x1b[31m"), "a?b?[31m");
}

// Every message the library sends has a text of the same parameter count
// as message 10000 + n in data/messages/updatelib.msg.
TEST(FileListTest, MessageSourceMatchesTheLibrarysTable) {
  std::ifstream in(QEM_SOURCE_DIR "/data/messages/updatelib.msg");
  ASSERT_TRUE(in);
  std::map<int, int> counts;
  std::string line;
  while (std::getline(in, line)) {
    // A message line: a number, blanks, a quoted text.
    const size_t quote = line.find('"');
    // Skips blank lines, lines that do not begin with a digit and lines without a quoted text.
    if (line.empty() || line[0] < '0' || line[0] > '9' || quote == std::string::npos) continue;
    // stoi reads the leading number and stops at the blanks after it.
    const int number = std::stoi(line);
    const std::string text = line.substr(quote);
    int highest = 0;
    // Keeps the highest single-digit placeholder: "%1 of %2" gives 2, and a text without one gives
    // 0.
    for (size_t i = 0; i + 1 < text.size(); ++i) {
      if (text[i] == '%' && text[i + 1] >= '1' && text[i + 1] <= '9') {
        highest = std::max(highest, text[i + 1] - '0');
      }
    }
    counts[number] = highest;
  }
  for (const UpdateMessageDef& def : UpdateMessages()) {
    SCOPED_TRACE(def.number);
    // Library message 5 must appear in the source as 10005.
    ASSERT_EQ(counts.count(10000 + def.number), 1u);
    EXPECT_EQ(counts[10000 + def.number], def.paramCount);
    EXPECT_LE(def.paramCount, 4);  // the program formats at most four
  }
}

}  // namespace
