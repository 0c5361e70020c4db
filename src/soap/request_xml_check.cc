// request_xml_check.cc -- one linear pass over a request's XML: form, nesting, attributes, root namespace.
//
// The runtime's reader has quirks (a processing instruction ends at its
// first "?", a reference swallows up to seven bytes, an incomplete UTF-8
// sequence swallows the bytes behind its lead byte). Text that would make it
// and this check see different tags is refused here, so that the counts
// below are the runtime's.
#include "soap/request_xml_check.h"

#include <cstdlib>
#include <unordered_set>
#include <vector>

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kCommentOpen = "<!--";
constexpr std::string_view kCdataOpen = "<![CDATA[";
// The runtime reads at most this many characters of a reference, ";" included.
constexpr size_t kReferenceReadLimit = 7;
// The runtime looks at this many characters of a processing instruction.
constexpr size_t kPiBufferLimit = 63;
// A fault names an element by at most this many bytes of its name.
constexpr size_t kShownNameBytes = 40;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsNameStart(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u == ':' || u >= 0x80;
}

bool IsNameChar(char c) {
  return IsNameStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool IsReferenceChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#';
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// True when the runtime reads the reference `text` (between "&" and ";") as
// the character 0: it reads the digits behind "#" (or "#x") with strtol,
// which makes 0 of no digits at all ("&#;", "&#q;") as of "&#0;". Named
// references are never 0 to it.
bool ReadsAsNul(std::string_view text) {
  if (text.empty() || text[0] != '#') return false;
  const bool hex = text.size() > 1 && (text[1] == 'x' || text[1] == 'X');
  const std::string digits(text.substr(hex ? 2 : 1));
  return std::strtol(digits.c_str(), nullptr, hex ? 16 : 10) == 0;
}

// At most kShownNameBytes of `name`, never ending inside a UTF-8 sequence.
std::string ShownName(std::string_view name) {
  if (name.size() <= kShownNameBytes) return std::string(name);
  size_t keep = kShownNameBytes;
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return std::string(name.substr(0, keep)) + "...";
}

// True when every multi-byte sequence is whole: the runtime takes the bytes
// behind a lead byte as part of its character without looking at them, so
// a cut sequence would hide a quote or a "<" from it.
bool Utf8SequencesComplete(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0xC0) continue;  // ASCII, or a stray continuation byte read alone
    if (i + 1 >= text.size() || (static_cast<unsigned char>(text[i + 1]) & 0xC0) != 0x80) {
      continue;  // the runtime reads a lead byte without continuation alone
    }
    const size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : lead < 0xFC ? 5 : 6;
    for (size_t k = 2; k < length; ++k) {
      if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        return false;
      }
    }
    i += length - 1;
  }
  return true;
}

// The runtime's reading of an XML declaration's content: Latin-1 when its
// encoding starts with "iso-8859-" or "latin" (any case).
bool DeclaresLatin(std::string_view content) {
  std::string buffer(content.substr(0, kPiBufferLimit));
  for (char& c : buffer) {
    if (c > 0 && c <= ' ') c = ' ';
  }
  const size_t at = buffer.find(" encoding=");
  if (at == std::string::npos || at + 10 >= buffer.size()) return false;
  const std::string_view value = std::string_view(buffer).substr(at + 11);  // past the quote
  return StartsWithNoCase(value, "iso-8859-") || StartsWithNoCase(value, "latin");
}

// True when a processing instruction's content is an XML declaration to the
// runtime (it switches the encoding on it).
bool IsXmlDeclaration(std::string_view content) {
  if (content.size() < 4 || content.substr(0, 3) != "xml") return false;
  return content[3] > 0 && content[3] <= ' ';
}

class Scanner {
 public:
  Scanner(std::string_view xml, const RequestXmlLimits& limits) : xml_(xml), limits_(limits) {}

  RequestXmlShape Run() {
    RequestXmlShape shape;
    shape.fault = Document();
    shape.root_namespace = root_namespace_;
    shape.nul_element = nul_element_;
    return shape;
  }

 private:
  using Fault = RequestXmlFault;

  bool AtEnd() const { return pos_ >= xml_.size(); }
  bool Starts(std::string_view s) const { return xml_.substr(pos_, s.size()) == s; }
  // True when the rest of the text is a beginning of `s` (cut short inside it).
  bool CutInside(std::string_view s) const {
    return xml_.size() - pos_ < s.size() && s.substr(0, xml_.size() - pos_) == xml_.substr(pos_);
  }
  bool SkipBlanks() {
    const size_t from = pos_;
    while (!AtEnd() && IsBlank(xml_[pos_])) ++pos_;
    return pos_ > from;
  }
  std::string_view Name() {
    const size_t from = pos_;
    while (!AtEnd() && IsNameChar(xml_[pos_])) ++pos_;
    return xml_.substr(from, pos_ - from);
  }

  Fault Document() {
    if (Starts(kByteOrderMark)) pos_ += kByteOrderMark.size();
    SkipBlanks();
    bool latin = false;
    if (Starts("<?")) {
      if (Fault f = Pi(true); f != Fault::kNone) return f;
      latin = IsXmlDeclaration(pi_) && DeclaresLatin(pi_);
    }
    if (!latin && !Utf8SequencesComplete(xml_)) return Fault::kMalformed;
    while (!AtEnd()) {
      const char c = xml_[pos_];
      Fault f = Fault::kNone;
      if (c == '<') {
        f = Markup();
      } else if (open_.empty()) {
        if (!IsBlank(c)) return Fault::kMalformed;  // text outside the root
        ++pos_;
      } else if (c == '&') {
        f = Reference(open_.back());
      } else if (c == '\0') {
        return NulIn(open_.back());
      } else {
        ++pos_;
      }
      if (f != Fault::kNone) return f;
    }
    return root_done_ && open_.empty() ? Fault::kNone : Fault::kUnfinished;
  }

  Fault Markup() {
    if (pos_ + 1 >= xml_.size()) return Fault::kUnfinished;
    const char next = xml_[pos_ + 1];
    if (next == '!') {
      if (Starts(kCommentOpen)) return Comment();
      if (Starts(kCdataOpen) && !open_.empty()) return Cdata();
      return CutInside(kCommentOpen) || CutInside(kCdataOpen) ? Fault::kUnfinished
                                                              : Fault::kMalformed;
    }
    if (next == '?') return Pi(false);
    if (next == '/') return open_.empty() ? Fault::kMalformed : EndTag();
    if (root_done_) return Fault::kMalformed;  // a second root element
    return StartTag();
  }

  // "<!--" up to the first "--", which must close it.
  Fault Comment() {
    const size_t dashes = xml_.find("--", pos_ + kCommentOpen.size());
    if (dashes == std::string_view::npos || dashes + 2 >= xml_.size()) return Fault::kUnfinished;
    if (xml_[dashes + 2] != '>' || HoldsNul(pos_, dashes)) return Fault::kMalformed;
    pos_ = dashes + 3;
    return Fault::kNone;
  }

  Fault Cdata() {
    const size_t end = xml_.find("]]>", pos_ + kCdataOpen.size());
    if (end == std::string_view::npos) return Fault::kUnfinished;
    if (HoldsNul(pos_, end)) return NulIn(open_.back());
    pos_ = end + 3;
    return Fault::kNone;
  }

  // "<?" up to the first "?", which must be followed by ">". Only the
  // declaration at the start may be an XML declaration.
  Fault Pi(bool declarationAllowed) {
    const size_t question = xml_.find('?', pos_ + 2);
    if (question == std::string_view::npos || question + 1 >= xml_.size()) {
      return Fault::kUnfinished;
    }
    if (xml_[question + 1] != '>' || HoldsNul(pos_, question)) return Fault::kMalformed;
    pi_ = xml_.substr(pos_ + 2, question - pos_ - 2);
    if (!declarationAllowed && IsXmlDeclaration(pi_)) return Fault::kMalformed;
    pos_ = question + 2;
    return Fault::kNone;
  }

  // "&" and at most six reference characters closed by ";", in the text or
  // an attribute value of `element`.
  Fault Reference(std::string_view element) {
    size_t i = pos_ + 1;
    while (i < xml_.size() && i - pos_ < kReferenceReadLimit && IsReferenceChar(xml_[i])) ++i;
    if (i >= xml_.size()) return Fault::kUnfinished;
    if (xml_[i] != ';' || i == pos_ + 1) return Fault::kMalformed;
    if (ReadsAsNul(xml_.substr(pos_ + 1, i - pos_ - 1))) return NulIn(element);
    pos_ = i + 1;
    return Fault::kNone;
  }

  Fault EndTag() {
    pos_ += 2;
    const std::string_view name = Name();
    SkipBlanks();
    if (AtEnd()) return Fault::kUnfinished;
    if (name != open_.back() || xml_[pos_] != '>') return Fault::kMalformed;
    ++pos_;
    open_.pop_back();
    if (open_.empty()) root_done_ = true;
    return Fault::kNone;
  }

  Fault StartTag() {
    ++pos_;
    if (AtEnd()) return Fault::kUnfinished;
    if (!IsNameStart(xml_[pos_])) return Fault::kMalformed;
    const std::string_view name = Name();
    const bool root = open_.empty();
    size_t attributes = 0;
    for (;;) {
      const bool blank = SkipBlanks();
      if (AtEnd()) return Fault::kUnfinished;
      const char c = xml_[pos_];
      if (c == '>') {
        ++pos_;
        if (open_.size() + 1 > limits_.max_depth) return Fault::kTooDeep;
        open_.push_back(name);
        return Fault::kNone;
      }
      if (c == '/') {
        if (pos_ + 1 >= xml_.size()) return Fault::kUnfinished;
        if (xml_[pos_ + 1] != '>') return Fault::kMalformed;
        pos_ += 2;
        if (root) root_done_ = true;
        return Fault::kNone;
      }
      if (!blank || !IsNameStart(c)) return Fault::kMalformed;
      if (++attributes > limits_.max_attributes_per_element) return Fault::kTooManyAttributes;
      if (Fault f = Attribute(root, name); f != Fault::kNone) return f;
    }
  }

  // name = "value" (or 'value'); notes the root's namespace declaration.
  Fault Attribute(bool root, std::string_view element) {
    const std::string_view name = Name();
    names_.insert(name);
    if (names_.size() > limits_.max_attribute_names) return Fault::kTooManyAttributeNames;
    SkipBlanks();
    if (AtEnd()) return Fault::kUnfinished;
    if (xml_[pos_] != '=') return Fault::kMalformed;
    ++pos_;
    SkipBlanks();
    if (AtEnd()) return Fault::kUnfinished;
    const char quote = xml_[pos_];
    if (quote != '"' && quote != '\'') return Fault::kMalformed;
    const size_t start = ++pos_;
    while (!AtEnd() && xml_[pos_] != quote) {
      const char c = xml_[pos_];
      if (c == '<') return Fault::kMalformed;
      if (c == '\0') return NulIn(element);
      if (c == '&') {
        if (Fault f = Reference(element); f != Fault::kNone) return f;
      } else {
        ++pos_;
      }
    }
    if (AtEnd()) return Fault::kUnfinished;
    const std::string_view value = xml_.substr(start, pos_ - start);
    ++pos_;
    if (root && DeclaresOwnNamespace(name, element)) root_namespace_ = std::string(value);
    return Fault::kNone;
  }

  bool HoldsNul(size_t from, size_t to) const {
    return xml_.substr(from, to - from).find('\0') != std::string_view::npos;
  }

  Fault NulIn(std::string_view element) {
    nul_element_ = ShownName(element);
    return Fault::kNulCharacter;
  }

  // True when attribute `name` declares the namespace of `element`'s prefix.
  static bool DeclaresOwnNamespace(std::string_view name, std::string_view element) {
    const size_t colon = element.find(':');
    if (colon == std::string_view::npos) return name == "xmlns";
    return name.substr(0, 6) == "xmlns:" && name.substr(6) == element.substr(0, colon);
  }

  std::string_view xml_;
  const RequestXmlLimits& limits_;
  size_t pos_ = 0;
  std::vector<std::string_view> open_;          // names of the open elements, outermost first
  std::unordered_set<std::string_view> names_;  // attribute names met so far
  bool root_done_ = false;
  std::string_view pi_;  // content of the last processing instruction
  std::string root_namespace_;
  std::string nul_element_;  // see RequestXmlShape
};

}  // namespace

RequestXmlShape CheckRequestXml(std::string_view xml, const RequestXmlLimits& limits) {
  return Scanner(xml, limits).Run();
}

std::string DescribeRequestXmlFault(const RequestXmlShape& shape, const RequestXmlLimits& limits) {
  switch (shape.fault) {
    case RequestXmlFault::kNone:
      return "";
    case RequestXmlFault::kMalformed:
      return "The request is not well-formed XML";
    case RequestXmlFault::kUnfinished:
      return "The request's XML ends before its root element is closed";
    case RequestXmlFault::kTooDeep:
      return "The request's XML is nested deeper than " + std::to_string(limits.max_depth) +
             " levels";
    case RequestXmlFault::kTooManyAttributes:
      return "An element of the request has more than " +
             std::to_string(limits.max_attributes_per_element) + " attributes";
    case RequestXmlFault::kTooManyAttributeNames:
      return "The request uses more than " + std::to_string(limits.max_attribute_names) +
             " different attribute names";
    case RequestXmlFault::kNulCharacter:
      return "The element \"" + shape.nul_element +
             "\" of the request holds a NUL character, at which its text would be cut; no value "
             "may hold one";
  }
  return "";
}
