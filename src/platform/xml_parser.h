// BasicXMLParser -- reads an XML document and reports its elements through
// virtual callbacks, depth-first in document order; also saves a tree.
#pragma once

#include <string>

#include "platform/xml_tree.h"

// A reader derives from this class and overrides the callbacks it needs.
// For each element, in document order: the start callback (parent when the
// element has child elements, leaf otherwise), one onAttribute per attribute
// in document order, onElementContents when the element has text, then its
// children, then the matching end callback. `level` is 0 for the root, 1 for
// its children, and so on. Names and values arrive as written, in UTF-8
// whatever encoding the document declares (see BasicXmlTree). An exception
// thrown by a callback ends the walk and leaves parse.
class BasicXMLParser {
 public:
  BasicXMLParser() = default;
  virtual ~BasicXMLParser();

  // Reads the file at `path` and walks it. Returns false, calling nothing,
  // when the file does not exist; throws Exception when it cannot be read,
  // breaks the limits or is malformed (before any callback runs).
  virtual bool parse(const std::string& path);

  // Walks the document in `text`; throws Exception as parse.
  void parseString(const std::string& text, const std::string& sourceName = "XML text");

  // Walks a tree already in memory.
  void walk(const BasicXmlTree& tree);

  // Writes `tree` to `path` (BasicXmlTree::SaveToFile with mode 0644).
  // Throws Exception on failure; the old file then stays whole.
  static void save(const BasicXmlTree& tree, const std::string& path);

  // Limits used by parse and parseString; the defaults of XmlLimits.
  void setLimits(const XmlLimits& limits) { limits_ = limits; }

 protected:
  virtual void onAttribute(unsigned level, const std::string& name, const std::string& value);
  virtual void onLeafElementStart(unsigned level, const std::string& name);
  virtual void onElementContents(unsigned level, const std::string& name, const std::string& text);
  virtual void onParentElementStart(unsigned level, const std::string& name);
  virtual void onParentElementEnd(unsigned level, const std::string& name);
  virtual void onLeafElementEnd(unsigned level, const std::string& name);

 private:
  void walkElement(const BasicXmlElement& element, unsigned level);

  XmlLimits limits_;
};
