// BasicXMLParser -- callback walk over a tree read by BasicXmlTree.
#include "platform/xml_parser.h"

#include <sys/stat.h>

#include <cerrno>

BasicXMLParser::~BasicXMLParser() = default;

bool BasicXMLParser::parse(const std::string& path) {
  struct stat st;
  // Only a missing file returns false. When stat fails for another reason, such as EACCES, the
  // load below still runs and throws with its own reason.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return false;
  // The whole document is read and checked before the first callback, so a
  // malformed file never leaves a reader half filled.
  std::unique_ptr<BasicXmlTree> tree = BasicXmlTree::LoadFile(path, limits_);
  walk(*tree);
  return true;
}

void BasicXMLParser::parseString(const std::string& text, const std::string& sourceName) {
  std::unique_ptr<BasicXmlTree> tree = BasicXmlTree::LoadString(text, sourceName, limits_);
  walk(*tree);
}

void BasicXMLParser::walk(const BasicXmlTree& tree) { walkElement(*tree.getRoot(), 0); }

void BasicXMLParser::save(const BasicXmlTree& tree, const std::string& path) {
  tree.SaveToFile(path, 0644);
}

void BasicXMLParser::walkElement(const BasicXmlElement& element, unsigned level) {
  // Parent or leaf depends on child elements alone, not text. So <a>x</a> gets the leaf callbacks
  // plus onElementContents.
  const bool parent = element.childCount() > 0;
  const std::string& name = element.getName();
  if (parent) {
    onParentElementStart(level, name);
  } else {
    onLeafElementStart(level, name);
  }
  for (const auto& [attribute, value] : element.getAttributes())
    onAttribute(level, attribute, value);
  // Text is reported once, before any child, as the tree holds it: every piece of the element's
  // text joined, wherever those pieces stood among the children.
  if (!element.getText().empty()) onElementContents(level, name, element.getText());
  for (const auto& child : element.getChildren()) walkElement(*child, level + 1);
  if (parent) {
    onParentElementEnd(level, name);
  } else {
    onLeafElementEnd(level, name);
  }
}

// The defaults do nothing, so a reader overrides only the callbacks it needs.
void BasicXMLParser::onAttribute(unsigned, const std::string&, const std::string&) {}
void BasicXMLParser::onLeafElementStart(unsigned, const std::string&) {}
void BasicXMLParser::onElementContents(unsigned, const std::string&, const std::string&) {}
void BasicXMLParser::onParentElementStart(unsigned, const std::string&) {}
void BasicXMLParser::onParentElementEnd(unsigned, const std::string&) {}
void BasicXMLParser::onLeafElementEnd(unsigned, const std::string&) {}
