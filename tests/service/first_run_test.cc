// Tests of the program's first runs on a fresh QEM_ROOT: the README's
// first-start recipe run as written and the refusals met on the way without
// it, a state file in another declared encoding, download time-outs in
// seconds against a slow update server on loopback, a TLS key without its
// pass phrase with a terminal as input, and "stop" against a daemon in the
// foreground.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../fixtures/fixture_server.h"
#include "platform/scope_exit.h"
#include "program_fixture.h"

namespace {

using namespace programtest;
using Clock = std::chrono::steady_clock;

// The recipe runs as the README writes it, in bash, line by line; only its
// example values become this test's: the installation lies below QEM_ROOT,
// the update server is the fixture on loopback, the HTTP ports are free
// ones. The catalogue is the fixture's, where the installation puts its
// sample.
TEST_F(QemProgramTest, TheReadmesFirstStartRecipeEndsWithAServedFile) {
  if (fs::exists("/run/systemd/system")) GTEST_SKIP() << "systemd runs here: qem start uses it";
  std::string recipe = ReadmeBlock("Installation and first start", "qem --add_products");
  ASSERT_NE(recipe, "") << "no recipe block in the README";
  FixtureServer server;
  const int releasePort = testsupport::FreePort();
  const int testPort = testsupport::FreePort();
  const std::string program = root_ + "/usr/lib/Telvana/qem";
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"localhost:8080", "127.0.0.1:" + std::to_string(releasePort)},
           {"--http_port=8080", "--http_port=" + std::to_string(releasePort)},
           {"--http_port_test=8081", "--http_port_test=" + std::to_string(testPort)},
           {"=/srv/qem/www", "=" + root_ + "/www"},
           {"=http://updates.example.lan", "=" + server.url()},
           {"PATH:/usr/lib/Telvana/qem", "PATH:" + program},
           {" /usr/lib/Telvana/qem/qemproducts.xml.sample", " " + program + "/qemproducts.xml.sample"},
           {" /usr/lib/Telvana/qem/qemproducts.xml\n", " " + program + "/qemproducts.xml\n"}}) {
    ASSERT_EQ(ReplaceAll(recipe, from, to), 1) << from << " is not once in:\n" << recipe;
  }
  // No line of it may reach the machine's own installation.
  std::string outside = recipe;
  for (size_t at; (at = outside.find(program)) != std::string::npos;)
    outside.erase(at, program.size());
  ASSERT_EQ(outside.find("/usr/lib/Telvana"), std::string::npos) << recipe;
  // The program in the program directory, and the catalogue as the sample,
  // where the installation puts them.
  fs::create_symlink(Program(), program + "/qem");
  const std::string work = root_ + "/work";
  fs::create_directories(work);
  fs::rename(program + "/qemproducts.xml", program + "/qemproducts.xml.sample");
  // Not part of the recipe: the management ports, which a test keeps on
  // loopback and free. Nothing that a run needs.
  ASSERT_EQ(Run({"--interface=127.0.0.1", "--qem_port=" + std::to_string(testsupport::FreePort()),
                 "--qem_port_async=" + std::to_string(testsupport::FreePort())})
                .status,
            0);
  testsupport::WriteText(root_ + "/recipe.sh", recipe);
  // "yes" to every question of --add_products, the only reader of the input.
  std::string answers;
  for (int i = 0; i < 50; ++i) answers += "y\n";
  SetStdin(answers);
  // The daemon that "qem start" leaves running goes with the test.
  const ScopeExit stop([this] {
    if (fs::exists(root_ + "/run/qem/qem.pid")) Run({"stop"});
  });
  const std::string command = "cd '" + work + "' && QEM_ROOT='" + root_ +
                              "' NO_PROXY='*' no_proxy='*' bash -e '" + root_ + "/recipe.sh' <'" +
                              StdinPath() + "' >'" + root_ + "/recipe.out' 2>&1";
  const int raw = std::system(command.c_str());
  const std::string out = ReadAll(root_ + "/recipe.out");
  ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << recipe << "\n" << out << "\n" << Log();
  // The last line printed the master index the daemon serves, as the update
  // server has it.
  const std::string served = ReadAll(server.tree() + "/idx/master.idx");
  ASSERT_GT(served.size(), 0u);
  EXPECT_EQ(out.substr(out.size() - std::min(out.size(), served.size())), served) << out;
  EXPECT_NE(Log().find("Service started"), std::string::npos);
}

// Without the recipe's settings, as a new administrator meets them: each
// refusal is one line naming the options that set what it lacks, and those
// options, given values, make the next attempt go further, until the run
// mirrors.
TEST_F(QemProgramTest, EachSettingAFirstRunLacksIsRefusedNamingItsOption) {
  FixtureServer server;
  const std::map<std::string, std::string> values = {{"<folder>", root_ + "/www"},
                                                     {"<URL>[,<URL>...]", server.url()},
                                                     {"<count>", "0"},
                                                     {"<seconds>", "10"}};
  std::string answers;
  for (int i = 0; i < 50; ++i) answers += "y\n";
  SetStdin(answers);
  const std::string state = ConfigDir() + "/mirrorconfig.xml";
  std::vector<std::string> named;  // the options of each refusal, in turn
  bool mirrored = false;
  for (int attempt = 0; attempt < 8 && !mirrored; ++attempt) {
    const bool choosing = !fs::exists(state);
    const Result r = Run({choosing ? "--add_products" : "--get_updates"});
    if (r.status == 0) {
      mirrored = !choosing;
      continue;
    }
    SCOPED_TRACE(r.err);
    ASSERT_EQ(r.err.find('\n'), r.err.size() - 1);  // one line
    size_t at = r.err.find(" with qem ");
    ASSERT_NE(at, std::string::npos);
    std::istringstream words(r.err.substr(at + 10));
    std::vector<std::string> options;
    std::string optionNames;
    for (std::string word; words >> word;) {
      const bool last = word.back() == '.';
      if (last) word.pop_back();
      const size_t equals = word.find('=');
      ASSERT_NE(equals, std::string::npos);
      const std::string value = word.substr(equals + 1);
      const auto given = values.find(value);
      options.push_back(word.substr(0, equals + 1) +
                        (given != values.end() ? given->second : value));
      optionNames += (optionNames.empty() ? "" : " ") + word.substr(0, equals);
      if (last) break;
    }
    named.push_back(optionNames);
    const Result set = Run(options);
    ASSERT_EQ(set.status, 0) << set.err;
  }
  EXPECT_TRUE(mirrored);
  const std::vector<std::string> expected = {
      "--http_root", "--user_server_list_enable --user_server_list",
      "--download_retries --download_retry_wait",
      "--download_connection_timeout --download_receive_timeout"};
  EXPECT_EQ(named, expected);
  EXPECT_TRUE(fs::exists(root_ + "/www/release/files/plain/readme.txt"));
}

TEST_F(QemProgramTest, AStateFileInLatin1LoadsIsSavedAsUtf8AndReloads) {
  ASSERT_EQ(Run({"--http_root=" + root_ + "/www"}).status, 0);
  // Named by management id, so that loading converts it to the by-name
  // form and saves it at once; the version holds one Latin-1 byte (e9).
  const std::string state = ConfigDir() + "/mirrorconfig.xml";
  testsupport::WriteText(
      state,
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<MirrorConfig>"
      "<product hozid=\"102\"><versions><version productname=\"prodng\" name=\"Core\" "
      "value=\"2.1-b\xe9ta\" lastupdate=\"5\"/></versions></product></MirrorConfig>\n");
  Result r = Run({"--log_products"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string saved = ReadAll(state);
  EXPECT_NE(saved.find("encoding=\"UTF-8\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("name=\"prodng\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("value=\"2.1-b\xc3\xa9ta\""), std::string::npos) << saved;
  // Read again, the same text: nothing to convert, nothing written.
  r = Run({"--log_products"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadAll(state), saved);
}

TEST_F(QemProgramTest, DownloadTimeOutsAreSeconds) {
  FixtureServer server;
  ASSERT_EQ(
      Run({"--http_root=" + root_ + "/www", "--http_enable=false", "--user_server_list_enable=true",
           "--user_server_list=" + server.url(), "--download_retries=0", "--download_retry_wait=0",
           "--download_connection_timeout=1", "--log_level=trace"})
          .status,
      0);
  SelectPlainFiles();
  const std::string readme = root_ + "/www/release/files/plain/readme.txt";
  struct Case {
    const char* receiveTimeout;
    int answerAfterMs;
    bool ok;
  };
  // The stalled answer comes far later than the time-out, so a loaded
  // machine's slow process start cannot be mistaken for a wait on it.
  const Case cases[] = {{"1", 30000, false}, {"5", 1000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("receive time-out ") + c.receiveTimeout);
    ASSERT_EQ(Run({std::string("--download_receive_timeout=") + c.receiveTimeout}).status, 0);
    server.SetRules(R"([{"path":"files/plain/*","delay_ms":)" + std::to_string(c.answerAfterMs) +
                    "}]");
    const auto start = Clock::now();
    const Result r = Run({"--get_updates"});
    const auto took = Clock::now() - start;
    EXPECT_EQ(r.status == 0, c.ok) << r.err;
    EXPECT_EQ(fs::exists(readme), c.ok);
    if (!c.ok) {
      // One stalled request, ended by its time-out and not by the answer.
      EXPECT_GE(took, std::chrono::milliseconds(900));
      EXPECT_LT(took, std::chrono::milliseconds(20000));
      EXPECT_NE(Log().find("receive time-out"), std::string::npos);
    }
  }
}

TEST_F(QemProgramTest, ThePassPhraseEncodedAsTheReadmeSaysPassesTheCheck) {
  ASSERT_TRUE(MakeKeyFile(root_ + "/usr/lib/Telvana/qem/ssl", "server.pem", "right"));
  // The encoding option stores the encoded form, which the check takes.
  ASSERT_EQ(Run({"--http_root_pass=right"}).status, 0);
  const std::string encoded = Key("qem.communication", "http_server_root_pass");
  EXPECT_EQ(encoded.size(), 100u);
  Result r = Run({"--checksslcert=server.pem#" + encoded});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(Run({"--http_root_pass=wrong"}).status, 0);
  r = Run({"--checksslcert=server.pem#" + Key("qem.communication", "http_server_root_pass")});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("cannot be decrypted with the given pass phrase"), std::string::npos)
      << r.err;
}

TEST_F(DaemonTest, AnEncryptedKeyWithoutPassPhraseFailsTheStartAtOnceWithoutPrompting) {
  const std::string ssl = root_ + "/usr/lib/Telvana/qem/ssl";
  ASSERT_TRUE(MakeKeyFile(ssl, "server.pem", "right"));
  WriteDaemonConfig("",
                    "  <section name=\"soap\">\n    <key name=\"use_ssl\" value=\"true\"/>\n"
                    "    <key name=\"ssl_key_file\" value=\"server.pem\"/>\n  </section>\n");
  // The daemon in the foreground of a terminal: a prompt would wait there.
  int terminal = -1;
  const pid_t daemon = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(daemon, 0);
  if (daemon == 0) {
    execl(Program().c_str(), Program().c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const Reaper reaper{daemon};
  const auto start = Clock::now();
  std::string shown;
  int status = 0;
  bool ended = false;
  while (!ended && Clock::now() - start < std::chrono::seconds(30)) {
    pollfd p{terminal, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char buffer[512];
      const ssize_t n = ::read(terminal, buffer, sizeof buffer);
      if (n > 0) shown.append(buffer, static_cast<size_t>(n));
    }
    ended = waitpid(daemon, &status, WNOHANG) == daemon;
  }
  // What is left in the terminal after the end.
  for (pollfd p{terminal, POLLIN, 0}; ended && ::poll(&p, 1, 50) > 0;) {
    char buffer[512];
    const ssize_t n = ::read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;
    shown.append(buffer, static_cast<size_t>(n));
  }
  ::close(terminal);
  ASSERT_TRUE(ended) << "the start waits, terminal shows: " << shown;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
  EXPECT_EQ(shown.find("pass phrase:"), std::string::npos) << shown;
  EXPECT_NE(shown.find("The private key in " + ssl + "/server.pem is protected by a pass phrase"),
            std::string::npos)
      << shown;
  EXPECT_EQ(Log().find("Service started"), std::string::npos);
}

TEST_F(DaemonTest, StopNamesADaemonInTheForegroundInsteadOfStoppingIt) {
  if (fs::exists("/run/systemd/system")) GTEST_SKIP() << "systemd runs here";
  WriteDaemonConfig();
  const pid_t daemon = StartDaemon();
  ASSERT_GT(daemon, 0);
  const Reaper reaper{daemon};
  const std::string pid = std::to_string(daemon);
  for (const char* word : {"stop", "start", "restart"}) {
    SCOPED_TRACE(word);
    const Result r = Run({word});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("runs in the foreground (pid " + pid + ")"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("kill -TERM " + pid), std::string::npos) << r.err;
    EXPECT_EQ(kill(daemon, 0), 0);  // still running
  }
  kill(daemon, SIGTERM);
  int status = 0;
  waitpid(daemon, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const Result r = Run({"stop"});
  EXPECT_NE(r.err.find("is not running"), std::string::npos) << r.err;
}

}  // namespace
