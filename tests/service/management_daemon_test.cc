// Tests of the management interface against the running daemon (the
// program in a scratch installation, real sockets): who may connect while
// no password is set, idle sessions and the session bound, and restart
// where it can work and a clear refusal where it cannot.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../soap/soap_test_client.h"
#include "../support/eventually.h"
#include "../support/free_port.h"
#include "../support/machine_address.h"
#include "../support/occurrences.h"
#include "../support/other_user_socket.h"
#include "../support/scratch_dir.h"
#include "../support/soap_reply.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using testsupport::Element;
using testsupport::Fault;
using testsupport::IsFault;
using testsupport::ReadAll;

std::string OpenRequest(const std::string& password) {
  return "<QEM:initialize2><strPassword>" + password + "</strPassword></QEM:initialize2>";
}

// A scratch installation (QEM_ROOT) with the program, its data files and a
// configuration, and the daemons started in it.
class ManagementDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string program = Root() + "/usr/lib/Telvana/qem";
    fs::create_directories(program);
    fs::create_directories(Root() + "/etc/orvex");
    for (const char* file : {"qem_msg.qxr", "mail_template_qemstatus.txt", "qem_index.htm"}) {
      fs::copy_file(std::string(QEM_BIN_DIR) + "/" + file, program + "/" + file);
    }
    fs::copy_file(std::string(QEM_SOURCE_DIR) + "/tests/fixtures/qemproducts.xml",
                  program + "/qemproducts.xml");
    // The restart runs the program of the program directory.
    fs::create_symlink(Program(), program + "/qem");
    setenv("QEM_ROOT", Root().c_str(), 1);
  }

  void TearDown() override {
    for (pid_t pid : foreground_) {
      if (kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
    if (fs::exists(PidFile())) Run({"stop"});
  }

  const std::string& Root() const { return root_.path(); }
  static std::string Program() { return std::string(QEM_BIN_DIR) + "/qem"; }
  std::string Log() const { return ReadAll(Root() + "/var/log/qem/qem.log"); }
  std::string PidFile() const { return Root() + "/run/qem/qem.pid"; }

  // The configuration: the two management ports on `address`, no HTTP
  // serving, and `extra` keys of the section "communication".
  void WriteConfig(const std::string& address,
                   const std::map<std::string, std::string>& extra = {}) {
    std::ostringstream out;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<configuration>\n"
        << "  <section name=\"communication\">\n"
        << "    <key name=\"ip\" value=\"" << address << "\"/>\n";
    for (const auto& [key, value] : extra) {
      out << "    <key name=\"" << key << "\" value=\"" << value << "\"/>\n";
    }
    out << "  </section>\n  <section name=\"qem.communication\">\n"
        << "    <key name=\"port\" value=\"" << port_ << "\"/>\n"
        << "    <key name=\"port_async\" value=\"" << asyncPort_ << "\"/>\n"
        << "    <key name=\"http_server_enable\" value=\"false\"/>\n"
        << "    <key name=\"http_server_root\" value=\"" << Root() << "/www\"/>\n"
        << "  </section>\n  <section name=\"general\">\n"
        << "    <key name=\"log_level\" value=\"trace\"/>\n  </section>\n</configuration>\n";
    testsupport::WriteText(Root() + "/etc/orvex/qem.conf", out.str());
  }

  // Runs the program with `args` and waits: exit status and standard error.
  std::pair<int, std::string> Run(const std::vector<std::string>& args) {
    std::string command = "cd / && " + Program();
    for (const std::string& arg : args) command += " '" + arg + "'";
    command += " 2>'" + Root() + "/stderr' >/dev/null </dev/null";
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadAll(Root() + "/stderr")};
  }

  // Starts the daemon in the foreground and waits until it serves.
  pid_t StartForeground() {
    const pid_t pid = fork();
    if (pid == 0) {
      execl(Program().c_str(), Program().c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    foreground_.push_back(pid);
    EXPECT_TRUE(WaitForLog("Service started", 1)) << Log();
    return pid;
  }

  // Waits until `text` stands `count` times in the log (at most
  // testsupport::kStateWait).
  bool WaitForLog(const std::string& text, int count) {
    return testsupport::Eventually([&] { return testsupport::Occurrences(Log(), text) >= count; });
  }

  // One request to the synchronous port of `address`; the reply's body, or
  // "<no reply>" when the connection ends without one.
  std::string Call(const std::string& body, const std::string& user = "",
                   const std::string& address = "127.0.0.1", int port = 0) {
    RawSoapClient client(static_cast<uint16_t>(port == 0 ? port_ : port), address);
    const std::string header = user.empty() ? "" : "<userData>" + user + "</userData>";
    const RawReply reply = client.Call(Envelope(body, header));
    return reply.ok ? reply.body : "<no reply>";
  }

  std::string Login(const std::string& info = "ClientType=console",
                    const std::string& password = "", const std::string& address = "127.0.0.1") {
    return Element(Call(OpenRequest(password), info, address), "sessionID");
  }

  testsupport::TempDir root_;
  const int port_ = testsupport::FreePort();
  const int asyncPort_ = testsupport::FreePort();
  std::vector<pid_t> foreground_;
};

TEST_F(ManagementDaemonTest, WithoutAPasswordOnlyThisMachineMayConnect) {
  if (!testsupport::CanActAsOtherUsers()) GTEST_SKIP() << "needs root to act as another user";
  const std::string own = testsupport::MachineAddress(AF_INET);
  ASSERT_NE(own, "") << "no address of this machine besides loopback, and none could be made";
  WriteConfig("0.0.0.0");
  StartForeground();
  EXPECT_NE(Log().find("remote management needs a password (qem --password=...)"),
            std::string::npos);

  // No password: both listeners close another local user's connection
  // through the machine's network address at once; root's is served there
  // as on loopback, since it comes from this machine all the same.
  for (int port : {port_, asyncPort_}) {
    SCOPED_TRACE(port);
    RawSoapClient client(static_cast<uint16_t>(port), own, nullptr, testsupport::kNobody);
    ASSERT_TRUE(client.connected()) << own;
    EXPECT_TRUE(client.ClosedByPeer())
        << "another user's connection through " << own << " was kept";
    EXPECT_NE(Element(Call(OpenRequest(""), "ClientType=console", own, port), "sessionID"),
              "<none>");
  }
  const std::string session = Login();
  ASSERT_NE(session, "<none>");
  EXPECT_NE(Log().find("refused"), std::string::npos);

  // Once a password is set, the configured interface applies: both work.
  ASSERT_FALSE(
      IsFault(Call("<QEM:changePassword><oldPassword></oldPassword><newPassword>pw"
                   "</newPassword></QEM:changePassword>",
                   session)));
  EXPECT_NE(Login("ClientType=console", "pw", own), "<none>");
  EXPECT_NE(Login("ClientType=console", "pw"), "<none>");
  EXPECT_EQ(Fault(Call(OpenRequest("wrong"), "ClientType=console", own)).second, 30000);
}

TEST_F(ManagementDaemonTest, AnIdleRogueSessionEndsAndTheSessionsAreBounded) {
  // An idle limit well above the gaps between the requests below, which a
  // loaded machine stretches.
  WriteConfig("127.0.0.1", {{"session_idle_timeout", "4"}, {"session_limit", "3"}});
  StartForeground();
  // A client of another type that never comes back locks others out ...
  ASSERT_NE(Login("ClientType=rogue"), "<none>");
  EXPECT_EQ(Fault(Call(OpenRequest(""), "ClientType=console")).second, 3158);
  // ... only until its session has gone idle for longer than the setting.
  std::this_thread::sleep_for(5s);
  const std::string first = Login();
  ASSERT_NE(first, "<none>");
  // The bound: three sessions, and a fourth is refused with a clear fault.
  ASSERT_NE(Login(), "<none>");
  ASSERT_NE(Login(), "<none>");
  const std::string reply = Call(OpenRequest(""), "ClientType=console");
  EXPECT_NE(Fault(reply).first.find("Too many management sessions are open (3)"), std::string::npos)
      << reply;
  // A session in use stays: requests half a second apart keep it alive for
  // longer than the idle limit.
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(Element(Call("<QEM:isUpdateRunning/>", first), "updateRunning"), "false") << i;
  }
}

TEST_F(ManagementDaemonTest, AForegroundDaemonRefusesToRestart) {
  WriteConfig("127.0.0.1");
  const pid_t daemon = StartForeground();
  EXPECT_NE(Log().find("Started in the foreground"), std::string::npos);
  const std::string session = Login();
  const std::string reply = Call("<QEM:RestartQEM/>", session);
  EXPECT_NE(Fault(reply).first.find("cannot restart itself"), std::string::npos) << reply;

  const auto [status, err] = Run({"--restart"});
  EXPECT_NE(status, 0);
  EXPECT_NE(err.find("runs in the foreground"), std::string::npos) << err;
  EXPECT_NE(Log().find("Restart refused"), std::string::npos);
  // Still the one daemon, serving.
  EXPECT_EQ(kill(daemon, 0), 0);
  EXPECT_EQ(Element(Call("<QEM:isUpdateRunning/>", session), "updateRunning"), "false");
}

TEST_F(ManagementDaemonTest, ADaemonStartedByQemStartRestarts) {
  if (fs::exists("/run/systemd/system")) GTEST_SKIP() << "systemd runs here";
  WriteConfig("127.0.0.1");
  ASSERT_EQ(Run({"start"}).first, 0);
  const std::string first = ReadAll(PidFile());
  EXPECT_NE(Log().find("Started by \"qem start\""), std::string::npos);

  // Remotely: the answer comes at once, then the daemon is replaced.
  ASSERT_FALSE(IsFault(Call("<QEM:RestartQEM/>", Login()))) << Log();
  ASSERT_TRUE(WaitForLog("Service started", 2)) << Log();
  const std::string second = ReadAll(PidFile());
  EXPECT_NE(second, first);
  EXPECT_NE(Log().find("Restarting the service qem started by \"start\""), std::string::npos);
  EXPECT_NE(Login(), "<none>");

  // From the command line as well.
  const auto [status, err] = Run({"--restart"});
  EXPECT_EQ(status, 0) << err;
  EXPECT_TRUE(WaitForLog("Service started", 3));
  EXPECT_NE(ReadAll(PidFile()), second);
  EXPECT_NE(Login(), "<none>");
  EXPECT_EQ(Run({"stop"}).first, 0);
}

}  // namespace
