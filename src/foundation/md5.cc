// MD5 after RFC 1321, and the digest forms the program stores and compares.
#include "foundation/md5.h"

#include <cstring>
#include <memory>

#include "platform/file_io.h"
#include "platform/string_util.h"

namespace {

// Large reads keep whole-file digests at the speed of the hash itself; the
// buffer lives on the heap so session threads with small stacks can call us.
constexpr size_t kReadPiece = 1 << 20;

// Sixty-four characters, so any 6-bit value from DigestToText picks one: index 0 is '.', 2 to 11
// the digits, 12 to 37 the upper-case letters and 38 to 63 the lower-case ones.
constexpr char kTextAlphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Writes each 32-bit word as four bytes, least significant first, and `length` counts output bytes
// in steps of four: 0x67452301 becomes 01 23 45 67.
void MD5Encode(unsigned char* out, const uint32_t* in, size_t length) {
  for (size_t i = 0, j = 0; j < length; ++i, j += 4) {
    out[j] = static_cast<unsigned char>(in[i]);
    out[j + 1] = static_cast<unsigned char>(in[i] >> 8);
    out[j + 2] = static_cast<unsigned char>(in[i] >> 16);
    out[j + 3] = static_cast<unsigned char>(in[i] >> 24);
  }
}

// The reverse of MD5Encode: four bytes, least significant first, make one word, and MD5Transform
// uses it to turn a 64-byte block into 16 words.
void MD5Decode(uint32_t* out, const unsigned char* in, size_t length) {
  for (size_t i = 0, j = 0; j < length; ++i, j += 4) {
    out[i] = uint32_t(in[j]) | (uint32_t(in[j + 1]) << 8) | (uint32_t(in[j + 2]) << 16) |
             (uint32_t(in[j + 3]) << 24);
  }
}

// The shift `n` must lie between 1 and 31, since a shift by 32 is undefined; every step below
// rotates by 4 to 23.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// One step: the round function of the other three registers, a message word and a constant are
// added into `a`, which is then rotated and has `b` added. The callers rotate the register roles
// (a, d, c, b) from step to step, so no values are moved.
#define QEM_MD5_STEP(f, a, b, c, d, x, s, ac)   \
  (a) += f((b), (c), (d)) + (x) + uint32_t(ac); \
  (a) = Rotl((a), (s)) + (b)

// F takes the bits of y where x has ones and of z where x has zeros; the xor form gives the same
// bits. G likewise takes x where z has ones and y elsewhere.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Four rounds of sixteen steps over one 64-byte block; the working registers start from `state`
// and are added back into it at the end, so each block carries on from all blocks before it.
void MD5Transform(uint32_t state[4], const unsigned char block[64]) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t x[16];
  MD5Decode(x, block, 64);

  QEM_MD5_STEP(F, a, b, c, d, x[0], 7, 0xd76aa478);
  QEM_MD5_STEP(F, d, a, b, c, x[1], 12, 0xe8c7b756);
  QEM_MD5_STEP(F, c, d, a, b, x[2], 17, 0x242070db);
  QEM_MD5_STEP(F, b, c, d, a, x[3], 22, 0xc1bdceee);
  QEM_MD5_STEP(F, a, b, c, d, x[4], 7, 0xf57c0faf);
  QEM_MD5_STEP(F, d, a, b, c, x[5], 12, 0x4787c62a);
  QEM_MD5_STEP(F, c, d, a, b, x[6], 17, 0xa8304613);
  QEM_MD5_STEP(F, b, c, d, a, x[7], 22, 0xfd469501);
  QEM_MD5_STEP(F, a, b, c, d, x[8], 7, 0x698098d8);
  QEM_MD5_STEP(F, d, a, b, c, x[9], 12, 0x8b44f7af);
  QEM_MD5_STEP(F, c, d, a, b, x[10], 17, 0xffff5bb1);
  QEM_MD5_STEP(F, b, c, d, a, x[11], 22, 0x895cd7be);
  QEM_MD5_STEP(F, a, b, c, d, x[12], 7, 0x6b901122);
  QEM_MD5_STEP(F, d, a, b, c, x[13], 12, 0xfd987193);
  QEM_MD5_STEP(F, c, d, a, b, x[14], 17, 0xa679438e);
  QEM_MD5_STEP(F, b, c, d, a, x[15], 22, 0x49b40821);

  // Each round reads all sixteen words in its own order: round one in order, this one from 1 in
  // steps of 5 (1, 6, 11, 0, ...), the third from 5 in steps of 3, the fourth from 0 in steps of
  // 7, all modulo 16.
  QEM_MD5_STEP(G, a, b, c, d, x[1], 5, 0xf61e2562);
  QEM_MD5_STEP(G, d, a, b, c, x[6], 9, 0xc040b340);
  QEM_MD5_STEP(G, c, d, a, b, x[11], 14, 0x265e5a51);
  QEM_MD5_STEP(G, b, c, d, a, x[0], 20, 0xe9b6c7aa);
  QEM_MD5_STEP(G, a, b, c, d, x[5], 5, 0xd62f105d);
  QEM_MD5_STEP(G, d, a, b, c, x[10], 9, 0x02441453);
  QEM_MD5_STEP(G, c, d, a, b, x[15], 14, 0xd8a1e681);
  QEM_MD5_STEP(G, b, c, d, a, x[4], 20, 0xe7d3fbc8);
  QEM_MD5_STEP(G, a, b, c, d, x[9], 5, 0x21e1cde6);
  QEM_MD5_STEP(G, d, a, b, c, x[14], 9, 0xc33707d6);
  QEM_MD5_STEP(G, c, d, a, b, x[3], 14, 0xf4d50d87);
  QEM_MD5_STEP(G, b, c, d, a, x[8], 20, 0x455a14ed);
  QEM_MD5_STEP(G, a, b, c, d, x[13], 5, 0xa9e3e905);
  QEM_MD5_STEP(G, d, a, b, c, x[2], 9, 0xfcefa3f8);
  QEM_MD5_STEP(G, c, d, a, b, x[7], 14, 0x676f02d9);
  QEM_MD5_STEP(G, b, c, d, a, x[12], 20, 0x8d2a4c8a);

  QEM_MD5_STEP(H, a, b, c, d, x[5], 4, 0xfffa3942);
  QEM_MD5_STEP(H, d, a, b, c, x[8], 11, 0x8771f681);
  QEM_MD5_STEP(H, c, d, a, b, x[11], 16, 0x6d9d6122);
  QEM_MD5_STEP(H, b, c, d, a, x[14], 23, 0xfde5380c);
  QEM_MD5_STEP(H, a, b, c, d, x[1], 4, 0xa4beea44);
  QEM_MD5_STEP(H, d, a, b, c, x[4], 11, 0x4bdecfa9);
  QEM_MD5_STEP(H, c, d, a, b, x[7], 16, 0xf6bb4b60);
  QEM_MD5_STEP(H, b, c, d, a, x[10], 23, 0xbebfbc70);
  QEM_MD5_STEP(H, a, b, c, d, x[13], 4, 0x289b7ec6);
  QEM_MD5_STEP(H, d, a, b, c, x[0], 11, 0xeaa127fa);
  QEM_MD5_STEP(H, c, d, a, b, x[3], 16, 0xd4ef3085);
  QEM_MD5_STEP(H, b, c, d, a, x[6], 23, 0x04881d05);
  QEM_MD5_STEP(H, a, b, c, d, x[9], 4, 0xd9d4d039);
  QEM_MD5_STEP(H, d, a, b, c, x[12], 11, 0xe6db99e5);
  QEM_MD5_STEP(H, c, d, a, b, x[15], 16, 0x1fa27cf8);
  QEM_MD5_STEP(H, b, c, d, a, x[2], 23, 0xc4ac5665);

  QEM_MD5_STEP(I, a, b, c, d, x[0], 6, 0xf4292244);
  QEM_MD5_STEP(I, d, a, b, c, x[7], 10, 0x432aff97);
  QEM_MD5_STEP(I, c, d, a, b, x[14], 15, 0xab9423a7);
  QEM_MD5_STEP(I, b, c, d, a, x[5], 21, 0xfc93a039);
  QEM_MD5_STEP(I, a, b, c, d, x[12], 6, 0x655b59c3);
  QEM_MD5_STEP(I, d, a, b, c, x[3], 10, 0x8f0ccc92);
  QEM_MD5_STEP(I, c, d, a, b, x[10], 15, 0xffeff47d);
  QEM_MD5_STEP(I, b, c, d, a, x[1], 21, 0x85845dd1);
  QEM_MD5_STEP(I, a, b, c, d, x[8], 6, 0x6fa87e4f);
  QEM_MD5_STEP(I, d, a, b, c, x[15], 10, 0xfe2ce6e0);
  QEM_MD5_STEP(I, c, d, a, b, x[6], 15, 0xa3014314);
  QEM_MD5_STEP(I, b, c, d, a, x[13], 21, 0x4e0811a1);
  QEM_MD5_STEP(I, a, b, c, d, x[4], 6, 0xf7537e82);
  QEM_MD5_STEP(I, d, a, b, c, x[11], 10, 0xbd3af235);
  QEM_MD5_STEP(I, c, d, a, b, x[2], 15, 0x2ad7d2bb);
  QEM_MD5_STEP(I, b, c, d, a, x[9], 21, 0xeb86d391);

  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

#undef QEM_MD5_STEP

}  // namespace

// Every digest must start here; because MD5Final zeroes the context, reusing one needs another
// MD5Init.
void MD5Init(MD5Context* context) {
  context->count[0] = context->count[1] = 0;
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
}

void MD5Update(MD5Context* context, const void* input, size_t length) {
  const unsigned char* in = static_cast<const unsigned char*>(input);
  // Bytes already waiting in `buffer`, the bit count over 8, modulo 64: after 70 bytes count[0] is
  // 560, and 560 >> 3 & 63 gives 6.
  size_t index = (context->count[0] >> 3) & 0x3F;
  // The bit count is 64 bits wide in two words; carry explicitly.
  const uint64_t bits =
      (uint64_t(context->count[1]) << 32 | context->count[0]) + (uint64_t(length) << 3);
  context->count[0] = static_cast<uint32_t>(bits);
  context->count[1] = static_cast<uint32_t>(bits >> 32);

  // The bytes that fill the buffer. When the input reaches them, the buffer is filled and hashed,
  // whole blocks are then hashed straight from the input, and the rest goes to the buffer's start.
  // With index 6 and 200 bytes: 58 top up the buffer, blocks at 58 and 122 are hashed, and 14
  // bytes remain (6 + 200 = 3 * 64 + 14).
  const size_t partLength = 64 - index;
  size_t i = 0;
  if (length >= partLength) {
    std::memcpy(&context->buffer[index], in, partLength);
    MD5Transform(context->state, context->buffer);
    for (i = partLength; i + 63 < length; i += 64) MD5Transform(context->state, &in[i]);
    index = 0;
  }
  if (length > i) std::memcpy(&context->buffer[index], &in[i], length - i);
}

void MD5Final(unsigned char digest[16], MD5Context* context) {
  static const unsigned char kPadding[64] = {0x80};
  unsigned char bits[8];
  // The bit count is taken before the padding, since the MD5Update calls below raise it.
  MD5Encode(bits, context->count, 8);
  const size_t index = (context->count[0] >> 3) & 0x3f;
  // Padding brings the length to 56 modulo 64, leaving eight bytes for the count. At index 55 it
  // is only the 0x80 byte; at index 56 it is 64 bytes, because 56 - 56 would leave no room for the
  // 0x80 byte.
  const size_t padLength = index < 56 ? 56 - index : 120 - index;
  MD5Update(context, kPadding, padLength);
  MD5Update(context, bits, 8);
  MD5Encode(digest, context->state, 16);
  // Clears the state and the buffered input, which held the caller's data.
  std::memset(context, 0, sizeof(*context));
}

void getMD5(const std::string& text, unsigned char digest[16]) {
  MD5Context context;
  MD5Init(&context);
  MD5Update(&context, text.data(), text.size());
  MD5Final(digest, &context);
}

// Each byte gives two characters, high nibble first: 0xa5 gives "a5".
void DigestToHex(char out[33], const unsigned char digest[16]) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  out[32] = '\0';
}

std::string DigestToHexString(const unsigned char digest[16]) {
  char hex[33];
  DigestToHex(hex, digest);
  return std::string(hex, 32);
}

bool HexToDigest(unsigned char digest[16], const char* hex) {
  for (int i = 0; i < 16; ++i) {
    const int high = HexDigitValue(hex[2 * i]);
    // The low digit is read only once the high one passed, so a text that ends at either digit of
    // a pair stops at its zero and nothing past it is read.
    if (high < 0) return false;  // also stops at a terminating zero
    const int low = HexDigitValue(hex[2 * i + 1]);
    if (low < 0) return false;
    digest[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return true;
}

// Twenty characters come from bytes 0 to 14, three bytes making four 6-bit indices with the
// highest first. Byte 15 is shifted left by four into twelve bits for the last two, so the last
// index always has its low four bits zero.
std::string DigestToText(const unsigned char digest[16]) {
  std::string text;
  text.reserve(22);
  for (int group = 0; group < 5; ++group) {
    const unsigned char* b = digest + 3 * group;
    const uint32_t value = uint32_t(b[0]) << 16 | uint32_t(b[1]) << 8 | b[2];
    for (int shift = 18; shift >= 0; shift -= 6) text += kTextAlphabet[(value >> shift) & 0x3f];
  }
  const uint32_t last = uint32_t(digest[15]) << 4;
  text += kTextAlphabet[(last >> 6) & 0x3f];
  text += kTextAlphabet[last & 0x3f];
  return text;
}

std::string getMD5Hex(const std::string& text) {
  unsigned char digest[16];
  getMD5(text, digest);
  return DigestToHexString(digest);
}

std::string getMD5Text(const std::string& text) {
  unsigned char digest[16];
  getMD5(text, digest);
  return DigestToText(digest);
}

// The digest is cleared before any read. A count of 0 reads nothing and gives the digest of no
// bytes with 0; a negative count gives that same digest with -1.
int MD5OfDescriptor(int fd, unsigned char digest[16], int64_t count) {
  std::memset(digest, 0, 16);
  MD5Context context;
  MD5Init(&context);
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kReadPiece]);
  while (count > 0) {
    // At most one buffer at a time: 3 MiB plus 5 bytes are read as three pieces of 1 MiB and one
    // of 5 bytes.
    const size_t want = count < int64_t(kReadPiece) ? size_t(count) : kReadPiece;
    const ssize_t got = ReadSome(fd, buffer.get(), want);
    // Zero is end of file and a negative result a read error; either way the loop stops, and the
    // `count` left over makes the result -1.
    if (got <= 0) break;
    MD5Update(&context, buffer.get(), size_t(got));
    count -= got;
  }
  MD5Final(digest, &context);
  return count == 0 ? 0 : -1;
}

int GetFileRangeMD5(const char* path, unsigned char digest[16], int64_t offset, int64_t end) {
  UniqueFd file;
  int64_t size = 0;
  int error = 0;
  // Only regular files: a directory would otherwise read as an empty file.
  if (OpenFileForReading(path, file, size, error) != OpenFileStatus::kOpened) return -1;
  // With a file of 1000 bytes, end 0 gives 1000 and end -100 gives 900; offset 200 then digests
  // 800 or 700 bytes.
  const int64_t endPosition = end > 0 ? end : size + end;
  if (offset < 0 || endPosition < offset) return -1;
  if (!SeekForSequentialRead(file.get(), offset)) return -1;
  return MD5OfDescriptor(file.get(), digest, endPosition - offset);
}

std::string GetFileMD5Hex(const char* path) {
  unsigned char digest[16] = {};
  // A file that cannot be read keeps the all-zero digest (documented).
  GetFileRangeMD5(path, digest, 0, 0);
  return DigestToHexString(digest);
}
