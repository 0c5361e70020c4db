// Tests of the configuration classes: every key's reading rule and default,
// written defaults, passwords, derived lists, schedule, the check of a
// received configuration, and many threads on one object.
#include "foundation/qem_config.h"

#include <gtest/gtest.h>

#include "../support/occurrences.h"
#include "../support/scratch_dir.h"
#include "../support/thrown.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/md5.h"
#include "platform/exception.h"
#include "platform/logger.h"
#include "platform/string_codec.h"

namespace fs = std::filesystem;

namespace {

using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::Thrown;
using testsupport::WriteText;

// Turns a flag into "true" or "false", so flag getters and text getters can share one
// expected-text column in the tables below.
std::string B(bool value) { return value ? "true" : "false"; }
// Turns any integer getter result into decimal text through long long, so 32-bit and 64-bit
// getters are compared the same way.
std::string N(long long value) { return std::to_string(value); }

// A configuration over a fresh file in a scratch folder.
class QemConfigTest : public ::testing::Test {
 protected:
  // The path is fixed for each test, but nothing reads or creates the file until Config() first
  // runs.
  QemConfigTest() : path_(dir_.File("qem.conf")) {}

  // Builds the object on first use. A test can therefore write the file beforehand, as the
  // parse-failure test does, and can reset config_ so the next call reads the file afresh.
  QemConfig& Config() {
    if (!config_) config_ = std::make_unique<QemConfig>(path_);
    return *config_;
  }

  // The scratch folder is made under /dev/shm. Each test gets its own folder, so configuration and
  // log files never carry over between tests.
  TempDir dir_{"/dev/shm"};
  std::string path_;
  // Empty until Config() runs; reset() drops the object, and the next Config() builds a new one
  // over the same file.
  std::unique_ptr<QemConfig> config_;
};

// Marks rows whose key must be missing from the file. It starts with a control byte, so no stored
// text in the tables can equal it. Rows compare it as std::string, never by pointer.
constexpr const char* kAbsent =
    "\x01"
    "absent";

// One row: the stored text of (section, key), what the getter answers.
struct KeyCase {
  const char* section;  // two-part section name ("qem.general" for the tree)
  const char* key;
  const char* stored;  // kAbsent: the key is not in the file
  // Calls one getter and returns its answer as text, which lets the table mix flags, numbers and
  // strings.
  std::function<std::string(QemConfig&)> get;
  std::string expected;
};

}  // namespace

// Every row is applied in order to one shared object, so a row also sees what earlier rows stored
// under other keys. The fallback rows near the end rely on this: ssl_client_auth_ca_file and
// ssl_server_auth_ca_file, left absent, answer "ca.pem" because an earlier row stored that text
// under ssl_ca_file.
TEST_F(QemConfigTest, EveryKeyReadsByItsRuleAndDefault) {
  using C = QemConfig&;
  auto ip = [](C c) { return c.GetIp(); };
  auto sessions = [](C c) { return N(c.GetSessionCount()); };
  auto useProxy = [](C c) { return B(c.GetUseProxy()); };
  auto proxyPort = [](C c) { return N(c.GetProxyPort()); };
  auto useSsl = [](C c) { return B(c.GetUseSsl()); };
  auto logLevel = [](C c) { return N(c.GetLogLevel()); };
  auto logFormat = [](C c) { return c.GetLogFormatString(); };
  auto backups = [](C c) { return N(c.GetLogBackupCount()); };
  auto maxSize = [](C c) { return N(c.GetLogMaxSize()); };
  auto timeout = [](C c) { return N(c.GetConnectTimeout()); };
  auto port = [](C c) { return N(c.GetPort()); };
  auto portAsync = [](C c) { return N(c.GetPortAsync()); };
  auto httpPort = [](C c) { return N(c.GetHttpServerPort()); };
  auto httpPortTest = [](C c) { return N(c.GetHttpServerPortTest()); };
  auto testMode = [](C c) { return B(c.IsTestMode()); };
  auto automatic = [](C c) { return B(c.GetAutomaticMode()); };
  auto commitEnable = [](C c) { return B(c.GetAutoCommitEnable()); };
  auto interval = [](C c) { return N(c.GetAutoCommitInterval()); };
  auto nextCommit = [](C c) { return N(c.GetNextAutoCommit()); };
  // GetStartAfterUpdate answers an object with str(). The command text comes back exactly as
  // stored, case and slashes included.
  auto startAfter = [](C c) { return c.GetStartAfterUpdate().str(); };
  auto selfUpdate = [](C c) { return B(c.GetAutomaticSelfupdate()); };
  auto ignoreIdx = [](C c) { return B(c.GetIgnoreMasterIdx()); };
  auto patchList = [](C c) { return B(c.GetIdxPatchServerList()); };
  auto override = [](C c) { return B(c.GetOverrideServerList()); };
  auto httpEnable = [](C c) { return B(c.GetHttpServerEnable()); };
  auto maxConn = [](C c) { return N(c.GetHttpServerMaxConnections()); };
  auto perClient = [](C c) { return N(c.GetHttpServerMaxConnectionsPerClient()); };
  auto retries = [](C c) { return N(c.GetDownloadRetries()); };
  auto retryWait = [](C c) { return N(c.GetDownloadRetryWait()); };
  auto connectTo = [](C c) { return N(c.GetDownloadConnectTimeout()); };
  auto receiveTo = [](C c) { return N(c.GetDownloadReceiveTimeout()); };
  // The three byte bounds are printed with std::to_string directly; values such as 8589934592 for
  // the file bound exceed 32 bits.
  auto maxIndex = [](C c) { return std::to_string(c.GetDownloadMaxIndexBytes()); };
  auto maxFile = [](C c) { return std::to_string(c.GetDownloadMaxFileBytes()); };
  auto minFree = [](C c) { return std::to_string(c.GetDownloadMinFreeBytes()); };
  auto minRate = [](C c) { return N(c.GetDownloadMinRate()); };
  auto rateTime = [](C c) { return N(c.GetDownloadMinRateTime()); };
  auto scheduler = [](C c) { return B(c.GetSchedulerEnable()); };
  auto logAppend = [](C c) { return B(c.GetLogAppend()); };
  auto caClient = [](C c) { return c.GetSslClientAuthCaFile(); };
  auto language = [](C c) { return c.GetLanguage(); };
  auto idxList = [](C c) { return c.GetIdxServerList(); };

  // Rows for one key come one after another. An absent row removes the key and any other row
  // overwrites it, so each row sees only its own stored text for that key. Sizes are in KiB: "2"
  // gives 2 × 1024 = 2048 bytes, and log_max_size "100" gives 102400.
  const KeyCase cases[] = {
      // Texts as stored; "ip" has a default.
      {"communication", "ip", kAbsent, ip, "0.0.0.0"},
      {"communication", "ip", "", ip, "0.0.0.0"},
      {"communication", "ip", "10.1.2.3", ip, "10.1.2.3"},
      {"communication", "smtp_server", " Mail.X ", [](C c) { return c.GetSmtpServer(); },
       " Mail.X "},
      {"communication", "smtp_from", "a@b", [](C c) { return c.GetSmtpFrom(); }, "a@b"},
      {"communication", "smtp_login", "me", [](C c) { return c.GetSmtpLogin(); }, "me"},
      {"communication", "proxy_host", "Proxy", [](C c) { return c.GetProxyHost(); }, "Proxy"},
      {"communication", "proxy_username", "u", [](C c) { return c.GetProxyUsername(); }, "u"},
      {"communication", "update_uri", "x", [](C c) { return c.GetUpdateUri(); }, "x"},
      {"communication", "test_update_uri", "y", [](C c) { return c.GetTestUpdateUri(); }, "y"},
      {"soap", "ssl_key_file", "k.pem", [](C c) { return c.GetSslKeyFile(); }, "k.pem"},
      {"soap", "ssl_ca_file", "ca.pem", [](C c) { return c.GetSslCaFile(); }, "ca.pem"},
      {"qem.general", "language", "DE", language, "DE"},
      {"qem.general", "language", kAbsent, language, ""},
      {"qem.communication", "idx_server_list", "a, b", idxList, "a, b"},
      // Numbers: 0, absent, empty, non-numeric and out of range give the
      // default (HandEditedNumbersOutOfRangeGiveTheDefaultAndOneLine).
      {"communication", "session_count", kAbsent, sessions, "1000"},
      {"communication", "session_count", "0", sessions, "1000"},
      {"communication", "session_count", "abc", sessions, "1000"},
      {"communication", "session_count", " 25x", sessions, "1000"},
      {"communication", "session_count", " 25 ", sessions, "25"},
      {"communication", "session_count", "-3", sessions, "1000"},
      {"communication", "proxy_port", kAbsent, proxyPort, "0"},
      {"communication", "proxy_port", "3128", proxyPort, "3128"},
      {"communication", "connect_timeout", kAbsent, timeout, "10"},
      {"communication", "connect_timeout", "30", timeout, "30"},
      {"communication", "send_timeout", "", [](C c) { return N(c.GetSendTimeout()); }, "10"},
      {"communication", "receive_timeout", "7", [](C c) { return N(c.GetReceiveTimeout()); }, "7"},
      {"qem.communication", "port", kAbsent, port, "7050"},
      {"qem.communication", "port", "0", port, "7050"},
      {"qem.communication", "port", "x", port, "7050"},
      {"qem.communication", "port", "7060", port, "7060"},
      {"qem.communication", "port_async", kAbsent, portAsync, "7051"},
      {"qem.communication", "port_async", "abc", portAsync, "7051"},
      {"qem.communication", "http_server_port", kAbsent, httpPort, "0"},
      {"qem.communication", "http_server_port", "8080", httpPort, "8080"},
      {"qem.communication", "http_server_port_test", kAbsent, httpPortTest, "0"},
      {"qem.communication", "http_server_port_test", "08081", httpPortTest, "8081"},
      {"qem.communication", "http_server_max_connections", kAbsent, maxConn, "1000"},
      {"qem.communication", "http_server_max_connections", "0", maxConn, "1000"},
      {"qem.communication", "http_server_max_connections", "many", maxConn, "1000"},
      {"qem.communication", "http_server_max_connections", "12", maxConn, "12"},
      // Per client: only a written 0 turns the limit off.
      {"qem.communication", "http_server_max_connections_per_client", kAbsent, perClient, "64"},
      {"qem.communication", "http_server_max_connections_per_client", "", perClient, "64"},
      {"qem.communication", "http_server_max_connections_per_client", "0", perClient, "0"},
      {"qem.communication", "http_server_max_connections_per_client", "many", perClient, "64"},
      {"qem.communication", "http_server_max_connections_per_client", "-2", perClient, "64"},
      {"qem.communication", "http_server_max_connections_per_client", "200", perClient, "200"},
      {"qem.communication", "download_retries", "abc", retries, "3"},
      {"qem.communication", "download_retries", "0", retries, "0"},
      {"qem.communication", "download_retries", "3", retries, "3"},
      {"qem.communication", "download_retry_wait", "5", retryWait, "5"},
      {"qem.communication", "download_connect_timeout", "60", connectTo, "60"},
      {"qem.communication", "download_receive_timeout", "90", receiveTo, "90"},
      // Size bounds in KiB, as bytes: nothing turns them off.
      {"qem.communication", "download_max_index_size", kAbsent, maxIndex, "16777216"},
      {"qem.communication", "download_max_index_size", "0", maxIndex, "16777216"},
      {"qem.communication", "download_max_index_size", "-5", maxIndex, "16777216"},
      {"qem.communication", "download_max_index_size", "2", maxIndex, "2048"},
      {"qem.communication", "download_max_file_size", kAbsent, maxFile, "8589934592"},
      {"qem.communication", "download_max_file_size", "2147483647", maxFile, "2199023254528"},
      // The reserve and the rate: only a written 0 turns them off.
      {"qem.communication", "download_min_free_space", kAbsent, minFree, "134217728"},
      {"qem.communication", "download_min_free_space", "0", minFree, "0"},
      {"qem.communication", "download_min_free_space", "-1", minFree, "134217728"},
      {"qem.communication", "download_min_rate", kAbsent, minRate, "1024"},
      {"qem.communication", "download_min_rate", "0", minRate, "0"},
      {"qem.communication", "download_min_rate", "10", minRate, "10"},
      {"qem.communication", "download_min_rate_time", kAbsent, rateTime, "60"},
      {"qem.communication", "download_min_rate_time", "5", rateTime, "5"},
      {"qem.general", "auto_commit_interval", kAbsent, interval, "60"},
      {"qem.general", "auto_commit_interval", "", interval, "60"},
      {"qem.general", "auto_commit_interval", "0", interval, "60"},
      {"qem.general", "auto_commit_interval", "15", interval, "15"},
      {"qem.general", "next_auto_commit", kAbsent, nextCommit, "0"},
      {"qem.general", "next_auto_commit", "1700000000", nextCommit, "1700000000"},
      // Log settings.
      {"general", "log_level", kAbsent, logLevel, "2"},
      {"general", "log_level", "WaRnInG", logLevel, "3"},
      {"general", "log_level", "warn", logLevel, "2"},
      {"general", "log_level", "critical", logLevel, "5"},
      {"general", "log_level", "debug", logLevel, "0"},
      {"general", "log_format_string", "%d\\n%m\\n", logFormat, "%d\n%m\n"},
      {"general", "log_format_string", kAbsent, logFormat, ""},
      {"general", "log_backup_count", kAbsent, backups, "10"},
      {"general", "log_backup_count", "0", backups, "10"},
      {"general", "log_backup_count", "-2", backups, "-2"},
      {"general", "log_max_size", "100", maxSize, "102400"},
      {"general", "log_max_size", kAbsent, maxSize, "1048576"},
      {"general", "log_max_size", "0", maxSize, "1048576"},
      // Rule A flags: only "true" and "1", any case.
      {"soap", "use_ssl", "1", useSsl, "true"},
      {"soap", "use_ssl", "TRUE", useSsl, "true"},
      {"soap", "use_ssl", " true", useSsl, "false"},
      {"soap", "use_ssl", kAbsent, useSsl, "false"},
      {"soap", "ssl_use_clientauth", "yes", [](C c) { return B(c.GetSslUseClientAuth()); },
       "false"},
      {"soap", "ssl_use_serverauth", "True", [](C c) { return B(c.GetSslUseServerAuth()); },
       "true"},
      {"soap", "ssl_use_serverauth_cn_check", "1",
       [](C c) { return B(c.GetSslUseServerAuthCnCheck()); }, "true"},
      {"qem.general", "testmode", "TrUe", testMode, "true"},
      {"qem.general", "testmode", "on", testMode, "false"},
      {"qem.general", "testmode", kAbsent, testMode, "false"},
      {"qem.update", "automatic_mode", "1", automatic, "true"},
      {"qem.update", "automatic_mode", "", automatic, "false"},
      {"qem.general", "auto_commit_enable", "1", commitEnable, "true"},
      {"qem.general", "auto_commit_enable", "yes", commitEnable, "false"},
      {"qem.update", "automatic_selfupdate", "TRUE", selfUpdate, "true"},
      {"qem.update", "automatic_selfupdate", kAbsent, selfUpdate, "false"},
      {"qem.update", "ignore_master_idx", "1", ignoreIdx, "true"},
      {"qem.update", "ignore_master_idx", "0", ignoreIdx, "false"},
      {"qem.communication", "idx_patch_server_list", "true", patchList, "true"},
      {"qem.communication", "idx_patch_server_list", kAbsent, patchList, "false"},
      {"qem.communication", "override_server_list", "1", override, "true"},
      {"qem.communication", "override_server_list", "no", override, "false"},
      // "use_proxy" takes only "true".
      {"communication", "use_proxy", "1", useProxy, "false"},
      {"communication", "use_proxy", "TRUE", useProxy, "true"},
      {"communication", "use_proxy", kAbsent, useProxy, "false"},
      // Rule B flags: false only for "false" and "0".
      {"qem.communication", "http_server_enable", kAbsent, httpEnable, "true"},
      {"qem.communication", "http_server_enable", "FaLsE", httpEnable, "false"},
      {"qem.communication", "http_server_enable", "0", httpEnable, "false"},
      {"qem.communication", "http_server_enable", "no", httpEnable, "true"},
      {"qem.scheduler", "enable", "", scheduler, "true"},
      {"qem.scheduler", "enable", "false", scheduler, "false"},
      {"general", "log_append", kAbsent, logAppend, "true"},
      {"general", "log_append", "0", logAppend, "false"},
      {"general", "log_append", "no", logAppend, "true"},
      // Texts with a fallback and the command kept as written.
      {"soap", "ssl_client_auth_ca_file", kAbsent, caClient, "ca.pem"},
      {"soap", "ssl_client_auth_ca_file", "client.pem", caClient, "client.pem"},
      {"soap", "ssl_server_auth_ca_file", kAbsent, [](C c) { return c.GetSslServerAuthCaFile(); },
       "ca.pem"},
      {"qem.general", "start_after_update", "/opt/Tools/Run.sh", startAfter, "/opt/Tools/Run.sh"},
      {"qem.general", "start_after_update", kAbsent, startAfter, ""},
  };
  // One object serves all rows; nothing is reset between them.
  QemConfig& config = Config();
  for (const KeyCase& c : cases) {
    // The key is removed, not merely left alone, so the previous row's value for the same key
    // cannot linger into an absent row.
    if (std::string(c.stored) == kAbsent) {
      config.remove_key(c.section, c.key);
    } else {
      // The stored text goes into the object's values, and the getter below reads it from there.
      config.manual_set(c.section, c.key, c.stored);
    }
    // On failure the message names section and key, and shows "(absent)" instead of the marker's
    // control byte.
    EXPECT_EQ(c.get(config), c.expected)
        << c.section << "/" << c.key << " stored \""
        << (std::string(c.stored) == kAbsent ? "(absent)" : c.stored) << "\"";
  }
}

// A stored non-number gives the default; the table above shows download_retries "abc" giving 3. A
// key missing from a fresh file, by contrast, makes these four getters throw with code -1. Retries
// and wait share one message number, and the two time-outs share another.
TEST_F(QemConfigTest, RequiredDownloadSettingsThrowTheirMessageWhenAbsent) {
  QemConfig& config = Config();
  struct Case {
    std::function<int32_t()> get;
    const char* message;
  } cases[] = {
      {[&] { return config.GetDownloadRetries(); }, "3077"},
      {[&] { return config.GetDownloadRetryWait(); }, "3077"},
      {[&] { return config.GetDownloadConnectTimeout(); }, "3076"},
      {[&] { return config.GetDownloadReceiveTimeout(); }, "3076"},
  };
  for (const Case& c : cases) {
    // Thrown runs the call and yields the code and text of what it threw. When nothing is thrown,
    // it yields 0 and an empty text, as the validation test relies on.
    const auto [code, text] = Thrown([&] { c.get(); });
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    EXPECT_EQ(code, -1) << text;
  }
}

// Building the object over a file that lacks them stores "true" for proxy_use_auth,
// smtp_login_required and smtp_enable and writes them out. Reading the file back through a
// separate BasicXmlConfig shows this.
TEST_F(QemConfigTest, FirstConstructionWritesTheThreeDefaultsToTheFile) {
  Config();
  BasicXmlConfig file(path_, true);
  EXPECT_EQ(file.find_value("communication", "proxy_use_auth"), "true");
  EXPECT_EQ(file.find_value("communication", "smtp_login_required"), "true");
  EXPECT_EQ(file.find_value("qem.smtp", "smtp_enable"), "true");
  EXPECT_TRUE(Config().GetProxyUseAuth());
  EXPECT_TRUE(Config().GetSmtpLoginRequired());
  EXPECT_TRUE(Config().GetSmtpEnable());

  // Stored values are read, not overwritten.
  Config().manual_set("communication", "proxy_use_auth", "0");
  Config().manual_set("qem.smtp", "smtp_enable", "FALSE");
  // The save writes the changed values, so the object built after reset reads them from the file
  // rather than falling back to first-run defaults.
  Config().saveToFile();
  // The next Config() constructs over the saved file. "0" and "FALSE" must survive, so
  // construction does not overwrite stored values with the defaults.
  config_.reset();
  EXPECT_FALSE(Config().GetProxyUseAuth());
  EXPECT_FALSE(Config().GetSmtpEnable());
}

// The file is cut off inside an open section. Construction must throw with a message naming the
// path and must leave the file's bytes exactly as written.
TEST_F(QemConfigTest, ConfigurationFileThatDoesNotParseStopsTheStartAndStaysAsItIs) {
  const std::string broken = "<configuration><section name=\"qem.general\">";
  WriteText(path_, broken);
  // .second keeps only the message text of the pair.
  const std::string text = Thrown([&] { QemConfig config(path_); }).second;
  EXPECT_NE(text.find(path_), std::string::npos) << text;
  EXPECT_EQ(ReadAll(path_), broken);
}

// Encoded passwords are exactly 100 characters, as asserted below, and getters decode only text of
// that length. With one character less or more, proxy_password comes back unchanged, and
// ssl_passwd returns "plain" as stored. smtp_password instead answers "" for text it cannot
// decode.
TEST_F(QemConfigTest, PasswordsAreDecodedByLengthWithTheConfiguredKey) {
  QemConfig& config = Config();
  const std::string encoded = EncodeStringA("s3cret");
  ASSERT_EQ(encoded.size(), 100u);
  struct Case {
    const char* section;
    const char* key;
    std::string stored;
    std::function<std::string()> get;
    std::string expected;
  } cases[] = {
      {"communication", "proxy_password", encoded, [&] { return config.GetProxyPassword(); },
       "s3cret"},
      {"communication", "proxy_password", encoded.substr(1),
       [&] { return config.GetProxyPassword(); }, encoded.substr(1)},
      {"communication", "proxy_password", encoded + "0", [&] { return config.GetProxyPassword(); },
       encoded + "0"},
      {"communication", "proxy_password", "", [&] { return config.GetProxyPassword(); }, ""},
      {"soap", "ssl_passwd", encoded, [&] { return config.GetSslPasswd(); }, "s3cret"},
      {"soap", "ssl_passwd", "plain", [&] { return config.GetSslPasswd(); }, "plain"},
      {"communication", "smtp_password", encoded, [&] { return config.GetSmtpPassword(); },
       "s3cret"},
      {"communication", "smtp_password", "plain", [&] { return config.GetSmtpPassword(); }, ""},
  };
  for (const Case& c : cases) {
    config.manual_set(c.section, c.key, c.stored);
    EXPECT_EQ(c.get(), c.expected) << c.key << " " << c.stored.size() << " bytes";
  }

  // Without password_key the default key is used. "0x123456" is read as hexadecimal, and text that
  // is no number, such as "zz", falls back to the default key.
  EXPECT_EQ(config.GetPasswordKey(), kDefaultStringKey);
  config.manual_set("general", "password_key", "0x123456");
  EXPECT_EQ(config.GetPasswordKey(), 0x123456u);
  // A value encoded with the configured key decodes again, so the getter uses the key as stored
  // when it is called.
  config.manual_set("communication", "proxy_password", EncodeStringA("other", 0x123456));
  EXPECT_EQ(config.GetProxyPassword(), "other");
  config.manual_set("general", "password_key", "zz");
  EXPECT_EQ(config.GetPasswordKey(), kDefaultStringKey);
}

TEST(SOAPServerConfig, UriSchemeFixUp) {
  struct Case {
    const char* uri;
    bool ssl;
    const char* expected;
  } cases[] = {
      {"http://Host:81/Path", true, "https://Host:81/Path"},
      {"HTTP://host", true, "https://host"},
      {"x-https://host", true, "x-https://host"},
      {"host/path", true, "https://host/path"},
      {"", true, "https://"},
      {"HTTPS://Host/P", false, "HTTP://Host/P"},
      {"https://h", false, "http://h"},
      {"http://h", false, "http://h"},
      {"host", false, "host"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SOAPServerConfig::FixUriScheme(c.uri, c.ssl), c.expected) << c.uri << " " << c.ssl;
  }
}

// GetServerUri applies use_ssl on each call, so the same stored http URI comes back as https once
// the flag is "true". The event manager URI is absent, so only the added scheme is returned.
TEST_F(QemConfigTest, SoapUrisAndHttpAddressFollowTheirSettings) {
  QemConfig& config = Config();
  config.manual_set("soap", "server_uri", "http://mgr:7000/x");
  EXPECT_EQ(config.GetServerUri(), "http://mgr:7000/x");
  config.manual_set("soap", "use_ssl", "true");
  EXPECT_EQ(config.GetServerUri(), "https://mgr:7000/x");
  config.manual_set("soap", "upmgr_uri", "https://up");
  EXPECT_EQ(config.GetUpmgrUri(), "https://up");
  EXPECT_EQ(config.GetEvmgrUri(), "https://");

  // The HTTP server address falls back to communication/ip, which itself defaults to 0.0.0.0. Its
  // own key, http_server_ip, wins once set.
  EXPECT_EQ(config.GetHttpServerIp(), "0.0.0.0");
  config.manual_set("communication", "ip", "127.0.0.2");
  EXPECT_EQ(config.GetHttpServerIp(), "127.0.0.2");
  config.manual_set("qem.communication", "http_server_ip", "127.0.0.3");
  EXPECT_EQ(config.GetHttpServerIp(), "127.0.0.3");
}

// SetTestMode changes only the object, and the file lacks testmode until another setter saves.
// SetIgnoreMasterIdx then writes the whole object, testmode included, and stores its own flag as
// "1".
TEST_F(QemConfigTest, SetTestModeChangesMemoryNowAndTheFileWithTheNextSave) {
  QemConfig& config = Config();
  config.SetTestMode(true);
  EXPECT_TRUE(config.IsTestMode());
  EXPECT_EQ(BasicXmlConfig(path_, true).find_value("qem.general", "testmode"), "");
  config.SetIgnoreMasterIdx(true);
  EXPECT_EQ(BasicXmlConfig(path_, true).find_value("qem.general", "testmode"), "true");
  EXPECT_EQ(BasicXmlConfig(path_, true).find_value("qem.update", "ignore_master_idx"), "1");
}

// Each setter writes the file itself: a second object built over the path sees all three values
// without any explicit save. The password is kept as the text getMD5Text gives for it.
TEST_F(QemConfigTest, SettersSaveAtOnce) {
  QemConfig& config = Config();
  config.SetNextAutoCommit(1234567);
  config.SetSchedulerEnable(false);
  config.SetPassword("pw");
  {
    QemConfig reread(path_);
    EXPECT_EQ(reread.GetNextAutoCommit(), 1234567);
    EXPECT_FALSE(reread.GetSchedulerEnable());
    EXPECT_EQ(reread.GetPasswordHash(), getMD5Text("pw"));
  }
  // Removing the key saves as well: a reread object falls back to 0, and the file no longer has
  // the key.
  config.RemoveNextAutoCommit();
  EXPECT_EQ(QemConfig(path_).GetNextAutoCommit(), 0);
  EXPECT_FALSE(BasicXmlConfig(path_, true).has_key("qem.general", "next_auto_commit"));
}

// With no password set, the digest answered equals the digest of the empty text. After
// SetPassword, the stored digest text is 22 characters long, and the in-place rewrite in the next
// test depends on all digests sharing one length.
TEST_F(QemConfigTest, PasswordDigestAcceptsTheEmptyPasswordUntilOneIsSet) {
  QemConfig& config = Config();
  EXPECT_EQ(config.GetPasswordHash(), getMD5Text(""));
  config.SetPassword("Secret1");
  EXPECT_EQ(config.GetPasswordHash(), getMD5Text("Secret1"));
  EXPECT_NE(config.GetPasswordHash(), getMD5Text(""));
  EXPECT_EQ(config.find_value("qem.general", "password_hash").size(), 22u);
}

// Two objects over one file stand for a long-running process and a command invocation. Each
// password the second saves must count in the first at once. So IsPassword and HasPassword must
// take the digest from the file as it is when they are called.
TEST_F(QemConfigTest, APasswordSavedByAnotherProcessCountsAtOnce) {
  QemConfig& daemon = Config();
  daemon.SetPassword("old");
  ASSERT_TRUE(daemon.IsPassword("old"));
  // The command line's own object over the same file, saving one digest
  // after the other (all of the same length).
  QemConfig invocation(path_);
  for (const char* next : {"new-1", "new-2", "new-3"}) {
    SCOPED_TRACE(next);
    invocation.SetPassword(next);
    EXPECT_TRUE(daemon.IsPassword(next));
    EXPECT_FALSE(daemon.IsPassword("old"));
    EXPECT_TRUE(daemon.HasPassword());
  }
  // A change that leaves the stamp as it was (rewritten in place within the
  // same tick of the clock) is seen too.
  const auto stamp = fs::last_write_time(path_);
  std::string text = ReadAll(path_);
  const std::string from = getMD5Text("new-3");
  const std::string to = getMD5Text("new-4");
  ASSERT_EQ(from.size(), to.size());
  // Both digests have one length, so the replacement keeps the file size unchanged too.
  text.replace(text.find(from), from.size(), to);
  {
    // Opening with both in and out keeps the existing bytes instead of truncating them, and the
    // same-length text overwrites them in place.
    std::ofstream inPlace(path_, std::ios::in | std::ios::out | std::ios::binary);
    inPlace << text;
    inPlace.close();
    // Checked after close so that a failed flush is caught as well.
    ASSERT_TRUE(inPlace) << "cannot rewrite " << path_;
  }
  // Puts the old stamp back, so time and size both match the state before the rewrite.
  fs::last_write_time(path_, stamp);
  EXPECT_TRUE(daemon.IsPassword("new-4"));
  EXPECT_FALSE(daemon.IsPassword("new-3"));
  // Cleared by the other object: the empty password counts again.
  invocation.SetPassword("");
  EXPECT_FALSE(daemon.HasPassword());
  invocation.SetPassword("new-5");
  EXPECT_TRUE(daemon.IsPassword("new-5"));
  // A file broken by hand keeps the digest it held last.
  WriteText(path_, "<configuration><section name=");
  EXPECT_TRUE(daemon.IsPassword("new-5"));
  EXPECT_FALSE(daemon.IsPassword(""));
  // A password whose save fails does not count; the one in the file does.
  EXPECT_NE(Thrown([&] { daemon.SetPassword("unsaved"); }).second, "");
  EXPECT_TRUE(daemon.IsPassword("new-5"));
  EXPECT_FALSE(daemon.IsPassword("unsaved"));
}

// An empty schedule reads as zero everywhere except the two timezone offsets, which are -1 for
// none. The scheduler flag defaults to on.
TEST_F(QemConfigTest, ScheduleRoundTripsItsNineFieldsOnly) {
  QemConfig& config = Config();
  const TaskRecord absent = config.GetSchedule();
  EXPECT_EQ(absent.periodicity, 0);
  EXPECT_EQ(absent.state, 0);
  EXPECT_EQ(absent.start, 0);
  EXPECT_EQ(absent.lastRun, 0);
  EXPECT_EQ(absent.userdefinedInterval, 0u);
  EXPECT_EQ(absent.userdefinedIntervalSeconds, 0u);
  EXPECT_EQ(absent.weekDays, 0u);
  EXPECT_EQ(absent.clienttimezoneoffset, -1);
  EXPECT_EQ(absent.servertimezoneoffset, -1);
  EXPECT_TRUE(config.GetSchedulerEnable());

  // All fields are set, including five the stored schedule does not keep, so the round trip can
  // show those five come back as in a default TaskRecord.
  TaskRecord task;
  task.name = "n";
  task.id = 9;
  task.username = "u";
  task.creationTime = 5;
  task.doCatchUp = false;
  task.periodicity = kPeriodUserDefined;
  task.userdefinedInterval = 3;
  task.userdefinedIntervalSeconds = 30;
  task.start = 1700000000;
  task.state = kTaskExecNotTime;
  task.lastRun = 1700000100;
  task.weekDays = 42;
  task.clienttimezoneoffset = -120;
  task.servertimezoneoffset = -60;
  // SetSchedule saves, so a new object over the path reads the nine fields back. The weekdays
  // field is stored as plain decimal "42".
  config.SetSchedule(task);

  const TaskRecord back = QemConfig(path_).GetSchedule();
  EXPECT_EQ(back.periodicity, task.periodicity);
  EXPECT_EQ(back.userdefinedInterval, task.userdefinedInterval);
  EXPECT_EQ(back.userdefinedIntervalSeconds, task.userdefinedIntervalSeconds);
  EXPECT_EQ(back.start, task.start);
  EXPECT_EQ(back.state, task.state);
  EXPECT_EQ(back.lastRun, task.lastRun);
  EXPECT_EQ(back.weekDays, task.weekDays);
  EXPECT_EQ(back.clienttimezoneoffset, task.clienttimezoneoffset);
  EXPECT_EQ(back.servertimezoneoffset, task.servertimezoneoffset);
  // A default-built record is the reference for the five fields that are not stored.
  const TaskRecord defaults;
  EXPECT_EQ(back.name, defaults.name);
  EXPECT_EQ(back.id, defaults.id);
  EXPECT_EQ(back.username, defaults.username);
  EXPECT_EQ(back.creationTime, defaults.creationTime);
  EXPECT_EQ(back.doCatchUp, defaults.doCatchUp);
  EXPECT_EQ(BasicXmlConfig(path_, true).find_value("qem.scheduler", "weekdays"), "42");
}

// Matching is exact-case: "error" gives 2, "warning" 3 and "info" 4, while "Error", empty and
// "debug" give 1. Each row starts from a fresh object because the first GetSmtpLevel fixes the
// level; storing "info" afterwards leaves the answer unchanged.
TEST_F(QemConfigTest, MailLevelIsExactCaseAndReadOnce) {
  struct Case {
    const char* stored;
    int32_t level;
  } cases[] = {{"error", 2}, {"warning", 3}, {"info", 4}, {"Error", 1}, {"", 1}, {"debug", 1}};
  for (const Case& c : cases) {
    config_.reset();
    Config().manual_set("qem.smtp", "smtp_level", c.stored);
    EXPECT_EQ(Config().GetSmtpLevel(), c.level) << c.stored;
    Config().manual_set("qem.smtp", "smtp_level", "info");
    EXPECT_EQ(Config().GetSmtpLevel(), c.level) << "the level is read once";
  }
}

// Separators are ';' and ','. Each part is trimmed and empty parts are dropped, so " a@x ,, ;b@y "
// gives two addresses and ",;, ;" gives none. A filled list is kept for the object's life, while
// an empty one is read again on the next call.
TEST_F(QemConfigTest, MailRecipientsAreSplitTrimmedAndCachedOnceFilled) {
  struct Case {
    const char* stored;
    std::vector<std::string> expected;
  } cases[] = {
      {"a@x;b@y, c@z", {"a@x", "b@y", "c@z"}},
      {" a@x ,, ;b@y ", {"a@x", "b@y"}},
      {",;, ;", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    config_.reset();
    Config().manual_set("qem.smtp", "smtp_to", c.stored);
    EXPECT_EQ(Config().GetSmtpRecipients(), c.expected) << c.stored;
  }
  // Empty: read again later; filled: kept.
  Config().manual_set("qem.smtp", "smtp_to", "late@x");
  EXPECT_EQ(Config().GetSmtpRecipients(), std::vector<std::string>{"late@x"});
  Config().manual_set("qem.smtp", "smtp_to", "other@x");
  EXPECT_EQ(Config().GetSmtpRecipients(), std::vector<std::string>{"late@x"});
}

TEST_F(QemConfigTest, ServerUrlsComeFromTheSelectedListOnce) {
  struct Case {
    const char* override;
    const char* user;
    const char* orig;
    std::vector<std::string> expected;  // empty: message 3037 expected
  } cases[] = {
      {"false",
       "",
       " a.example , ,b.example:81/x,,https://c/d ",
       {"http://a.example", "http://b.example:81/x", "https://c/d"}},
      {"true", "ftp://u/", "http://o", {"ftp://u/"}},
      {"true", "", "http://o", {}},
      {"false", "http://u", "", {}},
      {"false", "", ",, ,", {}},
  };
  for (const Case& c : cases) {
    config_.reset();
    Config().manual_set("qem.communication", "override_server_list", c.override);
    Config().manual_set("qem.communication", "http_server_list_user", c.user);
    Config().manual_set("qem.communication", "http_server_list_orig", c.orig);
    // The ",, ," row differs: text made only of separators gives an empty list without throwing.
    // An empty selected list, by contrast, throws with 3037 in its message.
    if (c.expected.empty() && std::string(c.orig) != ",, ,") {
      EXPECT_NE(Thrown([&] { Config().GetServerUrls(); }).second.find("3037"), std::string::npos)
          << c.orig;
      continue;
    }
    std::vector<std::string> urls;
    // Each entry is a CURLString, and str() gives its text.
    for (const CURLString& url : Config().GetServerUrls()) urls.push_back(url.str());
    EXPECT_EQ(urls, c.expected) << c.orig;
  }
  config_.reset();
  Config().manual_set("qem.communication", "http_server_list_orig", "first");
  ASSERT_EQ(Config().GetServerUrls().size(), 1u);
  Config().manual_set("qem.communication", "http_server_list_orig", "second,third");
  EXPECT_EQ(Config().GetServerUrls().front().str(), "http://first") << "the list is kept";
}

// ValidateConfig checks a received configuration without any QemConfig. Ports are compared as
// numbers, so "08080" clashes with "8080". A test port that is no number ("8080x") counts as unset
// and clashes with nothing, while a missing or non-numeric main port fails. The root must be
// absolute and normalised: empty, "/", "..", "." and "//" fail, but a trailing slash passes.
// Checks run in order, so a port clash is reported before a bad root.
TEST(QemConfigValidate, ReceivedConfigurationChecks) {
  struct Case {
    const char* port;  // nullptr: absent
    const char* portTest;
    const char* root;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {"8080", "8081", "/srv/qem", nullptr},
      {"8080", "8080", "/srv/qem", "3147: 8080"},
      {"8080", "08080", "/srv/qem", "3147: 8080"},  // the same port spelled twice
      {nullptr, nullptr, "/srv/qem", "3147"},
      // As the daemon reads them: a text that is no port is unset, not the
      // port of its leading digits.
      {"abc", nullptr, "/srv/qem", "3147"},
      {"8080", "8080x", "/srv/qem", nullptr},
      {"8080", "8080", "relative", "3147"},  // the first failing check reports
      {"8080", "8081", "relative/root", "3152"},
      {"8080", "8081", "", "3152"},
      {"8080", "8081", "/", "3152"},
      {"8080", "8081", "/srv/../etc", "3152"},
      {"8080", "8081", "/srv//qem", "3152"},
      {"8080", "8081", "/srv/./qem", "3152"},
      {"8080", "8081", "/srv/qem/", nullptr},
  };
  for (const Case& c : cases) {
    // BasicConfig takes the section as two separate parts, "qem" and "communication", where
    // QemConfig uses the joined "qem.communication".
    BasicConfig candidate;
    if (c.port) candidate.manual_set("qem", "communication", "http_server_port", c.port);
    if (c.portTest)
      candidate.manual_set("qem", "communication", "http_server_port_test", c.portTest);
    candidate.manual_set("qem", "communication", "http_server_root", c.root);
    const auto [code, text] = Thrown([&] { QemConfig::ValidateConfig(candidate); });
    // Accepted means Thrown saw nothing: empty text and code 0.
    if (c.message == nullptr) {
      EXPECT_EQ(text, "") << c.root;
      EXPECT_EQ(code, 0) << c.root;
    } else {
      EXPECT_NE(text.find(c.message), std::string::npos) << text;
      EXPECT_EQ(code, -1) << text;
    }
  }
}

// Values that break their key's rule keep the meaning the rule gives them: use_proxy "1" is false,
// port "70x" is the default 7050, and testmode "yes" is false. Each is logged with its key. An
// accepted spelling such as "true" for auto_commit_enable leaves no line.
TEST_F(QemConfigTest, UnspellableValuesKeepTheirMeaningAndAreLoggedByKey) {
  const std::string log = dir_.File("qem.log");
  // The logger is opened at debug level on a file in the scratch folder and closed before that
  // file is read.
  CQXLoggerConfiguration settings(kLogDebug);
  CQXLogger::instance().Open(log, settings);
  QemConfig& config = Config();
  config.manual_set("communication", "use_proxy", "1");
  config.manual_set("qem.communication", "port", "70x");
  config.manual_set("qem.general", "testmode", "yes");
  EXPECT_FALSE(config.GetUseProxy());
  EXPECT_EQ(config.GetPort(), 7050);
  EXPECT_FALSE(config.IsTestMode());
  config.manual_set("qem.general", "auto_commit_enable", "true");
  EXPECT_TRUE(config.GetAutoCommitEnable());
  CQXLogger::instance().Close();
  const std::string text = ReadAll(log);
  // "port" is searched with its quotes so that a line naming only a longer key that contains it
  // cannot satisfy the check.
  for (const char* key : {"use_proxy", "\"port\"", "testmode"}) {
    EXPECT_NE(text.find(key), std::string::npos) << key << " not in:\n" << text;
  }
  EXPECT_EQ(text.find("auto_commit_enable"), std::string::npos) << text;
}

// A hand-edited number that is not a whole number in its key's range (the
// range the command line and setConfig refuse beyond) gives the key's
// default and one warning naming the key and the value, however often it is
// read: read by its leading digits or clamped to 32 bits, a typo switched a
// bound off, stretched it beyond use or wrapped. A written 0 keeps its
// meaning, without a word.
TEST_F(QemConfigTest, HandEditedNumbersOutOfRangeGiveTheDefaultAndOneLine) {
  using C = QemConfig&;
  auto minRate = [](C c) { return N(c.GetDownloadMinRate()); };
  auto rateTime = [](C c) { return N(c.GetDownloadMinRateTime()); };
  auto maxFile = [](C c) { return N(c.GetDownloadMaxFileBytes()); };
  auto maxIndex = [](C c) { return N(c.GetDownloadMaxIndexBytes()); };
  auto minFree = [](C c) { return N(c.GetDownloadMinFreeBytes()); };
  auto serverOffset = [](C c) { return N(c.GetSchedule().servertimezoneoffset); };
  auto clientOffset = [](C c) { return N(c.GetSchedule().clienttimezoneoffset); };
  struct Case {
    const char* section;
    const char* key;
    const char* stored;
    std::function<std::string(QemConfig&)> get;
    std::string expected;
    // True when exactly one warning line is expected for this row. Valid text and a written 0
    // expect none.
    bool warned;
  } cases[] = {
      // The five bounds of a download.
      {"qem.communication", "download_min_rate", "abc", minRate, "1024", true},
      {"qem.communication", "download_min_rate", "12abc", minRate, "1024", true},
      {"qem.communication", "download_min_rate", "-1", minRate, "1024", true},
      {"qem.communication", "download_min_rate", "0", minRate, "0", false},
      {"qem.communication", "download_min_rate", " 2048\n", minRate, "2048", false},
      {"qem.communication", "download_min_rate_time", "99999999999", rateTime, "60", true},
      {"qem.communication", "download_min_rate_time", "86401", rateTime, "60", true},
      {"qem.communication", "download_min_rate_time", "86400", rateTime, "86400", false},
      {"qem.communication", "download_min_rate_time", "0", rateTime, "0", false},
      {"qem.communication", "download_max_file_size", "-5", maxFile, "8589934592", true},
      {"qem.communication", "download_max_file_size", "2147483648", maxFile, "8589934592", true},
      {"qem.communication", "download_max_file_size", "0", maxFile, "8589934592", false},
      {"qem.communication", "download_max_index_size", "1e3", maxIndex, "16777216", true},
      {"qem.communication", "download_min_free_space", "lots", minFree, "134217728", true},
      {"qem.communication", "download_min_free_space", "0", minFree, "0", false},
      // Other keys read the same way: a receive time-out that a typo set to
      // 0 (off), retries and an interval that would wrap or never end, a
      // port that wrapped to another, a log size that wrapped to no limit.
      {"qem.communication", "download_receive_timeout", "3o",
       [](C c) { return N(c.GetDownloadReceiveTimeout()); }, "60", true},
      {"qem.communication", "download_retries", "99999999999",
       [](C c) { return N(c.GetDownloadRetries()); }, "3", true},
      {"qem.general", "auto_commit_interval", "99999999",
       [](C c) { return N(c.GetAutoCommitInterval()); }, "60", true},
      {"qem.communication", "port", "70000", [](C c) { return N(c.GetPort()); }, "7050", true},
      {"qem.communication", "http_server_port", "-1", [](C c) { return N(c.GetHttpServerPort()); },
       "0", true},
      {"general", "log_max_size", "2097152", [](C c) { return N(c.GetLogMaxSize()); }, "1048576",
       true},
      {"communication", "session_request_timeout", "2147483647",
       [](C c) { return N(c.GetSessionRequestTimeout()); }, "60", true},
      {"qem.communication", "http_server_max_connections_per_client", "many",
       [](C c) { return N(c.GetHttpServerMaxConnectionsPerClient()); }, "64", true},
      // The stored schedule and the automatic commit: a console's offset
      // read as 0 (UTC) shifts its runs, a time clamped or cut to its
      // leading digits is another time. An offset that is no number is
      // none (-1), as an absent one.
      {"qem.scheduler", "servertimezoneoffset", "abc", serverOffset, "-1", true},
      {"qem.scheduler", "servertimezoneoffset", "0", serverOffset, "0", false},
      {"qem.scheduler", "servertimezoneoffset", "", serverOffset, "-1", false},
      {"qem.scheduler", "clienttimezoneoffset", "-60x", clientOffset, "-1", true},
      {"qem.scheduler", "clienttimezoneoffset", "-60", clientOffset, "-60", false},
      {"qem.scheduler", "lastRun", "99999999999", [](C c) { return N(c.GetSchedule().lastRun); },
       "0", true},
      {"qem.scheduler", "start", "1700000000s", [](C c) { return N(c.GetSchedule().start); }, "0",
       true},
      {"qem.scheduler", "periodicity", "6", [](C c) { return N(c.GetSchedule().periodicity); }, "0",
       true},
      {"qem.scheduler", "weekdays", "4294967295", [](C c) { return N(c.GetSchedule().weekDays); },
       "0", true},
      {"qem.scheduler", "userdefinedInterval", "-1",
       [](C c) { return N(c.GetSchedule().userdefinedInterval); }, "0", true},
      {"qem.general", "next_auto_commit", "12abc", [](C c) { return N(c.GetNextAutoCommit()); },
       "0", true},
  };
  const std::string log = dir_.File("qem.log");
  CQXLogger::instance().Open(log, CQXLoggerConfiguration(kLogDebug));
  QemConfig& config = Config();
  // Examples from the rows: download_min_rate_time accepts 86400 but gives 60 for 86401.
  // download_max_file_size accepts up to 2147483647 KiB, but 2147483648 gives the default
  // 8589934592 bytes. A written "0" there also gives the default, silently, whereas
  // download_min_free_space keeps 0 as 0.
  for (const Case& c : cases) {
    config.manual_set(c.section, c.key, c.stored);
    EXPECT_EQ(c.get(config), c.expected) << c.key << " stored \"" << c.stored << "\"";
    // The second read must answer the same and, as counted below, must not log again.
    EXPECT_EQ(c.get(config), c.expected) << c.key << " read again";
  }
  CQXLogger::instance().Close();
  const std::string text = ReadAll(log);
  for (const Case& c : cases) {
    // Every warning starts with this fixed text. The rest names the rule and the default, as the
    // two full lines checked below show.
    const std::string line = std::string("Configuration value \"") + c.stored + "\" of \"" + c.key +
                             "\" in section \"" + c.section + "\" is not ";
    // Occurrences counts matches of the prefix in the log. The count must be 1 for warning rows
    // and 0 otherwise, so a value is reported once however often it is read.
    EXPECT_EQ(testsupport::Occurrences(text, line), c.warned ? 1 : 0) << line << "\n" << text;
  }
  // This key's range is 0 to 86400 seconds and its default is 60.
  EXPECT_NE(text.find("\"download_min_rate_time\" in section \"qem.communication\" is not a "
                      "whole number of seconds from 0 to 86400; the default, 60, is used"),
            std::string::npos)
      << text;
  // Offsets accept the whole signed 32-bit range, and the default -1 stands for none.
  EXPECT_NE(text.find("Configuration value \"abc\" of \"servertimezoneoffset\" in section "
                      "\"qem.scheduler\" is not an offset in minutes from -2147483648 to "
                      "2147483647; the default, -1, is used"),
            std::string::npos)
      << text;
}

// Six threads of 40 rounds each read cached lists and other getters on one shared object while
// storing values and saving. failures is atomic because several threads count into it.
TEST_F(QemConfigTest, ManyThreadsOnOneObject) {
  // The index page comes from the data directory below QEM_ROOT.
  const std::string data = dir_.File("inst/usr/lib/Telvana/qem");
  fs::create_directories(data);
  WriteText(data + "/qem_index.htm", "<html></html>");
  setenv("QEM_ROOT", dir_.File("inst").c_str(), 1);
  QemConfig& config = Config();
  // Everything is stored before the threads start, so each thread expects the same answers: 3
  // URLs, 2 recipients, and level 3 for "warning".
  config.manual_set("qem.communication", "http_server_list_orig", "a,b,c");
  config.manual_set("qem.smtp", "smtp_to", "x@y;z@w");
  config.manual_set("qem.smtp", "smtp_level", "warning");
  config.manual_set("qem.communication", "http_server_root", dir_.File("root"));
  config.SetPassword("pw");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        if (config.GetServerUrls().size() != 3) ++failures;
        if (config.GetSmtpRecipients().size() != 2) ++failures;
        if (config.GetSmtpLevel() != 3) ++failures;
        // GetHttpRoot must give back the stored root text unchanged.
        if (config.GetHttpRoot().str() != dir_.File("root")) ++failures;
        // Results are unused; these calls only add concurrent reads.
        config.GetReleaseDir();
        config.IsTestMode();
        config.GetSchedule();
        // Saves change the file under the password check, which reads it.
        if (!config.IsPassword("pw") || !config.HasPassword()) ++failures;
        // Each thread writes only its own section, so its last value is i = 39, which the file
        // check at the end relies on.
        config.manual_set("qem.t" + std::to_string(t), "i", std::to_string(i));
        // Every eighth round a thread saves the file through a setter, so saves overlap other
        // threads' password checks.
        if (i % 8 == 0) config.SetNextAutoCommit(t * 1000 + i);
        // Only thread 0 saves the password again, always the same one, so IsPassword("pw") must
        // hold throughout.
        if (t == 0 && i % 10 == 0) config.SetPassword("pw");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // After a final explicit save, a separate reader confirms that each thread's last value reached
  // the file.
  config.saveToFile();
  BasicXmlConfig file(path_, true);
  for (int t = 0; t < 6; ++t) EXPECT_EQ(file.find_value("qem.t" + std::to_string(t), "i"), "39");
}

// Two objects over different files, built in two threads at once, must give the same text for the
// same argument. The text also carries the two fixed fragments checked below, whichever file was
// read.
TEST_F(QemConfigTest, UserAgentIsBuiltOnceFromTheProgramsValues) {
  std::string first;
  std::string second;
  std::thread a([&] { first = Config().GetUserAgent(1); });
  // The second object is built inside its own thread so that the two first calls can overlap.
  std::thread b([&] { second = QemConfig(dir_.File("other.conf")).GetUserAgent(1); });
  a.join();
  b.join();
  EXPECT_EQ(first, second);
  EXPECT_NE(first.find("Telvana-PXU-NG/"), std::string::npos) << first;
  EXPECT_NE(first.find("(prof; PXU;"), std::string::npos) << first;
}
