// Tests of what the management interface lets out and in (see
// ManagementTest): GetFile serves only the daemon's log files, no stored
// secret leaves through getConfig and a read-edit-write keeps them, the
// password digest cannot be set through setConfig, and sessions that went
// idle lock nobody out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/scratch_dir.h"
#include "foundation/install_paths.h"
#include "foundation/md5.h"
#include "management/config_secrets.h"
#include "management_test_fixture.h"
#include "platform/basic_xml_config.h"
#include "platform/string_codec.h"
#include "platform/time_base.h"

namespace {

namespace fs = std::filesystem;
using enginetest::Msg;
using testsupport::Element;
using testsupport::Elements;
using testsupport::Escaped;
using testsupport::Fault;
using testsupport::IsFault;
using testsupport::ReadAll;
using testsupport::WriteText;

// The data of the attachments of a DIME message (every record after the
// first, which holds the envelope), chunked records joined; "<bad dime>"
// when the bytes are no DIME message.
std::string DimeAttachments(const std::string& message) {
  auto number = [&](size_t at, int bytes) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i)
      value = value << 8 | static_cast<unsigned char>(message[at + i]);
    return static_cast<size_t>(value);
  };
  auto padded = [](size_t n) { return (n + 3) / 4 * 4; };
  std::string data;
  size_t at = 0;
  for (int record = 0; at < message.size(); ++record) {
    if (message.size() - at < 12) return "<bad dime>";
    const size_t skip =
        padded(number(at + 2, 2)) + padded(number(at + 4, 2)) + padded(number(at + 6, 2));
    const size_t length = number(at + 8, 4);
    at += 12 + skip;
    if (at + length > message.size()) return "<bad dime>";
    if (record > 0) data.append(message, at, length);
    at += padded(length);
  }
  return data;
}

// Deterministic bytes of every value, `size` of them.
std::string Bytes(size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xff);
  return out;
}

class ManagementAccessTest : public ManagementTest {
 protected:
  void TearDown() override {
    SetClockForTest(nullptr);
    Handler().SetSessionLimits(CQemAsyncHandler::kDefaultIdleSeconds,
                               CQemAsyncHandler::kDefaultMaxSessions);
    ManagementTest::TearDown();
  }

  // The GetFile answer for `path`: the attachment's bytes, or the fault.
  std::pair<std::string, std::pair<std::string, int>> GetFile(uint32_t id,
                                                              const std::string& path) {
    RawSoapClient client(listener_->GetPort());
    const RawReply r = client.Call(
        Envelope("<QEM:GetFile><filename>" + Escaped(path) + "</filename></QEM:GetFile>",
                 "<userData>" + std::to_string(id) + "</userData>"));
    if (!r.ok) return {"<no reply>", {}};
    if (r.head.find("application/dime") == std::string::npos) return {"", Fault(r.body)};
    return {DimeAttachments(r.body), {}};
  }
};

TEST_F(ManagementAccessTest, GetFileServesOnlyTheLogFilesAndTheirBackups) {
  const std::string logs = GetLogDir();
  fs::create_directories(logs);
  const std::string current = Bytes(200000, 1);  // larger than one read of the stream
  const std::string backup = Bytes(3000, 2);
  const std::string updater = "updater log\n";
  WriteText(logs + "/qem.log", current);
  WriteText(logs + "/qem.log.1", backup);
  WriteText(GetUpdateLogPath(), updater);
  WriteText(logs + "/qem_boot.log", "not offered\n");
  fs::remove_all(logs + "/qem.log.2");
  fs::remove_all(logs + "/qem.log.3");
  fs::remove_all(logs + "/qem.log.4");
  fs::create_symlink("/etc/passwd", logs + "/qem.log.2");  // a link inside, pointing out
  fs::create_directory(logs + "/qem.log.3");
  ASSERT_EQ(mkfifo((logs + "/qem.log.4").c_str(), 0600), 0);  // would block an open
  // A second name of another file, under the name of a backup.
  fs::remove_all(logs + "/qem.log.5");
  fs::create_hard_link(logs + "/qem_boot.log", logs + "/qem.log.5");
  testsupport::TempDir elsewhere;
  WriteText(elsewhere.File("qem.log"), "a look-alike elsewhere\n");
  fs::create_directory_symlink(logs, elsewhere.File("logs"));

  const uint32_t id = Login();
  struct Case {
    std::string path;
    std::string served;  // empty: refused with 3122
  };
  const std::string cwdRelative = fs::relative(logs + "/qem.log.1", fs::current_path()).string();
  const Case cases[] = {
      {logs + "/qem.log", current},
      {logs + "/qem.log.1", backup},
      {GetUpdateLogPath(), updater},
      {logs + "/../qem/./qem.log.1", backup},  // compared after resolving
      {cwdRelative, backup},
      {elsewhere.File("logs") + "/qem.log.1", backup},  // the same folder, reached otherwise
      {"/etc/passwd", ""},
      {"../../../../etc/hostname", ""},
      {logs + "/../../../../../../../../etc/hostname", ""},
      {elsewhere.File("qem.log"), ""},  // the right name in another folder
      {logs + "/qem.log.2", ""},        // symbolic link
      {logs + "/qem.log.3", ""},        // directory
      {logs + "/qem.log.4", ""},        // FIFO
      {logs + "/qem.log.5", ""},        // hard link
      {logs + "/qem.log.9", ""},        // missing backup
      {logs + "/qem.log.01", ""},
      {logs + "/qem_boot.log", ""},
      {logs + "/", ""},
      {logs, ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.path + "\"");
    const auto [data, fault] = GetFile(id, c.path);
    if (!c.served.empty()) {
      EXPECT_TRUE(data == c.served) << "bytes differ: " << data.size() << " vs " << c.served.size()
                                    << (data.size() < 200 ? " " + data : "");
    } else {
      EXPECT_EQ(fault, std::make_pair(Escaped(Msg(3122, c.path)), -1));
    }
  }
  // The refusals leave nothing open, and the daemon's files are untouched.
  EXPECT_EQ(ReadAll(logs + "/qem.log"), current);
}

// A stored value of every secret the configuration keeps, as the command
// line stores it (encoded), the TLS pass phrase in the clear.
struct StoredSecret {
  const char* section;
  const char* key;
  std::string value;
};

std::vector<StoredSecret> StoredSecrets() {
  return {
      {"communication", "proxy_password", EncodeStringA("proxy-secret")},
      {"communication", "smtp_password", EncodeStringA("smtp-secret")},
      {"qem.communication", "http_server_root_pass", EncodeStringA("root-secret")},
      {"soap", "ssl_passwd", "tls-secret"},
      {"general", "password_key", "0x123456"},
  };
}

TEST_F(ManagementAccessTest, GetConfigCarriesNoSecretAndARoundTripKeepsThem) {
  for (const StoredSecret& s : StoredSecrets()) Config().manual_set(s.section, s.key, s.value);
  Config().manual_set("communication", "proxy_username", "proxy-user");
  Config().manual_set("communication", "smtp_from", "qem@old.lan");
  Config().saveToFile();
  const uint32_t id = Login();

  const std::string reply = CallIn(id, "<QEM:getConfig/>");
  ASSERT_FALSE(IsFault(reply)) << reply;
  for (const StoredSecret& s : StoredSecrets()) {
    SCOPED_TRACE(s.key);
    EXPECT_EQ(reply.find(Escaped(s.value)), std::string::npos);
    // The key is there, with the placeholder as its value.
    const size_t at = reply.find("<name>" + std::string(s.key) + "</name>");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(Element(reply.substr(at), "value"), kSecretPlaceholder);
  }
  EXPECT_NE(reply.find("proxy-user"), std::string::npos);  // no secret: sent as it is

  // Read, edit one key, write back everything: the secrets stay, the edit
  // arrives.
  std::string sections;
  for (const std::string& section : Elements(reply, "sections")) {
    sections += "<sections>" + section + "</sections>";
  }
  std::string edited = sections;
  const std::string oldValue = "<value>qem@old.lan</value>";
  const size_t value = edited.find(oldValue, edited.find("<name>smtp_from</name>"));
  ASSERT_NE(value, std::string::npos) << sections;
  edited.replace(value, oldValue.size(), "<value>qem@new.lan</value>");
  ASSERT_FALSE(
      IsFault(CallIn(id, "<QEM:validateConfig><c>" + edited + "</c></QEM:validateConfig>")));
  const std::string answer = CallIn(id, "<QEM:setConfig><c>" + edited + "</c></QEM:setConfig>");
  ASSERT_FALSE(IsFault(answer)) << answer;
  BasicXmlConfig saved(QemServ::Instance().GetConfigFilePath(), true);
  for (const StoredSecret& s : StoredSecrets()) {
    EXPECT_EQ(saved.find_value(s.section, s.key), s.value) << s.key;
  }
  EXPECT_EQ(saved.find_value("communication", "smtp_from"), "qem@new.lan");

  // A new value is taken as sent; the placeholder for a secret that is not
  // stored creates nothing.
  const std::string change =
      "<c><sections><name>communication</name><parameters><name>smtp_password</name>"
      "<value>new-stored-form</value></parameters></sections><sections><name>qem.communication"
      "</name><parameters><name>http_server_root_pass</name><value>" +
      std::string(kSecretPlaceholder) + "</value></parameters></sections></c>";
  Config().remove_key("qem.communication", "http_server_root_pass");
  Config().saveToFile();
  ASSERT_FALSE(IsFault(CallIn(id, "<QEM:setConfig>" + change + "</QEM:setConfig>")));
  BasicXmlConfig changed(QemServ::Instance().GetConfigFilePath(), true);
  EXPECT_EQ(changed.find_value("communication", "smtp_password"), "new-stored-form");
  EXPECT_FALSE(changed.has_key("qem.communication", "http_server_root_pass"));
  for (const StoredSecret& s : StoredSecrets()) Config().remove_key(s.section, s.key);
  Config().saveToFile();
}

TEST_F(ManagementAccessTest, PasswordDigestIsNeverSetThroughTheConfiguration) {
  Config().SetPassword("right");
  const uint32_t id = Login("ClientType=console", "right");
  const std::string file = QemServ::Instance().GetConfigFilePath();
  const std::string before = ReadAll(file);
  auto section = [](const std::string& name, const std::string& key, const std::string& value) {
    return "<sections><name>" + name + "</name><parameters><name>" + key + "</name><value>" +
           value + "</value></parameters></sections>";
  };
  const std::string digestOfEmpty = getMD5Text("");
  const std::string cases[] = {
      section("qem.general", "password_hash", digestOfEmpty),
      section("qem.general", "password_hash", ""),
      // Together with a harmless change: nothing of it is saved either.
      section("qem.general", "language", "fr") +
          section("qem.general", "password_hash", digestOfEmpty),
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    for (const char* operation : {"setConfig", "validateConfig"}) {
      const std::string reply = CallIn(
          id, "<QEM:" + std::string(operation) + "><c>" + c + "</c></QEM:" + operation + ">");
      EXPECT_NE(Fault(reply).first.find("changePassword"), std::string::npos) << reply;
      EXPECT_EQ(ReadAll(file), before);
    }
  }
  EXPECT_TRUE(Config().IsPassword("right"));
  EXPECT_FALSE(Config().IsPassword(""));
  Config().SetPassword("");
}

TEST_F(ManagementAccessTest, AnIdleSessionOfAnotherClientTypeEndsAndLocksNobodyOut) {
  std::atomic<time_t> now{Now()};
  SetClockForTest([&] { return now.load(); });
  Handler().SetSessionLimits(600, 1000);
  const uint32_t rogue = Login("ClientType=rogue");
  const std::string console = "<QEM:initialize2><strPassword></strPassword></QEM:initialize2>";
  EXPECT_EQ(Fault(Call(console, "ClientType=console")).second, 3158);
  now += 600;  // not more than the limit yet
  EXPECT_EQ(Fault(Call(console, "ClientType=console")).second, 3158);
  now += 1;
  EXPECT_EQ(Fault(CallIn(rogue, "<QEM:isUpdateRunning/>")).first, Escaped(Msg(3116)));
  EXPECT_NE(Element(Call(console, "ClientType=console"), "sessionID"), "<none>");
}

TEST_F(ManagementAccessTest, TheSessionBoundRefusesInitializeWithAClearFault) {
  Handler().SetSessionLimits(600, 2);
  Login();
  Login();
  const std::string reply =
      Call("<QEM:initialize2><strPassword></strPassword></QEM:initialize2>", "ClientType=console");
  EXPECT_NE(Fault(reply).first.find("Too many management sessions are open (2)"), std::string::npos)
      << reply;
}

}  // namespace
