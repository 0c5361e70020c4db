// PublicationRecord -- the record's text form: encoded lines closed by a
// digest, read back only when whole and clean.
#include "mirror/publication_record.h"

#include <charconv>
#include <sstream>

#include "foundation/http_root.h"
#include "foundation/md5.h"
#include "platform/exception.h"
#include "platform/string_util.h"

namespace {

// The first line: a record of another format is never taken for this one.
constexpr const char* kHeader = "qem-publication 1";

// Every byte outside the printable ASCII range, the blank and "%" become
// "%XX": a name from upstream may hold any byte, and must neither end its
// line nor split it into two fields.
std::string EncodeText(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte < 0x7f && byte != '%') {
      out += c;
      continue;
    }
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0f];
  }
  return out;
}

// The reverse of EncodeText; none for a text EncodeText cannot have made.
std::optional<std::string> DecodeText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte != '%') {
      if (byte <= 0x20 || byte >= 0x7f) return std::nullopt;
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexDigitValue(text[i + 1]);
    const int low = HexDigitValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// A path that names one place one way: absolute, no empty, "." or ".."
// component, not "/" itself (the same rule as for the HTTP root), and no
// zero byte, which the system would take for its end.
bool IsCleanAbsolutePath(const std::string& path) {
  return !path.empty() && path.find('\0') == std::string::npos && path.back() != '/' &&
         HttpRoot::IsCleanRoot(path);
}

// A path that stays inside the tree it is joined to.
bool IsCleanRelativePath(const std::string& path) {
  return !path.empty() && path.front() != '/' && IsCleanAbsolutePath("/" + path);
}

bool ParseNumber(const std::string& text, int64_t& value) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && stop == end && !text.empty();
}

// The fields of `line` separated by single blanks.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t blank = line.find(' ', start);
    out.push_back(line.substr(start, blank - start));
    if (blank == std::string::npos) return out;
    start = blank + 1;
  }
}

}  // namespace

std::string PublicationRecord::Encode() const {
  std::string text = std::string(kHeader) + "\ntarget " + EncodeText(target) + "\n";
  for (const PublishedFile& file : files) {
    text += "file " + std::to_string(file.size) + " " + std::to_string(file.modifiedNs) + " " +
            EncodeText(file.relative) + "\n";
    if (text.size() > kMaxBytes) break;
  }
  if (state) text += "state " + EncodeText(*state) + "\n";
  text += "end " + getMD5Hex(text) + "\n";
  if (text.size() > kMaxBytes) {
    throw Exception("The record of the publication into " + target + " would be longer than " +
                    std::to_string(kMaxBytes) + " bytes");
  }
  return text;
}

std::optional<PublicationRecord> PublicationRecord::Decode(const std::string& text,
                                                           std::string& why) {
  // The digest first: nothing of a record cut short or changed is looked at.
  const size_t last = text.size() >= 2 ? text.rfind('\n', text.size() - 2) : std::string::npos;
  if (text.empty() || text.back() != '\n' || last == std::string::npos ||
      text.compare(last + 1, 4, "end ") != 0) {
    why = "it has no end line (cut short)";
    return std::nullopt;
  }
  const std::string body = text.substr(0, last + 1);
  if (text.substr(last + 5, text.size() - last - 6) != getMD5Hex(body)) {
    why = "its digest does not match its content";
    return std::nullopt;
  }
  PublicationRecord record;
  std::istringstream lines(body);
  std::string line;
  int number = 0;
  const auto refuse = [&](const std::string& reason) {
    why = "line " + std::to_string(number) + " " + reason;
    return std::nullopt;
  };
  bool haveTarget = false;
  while (std::getline(lines, line)) {
    ++number;
    if (number == 1) {
      if (line != kHeader) return refuse("is not \"" + std::string(kHeader) + "\"");
      continue;
    }
    const std::vector<std::string> fields = Fields(line);
    const std::string& kind = fields[0];
    // Each kind in its place: the target once, then the files, then the state.
    if (kind == "target" && fields.size() == 2 && number == 2) {
      const std::optional<std::string> target = DecodeText(fields[1]);
      if (!target || !IsCleanAbsolutePath(*target)) {
        return refuse("names no clean absolute served tree");
      }
      record.target = *target;
      haveTarget = true;
    } else if (kind == "file" && fields.size() == 4 && haveTarget && !record.state) {
      PublishedFile file;
      const std::optional<std::string> relative = DecodeText(fields[3]);
      if (!ParseNumber(fields[1], file.size) || !ParseNumber(fields[2], file.modifiedNs) ||
          !relative || !IsCleanRelativePath(*relative)) {
        return refuse("names no file inside the tree");
      }
      file.relative = *relative;
      record.files.push_back(std::move(file));
    } else if (kind == "state" && fields.size() == 2 && haveTarget && !record.state) {
      record.state = DecodeText(fields[1]);
      if (!record.state) return refuse("holds no state");
    } else {
      return refuse("is not one of a record");
    }
  }
  if (!haveTarget) {
    why = "it names no served tree";
    return std::nullopt;
  }
  return record;
}
