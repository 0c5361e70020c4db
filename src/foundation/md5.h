// MD5 digests (RFC 1321) and the program's text forms of them: hex, the
// 22-character password form, and digests of whole files and byte ranges.
#pragma once

#include <cstdint>
#include <string>

// Running state of one digest computation. Kept on the caller's stack; any
// number of threads may each run their own.
struct MD5Context {
  uint32_t state[4];  // A, B, C, D
  uint32_t count[2];  // bits processed, low word first
  unsigned char buffer[64];
};

// RFC 1321's three steps. MD5Final writes the 16-byte digest and then zeroes
// the whole context.
void MD5Init(MD5Context* context);
void MD5Update(MD5Context* context, const void* input, size_t length);
void MD5Final(unsigned char digest[16], MD5Context* context);

// Digest of all text.size() bytes of `text`, embedded zero bytes included.
void getMD5(const std::string& text, unsigned char digest[16]);

// 32 lower-case hex characters, high nibble first, plus a terminating zero.
void DigestToHex(char out[33], const unsigned char digest[16]);

// The same 32 characters as a string.
std::string DigestToHexString(const unsigned char digest[16]);

// Reverse of DigestToHex for hex text of at least 32 characters (upper-case
// letters are accepted too). Returns false, leaving `digest` unspecified,
// when a character is not a hex digit or the text is shorter.
bool HexToDigest(unsigned char digest[16], const char* hex);

// The 22-character form over "./0-9A-Za-z": bytes 0-14 as five 24-bit
// groups of four characters, then byte 15 as two characters.
std::string DigestToText(const unsigned char digest[16]);

// DigestToHexString(getMD5(text)): the digest of a text as 32 hex characters.
std::string getMD5Hex(const std::string& text);

// DigestToText(getMD5(text)): the stored form of the management password.
// getMD5Text("abc") == "Y.3Ea1nGHv1KZXxx8C3zQU".
std::string getMD5Text(const std::string& text);

// Digest of the next `count` bytes read from the open descriptor `fd`, read
// in large pieces. The digest is always finished, so a short read gives the
// digest of what was read. Returns 0 when exactly `count` bytes were read,
// otherwise -1 (end of file first, or a read error).
int MD5OfDescriptor(int fd, unsigned char digest[16], int64_t count);

// Digest of the bytes [offset, endpos) of the file at `path`, where endpos is
// `end` when end > 0 and otherwise the file size + end (0 = end of file,
// negative counts back). Sizes are 64-bit. Returns 0 on success; -1 when the
// file cannot be stat'ed or opened (digest untouched), when endpos < offset
// (digest untouched), or when fewer bytes could be read than the range holds.
int GetFileRangeMD5(const char* path, unsigned char digest[16], int64_t offset, int64_t end);

// Hex digest of the whole file. A file that cannot be read gives 32 zeros;
// a file that shrinks while it is read gives the digest of the bytes read.
std::string GetFileMD5Hex(const char* path);
