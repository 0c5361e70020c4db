// Tests of the XML element tree and the callback parser: round trips,
// malformed and hostile input, limits, callback order.
#include "platform/xml_tree.h"

#include <gtest/gtest.h>

#include "../support/scratch_dir.h"
#include "../support/thrown.h"
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/exception.h"
#include "platform/xml_parser.h"

namespace fs = std::filesystem;

namespace {

using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteText;

// Returns the message that LoadString throws for the text under the name "doc.xml" and the given
// limits. It returns an empty string when the load succeeds, which the depth test relies on.
std::string LoadError(const std::string& text, const XmlLimits& limits = XmlLimits()) {
  return testsupport::Thrown([&] { BasicXmlTree::LoadString(text, "doc.xml", limits); }).second;
}

}  // namespace

TEST(XmlTree, BuildSaveLoadKeepsNamesAttributesTextAndOrder) {
  TempDir dir;
  BasicXmlTree tree("MirrorConfig");
  BasicXmlElement* product = tree.getRoot()->addChild("product");
  // The value holds all five XML special characters. It must come back unchanged, so the writer
  // escapes each of them and the reader decodes them.
  product->addAttribute("name", "a&b<c>\"d'");
  // An empty value still counts as present. getAttribute also returns "" for a missing name, so
  // only hasAttribute tells the two cases apart.
  product->addAttribute("empty", "");
  BasicXmlElement* versions = product->addChild("versions");
  for (int i = 0; i < 3; ++i) {
    versions->addChild("version")->addAttribute("value", std::to_string(i));
  }
  tree.getRoot()->addChild("note")->setText("line1\nline2 & more");
  tree.getRoot()->addChild("product")->addAttribute("name", "second");
  tree.SaveToFile(dir.File("t.xml"));

  auto loaded = BasicXmlTree::LoadFile(dir.File("t.xml"));
  const BasicXmlElement* root = loaded->getRoot();
  EXPECT_EQ(root->getName(), "MirrorConfig");
  // The three children (product, note, product) keep their insertion order, so getChild(0) is the
  // first product.
  ASSERT_EQ(root->childCount(), 3u);
  const BasicXmlElement* p = root->getChild(0);
  EXPECT_EQ(p->getAttribute("name"), "a&b<c>\"d'");
  EXPECT_TRUE(p->hasAttribute("empty"));
  EXPECT_FALSE(p->hasAttribute("missing"));
  EXPECT_EQ(p->getAttribute("missing"), "");
  ASSERT_EQ(p->findChildren("versions").size(), 1u);
  const BasicXmlElement* v = p->findChild("versions");
  ASSERT_EQ(v->childCount(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(v->getChild(i)->getAttribute("value"), std::to_string(i));
  EXPECT_EQ(root->findChild("note")->getText(), "line1\nline2 & more");
  EXPECT_EQ(root->findChildren("product").size(), 2u);
}

TEST(XmlTree, AttributeValuesSurviveExactlyOrStayReadable) {
  // Tab, line feed and carriage return come back as written (attribute
  // normalisation would turn raw ones into blanks); bytes that are not UTF-8
  // are written as Latin-1 so the file still parses; control characters XML
  // cannot carry are dropped.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"a\tb\nc\rd", "a\tb\nc\rd"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"caf\xe9", "caf\xc3\xa9"},
      {std::string("x\x01y\x1fz"), "xyz"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80"},  // a UTF-8 surrogate is no character
  };
  // Each case round-trips in memory through ToString and LoadString, with no file. In the
  // surrogate case, each of the three bytes is taken as Latin-1 like "\xe9", so three bytes come
  // back as six.
  for (const Case& c : cases) {
    BasicXmlTree tree("r");
    tree.getRoot()->addAttribute("v", c.in);
    auto back = BasicXmlTree::LoadString(tree.ToString());
    EXPECT_EQ(back->getRoot()->getAttribute("v"), c.out) << c.in;
  }
}

// Names that are empty, start with a digit or hyphen, or hold a blank, '<' or '"' are refused for
// child elements, for attributes and for the root in the constructor. A name of letters, digits,
// '_', '-' and '.' that starts with a letter is accepted.
TEST(XmlTree, InvalidNamesAreRefusedWhenBuilding) {
  BasicXmlTree tree("r");
  for (const char* bad : {"", "1abc", "a b", "a<b", "-x", "a\"b"}) {
    EXPECT_THROW(tree.getRoot()->addChild(bad), Exception) << bad;
    EXPECT_THROW(tree.getRoot()->addAttribute(bad, "v"), Exception) << bad;
  }
  EXPECT_THROW(BasicXmlTree("a b"), Exception);
  EXPECT_NO_THROW(tree.getRoot()->addChild("ok_name-1.x"));
}

// Every case must fail with a message holding both its reason and the document name. Internal,
// external and parameter entities are all refused at the declaration itself, whatever the
// declaration points at.
TEST(XmlTree, MalformedAndHostileDocumentsAreRefusedWithAReason) {
  struct Case {
    const char* what;
    std::string text;
    std::string expect;  // part of the error text
  } cases[] = {
      {"unclosed", "<a><b></a>", "line 1"},
      {"empty", "", "doc.xml"},
      {"two roots", "<a/><b/>", "junk after document element"},
      {"internal entity", "<!DOCTYPE a [<!ENTITY x \"xxxxxxxx\">]><a>&x;</a>",
       "entity declarations are not allowed"},
      {"external entity", "<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>",
       "entity declarations are not allowed"},
      {"parameter entity", "<!DOCTYPE a [<!ENTITY % p SYSTEM \"file:///etc/passwd\"> %p;]><a/>",
       "entity declarations are not allowed"},
      {"undefined entity", "<a>&nope;</a>", "undefined entity"},
  };
  for (const Case& c : cases) {
    const std::string error = LoadError(c.text);
    EXPECT_NE(error.find(c.expect), std::string::npos) << c.what << ": " << error;
    EXPECT_NE(error.find("doc.xml"), std::string::npos) << c.what << ": " << error;
  }
}

// The UTF-16 text is built with explicit lengths because its zero bytes would end a C string
// early: after the little-endian byte order mark FF FE come ten characters of two bytes each. Each
// readable case must give v as UTF-8, and writing it again must read back the same.
TEST(XmlTree, TheDeclaredEncodingIsHonouredAndTextsComeAsUtf8) {
  // "\xe9" is e-acute in Latin-1; in UTF-8 it is "\xc3\xa9".
  const std::string utf16 =
      std::string("\xff\xfe", 2) + std::string("<\0a\0 \0v\0=\0\"\0\xe9\0\"\0/\0>\0", 20);
  struct Case {
    const char* what;
    std::string text;
    std::string value;  // of attribute v; empty: the read fails
  } cases[] = {
      {"Latin-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a v=\"\xe9\"/>", "\xc3\xa9"},
      {"Latin-1, lower case", "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><a v=\"\xe9\"/>",
       "\xc3\xa9"},
      {"UTF-8 declared", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a v=\"\xc3\xa9\"/>",
       "\xc3\xa9"},
      {"none declared", "<a v=\"\xc3\xa9\"/>", "\xc3\xa9"},
      {"UTF-16 with a byte order mark", utf16, "\xc3\xa9"},
      {"US-ASCII", "<?xml version=\"1.0\" encoding=\"US-ASCII\"?><a v=\"e\"/>", "e"},
      {"Latin-1 byte in UTF-8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a v=\"\xe9\"/>", ""},
      {"unknown encoding", "<?xml version=\"1.0\" encoding=\"x-none\"?><a v=\"e\"/>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty expected value marks a case whose load must fail, which shows as a non-empty
    // message.
    if (c.value.empty()) {
      EXPECT_NE(LoadError(c.text), "");
      continue;
    }
    std::unique_ptr<BasicXmlTree> tree = BasicXmlTree::LoadString(c.text);
    EXPECT_EQ(tree->getRoot()->getAttribute("v"), c.value);
    // Written as UTF-8, it reads back the same.
    const std::string written = tree->ToString();
    // Whatever encoding the input declared, the written text declares UTF-8.
    EXPECT_NE(written.find("encoding=\"UTF-8\""), std::string::npos);
    EXPECT_EQ(BasicXmlTree::LoadString(written)->getRoot()->getAttribute("v"), c.value);
  }
  // The message for an unknown encoding names the cause as "unknown encoding".
  EXPECT_NE(LoadError("<?xml version=\"1.0\" encoding=\"x-none\"?><a/>").find("unknown encoding"),
            std::string::npos);
}

TEST(XmlTree, LimitsBoundDepthSizeAndElementCount) {
  XmlLimits limits;
  limits.maxDepth = 5;
  std::string nested;
  // Five nested elements match maxDepth 5 and load. Wrapping them in <r> makes six levels, which
  // are refused, so the limit counts the root and allows exactly maxDepth levels.
  for (int i = 0; i < 5; ++i) nested += "<a>";
  for (int i = 0; i < 5; ++i) nested += "</a>";
  EXPECT_EQ(LoadError(nested, limits), "");
  EXPECT_NE(LoadError("<r>" + nested + "</r>", limits).find("nested deeper"), std::string::npos);

  limits = XmlLimits();
  // The document is 3 + 200 + 4 = 207 bytes, which is over the 100 allowed.
  limits.maxBytes = 100;
  EXPECT_NE(LoadError("<r>" + std::string(200, 'x') + "</r>", limits).find("larger than"),
            std::string::npos);

  limits = XmlLimits();
  // The root plus ten <e/> elements make eleven elements, one over the limit of 10, so the root
  // counts too.
  limits.maxElements = 10;
  std::string many = "<r>";
  for (int i = 0; i < 10; ++i) many += "<e/>";
  many += "</r>";
  EXPECT_NE(LoadError(many, limits).find("more than 10 elements"), std::string::npos);

  // The default depth limit holds against a deep document without
  // exhausting the stack.
  std::string deep;
  // 100000 start tags with no end tags are refused as "nested deeper" rather than as unclosed. The
  // default depth limit therefore fires while the tags are being read, before the end of input.
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  EXPECT_NE(LoadError(deep).find("nested deeper"), std::string::npos);
}

// A 5007-byte file is refused under a 1000-byte limit, with the file's name in the message. A
// missing file also throws.
TEST(XmlTree, OversizedFileIsRefusedWithItsName) {
  TempDir dir;
  WriteText(dir.File("big.xml"), "<r>" + std::string(5000, 'x') + "</r>");
  XmlLimits limits;
  limits.maxBytes = 1000;
  try {
    BasicXmlTree::LoadFile(dir.File("big.xml"), limits);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("big.xml"), std::string::npos) << e.what();
  }
  EXPECT_THROW(BasicXmlTree::LoadFile(dir.File("missing.xml")), Exception);
}

TEST(XmlTree, SaveReplacesTheFileWholeAndFailsCleanly) {
  TempDir dir;
  const std::string path = dir.File("s.xml");
  BasicXmlTree first("one");
  // The mode argument sets the new file's permission bits, here 0600.
  first.SaveToFile(path, 0600);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  BasicXmlTree second("two");
  second.SaveToFile(path);
  // The second save replaced the file: the root now read back is "two".
  EXPECT_EQ(BasicXmlTree::LoadFile(path)->getRoot()->getName(), "two");
  // Saving into a directory that does not exist throws.
  EXPECT_THROW(second.SaveToFile(dir.File("no/such/dir/x.xml")), Exception);
}

namespace {

// Records every callback as one line.
class RecordingParser : public BasicXMLParser {
 public:
  // Holds one line per callback, in the order the callbacks arrive.
  std::vector<std::string> events;

 protected:
  // Each override appends its kind, level and name, so the expected list reads as the order and
  // depth of the calls.
  void onAttribute(unsigned level, const std::string& name, const std::string& value) override {
    events.push_back("attr " + std::to_string(level) + " " + name + "=" + value);
  }
  void onLeafElementStart(unsigned level, const std::string& name) override {
    events.push_back("leaf< " + std::to_string(level) + " " + name);
  }
  void onElementContents(unsigned level, const std::string& name,
                         const std::string& text) override {
    events.push_back("text " + std::to_string(level) + " " + name + " " + text);
  }
  void onParentElementStart(unsigned level, const std::string& name) override {
    events.push_back("parent< " + std::to_string(level) + " " + name);
  }
  void onParentElementEnd(unsigned level, const std::string& name) override {
    events.push_back("parent> " + std::to_string(level) + " " + name);
  }
  void onLeafElementEnd(unsigned level, const std::string& name) override {
    events.push_back("leaf> " + std::to_string(level) + " " + name);
  }
};

}  // namespace

// An element with children gets "parent<" before its attributes and "parent>" after its children.
// One without children gets "leaf<", its attributes, its text if it has any, then "leaf>". The
// root is level 0, and the childless product is a leaf, so the kind follows the children and not
// the name.
TEST(XmlParser, CallbacksComeDepthFirstWithLevelsAndLeafOrParentKind) {
  RecordingParser parser;
  parser.parseString(
      "<Root a='1'><product name='x' hozid='7'><versions><version v='1'/></versions></product>"
      "<product name='y'/><t>hi</t></Root>");
  const std::vector<std::string> expected = {
      "parent< 0 Root",  "attr 0 a=1",         "parent< 1 product", "attr 1 name=x",
      "attr 1 hozid=7",  "parent< 2 versions", "leaf< 3 version",   "attr 3 v=1",
      "leaf> 3 version", "parent> 2 versions", "parent> 1 product", "leaf< 1 product",
      "attr 1 name=y",   "leaf> 1 product",    "leaf< 1 t",         "text 1 t hi",
      "leaf> 1 t",       "parent> 0 Root"};
  EXPECT_EQ(parser.events, expected);
}

// parse returns false for an absent file and throws for a malformed one. events stays empty even
// though a complete <b> element comes before the error.
TEST(XmlParser, MissingFileIsFalseAndMalformedFileCallsNothing) {
  TempDir dir;
  RecordingParser parser;
  EXPECT_FALSE(parser.parse(dir.File("absent.xml")));
  WriteText(dir.File("bad.xml"), "<a><b name='1'/><c>");
  EXPECT_THROW(parser.parse(dir.File("bad.xml")), Exception);
  EXPECT_TRUE(parser.events.empty());

  BasicXmlTree tree("root");
  tree.getRoot()->addChild("leaf")->addAttribute("k", "v");
  // The saved tree yields five events: parent< root, leaf< leaf, its attribute, leaf> leaf and
  // parent> root. A leaf without text gets no text event.
  BasicXMLParser::save(tree, dir.File("ok.xml"));
  EXPECT_TRUE(parser.parse(dir.File("ok.xml")));
  EXPECT_EQ(parser.events.size(), 5u);
}

// An Exception thrown inside a callback passes out of parseString with its code intact.
TEST(XmlParser, ExceptionFromACallbackLeavesParse) {
  struct Refusing : BasicXMLParser {
    void onLeafElementStart(unsigned, const std::string& name) override {
      // Only "bad" throws, and it comes after "ok" has already been reported.
      if (name == "bad") throw Exception("bad element", 3034);
    }
  } parser;
  try {
    parser.parseString("<r><ok/><bad/></r>");
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.code(), 3034);
  }
}
