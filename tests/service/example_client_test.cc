// The README's example management client (examples/qem_client.py, Debian's
// zeep) run against the daemon with a real update server on loopback: it
// selects a product, starts an update, follows its events to the end and
// fetches the daemon's log through GetFile's DIME attachment, over plain
// HTTP and over TLS with a self-signed certificate that it is told to trust;
// it shows each schedule by the days it runs on; it commits the test tree;
// and each way it fails, an answer it cannot read included, ends in one
// line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <tuple>
#include <utility>

#include "../fixtures/fixture_server.h"
#include "../http/http_test_client.h"
#include "../support/script_server.h"
#include "program_fixture.h"

namespace {

using namespace programtest;

// What a client run that selected plainfiles and followed its update prints.
void ExpectAFollowedUpdate(const std::string& out) {
  for (const char* line : {"catalogue: prodidx, prodng, prodinfo, plainfiles",
                           "selected plainfiles", "event 5 (update started)",
                           "event 16 (download done) plainfiles", "event 6 (update ended)"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
}

TEST_F(DaemonTest, TheReadmeExampleClientRunsAnUpdateAndFetchesTheLog) {
  // The check is part of the suite: scripts/install-deps.sh installs python3-zeep.
  ASSERT_EQ(std::system("/usr/bin/python3 -c 'import zeep' >/dev/null 2>&1"), 0)
      << "python3-zeep is not installed";
  FixtureServer server;
  WriteDaemonConfig(server.url());
  const pid_t daemon = StartDaemon();
  ASSERT_GT(daemon, 0);
  const Reaper reaper{daemon};

  const std::string saved = root_ + "/fetched.log";
  const auto [status, out] =
      RunExampleClient(root_, soapPort_, soapAsyncPort_, "--select plainfiles --log " + saved);
  ASSERT_EQ(status, 0) << out;
  ExpectAFollowedUpdate(out);
  EXPECT_TRUE(fs::exists(root_ + "/www/release/files/plain/readme.txt") ||
              fs::exists(root_ + "/www/test/files/plain/readme.txt"));

  // The attachment is the log as it was: a part of it from the start,
  // which already tells of the update.
  const std::string fetched = ReadAll(saved);
  const std::string log = Log();
  ASSERT_GT(fetched.size(), 0u) << out;
  EXPECT_EQ(log.compare(0, fetched.size(), fetched), 0);
  EXPECT_NE(fetched.find("Update started."), std::string::npos);

  kill(daemon, SIGTERM);
  int stopped = 0;
  waitpid(daemon, &stopped, 0);
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0);
}

TEST_F(DaemonTest, OverTlsTheExampleClientTrustsTheCertificateOfItsCaFile) {
  ASSERT_EQ(std::system("/usr/bin/python3 -c 'import zeep' >/dev/null 2>&1"), 0)
      << "python3-zeep is not installed";
  const std::string ssl = root_ + "/usr/lib/Telvana/qem/ssl";
  ASSERT_TRUE(MakeKeyFile(ssl, "qem.pem", ""));
  FixtureServer server;
  WriteDaemonConfig(server.url(),
                    "  <section name=\"soap\">\n    <key name=\"use_ssl\" value=\"true\"/>\n"
                    "    <key name=\"ssl_key_file\" value=\"qem.pem\"/>\n  </section>\n");
  const pid_t daemon = StartDaemon();
  ASSERT_GT(daemon, 0);
  const Reaper reaper{daemon};

  // The system's CA certificates do not know a self-signed one.
  auto [status, out] = RunExampleClient(root_, soapPort_, soapAsyncPort_, "--https");
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find("CERTIFICATE_VERIFY_FAILED"), std::string::npos) << out;
  // The CA file asked for wins over one that the environment names.
  ASSERT_TRUE(MakeKeyFile(root_ + "/other", "other.pem", ""));
  const std::string saved = root_ + "/fetched.log";
  std::tie(status, out) =
      RunExampleClient(root_, soapPort_, soapAsyncPort_,
                       "--cafile " + ssl + "/qem.pem.crt --select plainfiles --log " + saved,
                       "REQUESTS_CA_BUNDLE=" + root_ + "/other/other.pem.crt");
  ASSERT_EQ(status, 0) << out;
  ExpectAFollowedUpdate(out);
  EXPECT_NE(ReadAll(saved).find("Update started."), std::string::npos);
}

// Each way a client run fails ends it with one line and status 2, without
// waiting long: the wrong password or none, a port where nothing listens,
// TLS asked of a plain port (which never answers a handshake).
TEST_F(DaemonTest, TheExampleClientEndsEachFailureWithOneLine) {
  WriteDaemonConfig();
  ASSERT_EQ(Run({"--password=secret"}).status, 0);
  const pid_t daemon = StartDaemon();
  ASSERT_GT(daemon, 0);
  const Reaper reaper{daemon};
  const std::string closedPort = std::to_string(testsupport::FreePort());
  struct Case {
    const char* what;
    std::string options;
    std::string line;  // the one line holds this
  };
  const Case cases[] = {
      {"no password", "--schedule",
       "initialize2 refused: The password is wrong. (a management password is set: give it "
       "with --password)"},
      {"a wrong password", "--password wrong --schedule",
       "initialize2 refused: The password is wrong.\n"},
      {"nothing on the port", "--password secret --port " + closedPort,
       "http://127.0.0.1:" + closedPort + "/: Connection refused\n"},
      {"TLS of a plain port", "--password secret --https",
       "https://127.0.0.1:" + std::to_string(soapPort_) +
           "/: no TLS handshake within 5 s; without use_ssl there, leave out --https\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = std::chrono::steady_clock::now();
    const auto [status, out] = RunExampleClient(root_, soapPort_, soapAsyncPort_, c.options);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(status, 2) << out;
    EXPECT_EQ(out.rfind("qem_client.py: ", 0), 0u) << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
  }
  const auto [status, out] =
      RunExampleClient(root_, soapPort_, soapAsyncPort_, "--password secret --schedule");
  EXPECT_EQ(status, 0) << out;
}

// The example client's --commit against a daemon in test mode: an update
// reaches the test tree alone, the commit puts it in the release tree, which
// then serves what the test tree served, for each of two generations; a
// commit with nothing new is refused in one line with status 2, and changes
// nothing.
TEST_F(DaemonTest, TheExampleClientCommitsTheTestTreeToTheReleaseTree) {
  FixtureServer server;
  WriteDaemonConfig(server.url());
  const int httpPort = testsupport::FreePort();
  const int httpTestPort = testsupport::FreePort();
  ServeTrees(httpPort, httpTestPort);
  ASSERT_EQ(Run({"--test_mode_enable=true"}).status, 0);
  // The index product, whose versions make a commit due; it brings the
  // plain files along.
  SelectProduct("prodidx");
  const pid_t daemon = StartDaemon();
  ASSERT_GT(daemon, 0);
  const Reaper reaper{daemon};
  const auto served = [](int port, const std::string& path) {
    return http_test::Served(static_cast<uint16_t>(port), path);
  };
  const std::string notes = "/files/plain/notes.txt";

  for (const int generation : {1, 2}) {
    SCOPED_TRACE("generation " + std::to_string(generation));
    const std::string released = served(httpPort, notes);
    server.SetGeneration(generation);
    ASSERT_EQ(Run({"--get_updates"}).status, 0) << Log();
    const std::string tested = served(httpTestPort, notes);
    ASSERT_NE(tested.find("generation " + std::to_string(generation)), std::string::npos) << tested;
    EXPECT_EQ(served(httpPort, notes), released);  // nothing reaches it before the commit

    const auto [status, out] = RunExampleClient(root_, soapPort_, soapAsyncPort_, "--commit");
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("\ncommitted: the release tree serves what the test tree served\n"),
              std::string::npos)
        << out;
    const std::string program = "/files/prodidx/prodidx_g" + std::to_string(generation) + ".bin";
    for (const std::string& path :
         {notes, program, std::string("/files/plain/readme.txt"), std::string("/idx/prodidx.idx"),
          std::string("/idx/master.idx")}) {
      const std::string body = served(httpTestPort, path);
      EXPECT_EQ(body.rfind("HTTP/1.1 ", 0), std::string::npos) << path << ": " << body;
      EXPECT_EQ(served(httpPort, path), body) << path;
    }
    EXPECT_EQ(served(httpPort, notes), tested);
  }

  // Nothing new in the test tree: refused, the release tree as it was.
  const auto [status, out] = RunExampleClient(root_, soapPort_, soapAsyncPort_, "--commit");
  EXPECT_EQ(status, 2) << out;
  const std::string said = out.substr(out.find('\n') + 1);  // after the session's line
  EXPECT_EQ(said,
            "qem_client.py: commitTestFiles refused: The test tree holds nothing to commit.\n")
      << out;
  EXPECT_NE(served(httpPort, notes).find("generation 2"), std::string::npos);
}

// The example client's schedule commands against a daemon in Europe/Berlin,
// the client run in that zone unless a case names another.
class ExampleClientScheduleTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    WriteDaemonConfig();
    daemon_ = StartDaemon({{"TZ", "Europe/Berlin"}});
    ASSERT_GT(daemon_, 0);
  }
  void TearDown() override {
    if (daemon_ > 0 && kill(daemon_, SIGKILL) == 0) waitpid(daemon_, nullptr, 0);
  }

  // The client's exit status and output for `options`, through the
  // management port `port` (the daemon's when 0), in the time zone `zone`.
  std::pair<int, std::string> RunClient(const std::string& options, int port = 0,
                                        const std::string& zone = "Europe/Berlin") {
    return RunExampleClient(root_, port == 0 ? soapPort_ : port, soapAsyncPort_, options,
                            "TZ=" + zone);
  }

 private:
  pid_t daemon_ = -1;
};

// A schedule set with the example client is shown back, as the daemon
// answers getUpdateSchedule, by the days it runs on: weekly on the weekday
// of its start (the daemon sends a mask of one day by its name), an
// interval on those of its days that its runs fall on, once and monthly by
// their date.
TEST_F(ExampleClientScheduleTest, ShowsEachScheduleOnTheDaysItRunsOn) {
  struct Case {
    const char* options;  // after --set-schedule; 2030-06-03 is a Monday
    const char* shown;
    const char* weekdays;  // as stored
  };
  const Case cases[] = {
      {"weekly --from '2030-06-03 12:00' --days mon",
       "weekly from 2030-06-03 12:00:00, on mon; not run yet", "2"},
      {"weekly --from '2030-06-03 12:00'", "weekly from 2030-06-03 12:00:00, on mon; not run yet",
       "127"},
      {"168h --from '2030-06-03 12:00' --days mon,wed",
       "every 168h from 2030-06-03 12:00:00, on mon; not run yet", "10"},
      // Friday 00:00 in summer is Thursday 23:00 in winter, where half the
      // runs fall on Thursdays; Monday 23:30 in winter is Tuesday 00:30 in
      // summer. A minute less than a week drifts back to Sunday only after the
      // last time the daemon stores.
      {"84h --from '2030-06-03 12:00'",
       "every 84h from 2030-06-03 12:00:00, on mon thu fri; not run yet", "127"},
      {"168h --from '2030-01-07 23:30' --days tue",
       "every 168h from 2030-01-07 23:30:00, on tue; not run yet", "4"},
      {"168h --from '2030-01-07 23:30'",
       "every 168h from 2030-01-07 23:30:00, on mon tue; not run yet", "127"},
      {"167h59m --from '2030-06-03 12:00'",
       "every 167h59m from 2030-06-03 12:00:00, on mon; not run yet", "127"},
      {"daily --from '2030-06-03 12:00' --days mon,wed",
       "daily from 2030-06-03 12:00:00, on mon wed; not run yet", "10"},
      {"monthly --from '2030-05-31 12:00'",
       "monthly from 2030-05-31 12:00:00, on day 31 of each month (or its last day); not run yet",
       "127"},
      {"once --from '2030-06-03 12:00'", "once at 2030-06-03 12:00:00; not run yet", "127"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const auto [status, out] = RunClient(std::string("--set-schedule ") + c.options);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(std::string("\nschedule: ") + c.shown + "\n"), std::string::npos) << out;
    EXPECT_EQ(Key("qem.scheduler", "weekdays"), c.weekdays);
  }
}

// Days that a schedule would never run on are refused by the client in one
// line before it sends anything (it opens no session), and nothing is
// stored.
TEST_F(ExampleClientScheduleTest, RefusesDaysTheScheduleNeverRunsOn) {
  struct Case {
    const char* options;  // after --set-schedule; 2030-06-03 is a Monday
    const char* line;     // the one line holds this
  };
  const Case cases[] = {
      {"weekly --from '2030-06-03 12:00' --days mon,wed",
       "--days names wed, but a weekly schedule runs only on the weekday of --from, mon"},
      {"weekly --from '2030-06-03 12:00' --days sat,sun",
       "--days names sun sat, but a weekly schedule runs only on the weekday of --from, mon"},
      {"monthly --from '2030-06-03 12:00' --days mon",
       "--days does not apply to monthly, which runs on the day of the month of --from"},
      {"once --from '2030-06-03 12:00' --days mon",
       "--days does not apply to once, which runs at --from only"},
      // Without --from the start is ten minutes from now, on any weekday.
      {"weekly --days mon-sun",
       "but a weekly schedule runs only on the weekday of its start (ten minutes from now), "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const auto [status, out] = RunClient(std::string("--set-schedule ") + c.options);
    EXPECT_EQ(status, 2) << out;
    EXPECT_EQ(out.rfind("qem_client.py: --days ", 0), 0u) << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
  }
  // An interval longer than the daemon counts.
  const auto [tooLong, said] = RunClient("--set-schedule 596524h");
  EXPECT_EQ(tooLong, 2) << said;
  EXPECT_NE(said.find("qem_client.py: error: argument --set-schedule: an interval of 596524h is "
                      "longer than the daemon counts (596523h at the most)\n"),
            std::string::npos)
      << said;
  EXPECT_EQ(Key("qem.scheduler", "start"), "");
}

// A --from that the clock skips on the night it goes forward is refused in
// one line before anything is sent; one that it shows twice on the night it
// goes back is the first of the two, as the daemon keeps a daily time.
TEST_F(ExampleClientScheduleTest, RefusesAStartTheClockSkipsAndTakesTheFirstOfARepeatedOne) {
  const auto [status, out] = RunClient("--set-schedule daily --from '2027-03-28 02:30'");
  EXPECT_EQ(status, 2) << out;
  EXPECT_EQ(out,
            "qem_client.py: --from 2027-03-28 02:30:00 is a time that this machine's clock skips "
            "when it goes forward: give one before or after the gap\n");
  EXPECT_EQ(Key("qem.scheduler", "start"), "");

  const auto [repeated, shown] = RunClient("--set-schedule daily --from '2030-10-27 02:30'");
  EXPECT_EQ(repeated, 0) << shown;
  EXPECT_NE(shown.find("\nschedule: daily from 2030-10-27 02:30:00, on every day; not run yet\n"),
            std::string::npos)
      << shown;
  EXPECT_EQ(Key("qem.scheduler", "start"), "1919291400");  // 2030-10-27 00:30:00 UTC
}

// An answer whose days (or start) the client cannot read ends it with one
// line, the text cut, and status 2; the forms the daemon or another server
// may send, a day's name or a number, are read, and a fault is shown in one
// line. The daemon's answers pass a relay that puts the text in.
TEST_F(ExampleClientScheduleTest, SaysInOneLineWhatItCannotReadOfASchedule) {
  const std::string relay = std::string(QEM_SOURCE_DIR) + "/tests/support/answer_relay.py";
  const std::string unreadable = ", neither a day's name nor a number\n";
  struct Case {
    const char* element;
    std::string text;  // sent in its place
    const char* options;
    int status;
    std::string said;  // the output ends with this
  };
  const Case cases[] = {
      {"weekDays", "WEEKDAY-WEDNESDAY", "--schedule", 0, ", on wed; it runs only once set)\n"},
      {"weekDays", " 42 ", "--schedule", 0, ", on mon wed fri; it runs only once set)\n"},
      // Longer than Python reads a number at once: its last digits tell its
      // low bits.
      {"weekDays", "1" + std::string(5000, '0') + "42", "--schedule", 0,
       ", on mon wed fri; it runs only once set)\n"},
      {"weekDays", "WEEKDAY-FUNDAY", "--schedule", 2,
       "\nqem_client.py: getUpdateSchedule answered the days 'WEEKDAY-FUNDAY'" + unreadable},
      {"weekDays", "2.0", "--schedule", 2,
       "\nqem_client.py: getUpdateSchedule answered the days '2.0'" + unreadable},
      {"weekDays", "mon\n\t" + std::string(100, 'x'), "--schedule", 2,
       "\nqem_client.py: getUpdateSchedule answered the days 'mon " + std::string(36, 'x') +
           "...'" + unreadable},
      {"start", "soon", "--schedule", 2,
       "\nqem_client.py: getUpdateSchedule answered no readable start\n"},
      {"start", "99999999999999999", "--schedule", 2,
       "\nqem_client.py: getUpdateSchedule answered the start '99999999999999999', which is no "
       "time\n"},
      // An interval beyond the daemon's count, which another console may set.
      {"userdefinedInterval", "99999999", "--set-schedule 6h --from '2030-06-03 12:00'", 0,
       "\nschedule: an interval of 99999999 hours and 0 seconds, which the daemon cannot count: "
       "it runs only on request; not run yet\n"},
      {"weekDays", "WEEKDAY-FUNDAY", "--set-schedule weekly --from '2030-06-03 12:00'", 2,
       "\nqem_client.py: the schedule is set, but getUpdateSchedule answered the days "
       "'WEEKDAY-FUNDAY'" +
           unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    const testsupport::ScriptServer relayed(relay, {std::to_string(soapPort_), c.element, c.text});
    const auto [status, out] = RunClient(c.options, relayed.port());
    EXPECT_EQ(status, c.status) << out;
    ASSERT_GE(out.size(), c.said.size()) << out;
    EXPECT_EQ(out.substr(out.size() - c.said.size()), c.said) << out;
    EXPECT_EQ(out.find("Traceback"), std::string::npos) << out;
  }
  EXPECT_EQ(Key("qem.scheduler", "periodicity"), "3");

  // A fault's text of more than one line is shown in one: from a console in
  // Tokyo, where 00:30 on that Monday is still Sunday in Berlin, the daemon
  // refuses the client's Monday.
  const testsupport::ScriptServer relayed(
      relay, {std::to_string(soapPort_), "faultstring", "Refused.\nSee the log."});
  const auto [status, out] = RunClient("--set-schedule weekly --from '2030-06-03 00:30' --days mon",
                                       relayed.port(), "Asia/Tokyo");
  EXPECT_EQ(status, 2) << out;
  EXPECT_EQ(out.substr(out.find('\n') + 1),
            "qem_client.py: setUpdateSchedule refused: Refused. See the log.\n");
}

}  // namespace
