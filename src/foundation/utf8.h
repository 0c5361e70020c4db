// IsUtf8 -- the one check for well-formed UTF-8 text, shared by the message
// reader and the build-time message compiler.
#pragma once

#include <cstddef>
#include <cstdint>

// True when src[0..n) is well-formed UTF-8: no overlong forms, surrogates or
// values above U+10FFFF, and no sequence cut at the end.
inline bool IsUtf8(const unsigned char* src, size_t n) {
  static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  size_t i = 0;
  while (i < n) {
    const unsigned char c = src[i];
    size_t extra;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      extra = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((src[i + k] & 0xc0) != 0x80) return false;
      cp = cp << 6 | (src[i + k] & 0x3f);
    }
    if (cp < kMin[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}
