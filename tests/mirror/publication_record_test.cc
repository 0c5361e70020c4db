// Tests of the record a publication writes before its first rename: every
// byte of a name survives the round trip, and a record that is cut short,
// damaged or names a path out of its tree is never taken.
#include "mirror/publication_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "foundation/md5.h"

namespace {

// `body` closed by the end line a writer gives it: a record that passes the
// digest check and stands or falls by its lines alone.
std::string Sealed(const std::string& body) {
  unsigned char digest[16];
  getMD5(body, digest);
  return body + "end " + DigestToHexString(digest) + "\n";
}

PublicationRecord Sample() {
  PublicationRecord record;
  record.target = "/srv/www/release";
  record.files = {{"files/a.bin", 12, 1700000000123456789}, {"idx/master.idx", 0, 5}};
  record.state = "<?xml version=\"1.0\"?>\n<MirrorConfig>\n</MirrorConfig>\n";
  return record;
}

TEST(PublicationRecordTest, EveryByteOfANameAndTheStateSurviveTheRoundTrip) {
  std::string everyByte;
  for (int c = 1; c < 256; ++c) {
    if (c != '/') everyByte += static_cast<char>(c);
  }
  PublicationRecord record = Sample();
  record.target = "/srv/a b/%41\nrelease";
  record.files.push_back({"odd/" + everyByte, 1, 2});
  record.files.push_back({"end 0123/file x", 3, 4});  // looks like the end line, once encoded not
  record.state = std::string("a\nstate\0with a zero byte", 24) + "\n%0A";
  const std::string text = record.Encode();
  std::string why;
  const std::optional<PublicationRecord> back = PublicationRecord::Decode(text, why);
  ASSERT_TRUE(back.has_value()) << why;
  EXPECT_EQ(*back, record);
  // One line per field: no byte of a name can start a line of its own.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + 4 + 1 + 1) << text;

  PublicationRecord stateless = Sample();
  stateless.state.reset();
  ASSERT_TRUE(PublicationRecord::Decode(stateless.Encode(), why).has_value()) << why;
  EXPECT_FALSE(PublicationRecord::Decode(stateless.Encode(), why)->state.has_value());
}

TEST(PublicationRecordTest, ARecordNotWholeOrNotCleanIsRefused) {
  const std::string good = Sample().Encode();
  const std::string head = "qem-publication 1\ntarget /srv/www/release\n";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"cut before its end line", good.substr(0, good.rfind("end "))},
      {"cut inside its end line", good.substr(0, good.size() - 5)},
      {"no line end after the end line", good.substr(0, good.size() - 1)},
      {"a byte changed",
       [&] {
         std::string text = good;
         text[text.find("a.bin")] = 'b';
         return text;
       }()},
      {"a line added after the end line", good + "file 1 1 x\n"},
      {"another format", Sealed("qem-publication 2\ntarget /srv/www/release\n")},
      {"no target", Sealed("qem-publication 1\n")},
      {"a relative target", Sealed("qem-publication 1\ntarget srv/www/release\n")},
      {"the target /", Sealed("qem-publication 1\ntarget /\n")},
      {"a target with ..", Sealed("qem-publication 1\ntarget /srv/www/../etc\n")},
      {"a target ending in /", Sealed("qem-publication 1\ntarget /srv/www/release/\n")},
      {"two targets", Sealed(head + "target /srv/www/test\n")},
      {"a file climbing out", Sealed(head + "file 1 1 ../../etc/passwd\n")},
      {"a file climbing out inside", Sealed(head + "file 1 1 a/../../b\n")},
      {"an absolute file", Sealed(head + "file 1 1 /etc/passwd\n")},
      {"an encoded absolute file", Sealed(head + "file 1 1 %2Fetc%2Fpasswd\n")},
      {"an empty component", Sealed(head + "file 1 1 a//b\n")},
      {"a . component", Sealed(head + "file 1 1 a/./b\n")},
      {"a trailing /", Sealed(head + "file 1 1 a/b/\n")},
      {"an empty file name", Sealed(head + "file 1 1 \n")},
      {"a zero byte", Sealed(head + "file 1 1 a%00b\n")},
      {"a bad escape", Sealed(head + "file 1 1 a%G1\n")},
      {"an escape cut short", Sealed(head + "file 1 1 a%4\n")},
      {"a raw blank", Sealed(head + "file 1 1 a b\n")},
      {"a size that is no number", Sealed(head + "file x 1 a\n")},
      {"a time with a tail", Sealed(head + "file 1 1s a\n")},
      {"a file after the state", Sealed(head + "state x\nfile 1 1 a\n")},
      {"two states", Sealed(head + "state x\nstate y\n")},
      {"a line of no kind", Sealed(head + "rename a b\n")},
      {"an end line inside", Sealed(head + "end 0\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    EXPECT_FALSE(PublicationRecord::Decode(c.text, why).has_value());
    EXPECT_FALSE(why.empty());
  }
  std::string why;
  EXPECT_TRUE(PublicationRecord::Decode(good, why).has_value()) << why;
  EXPECT_TRUE(PublicationRecord::Decode(Sealed(head), why).has_value()) << why;
}

}  // namespace
