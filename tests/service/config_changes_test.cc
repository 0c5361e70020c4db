// Tests of configuration changes against the running daemon (the program in
// a scratch installation, real sockets): a password set on the command line
// counts at once and the other keys are reported as taken at the next start;
// a change of the proxy through setConfig never carries the stored proxy
// password to the new proxy; the mail server and the proxy are checked at
// every door; a TLS switch that cannot be read stops the start; a run asked
// for while a setConfig (or a commit) holds the update is refused naming it;
// a start clears what killed saves left and keeps a save under way.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../fixtures/fixture_server.h"
#include "../soap/soap_test_client.h"
#include "../support/child_process.h"
#include "../support/occurrences.h"
#include "../support/soap_reply.h"
#include "program_fixture.h"

namespace {

using namespace programtest;
using testsupport::Element;
using testsupport::Fault;
using testsupport::IsFault;

// The base64 form of `text` (the one Basic authentication sends).
std::string Base64(const std::string& text) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < text.size(); i += 3) {
    const size_t n = std::min<size_t>(3, text.size() - i);
    uint32_t v = 0;
    for (size_t j = 0; j < 3; ++j) {
      v = (v << 8) | (j < n ? static_cast<unsigned char>(text[i + j]) : 0);
    }
    for (size_t j = 0; j < 4; ++j) out += j <= n ? kDigits[(v >> (18 - 6 * j)) & 63] : '=';
  }
  return out;
}

// An HTTP proxy on 127.0.0.1 that answers every request with 407 and a Basic
// challenge, and keeps the head of every request it was sent.
class RecordingProxy {
 public:
  RecordingProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "the proxy cannot listen";
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RecordingProxy() {
    stop_.store(true);
    thread_.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  std::vector<std::string> Heads() {
    std::lock_guard<std::mutex> guard(lock_);
    return heads_;
  }

 private:
  // One connection at a time is all the daemon's update needs.
  void Serve() {
    while (!stop_.load()) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      Answer(client);
      ::close(client);
    }
  }
  void Answer(int client) {
    std::string buffer;
    char piece[4096];
    while (!stop_.load()) {
      size_t end;
      while ((end = buffer.find("\r\n\r\n")) != std::string::npos) {
        {
          std::lock_guard<std::mutex> guard(lock_);
          heads_.push_back(buffer.substr(0, end));
        }
        buffer.erase(0, end + 4);
        const std::string reply =
            "HTTP/1.1 407 Proxy Authentication Required\r\n"
            "Proxy-Authenticate: Basic realm=\"proxy\"\r\nContent-Length: 0\r\n\r\n";
        if (::send(client, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
      }
      pollfd ready{client, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(client, piece, sizeof piece, 0);
      if (n <= 0) return;
      buffer.append(piece, static_cast<size_t>(n));
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex lock_;  // protects heads_
  std::vector<std::string> heads_;
  std::thread thread_;
};

class ConfigChangesTest : public DaemonTest {
 protected:
  // One request to the daemon's synchronous management port.
  std::string Call(const std::string& body, const std::string& user = "") {
    RawSoapClient client(static_cast<uint16_t>(soapPort_));
    const std::string header = user.empty() ? "" : "<userData>" + user + "</userData>";
    const RawReply reply = client.Call(Envelope(body, header));
    return reply.ok ? reply.body : "<no reply>";
  }
  // The reply to "initialize2" with `password`.
  std::string Open(const std::string& password) {
    return Call("<QEM:initialize2><strPassword>" + password + "</strPassword></QEM:initialize2>",
                "ClientType=console");
  }
  std::string SetConfig(const std::string& session, const std::string& params) {
    return Configure("setConfig", session, params);
  }
  // setConfig or validateConfig (`operation`) of `params` of the section
  // "communication".
  std::string Configure(const std::string& operation, const std::string& session,
                        const std::string& params) {
    return Call("<QEM:" + operation + "><c><sections><name>communication</name>" + params +
                    "</sections></c></QEM:" + operation + ">",
                session);
  }
  static std::string Param(const std::string& key, const std::string& value) {
    return "<parameters><name>" + key + "</name><value>" + value + "</value></parameters>";
  }
  pid_t Restart(pid_t daemon) {
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
    return StartDaemon();
  }
};

TEST_F(ConfigChangesTest, APasswordSetOnTheCommandLineCountsInTheRunningDaemonAtOnce) {
  WriteDaemonConfig();
  ASSERT_EQ(Run({"--password=first-secret"}).status, 0);
  const pid_t daemon = StartDaemon();
  ASSERT_GT(daemon, 0);
  const Reaper reaper{daemon};
  ASSERT_NE(Element(Open("first-secret"), "sessionID"), "<none>");

  // The leaked password is replaced: from now on only the new one opens a
  // session, without a restart, and nothing says otherwise.
  Result r = Run({"--password=second-secret"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Stdout(), "");
  EXPECT_EQ(Fault(Open("first-secret")).second, 30000);
  EXPECT_NE(Element(Open("second-secret"), "sessionID"), "<none>");

  // Keys the daemon reads only at its start are saved, and the invocation
  // says so in one line naming the options and the daemon; the password
  // beside them still counts at once.
  r = Run({"--http_port=9090", "--test_mode_enable=true", "--password=third-secret"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Stdout(), "--http_port, --test_mode_enable: saved; the running daemon (pid " +
                          std::to_string(daemon) + ") uses it after qem restart\n");
  EXPECT_EQ(Key("qem.communication", "http_server_port"), "9090");
  EXPECT_EQ(Key("qem.general", "testmode"), "true");
  EXPECT_NE(Element(Open("third-secret"), "sessionID"), "<none>");
  EXPECT_EQ(Fault(Open("second-secret")).second, 30000);
  EXPECT_NE(Log().find("The management password was changed in the configuration file"),
            std::string::npos);

  // Cleared again, the empty password opens a session.
  ASSERT_EQ(Run({"--password=\"\""}).status, 0);
  EXPECT_NE(Element(Open(""), "sessionID"), "<none>");

  // With no daemon running there is nothing to tell.
  kill(daemon, SIGTERM);
  waitpid(daemon, nullptr, 0);
  r = Run({"--http_port=9091"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Stdout(), "");
}

TEST_F(ConfigChangesTest, AChangedProxyNeverGetsTheStoredProxyPassword) {
  RecordingProxy trusted;  // the proxy the password was given for
  RecordingProxy chosen;   // the one a client names later
  WriteDaemonConfig("http://updates.example.invalid/");
  SelectPlainFiles();
  // (HTTP serving is off; the ports only have to differ for setConfig.)
  ASSERT_EQ(
      Run({"--http_port=18080", "--http_port_test=18081", "--proxy_enable=true",
           "--proxy_host=127.0.0.1", "--proxy_port=" + std::to_string(trusted.port()),
           "--proxy_auth_enable=true", "--proxy_auth_user=alice", "--proxy_auth_pass=old-secret"})
          .status,
      0);
  const std::string credentials = Base64("alice:old-secret");
  auto carriesSecret = [&](const std::vector<std::string>& heads) {
    for (const std::string& head : heads) {
      if (head.find(credentials) != std::string::npos) return true;
      if (head.find("old-secret") != std::string::npos) return true;
    }
    return false;
  };
  pid_t daemon = StartDaemon();
  ASSERT_GT(daemon, 0);
  Reaper reaper{daemon};
  const std::string session = Element(Open(""), "sessionID");
  ASSERT_NE(session, "<none>");

  // The port of another proxy, with the placeholder that getConfig sends
  // for the password, or without it: refused, naming the password, and
  // nothing is saved.
  const std::string before = ReadAll(ConfigPath());
  const std::string port = std::to_string(chosen.port());
  for (const std::string& params : {Param("proxy_port", port) + Param("proxy_password", "********"),
                                    Param("proxy_port", port)}) {
    const std::string fault = Fault(SetConfig(session, params)).first;
    EXPECT_NE(fault.find("proxy_password"), std::string::npos) << fault;
    EXPECT_EQ(ReadAll(ConfigPath()), before);
  }
  // The next update still goes to the proxy the password belongs to.
  Run({"--get_updates"});
  EXPECT_TRUE(carriesSecret(trusted.Heads()));
  EXPECT_TRUE(chosen.Heads().empty());

  // Named again with the password given up, the new proxy is taken; after
  // the restart that makes the daemon use it, the new proxy is asked and
  // challenges, and never sees the old password.
  const std::string taken =
      SetConfig(session, Param("proxy_port", port) + Param("proxy_password", ""));
  ASSERT_FALSE(IsFault(taken)) << Fault(taken).first;
  daemon = reaper.pid = Restart(daemon);
  ASSERT_GT(daemon, 0);
  Run({"--get_updates"});
  const std::vector<std::string> heads = chosen.Heads();
  ASSERT_FALSE(heads.empty()) << Log();
  EXPECT_FALSE(carriesSecret(heads)) << heads.back();
}

// The mail server and the proxy are checked where they enter, by one rule
// each for the command line, validateConfig and setConfig: a value the mail
// or the downloads could not use is refused in one line (or fault) that
// names the key, with nothing saved; a value they can use is stored as
// written. What the file holds already goes back through setConfig
// unchanged, even where the rule refuses it. A password written into the
// proxy's address reaches no log line, not even the log's copy of the
// command line.
TEST_F(ConfigChangesTest, TheMailServerAndTheProxyAreCheckedAtEveryDoor) {
  WriteDaemonConfig();
  ASSERT_EQ(Run({"--http_port=18080", "--http_port_test=18081"}).status, 0);
  const pid_t daemon = StartDaemon();
  const Reaper reaper{daemon};
  const std::string session = Element(Open(""), "sessionID");
  ASSERT_NE(session, "<none>");
  const std::string password = "pr0xyPw9";
  struct Case {
    std::string value;
    bool taken;
    std::string shown;  // as a refusal repeats it; empty: as written
  };
  struct Door {
    const char* option;
    const char* key;
    const char* accepts;
    std::vector<Case> cases;
    const char* stored;  // refused today, stored by an earlier release
  };
  const Door doors[] = {
      {"--smtp_server",
       "smtp_server",
       "a mail server",
       {{"mail:99999", false, ""},
        {"mail:abc", false, ""},
        {"mail.example.lan:0", false, ""},
        {"bad host", false, ""},
        {"ftp://mail", false, ""},
        {"mail.example.lan", true, ""},
        {"mail.example.lan:2525", true, ""},
        {"smtps://mail.example.lan", true, ""},
        {"smtps://mail.example.lan:587", true, ""},
        {"[::1]:2525", true, ""}},
       "mail:99999"},
      {"--proxy_host",
       "proxy_host",
       "a proxy",
       {{"a b", false, ""},
        {"proxy.lan:99999", false, ""},
        {"proxy.lan:abc", false, ""},
        {"proxy.lan:0", false, ""},
        {"ftp://proxy.lan", false, ""},
        {"http://bob:" + password + "@proxy.lan:3128", false, "http://****@proxy.lan:3128"},
        {"bob:" + password + "@proxy.lan", false, "****@proxy.lan"},
        {"proxy.lan", true, ""},
        {"proxy.lan:3128", true, ""},
        {"http://proxy.lan:3128", true, ""},
        {"https://proxy.lan", true, ""},
        {"[2001:db8::8]:3128", true, ""}},
       "http://bob:pr0xyPw9@proxy.lan:3128"},
  };
  for (const Door& door : doors) {
    SCOPED_TRACE(door.key);
    const std::string named =
        "\"" + std::string(door.key) + "\" (section \"communication\") is not " + door.accepts;
    for (const Case& c : door.cases) {
      SCOPED_TRACE(c.value);
      const std::string param = Param(door.key, c.value);
      const std::string word = std::string(door.option) + "=" + c.value;
      if (!c.taken) {
        const std::string before = ReadAll(ConfigPath());
        const Result r = Run({word});
        EXPECT_EQ(r.status, 2);
        const std::string shown = c.shown.empty() ? c.value : c.shown;
        EXPECT_EQ(r.err.rfind("qem: " + std::string(door.option) + ": The value \"" + shown +
                                  "\" of " + named,
                              0),
                  0u)
            << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // The log's copy of the command line names the value as the
        // refusal does.
        EXPECT_NE(Log().find(std::string(door.option) + "=" + shown), std::string::npos);
        for (const char* operation : {"validateConfig", "setConfig"}) {
          const std::string fault = Fault(Configure(operation, session, param)).first;
          EXPECT_NE(fault.find(named), std::string::npos) << operation << ": " << fault;
          EXPECT_EQ(fault.find('\n'), std::string::npos) << fault;
          EXPECT_EQ(fault.find(password), std::string::npos) << fault;
        }
        EXPECT_EQ(ReadAll(ConfigPath()), before);
        continue;
      }
      // Unset first, so that each door judges the value as a change.
      for (const std::string& value : {std::string(), c.value}) {
        const std::string reply = SetConfig(session, Param(door.key, value));
        ASSERT_FALSE(IsFault(reply)) << Fault(reply).first;
        EXPECT_EQ(Key("communication", door.key), value);
      }
      const Result r = Run({word});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(Key("communication", door.key), c.value);
    }

    // A value an earlier release stored goes back as it is; a change to
    // another refused value is still refused.
    {
      BasicXmlConfig config(ConfigPath(), true);
      config.manual_set("communication", door.key, door.stored);
      config.saveToFile();
    }
    const std::string before = ReadAll(ConfigPath());
    const std::string kept = SetConfig(session, Param(door.key, door.stored));
    EXPECT_FALSE(IsFault(kept)) << Fault(kept).first;
    EXPECT_NE(Fault(SetConfig(session, Param(door.key, "host:88888"))).first.find(named),
              std::string::npos);
    EXPECT_EQ(ReadAll(ConfigPath()), before);
  }
  EXPECT_EQ(Log().find(password), std::string::npos) << Log();
}

TEST_F(ConfigChangesTest, ATlsSwitchThatCannotBeReadStopsTheStart) {
  WriteDaemonConfig("",
                    "  <section name=\"soap\">\n    <key name=\"use_ssl\" value=\"yes\"/>\n"
                    "  </section>\n");
  // Bounded: a daemon that started anyway would run until it is stopped.
  const Result r = Run({}, "", "timeout 30");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.status, 124) << "the daemon started";
  EXPECT_NE(r.err.find("\"use_ssl\" (section \"soap\")"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line
  EXPECT_EQ(Log().find("Service started"), std::string::npos);
}

// A run asked for while a setConfig or a commit holds the update (held
// there by the test) is refused from every door with the busy code and a
// text that names the holder: updateMirror, updateMirrorAsync and "qem
// --get_updates" passed to the daemon. Once the holder is done a run is made.
TEST_F(ConfigChangesTest, ARunAskedForWhileAChangeHoldsTheUpdateIsRefusedNamingIt) {
  FixtureServer updates;
  WriteDaemonConfig(updates.url());
  // Test mode, for a commit to make. (HTTP serving is off; the ports only
  // have to differ for setConfig.)
  ASSERT_EQ(Run({"--test_mode_enable=true", "--http_port=18080", "--http_port_test=18081"}).status,
            0);
  testsupport::WriteText(
      ConfigDir() + "/mirrorconfig.xml",
      "<?xml version=\"1.0\"?>\n<MirrorConfig><product name=\"prodng\"/></MirrorConfig>\n");
  const std::string gate = root_ + "/holder.gate";
  const pid_t daemon = StartDaemon({{"QEM_TEST_PAUSE_POINT", "config-change-held,commit-built"},
                                    {"QEM_TEST_PAUSE_FILE", gate}});
  const Reaper reaper{daemon};
  const std::string session = Element(Open(""), "sessionID");
  ASSERT_NE(session, "<none>");
  ASSERT_EQ(Run({"--get_updates"}).status, 0) << Log();  // the test tree now differs

  struct Case {
    const char* name;
    std::string request;
    const char* holder;  // the start of the refusal's text
  };
  const Case cases[] = {
      {"setConfig",
       "<QEM:setConfig><c><sections><name>qem.communication</name>" +
           Param("download_retries", "0") + "</sections></c></QEM:setConfig>",
       "A configuration change (setConfig) is being applied: "},
      {"commit", "<QEM:commitTestFiles/>", "A commit of the test tree is in progress: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::WriteText(gate, "");
    fs::remove(gate + ".reached");
    std::string held;
    std::thread holder([&] { held = Call(c.request, session); });
    const bool reached = testsupport::Eventually([&] { return fs::exists(gate + ".reached"); });
    EXPECT_TRUE(reached) << Log();
    if (reached) {
      for (const char* operation : {"<QEM:updateMirror/>", "<QEM:updateMirrorAsync/>"}) {
        const auto fault = Fault(Call(operation, session));
        EXPECT_EQ(fault.second, 3036) << operation;
        EXPECT_EQ(fault.first.rfind(c.holder, 0), 0u) << operation << ": " << fault.first;
      }
      const Result r = Run({"--get_updates"});
      EXPECT_EQ(r.status, 3036 & 0xff);
      EXPECT_EQ(r.err.rfind(std::string("qem: ") + c.holder, 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    fs::remove(gate);
    holder.join();
    EXPECT_FALSE(IsFault(held)) << Fault(held).first;
  }
  EXPECT_EQ(testsupport::Occurrences(Log(), "This update run is skipped: A "), 4) << Log();
  const std::string ran = Call("<QEM:updateMirror/>", session);
  EXPECT_FALSE(IsFault(ran)) << Fault(ran).first;
}

// A start removes the temporary files that saves killed before their
// rename left in the configuration folder, while a save of the command line
// under way beside it keeps its own and lands.
TEST_F(ConfigChangesTest, AStartRemovesWhatKilledSavesLeftAndKeepsASaveUnderWay) {
  WriteDaemonConfig();
  // The keys that a reading of the configuration adds are in the file: the
  // daemon's first save comes after its sweep.
  ASSERT_EQ(Run({"--log_level=info"}).status, 0);
  // Left by saves killed before their rename (see the commit killed in its
  // save for a real one), or by an older program's writers, which held no
  // lock.
  for (const char* name : {"mirrorconfig.xml.qemtmp.AbC123", "ReleaseMirrorConfig.xml.qemtmp.x1Y2z3"}) {
    testsupport::WriteText(ConfigDir() + "/" + name, "<MirrorConfig>");
  }
  const std::vector<std::string> stale = ConfigTemporaries();

  const std::string gate = root_ + "/save.gate";
  testsupport::WriteText(gate, "");
  const pid_t saving = testsupport::RunInChild([&] {
    _exit(Run({"--log_level=debug"},
              "QEM_TEST_PAUSE_POINT=save-qem.conf QEM_TEST_PAUSE_FILE='" + gate + "'")
              .status);
  });
  Reaper savingReaper{saving};
  ASSERT_TRUE(testsupport::Eventually([&] { return fs::exists(gate + ".reached"); }));
  std::vector<std::string> held;
  for (const std::string& name : ConfigTemporaries()) {
    if (std::find(stale.begin(), stale.end(), name) == stale.end()) held.push_back(name);
  }
  ASSERT_EQ(held.size(), 1u);

  // The start saves the configuration itself after its sweep, and so waits
  // for the held save.
  pid_t daemon = 0;
  std::thread starting([&] { daemon = StartDaemon(); });
  EXPECT_TRUE(testsupport::Eventually([&] { return ConfigTemporaries() == held; })) << Log();
  fs::remove(gate);
  EXPECT_EQ(testsupport::AwaitExit(saving), 0) << ReadAll(root_ + "/stderr");
  savingReaper.pid = 0;
  starting.join();
  Reaper reaper{daemon};
  EXPECT_EQ(Key("general", "log_level"), "debug");
  EXPECT_EQ(ConfigTemporaries(), std::vector<std::string>{});
  for (const std::string& name : stale) {
    EXPECT_NE(Log().find("Removed the temporary file " + ConfigDir() + "/" + name),
              std::string::npos)
        << Log();
  }
  kill(daemon, SIGTERM);
  EXPECT_EQ(testsupport::AwaitExit(daemon), 0) << Log();
  reaper.pid = 0;
}

// A hold at a test point never outlives a stop: SIGTERM ends the daemon
// while a setConfig is held there, the gate still in place. Only a regular
// file is a gate: anything else in its place (a folder, as "." would be, a
// FIFO, a link) holds nothing and gets no mark beside it, which the log
// says once.
TEST_F(ConfigChangesTest, AStopEndsAHoldAtATestPoint) {
  WriteDaemonConfig();
  // The ports only have to differ for setConfig.
  ASSERT_EQ(Run({"--http_port=18080", "--http_port_test=18081"}).status, 0);
  const std::string gate = root_ + "/held.gate";
  const pid_t daemon = StartDaemon(
      {{"QEM_TEST_PAUSE_POINT", "config-change-held"}, {"QEM_TEST_PAUSE_FILE", gate}});
  ASSERT_GT(daemon, 0);
  Reaper reaper{daemon};
  const std::string session = Element(Open(""), "sessionID");
  ASSERT_NE(session, "<none>");
  const std::string change = "<QEM:setConfig><c><sections><name>qem.communication</name>" +
                             Param("download_retries", "2") + "</sections></c></QEM:setConfig>";

  const std::string file = root_ + "/a.file";
  testsupport::WriteText(file, "");
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a folder", [&] { fs::create_directory(gate); }},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0); }},
      {"a link to a file", [&] { fs::create_symlink(file, gate); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    const std::string reply = Call(change, session);
    EXPECT_FALSE(IsFault(reply)) << Fault(reply).first;
    EXPECT_FALSE(fs::exists(gate + ".reached"));
    fs::remove(gate);
  }
  EXPECT_EQ(testsupport::Occurrences(Log(), "is no regular file: nothing is held"), 1) << Log();

  testsupport::WriteText(gate, "");
  std::thread holder([&] { Call(change, session); });
  const bool reached = testsupport::Eventually([&] { return fs::exists(gate + ".reached"); });
  EXPECT_TRUE(reached) << Log();
  EXPECT_NE(Log().find("Held at the test point config-change-held while " + gate), std::string::npos)
      << Log();
  kill(daemon, SIGTERM);
  EXPECT_EQ(testsupport::AwaitExit(daemon), 0) << Log();
  reaper.pid = 0;  // reaped, or killed by AwaitExit
  holder.join();
  EXPECT_TRUE(fs::exists(gate));
}

}  // namespace
