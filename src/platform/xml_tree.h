// BasicXmlTree and BasicXmlElement -- the one small XML element tree of the
// system: read from a file or a string (over expat), walked, built and saved.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/noncopyable.h"

// Bounds on what a reader accepts, so a hostile or broken file cannot make
// the process take unbounded memory or stack. Exceeding one fails the read.
struct XmlLimits {
  size_t maxBytes = 32u << 20;    // size of the whole document
  unsigned maxDepth = 64;         // nesting of elements; the root is depth 1
  size_t maxElements = 1u << 20;  // elements in the whole document
};

// One element: a name, attributes in document order, the element's own text
// (all character data directly inside it, concatenated, as written; blanks
// only between child elements are layout and read as no text) and its child
// elements in document order. Children are owned by their parent.
class BasicXmlElement : private noncopyable {
 public:
  using Attribute = std::pair<std::string, std::string>;

  // An element named `name`. Throws Exception when `name` is no XML name.
  explicit BasicXmlElement(const std::string& name);
  ~BasicXmlElement();

  const std::string& getName() const { return name_; }

  // The element's own text, empty when it has none.
  const std::string& getText() const { return text_; }
  void setText(const std::string& text) { text_ = text; }
  void appendText(const std::string& text) { text_ += text; }

  // Appends a new child named `name` and answers it; the child lives as long
  // as this element. Throws Exception when `name` is no XML name.
  BasicXmlElement* addChild(const std::string& name);

  // Sets attribute `name` to `value`: replaces the value of an attribute of
  // that name, else appends one. Throws Exception when `name` is no XML name.
  void addAttribute(const std::string& name, const std::string& value);

  // True when an attribute `name` (exact case) exists.
  bool hasAttribute(const std::string& name) const;

  // The value of attribute `name` (exact case); empty text when absent.
  std::string getAttribute(const std::string& name) const;

  // Removes attribute `name`; false when there was none.
  bool removeAttribute(const std::string& name);

  const std::vector<Attribute>& getAttributes() const { return attributes_; }

  // Children in document order.
  size_t childCount() const { return children_.size(); }
  BasicXmlElement* getChild(size_t index) const { return children_.at(index).get(); }
  const std::vector<std::unique_ptr<BasicXmlElement>>& getChildren() const { return children_; }

  // The first child named `name` (exact case), or null.
  BasicXmlElement* findChild(const std::string& name) const;

  // Every child named `name` (exact case), in document order.
  std::vector<BasicXmlElement*> findChildren(const std::string& name) const;

  // Removes and destroys the child `child`; false when it is no child of
  // this element. Pointers to it and below it become invalid.
  bool removeChild(const BasicXmlElement* child);

  // True when `name` may be used as an element or attribute name: a letter,
  // "_", ":" or a non-ASCII byte first, then also digits, "-" and ".".
  static bool IsValidName(const std::string& name);

 private:
  std::string name_;
  std::string text_;
  std::vector<Attribute> attributes_;
  std::vector<std::unique_ptr<BasicXmlElement>> children_;
};

// A document: one root element. Reading never loads external entities and
// refuses entity declarations; it honours the document's declared encoding
// (UTF-8, UTF-16, ISO-8859-1 or US-ASCII; another one fails the read as
// "unknown encoding"), and texts arrive as UTF-8 whatever it was. Writing is
// always UTF-8.
class BasicXmlTree : private noncopyable {
 public:
  // A tree whose root element is named `rootName`.
  explicit BasicXmlTree(const std::string& rootName);
  ~BasicXmlTree();

  BasicXmlElement* getRoot() { return root_.get(); }
  const BasicXmlElement* getRoot() const { return root_.get(); }

  // Reads the file at `path`. Throws Exception naming the file when it
  // cannot be read, breaks `limits` or is no well-formed XML (the text gives
  // line, column and expat's description). A missing file throws as well;
  // callers that accept one test for it first.
  static std::unique_ptr<BasicXmlTree> LoadFile(const std::string& path,
                                                const XmlLimits& limits = XmlLimits());

  // Reads a document from `text`; `sourceName` names it in error texts.
  // Throws Exception as LoadFile.
  static std::unique_ptr<BasicXmlTree> LoadString(const std::string& text,
                                                  const std::string& sourceName = "XML text",
                                                  const XmlLimits& limits = XmlLimits());

  // The document as UTF-8 text with an XML declaration, two blanks of
  // indentation per level. Bytes that are not valid UTF-8 are taken as
  // Latin-1 and converted, and control characters XML cannot carry are
  // dropped, so the text always reads back; tab, line feed and carriage
  // return in values are kept as character references.
  std::string ToString() const;

  // Writes ToString() to `path` through AtomicFileWriter with `mode`: the
  // old file stays whole until the new one is complete on disk. Throws
  // Exception on failure.
  void SaveToFile(const std::string& path, mode_t mode = 0644) const;

 private:
  std::unique_ptr<BasicXmlElement> root_;
};
