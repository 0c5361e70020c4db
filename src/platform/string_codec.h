// EncodeStringA / DecodeStringA -- the reversible text form of stored
// passwords.
//
// THIS IS OBFUSCATION, NOT ENCRYPTION. Anyone who has the key (the built-in
// default or the configured one) and the stored text gets the password back.
// It only keeps a password from being read at a glance; the configuration
// file that holds such texts is therefore kept at mode 0600.
//
// Form: 100 lower-case hexadecimal characters encoding 50 bytes: the text's
// bytes, a zero byte when the text is shorter than 50, then zero padding,
// all XOR-ed with a key stream derived from the 24-bit key.
#pragma once

#include <cstdint>
#include <string>

// The built-in key; the configuration may name another.
constexpr uint32_t kDefaultStringKey = 0x4B7A19;

// Length of an encoded text and the most bytes it can carry.
constexpr int kEncodedStringLength = 100;
constexpr int kEncodedStringMaxText = 50;

// The 100-character encoded form of `text` under `key` (its low 24 bits).
// Throws Exception when `text` is longer than 50 bytes or holds a zero byte.
std::string EncodeStringA(const std::string& text, uint32_t key = kDefaultStringKey);

// Decodes `encoded` under `key` into `out`: at most `count` bytes of text
// followed by a zero byte, so `out` must hold count + 1 bytes. Returns the
// number of text bytes, or -1 when `encoded` is not 100 hexadecimal
// characters (then `out` holds the empty text).
int DecodeStringA(char* out, const char* encoded, int count, uint32_t key = kDefaultStringKey);

// The decoded text of `encoded`, or the empty text when it is malformed.
std::string DecodeStringA(const std::string& encoded, uint32_t key = kDefaultStringKey);
