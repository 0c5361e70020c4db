// Tests of the status mails against a real SMTP server on loopback
// (aiosmtpd run by /usr/bin/python3): level filter, recipients, template
// sections, login, time-out and the transfer of the text, and the mail
// that the running daemon sends after each update run.
#include "service/status_mail.h"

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
#include <sstream>
#include <string>
#include <vector>

#include "../fixtures/fixture_server.h"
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
  EXPECT_NE(log.find("The status mail to refuse@example.test could not be sent"), std::string::npos);
  EXPECT_EQ(log.find("The status mail to first@"), std::string::npos);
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
  SmtpServer server(dir_ + "/mails", "mirror:s3cret");
  for (const char* password : {"wrong", "s3cret"}) {
    SCOPED_TRACE(password);
    auto config = Config(server.port(), "info");
    config->manual_set("communication", "smtp_login_required", "true");
    config->manual_set("communication", "smtp_login", "mirror");
    config->manual_set("communication", "smtp_password",
                       EncodeStringA(password, config->GetPasswordKey()));
    StatusMail::Notify(*config, std::string("with ") + password, MailLevel::kError, Templates());
  }
  const auto mails = Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].find("with s3cret"), std::string::npos);
  EXPECT_NE(Log().find("The status mail to admin@example.test could not be sent"),
            std::string::npos);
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
