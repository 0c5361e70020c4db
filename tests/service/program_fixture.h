// Fixtures of the program tests: a scratch installation under QEM_ROOT with
// only the program directory in it (everything else the program makes
// itself), a runner for invocations, and a daemon in the foreground.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../support/child_process.h"
#include "../support/eventually.h"
#include "../support/free_port.h"
#include "../support/other_user.h"
#include "../support/scratch_dir.h"
#include "platform/basic_xml_config.h"
#include "platform/unique_fd.h"

namespace programtest {

namespace fs = std::filesystem;
using testsupport::ReadAll;

// What one invocation left: its exit status and what it wrote to stderr.
struct Result {
  int status;
  std::string err;
};

// Makes the PEM file `dir`/`name` (created with its folder) holding a new
// RSA key, encrypted with `passphrase` or unencrypted when it is empty, and
// its self-signed certificate for localhost and 127.0.0.1, which also stays
// alone in `dir`/`name`.crt for clients to trust. True when openssl made it.
inline bool MakeKeyFile(const std::string& dir, const std::string& name,
                        const std::string& passphrase) {
  fs::create_directories(dir);
  const std::string pem = dir + "/" + name;
  const std::string protection =
      passphrase.empty() ? "-nodes" : "-passout 'pass:" + passphrase + "'";
  const std::string command =
      "openssl req -x509 -newkey rsa:2048 -days 1 -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 " +
      protection + " -keyout '" + pem + ".key' -out '" + pem + ".crt' >/dev/null 2>&1 && cat '" +
      pem + ".key' '" + pem + ".crt' > '" + pem + "' && rm '" + pem + ".key'";
  // A private key is its owner's alone, as the README makes it.
  return std::system(command.c_str()) == 0 && chmod(pem.c_str(), 0600) == 0;
}

// The first indented block of the README's section `heading` (its "## "
// line without the hashes) that holds `marker`, without its indentation;
// "" when there is none.
inline std::string ReadmeBlock(const std::string& heading, const std::string& marker) {
  const std::string readme = ReadAll(std::string(QEM_SOURCE_DIR) + "/README.md");
  const size_t section = readme.find("\n## " + heading + "\n");
  if (section == std::string::npos) return "";
  const size_t sectionEnd = readme.find("\n## ", section + 1);
  std::istringstream lines(readme.substr(section, sectionEnd - section) + "\n\n");
  std::string block;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("    ", 0) == 0) {
      block += line.substr(4) + "\n";
      continue;
    }
    if (block.find(marker) != std::string::npos) return block;
    block.clear();
  }
  return "";
}

// Replaces every `from` in `text` by `to`; the number replaced, so that a
// test notices an example value the README no longer holds.
inline int ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  int count = 0;
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
    ++count;
  }
  return count;
}

// Runs the README's example client (examples/qem_client.py) with the
// management ports `port` and `eventPort`, further `options` and the
// environment assignments `env`, its output going to `scratch`; its exit
// status (-1 when it did not exit) and everything it printed.
inline std::pair<int, std::string> RunExampleClient(const std::string& scratch, int port,
                                                    int eventPort, const std::string& options,
                                                    const std::string& env = "") {
  const std::string command =
      env + " /usr/bin/python3 " + std::string(QEM_SOURCE_DIR) + "/examples/qem_client.py " +
      QEM_BIN_DIR + "/EnterpriseQEM.wsdl --port " + std::to_string(port) + " --event-port " +
      std::to_string(eventPort) + " " + options + " >" + scratch + "/client.out 2>&1";
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadAll(scratch + "/client.out")};
}

// A fresh QEM_ROOT holding only the installed program directory (the
// message file, the mail template, the index page and the sample catalogue);
// the configuration and log folders are the program's to make.
class QemProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string program = root_ + "/usr/lib/Telvana/qem";
    fs::create_directories(program);
    for (const char* file : {"qem_msg.qxr", "mail_template_qemstatus.txt", "qem_index.htm"}) {
      fs::copy_file(std::string(QEM_BIN_DIR) + "/" + file, program + "/" + file);
    }
    fs::copy_file(std::string(QEM_SOURCE_DIR) + "/tests/fixtures/qemproducts.xml",
                  program + "/qemproducts.xml");
    setenv("QEM_ROOT", root_.c_str(), 1);
    SetStdin("");
  }

  // Runs the program with `args` (and extra environment) and waits;
  // `prefix` is a command that runs the program (timeout, say).
  Result Run(const std::vector<std::string>& args, const std::string& env = "",
             const std::string& prefix = "") {
    return RunProgram(Program(), args, env, prefix);
  }

  // Runs the program with `args` as the user kNobody, from a copy in the
  // program directory: the build may lie where only root can enter. The
  // folders down to the program directory become passable for that user;
  // what the program made itself keeps its own modes.
  Result RunAsOtherUser(const std::vector<std::string>& args) {
    if (programCopy_.empty()) {
      for (const char* dir : {"", "/usr", "/usr/lib", "/usr/lib/Telvana"}) {
        fs::permissions(root_ + dir, fs::perms(0755));
      }
      programCopy_ = testsupport::CopyForOtherUsers(Program(), root_ + "/usr/lib/Telvana/qem");
    }
    return RunProgram(programCopy_, args, "", testsupport::AsNobody());
  }

  std::string Program() const { return std::string(QEM_BIN_DIR) + "/qem"; }
  // Starts the program with `args` and does not wait: what it writes to
  // `stream` (stdout or stderr) goes to the file `path`. Its pid, which the
  // caller reaps; -1 when no process was made.
  pid_t Launch(const std::vector<std::string>& args, FILE* stream, const std::string& path) const {
    std::vector<std::string> words = {Program()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (!freopen(path.c_str(), "w", stream)) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // What the next Run reads on its standard input (nothing by default).
  std::string StdinPath() const { return root_ + "/stdin"; }
  void SetStdin(const std::string& text) { testsupport::WriteText(StdinPath(), text); }
  std::string Stdout() const { return ReadAll(root_ + "/stdout"); }
  std::string ConfigDir() const { return root_ + "/etc/orvex"; }
  std::string ConfigPath() const { return ConfigDir() + "/qem.conf"; }
  // The temporary files of the atomic writers (".qemtmp.") in the
  // configuration folder, sorted.
  std::vector<std::string> ConfigTemporaries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(ConfigDir())) {
      const std::string name = entry.path().filename().string();
      if (name.find(".qemtmp.") != std::string::npos) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Log() const { return ReadAll(root_ + "/var/log/qem/qem.log"); }
  // Selects the catalogue product "plainfiles" for mirroring: the saved
  // mirror state holds it alone (the configuration folder is made first).
  void SelectPlainFiles() const { SelectProduct("plainfiles"); }
  // The same for the catalogue product `name`.
  void SelectProduct(const std::string& name) const {
    fs::create_directories(ConfigDir());
    testsupport::WriteText(
        ConfigDir() + "/mirrorconfig.xml",
        "<?xml version=\"1.0\"?>\n<MirrorConfig><product name=\"" + name + "\"/></MirrorConfig>\n");
  }

  std::string Key(const std::string& section, const std::string& key) {
    BasicXmlConfig config(ConfigPath(), true);
    return config.find_value(section, key);
  }

  testsupport::TempDir scratch_;
  const std::string root_ = scratch_.path();

 private:
  std::string programCopy_;  // the program as RunAsOtherUser runs it, once made

  Result RunProgram(const std::string& program, const std::vector<std::string>& args,
                    const std::string& env, const std::string& prefix) {
    std::string command = "cd / && QEM_ROOT='" + root_ + "' " + env + " " + prefix + " " + program;
    for (const std::string& arg : args) command += " '" + arg + "'";
    command += " 2>'" + root_ + "/stderr' >'" + root_ + "/stdout' <'" + StdinPath() + "'";
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadAll(root_ + "/stderr")};
  }
};

// A daemon's configuration written beforehand, and the daemon run in the
// foreground.
class DaemonTest : public QemProgramTest {
 protected:
  // `server`: the update server to mirror from, none when empty. `extra`:
  // further sections, as XML, placed before the end of the file.
  void WriteDaemonConfig(const std::string& server = "", const std::string& extra = "") {
    fs::create_directories(ConfigDir());
    std::ostringstream config;
    config << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<configuration>\n"
           << "  <section name=\"communication\">\n"
           << "    <key name=\"ip\" value=\"127.0.0.1\"/>\n"
           << "  </section>\n"
           << "  <section name=\"qem.communication\">\n"
           << "    <key name=\"port\" value=\"" << soapPort_ << "\"/>\n"
           << "    <key name=\"port_async\" value=\"" << soapAsyncPort_ << "\"/>\n"
           << "    <key name=\"http_server_enable\" value=\"false\"/>\n"
           << "    <key name=\"http_server_root\" value=\"" << root_ << "/www\"/>\n"
           << "    <key name=\"http_server_list_orig\" value=\"" << server << "\"/>\n"
           << "    <key name=\"download_retries\" value=\"0\"/>\n"
           << "    <key name=\"download_retry_wait\" value=\"0\"/>\n"
           << "    <key name=\"download_connect_timeout\" value=\"2\"/>\n"
           << "    <key name=\"download_receive_timeout\" value=\"" << kReceiveTimeoutS << "\"/>\n"
           << "  </section>\n  <section name=\"general\">\n"
           << "    <key name=\"log_level\" value=\"trace\"/>\n  </section>\n"
           << extra << "</configuration>\n";
    testsupport::WriteText(ConfigPath(), config.str());
  }

  // Has the daemon serve the release tree on 127.0.0.1:`port` and the test
  // tree on 127.0.0.1:`testPort`.
  void ServeTrees(int port, int testPort) {
    BasicXmlConfig config(ConfigPath(), true);
    config.manual_set("qem.communication", "http_server_enable", "true");
    config.manual_set("qem.communication", "http_server_ip", "127.0.0.1");
    config.manual_set("qem.communication", "http_server_port", std::to_string(port));
    config.manual_set("qem.communication", "http_server_port_test", std::to_string(testPort));
    config.saveToFile();
  }

  // Has the daemon mail every level from info up to admin@example.test
  // through the SMTP server on 127.0.0.1:`port`.
  void WriteMailConfig(int port) {
    BasicXmlConfig config(ConfigPath(), true);
    config.manual_set("qem.smtp", "smtp_enable", "true");
    config.manual_set("qem.smtp", "smtp_level", "info");
    config.manual_set("qem.smtp", "smtp_to", "admin@example.test");
    config.manual_set("communication", "smtp_from", "mirror@example.test");
    config.manual_set("communication", "smtp_server", "127.0.0.1:" + std::to_string(port));
    config.manual_set("communication", "smtp_login_required", "false");
    config.saveToFile();
  }

  // Starts the daemon in the foreground, with the environment variables
  // `env` set in addition, and waits until it has started: until its log
  // says so after the start, not a daemon that ran before on the same log.
  pid_t StartDaemon(const std::vector<std::pair<std::string, std::string>>& env = {}) {
    const LogMark mark = MarkLog();
    const pid_t daemon = fork();
    if (daemon == 0) {
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      execl(Program().c_str(), Program().c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (!testsupport::Eventually(
            [&] { return LogSince(mark).find("Service started") != std::string::npos; })) {
      ADD_FAILURE() << "the daemon did not start: " << LogSince(mark);
    }
    return daemon;
  }

  // Kills the daemon when the test ends early, so none outlives it.
  using Reaper = testsupport::Reaper;

  // Where qem.log stands at one moment: which file has the name, and how
  // long it is.
  struct LogMark {
    dev_t device = 0;
    ino_t inode = 0;  // 0: there was no log
    off_t size = 0;
  };
  LogMark MarkLog() const {
    struct stat st {};
    if (stat(LogPath().c_str(), &st) != 0) return {};
    return {st.st_dev, st.st_ino, st.st_size};
  }
  // What the log got after `mark`: the marked file from the mark on; when
  // the log was rotated or emptied since, the marked file's rest (now
  // qem.log.1, unless rotated further) and the whole new file.
  std::string LogSince(const LogMark& mark) const {
    bool marked = false;
    const std::string current = TextAfter(LogPath(), mark, marked);
    if (marked) return current;
    const std::string rotated = TextAfter(LogPath() + ".1", mark, marked);
    return (marked ? rotated : "") + current;
  }

  // Seconds, as the configuration counts them.
  static constexpr int kReceiveTimeoutS = 3;
  // The management interface's two ports, free when the test began.
  const int soapPort_ = testsupport::FreePort();
  const int soapAsyncPort_ = testsupport::FreePort();

 private:
  std::string LogPath() const { return root_ + "/var/log/qem/qem.log"; }

  // The text of the file at `path`: after `mark` when it is the marked file
  // and not shorter than then (`marked` true), else all of it; "" when
  // there is none. One descriptor for the look and the read, so that a
  // rotation between them cannot mix two files.
  static std::string TextAfter(const std::string& path, const LogMark& mark, bool& marked) {
    marked = false;
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || fstat(fd.get(), &st) != 0) return "";
    marked = mark.inode != 0 && st.st_dev == mark.device && st.st_ino == mark.inode &&
             st.st_size >= mark.size;
    std::string text;
    char buffer[65536];
    off_t at = marked ? mark.size : 0;
    for (ssize_t n; (n = pread(fd.get(), buffer, sizeof buffer, at)) > 0; at += n) {
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }
};

}  // namespace programtest
