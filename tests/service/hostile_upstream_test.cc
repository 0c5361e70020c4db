// Tests of update runs of the running daemon against an update server that
// misbehaves on one file: a body that never ends, header or trailer lines
// that never end, a body that trickles or comes in bursts, and bytes past an
// answer's announced length. Each run ends, at a bound the settings or the
// fetcher give, and leaves nothing half-written in the temp tree.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "../fixtures/fixture_server.h"
#include "../support/full_file_system.h"
#include "foundation/qem_config.h"
#include "platform/basic_xml_config.h"
#include "platform/file_util.h"
#include "program_fixture.h"

namespace {

using namespace programtest;
using Clock = std::chrono::steady_clock;

class HostileUpstreamTest : public DaemonTest {
 protected:
  // The daemon's configuration for `server` with the further "qem.communication"
  // `keys`, mirroring the plain-file and the index-file product.
  void Configure(const FixtureServer& server, const std::map<std::string, std::string>& keys) {
    WriteDaemonConfig(server.url());
    BasicXmlConfig config(ConfigPath(), true);
    for (const auto& [key, value] : keys) config.manual_set("qem.communication", key, value);
    config.saveToFile();
    testsupport::WriteText(ConfigDir() + "/mirrorconfig.xml",
                           "<?xml version=\"1.0\"?>\n<MirrorConfig><product name=\"plainfiles\"/>"
                           "<product name=\"prodidx\"/></MirrorConfig>\n");
  }

  // Files of the temp tree that are not the served file of the same path
  // (`generation`): partial or temporary leftovers.
  std::string Leftovers(const FixtureServer& server, int generation = 1) const {
    std::string found;
    const fs::path temp = root_ + "/www/temp";
    if (!fs::exists(temp)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(temp)) {
      if (!entry.is_regular_file()) continue;
      const std::string rel = fs::relative(entry.path(), temp).string();
      const std::string served = server.tree(generation) + "/" + rel;
      if (!fs::exists(served) || ReadAll(served) != ReadAll(entry.path().string())) {
        found += rel + "\n";
      }
    }
    return found;
  }

  // Stops `daemon` and waits for it.
  static void Stop(pid_t daemon) {
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
  }

  // A value in KiB of the process's status ("VmRSS", "VmHWM"); -1 when
  // not found.
  static long StatusKiB(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
    }
    return -1;
  }

  // Starts the process's peak memory afresh at what it holds now.
  static void ResetPeak(pid_t pid) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
  }
};

// A body that never ends (chunked, no length) ends the run as failed at the
// bound of its kind, with the file and the bound in the command line's line
// and the log.
TEST_F(HostileUpstreamTest, EndlessBodyEndsTheRunAtItsBound) {
  FixtureServer server;
  const int indexKiB = 256;
  const int fileKiB = 1024;
  Configure(server, {{"download_max_index_size", std::to_string(indexKiB)},
                     {"download_max_file_size", std::to_string(fileKiB)}});
  const pid_t daemon = StartDaemon();
  const Reaper reaper{daemon};
  const struct {
    const char* file;
    int boundKiB;
  } cases[] = {
      {"idx/master.idx", indexKiB},
      {"idx/prodidx.idx", indexKiB},
      {"files/plain/notes.txt", fileKiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    server.SetRules(std::string(R"([{"path":")") + c.file + R"(","endless":true}])");
    const Result r = Run({"--get_updates"});
    EXPECT_NE(r.status, 0);
    const std::string bound = "longer than " + std::to_string(c.boundKiB * 1024) + " bytes";
    for (const std::string& part : {std::string(c.file), bound}) {
      EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
    }
    const std::string log = Log();
    const size_t line = log.rfind(bound);
    ASSERT_NE(line, std::string::npos) << log;
    EXPECT_NE(log.substr(log.rfind('\n', line), 300).find(c.file), std::string::npos);
    EXPECT_EQ(Leftovers(server), "");
  }
  Stop(daemon);
}

// Header or trailer lines without end, many of them or one that never
// ends, end the run as failed within seconds, with the file and the bound
// or the over-long line named, and the daemon's memory near its size
// before: the answer's lines are bounded, whatever the rate or the time-out.
TEST_F(HostileUpstreamTest, EndlessHeaderOrTrailerLinesEndTheRunAtTheirBound) {
  FixtureServer server;
  // No minimum rate: a bound that only the rate check kept would not hold.
  Configure(server, {{"download_min_rate", "0"}, {"download_retries", "2"}});
  const pid_t daemon = StartDaemon();
  const Reaper reaper{daemon};
  const struct {
    const char* rule;
    const char* said;
  } cases[] = {
      {R"("endless_trailer":"lines")", "header and trailer lines longer than 262144 bytes"},
      {R"("endless_header":"lines")", "header and trailer lines longer than 262144 bytes"},
      {R"("endless_trailer":"line")", "a trailer line longer than"},
      {R"("endless_header":"line")", "a header line longer than 102400 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    server.SetRules(std::string(R"([{"path":"files/plain/notes.txt",)") + c.rule + "}]");
    server.ClearLog();
    const long before = StatusKiB(daemon, "VmRSS");
    ResetPeak(daemon);
    const auto start = Clock::now();
    // `timeout` only keeps a fault from holding the test for ever.
    const Result r = Run({"--get_updates"}, "", "timeout 300");
    const auto took = Clock::now() - start;
    EXPECT_NE(r.status, 0);
    EXPECT_LT(took, std::chrono::seconds(30));
    for (const std::string& part : {std::string("notes.txt"), std::string(c.said)}) {
      EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.err.find("memory"), std::string::npos) << r.err;
    // Not retried: the same server would send the same.
    EXPECT_EQ(server.CountRequests("/files/plain/notes.txt"), 1);
    // Unbounded, the lines grew the daemon by tens of MiB a second.
    const long peak = StatusKiB(daemon, "VmHWM");
    ASSERT_GT(before, 0);
    EXPECT_LT(peak - before, 32 * 1024) << "before " << before << " KiB, peak " << peak << " KiB";
    EXPECT_EQ(Leftovers(server), "");
  }
  Stop(daemon);
}

// No download takes the HTTP root's file system below the reserve: an
// endless plain file, far below its size bound, ends the run long before a
// small file system is full. A reserve that a hand edit misspelled is the
// default reserve, not none (read as 0 it turned the check off), larger
// than this file system: the first file stops, and the log names the value.
TEST_F(HostileUpstreamTest, DownloadStopsAtTheFreeSpaceReserve) {
  const std::string www = root_ + "/www";
  const int diskKiB = 24 * 1024;
  const struct {
    const char* written;
    int64_t reserveKiB;
    const char* file;     // the first that would pass the reserve
    const char* warning;  // the log's line about the value; null: none
  } cases[] = {
      {"12288", 12 * 1024, "notes.txt", nullptr},
      {"12m", QemConfig::kDefaultMinFreeKiB, "idx/master.idx",
       "Configuration value \"12m\" of \"download_min_free_space\" in section "
       "\"qem.communication\" is not a whole number of KiB from 0 to 2147483647; the default, "
       "131072, is used"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    const testsupport::FullFileSystem small(www, std::to_string(diskKiB) + "k");
    if (!small.mounted()) GTEST_SKIP() << small.why();
    FixtureServer server;
    server.SetRules(R"([{"path":"files/plain/notes.txt","endless":true}])");
    Configure(server, {{"download_min_free_space", c.written}});
    const pid_t daemon = StartDaemon();
    const Reaper reaper{daemon};
    const Result r = Run({"--get_updates"});
    EXPECT_NE(r.status, 0);
    const std::string bound = "less than " + std::to_string(c.reserveKiB * 1024) + " bytes free";
    const std::string log = Log();
    const size_t line = log.rfind(bound);
    ASSERT_NE(line, std::string::npos) << r.err << log;
    EXPECT_NE(log.substr(log.rfind('\n', line), 300).find(c.file), std::string::npos);
    // The command line names it too, as this machine's failure.
    for (const std::string& part : {bound, std::string("failed on this machine")}) {
      EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
    }
    if (c.warning != nullptr) {
      EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    }
    // At most a check's distance (a MiB and a piece) below the reserve.
    EXPECT_GT(FreeBytesAt(www), (std::min<int64_t>(c.reserveKiB, diskKiB) - 2048) * 1024);
    EXPECT_EQ(Leftovers(server), "");
    Stop(daemon);
  }
}

// A file announced as 1 GiB and sent a hundred bytes a second never trips
// the stall time-out; the minimum rate ends each attempt, so the run ends
// within what the settings allow for its attempts.
TEST_F(HostileUpstreamTest, TricklingFileEndsTheRunWithinTheRateWindow) {
  FixtureServer server;
  server.SetRules(R"([{"path":"files/plain/notes.txt","trickle_bps":100}])");
  const int retries = 1;
  const int retryWaitS = 1;
  const int rateTimeS = 2;
  Configure(server, {{"download_retries", std::to_string(retries)},
                     {"download_retry_wait", std::to_string(retryWaitS)},
                     {"download_min_rate", "1000"},
                     {"download_min_rate_time", std::to_string(rateTimeS)}});
  const pid_t daemon = StartDaemon();
  const Reaper reaper{daemon};
  // Each attempt ends at the rate window and a slot or two; the rest of the
  // run takes a fraction of the margin.
  const auto bound =
      std::chrono::seconds((retries + 1) * (rateTimeS + 1) + retries * retryWaitS + 20);
  const auto start = Clock::now();
  // `timeout` only keeps a fault from holding the test for ever.
  const Result r = Run({"--get_updates"}, "", "timeout 300");
  const auto took = Clock::now() - start;
  EXPECT_NE(r.status, 0);
  EXPECT_LT(took, bound);
  EXPECT_NE(r.err.find("notes.txt"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("too slow"), std::string::npos) << r.err;
  EXPECT_EQ(server.CountRequests("/files/plain/notes.txt"), retries + 1);
  EXPECT_EQ(Leftovers(server), "");
  Stop(daemon);
}

// A burst now and then resets a judge of the last few seconds, but bursts
// that average under the minimum over its window end the transfer within
// the window and a little, counted from the request.
TEST_F(HostileUpstreamTest, BurstsBelowTheMinimumEndTheRunWithinTheWindow) {
  FixtureServer server;
  // 5,500 bytes every 6 s against 1,000 a second over 7 s: each window that
  // starts after a burst holds one burst only. A judge of the last five
  // seconds sees 1,100 a second after each burst and never fails.
  const int rateTimeS = 7;
  server.SetRules(R"([{"path":"files/plain/notes.txt","burst_bytes":5500,"burst_every_ms":6000}])");
  // A receive time-out far above the gaps between the bursts.
  Configure(server, {{"download_retries", "0"},
                     {"download_receive_timeout", "60"},
                     {"download_min_rate", "1000"},
                     {"download_min_rate_time", std::to_string(rateTimeS)}});
  const pid_t daemon = StartDaemon();
  const Reaper reaper{daemon};
  const auto start = Clock::now();
  const Result r = Run({"--get_updates"}, "", "timeout 300");
  const auto took = Clock::now() - start;
  EXPECT_NE(r.status, 0);
  EXPECT_GE(took, std::chrono::seconds(rateTimeS));
  EXPECT_LT(took, std::chrono::seconds(rateTimeS + 15));
  EXPECT_NE(r.err.find("notes.txt"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("too slow"), std::string::npos) << r.err;
  EXPECT_EQ(server.CountRequests("/files/plain/notes.txt"), 1);
  EXPECT_EQ(Leftovers(server), "");
  Stop(daemon);
}

// Bytes past an answer's announced length, at once or a moment later, cost
// no other file: the run completes without a failure.
TEST_F(HostileUpstreamTest, BytesPastAnAnswerCostNoOtherFile) {
  FixtureServer server;
  Configure(server, {});
  const pid_t daemon = StartDaemon();
  const Reaper reaper{daemon};
  const struct {
    const char* name;
    const char* rules;
    int generation;  // a new one each run, so that every product is mirrored
  } cases[] = {
      {"1 MiB at once", R"([{"path":"*","excess":1048576}])", 1},
      {"100 bytes late", R"([{"path":"*","excess":100,"excess_delay_ms":300}])", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetRules(c.rules);
    server.SetGeneration(c.generation);
    const Result r = Run({"--get_updates"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* file : {"files/plain/readme.txt", "files/plain/notes.txt"}) {
      EXPECT_EQ(ReadAll(root_ + "/www/release/" + file),
                ReadAll(server.tree(c.generation) + "/" + file))
          << file;
    }
    EXPECT_EQ(Log().find("retrying"), std::string::npos);
  }
  Stop(daemon);
}

}  // namespace
