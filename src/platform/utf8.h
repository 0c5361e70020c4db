// UTF-8 checks shared by the message reader, the build-time message
// compiler and the code-set converter of the management interface.
#pragma once

#include <cstddef>
#include <cstdint>

// The length (1 to 4) of the well-formed UTF-8 sequence that starts at
// src[0], or 0 when the bytes there start none: overlong forms, surrogates,
// values above U+10FFFF and sequences cut at src[n) are not well-formed.
// `n` must be at least 1.
inline size_t Utf8SequenceLength(const unsigned char* src, size_t n) {
  static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  const unsigned char c = src[0];
  size_t extra;
  uint32_t cp;
  if (c < 0x80) {
    return 1;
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
    return 0;
  }
  if (n <= extra) return 0;
  for (size_t k = 1; k <= extra; ++k) {
    if ((src[k] & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (src[k] & 0x3f);
  }
  if (cp < kMin[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return extra + 1;
}

// True when src[0..n) is well-formed UTF-8.
inline bool IsUtf8(const unsigned char* src, size_t n) {
  for (size_t i = 0; i < n;) {
    const size_t length = Utf8SequenceLength(src + i, n - i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}
