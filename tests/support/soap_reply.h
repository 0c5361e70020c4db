// Reading SOAP replies in tests: element texts, escaping, and faults with
// the code the listener puts into their detail.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// The text between <tag> and </tag> (the first one), or "<none>".
inline std::string Element(const std::string& xml, const std::string& tag) {
  const std::string open = "<" + tag + ">";
  const size_t begin = xml.find(open);
  if (begin == std::string::npos) return "<none>";
  const size_t end = xml.find("</" + tag + ">", begin);
  return xml.substr(begin + open.size(), end - begin - open.size());
}

// Every text of a <tag> element, in order; an empty element (<tag/>)
// gives "".
inline std::vector<std::string> Elements(const std::string& xml, const std::string& tag) {
  std::vector<std::string> out;
  const std::string open = "<" + tag;
  for (size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at + 1)) {
    const size_t after = at + open.size();
    if (xml.compare(after, 2, "/>") == 0) {
      out.emplace_back();
    } else if (xml.compare(after, 1, ">") == 0) {
      const size_t end = xml.find("</" + tag + ">", after);
      out.push_back(xml.substr(after + 1, end - after - 1));
    }
  }
  return out;
}

// `text` with the three characters that XML text escapes escaped.
inline std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '&') {
      out += "&amp;";
    } else {
      out += c;
    }
  }
  return out;
}

inline bool IsFault(const std::string& reply) {
  return reply.find("<SOAP-ENV:Fault>") != std::string::npos;
}

// The fault's text and code ("" and 0 for an answer that is no fault).
inline std::pair<std::string, int> Fault(const std::string& reply) {
  if (!IsFault(reply)) return {"", 0};
  const std::string code = Element(reply, "code");
  return {Element(reply, "faultstring"), code == "<none>" ? 0 : std::stoi(code)};
}

}  // namespace testsupport
