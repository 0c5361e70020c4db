// Tests of the message-resource reader on files made by the real compiler,
// on hand-damaged copies of them and on thousands of mutated copies.
#include "foundation/msg_resource.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "msg_test_support.h"

namespace {

using msgtest::GetU32;
using msgtest::PutU32;

// Message 3 is 19 bytes, so it needs 20; message 6 is a gap (offset 0).
const char kSource[] =
    "# reader fixture\n"
    "1 \"File %1 not found\"\n"
    "2 \"%1-%1\"\n"
    "3 \"nineteen bytes text\"\n"
    "4 \"plain\"\n"
    "5 \"%1 and %2\"\n"
    "7 \"x\"\n"
    "8 \"%1%2%3%4%5\"\n"
    "9 \"h\xc3\xa9llo %1\"\n";

struct Formatted {
  int rc;
  std::string text;
};

// Formats with text arguments through the size-0 (allocating) form.
Formatted FormatTexts(qxmres_handle* h, unsigned long id, const std::vector<const char*>& a) {
  char* buf = nullptr;
  int rc = 0;
  switch (a.size()) {
    case 0:
      rc = qxmres_getMessageA_mf(h, id, 0, &buf, 0);
      break;
    case 1:
      rc = qxmres_getMessageA_mf(h, id, 1, &buf, 0, kQxmresText, a[0]);
      break;
    case 2:
      rc = qxmres_getMessageA_mf(h, id, 2, &buf, 0, kQxmresText, a[0], kQxmresText, a[1]);
      break;
    default:
      rc = qxmres_getMessageA_mf(h, id, 3, &buf, 0, kQxmresText, a[0], kQxmresText, a[1],
                                 kQxmresText, a[2]);
      break;
  }
  // Only a complete result (0, or -6 with its text) is read as text.
  const bool complete = buf != nullptr && (rc == 0 || rc == kQxmresArgCount);
  Formatted f{rc, complete ? buf : ""};
  qxmres_free(buf);
  return f;
}

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = msgtest::Compile(dir_, kSource);
    ASSERT_FALSE(path_.empty()) << "compiler failed";
    file_ = testsupport::ReadAll(path_);
    block_ = msgtest::UnpackBlock(file_);
  }

  void TearDown() override {
    if (memfd_ >= 0) close(memfd_);
  }

  // Puts `bytes` into a memory-backed file and opens it through its path;
  // returns the open result. Memory keeps thousands of rounds fast on a busy
  // disk.
  int OpenBytes(const std::string& bytes, qxmres_handle** h) {
    if (memfd_ < 0) memfd_ = memfd_create("qxr", 0);
    if (memfd_ < 0 || ftruncate(memfd_, 0) != 0 ||
        pwrite(memfd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
      ADD_FAILURE() << "cannot write the memory file";
      return 1;
    }
    const std::string p = "/proc/self/fd/" + std::to_string(memfd_);
    return qxmres_initA_mf(p.c_str(), h);
  }

  int memfd_ = -1;
  testsupport::TempDir dir_;
  std::string path_, file_, block_;
};

TEST_F(ReaderTest, FormatsMessagesAndReportsCounts) {
  struct Case {
    unsigned long id;
    std::vector<const char*> args;
    int rc;
    std::string text;
  };
  const Case cases[] = {
      {1, {"abc"}, 0, "File abc not found"},
      {1, {}, kQxmresArgCount, "File  not found"},             // stored text unchanged
      {1, {"abc", "zz"}, kQxmresArgCount, "File abc not found"},  // only the first inserted
      {1, {nullptr}, 0, "File  not found"},                     // null counts as empty
      {2, {"abc"}, 0, "abc-abc"},
      {4, {}, 0, "plain"},
      {5, {"A", "B"}, 0, "A and B"},
      {5, {"A"}, kQxmresArgCount, "A and "},  // arguments above the count left out
      {9, {"w"}, 0, "h\xc3\xa9llo w"},
      {9, {}, kQxmresArgCount, "h\xc3\xa9llo "},
      {6, {}, kQxmresNoMessage, ""},   // gap in the numbering
      {0, {}, kQxmresNoMessage, ""},   // never defined
      {10, {}, kQxmresNoMessage, ""},  // highest + 1
      {ULONG_MAX, {}, kQxmresNoMessage, ""},
  };
  qxmres_handle* h = nullptr;
  ASSERT_EQ(qxmres_initA_mf(path_.c_str(), &h), 0);
  for (const Case& c : cases) {
    Formatted f = FormatTexts(h, c.id, c.args);
    EXPECT_EQ(f.rc, c.rc) << "message " << c.id << " with " << c.args.size() << " args";
    if (c.rc == 0 || c.rc == kQxmresArgCount) {
      EXPECT_EQ(f.text, c.text) << "message " << c.id;
    }
  }
  // The highest number is looked up.
  EXPECT_EQ(FormatTexts(h, 9, {"w"}).rc, 0);
  EXPECT_EQ(qxmres_cleanupA_mf(h), 0);
}

TEST_F(ReaderTest, CallerBufferSizes) {
  qxmres_handle* h = nullptr;
  ASSERT_EQ(qxmres_initA_mf(path_.c_str(), &h), 0);
  char room[64];
  char* buf = room;

  // An argument named twice counts twice: 1 + 2 * 3 + 1 bytes.
  EXPECT_EQ(qxmres_getMessageA_mf(h, 2, 1, &buf, 1, kQxmresText, "abc"), 1 + 6 + 1);

  // Too small: the needed size comes back and nothing is written.
  std::memset(room, 'q', sizeof room);
  EXPECT_EQ(qxmres_getMessageA_mf(h, 3, 0, &buf, 10), 20);
  EXPECT_EQ(std::string(room, 10), std::string(10, 'q'));

  // Exactly the needed size is enough.
  EXPECT_EQ(qxmres_getMessageA_mf(h, 3, 0, &buf, 20), 0);
  EXPECT_STREQ(room, "nineteen bytes text");

  // A missing buffer is refused, allocating or not.
  char* none = nullptr;
  EXPECT_EQ(qxmres_getMessageA_mf(h, 3, 0, &none, 64), kQxmresNoMemory);
  EXPECT_EQ(qxmres_getMessageA_mf(h, 3, 0, nullptr, 0), kQxmresNoMemory);
  EXPECT_EQ(qxmres_cleanupA_mf(h), 0);
}

TEST_F(ReaderTest, ArgumentTypes) {
  qxmres_handle* h = nullptr;
  ASSERT_EQ(qxmres_initA_mf(path_.c_str(), &h), 0);
  char* buf = nullptr;
  // Every number kind at its widest: 64-bit longs need more than 12 bytes.
  int rc = qxmres_getMessageA_mf(h, 8, 5, &buf, 0, kQxmresInt, INT_MIN, kQxmresLong, LONG_MIN,
                                 kQxmresUnsignedLong, ULONG_MAX, kQxmresChar, 0x100 | 'Z',
                                 kQxmresUnsignedInt, UINT_MAX);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(std::string(buf), std::string("-2147483648") + std::to_string(LONG_MIN) +
                                  std::to_string(ULONG_MAX) + "Z4294967295");
  qxmres_free(buf);

  // An unsupported type word takes no value word, so the 6 after it starts
  // the second pair and "abc" is its value.
  for (int bad : {0, 5, 7, 9, 1000}) {
    buf = nullptr;
    EXPECT_EQ(qxmres_getMessageA_mf(h, 1, 2, &buf, 0, bad, kQxmresText, "abc"),
              kQxmresBadArgument)
        << "type " << bad;
    qxmres_free(buf);
  }
  EXPECT_EQ(qxmres_cleanupA_mf(h), 0);
}

TEST_F(ReaderTest, BadHandles) {
  char* buf = nullptr;
  EXPECT_EQ(qxmres_getMessageA_mf(nullptr, 1, 0, &buf, 0), kQxmresBadHandle);
  EXPECT_EQ(qxmres_cleanupA_mf(nullptr), kQxmresBadHandle);
  unsigned char block[32] = {};
  qxmres_handle otherKind{2, block, sizeof block, 1, nullptr};
  qxmres_handle noBlock{kQxmresHandleKind, nullptr, 0, 1, nullptr};
  for (qxmres_handle* h : {&otherKind, &noBlock}) {
    EXPECT_EQ(qxmres_getMessageA_mf(h, 1, 0, &buf, 0), kQxmresBadHandle);
    EXPECT_EQ(qxmres_cleanupA_mf(h), kQxmresBadHandle);
  }
  EXPECT_EQ(buf, nullptr);
}

TEST_F(ReaderTest, DamagedHeadersFailToOpen) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  auto with = [&](size_t at, uint32_t v) {
    std::string s = file_;
    PutU32(&s, at, v);
    return s;
  };
  const uint32_t stored = GetU32(file_, 16), unpacked = GetU32(file_, 20);
  std::string corrupt = file_;
  corrupt[36 + stored / 2] ^= 0x55;
  const Case cases[] = {
      {"35 bytes", file_.substr(0, 35)},
      {"empty file", ""},
      {"other magic", with(0, 0x52585101)},
      {"no block 1", with(12, 0)},
      {"block beyond the end", with(12, static_cast<uint32_t>(file_.size()))},
      {"stored size beyond the end", with(16, stored + 1)},
      {"stored size zero", with(16, 0)},
      {"unpacked size too small", with(20, unpacked - 1)},
      {"unpacked size too large", with(20, unpacked + 1)},
      {"absurd unpacked size", with(20, 0xffffffffu)},
      {"truncated stream", file_.substr(0, file_.size() - 3)},
      {"corrupted stream", corrupt},
  };
  for (const Case& c : cases) {
    qxmres_handle* h = reinterpret_cast<qxmres_handle*>(0x1);
    EXPECT_EQ(OpenBytes(c.bytes, &h), kQxmresBadFile) << c.what;
    EXPECT_EQ(h, reinterpret_cast<qxmres_handle*>(0x1)) << c.what << ": handle stored";
  }
  qxmres_handle* h = nullptr;
  EXPECT_EQ(qxmres_initA_mf(dir_.File("missing.qxr").c_str(), &h), kQxmresCannotOpen);
  EXPECT_EQ(qxmres_initA_mf(nullptr, &h), kQxmresCannotOpen);
  EXPECT_EQ(h, nullptr);
}

// Entries that point outside the block, or whose position table is broken,
// are refused with -4 without reading outside the block.
TEST_F(ReaderTest, DamagedEntriesAreRefused) {
  const uint32_t size = static_cast<uint32_t>(block_.size());
  const uint32_t off1 = msgtest::TextOffset(block_, 1), len1 = msgtest::TextLength(block_, 1);
  const uint32_t off5 = msgtest::TextOffset(block_, 5), len5 = msgtest::TextLength(block_, 5);
  struct Case {
    const char* what;
    unsigned long id;
    std::function<void(std::string*)> damage;
  };
  const Case cases[] = {
      {"text offset beyond block", 1, [&](std::string* b) { PutU32(b, 16 * 1, size); }},
      {"text runs past block", 1, [&](std::string* b) { PutU32(b, 16 * 1, size - 2); }},
      {"huge text length", 1, [&](std::string* b) { PutU32(b, 16 * 1 + 8, 0xffffffffu); }},
      {"position beyond text", 1, [&](std::string* b) { PutU32(b, off1 + len1 + 4, len1 + 1); }},
      {"positions decrease", 5,
       [&](std::string* b) {
         PutU32(b, off5 + len5 + 4, 5);
         PutU32(b, off5 + len5 + 12, 4);
       }},
      {"table without end", 9, [&](std::string* b) { b->resize(b->size() - 4); }},
      {"table cut inside a pair", 9, [&](std::string* b) { b->resize(b->size() - 8); }},
      {"index shorter than highest", 5, [&](std::string* b) { b->resize(16 * 5 + 8); }},
  };
  for (const Case& c : cases) {
    std::string block = block_;
    c.damage(&block);
    qxmres_handle* h = nullptr;
    ASSERT_EQ(OpenBytes(msgtest::PackBlock(file_, block), &h), 0) << c.what;
    EXPECT_EQ(FormatTexts(h, c.id, {"a", "b"}).rc, kQxmresNoMessage) << c.what;
    EXPECT_EQ(FormatTexts(h, c.id, {"a"}).rc, kQxmresNoMessage) << c.what;
    qxmres_cleanupA_mf(h);
  }

  // A header that claims far more numbers than the index holds.
  for (uint32_t highest : {1000u, 0xffffffffu}) {
    std::string file = msgtest::PackBlock(file_, block_);
    PutU32(&file, 8, highest);
    qxmres_handle* h = nullptr;
    ASSERT_EQ(OpenBytes(file, &h), 0);
    EXPECT_EQ(FormatTexts(h, 500, {}).rc, kQxmresNoMessage);
    EXPECT_EQ(FormatTexts(h, highest, {}).rc, kQxmresNoMessage);
    EXPECT_EQ(FormatTexts(h, 4, {}).text, "plain");
    qxmres_cleanupA_mf(h);
  }
}

TEST_F(ReaderTest, TextThatIsNotUtf8FailsConversion) {
  struct Case {
    const char* what;
    unsigned long id;
    std::function<void(std::string*)> damage;
  };
  const uint32_t off4 = msgtest::TextOffset(block_, 4);
  const uint32_t off9 = msgtest::TextOffset(block_, 9), len9 = msgtest::TextLength(block_, 9);
  const Case cases[] = {
      {"invalid byte", 4, [&](std::string* b) { (*b)[off4 + 2] = '\xff'; }},
      // An argument inserted inside a two-byte character cuts it in half.
      {"position splits a character", 9, [&](std::string* b) { PutU32(b, off9 + len9 + 4, 2); }},
  };
  for (const Case& c : cases) {
    std::string block = block_;
    c.damage(&block);
    qxmres_handle* h = nullptr;
    ASSERT_EQ(OpenBytes(msgtest::PackBlock(file_, block), &h), 0);
    char room[32];
    std::memset(room, 'q', sizeof room);
    char* buf = room;
    const int rc = c.id == 9 ? qxmres_getMessageA_mf(h, c.id, 1, &buf, sizeof room, kQxmresText, "w")
                             : qxmres_getMessageA_mf(h, c.id, 0, &buf, sizeof room);
    EXPECT_EQ(rc, kQxmresNoMemory) << c.what;
    EXPECT_EQ(room[0], '\0') << c.what << ": failed output left unterminated";
    qxmres_cleanupA_mf(h);
  }
}

// Other target code sets go through iconv; one that cannot be opened fails.
TEST_F(ReaderTest, OtherTargetCodeSets) {
  struct Case {
    const char* codeSet;
    int rc;
    std::string text;
  };
  const Case cases[] = {
      {"ISO-8859-1", 0, "h\xe9llo w"},
      {"NO-SUCH-CODE-SET", kQxmresNoMemory, ""},
  };
  for (const Case& c : cases) {
    qxmres_handle* h = nullptr;
    ASSERT_EQ(qxmres_initA_mf(path_.c_str(), &h), 0);
    std::free(h->codeSet);
    h->codeSet = strdup(c.codeSet);
    Formatted f = FormatTexts(h, 9, {"w"});
    EXPECT_EQ(f.rc, c.rc) << c.codeSet;
    EXPECT_EQ(f.text, c.text) << c.codeSet;
    qxmres_cleanupA_mf(h);
  }
}

// Thousands of deterministic mutations of a compiled file: raw bytes of the
// whole file, and words and bytes of the decompressed block re-packed into a
// file that loads. The reader must answer with result codes only; under
// ASan any read outside the block fails the run.
TEST_F(ReaderTest, MutatedFilesNeverReadOutside) {
  std::mt19937 rng(20240611);
  const size_t kRounds = 3000;
  const uint32_t interesting[] = {0,    1,    4,    8,    15,   16,          0x7fffffff,
                                  0xffffffff, 0xfffffff0, 0x80000000};
  int opened = 0;
  for (size_t round = 0; round < kRounds; ++round) {
    std::string bytes;
    const int kind = static_cast<int>(rng() % 4);
    if (kind == 0) {  // raw file bytes, mostly the header
      bytes = file_;
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < flips; ++i) {
        const size_t at = rng() % 2 ? rng() % 36 : rng() % bytes.size();
        bytes[at] = static_cast<char>(rng());
      }
      if (rng() % 8 == 0) bytes.resize(rng() % bytes.size());
    } else {  // the block, re-packed so that it loads
      std::string block = block_;
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int i = 0; i < edits && block.size() >= 4; ++i) {
        const size_t at = (rng() % (block.size() / 4)) * 4;
        uint32_t v;
        switch (rng() % 4) {
          case 0: v = interesting[rng() % std::size(interesting)]; break;
          case 1: v = static_cast<uint32_t>(block.size()) + (rng() % 16) - 8; break;
          case 2: v = GetU32(block, at) + (rng() % 9) - 4; break;
          default: v = static_cast<uint32_t>(rng()); break;
        }
        if (kind == 1) {
          PutU32(&block, at, v);
        } else if (kind == 2) {
          block[at + rng() % 4] = static_cast<char>(v);
        } else {
          block.resize(rng() % block.size());
        }
      }
      bytes = msgtest::PackBlock(file_, block);
      if (rng() % 4 == 0) PutU32(&bytes, 8, interesting[rng() % std::size(interesting)]);
    }

    qxmres_handle* h = nullptr;
    const int rc = OpenBytes(bytes, &h);
    ASSERT_TRUE(rc == 0 || rc == kQxmresBadFile) << "round " << round << " open " << rc;
    if (rc != 0) continue;
    ++opened;
    for (unsigned long id = 0; id <= 12; ++id) {
      for (size_t n : {0u, 1u, 2u}) {
        std::vector<const char*> args(n, "arg");
        Formatted f = FormatTexts(h, id, args);
        ASSERT_TRUE(f.rc == 0 || f.rc == kQxmresNoMemory || f.rc == kQxmresNoMessage ||
                    f.rc == kQxmresArgCount)
            << "round " << round << " id " << id << " rc " << f.rc;
      }
      char room[24];
      char* buf = room;
      const int r = qxmres_getMessageA_mf(h, id, 1, &buf, sizeof room, kQxmresText, "arg");
      if (r == 0 || r == kQxmresArgCount) {
        ASSERT_NE(std::memchr(room, 0, sizeof room), nullptr) << "round " << round;
      }
      ASSERT_TRUE(r <= 0 || r > static_cast<int>(sizeof room)) << "round " << round;
    }
    ASSERT_EQ(qxmres_cleanupA_mf(h), 0);
  }
  // Most block mutations must load, or the block paths went untested.
  EXPECT_GT(opened, static_cast<int>(kRounds / 3));
}

}  // namespace
