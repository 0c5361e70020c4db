// Text and number helpers.
#include "platform/string_util.h"

#include <cstdint>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace {

// Besides space, tab, CR and LF, vertical tab and form feed also count as blanks.
const char kBlanks[] = " \t\r\n\v\f";

// Only ASCII A-Z change, independent of the locale; all other bytes, including those of UTF-8
// sequences, pass through unchanged.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// `chars` is a set of characters, not a sequence; the trailing side is trimmed first, and when
// every character is in the set the text becomes empty and the leading step has nothing left to
// remove.
std::string& erase_trails(std::string& text, const std::string& chars, int mode) {
  if (mode & kTrimTrailing) {
    size_t end = text.find_last_not_of(chars);
    text.erase(end == std::string::npos ? 0 : end + 1);
  }
  if (mode & kTrimLeading) {
    size_t begin = text.find_first_not_of(chars);
    text.erase(0, begin == std::string::npos ? text.size() : begin);
  }
  return text;
}

std::string& trim(std::string& text, int mode) { return erase_trails(text, kBlanks, mode); }

std::string get_trim(const std::string& text, int mode) {
  std::string copy = text;
  return trim(copy, mode);
}

std::string& lower(std::string& text) {
  for (char& c : text) c = AsciiLower(c);
  return text;
}

std::string getLower(const std::string& text) {
  std::string copy = text;
  return lower(copy);
}

bool StringCompareNoCase(const std::string& a, const std::string& b) {
  // Texts of different lengths are unequal at once; equal-length texts compare by ASCII case
  // folding only.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool ConstantTimeEquals(const std::string& a, const std::string& b) {
  // Every byte of the longer text is visited and the differences are only
  // ORed together, so no early exit reveals a matching prefix.
  const size_t length = a.size() > b.size() ? a.size() : b.size();
  // A length difference alone already makes the result false, so "ab" and "ab\0" differ even
  // though the padded bytes compare equal.
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    difference |= static_cast<unsigned char>(x ^ y);
  }
  return difference == 0;
}

int string_replace(std::string& text, const std::string& from, const std::string& to,
                   size_t start) {
  // An empty pattern would match at every position, so it changes nothing and returns 0.
  if (from.empty()) return 0;
  int count = 0;
  size_t pos = start;
  // A start past the end finds nothing; because the search resumes behind the inserted text,
  // replacing "a" by "aa" in "aa" gives "aaaa" and 2 rather than looping forever.
  while (pos < text.size() && (pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();  // never rescan the replacement itself
    ++count;
  }
  return count;
}

long long Str2Num(const std::string& text) {
  if (text.empty()) return 0;
  // Clearing errno first means a nonzero errno afterwards, such as ERANGE on overflow, comes from
  // this conversion.
  errno = 0;
  // strtoll clamps to LLONG_MIN/LLONG_MAX on overflow and gives 0 when no
  // digits lead, which is exactly the documented contract.
  return std::strtoll(text.c_str(), nullptr, 10);
}

char* _itoa(int value, char* buffer, int radix) {
  if (radix < 2 || radix > 36) {
    buffer[0] = '\0';
    return buffer;
  }
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // Only radix 10 shows a sign; in any other radix a negative value prints its unsigned bit
  // pattern, e.g. -1 in radix 16 gives "ffffffff".
  bool negative = radix == 10 && value < 0;
  // Work unsigned so that INT_MIN has no overflow.
  unsigned int magnitude =
      negative ? 0u - static_cast<unsigned int>(value) : static_cast<unsigned int>(value);
  char reversed[34];
  int n = 0;
  // The do-while loop emits at least one digit, so 0 becomes "0".
  do {
    reversed[n++] = kDigits[magnitude % static_cast<unsigned int>(radix)];
    magnitude /= static_cast<unsigned int>(radix);
  } while (magnitude != 0);
  int out = 0;
  if (negative) buffer[out++] = '-';
  while (n > 0) buffer[out++] = reversed[--n];
  buffer[out] = '\0';
  return buffer;
}

std::string getLocalizedString(const std::string& text, const std::string& language,
                               const std::string& separator) {
  if (separator.empty()) return text;
  std::vector<std::string> entries;
  // Splitting keeps empty pieces, so "a||b" yields three entries.
  for (size_t pos = 0;;) {
    size_t next = text.find(separator, pos);
    entries.push_back(text.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    if (next == std::string::npos) break;
    pos = next + separator.size();
  }
  // A language entry is "xx=text" with a short alphabetic (or xx_YY) code.
  auto codeOf = [](const std::string& entry) -> std::string {
    size_t eq = entry.find('=');
    // An '=' at position 2 to 5 allows codes such as "de" or "pt_BR"; a piece like "a=b" or "x1=y"
    // counts as untagged default text.
    if (eq == std::string::npos || eq < 2 || eq > 5) return "";
    for (size_t i = 0; i < eq; ++i) {
      if (!std::isalpha(static_cast<unsigned char>(entry[i])) && entry[i] != '_' && entry[i] != '-')
        return "";
    }
    return entry.substr(0, eq);
  };
  bool anyTagged = false;
  const std::string* firstDefault = nullptr;
  for (const std::string& entry : entries) {
    std::string code = codeOf(entry);
    if (code.empty()) {
      if (!firstDefault) firstDefault = &entry;
      continue;
    }
    anyTagged = true;
    // The code is compared whole and without regard to case, and the first match wins, so "de"
    // does not select "de_AT=...".
    if (StringCompareNoCase(code, language)) return entry.substr(code.size() + 1);
  }
  if (!anyTagged) return text;
  if (firstDefault) return *firstDefault;
  // Here every entry is tagged, so the first entry's text is returned; e.g. "de=Hallo|en=Hello|Hi"
  // with separator "|" and language "fr" gives "Hi", and without the "Hi" piece it gives "Hallo".
  return entries.front().substr(codeOf(entries.front()).size() + 1);
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int32_t Str2Int32(const std::string& text) {
  const long long value = Str2Num(text);
  // Str2Num has already clamped at the 64-bit limits; this narrows the result further to the int32
  // range.
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}
