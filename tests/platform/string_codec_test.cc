// Tests of the stored-password encoder and decoder.
#include "platform/string_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/exception.h"

namespace {

// A text of `length` bytes using every non-zero byte value.
std::string Sample(int length, int seed) {
  // Each byte is 1 + (i * 37 + seed) % 255, so it lies in 1..255 and is never zero; a std::string
  // and its c_str() form therefore hold the same text. Example: i = 2 and seed = 3 give 1 + 77 =
  // 78.
  std::string s;
  for (int i = 0; i < length; ++i) s += static_cast<char>(1 + (i * 37 + seed) % 255);
  return s;
}

TEST(StringCodec, RoundTripsZeroToFiftyBytes) {
  // Every length is tried under each of these keys, and the seed also changes with the key, so
  // each key sees different texts.
  for (uint32_t key : {kDefaultStringKey, 0u, 0xFFFFFFu, 0x123456u}) {
    // The bound is inclusive, so the longest text the codec accepts is also round-tripped.
    for (int length = 0; length <= kEncodedStringMaxText; ++length) {
      std::string text = Sample(length, length + static_cast<int>(key));
      std::string encoded = EncodeStringA(text, key);
      // The encoded size is the same for every text length, and the output is lowercase hex only.
      ASSERT_EQ(encoded.size(), static_cast<size_t>(kEncodedStringLength));
      EXPECT_EQ(encoded.find_first_not_of("0123456789abcdef"), std::string::npos);
      // The caller's form: a zero-filled 102-byte buffer and the count 50.
      char buffer[102];
      memset(buffer, 0, sizeof(buffer));
      // The pointer overload returns the decoded length and leaves a NUL-terminated text in the
      // buffer, which the next line reads as a C string.
      EXPECT_EQ(DecodeStringA(buffer, encoded.c_str(), 50, key), length);
      EXPECT_EQ(std::string(buffer), text) << "length " << length;
      // The std::string overload must give the same text as the buffer overload.
      EXPECT_EQ(DecodeStringA(encoded, key), text);
    }
  }
}

TEST(StringCodec, KeyMattersAndTextIsNotVisible) {
  std::string encoded = EncodeStringA("secret-password");
  EXPECT_EQ(encoded, EncodeStringA("secret-password"));  // deterministic
  // Only the key differs from the line above, so a different key must change the output.
  EXPECT_NE(encoded, EncodeStringA("secret-password", 0x111111));
  EXPECT_NE(DecodeStringA(encoded, 0x111111), "secret-password");
  EXPECT_EQ(encoded.find("7365637265"), std::string::npos);  // not plain hex of the text
}

TEST(StringCodec, RefusesWhatItCannotCarry) {
  // Fifty-one bytes is one past what the round-trip test accepts; an embedded NUL is refused as
  // well, since the pointer decoder's output is read as a C string.
  EXPECT_THROW(EncodeStringA(std::string(51, 'x')), Exception);
  EXPECT_THROW(EncodeStringA(std::string("a\0b", 3)), Exception);
}

TEST(StringCodec, MalformedInputDecodesToNothing) {
  std::string good = EncodeStringA("abc");
  // The bad inputs are empty text, non-hex text, a truncated encoding, one with an extra
  // character, and one whose last two characters are not hex.
  const std::string bad[] = {"", "plain-password", good.substr(0, 99), good + "0",
                             good.substr(0, 98) + "zz"};
  for (const std::string& text : bad) {
    char buffer[102];
    // The 'X' fill checks that a failed decode still writes a terminating NUL at the start of the
    // buffer, not just that it returns -1.
    memset(buffer, 'X', sizeof(buffer));
    EXPECT_EQ(DecodeStringA(buffer, text.c_str(), 50), -1) << text;
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(DecodeStringA(text), "");
  }
}

TEST(StringCodec, CountLimitsTheOutput) {
  std::string encoded = EncodeStringA(std::string(50, 'p'));
  char buffer[11];
  memset(buffer, 'X', sizeof(buffer));
  // The count caps the output at 10 of the 50 bytes. The buffer holds 11 bytes, and because of the
  // 'X' fill the next line only passes if a NUL lands at index 10.
  EXPECT_EQ(DecodeStringA(buffer, encoded.c_str(), 10), 10);
  EXPECT_EQ(std::string(buffer), std::string(10, 'p'));
}

}  // namespace
