// The running daemon against remote clients from a network namespace of the test's own: a guesser
// that rotates through more /64s than the log-in throttle counts one by one, and a guesser that
// shares its address with a console in a session.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../soap/soap_test_client.h"
#include "../support/occurrences.h"
#include "../support/remote_network.h"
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
using testsupport::RefusalsCounted;
using testsupport::RemoteNetwork;

std::string Header(const std::string& user) { return "<userData>" + user + "</userData>"; }

// A whole HTTP request carrying `body` in an envelope with `user` as its
// header's "userData".
std::string Request(const std::string& body, const std::string& user) {
  const std::string envelope = Envelope(body, Header(user));
  return "POST / HTTP/1.1\r\nHost: qem\r\nContent-Type: text/xml\r\nContent-Length: " +
         std::to_string(envelope.size()) + "\r\n\r\n" + envelope;
}

std::string OpenRequest(const std::string& password) {
  return "<QEM:initialize2><strPassword>" + password + "</strPassword></QEM:initialize2>";
}

// Guess `i`: a wrong password, or a made-up session id, alternately.
std::string Guess(size_t i) {
  const uint32_t id = static_cast<uint32_t>(i * 2654435761u) & 0x7FFFFFFFu;
  return i % 2 == 0 ? Request(OpenRequest("guess"), "ClientType=x")
                    : Request("<QEM:isUpdateRunning/>", std::to_string(id));
}

// True when `body` answers a guess that the daemon checked: the wrong
// password's fault or that of a session id that is not open.
bool Checked(const std::string& body) {
  const int code = Fault(body).second;
  return code == 30000 || code == -1;
}

class RemoteClientsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
  void SetUp() override {
    if (!net_.SkipReason().empty()) GTEST_SKIP() << net_.SkipReason();
    // The daemon inherits the limit: it holds a connection of each guess.
    if (!testsupport::RaiseDescriptorLimit(4096)) GTEST_SKIP() << "cannot open enough descriptors";
    daemon_.Set("communication", "ip", "::");
    daemon_.Set("qem.general", "password_hash", getMD5Text("pw"));
    daemon_.Set("general", "log_level", "info");
    Configure();
    ASSERT_TRUE(daemon_.Start()) << daemon_.Log();
  }
  // Anything more the daemon is to start with.
  virtual void Configure() {}

  // root's log-in over loopback: the session id, "<none>" when refused.
  std::string RootLogin() {
    RawSoapClient root(daemon_.port());
    const RawReply reply = root.Call(Envelope(OpenRequest("pw"), Header("ClientType=console")));
    return reply.ok ? Element(reply.body, "sessionID") : "<none>";
  }

  RemoteNetwork net_;
  DaemonProcess daemon_;
};

// The median of `times`.
Clock::duration Median(std::vector<Clock::duration> times) {
  std::sort(times.begin(), times.end());
  return times.empty() ? Clock::duration::zero() : times[times.size() / 2];
}

long long Ms(Clock::duration d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Eight /64s use up their free attempts; then 4,300 further /64s guess
// once each, more than the throttle counts one by one. The log grows by a
// few tens of KiB with every earlier line kept, and root's log-ins over
// loopback are answered all along, never slowed. The eight stay slowed (a
// burst of five gets no more than a slowed client's turns), and the
// newcomers beyond the table share one slowed entry (of 40 more sent side
// by side, few are checked).
TEST_F(RemoteClientsTest, RotatingAddressesStaySlowedAndLeaveTheLogShort) {
  ASSERT_NE(RootLogin(), "<none>");
  const std::string before = daemon_.Log();
  constexpr int kMarked = 8;
  constexpr int kNewcomers = 4300;
  constexpr int kLate = 40;

  std::atomic<bool> stop{false};
  std::vector<Clock::duration> rootTimes;
  std::vector<std::string> rootSessions;
  std::thread root([&] {
    while (!stop) {
      const auto sent = Clock::now();
      rootSessions.push_back(RootLogin());
      rootTimes.push_back(Clock::now() - sent);
      std::this_thread::sleep_for(500ms);
    }
  });

  std::vector<RemoteNetwork::Attempt> marked;
  for (int key = 0; key < kMarked; ++key) {
    for (int i = 0; i < LoginThrottle::kFreeAttempts; ++i) {
      marked.push_back({net_.ClientAddress(key), Request(OpenRequest("guess"), "ClientType=x")});
    }
  }
  std::vector<RemoteNetwork::Attempt> flood;
  for (int key = kMarked; key < kMarked + kNewcomers; ++key) {
    flood.push_back({net_.ClientAddress(key), Guess(static_cast<size_t>(key))});
  }
  std::vector<RemoteNetwork::Attempt> bursts;
  for (int key = 0; key < kMarked; ++key) {
    for (int i = 0; i < LoginThrottle::kFreeAttempts; ++i) {
      bursts.push_back({net_.ClientAddress(key), Guess(static_cast<size_t>(i))});
    }
  }
  for (int key = kMarked + kNewcomers; key < kMarked + kNewcomers + kLate; ++key) {
    bursts.push_back({net_.ClientAddress(key), Guess(static_cast<size_t>(key))});
  }
  // Fewer at a time than the listener's backlog holds (a flood beyond it
  // has the kernel drop connections, root's among them, before the daemon
  // sees them), and enough for every guess of the shared entry to wait its
  // turn at once.
  constexpr size_t kInFlight = 300;
  const auto start = Clock::now();
  const std::vector<RemoteNetwork::Outcome> slowed = net_.Send(marked, daemon_.port(), kInFlight);
  const std::vector<RemoteNetwork::Outcome> flooded = net_.Send(flood, daemon_.port(), kInFlight);
  const auto burstsSent = Clock::now();
  const std::vector<RemoteNetwork::Outcome> burst = net_.Send(bursts, daemon_.port(), kInFlight);
  stop = true;
  root.join();

  const std::string after = daemon_.Log();
  const double minutes = std::chrono::duration<double>(Clock::now() - start).count() / 60;
  std::printf("the log grew by %zu bytes in %.2f minutes\n", after.size() - before.size(), minutes);
  EXPECT_EQ(after.compare(0, before.size(), before), 0) << "the log was rotated";
  EXPECT_FALSE(std::filesystem::exists(daemon_.root() + "/var/log/qem/qem.log.1"));
  EXPECT_LT(after.size() - before.size(), (1 + static_cast<size_t>(minutes)) * 40 * 1024)
      << after.substr(before.size(), 4000);

  // root's log-ins wait for the daemon to take their connections, as the
  // guesses do, and never for a turn.
  size_t markedChecked = 0;
  for (const RemoteNetwork::Outcome& o : slowed) markedChecked += o.answered && Checked(o.body);
  size_t newcomersChecked = 0;
  std::vector<Clock::duration> guessTimes;
  for (const RemoteNetwork::Outcome& o : flooded) {
    if (!o.answered || !Checked(o.body)) continue;
    ++newcomersChecked;
    guessTimes.push_back(o.took);
  }
  ASSERT_FALSE(rootTimes.empty());
  for (size_t i = 0; i < rootTimes.size(); ++i) {
    EXPECT_NE(rootSessions[i], "<none>") << "root's log-in " << i << " was refused";
  }
  std::printf(
      "root's log-ins: %zu, the median %lld ms, the longest %lld ms; a guess's median %lld ms\n",
      rootTimes.size(), Ms(Median(rootTimes)),
      Ms(*std::max_element(rootTimes.begin(), rootTimes.end())), Ms(Median(guessTimes)));
  EXPECT_LT(Median(rootTimes), Median(guessTimes) + LoginThrottle::kFirstDelay);
  EXPECT_TRUE(daemon_.Stop());

  const double seconds = std::chrono::duration<double>(burstsSent - start).count();
  std::printf("%zu guesses from %d /64s in %.1f s: %zu of the %d newcomers' checked\n",
              marked.size() + flood.size(), kMarked + kNewcomers, seconds, newcomersChecked,
              kNewcomers);
  EXPECT_EQ(markedChecked, static_cast<size_t>(kMarked * LoginThrottle::kFreeAttempts));
  if (burstsSent - start > LoginThrottle::kForgetAfter - 5s) {
    GTEST_SKIP() << "the flood took " << seconds << " s on this machine: the throttle forgets a "
                 << "client a minute after its last attempt, so the first ones may be forgotten";
  }
  // Each newcomer counted one by one has one free attempt checked; those
  // beyond the table share the free attempts and turns of one client.
  const size_t sharedTurns = LoginThrottle::kFreeAttempts + 5 + static_cast<size_t>(seconds / 10);
  EXPECT_LE(newcomersChecked, LoginThrottle::kMaxClients - kMarked + sharedTurns);
  for (int key = 0; key < kMarked; ++key) {
    SCOPED_TRACE("burst of " + net_.ClientKey(key));
    int checked = 0;
    for (int i = 0; i < LoginThrottle::kFreeAttempts; ++i) {
      const RemoteNetwork::Outcome& o = burst[static_cast<size_t>(key * 5 + i)];
      checked += o.answered && Checked(o.body) ? 1 : 0;
    }
    // Turns one, two and four seconds apart would be checked; the rest lie
    // beyond the longest wait.
    EXPECT_GE(checked, 1);
    EXPECT_LE(checked, 3);
  }
  int lateChecked = 0;
  for (int i = 0; i < kLate; ++i) {
    const RemoteNetwork::Outcome& o = burst[static_cast<size_t>(kMarked * 5 + i)];
    lateChecked += o.answered && Checked(o.body) ? 1 : 0;
  }
  EXPECT_LE(lateChecked, 3) << "newcomers beyond the table were not slowed as one client";
}

// From one remote address, past its free attempts, six log-ins at once:
// the turns one, three and seven seconds ahead are checked, and the rest,
// whose turns lie beyond the longest wait, are answered that they were not
// checked rather than closed as a network fault would close them.
TEST_F(RemoteClientsTest, LogInsBeyondTheLongestWaitAreEachAnswered) {
  const std::string from = net_.ClientAddress(3);
  const std::vector<RemoteNetwork::Attempt> free(
      LoginThrottle::kFreeAttempts, {from, Request(OpenRequest("guess"), "ClientType=x")});
  for (const RemoteNetwork::Outcome& o : net_.Send(free, daemon_.port(), 1)) {
    ASSERT_TRUE(o.answered && Checked(o.body)) << o.body;
  }
  const std::vector<RemoteNetwork::Attempt> burst(
      6, {from, Request(OpenRequest("guess"), "ClientType=x")});
  const std::vector<RemoteNetwork::Outcome> outcomes = net_.Send(burst, daemon_.port(), 6);
  int checked = 0;
  int notChecked = 0;
  for (const RemoteNetwork::Outcome& o : outcomes) {
    EXPECT_TRUE(o.answered) << "closed unanswered after " << o.took.count() << " ms";
    checked += o.answered && Checked(o.body) ? 1 : 0;
    notChecked += o.answered && Fault(o.body).second == 3370 ? 1 : 0;
  }
  EXPECT_EQ(checked, 3);
  EXPECT_EQ(notChecked, 3);
  // Told to try again, an administrator among the guesses gets in at the
  // next turn.
  RawSoapClient admin(RawSoapClient::Adopted{net_.Connect(from, daemon_.port())});
  const RawReply reply = admin.Call(Envelope(OpenRequest("pw"), Header("ClientType=console")));
  EXPECT_NE(Element(reply.body, "sessionID"), "<none>") << reply.body;
  EXPECT_TRUE(daemon_.Stop());
}

// A console in a session, on a kept connection over which it collects its
// events, shares its address with a guesser (four connections at a time,
// wrong passwords and made-up session ids), and with a tool that opens a
// connection of its own for each request in the same session. Every
// request of the console is answered at once, every request of the tool is
// answered (after its turn, or unchecked), the session stays open, and the
// guesser gets no more guesses checked beside them than in as long a time
// alone.
TEST_F(RemoteClientsTest, AConsoleBesideAGuesserOnItsAddressKeepsItsSession) {
  const std::string address = net_.ClientAddress(1);
  RawSoapClient console(RawSoapClient::Adopted{net_.Connect(address, daemon_.port())});
  ASSERT_TRUE(console.connected());
  const RawReply opened = console.Call(Envelope(OpenRequest("pw"), Header("ClientType=console")));
  const std::string session = Element(opened.body, "sessionID");
  ASSERT_NE(session, "<none>") << opened.body;
  const RawReply events = console.Call(Envelope("<QEM:getAsyncData/>", Header(session)));
  ASSERT_TRUE(events.ok && !IsFault(events.body)) << events.body;

  constexpr auto kPhase = 8s;
  std::atomic<int> phase{0};  // 0: the guesser alone; 1: beside the console; 2: over
  std::atomic<int> checked[2] = {0, 0};
  std::vector<std::thread> guessers;
  for (int t = 0; t < 4; ++t) {
    guessers.emplace_back([&, t] {
      for (size_t i = static_cast<size_t>(t); phase < 2; i += 4) {
        RawSoapClient guesser(RawSoapClient::Adopted{net_.Connect(address, daemon_.port())});
        if (!guesser.connected() || !guesser.SendRaw(Guess(i))) {
          std::this_thread::sleep_for(10ms);
          continue;
        }
        // Waits for the answer as long as it takes, or until the test is
        // over: the daemon stops waiting for the guess's turn once its
        // client has gone.
        RawReply reply;
        while (phase < 2 && !(reply = guesser.Read(100)).ok && !guesser.Gone(0)) {
        }
        const int now = phase;
        if (now < 2 && reply.ok && Checked(reply.body)) ++checked[now];
      }
    });
  }
  std::this_thread::sleep_for(kPhase);
  phase = 1;
  int toolAnswered = 0;
  int toolUnanswered = 0;
  std::thread tool([&] {
    while (phase == 1) {
      RawSoapClient once(RawSoapClient::Adopted{net_.Connect(address, daemon_.port())});
      const RawReply reply = once.Call(Envelope("<QEM:isUpdateRunning/>", Header(session)));
      (reply.ok ? toolAnswered : toolUnanswered) += 1;
    }
  });
  const auto start = Clock::now();
  Clock::duration longest{};
  int polls = 0;
  bool served = true;  // every request of the console so far
  while (served && Clock::now() - start < kPhase) {
    const auto sent = Clock::now();
    const RawReply reply = console.Call(Envelope("<QEM:isUpdateRunning/>", Header(session)));
    longest = std::max(longest, Clock::now() - sent);
    ++polls;
    served = reply.ok && Element(reply.body, "updateRunning") == "false";
    EXPECT_TRUE(served) << "the console's request " << polls << ": "
                        << (reply.ok ? reply.body : "closed unanswered");
    std::this_thread::sleep_for(250ms);
  }
  phase = 2;
  for (std::thread& guesser : guessers) guesser.join();
  tool.join();

  std::printf(
      "guesses checked: %d alone, %d beside the console; %d polls, the longest %lld ms; the "
      "tool's requests: %d answered, %d not\n",
      checked[0].load(), checked[1].load(), polls,
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()),
      toolAnswered, toolUnanswered);
  EXPECT_GE(toolAnswered, 1);
  EXPECT_EQ(toolUnanswered, 0) << "a request naming an open session was closed unanswered";
  EXPECT_GE(checked[0], LoginThrottle::kFreeAttempts);
  // Slowed to turns up to ten seconds apart, the guesser has a turn or two
  // in the phase; requests that forgot its failures would give it its free
  // attempts again.
  EXPECT_LE(checked[1], checked[0]) << "the console's requests gave the guesser free attempts";
  EXPECT_LT(checked[1], LoginThrottle::kFreeAttempts);
  EXPECT_LT(longest, LoginThrottle::kFirstDelay) << "the console's requests waited for turns";
  // The session is still open, for the console and for root alike.
  const RawReply still = console.Call(Envelope("<QEM:isUpdateRunning/>", Header(session)));
  EXPECT_EQ(Element(still.body, "updateRunning"), "false") << still.body;
  RawSoapClient root(daemon_.port());
  const RawReply fromRoot = root.Call(Envelope("<QEM:isUpdateRunning/>", Header(session)));
  EXPECT_EQ(Element(fromRoot.body, "updateRunning"), "false") << fromRoot.body;
  EXPECT_TRUE(daemon_.Stop());
}

// The daemon with the throttle's table and times shrunk, so that what takes
// minutes with 4,096 entries and ten-second turns is seen in seconds: the
// same schedule, a tenth of the times, kTable entries.
class ShrunkThrottleTest : public RemoteClientsTest {
 protected:
  static constexpr int kDivisor = 10;
  static constexpr int kTable = 24;
  static constexpr Clock::duration kMaxDelay = LoginThrottle::kMaxDelay / kDivisor;
  static constexpr Clock::duration kForgetAfter = LoginThrottle::kForgetAfter / kDivisor;

  void Configure() override {
    daemon_.SetEnv("QEM_TEST_TIME_DIVISOR", std::to_string(kDivisor));
    daemon_.SetEnv("QEM_TEST_LOGIN_CLIENTS", std::to_string(kTable));
  }
};

// Patient guessers from three times as many addresses as the table holds,
// each making seven log-ins in a row (the free five and two turns) and
// coming back as soon as its entry could be forgotten, with its free
// attempts again. Once the table is full, the checked guesses stay within
// one per longest wait for each entry (and the shared one of the newcomers
// beyond the table) over every window of a forget time: an entry kept
// shorter than a slowed client's schedule gives each visit of seven more
// than seven longest waits' worth.
TEST_F(ShrunkThrottleTest, PatientGuessersGetNoMoreThanOneCheckPerLongestWaitPerEntry) {
  constexpr int kClients = 3 * kTable;
  constexpr int kVisit = 7;
  constexpr auto kRun = kForgetAfter * 5 / 2;
  std::mutex lock;
  std::vector<Clock::duration> checkedAt;  // since start
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int n = 0; n < kClients; ++n) {
    clients.emplace_back([&, n] {
      const std::string from = net_.ClientAddress(100 + n);
      // Spread over the first forget time, as rotating addresses come.
      std::this_thread::sleep_until(start + kForgetAfter * n / kClients);
      while (Clock::now() - start < kRun) {
        for (int i = 0; i < kVisit && Clock::now() - start < kRun; ++i) {
          RawSoapClient guesser(RawSoapClient::Adopted{net_.Connect(from, daemon_.port())});
          const RawReply reply =
              guesser.Call(Envelope(OpenRequest("guess"), Header("ClientType=x")));
          if (reply.ok && Checked(reply.body)) {
            std::lock_guard<std::mutex> guard(lock);
            checkedAt.push_back(Clock::now() - start);
          }
        }
        std::this_thread::sleep_for(kForgetAfter + 100ms);
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_TRUE(daemon_.Stop());

  // From one forget time on, every address has come once and the table is
  // full; the windows end with the run.
  std::sort(checkedAt.begin(), checkedAt.end());
  constexpr Clock::duration kWindow = kForgetAfter;
  const double allowed = (kTable + 1) * (std::chrono::duration<double>(kWindow) / kMaxDelay);
  size_t most = 0;
  for (Clock::duration from = kForgetAfter; from + kWindow <= kRun; from += 100ms) {
    const auto first = std::lower_bound(checkedAt.begin(), checkedAt.end(), from);
    const auto last = std::lower_bound(checkedAt.begin(), checkedAt.end(), from + kWindow);
    most = std::max(most, static_cast<size_t>(last - first));
  }
  std::printf("%zu guesses checked; at most %zu in a window of %lld ms once the table was full, "
              "where %.1f are allowed\n",
              checkedAt.size(), most, Ms(kWindow), allowed);
  EXPECT_GT(most, static_cast<size_t>(kTable)) << "the guessers were not checked at all";
  EXPECT_LE(static_cast<double>(most), allowed);
}

// A guesser from more addresses than the throttle counts one by one, each
// making three attempts (wrong passwords and made-up session ids) and
// coming back after more than a refusal line's interval and the
// throttle's forget time, then gone for good: within about two intervals,
// and still after a stop, the counts in the log's refusal lines add up to
// every refusal it was answered, the attempts answered unchecked (the
// shared entry's turns beyond the longest wait) among them. Lines due at a
// refusal would leave out what each address was refused after its last
// line.
TEST_F(ShrunkThrottleTest, TheLogCountsEveryRefusal) {
  constexpr int kAddresses = 4 * kTable;
  constexpr int kRounds = 2;
  std::vector<RemoteNetwork::Attempt> round;
  for (int key = 0; key < kAddresses; ++key) {
    for (size_t i = 0; i < 3; ++i) {
      round.push_back({net_.ClientAddress(key), Guess(static_cast<size_t>(key) + i)});
    }
  }
  uint64_t wrongPasswords = 0;
  uint64_t unknownIds = 0;
  uint64_t unchecked = 0;
  uint64_t unanswered = 0;
  for (int r = 0; r < kRounds; ++r) {
    if (r > 0) std::this_thread::sleep_for(kForgetAfter + 1s);
    for (const RemoteNetwork::Outcome& o : net_.Send(round, daemon_.port(), 50)) {
      const int code = o.answered ? Fault(o.body).second : 0;
      wrongPasswords += code == 30000 ? 1 : 0;
      unknownIds += code == -1 ? 1 : 0;
      unchecked += code == 3370 ? 1 : 0;
      unanswered += o.answered ? 0 : 1;
    }
  }
  EXPECT_EQ(unanswered, 0u);
  EXPECT_GT(wrongPasswords, static_cast<uint64_t>(kTable));
  EXPECT_GT(unknownIds, static_cast<uint64_t>(kTable));
  std::printf("%llu wrong passwords, %llu unknown ids, %llu answered unchecked\n",
              static_cast<unsigned long long>(wrongPasswords),
              static_cast<unsigned long long>(unknownIds),
              static_cast<unsigned long long>(unchecked));
  const std::string loginLine = "SOAP: log-ins from ";
  const std::string idLine = "SOAP: requests without a valid session from ";
  const std::string uncheckedLine = "SOAP: unchecked attempts from ";
  auto allCounted = [&](const std::string& log) {
    return RefusalsCounted(log, loginLine) == wrongPasswords &&
           RefusalsCounted(log, idLine) == unknownIds &&
           RefusalsCounted(log, uncheckedLine) == unchecked;
  };
  // Written within about two intervals, though none of them comes back.
  EXPECT_TRUE(testsupport::Eventually([&] { return allCounted(daemon_.Log()); })) << daemon_.Log();
  EXPECT_TRUE(daemon_.Stop());
  const std::string log = daemon_.Log();
  EXPECT_EQ(RefusalsCounted(log, loginLine), wrongPasswords);
  EXPECT_EQ(RefusalsCounted(log, idLine), unknownIds);
  EXPECT_EQ(RefusalsCounted(log, uncheckedLine), unchecked);
}

}  // namespace
