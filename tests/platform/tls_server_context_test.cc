// Tests of the one TLS server set-up with key files made at test time: what
// it accepts, and the text of each refusal (the file named, the cause told).
#include "platform/tls_server_context.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "../support/scratch_dir.h"
#include "platform/exception.h"

namespace {

class TlsServerContextTest : public ::testing::Test {
 protected:
  // Two certificates: "enc" with its key encrypted with "right", "plain"
  // with an unencrypted key; PEM files with key and certificate together,
  // and mixed or partial ones.
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    const std::string d = dir_->path();
    const std::string command =
        "cd '" + d +
        "' && "
        "openssl req -x509 -newkey rsa:2048 -keyout enc.key -out enc.crt -days 1 -subj /CN=a "
        "-passout pass:right >/dev/null 2>&1 && "
        "openssl req -x509 -newkey rsa:2048 -keyout plain.key -out plain.crt -days 1 -subj /CN=b "
        "-nodes >/dev/null 2>&1 && "
        "cat enc.key enc.crt > enc.pem && cat plain.crt plain.key > plain.pem && "
        "cat plain.key enc.crt > mismatch.pem && echo garbage > garbage.pem";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string File(const std::string& name) { return dir_->File(name); }

  static testsupport::TempDir* dir_;
};
testsupport::TempDir* TlsServerContextTest::dir_ = nullptr;

TEST_F(TlsServerContextTest, AcceptsWhatServesAndNamesTheCauseOfEachRefusal) {
  struct Case {
    std::string key;
    std::string pass;
    std::string ca;
    std::string refusal;  // empty: a context is made
  };
  const Case cases[] = {
      {File("enc.pem"), "right", "", ""},
      {File("plain.pem"), "", "", ""},
      {File("plain.pem"), "unused", File("enc.crt"), ""},
      {File("enc.pem"), "", "",
       "The private key in " + File("enc.pem") +
           " is protected by a pass phrase, and none was given"},
      {File("enc.pem"), "wrong", "",
       "The private key in " + File("enc.pem") + " cannot be decrypted with the given pass phrase"},
      {File("mismatch.pem"), "", "",
       "The private key in " + File("mismatch.pem") + " does not match the certificate in it"},
      {File("enc.crt"), "right", "",
       "The TLS key file " + File("enc.crt") + " holds no private key"},
      {File("plain.key"), "", "",
       "The TLS key file " + File("plain.key") + " holds no certificate"},
      {File("garbage.pem"), "", "",
       "The TLS key file " + File("garbage.pem") + " holds no certificate"},
      {File("missing.pem"), "", "",
       "The TLS key file " + File("missing.pem") + " cannot be opened: No such file or directory"},
      {File("plain.pem"), "", File("missing.crt"),
       "The CA file " + File("missing.crt") + " cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " / \"" + c.pass + "\" / " + c.ca);
    std::string refusal;
    try {
      TlsServerContext ctx = CreateTlsServerContext(c.key, c.pass, c.ca);
      EXPECT_NE(ctx.get(), nullptr);
    } catch (const Exception& e) {
      refusal = e.what();
    }
    if (c.refusal.empty()) {
      EXPECT_EQ(refusal, "");
    } else {
      EXPECT_EQ(refusal.rfind(c.refusal, 0), 0u) << refusal;
    }
  }
}

}  // namespace
