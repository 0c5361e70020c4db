// The state views under load (see ManagementTest): six clients read the
// mirror state in a loop while a seventh, in turns, runs updates against the
// fixture update server and switches test mode through setConfig.
// Every answer must be well-formed; run under TSan, no data race may show.
//
// QEM_RACE_SECONDS sets the duration: 30 s by default in a TSan build (the
// run by hand), 3 s otherwise (the normal CI run).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../fixtures/fixture_server.h"
#include "management_test_fixture.h"

namespace {

using testsupport::Element;
using testsupport::Fault;
using testsupport::IsFault;

int RaceSeconds() {
  if (const char* text = std::getenv("QEM_RACE_SECONDS")) return std::max(1, std::atoi(text));
#if defined(__SANITIZE_THREAD__)
  return 30;
#else
  return 3;
#endif
}

// One reply checked for form: complete, one envelope, and either the
// expected answer element or a fault from the list of accepted codes
// (0: no fault allowed). Returns the problem, or "" when it is fine.
std::string Problem(const std::string& reply, const std::string& answer,
                    const std::vector<std::string>& acceptedFaults) {
  if (reply == "<no reply>") return "no reply";
  if (reply.find("</SOAP-ENV:Envelope>") == std::string::npos) return "cut short: " + reply;
  if (IsFault(reply)) {
    const std::string text = Fault(reply).first;
    for (const std::string& accepted : acceptedFaults) {
      if (text == testsupport::Escaped(accepted)) return "";
    }
    return "fault: " + text;
  }
  if (reply.find("<" + answer) == std::string::npos) return "no " + answer + ": " + reply;
  return "";
}

class StateRaceTest : public ManagementTest {
 protected:
  // Records the first problems; the threads go on.
  void Report(const std::string& what, const std::string& problem) {
    if (problem.empty()) return;
    ++problems_;
    std::lock_guard<std::mutex> guard(lock_);
    if (examples_.size() < 5) examples_.push_back(what + ": " + problem);
  }

  std::atomic<int> problems_{0};
  std::mutex lock_;  // protects examples_
  std::vector<std::string> examples_;
};

TEST_F(StateRaceTest, ReadersNeverMeetAStateBeingReplaced) {
  FixtureServer server;
  QemConfig& config = Config();
  config.manual_set("qem", "communication", "http_server_list_orig", server.url());
  config.manual_set("qem", "communication", "http_server_enable", "false");
  config.saveToFile();
  MirrorMgr& mgr = QemServ::Instance().GetMirrorMgr();
  for (const char* product : {"plainfiles", "prodidx", "prodinfo", "prodng"}) {
    mgr.GetMirrorConfig().AddProduct(product);
  }
  const std::string test3082 = enginetest::Msg(3082);
  const std::string busy3036 = enginetest::Msg(3036);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(RaceSeconds());
  auto running = [&] { return std::chrono::steady_clock::now() < end; };
  std::atomic<int> reads{0}, toggles{0}, runs{0};

  std::vector<std::thread> threads;
  for (int reader = 0; reader < 6; ++reader) {
    threads.emplace_back([&, reader] {
      const uint32_t id = Login();
      const char* names[] = {"prodidx", "prodng", "plainfiles", "prodinfo", "nowhere"};
      for (int i = reader; running(); ++i) {
        const std::string name = names[i % 5];
        Report("info " + name,
               Problem(CallIn(id,
                              "<QEM:getMirroredProductInfo><type>eMirroredProducts</type>"
                              "<productName>" +
                                  name + "</productName></QEM:getMirroredProductInfo>"),
                       "QEM:MirroredProductInfo", {}));
        if (i % 4 == 0) {
          // The release views answer 3082 whenever test mode is off.
          Report("release", Problem(CallIn(id,
                                           "<QEM:getMirroredProducts><type>"
                                           "eMirroredProductsRelease</type>"
                                           "</QEM:getMirroredProducts>"),
                                    "QEM:getMirroredProductsResponse", {test3082}));
          Report("selection", Problem(CallIn(id,
                                             "<QEM:getSelMirroredProducts><type>"
                                             "eMirroredProducts</type>"
                                             "</QEM:getSelMirroredProducts>"),
                                      "QEM:getSelMirroredProductsResponse", {}));
        }
        ++reads;
      }
    });
  }
  // A switch and a run exclude each other (the one that comes second is
  // refused as busy or skipped), so one writer takes them in turns: left to
  // two threads, whichever the scheduler favours starves the other.
  threads.emplace_back([&] {
    const uint32_t id = Login();
    bool on = true;
    for (int generation = 2; running(); generation = 3 - generation, on = !on) {
      server.SetGeneration(generation);  // every run finds new versions
      Report("update", Problem(CallIn(id, "<QEM:updateMirror/>"), "empty", {}));
      ++runs;
      const std::string reply = CallIn(
          id,
          "<QEM:setConfig><c><sections><name>qem.general</name><parameters><name>testmode</name>"
          "<value>" +
              std::string(on ? "true" : "false") +
              "</value></parameters></sections></c></QEM:setConfig>");
      Report("setConfig", Problem(reply, "QEM:setConfigResponse", {busy3036}));
      if (reply.find("QEM:setConfigResponse") != std::string::npos) ++toggles;
    }
  });
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(problems_.load(), 0) << testing::PrintToString(examples_);
  EXPECT_GT(reads.load(), 0);
  EXPECT_GT(toggles.load(), 0);
  EXPECT_GT(runs.load(), 0);
  EXPECT_GT(server.CountRequests("/idx/master.idx"), 0);
  std::printf("%d reads, %d test-mode switches, %d update runs in %d s\n", reads.load(),
              toggles.load(), runs.load(), RaceSeconds());
}

}  // namespace
