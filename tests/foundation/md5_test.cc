// Tests of the MD5 digests and their text forms, checked against md5sum.
#include "foundation/md5.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "../support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

std::string HexOf(const std::string& text) {
  unsigned char digest[16];
  getMD5(text, digest);
  return DigestToHexString(digest);
}

// md5sum of one file, started at once and read later, so a slow digest can
// run beside ours.
class Md5sumRun {
 public:
  explicit Md5sumRun(const fs::path& path)
      : pipe_(::popen(("md5sum '" + path.string() + "'").c_str(), "r")) {}
  ~Md5sumRun() { Result(); }

  // The 32 hex digits md5sum printed; empty when it failed.
  std::string Result() {
    if (pipe_ == nullptr) return result_;
    char line[256] = {};
    if (std::fgets(line, sizeof line, pipe_) != nullptr) result_.assign(line, 32);
    ::pclose(pipe_);
    pipe_ = nullptr;
    return result_;
  }

 private:
  FILE* pipe_;
  std::string result_;
};

std::string Md5sum(const fs::path& path) { return Md5sumRun(path).Result(); }

class Md5File : public ::testing::Test {
 protected:
  fs::path Write(const std::string& name, const std::string& content) {
    const fs::path path = dir_ / name;
    testsupport::WriteText(path, content);
    return path;
  }

  testsupport::TempDir scratch_;
  const fs::path dir_ = scratch_.path();
};

TEST(Md5Text, KnownDigests) {
  struct Case {
    std::string text, hex;
  } const cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) EXPECT_EQ(HexOf(c.text), c.hex) << c.text;
}

TEST(Md5Text, TwentyTwoCharacterForm) {
  EXPECT_EQ(getMD5Text("abc"), "Y.3Ea1nGHv1KZXxx8C3zQU");
  EXPECT_EQ(getMD5Text(""), "p/qAqMw.gUHdU.aMvDV0TU");
  // Extremes of the alphabet: all-zero bytes and all-one bytes.
  unsigned char zeros[16] = {}, ones[16];
  std::fill(std::begin(ones), std::end(ones), 0xff);
  EXPECT_EQ(DigestToText(zeros), std::string(22, '.'));
  EXPECT_EQ(DigestToText(ones), std::string(20, 'z') + "zk");
}

TEST(Md5Text, EmbeddedZeroByteIsDigested) {
  const std::string withZero("a\0b", 3);
  EXPECT_NE(HexOf(withZero), HexOf("a"));
  EXPECT_EQ(HexOf(withZero), "70350f6027bce3713f6b76473084309b");  // md5sum of the three bytes
  MD5Context context;
  MD5Init(&context);
  MD5Update(&context, "a", 1);
  MD5Update(&context, "\0", 1);
  MD5Update(&context, "b", 1);
  unsigned char digest[16];
  MD5Final(digest, &context);
  EXPECT_EQ(DigestToHexString(digest), HexOf(withZero));
}

TEST(Md5Text, PiecewiseUpdatesMatchOneShot) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += char('a' + i % 26);
  for (size_t piece : {1u, 7u, 55u, 56u, 63u, 64u, 65u, 200u}) {
    MD5Context context;
    MD5Init(&context);
    for (size_t at = 0; at < text.size(); at += piece)
      MD5Update(&context, text.data() + at, std::min(piece, text.size() - at));
    unsigned char digest[16];
    MD5Final(digest, &context);
    EXPECT_EQ(DigestToHexString(digest), HexOf(text)) << "piece " << piece;
    // MD5Final leaves nothing of the state behind.
    const MD5Context zero{};
    EXPECT_EQ(std::memcmp(&context, &zero, sizeof zero), 0);
  }
}

TEST(Md5Text, HexRoundTripAndRefusals) {
  unsigned char digest[16], back[16];
  getMD5("abc", digest);
  char hex[33];
  DigestToHex(hex, digest);
  EXPECT_EQ(hex[32], '\0');
  ASSERT_TRUE(HexToDigest(back, hex));
  EXPECT_EQ(std::memcmp(digest, back, 16), 0);
  ASSERT_TRUE(HexToDigest(back, "900150983CD24FB0D6963F7D28E17F72"));
  EXPECT_EQ(std::memcmp(digest, back, 16), 0);
  EXPECT_FALSE(HexToDigest(back, "900150983cd24fb0"));  // too short
  EXPECT_FALSE(HexToDigest(back, "g00150983cd24fb0d6963f7d28e17f72"));
}

TEST_F(Md5File, WholeFilesAgreeWithMd5sum) {
  std::string big;
  for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i) big += char(i * 131 % 251);
  for (const auto& [name, content] : {std::pair<std::string, std::string>{"empty", ""},
                                      {"small", "hello\n"},
                                      {"block", std::string(64, 'x')},
                                      {"big", big}}) {
    const fs::path path = Write(name, content);
    EXPECT_EQ(GetFileMD5Hex(path.c_str()), Md5sum(path)) << name;
  }
  EXPECT_EQ(GetFileMD5Hex((dir_ / "empty").c_str()), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(Md5File, UnreadableFilesGiveZeros) {
  EXPECT_EQ(GetFileMD5Hex((dir_ / "missing").c_str()), std::string(32, '0'));
  EXPECT_EQ(GetFileMD5Hex(dir_.c_str()), std::string(32, '0'));  // a directory
}

TEST_F(Md5File, RangesAgreeWithMd5sum) {
  std::string content;
  for (int i = 0; i < 100; ++i) content += char('A' + i % 50);
  const fs::path path = Write("hundred", content);
  struct Case {
    int64_t offset, end;
    int result;
    size_t from, to;  // expected bytes [from, to) when result is 0
  } const cases[] = {
      {10, -5, 0, 10, 95}, {0, 0, 0, 0, 100},  {0, 100, 0, 0, 100}, {20, 30, 0, 20, 30},
      {95, -5, 0, 95, 95}, {96, -5, -1, 0, 0}, {0, -101, -1, 0, 0}, {50, 120, -1, 0, 0},
  };
  for (const Case& c : cases) {
    unsigned char digest[16];
    std::memset(digest, 0xab, 16);
    const int result = GetFileRangeMD5(path.c_str(), digest, c.offset, c.end);
    EXPECT_EQ(result, c.result) << c.offset << " " << c.end;
    if (c.result != 0) continue;
    const fs::path expected = Write("range", content.substr(c.from, c.to - c.from));
    EXPECT_EQ(DigestToHexString(digest), Md5sum(expected)) << c.offset << " " << c.end;
  }
  // An end past the end of the file reads short: -1, digest of what was read.
  unsigned char digest[16];
  EXPECT_EQ(GetFileRangeMD5(path.c_str(), digest, 50, 120), -1);
  EXPECT_EQ(DigestToHexString(digest), HexOf(content.substr(50)));
  // A range refused before reading leaves the digest untouched.
  std::memset(digest, 0xab, 16);
  EXPECT_EQ(GetFileRangeMD5(path.c_str(), digest, 96, -5), -1);
  EXPECT_EQ(digest[0], 0xab);
  EXPECT_EQ(GetFileRangeMD5((dir_ / "missing").c_str(), digest, 0, 0), -1);
  EXPECT_EQ(digest[0], 0xab);
}

TEST_F(Md5File, DescriptorCountsExactly) {
  const fs::path path = Write("ten", "0123456789");
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  unsigned char digest[16];
  EXPECT_EQ(MD5OfDescriptor(fd, digest, 4), 0);
  EXPECT_EQ(DigestToHexString(digest), HexOf("0123"));
  EXPECT_EQ(MD5OfDescriptor(fd, digest, 100), -1);  // only six bytes left
  EXPECT_EQ(DigestToHexString(digest), HexOf("456789"));
  ::close(fd);
}

// A sparse file past 2 GiB: sizes and offsets must be 64-bit. A sparse file
// reads at memory speed and md5sum runs beside us, so this takes seconds.
TEST_F(Md5File, SparseFileBeyondTwoGigabytes) {
  const int64_t size = (int64_t(1) << 31) + 4097;
  const fs::path path = dir_ / "sparse";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  // Markers just below and above 2^31 and at the very end, so a digest that
  // wrapped or stopped at a 32-bit boundary differs.
  for (int64_t at : {int64_t(0), (int64_t(1) << 31) - 1, int64_t(1) << 31, size - 1})
    ASSERT_EQ(::pwrite(fd, "Q", 1, at), 1);
  ::close(fd);

  Md5sumRun reference(path);
  const std::string ours = GetFileMD5Hex(path.c_str());
  EXPECT_EQ(ours, reference.Result());

  // The 5 bytes around the 2^31 boundary, reached by a 64-bit offset.
  unsigned char digest[16];
  const int64_t from = (int64_t(1) << 31) - 2;
  ASSERT_EQ(GetFileRangeMD5(path.c_str(), digest, from, from + 5), 0);
  EXPECT_EQ(DigestToHexString(digest), HexOf(std::string("\0QQ\0\0", 5)));
  ASSERT_EQ(GetFileRangeMD5(path.c_str(), digest, size - 2, 0), 0);
  EXPECT_EQ(DigestToHexString(digest), HexOf(std::string("\0Q", 2)));
}

}  // namespace
