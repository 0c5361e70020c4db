// EncodeStringA / DecodeStringA: hexadecimal XOR obfuscation of stored
// passwords (see the header: not encryption).
#include "platform/string_codec.h"
#include "platform/string_util.h"

#include <cstring>

#include "platform/exception.h"

namespace {

// The key stream: a 32-bit xorshift generator seeded from the 24-bit key,
// so every key gives its own stream and byte i depends on the key only.
void KeyStream(uint32_t key, unsigned char* out, int n) {
  // Only the low 24 bits of the key count, so keys that differ only above bit 23 produce the same
  // stream.
  uint32_t state = (key & 0xFFFFFFu) * 2654435761u + 0x9E3779B9u;
  // A xorshift state of zero would stay zero on every step and give a stream of zero bytes, so
  // that one case starts from a fixed nonzero state instead.
  if (state == 0) state = 0x6D2B79F5u;
  for (int i = 0; i < n; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // Each stream byte is the top 8 bits of the state after the three shift steps.
    out[i] = static_cast<unsigned char>(state >> 24);
  }
}

}  // namespace

std::string EncodeStringA(const std::string& text, uint32_t key) {
  // Exactly 50 bytes is still accepted; such a text fills the whole block and carries no
  // terminating zero.
  if (text.size() > static_cast<size_t>(kEncodedStringMaxText)) {
    throw Exception("The text to encode is longer than " + std::to_string(kEncodedStringMaxText) +
                    " bytes");
  }
  // The decoder stops at the first zero byte, so a zero inside the text would cut it short when
  // read back.
  if (text.find('\0') != std::string::npos) {
    throw Exception("The text to encode holds a zero byte");
  }
  // The zero-filled block supplies both the terminating zero and the padding behind a shorter
  // text.
  unsigned char plain[kEncodedStringMaxText] = {};
  memcpy(plain, text.data(), text.size());
  unsigned char stream[kEncodedStringMaxText];
  KeyStream(key, stream, kEncodedStringMaxText);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(kEncodedStringLength);
  // All 50 bytes are encoded, padding included, with the high nibble first, so the result always
  // has kEncodedStringLength characters whatever the text length.
  for (int i = 0; i < kEncodedStringMaxText; ++i) {
    unsigned char b = plain[i] ^ stream[i];
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

int DecodeStringA(char* out, const char* encoded, int count, uint32_t key) {
  if (count < 0) count = 0;
  // The empty text is written before any check, so every -1 return leaves it in place; `out` needs
  // at least one byte even when count is 0.
  out[0] = '\0';
  // strnlen stops after 101 characters, so an overlong input is rejected without scanning all of
  // it.
  if (!encoded || strnlen(encoded, kEncodedStringLength + 1) != kEncodedStringLength) return -1;
  unsigned char plain[kEncodedStringMaxText];
  unsigned char stream[kEncodedStringMaxText];
  KeyStream(key, stream, kEncodedStringMaxText);
  for (int i = 0; i < kEncodedStringMaxText; ++i) {
    int hi = HexDigitValue(encoded[2 * i]);
    int lo = HexDigitValue(encoded[2 * i + 1]);
    if (hi < 0 || lo < 0) return -1;
    plain[i] = static_cast<unsigned char>((hi << 4) | lo) ^ stream[i];
  }
  int n = 0;
  // Copying ends at the first zero byte, after `count` bytes or after all 50; e.g. with count 3
  // and the text "secret", out becomes "sec" and 3 is returned.
  while (n < kEncodedStringMaxText && n < count && plain[n] != 0) {
    out[n] = static_cast<char>(plain[n]);
    ++n;
  }
  out[n] = '\0';
  return n;
}

std::string DecodeStringA(const std::string& encoded, uint32_t key) {
  char buffer[kEncodedStringMaxText + 1];
  int n = DecodeStringA(buffer, encoded.c_str(), kEncodedStringMaxText, key);
  // A malformed input and an encoded empty text both come back as the empty string.
  return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}
