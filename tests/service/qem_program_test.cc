// Tests of the program as an administrator runs it: options re-read from
// the saved configuration, secrets masked in the log, exit statuses, the
// certificate check, and a daemon with a second invocation (two real
// processes, background start and stop through the pid file).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../fixtures/fixture_server.h"
#include "../http/http_test_client.h"
#include "../support/full_file_system.h"
#include "foundation/config_value_check.h"
#include "foundation/md5.h"
#include "platform/basic_xml_config.h"
#include "platform/event.h"
#include "platform/string_codec.h"
#include "program_fixture.h"

namespace {

using namespace programtest;

TEST_F(QemProgramTest, EveryOptionWritesItsKey) {
  struct Row {
    const char* option;
    const char* section;  // as stored: "qem.<section>" for the tree
    const char* key;
    const char* value;  // "": a number distinct for each option
    bool encoded;
  };
  const Row rows[] = {
      {"--interface", "communication", "ip", "127.0.0.2", false},
      {"--qem_port", "qem.communication", "port", "", false},
      {"--qem_port_async", "qem.communication", "port_async", "", false},
      {"--update_uri", "communication", "update_uri", "http://u.lan/a", false},
      {"--test_update_uri", "communication", "test_update_uri", "http://u.lan/b", false},
      {"--qem_uri", "soap", "qem_uri", "http://q.lan/c", false},
      {"--server_uri", "soap", "server_uri", "http://q.lan/d", false},
      {"--evmgr_uri", "soap", "evmgr_uri", "http://q.lan/e", false},
      {"--http_enable", "qem.communication", "http_server_enable", "FALSE", false},
      {"--http_ip", "qem.communication", "http_server_ip", "127.0.0.3", false},
      {"--HTTP_Port", "qem.communication", "http_server_port", "", false},
      {"--http_port_test", "qem.communication", "http_server_port_test", "", false},
      {"--http_root", "qem.communication", "http_server_root", "/srv/qem/www", false},
      {"--http_root_auth", "qem.communication", "http_server_root_auth", "0", false},
      {"--http_root_user", "qem.communication", "http_server_root_user", "webuser", false},
      {"--http_root_pass", "qem.communication", "http_server_root_pass", "webpass", true},
      {"--http_root_old", "qem.communication", "http_server_root_old", "%WEBROOT%/old", false},
      {"--language", "qem.general", "language", "de", false},
      {"--proxy_enable", "communication", "use_proxy", "true", false},
      {"--proxy_host", "communication", "proxy_host", "proxy.lan", false},
      {"--proxy_port", "communication", "proxy_port", "", false},
      {"--proxy_auth_enable", "communication", "proxy_use_auth", "1", false},
      {"--proxy_auth_user", "communication", "proxy_username", "puser", false},
      {"--proxy_auth_pass", "communication", "proxy_password", "ppass", true},
      {"--smtp_enable", "qem.smtp", "smtp_enable", "true", false},
      {"--smtp_from", "communication", "smtp_from", "qem@host.lan", false},
      {"--smtp_to", "qem.smtp", "smtp_to", "a@b.lan;c@d.lan", false},
      {"--smtp_level", "qem.smtp", "smtp_level", "warning", false},
      {"--smtp_server", "communication", "smtp_server", "mail.lan:25", false},
      {"--smtp_auth_enable", "communication", "smtp_login_required", "false", false},
      {"--smtp_auth_user", "communication", "smtp_login", "muser", false},
      {"--smtp_auth_pass", "communication", "smtp_password", "mpass", true},
      {"--log_level", "general", "log_level", "Trace", false},
      {"--log_max_size", "general", "log_max_size", "", false},
      {"--log_backup_count", "general", "log_backup_count", "", false},
      {"--test_mode_enable", "qem.general", "testmode", "true", false},
      {"--http_max_connections", "qem.communication", "http_server_max_connections", "", false},
      {"--user_server_list_enable", "qem.communication", "override_server_list", "true", false},
      {"--user_server_list", "qem.communication", "http_server_list_user",
       "http://s1.lan, s2.lan:8080", false},
      {"--download_retry_wait", "qem.communication", "download_retry_wait", "", false},
      {"--download_retries", "qem.communication", "download_retries", "", false},
      {"--download_connection_timeout", "qem.communication", "download_connect_timeout", "", false},
      {"--download_receive_timeout", "qem.communication", "download_receive_timeout", "", false},
      {"--auto_selfupdate_enable", "qem.update", "automatic_selfupdate", "false", false},
      {"--auto_hoz_mode_enable", "qem.update", "automatic_mode", "0", false},
      {"--start_after_update", "qem.general", "start_after_update", "/usr/bin/after --x", false},
      {"--auto_commit_enable", "qem.general", "auto_commit_enable", "true", false},
      {"--auto_commit_interval", "qem.general", "auto_commit_interval", "", false},
      {"--sslcertificate", "soap", "ssl_key_file", "server.pem", false},
      {"--sslpassword", "soap", "ssl_passwd", "sslpass", false},
  };
  // Numbers that every numeric key accepts, ports and counts among them,
  // and distinct for each option.
  std::vector<std::string> expected;
  std::vector<std::string> args;
  for (const Row& row : rows) {
    expected.push_back(*row.value ? row.value : std::to_string(10 + expected.size()));
    args.push_back(std::string(row.option) + "=" + expected.back());
    // Every key an option writes is checked, and setConfig knows it.
    EXPECT_NE(FindConfigValueRule(row.section, row.key), nullptr) << row.option;
  }
  const Result result = Run(args);
  ASSERT_EQ(result.status, 0) << result.err;
  BasicXmlConfig config(ConfigPath(), true);
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    const std::string stored = config.find_value(row.section, row.key);
    if (row.encoded) {
      EXPECT_NE(stored, expected[i]) << row.option;
      EXPECT_EQ(DecodeStringA(stored), expected[i]) << row.option;
    } else {
      EXPECT_EQ(stored, expected[i]) << row.option;
    }
  }
}

TEST_F(QemProgramTest, PasswordScheduleAndMaskedLog) {
  struct Case {
    const char* word;
    const char* section;
    const char* key;
    std::string expected;
  };
  const Case cases[] = {
      {"--password=abc", "qem.general", "password_hash", "Y.3Ea1nGHv1KZXxx8C3zQU"},
      {"--password=\"abc\"", "qem.general", "password_hash", "Y.3Ea1nGHv1KZXxx8C3zQU"},
      {"--password=\"\"", "qem.general", "password_hash", getMD5Text("")},
      {"--schedule_enable=TRUE", "qem.scheduler", "enable", "true"},
      {"--schedule_enable=false", "qem.scheduler", "enable", "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    ASSERT_EQ(Run({c.word}).status, 0);
    EXPECT_EQ(Key(c.section, c.key), c.expected);
  }
  Run({"--smtp_auth_pass=topsecret"});
  const std::string log = Log();
  EXPECT_NE(log.find("--password=****"), std::string::npos);
  EXPECT_NE(log.find("--smtp_auth_pass=****"), std::string::npos);
  EXPECT_EQ(log.find("abc"), std::string::npos);
  EXPECT_EQ(log.find("topsecret"), std::string::npos);
}

TEST_F(QemProgramTest, FailuresExitNonZeroWithAClearMessage) {
  Result r = Run({"--drop_automatic_commit"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("The service is not running."), std::string::npos);

  r = Run({}, "LC_ALL=xx_XX.NOPE");
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("locale"), std::string::npos);

  fs::remove(root_ + "/usr/lib/Telvana/qem/qem_msg.qxr");
  fs::remove(ConfigPath());
  r = Run({"--http_port=1"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(ReadAll(root_ + "/var/log/qem/qem_boot.log").find("Failed to load"), std::string::npos);
  EXPECT_FALSE(fs::exists(ConfigPath()));
}

// The check opens the key the start would open: a name in the ssl folder of
// the program directory, whatever the working folder.
TEST_F(QemProgramTest, CheckSslCertificate) {
  const std::string ssl = root_ + "/usr/lib/Telvana/qem/ssl";
  ASSERT_TRUE(MakeKeyFile(ssl, "server.pem", "right"));
  ASSERT_TRUE(MakeKeyFile(ssl, "plain.pem", ""));
  // Beside the working folder only: no start would find it.
  ASSERT_TRUE(MakeKeyFile(root_ + "/work", "here.pem", ""));
  const std::string notEnough = "Not enough parameters";
  struct Case {
    std::string value;
    std::string from;   // the working folder
    std::string error;  // part of the one line on stderr; "" when the check passes
  };
  const Case cases[] = {
      {"server.pem#" + EncodeStringA("right"), "/", ""},
      {"server.pem#" + EncodeStringA("right"), root_ + "/work", ""},
      {"server.pem#" + EncodeStringA("wrong"), "/", "cannot be decrypted"},
      // An empty pass phrase: an unencrypted key passes, an encrypted one
      // says what it lacks.
      {"plain.pem#", "/", ""},
      {"plain.pem#", root_ + "/work", ""},
      {"server.pem#", "/", "The private key in " + ssl + "/server.pem is protected"},
      {"here.pem#", root_ + "/work", "The TLS key file " + ssl + "/here.pem cannot be opened"},
      {"missing.pem#" + EncodeStringA("right"), "/", ssl + "/missing.pem"},
      {"server.pem", "/", notEnough},                  // no pass phrase part
      {"server.pem#a#b", "/", notEnough},              // three parts
      {"#" + EncodeStringA("right"), "/", notEnough},  // no file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.substr(0, 40) + " from " + c.from);
    const Result r = Run({"--checksslcert=" + c.value}, "", "env -C '" + c.from + "'");
    EXPECT_EQ(r.status == 0, c.error.empty()) << r.err;
    if (!c.error.empty()) {
      EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
  }
}

TEST_F(QemProgramTest, ProductListAndDialog) {
  ASSERT_EQ(Run({"--http_root=" + root_ + "/www"}).status, 0);
  Result r = Run({"--log_products"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(Stdout().find("IDX: idx/prodidx.idx"), std::string::npos) << Stdout();

  const std::string state = root_ + "/etc/orvex/mirrorconfig.xml";
  struct Case {
    const char* input;
    bool saved;
    bool holdsIndexProduct;
  };
  const Case cases[] = {
      // Yes to the first offered product, no to the second, then save.
      {"y\nn\ny\n", true, true},
      // Wrong answers repeat the question; "a" starts again; then no to all.
      {"maybe\nx\ny\nn\na\nn\nn\ny\n", true, false},
      // A closed input ends the dialog as "no": nothing is written.
      {"y\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    fs::remove(state);
    SetStdin(c.input);
    r = Run({"--add_products"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::exists(state), c.saved);
    EXPECT_EQ(ReadAll(state).find("prodidx") != std::string::npos, c.holdsIndexProduct);
  }
}

TEST_F(QemProgramTest, DeleteHttpRootWipesTheServedTrees) {
  const std::string www = root_ + "/www";
  ASSERT_EQ(Run({"--http_root=" + www}).status, 0);
  struct Case {
    const char* word;
    bool wiped;
  };
  // "=" alone still makes one word, and the command runs; with a value it
  // is no command and no option: refused, and nothing happens.
  const Case cases[] = {
      {"--delete_http_root=x", false}, {"--delete_http_root", true}, {"--delete_http_root=", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    for (const char* tree : {"release/files", "test", "temp/idx", "backup"}) {
      fs::create_directories(www + "/" + tree);
    }
    testsupport::WriteText(www + "/release/files/a.txt", "a");
    const Result r = Run({c.word});
    EXPECT_EQ(r.status == 0, c.wiped) << r.err;
    EXPECT_EQ(fs::exists(www), !c.wiped);
  }
}

// A root on a file system with no space left and no release tree (as a wipe
// cut short leaves it): the wipe makes and copies nothing first, so it
// succeeds and frees the space.
TEST_F(QemProgramTest, DeleteHttpRootFreesAFullFileSystem) {
  const std::string disk = root_ + "/disk";
  const testsupport::FullFileSystem tmpfs(disk, "256k");
  if (!tmpfs.mounted()) GTEST_SKIP() << tmpfs.why();
  const std::string www = disk + "/www";
  ASSERT_EQ(Run({"--http_root=" + www}).status, 0);
  for (const char* tree : {"test", "temp", "backup", "release_old"}) {
    fs::create_directories(www + "/" + tree);
  }
  testsupport::WriteText(www + "/release_old/f.bin", "generation 0");
  ASSERT_TRUE(testsupport::FullFileSystem::Fill(www + "/backup/fill.bin"));
  struct statvfs full {};
  ASSERT_EQ(statvfs(disk.c_str(), &full), 0);
  ASSERT_EQ(full.f_bavail, 0u);

  const Result r = Run({"--delete_http_root"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(www));
  struct statvfs freed {};
  ASSERT_EQ(statvfs(disk.c_str(), &freed), 0);
  EXPECT_EQ(freed.f_bavail, freed.f_blocks);
}

TEST_F(DaemonTest, ForegroundDaemonTakesCommandsAndStopsInOrder) {
  WriteDaemonConfig();
  const pid_t daemon = StartDaemon();
  ASSERT_GT(daemon, 0);
  // The daemon refuses outside test mode, and the refusal comes back.
  Result r = Run({"--drop_automatic_commit"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Test mode is off."), std::string::npos) << r.err;

  // Twenty invocations at once: the channel serves them one by one and
  // every one returns with the daemon's answer.
  std::vector<std::thread> invocations;
  std::atomic<int> refused{0};
  for (int i = 0; i < 20; ++i) {
    invocations.emplace_back([&] {
      const std::string command = "QEM_ROOT='" + root_ + "' " + Program() +
                                  " --drop_automatic_commit >/dev/null 2>&1 </dev/null";
      const int raw = std::system(command.c_str());
      if (WIFEXITED(raw) && WEXITSTATUS(raw) == 255) ++refused;
    });
  }
  for (auto& t : invocations) t.join();
  EXPECT_EQ(refused.load(), 20);

  r = Run({"--add_products"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("stop it before changing the product selection"), std::string::npos);

  kill(daemon, SIGTERM);
  int status = 0;
  waitpid(daemon, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string log = Log();
  std::vector<std::string> order = {"Creating Mirror Manager...done",
                                    "Creating SOAP Server...done",
                                    "Creating SOAP Server async...done",
                                    "Creating and starting Task Scheduler...done",
                                    "Starting command receiver...done",
                                    "Starting SOAP Server...done",
                                    "Starting SOAP Server async...done",
                                    "Configuring Task scheduler...done",
                                    "Service started",
                                    "Stopping Mirror Manager...done",
                                    "Stopping command receiver...done",
                                    "Stopping Task Scheduler...done",
                                    "Stopping SOAP Server...done",
                                    "Stopping SOAP Server async...done",
                                    "Stopping PXU HTTP test Server...done"};
  size_t at = 0;
  for (const std::string& line : order) {
    const size_t found = log.find(line, at);
    EXPECT_NE(found, std::string::npos) << line;
    if (found != std::string::npos) at = found;
  }
  // The dialog is refused while the daemon runs (checked above the stop).
  // Gone daemon: the invocation is told so.
  r = Run({"--drop_automatic_commit"});
  EXPECT_NE(r.err.find("The service is not running."), std::string::npos);
}

TEST_F(DaemonTest, AManagementServerTalksToTheDaemon) {
  // The check is part of the suite: scripts/install-deps.sh installs python3-zeep.
  ASSERT_EQ(std::system("/usr/bin/python3 -c 'import zeep' >/dev/null 2>&1"), 0)
      << "python3-zeep is not installed";
  WriteDaemonConfig();
  const pid_t daemon = StartDaemon();
  ASSERT_GT(daemon, 0);
  const Reaper reaper{daemon};
  const std::string command = "/usr/bin/python3 " + std::string(QEM_SOURCE_DIR) +
                              "/tests/service/management_client.py " + QEM_BIN_DIR +
                              "/EnterpriseQEM.wsdl " + std::to_string(soapPort_) + " >" + root_ +
                              "/client.out 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << ReadAll(root_ + "/client.out");
  const std::string out = ReadAll(root_ + "/client.out");
  for (const char* line :
       {"session=yes", "versions=qxqem,libcommon.so", "products=prodidx,prodng,prodinfo,plainfiles",
        "running=False", "hidden=True", "again=refused", "after=refused"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  // The product's event (18); a session that has not collected yet keeps
  // only the latest one.
  EXPECT_NE(out.find("events=18"), std::string::npos) << out;
  EXPECT_NE(ReadAll(root_ + "/etc/orvex/mirrorconfig.xml").find("plainfiles"), std::string::npos);

  kill(daemon, SIGTERM);
  int status = 0;
  waitpid(daemon, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(DaemonTest, SigtermDuringAnUpdateStopsPromptlyAndFreesTheMarker) {
  FixtureServer server;
  // The plain files never arrive: the update hangs in the download.
  server.SetRules(R"([{"path":"files/plain/*","stall_ms":60000}])");
  WriteDaemonConfig(server.url());
  SelectPlainFiles();
  const pid_t daemon = StartDaemon();
  ASSERT_GT(daemon, 0);
  const Reaper reaper{daemon};

  // The update runs on the daemon's command receiver, asked for by a
  // second invocation that waits for it.
  const std::string invocationErr = root_ + "/invocation.err";
  const pid_t invocation = fork();
  if (invocation == 0) {
    const int err = open(invocationErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0 || dup2(err, STDERR_FILENO) < 0) _exit(126);
    execl(Program().c_str(), Program().c_str(), "--get_updates", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_TRUE(testsupport::Eventually([&] {
    return server.CountRequests("/files/plain/readme.txt") > 0;
  })) << Log();
  ASSERT_TRUE(Event::Exists(439564237));

  const auto asked = std::chrono::steady_clock::now();
  kill(daemon, SIGTERM);
  int status = 0;
  waitpid(daemon, &status, 0);
  const auto took = std::chrono::steady_clock::now() - asked;
  // Promptly: not at the end of the stalled download's minute.
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(Event::Exists(439564237));
  EXPECT_NE(Log().find("Stopping Mirror Manager...done"), std::string::npos);

  // The waiting invocation learns that its update did not complete.
  waitpid(invocation, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
}

// Another process's update run holds the marker: a daemon started meanwhile
// waits for it, saying so, with no listener open; "--get_updates" waits
// for the start and, once its wait's bound (shortened here) has passed,
// says that the service is starting; a stop ends the waiting daemon with
// status 0, never started.
TEST_F(DaemonTest, RunningUpdateHoldsTheStartAndGetUpdatesHearsItIsStarting) {
  WriteDaemonConfig();
  std::unique_ptr<Event> marker = Event::CreateExclusive(439564237);
  ASSERT_TRUE(marker);
  const pid_t daemon = fork();
  if (daemon == 0) {
    execl(Program().c_str(), Program().c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const Reaper reaper{daemon};
  int status = 0;
  while (Log().find("the daemon waits for it to end") == std::string::npos) {
    ASSERT_EQ(waitpid(daemon, &status, WNOHANG), 0) << "ended, status " << status << "\n" << Log();
    usleep(25000);
  }
  EXPECT_FALSE(http_test::TestClient(static_cast<uint16_t>(soapPort_)).connected());

  const Result r = Run({"--get_updates"}, "QEM_TEST_TIME_DIVISOR=1000");
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_NE(r.err.find("The service is starting"), std::string::npos) << r.err;

  kill(daemon, SIGTERM);
  waitpid(daemon, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string log = Log();
  EXPECT_NE(log.find("Service stopped before it started"), std::string::npos) << log;
  EXPECT_EQ(log.find("Service started"), std::string::npos) << log;
  EXPECT_EQ(log.find("Creating SOAP Server"), std::string::npos) << log;
}

TEST_F(DaemonTest, BackgroundStartAndStopWithoutSystemd) {
  if (fs::exists("/run/systemd/system")) GTEST_SKIP() << "systemd runs here";
  WriteDaemonConfig();
  Result r = Run({"start"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Run({"start"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("already running"), std::string::npos);
  r = Run({"stop"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(Log().find("Stopping Task Scheduler...done"), std::string::npos);
  r = Run({"stop"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("not running"), std::string::npos);
}

}  // namespace
