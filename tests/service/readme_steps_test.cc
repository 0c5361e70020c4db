// The README's steps run as written, on a scratch installation below
// QEM_ROOT: a TLS key made with its openssl command, checked and served to
// the example client; a warning for a key others may read; an update
// schedule set and shown with the example client, which then runs; the
// test-mode round, committed with the example client, on an installation
// and against scripts/run.sh; a second scripts/run.sh beside a running
// daemon, and one below a folder that others may write; and a row of the
// README for every option that qem --help lists with its words. Only the
// README's example values become the test's own (paths below QEM_ROOT,
// names, ports, times).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../fixtures/fixture_server.h"
#include "../http/http_test_client.h"
#include "platform/scope_exit.h"
#include "platform/unique_fd.h"
#include "program_fixture.h"
#include "service/command_line.h"

namespace {

using namespace programtest;

// The permission bits of `path`.
unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A script run as a terminal runs its foreground job: bash -e in a process
// group of its own, which Interrupt() reaches whole as Ctrl-C does. Killed
// with its group when it outlives the test.
class ForegroundJob {
 public:
  // Runs `script` in the folder `dir` with the environment assignments
  // `env` added, both output streams into the file `out`.
  ForegroundJob(const std::string& script, const std::string& dir,
                const std::vector<std::pair<std::string, std::string>>& env, const std::string& out)
      : out_(out) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      const int output = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int input = open("/dev/null", O_RDONLY);
      if (output < 0 || input < 0 || dup2(output, 1) < 0 || dup2(output, 2) < 0 ||
          dup2(input, 0) < 0 || chdir(dir.c_str()) != 0) {
        _exit(127);
      }
      execl("/bin/bash", "bash", "-e", "-c", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ > 0) setpgid(pid_, pid_);  // on both sides: no signal meets it before
  }
  ~ForegroundJob() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    if (!ended_) waitpid(pid_, nullptr, 0);
  }
  ForegroundJob(const ForegroundJob&) = delete;
  ForegroundJob& operator=(const ForegroundJob&) = delete;

  std::string Output() const { return ReadAll(out_); }

  // True once the output holds `text`; false when the job ended first or
  // after `wait`.
  bool WaitFor(const std::string& text, std::chrono::milliseconds wait) {
    testsupport::Eventually([&] { return Output().find(text) != std::string::npos || Ended(); },
                            wait);
    return Output().find(text) != std::string::npos;
  }

  // Ctrl-C: SIGINT to every process of the job. The script's exit status
  // once it and every process it started have ended; -1 when they have not
  // within the state wait (or it ended by a signal).
  int Interrupt() {
    if (pid_ <= 0) return -1;
    kill(-pid_, SIGINT);
    const bool gone = testsupport::Eventually([&] { return Ended() && kill(-pid_, 0) != 0; });
    return gone && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  bool Ended() {
    if (!ended_ && pid_ > 0) ended_ = waitpid(pid_, &status_, WNOHANG) == pid_;
    return ended_;
  }

  const std::string out_;
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
};

class ReadmeStepsTest : public DaemonTest {
 protected:
  std::string ProgramDir() const { return root_ + "/usr/lib/Telvana/qem"; }
  std::string Ssl() const { return ProgramDir() + "/ssl"; }

  // The installation the README starts from: cmake --install into QEM_ROOT.
  void Install() {
    const std::string build = fs::path(QEM_BIN_DIR).parent_path().string();
    const std::string command =
        "DESTDIR='" + root_ + "' cmake --install '" + build + "' >'" + root_ + "/install.out' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << ReadAll(root_ + "/install.out");
  }

  // Points the example client's lines of `steps` at the client of the
  // source tree, with the service description of the build and this test's
  // daemon's ports; how many lines it changed (-1 when the client and the
  // description do not come in pairs).
  int AimExampleClient(std::string& steps) const {
    const std::string client = std::string(QEM_SOURCE_DIR) + "/examples/qem_client.py";
    const std::string wsdl = std::string(QEM_BIN_DIR) + "/EnterpriseQEM.wsdl --port " +
                             std::to_string(soapPort_) + " --event-port " +
                             std::to_string(soapAsyncPort_);
    const int clients = ReplaceAll(steps, "examples/qem_client.py", client);
    const int wsdls = ReplaceAll(steps, "/usr/lib/Telvana/qem/EnterpriseQEM.wsdl", wsdl);
    return clients == wsdls ? clients : -1;
  }

  // Runs `script` with bash -e in the folder `dir`, with the installed
  // program first on PATH; its exit status and what it printed on both
  // streams.
  std::pair<int, std::string> Bash(const std::string& script, const std::string& dir = "/") {
    testsupport::WriteText(root_ + "/steps.sh", script);
    const std::string command = "cd '" + dir + "' && QEM_ROOT='" + root_ + "' PATH='" +
                                ProgramDir() + ":'\"$PATH\" bash -e '" + root_ + "/steps.sh' >'" +
                                root_ + "/steps.out' 2>&1 </dev/null";
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadAll(root_ + "/steps.out")};
  }
};

TEST_F(ReadmeStepsTest, AKeyMadeAsTheReadmeSaysIsCheckedNamedAndServed) {
  ASSERT_NO_FATAL_FAILURE(Install());
  EXPECT_EQ(Mode(Ssl()), 0700u) << "the installation makes the folder";
  std::string steps = ReadmeBlock("TLS for the management interface", "openssl req");
  ASSERT_NE(steps, "") << "no key block in the README";
  ASSERT_EQ(ReplaceAll(steps, "cd /usr/lib/Telvana/qem/ssl\n", "cd '" + Ssl() + "'\n"), 1);
  ASSERT_GT(ReplaceAll(steps, "qem.example.lan", "localhost"), 0);
  ASSERT_EQ(ReplaceAll(steps, "IP:192.0.2.10", "IP:127.0.0.1"), 1);
  const auto [status, out] = Bash(steps);
  ASSERT_EQ(status, 0) << steps << out;
  EXPECT_NE(out.find("The TLS key file " + Ssl() + "/qem.pem and its certificate can be used.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("warning"), std::string::npos) << out;
  EXPECT_EQ(Mode(Ssl() + "/qem.pem"), 0600u);
  EXPECT_EQ(Key("soap", "ssl_key_file"), "qem.pem");

  // use_ssl added as the README shows it; the client trusts the certificate
  // alone, for the name it was made for.
  const std::string section = ReadmeBlock("TLS for the management interface", "use_ssl");
  ASSERT_NE(section.find("value=\"qem.pem\""), std::string::npos) << section;
  WriteDaemonConfig("", section);
  const pid_t daemon = StartDaemon();
  ASSERT_GT(daemon, 0);
  const Reaper reaper{daemon};
  const auto [clientStatus, clientOut] =
      RunExampleClient(root_, soapPort_, soapAsyncPort_,
                       "--https --cafile " + Ssl() + "/qem.crt --host localhost --schedule");
  EXPECT_EQ(clientStatus, 0) << clientOut;
  EXPECT_NE(clientOut.find("scheduler on\n"), std::string::npos) << clientOut;
  EXPECT_EQ(Log().find("other users"), std::string::npos);
}

// A key file others may use still serves, but the check and the start say
// so in one line that names the mode to set; a failed check reads as a
// sentence.
TEST_F(ReadmeStepsTest, AKeyFileOthersMayUseIsReportedWithTheModeToSet) {
  ASSERT_TRUE(MakeKeyFile(Ssl(), "qem.pem", ""));
  const std::string pem = Ssl() + "/qem.pem";
  struct Case {
    unsigned mode;
    const char* says;
  };
  for (const Case& c : {Case{0644, "can be read by other users (mode 0644)"},
                        Case{0620, "can be changed by other users (mode 0620)"}}) {
    SCOPED_TRACE(c.says);
    ASSERT_EQ(chmod(pem.c_str(), c.mode), 0);
    const Result r = Run({"--checksslcert=qem.pem#"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Stdout(), "The TLS key file " + pem + " and its certificate can be used.\n");
    EXPECT_EQ(r.err, "qem: warning: The TLS key file " + pem + " " + c.says +
                         "; set its mode to 0600: chmod 600 " + pem + "\n");
  }
  WriteDaemonConfig("",
                    "  <section name=\"soap\">\n    <key name=\"use_ssl\" value=\"true\"/>\n"
                    "    <key name=\"ssl_key_file\" value=\"qem.pem\"/>\n  </section>\n");
  const std::string warning = "The TLS key file " + pem +
                              " can be changed by other users (mode 0620); set its mode to 0600: "
                              "chmod 600 " +
                              pem;
  if (!fs::exists("/run/systemd/system")) {  // else "start" is systemd's
    const Result started = Run({"start"});
    const ScopeExit stop([this] { Run({"stop"}); });
    ASSERT_EQ(started.status, 0) << started.err;
    EXPECT_EQ(Stdout(), "qem: warning: " + warning + "\n");
    EXPECT_NE(Log().find(warning), std::string::npos) << Log();
  }

  const Result missing = Run({"--checksslcert=missing.pem#"});
  EXPECT_NE(missing.status, 0);
  EXPECT_EQ(missing.err.rfind("qem: Checking SSL connection with new certificate files failed: "
                              "The TLS key file " +
                                  Ssl() + "/missing.pem cannot be opened",
                              0),
            0u)
      << missing.err;
}

// A fresh daemon runs no update by itself; the README's commands set a
// schedule, which is stored and shown, and whose first run comes at the
// time given.
TEST_F(ReadmeStepsTest, AScheduleSetAsTheReadmeSaysIsShownStoredAndRun) {
  FixtureServer server;
  WriteDaemonConfig(server.url());
  SelectPlainFiles();
  const pid_t daemon = StartDaemon();
  ASSERT_GT(daemon, 0);
  const Reaper reaper{daemon};

  const auto asked = std::chrono::steady_clock::now();
  const auto [freshStatus, fresh] =
      RunExampleClient(root_, soapPort_, soapAsyncPort_, "--schedule");
  const auto clientTime = std::chrono::steady_clock::now() - asked;
  ASSERT_EQ(freshStatus, 0) << fresh;
  EXPECT_NE(fresh.find("scheduler on\nschedule: none set (the daemon proposes hourly from "),
            std::string::npos)
      << fresh;

  std::string steps = ReadmeBlock("Scheduled updates", "--set-schedule");
  ASSERT_NE(steps, "") << "no schedule block in the README";
  ASSERT_EQ(AimExampleClient(steps), 2) << steps;
  // The first run a few seconds from now, in local time as the client reads
  // it: still ahead when the client sets it, however slow this machine is
  // to start one.
  const auto ahead =
      std::max<std::chrono::steady_clock::duration>(std::chrono::seconds(4), 3 * clientTime);
  const time_t start = std::time(nullptr) + std::chrono::ceil<std::chrono::seconds>(ahead).count();
  char at[32];
  std::strftime(at, sizeof at, "%Y-%m-%d %H:%M:%S", std::localtime(&start));
  ASSERT_EQ(ReplaceAll(steps, "'2025-06-02 03:30'", std::string("'") + at + "'"), 1) << steps;
  const auto [status, out] = Bash(steps);
  ASSERT_EQ(status, 0) << steps << out;
  EXPECT_NE(out.find(std::string("scheduler on\nschedule: daily from ") + at +
                     ", on mon tue wed thu fri; "),
            std::string::npos)
      << out;
  EXPECT_EQ(Key("qem.scheduler", "periodicity"), "2");
  EXPECT_EQ(Key("qem.scheduler", "start"), std::to_string(start));
  EXPECT_EQ(Key("qem.scheduler", "weekdays"), "62");

  // The run at the start time, whatever day it is, and what it left.
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        return Key("qem.scheduler", "state") == "0" && Key("qem.scheduler", "lastRun") != "0";
      },
      std::chrono::seconds(90)))
      << Log();
  EXPECT_TRUE(fs::exists(root_ + "/www/release/files/plain/readme.txt"));
  const auto [shownStatus, shown] =
      RunExampleClient(root_, soapPort_, soapAsyncPort_, "--schedule");
  EXPECT_EQ(shownStatus, 0) << shown;
  EXPECT_NE(shown.find("; last run "), std::string::npos) << shown;
  EXPECT_NE(shown.find(": succeeded\n"), std::string::npos) << shown;
}

// The README's test-mode round on a daemon that qem start runs: test mode
// switched on, an update that reaches the test tree, the example client's
// commit, and the release listener then serving what the test listener
// served, where it served the generation before.
TEST_F(ReadmeStepsTest, TheTestModeRoundCommitsWhatTheTestTreeServed) {
  if (fs::exists("/run/systemd/system")) GTEST_SKIP() << "qem start would be systemd's";
  ASSERT_NO_FATAL_FAILURE(Install());
  FixtureServer server;
  WriteDaemonConfig(server.url());
  const int httpPort = testsupport::FreePort();
  const int httpTestPort = testsupport::FreePort();
  ServeTrees(httpPort, httpTestPort);
  SelectProduct("prodidx");  // whose versions make a commit due
  ASSERT_EQ(Run({"--get_updates"}).status, 0) << Log();
  const std::string before = ReadAll(server.tree(1) + "/idx/master.idx");
  const std::string after = ReadAll(server.tree(2) + "/idx/master.idx");
  ASSERT_NE(before, after);
  server.SetGeneration(2);
  const Result started = Run({"start"});
  const ScopeExit stop([this] { Run({"stop"}); });
  ASSERT_EQ(started.status, 0) << started.err;
  ASSERT_EQ(http_test::Served(static_cast<uint16_t>(httpPort), "/idx/master.idx"), before);

  std::string steps = ReadmeBlock("Test mode and the served trees", "--commit");
  ASSERT_NE(steps, "") << "no test-mode round in the README";
  ASSERT_EQ(AimExampleClient(steps), 1) << steps;
  ASSERT_EQ(ReplaceAll(steps, "localhost:8081", "127.0.0.1:" + std::to_string(httpTestPort)), 1);
  ASSERT_EQ(ReplaceAll(steps, "localhost:8080", "127.0.0.1:" + std::to_string(httpPort)), 1);
  const auto [status, out] = Bash(steps);
  ASSERT_EQ(status, 0) << steps << out;
  // The test listener's master index, then the commit, then the same from
  // the release listener (curl's progress meter, on stderr, in between).
  const std::string committed = "committed: the release tree serves what the test tree served\n";
  const size_t commit = out.find(committed);
  ASSERT_NE(commit, std::string::npos) << out;
  EXPECT_NE(out.substr(0, commit).find(after + "session "), std::string::npos) << out;
  ASSERT_GE(out.size(), commit + committed.size() + after.size()) << out;
  EXPECT_EQ(out.substr(out.size() - after.size()), after) << out;
  EXPECT_EQ(Key("qem.general", "testmode"), "true");
  const std::string notes = "/files/plain/notes.txt";
  EXPECT_NE(ReadAll(root_ + "/www/release" + notes).find("generation 2"), std::string::npos);
}

// The README's test-mode round against scripts/run.sh, taken in the
// checkout as a new user takes it: the set-up's script, stopped with Ctrl-C
// (which ends the daemon and the sample update server); the README's lines
// that switch test mode on and start the script again; and the round in a
// second shell once the script shows its last line, on the script's ports,
// its data folder and the build's service description.
TEST_F(ReadmeStepsTest, TheTestModeRoundAgainstRunShCommitsWhatTheTestTreeServed) {
  const std::string section = "Test mode and the served trees";
  std::string restart = ReadmeBlock(section, "bash scripts/run.sh");
  std::string round = ReadmeBlock(section, "build/bin/EnterpriseQEM.wsdl");
  ASSERT_NE(restart, "") << "no start of scripts/run.sh in test mode in the README";
  ASSERT_NE(round, "") << "no test-mode round against scripts/run.sh in the README";
  // The checkout's local/ becomes this test's data folder, the default
  // ports free ones.
  const std::string data = root_ + "/local";
  const int port = testsupport::FreePorts(4);
  for (std::string* block : {&restart, &round}) {
    ASSERT_EQ(ReplaceAll(*block, "$PWD/local", data), 2) << *block;
  }
  ASSERT_EQ(ReplaceAll(round, "build/bin/EnterpriseQEM.wsdl",
                       std::string(QEM_BIN_DIR) + "/EnterpriseQEM.wsdl"),
            1);
  for (int n = 0; n < 4; ++n) {
    const std::string from = std::to_string(8080 + n);
    const std::string to = std::to_string(port + n);
    const std::string in = n < 2 ? "127.0.0.1:" : n == 2 ? "--port " : "--event-port ";
    ASSERT_EQ(ReplaceAll(round, in + from, in + to), 1) << from << round;
  }
  const std::vector<std::pair<std::string, std::string>> env = {
      {"QEM_HTTP_PORT", std::to_string(port)},
      {"QEM_BUILD_DIR", fs::path(QEM_BIN_DIR).parent_path().string()},
      {"QEM_JOBS", "2"}};
  // The script builds first (nothing, or little, where the tests were
  // built), then mirrors the sample products.
  const auto started = std::chrono::minutes(3);
  const std::string ready = "\nLog: " + data + "/var/log/qem/qem.log";
  {
    auto first = env;
    first.emplace_back("QEM_ROOT", data);
    ForegroundJob runSh("bash scripts/run.sh", QEM_SOURCE_DIR, first, root_ + "/first.out");
    ASSERT_TRUE(runSh.WaitFor(ready, started)) << runSh.Output();
    ASSERT_EQ(runSh.Interrupt(), 0) << runSh.Output();
  }
  ForegroundJob runSh(restart, QEM_SOURCE_DIR, env, root_ + "/again.out");
  ASSERT_TRUE(runSh.WaitFor(ready, started)) << restart << runSh.Output();
  // The sample server's second generation, so that the round's update
  // brings what the release tree does not hold yet.
  const std::string released = http_test::Served(static_cast<uint16_t>(port), "/idx/master.idx");
  ASSERT_NE(released, "");
  const std::string shown = runSh.Output();
  const std::string sample = "Sample update server: ";
  const size_t at = shown.find(sample);
  ASSERT_NE(at, std::string::npos) << shown;
  const size_t url = at + sample.size();
  const std::string server = shown.substr(url, shown.find('/', url + 7) - url);  // after http://
  const std::string generation = "curl -sf -o /dev/null -d 2 " + server + "/__fixture/generation";
  ASSERT_EQ(std::system(generation.c_str()), 0) << generation;

  const auto [status, out] = Bash(round, QEM_SOURCE_DIR);
  ASSERT_EQ(status, 0) << round << out;
  // The test listener's master index, the commit, then the same from the
  // release listener (curl's progress meter, on stderr, in between).
  const std::string committed = "committed: the release tree serves what the test tree served\n";
  const size_t commit = out.find(committed);
  ASSERT_NE(commit, std::string::npos) << out;
  const std::string served = ReadAll(data + "/www/test/idx/master.idx");
  ASSERT_NE(served, released);
  EXPECT_NE(out.substr(0, commit).find(served), std::string::npos) << out;
  ASSERT_GE(out.size(), commit + committed.size() + served.size()) << out;
  EXPECT_EQ(out.substr(out.size() - served.size()), served) << out;
  EXPECT_EQ(ReadAll(data + "/www/release/idx/master.idx"), served);
  // Ctrl-C ends the daemon and the sample server with the script.
  EXPECT_EQ(runSh.Interrupt(), 0) << runSh.Output();
}

// Every option and command that qem --help lists comes there with a few
// words, in lines of at most 80 columns, and with a row in the README's
// tables; an option's row names the key and section it writes.
TEST_F(ReadmeStepsTest, EveryWordOfTheHelpHasItsWordsThereAndItsRowInTheReadme) {
  ASSERT_EQ(Run({"--help"}).status, 0);
  std::istringstream lines(Stdout());
  std::map<std::string, std::string> described;  // a listed word and its words
  std::string last;
  bool listing = false;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), 80u) << line;
    if (line == "Options:") listing = true;
    if (!listing || line.rfind("  ", 0) != 0) continue;
    if (line.rfind("  -", 0) == 0) {
      const size_t end = line.find_first_of("=, ", 2);
      last = line.substr(2, end == std::string::npos ? std::string::npos : end - 2);
      const size_t words = line.find("  ", 2);
      described[last] = words == std::string::npos ? "" : line.substr(words);
    } else if (!last.empty()) {
      described[last] += line;  // a continued line
    }
  }
  for (const char* word : {"--interface", "--auto_commit_interval", "--checksslcert",
                           "--delete_http_root", "--drop_automatic_commit", "--help"}) {
    EXPECT_EQ(described.count(word), 1u) << word;
  }

  const std::string readme = ReadAll(std::string(QEM_SOURCE_DIR) + "/README.md");
  const size_t from = readme.find("\n## Options of the command line\n");
  ASSERT_NE(from, std::string::npos);
  const std::string section = readme.substr(from, readme.find("\n## ", from + 1) - from);
  // The README's row of `word`, from its second cell on.
  const auto row = [&section](const std::string& word) {
    for (const char* after : {"=", "`"}) {
      const size_t at = section.find("\n| `" + word + after);
      if (at != std::string::npos) {
        const size_t cell = section.find(" | ", at);
        return section.substr(cell, section.find('\n', at + 1) - cell);
      }
    }
    return std::string();
  };
  for (const auto& [word, words] : described) {
    SCOPED_TRACE(word);
    EXPECT_NE(words.find_first_not_of(' '), std::string::npos) << "no words in qem --help";
    EXPECT_NE(row(word).find_first_not_of(" |"), std::string::npos) << "no row in the README";
  }
  for (const CommandLineOption& option : CommandLineOptions()) {
    EXPECT_EQ(
        row(option.option)
            .rfind(std::string(" | `") + option.key + "` (" + option.StoredSection() + ") | ", 0),
        0u)
        << option.option << row(option.option);
  }
}

// A second scripts/run.sh beside a running daemon says so in one line, with
// the way to stop that daemon, and stops before it builds or copies
// anything: Ctrl-C for one in the foreground of a terminal; for one that
// qem start put in the background, which has no terminal, a qem stop that
// stops it.
TEST_F(ReadmeStepsTest, ASecondRunShSaysThatADaemonRunsAndHowToStopItInOneLine) {
  const std::string runSh = "QEM_ROOT='" + root_ + "' timeout 120 bash '" +
                            std::string(QEM_SOURCE_DIR) + "/scripts/run.sh' >'" + root_ +
                            "/run.out' 2>&1 </dev/null";
  const std::string runs = "run.sh: a daemon already runs with its data in " + root_;
  const std::string pidFile = root_ + "/run/qem/qem.pid";
  {
    fs::create_directories(fs::path(pidFile).parent_path());
    ASSERT_EQ(chmod(fs::path(pidFile).parent_path().c_str(), 0700), 0);
    testsupport::WriteText(pidFile, "4242 foreground\n");
    const UniqueFd held(open(pidFile.c_str(), O_RDONLY));
    ASSERT_EQ(flock(held.get(), LOCK_EX | LOCK_NB), 0);  // as the running daemon holds it
    const int raw = std::system(runSh.c_str());
    const std::string out = ReadAll(root_ + "/run.out");
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1) << raw << out;
    EXPECT_EQ(out,
              runs + " (pid 4242); stop it first (Ctrl-C where it runs, or kill -TERM 4242)\n");
  }
  fs::remove(pidFile);
  if (fs::exists("/run/systemd/system")) GTEST_SKIP() << "qem start would be systemd's";

  ASSERT_NO_FATAL_FAILURE(Install());
  WriteDaemonConfig();
  const Result started = Run({"start"});
  const ScopeExit stop([this] { Run({"stop"}); });
  ASSERT_EQ(started.status, 0) << started.err;
  const std::string pid = ReadAll(pidFile).substr(0, ReadAll(pidFile).find('\n'));
  const int raw = std::system(runSh.c_str());
  const std::string out = ReadAll(root_ + "/run.out");
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1) << raw << out;
  const std::string how = "QEM_ROOT=" + root_ + " " + ProgramDir() + "/qem stop";
  ASSERT_EQ(out, runs + " (pid " + pid + "); stop it first with: " + how + "\n");
  const auto [status, stopped] = Bash(how);
  EXPECT_EQ(status, 0) << stopped;
  EXPECT_EQ(Run({"stop"}).err, "qem: The service qem is not running\n");
}

// Below a folder that others may write, scripts/run.sh builds and then stops
// with the two lines the README gives: the log folder refused, and the HTTP
// root refused, each naming the folder that others may write.
TEST_F(ReadmeStepsTest, RunShBelowAFolderOthersMayWriteStopsWithTwoLines) {
  const std::string open = root_ + "/open";
  fs::create_directories(open);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  const std::string data = open + "/local";
  const std::string build = fs::path(QEM_BIN_DIR).parent_path().string();
  const std::string command = "QEM_ROOT='" + data + "' QEM_BUILD_DIR='" + build +
                              "' QEM_JOBS=2 timeout 600 bash '" + std::string(QEM_SOURCE_DIR) +
                              "/scripts/run.sh' >'" + root_ + "/run.out' 2>'" + root_ +
                              "/run.err' </dev/null";
  const int raw = std::system(command.c_str());
  const std::string err = ReadAll(root_ + "/run.err");
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) != 0) << raw << err;
  ASSERT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  const std::string second = err.substr(err.find('\n') + 1);
  const std::string writable = open + " may be written by others (mode 0777)";
  EXPECT_EQ(err.rfind("qem: The log folder " + data + "/var/log/qem is not used", 0), 0u) << err;
  EXPECT_EQ(second.rfind("qem: --http_root: The HTTP root " + data + "/www is refused", 0), 0u)
      << err;
  for (const std::string& line : {err.substr(0, err.find('\n')), second}) {
    EXPECT_NE(line.find(writable), std::string::npos) << line;
  }
}

}  // namespace
