// Who may manage the running daemon, tried from outside over loopback and the machine's own
// address: other local users (a client run under setpriv), connections kept open while the password
// changes, password and session id guessing, one user's connections against another's, and requests
// whose every text is 900 KB long.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../soap/soap_test_client.h"
#include "../support/eventually.h"
#include "../support/machine_address.h"
#include "../support/occurrences.h"
#include "../support/other_user_socket.h"
#include "../support/soap_reply.h"
#include "daemon_process.h"
#include "foundation/md5.h"
#include "management/login_throttle.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::DaemonProcess;
using testsupport::Element;
using testsupport::Fault;
using testsupport::IsFault;
using testsupport::kNobody;
using testsupport::ReadAll;

constexpr const char* kNoReply = "<no reply>";
// The fault code of a request naming a session that the throttle answered
// without looking the id up.
constexpr int kNotChecked = 3370;

std::string OpenRequest(const std::string& password) {
  return "<QEM:initialize2><strPassword>" + password + "</strPassword></QEM:initialize2>";
}

std::string ChangePassword(const std::string& from, const std::string& to) {
  return "<QEM:changePassword><oldPassword>" + from + "</oldPassword><newPassword>" + to +
         "</newPassword></QEM:changePassword>";
}

std::string Header(const std::string& user) {
  return user.empty() ? "" : "<userData>" + user + "</userData>";
}

// The reply's body over `client`, or kNoReply.
std::string BodyOf(RawSoapClient& client, const std::string& body, const std::string& user) {
  const RawReply reply = client.Call(Envelope(body, Header(user)));
  return reply.ok ? reply.body : kNoReply;
}

class ManagementAccessDaemonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
  void SetUp() override {
    if (!testsupport::CanActAsOtherUsers()) GTEST_SKIP() << "needs root to act as another user";
    own_ = testsupport::MachineAddress(AF_INET);
    ASSERT_NE(own_, "") << "no address of this machine besides loopback, and none could be made";
  }

  // One request on a connection of its own from root, to the IPv4
  // `address` (from the machine's own address to itself, for own_).
  std::string Call(const std::string& body, const std::string& user = "",
                   const std::string& address = "127.0.0.1") {
    RawSoapClient client(daemon_.port(), address);
    return BodyOf(client, body, user);
  }

  // The same from a socket of root to ::1.
  std::string CallV6(const std::string& body, const std::string& user = "") {
    RawSoapClient client(RawSoapClient::Adopted{testsupport::ConnectAs(0, "::1", daemon_.port())});
    return BodyOf(client, body, user);
  }

  // The same from a client program run as the user 65534 (setpriv).
  std::string CallAsOtherUser(const std::string& body, const std::string& user = "",
                              const std::string& address = "127.0.0.1") {
    testsupport::WriteText(scratch_.File("request"), Envelope(body, Header(user)));
    const std::string client = testsupport::CopyForOtherUsers(
        std::string(QEM_SOURCE_DIR) + "/tests/service/other_user_client.py", scratch_.path());
    const std::string command = "cd / && " + testsupport::AsNobody() + " /usr/bin/python3 '" +
                                client + "' '" + address + "' " + std::to_string(daemon_.port()) +
                                " <'" + scratch_.File("request") + "' >'" + scratch_.File("reply") +
                                "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return ReadAll(scratch_.File("reply"));
  }

  std::string Login(const std::string& password = "") {
    return Element(Call(OpenRequest(password), "ClientType=console"), "sessionID");
  }

  std::string ConfigFile() const { return daemon_.root() + "/etc/orvex/qem.conf"; }

  DaemonProcess daemon_;
  testsupport::TempDir scratch_;
  std::string own_;  // an address of this machine besides loopback
};

// No password: root over IPv4 and IPv6 loopback and through the machine's
// own address is in; another local user is refused on each, even with
// root's session id, so that it cannot set the program the daemon runs as
// root after an update. With a password, the password decides, for every
// user and on the configured interface.
TEST_F(ManagementAccessDaemonTest, WhoGetsInWithoutAPasswordAndWithOne) {
  const bool v6 = testsupport::HasIpv6Loopback();
  daemon_.Set("communication", "ip", v6 ? "::" : "0.0.0.0");
  // A configuration that setConfig accepts; nothing serves on these ports.
  daemon_.Set("qem.communication", "http_server_port", "18080");
  daemon_.Set("qem.communication", "http_server_port_test", "18081");
  ASSERT_TRUE(daemon_.Start()) << daemon_.Log();
  EXPECT_NE(daemon_.Log().find("accepted only from processes of root or of the daemon's own user "
                               "(uid 0)"),
            std::string::npos);
  using CallFn = std::function<std::string(const std::string&, const std::string&)>;
  struct Case {
    std::string who;
    CallFn call;
    bool inWithoutPassword;
  };
  std::vector<Case> cases = {
      {"root over 127.0.0.1", [&](auto& b, auto& u) { return Call(b, u); }, true},
      {"uid 65534 over 127.0.0.1", [&](auto& b, auto& u) { return CallAsOtherUser(b, u); }, false},
  };
  if (v6) {
    cases.push_back({"root over ::1", [&](auto& b, auto& u) { return CallV6(b, u); }, true});
    cases.push_back({"uid 65534 over ::1",
                     [&](auto& b, auto& u) { return CallAsOtherUser(b, u, "::1"); }, false});
  }
  cases.push_back(
      {"root through " + own_, [&](auto& b, auto& u) { return Call(b, u, own_); }, true});
  cases.push_back({"uid 65534 through " + own_,
                   [&](auto& b, auto& u) { return CallAsOtherUser(b, u, own_); }, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who + " without a password");
    const std::string reply = c.call(OpenRequest(""), "ClientType=console");
    if (c.inWithoutPassword) {
      EXPECT_NE(Element(reply, "sessionID"), "<none>") << reply;
    } else {
      EXPECT_EQ(reply, kNoReply);
    }
  }

  const std::string root = Login();
  const std::string before = ReadAll(ConfigFile());
  auto setStartAfterUpdate = [](const std::string& program) {
    return "<QEM:setConfig><c><sections><name>qem.general</name><parameters><name>"
           "start_after_update</name><value>" +
           program + "</value></parameters></sections></c></QEM:setConfig>";
  };
  EXPECT_EQ(CallAsOtherUser(setStartAfterUpdate("/tmp/x/evil.sh"), root), kNoReply);
  EXPECT_EQ(ReadAll(ConfigFile()), before);
  const std::string set = Call(setStartAfterUpdate("/usr/local/bin/after.sh"), root);
  EXPECT_FALSE(IsFault(set)) << set;
  EXPECT_NE(ReadAll(ConfigFile()).find("/usr/local/bin/after.sh"), std::string::npos);
  EXPECT_NE(daemon_.Log().find("connection from 127.0.0.1 (uid 65534) refused"), std::string::npos);

  ASSERT_FALSE(IsFault(Call(ChangePassword("", "pw"), root)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who + " with a password");
    EXPECT_NE(Element(c.call(OpenRequest("pw"), "ClientType=console"), "sessionID"), "<none>");
  }
  EXPECT_EQ(Fault(CallAsOtherUser(OpenRequest(""), "ClientType=console")).second, 30000);
  EXPECT_TRUE(daemon_.Stop());
}

// A connection made while a password is set is refused at its next
// "initialize" once the password is cleared, whoever holds it besides root.
TEST_F(ManagementAccessDaemonTest, AKeptOpenConnectionIsRefusedOnceThePasswordIsCleared) {
  daemon_.Set("communication", "ip", "0.0.0.0");
  daemon_.Set("qem.general", "password_hash", getMD5Text("pw"));
  ASSERT_TRUE(daemon_.Start()) << daemon_.Log();
  struct Kept {
    std::string who;
    std::unique_ptr<RawSoapClient> client;
    bool keptWithoutPassword;
  };
  std::vector<Kept> kept;
  kept.push_back({"root", std::make_unique<RawSoapClient>(daemon_.port()), true});
  kept.push_back({"uid 65534",
                  std::make_unique<RawSoapClient>(daemon_.port(), "127.0.0.1", nullptr, kNobody),
                  false});
  kept.push_back(
      {"root through " + own_, std::make_unique<RawSoapClient>(daemon_.port(), own_), true});
  kept.push_back({"uid 65534 through " + own_,
                  std::make_unique<RawSoapClient>(daemon_.port(), own_, nullptr, kNobody), false});
  for (Kept& k : kept) {
    ASSERT_NE(Element(BodyOf(*k.client, OpenRequest("pw"), "ClientType=console"), "sessionID"),
              "<none>")
        << k.who;
  }
  ASSERT_FALSE(IsFault(Call(ChangePassword("pw", ""), Login("pw"))));
  for (Kept& k : kept) {
    SCOPED_TRACE(k.who);
    const std::string reply = BodyOf(*k.client, "<QEM:initialize/>", "ClientType=console");
    if (k.keptWithoutPassword) {
      EXPECT_NE(Element(reply, "sessionID"), "<none>") << reply;
    } else {
      EXPECT_EQ(reply, kNoReply);
      EXPECT_TRUE(k.client->Gone(2000));
    }
  }
  EXPECT_TRUE(daemon_.Stop());
}

// Wrong passwords are logged with the peer's address and owner, once a
// minute with the count since; from the sixth in a row the guesser waits
// longer each time, while root's right password from another address is
// answered at once meanwhile. Guesses sent side by side wait their turns;
// those whose turn lies more than ten seconds ahead are not checked: each
// is answered with the fault that says so, and none is logged.
TEST_F(ManagementAccessDaemonTest, GuessesAreLoggedAndSlowedForTheGuesserOnly) {
  daemon_.Set("qem.general", "password_hash", getMD5Text("pw"));
  ASSERT_TRUE(daemon_.Start()) << daemon_.Log();
  // The guess's answer: its fault code, or 0 when it ended unanswered.
  auto guess = [&] {
    RawSoapClient guesser(daemon_.port(), "127.0.0.1", "127.0.0.2", kNobody);
    if (!guesser.Post(Envelope(OpenRequest("guess"), Header("ClientType=x")))) return 0;
    const RawReply reply = guesser.Read(20000);  // beyond the longest wait
    return reply.ok ? Fault(reply.body).second : 0;
  };
  auto timed = [&] {
    const auto sent = Clock::now();
    EXPECT_EQ(guess(), 30000);
    return Clock::now() - sent;
  };
  for (int i = 0; i < 5; ++i) timed();
  // The sixth waits about a second, the seventh about two.
  auto slowed = std::async(std::launch::async, [&] {
    const auto sixth = timed();
    return std::make_pair(sixth, timed());
  });
  std::this_thread::sleep_for(300ms);
  const auto sent = Clock::now();
  EXPECT_NE(Login("pw"), "<none>");
  EXPECT_LT(Clock::now() - sent, 1s);
  const auto [sixth, seventh] = slowed.get();
  EXPECT_GE(sixth, 900ms);
  EXPECT_GE(seventh, 1800ms);

  // Twelve at once: a turn four seconds ahead, then one twelve seconds
  // ahead, too far.
  std::vector<std::future<int>> burst;
  for (int i = 0; i < 12; ++i) burst.push_back(std::async(std::launch::async, guess));
  int refused = 0;
  int unchecked = 0;
  for (auto& answer : burst) {
    const int code = answer.get();
    refused += code == 30000 ? 1 : 0;
    unchecked += code == kNotChecked ? 1 : 0;
  }
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(unchecked, 11) << "a log-in beyond the longest wait was closed unanswered";

  const std::string log = daemon_.Log();
  EXPECT_EQ(testsupport::Occurrences(log, "SOAP: log-ins from 127.0.0.2 (uid 65534) refused"), 1)
      << log;
  EXPECT_NE(log.find("SOAP: log-ins from 127.0.0.2 (uid 65534) refused (1 since the last report): "
                     "The password is wrong. (30000)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Management log-ins from 127.0.0.2 (uid 65534) are slowed"),
            std::string::npos);
  // The unchecked ones are counted as well: the first at once, every one
  // by the time the daemon has stopped.
  const std::string uncheckedLine = "SOAP: unchecked attempts from ";
  EXPECT_EQ(testsupport::RefusalsCounted(log, uncheckedLine + "127.0.0.2 (uid 65534)"), 1u) << log;
  EXPECT_TRUE(daemon_.Stop());
  EXPECT_EQ(testsupport::RefusalsCounted(daemon_.Log(), uncheckedLine),
            static_cast<uint64_t>(unchecked))
      << daemon_.Log();
}

// Every local user shares the machine's own address too: another user's
// wrong passwords through it slow that user, while root's right password on
// the same path is answered at once.
TEST_F(ManagementAccessDaemonTest, WrongPasswordsThroughTheMachinesAddressSlowOnlyTheirUser) {
  daemon_.Set("communication", "ip", "0.0.0.0");
  daemon_.Set("qem.general", "password_hash", getMD5Text("pw"));
  ASSERT_TRUE(daemon_.Start()) << daemon_.Log();
  // The guess's answer: its fault code, or 0 when it ended unanswered.
  auto guess = [&] {
    RawSoapClient guesser(daemon_.port(), own_, own_.c_str(), kNobody);
    if (!guesser.Post(Envelope(OpenRequest("guess"), Header("ClientType=x")))) return 0;
    const RawReply reply = guesser.Read(20000);  // beyond the longest wait
    return reply.ok ? Fault(reply.body).second : 0;
  };
  for (int i = 0; i < LoginThrottle::kFreeAttempts; ++i) ASSERT_EQ(guess(), 30000) << i;
  // Four more side by side, which wait their turns (or are dropped).
  std::vector<std::future<int>> waiting;
  for (int i = 0; i < 4; ++i) waiting.push_back(std::async(std::launch::async, guess));
  const auto sent = Clock::now();
  RawSoapClient root(daemon_.port(), own_, own_.c_str());
  EXPECT_NE(Element(BodyOf(root, OpenRequest("pw"), "ClientType=console"), "sessionID"), "<none>");
  EXPECT_LT(Clock::now() - sent, 1s);
  for (auto& answer : waiting) answer.get();
  EXPECT_NE(daemon_.Log().find("Management log-ins from " + own_ + " (uid 65534) are slowed"),
            std::string::npos)
      << daemon_.Log();
  EXPECT_TRUE(daemon_.Stop());
}

// Made-up session ids from another local user, eight requests at a time
// for ten seconds, half of them unInitialize: the log grows by a few lines,
// not a line per request, and the guesser is slowed to a few ids checked
// (the rest are answered unchecked: they may name an open session), while
// root's right password and root's session, from another client, are
// answered at once all along.
TEST_F(ManagementAccessDaemonTest, MadeUpSessionIdsLeaveTheLogShortAndSlowOnlyTheirClient) {
  daemon_.Set("qem.general", "password_hash", getMD5Text("pw"));
  daemon_.Set("general", "log_level", "info");
  ASSERT_TRUE(daemon_.Start()) << daemon_.Log();
  const std::string session = Login("pw");
  ASSERT_NE(session, "<none>");
  const std::string before = daemon_.Log();
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::atomic<int> unchecked{0};
  std::atomic<int> dropped{0};
  std::vector<std::thread> guessers;
  for (int t = 0; t < 8; ++t) {
    guessers.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      for (int i = 0; !stop; ++i) {
        RawSoapClient guesser(daemon_.port(), "127.0.0.1", "127.0.0.2", kNobody);
        const char* request = i % 2 == 0 ? "<QEM:isUpdateRunning/>" : "<QEM:unInitialize/>";
        const std::string id = std::to_string(random() & 0x7FFFFFFFu);
        if (!guesser.Post(Envelope(request, Header(id)))) continue;
        const RawReply reply = guesser.Read(20000);  // beyond the longest wait
        const int code = reply.ok ? Fault(reply.body).second : 0;
        if (code == -1) {
          ++answered;
        } else if (code == kNotChecked) {
          ++unchecked;
        } else {
          EXPECT_FALSE(reply.ok) << reply.body;
          ++dropped;
        }
      }
    });
  }
  const auto start = Clock::now();
  std::vector<Clock::duration> rootTimes;
  while (Clock::now() - start < 10s) {
    std::this_thread::sleep_for(500ms);
    const auto sent = Clock::now();
    EXPECT_NE(Login("pw"), "<none>");
    EXPECT_EQ(Element(Call("<QEM:isUpdateRunning/>", session), "updateRunning"), "false");
    rootTimes.push_back(Clock::now() - sent);
  }
  stop = true;
  for (std::thread& guesser : guessers) guesser.join();

  const std::string after = daemon_.Log();
  const std::string added = after.substr(before.size());
  std::printf(
      "made-up ids: %d checked, %d answered unchecked, %d unanswered; the log grew by %zu bytes\n",
      answered.load(), unchecked.load(), dropped.load(), added.size());
  EXPECT_GE(answered, LoginThrottle::kFreeAttempts);
  EXPECT_GT(unchecked, 0);
  EXPECT_EQ(dropped, 0) << "a request naming a session was closed unanswered";
  EXPECT_LT(answered + unchecked + dropped, 100) << "the guesser was not slowed";
  for (const Clock::duration& time : rootTimes) EXPECT_LT(time, 1s);
  EXPECT_EQ(after.compare(0, before.size(), before), 0) << "the log was rotated";
  EXPECT_LE(testsupport::Occurrences(added, "\n"), 4) << added;
  EXPECT_EQ(testsupport::Occurrences(added,
                                     "SOAP: requests without a valid session from 127.0.0.2 "
                                     "(uid 65534) refused (1 since the last report)"),
            1)
      << added;
  EXPECT_EQ(testsupport::Occurrences(added,
                                     "Management log-ins from 127.0.0.2 (uid 65534) are "
                                     "slowed"),
            1)
      << added;
  EXPECT_TRUE(daemon_.Stop());
}

// Every local user shares 127.0.0.1: one user holding all the connections
// it may does not keep root's client out.
TEST_F(ManagementAccessDaemonTest, OneLocalUsersConnectionsLeaveRootItsShare) {
  daemon_.Set("qem.general", "password_hash", getMD5Text("pw"));
  ASSERT_TRUE(daemon_.Start()) << daemon_.Log();
  std::vector<std::unique_ptr<RawSoapClient>> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(std::make_unique<RawSoapClient>(daemon_.port(), "127.0.0.1", nullptr, kNobody));
    ASSERT_FALSE(IsFault(BodyOf(*held.back(), "<QEM:getVersionInfo/>", ""))) << i;
  }
  RawSoapClient beyond(daemon_.port(), "127.0.0.1", nullptr, kNobody);
  EXPECT_TRUE(beyond.Gone(2000));
  for (int i = 0; i < 10; ++i) {
    EXPECT_NE(Call("<QEM:getVersionInfo/>").find("<VersionInfoArrayResponse>"), std::string::npos)
        << i;
  }
  EXPECT_NE(daemon_.Log().find("connections from 127.0.0.1 (uid 65534) refused"),
            std::string::npos);
  EXPECT_TRUE(daemon_.Stop());
}

// Other local users open connection after connection on a listener of 24,
// each kept open after its answer: they hold at most all but the four kept
// for root, each new one in the place of the one that waited longest (of
// the user that holds the most), once that one has waited longer than a
// request takes on its way (until then a new one is turned away, and comes
// back), and root on this machine still gets a session, as the start's line
// about the limits says.
TEST_F(ManagementAccessDaemonTest, OthersHoldingEveryOtherConnectionLeaveRootASession) {
  daemon_.Set("qem.general", "password_hash", getMD5Text("pw"));
  daemon_.Set("communication", "session_count", "24");
  ASSERT_TRUE(daemon_.Start()) << daemon_.Log();
  EXPECT_NE(daemon_.Log().find("at most 24 connections at once (4 of them kept for root and the "
                               "daemon's own user on this machine), 64 from one client"),
            std::string::npos)
      << daemon_.Log();
  std::vector<std::unique_ptr<RawSoapClient>> held;
  for (int i = 0; i < 30; ++i) {
    const uint32_t user = i % 2 == 0 ? kNobody : kNobody - 1;
    std::string reply;
    ASSERT_TRUE(testsupport::Eventually([&] {
      held.push_back(std::make_unique<RawSoapClient>(daemon_.port(), "127.0.0.1", nullptr, user));
      reply = BodyOf(*held.back(), "<QEM:getVersionInfo/>", "");
      if (reply != kNoReply) return true;
      EXPECT_GE(i, 20) << "turned away with places free";
      held.pop_back();
      return false;
    })) << i;
    EXPECT_FALSE(IsFault(reply)) << reply;
  }
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(held[i]->Gone(10000)) << i;
  for (int i = 10; i < 30; ++i) EXPECT_FALSE(held[i]->Gone(0)) << i;
  EXPECT_NE(Login("pw"), "<none>");
  const std::string log = daemon_.Log();
  for (const uint32_t user : {kNobody, kNobody - 1}) {
    EXPECT_EQ(testsupport::Occurrences(log, "SOAP: Connections from uid " + std::to_string(user) +
                                                " that waited for a request closed to make room "
                                                "for new ones at the listener's limit (1 closed "
                                                "since the last report)"),
              1)
        << log;
  }
  EXPECT_TRUE(daemon_.Stop());
}

// The placeholder of the long text in a request of the table below.
constexpr const char* kLong = "@LONG@";

// A setConfig or validateConfig body whose field `field` ("c/name",
// "section/<name>" or "parameter/<name>") holds kLong.
std::string ConfigurationWith(const std::string& operation, const std::string& field) {
  auto value = [&](const std::string& name, const std::string& normal) {
    return field == name ? std::string(kLong) : normal;
  };
  std::string parameter = "<parameters>";
  for (const char* name :
       {"name", "label", "value", "help", "err", "listelements", "validation", "subsection"}) {
    parameter += '<' + std::string(name) + ">" +
                 value("parameter/" + std::string(name), name == std::string("name") ? "x" : "v") +
                 "</" + name + ">";
  }
  parameter += "</parameters>";
  std::string section = "<sections>" + parameter;
  for (const char* name : {"name", "label", "help", "profileLabel"}) {
    section +=
        '<' + std::string(name) + ">" +
        value("section/" + std::string(name), name == std::string("name") ? "qem.general" : "s") +
        "</" + name + ">";
  }
  section += "</sections>";
  return "<QEM:" + operation + "><c>" + section + "<name>" + value("c/name", "c") +
         "</name></c></QEM:" + operation + ">";
}

// A setUpdateSchedule body whose field `field` holds kLong; its start lies
// far ahead, so that no run begins.
std::string ScheduleWith(const std::string& field) {
  auto value = [&](const std::string& name, const std::string& normal) {
    return field == name ? std::string(kLong) : normal;
  };
  return "<QEM:setUpdateSchedule><schedule><name>" + value("name", "s") + "</name><command><name>" +
         value("command/name", "c") + "</name><parameters><name>" +
         value("command/parameters/name", "n") + "</name><value>" +
         value("command/parameters/value", "v") +
         "</value></parameters></command><start>2000000000</start><username>" +
         value("username", "u") + "</username><password>" + value("password", "p") +
         "</password><weekDays>127</weekDays></schedule></QEM:setUpdateSchedule>";
}

// Each string argument of each operation (and the header's "userData",
// opening a session and naming one) carries 900 KB of text, one request
// at a time: the log grows by less than 2 KiB per
// request, at the most detailed level the daemon writes by default here.
TEST_F(ManagementAccessDaemonTest, NoRequestGrowsTheLogByMoreThanTwoKiB) {
  daemon_.Set("qem.communication", "http_server_port", "18080");
  daemon_.Set("qem.communication", "http_server_port_test", "18081");
  ASSERT_TRUE(daemon_.Start()) << daemon_.Log();
  const std::string session = Login();
  ASSERT_NE(session, "<none>");
  // Mostly control characters, which the log writes escaped, in two or
  // more bytes each.
  std::string text;
  while (text.size() < 900000) text += "x\n\t\n\t\n\t\n\t\n";
  const std::string smtp = "127.0.0.1:" + std::to_string(testsupport::FreePort());

  struct Row {
    std::string name;
    std::string body;
    std::string user;  // the header's userData; kLong may stand in it
  };
  std::vector<Row> rows = {
      {"initialize userData", "<QEM:initialize/>", "ClientType=" + std::string(kLong)},
      {"initialize2 strPassword", OpenRequest(kLong), "ClientType=console"},
      {"isUpdateRunning userData", "<QEM:isUpdateRunning/>", kLong},
  };
  for (const char* op : {"addProductByName", "removeProductByName", "getMirroredProductInfo",
                         "updateMirrorProduct", "updateMirrorProductAsync"}) {
    rows.push_back(
        {std::string(op) + " productName",
         "<QEM:" + std::string(op) + "><productName>" + kLong + "</productName></QEM:" + op + ">",
         session});
  }
  for (const char* field : {"name", "command/name", "command/parameters/name",
                            "command/parameters/value", "username", "password"}) {
    rows.push_back({std::string("setUpdateSchedule ") + field, ScheduleWith(field), session});
  }
  rows.push_back({"GetFile filename",
                  "<QEM:GetFile><filename>" + std::string(kLong) + "</filename></QEM:GetFile>",
                  session});
  for (const char* op : {"getSubdirectories", "createDirectory"}) {
    rows.push_back({std::string(op) + " name",
                    "<QEM:" + std::string(op) + "><name>/" + kLong + "</name></QEM:" + op + ">",
                    session});
  }
  const std::vector<std::pair<const char*, std::string>> mail = {{"server", smtp},
                                                                 {"sender", "a@example.org"},
                                                                 {"recipients", "b@example.org"},
                                                                 {"user", "u"},
                                                                 {"pass", "p"}};
  for (const auto& [field, normal] : mail) {
    std::string body = "<QEM:sendTestEmail>";
    for (const auto& [name, value] : mail) {
      body += '<' + std::string(name) + ">" + (name == field ? kLong : value) + "</" + name + ">";
    }
    rows.push_back({std::string("sendTestEmail ") + field, body + "</QEM:sendTestEmail>", session});
  }
  // Late: what setConfig stores makes every later save larger.
  for (const char* op : {"validateConfig", "setConfig"}) {
    for (const char* field :
         {"c/name", "section/name", "section/label", "section/help", "section/profileLabel",
          "parameter/name", "parameter/label", "parameter/value", "parameter/help", "parameter/err",
          "parameter/listelements", "parameter/validation", "parameter/subsection"}) {
      rows.push_back({std::string(op) + " " + field, ConfigurationWith(op, field), session});
    }
  }
  // Last: the new password holds from here on.
  rows.push_back({"changePassword oldPassword", ChangePassword(kLong, "n"), session});
  rows.push_back({"changePassword newPassword", ChangePassword("", kLong), session});

  auto withText = [&](std::string s) {
    const size_t at = s.find(kLong);
    return at == std::string::npos ? s : s.replace(at, std::string(kLong).size(), text);
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t before = daemon_.Log().size();
    RawSoapClient client(daemon_.port());
    // Generous: a sanitizer's build saves a configuration holding 900 KB
    // slowly.
    ASSERT_TRUE(client.Post(Envelope(withText(row.body), Header(withText(row.user)))));
    EXPECT_TRUE(client.Read(60000).ok);
    client.Close();
    // Lines written after the answer (the connection's end) count too.
    std::this_thread::sleep_for(100ms);
    const size_t after = daemon_.Log().size();
    EXPECT_LT(after - before, 2048u) << daemon_.Log().substr(before, 3000);
  }
  EXPECT_TRUE(daemon_.Stop());
}

}  // namespace
