// request_xml_check.h -- the shape check of a request's XML before the SOAP runtime reads it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Bounds on the shape of one request's XML.
struct RequestXmlLimits {
  // Deepest element nesting; the root element is level 1.
  unsigned int max_depth = 64;
  // Attributes of one start tag, namespace declarations included.
  size_t max_attributes_per_element = 64;
  // Different attribute names in the whole request. The runtime keeps one
  // entry per name it has met and walks them all at every element it reads,
  // so its work grows with this number times the number of elements; a name
  // repeated on many elements (xsi:type on every item) costs nothing more.
  size_t max_attribute_names = 128;
};

enum class RequestXmlFault {
  kNone,
  kMalformed,              // not well-formed XML of the accepted form (below)
  kUnfinished,             // the text ends before the root element is closed
  kTooDeep,                // nesting beyond max_depth
  kTooManyAttributes,      // one element beyond max_attributes_per_element
  kTooManyAttributeNames,  // the request beyond max_attribute_names
  kNulCharacter,           // a NUL in an element's text or an attribute value (below)
};

struct RequestXmlShape {
  RequestXmlFault fault = RequestXmlFault::kNone;
  // The namespace URI that the root element's start tag binds to the root's
  // own prefix (or the default namespace when it has none), as written;
  // empty when the start tag declares none or was not read whole. Set also
  // when a fault comes later in the text.
  std::string root_namespace;
  // kNulCharacter: the name of the element whose text, CDATA or attribute
  // value holds the NUL, as written, cut to at most 40 bytes.
  std::string nul_element;
};

// Checks `xml` (a whole request body) in one pass, linear in its size.
// Accepted is well-formed XML in the form that this check and the SOAP
// runtime tokenize alike, so that what is counted here is what the runtime
// reads: an optional UTF-8 byte order mark; an optional XML declaration
// first, whose encoding (the runtime's rule: "iso-8859-*" or "latin*", any
// case) decides whether the text must be UTF-8; then one root element with
// comments, processing instructions and blanks around it. Comments hold no
// "--"; processing instructions end at their first "?", which must be
// followed by ">"; no document type declaration; no blank after "<"; names
// of letters, digits, "_", ":", ".", "-" and non-ASCII bytes; attribute
// values quoted and without "<"; every "&" starts a reference of at most six
// characters closed by ";" (the runtime reads no further); CDATA sections
// only inside the root; end tags that match their start tags; no NUL byte.
// A NUL in an element's text, CDATA or attribute value, as a byte or as a
// reference that the runtime reads as 0 ("&#0;", but also "&#;", "&#x;" and
// "&#q;", whose digits it reads with strtol), is kNulCharacter: the runtime
// would cut the text there and hand the rest of the request a shorter
// value. Returns the first fault found and the root's namespace.
RequestXmlShape CheckRequestXml(std::string_view xml, const RequestXmlLimits& limits);

// The fault text a client is answered with for `shape`'s fault (kNone: "");
// kNulCharacter names the element.
std::string DescribeRequestXmlFault(const RequestXmlShape& shape, const RequestXmlLimits& limits);
