// The test settings in the running daemon's environment: a value out of its range stops the start
// with one line, and values in range are named in the log and leave the log-in throttle sound.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

#include "../soap/soap_test_client.h"
#include "../support/occurrences.h"
#include "../support/soap_reply.h"
#include "daemon_process.h"
#include "foundation/md5.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::DaemonProcess;

std::string WrongLogIn() {
  return Envelope("<QEM:initialize2><strPassword>guess</strPassword></QEM:initialize2>",
                  "<userData>ClientType=x</userData>");
}

// Values that hung the first log-in (a first delay of 0 ms that never
// doubles), crashed it (a keep time of 0 that divides), overflowed the
// table's arithmetic, or were not numbers: the daemon does not start, and
// says why in one line, on its standard error and in its log.
TEST(TestSettingsDaemonTest, ASettingOutOfItsRangeStopsTheStartWithOneLine) {
  signal(SIGPIPE, SIG_IGN);
  struct Case {
    const char* name;
    const char* value;
    const char* range;
  } cases[] = {
      {"QEM_TEST_TIME_DIVISOR", "2000", "from 1 to 1000"},
      {"QEM_TEST_TIME_DIVISOR", "20000", "from 1 to 1000"},
      {"QEM_TEST_TIME_DIVISOR", "ten", "from 1 to 1000"},
      {"QEM_TEST_TIME_DIVISOR", "0", "from 1 to 1000"},
      {"QEM_TEST_LOGIN_CLIENTS", "9223372036854775807", "from 1 to 4096"},
      {"QEM_TEST_LOGIN_CLIENTS", "-1", "from 1 to 4096"},
  };
  for (const Case& c : cases) {
    DaemonProcess daemon;
    daemon.SetEnv(c.name, c.value);
    EXPECT_FALSE(daemon.Start()) << c.name << "=" << c.value;
    int status = 0;
    ASSERT_TRUE(testsupport::Eventually([&] { return daemon.Ended(&status); }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    const std::string line = std::string("The test setting ") + c.name + " is \"" + c.value +
                             "\", which is not a whole number " + c.range +
                             "; the daemon does not start with it.";
    const std::string log = daemon.Log();
    EXPECT_EQ(testsupport::Occurrences(log, line), 1) << log;
    EXPECT_EQ(log.find("Creating SOAP Server"), std::string::npos) << log;
  }
}

// The settings at the ends of their ranges (the throttle's turns 1 to 10 ms
// apart, a table of one client) and a crash point are named in one line at
// the start; guesses are answered, the turns that lie too far ahead
// unchecked, and the daemon stops at once.
TEST(TestSettingsDaemonTest, SettingsInRangeAreNamedAndKeepTheDaemonSound) {
  signal(SIGPIPE, SIG_IGN);
  DaemonProcess daemon;
  daemon.Set("qem.general", "password_hash", getMD5Text("pw"));
  daemon.SetEnv("QEM_TEST_TIME_DIVISOR", "1000");
  daemon.SetEnv("QEM_TEST_LOGIN_CLIENTS", "1");
  daemon.SetEnv("QEM_TEST_CRASH_POINT", "no-such-point");
  ASSERT_TRUE(daemon.Start()) << daemon.Log();
  EXPECT_EQ(testsupport::Occurrences(
                daemon.Log(),
                "Test settings in effect (they shrink the daemon's limits and times, for tests "
                "only): QEM_TEST_TIME_DIVISOR=1000, QEM_TEST_LOGIN_CLIENTS=1, "
                "QEM_TEST_CRASH_POINT=no-such-point ("),
            1)
      << daemon.Log();
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    RawSoapClient guesser(daemon.port());
    const RawReply reply = guesser.Call(WrongLogIn());
    const int code = reply.ok ? testsupport::Fault(reply.body).second : 0;
    answered += code == 30000 || code == 3370 ? 1 : 0;
  }
  EXPECT_EQ(answered, 20);
  const auto asked = Clock::now();
  EXPECT_TRUE(daemon.Stop());
  EXPECT_LT(Clock::now() - asked, 10s);
}

}  // namespace
