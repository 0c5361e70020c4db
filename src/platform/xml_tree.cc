// BasicXmlTree and BasicXmlElement -- reading over expat, writing as UTF-8.
#include "platform/xml_tree.h"

#include <expat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/atomic_file_writer.h"
#include "platform/exception.h"

namespace {

// Any byte of 0x80 or above passes, so a non-ASCII UTF-8 name is accepted byte by byte. Digits,
// '-' and '.' may not start a name.
bool IsNameStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}

bool IsNameChar(unsigned char c) {
  return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

void CheckName(const std::string& name) {
  if (!BasicXmlElement::IsValidName(name)) {
    throw Exception("Invalid XML name \"" + name + "\"");
  }
}

// Length of the valid UTF-8 sequence at text[i], or 0 when the bytes there
// are not one (overlong forms, surrogates and values past U+10FFFF included).
size_t Utf8SequenceLength(const std::string& text, size_t i) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  size_t length;
  unsigned int value;
  if (c < 0x80) return 1;
  // Lead bytes 0xC0 and 0xC1 are excluded because they only start overlong two-byte forms. 0xF5 to
  // 0xFF are excluded because they would exceed U+10FFFF. Continuation bytes 0x80 to 0xBF start
  // nothing.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    value = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    value = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of `text` is refused, so its lead byte is then written as a
  // Latin-1 character.
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    const unsigned char cc = static_cast<unsigned char>(text[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    value = (value << 6) | (cc & 0x3F);
  }
  // For example, E0 80 80 decodes to 0 (overlong) and F4 90 80 80 decodes to 0x110000 (too large);
  // both are refused.
  if ((length == 3 && value < 0x800) || (length == 4 && (value < 0x10000 || value > 0x10FFFF))) {
    return 0;
  }
  if (value >= 0xD800 && value <= 0xDFFF) return 0;
  if (value == 0xFFFE || value == 0xFFFF) return 0;  // not XML characters
  return length;
}

// Appends `text` escaped for an attribute value or element content.
void AppendEscaped(std::string& out, const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t length = Utf8SequenceLength(text, i);
      // For example, the lone byte 0xE9 becomes C3 A9, the UTF-8 form of U+00E9.
      if (length == 0) {
        // Not UTF-8: take the byte as Latin-1 so the file stays readable.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
        ++i;
      } else {
        out.append(text, i, length);
        i += length;
      }
      continue;
    }
    // Tab, newline and carriage return go out as character references. An attribute value
    // therefore keeps them, instead of having them turned into spaces when it is read back.
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      // Other bytes below 0x20 are dropped, so the text read back lacks them.
      default:
        // Other control characters cannot be carried by XML 1.0 at all.
        if (c >= 0x20) out += static_cast<char>(c);
        break;
    }
    ++i;
  }
}

void AppendElement(std::string& out, const BasicXmlElement& element, int depth) {
  const std::string indent(static_cast<size_t>(depth) * 2, ' ');
  out += indent;
  out += '<';
  out += element.getName();
  for (const auto& [name, value] : element.getAttributes()) {
    out += ' ';
    out += name;
    out += "=\"";
    AppendEscaped(out, value);
    out += '"';
  }
  if (element.childCount() == 0 && element.getText().empty()) {
    out += "/>\n";
    return;
  }
  out += '>';
  // Text follows the start tag directly and is written before all children, wherever it stood
  // among them when it was read.
  AppendEscaped(out, element.getText());
  // The newlines and indents around children are blanks that OnEnd clears on reading, so a parent
  // without text reads back with empty text.
  if (element.childCount() > 0) {
    out += '\n';
    for (const auto& child : element.getChildren()) AppendElement(out, *child, depth + 1);
    out += indent;
  }
  out += "</";
  out += element.getName();
  out += ">\n";
}

// The state of one expat run that builds a tree.
struct TreeBuilder {
  XML_Parser parser = nullptr;
  const XmlLimits* limits = nullptr;
  std::unique_ptr<BasicXmlTree> tree;
  std::vector<BasicXmlElement*> stack;  // open elements, innermost last
  size_t elements = 0;
  std::string error;  // our own reason for stopping, when we stopped it

  // Only the first reason is kept. Stopping with XML_FALSE cannot be resumed, so XML_Parse then
  // returns an error status and LoadString throws.
  void Stop(const std::string& why) {
    if (error.empty()) error = why;
    XML_StopParser(parser, XML_FALSE);
  }
};

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto* b = static_cast<TreeBuilder*>(data);
  if (!b->error.empty()) return;
  // stack.size() counts the open ancestors. With maxDepth 3, the root, a child and a grandchild
  // are accepted, and a fourth level stops the read.
  if (b->stack.size() >= b->limits->maxDepth) {
    b->Stop("elements nested deeper than " + std::to_string(b->limits->maxDepth));
    return;
  }
  // The count rises before the test, so with maxElements 100 the 101st start stops the read.
  if (++b->elements > b->limits->maxElements) {
    b->Stop("more than " + std::to_string(b->limits->maxElements) + " elements");
    return;
  }
  BasicXmlElement* element;
  // The first start creates the tree with this element as its root. Every later start adds the
  // element as the last child of the innermost open element.
  if (b->stack.empty()) {
    b->tree = std::make_unique<BasicXmlTree>(name);
    element = b->tree->getRoot();
  } else {
    element = b->stack.back()->addChild(name);
  }
  for (const XML_Char** a = attributes; a[0] != nullptr; a += 2) {
    element->addAttribute(a[0], a[1]);
  }
  b->stack.push_back(element);
}

void XMLCALL OnEnd(void* data, const XML_Char*) {
  auto* b = static_cast<TreeBuilder*>(data);
  if (b->stack.empty()) return;
  BasicXmlElement* element = b->stack.back();
  // Blanks between child elements are layout (our own writer indents), not
  // content.
  const std::string& text = element->getText();
  // Example: for <a>, a newline, an indented <b/> and a newline, a's text is only blanks and is
  // cleared. A leaf keeps blank text, so <c> </c> keeps its space.
  if (element->childCount() > 0 && text.find_first_not_of(" \t\r\n") == std::string::npos) {
    element->setText(std::string());
  }
  b->stack.pop_back();
}

void XMLCALL OnText(void* data, const XML_Char* text, int length) {
  auto* b = static_cast<TreeBuilder*>(data);
  // expat may deliver one run of text in several calls, and text split by child elements arrives
  // here too. All pieces are appended to the innermost open element.
  if (!b->stack.empty())
    b->stack.back()->appendText(std::string(text, static_cast<size_t>(length)));
}

// Any entity declaration stops the read: our files never declare entities,
// and refusing them shuts out external entities and expansion bombs alike.
void XMLCALL OnEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                          const XML_Char*, const XML_Char*, const XML_Char*) {
  static_cast<TreeBuilder*>(data)->Stop("entity declarations are not allowed");
}

}  // namespace

BasicXmlElement::BasicXmlElement(const std::string& name) : name_(name) { CheckName(name); }

BasicXmlElement::~BasicXmlElement() = default;

// This element owns the child. The pointer returned stays valid until the child is removed or this
// element is destroyed.
BasicXmlElement* BasicXmlElement::addChild(const std::string& name) {
  children_.push_back(std::make_unique<BasicXmlElement>(name));
  return children_.back().get();
}

// An existing name keeps its place and takes the new value. Only a new name is checked and
// appended, so attributes stay in first-seen order.
void BasicXmlElement::addAttribute(const std::string& name, const std::string& value) {
  for (auto& attribute : attributes_) {
    if (attribute.first == name) {
      attribute.second = value;
      return;
    }
  }
  CheckName(name);
  attributes_.emplace_back(name, value);
}

bool BasicXmlElement::hasAttribute(const std::string& name) const {
  return std::any_of(attributes_.begin(), attributes_.end(),
                     [&](const Attribute& a) { return a.first == name; });
}

std::string BasicXmlElement::getAttribute(const std::string& name) const {
  for (const auto& attribute : attributes_) {
    if (attribute.first == name) return attribute.second;
  }
  return std::string();
}

bool BasicXmlElement::removeAttribute(const std::string& name) {
  auto it = std::find_if(attributes_.begin(), attributes_.end(),
                         [&](const Attribute& a) { return a.first == name; });
  if (it == attributes_.end()) return false;
  attributes_.erase(it);
  return true;
}

BasicXmlElement* BasicXmlElement::findChild(const std::string& name) const {
  for (const auto& child : children_) {
    if (child->getName() == name) return child.get();
  }
  return nullptr;
}

std::vector<BasicXmlElement*> BasicXmlElement::findChildren(const std::string& name) const {
  std::vector<BasicXmlElement*> found;
  for (const auto& child : children_) {
    if (child->getName() == name) found.push_back(child.get());
  }
  return found;
}

// Matching is by address, not by name. Erasing destroys the child with its whole subtree, so
// pointers into it, such as those from findChild, dangle afterwards.
bool BasicXmlElement::removeChild(const BasicXmlElement* child) {
  auto it =
      std::find_if(children_.begin(), children_.end(),
                   [&](const std::unique_ptr<BasicXmlElement>& c) { return c.get() == child; });
  if (it == children_.end()) return false;
  children_.erase(it);
  return true;
}

bool BasicXmlElement::IsValidName(const std::string& name) {
  // The first byte must be a start character and every byte a name character; an empty name is
  // refused.
  if (name.empty() || !IsNameStart(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return IsNameChar(static_cast<unsigned char>(c)); });
}

BasicXmlTree::BasicXmlTree(const std::string& rootName)
    : root_(std::make_unique<BasicXmlElement>(rootName)) {}

BasicXmlTree::~BasicXmlTree() = default;

std::unique_ptr<BasicXmlTree> BasicXmlTree::LoadFile(const std::string& path,
                                                     const XmlLimits& limits) {
  // Binary mode passes the bytes unchanged, so expat sees the byte order mark and declared
  // encoding as written.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw Exception("Cannot read XML file " + path + ": " + std::strerror(errno));
  }
  // Read at most one byte past the limit, so an oversized file is told
  // apart without reading it whole.
  std::string text;
  char buffer[65536];
  // The size test runs after each piece of up to 65536 bytes. With maxBytes 100000, the second
  // piece brings the text to 131072 bytes and the read stops there.
  while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
    text.append(buffer, static_cast<size_t>(in.gcount()));
    if (text.size() > limits.maxBytes) {
      throw Exception("XML file " + path + " is larger than " + std::to_string(limits.maxBytes) +
                      " bytes");
    }
  }
  if (in.bad()) {
    throw Exception("Cannot read XML file " + path + ": " + std::strerror(errno));
  }
  return LoadString(text, path, limits);
}

std::unique_ptr<BasicXmlTree> BasicXmlTree::LoadString(const std::string& text,
                                                       const std::string& sourceName,
                                                       const XmlLimits& limits) {
  if (text.size() > limits.maxBytes) {
    throw Exception(sourceName + " is larger than " + std::to_string(limits.maxBytes) + " bytes");
  }
  TreeBuilder builder;
  builder.limits = &limits;
  // No encoding forced: expat follows the document's byte order mark or
  // declared encoding (UTF-8, UTF-16, ISO-8859-1, US-ASCII), UTF-8 when it
  // declares none, and hands every text over as UTF-8.
  builder.parser = XML_ParserCreate(nullptr);
  if (builder.parser == nullptr) throw Exception("Cannot create the XML parser");
  struct ParserOwner {
    XML_Parser p;
    ~ParserOwner() { XML_ParserFree(p); }
  } owner{builder.parser};

  XML_SetUserData(builder.parser, &builder);
  XML_SetElementHandler(builder.parser, OnStart, OnEnd);
  XML_SetCharacterDataHandler(builder.parser, OnText);
  XML_SetEntityDeclHandler(builder.parser, OnEntityDecl);
  XML_SetParamEntityParsing(builder.parser, XML_PARAM_ENTITY_PARSING_NEVER);

  // Feed in pieces: expat takes an int length.
  const size_t kPiece = 1u << 20;
  size_t offset = 0;
  XML_Status status = XML_STATUS_OK;
  // The do-while gives empty text one final XML_Parse call, which fails for lack of a root
  // element. Example: 2.5 MiB is fed as 1, 1 and 0.5 MiB, with the last piece marked final.
  do {
    const size_t piece = std::min(kPiece, text.size() - offset);
    const bool last = offset + piece == text.size();
    status = XML_Parse(builder.parser, text.data() + offset, static_cast<int>(piece),
                       last ? XML_TRUE : XML_FALSE);
    offset += piece;
  } while (status == XML_STATUS_OK && offset < text.size());

  // A stop of the builder's own also makes XML_Parse fail, so builder.error takes precedence over
  // expat's message. Line and column are where expat stopped.
  if (status != XML_STATUS_OK || !builder.error.empty()) {
    std::ostringstream why;
    why << sourceName << ": line " << XML_GetCurrentLineNumber(builder.parser) << ", column "
        << XML_GetCurrentColumnNumber(builder.parser) << ": ";
    if (!builder.error.empty()) {
      why << builder.error;
    } else {
      why << XML_ErrorString(XML_GetErrorCode(builder.parser));
    }
    throw Exception(why.str());
  }
  if (!builder.tree) throw Exception(sourceName + ": no root element");
  return std::move(builder.tree);
}

std::string BasicXmlTree::ToString() const {
  // The declaration always says UTF-8. AppendEscaped re-encodes stray bytes so that text and
  // values hold to it, while names are written as stored.
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  AppendElement(out, *root_, 0);
  return out;
}

void BasicXmlTree::SaveToFile(const std::string& path, mode_t mode) const {
  // ToString builds the whole document in memory before AtomicFileWriter writes it with `mode`.
  AtomicFileWriter::WriteFile(path, ToString(), mode);
}
