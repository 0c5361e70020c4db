// Tests of the SMTP client's checks of addresses and header texts (the
// transfer itself is tested against a real server with the status mails).
#include "platform/fast_smtp.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/exception.h"

namespace {

TEST(FastSmtpTest, AddressCheck) {
  struct Case {
    const char* address;
    bool valid;
  };
  const Case cases[] = {
      {"admin@example.test", true},
      {"first.last+tag@mail.example.test", true},
      {"", false},
      {"no-at-sign", false},
      {"@example.test", false},
      {"admin@", false},
      {"a@b@example.test", false},
      {"admin@example..test", false},
      {"ad min@example.test", false},
      {"admin@example.test>\r\nRCPT TO:<x@y", false},
      {"<admin@example.test>", false},
      {"admin@exa_mple.test", false},
      {"admin\x7f@example.test", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CFastSmtp::IsValidAddress(c.address), c.valid) << c.address;
  }
}

TEST(FastSmtpTest, HeaderEncoding) {
  EXPECT_EQ(CFastSmtp::EncodeHeader("Plain subject"), "Plain subject");
  EXPECT_EQ(CFastSmtp::EncodeHeader("f\xC3\xBCr"), "=?UTF-8?B?ZsO8cg==?=");
  // Long texts are cut into several words, never inside a UTF-8 sequence.
  const std::string long_text(40, 'a');
  const std::string encoded = CFastSmtp::EncodeHeader(long_text + "\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC");
  EXPECT_NE(encoded.find("?=\r\n =?UTF-8?B?"), std::string::npos);
}

// The one reading of a mail server, which the check of the stored value
// uses too: the URL a mail goes to, or nothing.
TEST(FastSmtpTest, ServerUrlOfEachFormTheMailCanUse) {
  struct Case {
    const char* server;
    const char* url;  // null: no mail server
  };
  const Case cases[] = {
      {"mail.example.lan", "smtp://mail.example.lan:25"},
      {"mail.example.lan:2525", "smtp://mail.example.lan:2525"},
      {"smtps://mail.example.lan", "smtps://mail.example.lan:465"},
      {"smtps://mail.example.lan:587/", "smtps://mail.example.lan:587"},
      {"smtp://192.0.2.25", "smtp://192.0.2.25:25"},
      {"[2001:db8::25]:2525", "smtp://[2001:db8::25]:2525"},
      {"smtps://[::1]", "smtps://[::1]:465"},
      {"mail:99999", nullptr},
      {"mail:abc", nullptr},
      {"mail.example.lan:0", nullptr},
      {"bad host", nullptr},
      {"ftp://mail", nullptr},
      {"SMTPS://mail", nullptr},
      {"smtps://", nullptr},
      {"smtp://smtps://mail", nullptr},
      {"smtps://mail/path", nullptr},
      {"::1", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    const std::optional<std::string> url = CFastSmtp::ServerUrl(c.server);
    EXPECT_EQ(url.value_or("<none>"), c.url != nullptr ? c.url : "<none>");
  }
}

TEST(FastSmtpTest, ConnectServerRefusesMalformedSettings) {
  struct Case {
    const char* server;
    const char* from;
    const char* to;
    const char* subject;
  };
  const Case cases[] = {
      {"mail.example.test\r\n", "a@example.test", "b@example.test", "s"},
      {"mail example", "a@example.test", "b@example.test", "s"},
      {"mail.example.test:port", "a@example.test", "b@example.test", "s"},
      {"mail.example.test:99999", "a@example.test", "b@example.test", "s"},
      {"mail.example.test", "not an address", "b@example.test", "s"},
      {"mail.example.test", "a@example.test", "b@example.test\n", "s"},
      {"mail.example.test", "a@example.test", "b@example.test", "s\r\nBcc: x@y.test"},
  };
  for (const Case& c : cases) {
    CFastSmtp smtp;
    smtp.SetSenderAddress(c.from);
    smtp.AddRecipient(c.to, "");
    smtp.SetSubject(c.subject);
    EXPECT_THROW(smtp.ConnectServer(c.server, false), Exception) << c.server << " " << c.to;
  }
  CFastSmtp smtp;
  smtp.SetSenderAddress("a@example.test");
  smtp.AddRecipient("b@example.test", "");
  EXPECT_NO_THROW(smtp.ConnectServer("smtp://mail.example.test:587", false));
  // A login asked for without a name is refused.
  EXPECT_THROW(smtp.ConnectServer("mail.example.test", true), Exception);
}

}  // namespace
