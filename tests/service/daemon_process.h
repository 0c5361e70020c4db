// daemon_process.h -- the program started as a daemon in a scratch installation, for tests that talk to it over loopback.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "../support/eventually.h"
#include "../support/free_port.h"
#include "../support/scratch_dir.h"

namespace testsupport {

// One daemon in a fresh installation below a scratch folder: the program's
// files, the sample catalogue, a configuration with the management ports on
// 127.0.0.1 and HTTP serving off, plus the keys a test adds. Killed when
// the object ends, if it still runs.
class DaemonProcess {
 public:
  DaemonProcess() {
    for (const char* dir : {"/usr/lib/Telvana/qem", "/etc/orvex", "/www"}) {
      std::filesystem::create_directories(root_.path() + dir);
    }
    const std::string program = root_.path() + "/usr/lib/Telvana/qem";
    for (const char* file : {"qem_msg.qxr", "mail_template_qemstatus.txt", "qem_index.htm"}) {
      std::filesystem::copy_file(std::string(QEM_BIN_DIR) + "/" + file, program + "/" + file);
    }
    std::filesystem::copy_file(std::string(QEM_SOURCE_DIR) + "/tests/fixtures/qemproducts.xml",
                               program + "/qemproducts.xml");
  }
  ~DaemonProcess() {
    if (pid_ > 0 && kill(pid_, SIGKILL) == 0) waitpid(pid_, nullptr, 0);
  }
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // Adds `key` = `value` to `section` of the configuration ("communication"
  // holds the SOAP listeners' settings, "qem.communication" the tree's).
  void Set(const std::string& section, const std::string& key, const std::string& value) {
    keys_[section][key] = value;
  }

  // Sets the environment variable `name` to `value` for the daemon (a test
  // setting such as QEM_TEST_TIME_DIVISOR), from its next Start.
  void SetEnv(const std::string& name, const std::string& value) { env_[name] = value; }

  // Writes the configuration and starts the daemon in the foreground; true
  // once its log says it has started, false when it has ended first (a
  // refused start: see Ended) or has not started within
  // testsupport::kStateWait.
  bool Start() {
    WriteConfig();
    ended_ = false;
    pid_ = fork();
    if (pid_ == 0) {
      setenv("QEM_ROOT", root_.path().c_str(), 1);
      for (const auto& [name, value] : env_) setenv(name.c_str(), value.c_str(), 1);
      const std::string program = std::string(QEM_BIN_DIR) + "/qem";
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    auto started = [&] { return Log().find("Service started") != std::string::npos; };
    return Eventually([&] { return started() || Ended(); }) && started();
  }

  // True once the daemon has ended, which then leaves its wait status in
  // `status` (when given) and no process to stop.
  bool Ended(int* status = nullptr) {
    if (pid_ > 0 && waitpid(pid_, &endStatus_, WNOHANG) == pid_) {
      pid_ = 0;
      ended_ = true;
    }
    if (status != nullptr) *status = endStatus_;
    return ended_;
  }

  // Stops the daemon with SIGTERM; true when it ended with status 0.
  bool Stop() {
    if (pid_ <= 0) return false;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  pid_t pid() const { return pid_; }
  uint16_t port() const { return static_cast<uint16_t>(soapPort_); }
  const std::string& root() const { return root_.path(); }
  std::string Log() const { return ReadAll(root_.path() + "/var/log/qem/qem.log"); }

  // A field of /proc/<pid>/status ("Threads", "VmHWM", "VmRSS") as a number.
  long Status(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    }
    return -1;
  }
  // Processor time (user and system) the daemon has used.
  std::chrono::milliseconds CpuTime() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command's closing parenthesis; utime and stime are
    // the 12th and 13th of them.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i) {
      if (i >= 12) ticks += std::atol(field.c_str());
    }
    return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
  }

 private:
  void WriteConfig() {
    std::ostringstream out;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<configuration>\n";
    std::map<std::string, std::map<std::string, std::string>> keys = keys_;
    keys["communication"].emplace("ip", "127.0.0.1");
    keys["qem.communication"].emplace("port", std::to_string(soapPort_));
    keys["qem.communication"].emplace("port_async", std::to_string(soapAsyncPort_));
    keys["qem.communication"].emplace("http_server_enable", "false");
    keys["qem.communication"].emplace("http_server_root", root_.path() + "/www");
    keys["general"].emplace("log_level", "trace");
    for (const auto& [section, entries] : keys) {
      out << "  <section name=\"" << section << "\">\n";
      for (const auto& [key, value] : entries) {
        out << "    <key name=\"" << key << "\" value=\"" << value << "\"/>\n";
      }
      out << "  </section>\n";
    }
    out << "</configuration>\n";
    WriteText(root_.path() + "/etc/orvex/qem.conf", out.str());
  }

  TempDir root_;
  const int soapPort_ = FreePort();
  const int soapAsyncPort_ = FreePort();
  std::map<std::string, std::map<std::string, std::string>> keys_;
  std::map<std::string, std::string> env_;
  pid_t pid_ = 0;
  bool ended_ = false;  // Ended has seen the daemon of the last Start end
  int endStatus_ = 0;   // its wait status then
};

}  // namespace testsupport
