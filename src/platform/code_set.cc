// CvtUtf8ToLocal -- UTF-8 passes through; stray bytes are read as Latin-1.
#include "platform/code_set.h"

#include <cstring>

#include "platform/utf8.h"

CvtUtf8ToLocal::CvtUtf8ToLocal(const char* text, bool toUtf8) {
  if (text == nullptr) return;
  const size_t n = std::strlen(text);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  if (!toUtf8 || IsUtf8(bytes, n)) {
    text_.assign(text, n);
    return;
  }
  text_.reserve(n + n / 2);
  for (size_t i = 0; i < n;) {
    const size_t length = Utf8SequenceLength(bytes + i, n - i);
    if (length > 0) {
      text_.append(text + i, length);
      i += length;
      continue;
    }
    // A byte outside any sequence: the Latin-1 character of that value.
    const unsigned char c = bytes[i++];
    text_ += static_cast<char>(0xc0 | (c >> 6));
    text_ += static_cast<char>(0x80 | (c & 0x3f));
  }
}
