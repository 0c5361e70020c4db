// Tests of the status mails against a real SMTP server on loopback
// (aiosmtpd run by /usr/bin/python3): level filter, recipients, template
// sections, login (only over TLS), time-out, what a failure names and the
// transfer of the text, and the mail that the running daemon sends after
// each update run.
#include "service/status_mail.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../fixtures/fixture_server.h"
#include "../support/bound_file.h"
#include "../support/eventually.h"
#include "../support/scratch_dir.h"
#include "../support/smtp_server.h"
#include "foundation/msg_table.h"
#include "foundation/qem_config.h"
#include "platform/basic_xml_config.h"
#include "platform/logger.h"
#include "platform/string_codec.h"
#include "program_fixture.h"

namespace fs = std::filesystem;

namespace {

using testsupport::ReadAll;

// The CA bundle libcurl checks a server's certificate against when it is
// given none, or nothing when there is no such file.
std::optional<std::string> DefaultCaBundle() {
  std::string path = "/etc/ssl/certs/ca-certificates.crt";
#if LIBCURL_VERSION_NUM >= 0x075400
  CURL* curl = curl_easy_init();
  char* built = nullptr;
  if (curl != nullptr && curl_easy_getinfo(curl, CURLINFO_CAINFO, &built) == CURLE_OK &&
      built != nullptr) {
    path = built;
  }
  if (curl != nullptr) curl_easy_cleanup(curl);
#endif
  if (!fs::is_regular_file(path)) return std::nullopt;
  return path;
}

class StatusMailTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_msgTable.Init((std::string(QEM_BIN_DIR) + "/qem_msg.qxr").c_str());
  }

  void SetUp() override {
    fs::create_directories(dir_ + "/mails");
    CQXLoggerConfiguration logConfig(kLogDebug);
    CQXLogger::instance().Open(dir_ + "/qem.log", logConfig);
  }
  void TearDown() override { CQXLogger::instance().Close(); }

  // A fresh configuration (the mail level and recipients are read once per
  // object) for the server on `port`.
  std::unique_ptr<QemConfig> Config(int port, const std::string& level,
                                    const std::string& to = "admin@example.test") {
    auto config = std::make_unique<QemConfig>(dir_ + "/qem" + std::to_string(++configs_) + ".conf");
    config->manual_set("qem", "smtp", "smtp_enable", "true");
    config->manual_set("qem", "smtp", "smtp_level", level);
    config->manual_set("qem", "smtp", "smtp_to", to);
    config->manual_set("communication", "smtp_from", "mirror@example.test");
    config->manual_set("communication", "smtp_server", "127.0.0.1:" + std::to_string(port));
    config->manual_set("communication", "smtp_login_required", "false");
    for (const char* key : {"connect_timeout", "send_timeout", "receive_timeout"}) {
      config->manual_set("communication", key, "1");
    }
    return config;
  }

  std::vector<std::string> Mails() const {
    std::vector<std::string> mails;
    for (const auto& entry : fs::directory_iterator(dir_ + "/mails")) {
      if (entry.path().extension() == ".eml") mails.push_back(ReadAll(entry.path()));
    }
    return mails;
  }

  std::string Log() const { return ReadAll(dir_ + "/qem.log"); }
  std::string Templates() const { return std::string(QEM_SOURCE_DIR) + "/data/files"; }

  // A certificate for 127.0.0.1 that TrustingTestCa makes the client trust,
  // for a server of `mode`; nothing when openssl cannot make one.
  std::optional<SmtpTls> TestTls(SmtpTls::Mode mode) const {
    SmtpTls tls{mode, dir_ + "/cert.pem", dir_ + "/key.pem"};
    if (fs::exists(tls.cert)) return tls;
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1 -keyout " +
        tls.key + " -out " + tls.cert + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return std::nullopt;
    return tls;
  }

  // Runs `work` in a child process whose mail client trusts TestTls's
  // certificate alone; false when that cannot be arranged (not root, no CA
  // bundle to stand in for). A child that fails otherwise fails the test.
  bool TrustingTestCa(const std::function<void()>& work) const {
    const std::optional<std::string> bundle = DefaultCaBundle();
    if (!bundle || geteuid() != 0) return false;
    const auto sends = [&] {
      work();
      return true;
    };
    EXPECT_TRUE(testsupport::InChildWithFileBound(dir_ + "/cert.pem", *bundle, sends))
        << "the child that sends the mail failed";
    return true;
  }

  // Sets the login "mirror" with `password`, asked for.
  static void SetLogin(QemConfig& config, const std::string& password) {
    config.manual_set("communication", "smtp_login_required", "true");
    config.manual_set("communication", "smtp_login", "mirror");
    config.manual_set("communication", "smtp_password",
                      EncodeStringA(password, config.GetPasswordKey()));
  }

  testsupport::TempDir scratch_;
  const std::string dir_ = scratch_.path();
  int configs_ = 0;
};

TEST_F(StatusMailTest, MailLevelDecidesWhatIsSent) {
  SmtpServer server(dir_ + "/mails");
  struct Case {
    const char* level;
    bool error, warning, info;
  };
  const Case cases[] = {
      {"error", true, false, false}, {"warning", true, true, false},
      {"info", true, true, true},    {"Warning", false, false, false},
      {"", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("smtp_level=") + c.level);
    fs::remove_all(dir_ + "/mails");
    fs::create_directories(dir_ + "/mails");
    auto config = Config(server.port(), c.level);
    StatusMail::Notify(*config, "E-text", MailLevel::kError, Templates());
    StatusMail::Notify(*config, "W-text", MailLevel::kWarning, Templates());
    StatusMail::Notify(*config, "I-text", MailLevel::kInformation, Templates());
    std::string all;
    for (const auto& mail : Mails()) all += mail;
    EXPECT_EQ(all.find("E-text") != std::string::npos, c.error);
    EXPECT_EQ(all.find("W-text") != std::string::npos, c.warning);
    EXPECT_EQ(all.find("I-text") != std::string::npos, c.info);
    EXPECT_EQ(Mails().size(), size_t(c.error) + c.warning + c.info);
  }
}

TEST_F(StatusMailTest, OneMailPerRecipientAndARefusedOneIsLogged) {
  SmtpServer server(dir_ + "/mails");
  auto config = Config(server.port(), "info", "first@example.test, refuse@example.test;third@example.test");
  StatusMail::Notify(*config, "report", MailLevel::kError, Templates());
  const auto mails = Mails();
  ASSERT_EQ(mails.size(), 2u);
  std::string rcpts;
  for (const auto& mail : mails) {
    rcpts += mail.substr(0, mail.find("\r\n")) + "|";
    EXPECT_NE(mail.find("report"), std::string::npos);
    EXPECT_NE(mail.find("From: \"Orvex Pexum\" <mirror@example.test>"), std::string::npos);
  }
  EXPECT_NE(rcpts.find("X-Rcpt: first@example.test|"), std::string::npos);
  EXPECT_NE(rcpts.find("X-Rcpt: third@example.test|"), std::string::npos);
  const std::string log = Log();
  EXPECT_EQ(log.find("The status mail to first@"), std::string::npos);
  // The failure names the recipient once, and the mail server it tried.
  const std::string failed =
      "The status mail to refuse@example.test could not be sent through "
      "the mail server smtp://127.0.0.1:" +
      std::to_string(server.port()) + ": ";
  const size_t at = log.find(failed);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_EQ(line.find("refuse@", failed.size()), std::string::npos) << line;
}

// An unset mail server is said as such, once for the mail, with the option
// that sets it.
TEST_F(StatusMailTest, AnUnsetMailServerIsSaidAsSuch) {
  auto config = Config(0, "info", "first@example.test, second@example.test");
  config->manual_set("communication", "smtp_server", "");
  StatusMail::Notify(*config, "report", MailLevel::kError, Templates());
  const std::string log = Log();
  const std::string unset =
      "The status mail to first@example.test, second@example.test could not be sent: no mail "
      "server is configured (smtp_server); set it with qem --smtp_server=<host[:port]>.";
  EXPECT_NE(log.find(unset), std::string::npos) << log;
  EXPECT_EQ(log.find("could not be sent", log.find(unset) + unset.size()), std::string::npos)
      << log;
  EXPECT_EQ(log.find("Malformed"), std::string::npos) << log;
}

TEST_F(StatusMailTest, MissingTemplateSectionSendsNothing) {
  SmtpServer server(dir_ + "/mails");
  fs::create_directories(dir_ + "/tpl");
  testsupport::WriteText(
      dir_ + "/tpl/mail_template_qemstatus.txt",
      "[SUBJECT_ERROR]\n  Error on %SERVER%  \n[BODY_ERROR]\nline one\n.\n..\n%ERRORTEXT%\n"
      "[SUBJECT_WARNING]\nWarning\n");
  auto config = Config(server.port(), "info");
  StatusMail::Notify(*config, "warned", MailLevel::kWarning, dir_ + "/tpl");
  EXPECT_TRUE(Mails().empty());
  EXPECT_NE(Log().find("mail_template_qemstatus.txt has no section [BODY_WARNING]"),
            std::string::npos);

  // The error still goes out: subject trimmed with the host name, a body
  // line "." and ".." arrive as written.
  StatusMail::Notify(*config, "failed", MailLevel::kError, dir_ + "/tpl");
  const auto mails = Mails();
  ASSERT_EQ(mails.size(), 1u);
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_NE(mails[0].find("Subject: Error on " + std::string(host) + "\r\n"), std::string::npos);
  EXPECT_NE(mails[0].find("\r\n\r\nline one\r\n.\r\n..\r\nfailed\r\n"), std::string::npos)
      << mails[0];
}

TEST_F(StatusMailTest, NonAsciiSubjectIsEncoded) {
  SmtpServer server(dir_ + "/mails");
  fs::create_directories(dir_ + "/tpl");
  testsupport::WriteText(
      dir_ + "/tpl/mail_template_qemstatus.txt",
      "[SUBJECT_INFO]\nAktualisierung f\xC3\xBCr Spiegel\n[BODY_INFO]\n%INFOTEXT%\n");
  auto config = Config(server.port(), "info");
  StatusMail::Notify(*config, "Gr\xC3\xBC\xC3\x9F" "e", MailLevel::kInformation, dir_ + "/tpl");
  const auto mails = Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].find("Subject: =?UTF-8?B?"), std::string::npos);
  EXPECT_EQ(mails[0].find("Aktualisierung f\xC3\xBC"), std::string::npos);
  EXPECT_NE(mails[0].find("Gr\xC3\xBC\xC3\x9F" "e"), std::string::npos);
}

TEST_F(StatusMailTest, HeaderInjectionIsRefusedBeforeConnecting) {
  SmtpServer server(dir_ + "/mails");
  auto config = Config(server.port(), "info", "ok@example.test\nRCPT TO:<evil@example.test>;x y@example.test");
  StatusMail::Notify(*config, "text", MailLevel::kError, Templates());
  EXPECT_TRUE(Mails().empty());
  EXPECT_NE(Log().find("Malformed recipient address"), std::string::npos);
}

TEST_F(StatusMailTest, LoginWithRightAndWrongPassword) {
  const std::optional<SmtpTls> tls = TestTls(SmtpTls::kStartTls);
  if (!tls) GTEST_SKIP() << "openssl cannot make a certificate";
  SmtpServer server(dir_ + "/mails", "mirror:s3cret", *tls);
  for (const char* password : {"wrong", "s3cret"}) {
    SCOPED_TRACE(password);
    auto config = Config(server.port(), "info");
    SetLogin(*config, password);
    if (!TrustingTestCa([&] {
          StatusMail::Notify(*config, std::string("with ") + password, MailLevel::kError,
                             Templates());
        })) {
      GTEST_SKIP() << "no mount namespace for the CA bundle (needs root)";
    }
  }
  const auto mails = Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].find("with s3cret"), std::string::npos);
  EXPECT_NE(Log().find("The status mail to admin@example.test could not be sent"),
            std::string::npos);
  EXPECT_EQ(Log().find("s3cret"), std::string::npos);
}

// With a login set, the mail goes only over TLS: a server that offers no
// STARTTLS (as one whose offer was stripped on the way) gets no AUTH, so
// neither the login nor the password, and the log says why, naming the
// server; STARTTLS and smtps:// still deliver with the login. The mails go
// out from a child process that trusts the test's certificate, bound over
// the CA bundle the client checks against.
TEST_F(StatusMailTest, ALoginGoesOnlyOverTls) {
  if (!TestTls(SmtpTls::kNone)) GTEST_SKIP() << "openssl cannot make a certificate";
  struct Case {
    const char* name;
    SmtpTls::Mode tls;
    const char* scheme;  // written before the server's address
    bool delivered;
  };
  const Case cases[] = {
      {"no STARTTLS offered", SmtpTls::kNone, "", false},
      {"STARTTLS offered", SmtpTls::kStartTls, "", true},
      {"TLS from the start", SmtpTls::kSmtps, "smtps://", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ + "/mails");
    fs::create_directories(dir_ + "/mails");
    SmtpServer server(dir_ + "/mails", "mirror:s3cret", *TestTls(c.tls));
    auto config = Config(server.port(), "info");
    const std::string address = "127.0.0.1:" + std::to_string(server.port());
    config->manual_set("communication", "smtp_server", c.scheme + address);
    SetLogin(*config, "s3cret");
    if (!TrustingTestCa([&] {
          StatusMail::Notify(*config, std::string("sent ") + c.name, MailLevel::kError,
                             Templates());
        })) {
      GTEST_SKIP() << "no mount namespace for the CA bundle (needs root)";
    }
    const std::vector<std::string> mails = Mails();
    const std::string log = Log();
    if (c.delivered) {
      ASSERT_EQ(mails.size(), 1u) << log;
      EXPECT_NE(mails[0].find(std::string("sent ") + c.name), std::string::npos);
      // The server takes mail only from a client that logged in.
      EXPECT_NE(server.AuthCommands(), "");
      continue;
    }
    EXPECT_TRUE(mails.empty());
    EXPECT_EQ(server.AuthCommands(), "");
    const std::string why =
        "The status mail to admin@example.test could not be sent through the "
        "mail server smtp://" +
        address + ": TLS could not be started (";
    const size_t at = log.find(why);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.substr(at, log.find('\n', at) - at)
                  .find("); with a login set the mail goes only over TLS (STARTTLS or smtps://), "
                        "so neither the login nor the password was sent"),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(Log().find("s3cret"), std::string::npos);
}

TEST_F(StatusMailTest, ServerThatNeverAnswersEndsWithinTheTimeOut) {
  // A listener that never accepts: the connection completes, no greeting.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  auto config = Config(ntohs(address.sin_port), "info");
  const auto start = std::chrono::steady_clock::now();
  StatusMail::Notify(*config, "lost", MailLevel::kError, Templates());
  const auto took = std::chrono::steady_clock::now() - start;
  close(listener);
  // connect 1 s + send 1 s + receive 1 s = 3 s for the whole transfer, far
  // below the defaults of a minute.
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_NE(Log().find("could not be sent"), std::string::npos);
}

// The mail after each run of the daemon says what that run did: updates
// mirrored only when the run brought new files for the trees (for a product
// whose changes count, prodng, or one whose do not, plainfiles), no changes
// otherwise, also when a changed master index made the run look at every
// product and it found nothing new.
class RunMailTest : public programtest::DaemonTest {};

TEST_F(RunMailTest, TheMailOfEachRunSaysWhatItDid) {
  const std::string mails = root_ + "/mails";
  fs::create_directories(mails);
  SmtpServer smtp(mails);
  FixtureServer updates;
  WriteDaemonConfig(updates.url());
  WriteMailConfig(smtp.port());
  testsupport::WriteText(ConfigDir() + "/mirrorconfig.xml",
                         "<?xml version=\"1.0\"?>\n<MirrorConfig><product name=\"plainfiles\"/>"
                         "<product name=\"prodng\"/></MirrorConfig>\n");
  const pid_t daemon = StartDaemon();
  const Reaper reaper{daemon};

  const std::string mirrored = "new product updates were mirrored";
  const std::string unchanged = "no changes were found";
  const struct Step {
    const char* what;
    std::function<void()> serve;
    const std::string& says;
  } steps[] = {
      {"the first run", [] {}, mirrored},
      {"nothing new", [] {}, unchanged},
      // The master index changes, the selected product does not.
      {"a new master index alone",
       [&] { updates.SetRules(R"([{"path":"idx/master.idx","missing_keys":["GENERATION"]}])"); },
       unchanged},
      {"a new generation",
       [&] {
         updates.ClearRules();
         updates.SetGeneration(2);
       },
       mirrored},
  };
  const auto arrived = [&] { return smtp.Mails(); };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.serve();
    const size_t before = arrived().size();
    const programtest::Result r = Run({"--get_updates"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(testsupport::Eventually([&] { return arrived().size() > before; })) << Log();
    const std::vector<std::string> now = arrived();
    std::string mail;
    for (size_t i = before; i < now.size(); ++i) mail += now[i];
    EXPECT_NE(mail.find(step.says), std::string::npos) << mail;
    EXPECT_EQ(mail.find(step.says == mirrored ? unchanged : mirrored), std::string::npos) << mail;
  }
  kill(daemon, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(daemon, &status, 0), daemon);
}

}  // namespace
