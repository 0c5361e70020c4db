// End-to-end tests of the update run against the fixture update server and
// the daemon's own HTTP listeners on loopback: a full run of every product
// kind, the no-change run, a generation switch, fail-over, failures that
// publish nothing, cancel, the automatic-mode report and the mirror task.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <future>
#include <map>
#include <thread>

#include "../fixtures/fixture_server.h"
#include "../http/http_test_client.h"
#include "../support/free_port.h"
#include "../support/scratch_dir.h"
#include "engine_test_env.h"
#include "http/http_session_factory.h"
#include "mirror/idx_file.h"
#include "mirror/qem_tasks.h"
#include "platform/event.h"
#include "platform/exception.h"
#include "platform/scope_exit.h"
#include "platform/swmr_guard.h"

namespace {

using namespace enginetest;

// engine_test_env.h carries a weak stand-in of MirrorMgr::Update; naming a
// function of the update run's own object file links the real one.
[[maybe_unused]] void (MirrorMgr::*const kLinkUpdateRun)(bool) = &MirrorMgr::ReportRun;

// One pair of update servers for the whole program: the configuration
// caches its server list on first use.
FixtureServer& Servers() {
  static FixtureServer servers(2);
  return servers;
}

using testsupport::ReadAll;

// Every regular file below `tree` except the index page, with its content.
std::map<std::string, std::string> Snapshot(const std::string& tree) {
  std::map<std::string, std::string> out;
  if (!fs::exists(tree)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    const std::string rel = fs::relative(entry.path(), tree).string();
    if (entry.is_regular_file() && rel != "index.htm") out[rel] = ReadAll(entry.path().string());
  }
  return out;
}

int64_t MTimeNs(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

void ClearDir(const std::string& dir) {
  fs::create_directories(dir);
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename() != "index.htm") fs::remove_all(entry.path());
  }
}

class UpdateRunTest : public ::testing::Test {
 protected:
  UpdateRunTest() {
    Root();
    FixtureServer& fixture = Servers();
    fixture.ClearRules();
    fixture.SetGeneration(1);
    QemConfig& config = Host().GetQemConfig();
    config.manual_set("qem", "communication", "http_server_list_orig",
                      fixture.url(0) + "," + fixture.url(1));
    config.manual_set("qem", "communication", "http_server_ip", "127.0.0.1");
    config.manual_set("qem", "communication", "http_server_port", "0");
    config.manual_set("qem", "communication", "http_server_port_test", "0");
    config.manual_set("qem", "update", "automatic_mode", "false");
    config.manual_set("qem", "update", "ignore_master_idx", "0");
    for (const char* tree : {"temp", "release", "test"}) ClearDir(Root() + "/www/" + tree);
    fs::remove(Root() + "/etc/orvex/mirrorconfig.xml");
    Host().StartHttpServers();
    Host().SetMirrorMgr(std::make_unique<MirrorMgr>(Host()));
    for (const char* product : {"plainfiles", "prodidx", "prodinfo", "prodng"}) {
      Mgr().GetMirrorConfig().AddProduct(product);
    }
    fixture.ClearLog();
  }
  ~UpdateRunTest() override {
    for (auto it = restores_.rbegin(); it != restores_.rend(); ++it) {
      Host().GetQemConfig().manual_set("qem", it->section, it->key, it->value);
    }
    Host().SetMirrorMgr(nullptr);
    Host().StopHttpServers();
    Servers().ClearRules();
  }

  MirrorMgr& Mgr() { return Host().GetMirrorMgr(); }

  // Sets a configuration key of the tree "qem" for this test only; the
  // fixture's end sets it to `restore`.
  void SetForTest(const char* section, const char* key, const std::string& value,
                  const std::string& restore) {
    Host().GetQemConfig().manual_set("qem", section, key, value);
    restores_.push_back({section, key, restore});
  }
  static std::string Release() { return Root() + "/www/release"; }

  struct Setting {
    const char* section;
    const char* key;
    std::string value;
  };
  std::vector<Setting> restores_;

  bool Run(const std::string& product = "") {
    bool ok = false;
    Mgr().Update(ok, product, false);
    return ok;
  }

  // The release tree must hold exactly the fixture's files of `generation`
  // (plus `extra`), byte for byte.
  void ExpectReleaseIs(int generation, std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> expected = std::move(extra);
    for (const std::string& rel : CatalogueFiles(generation)) {
      expected[rel] = ReadAll(Servers().tree(generation) + "/" + rel);
    }
    EXPECT_EQ(Snapshot(Release()), expected);
  }

  // After a failed or cancelled run: no marker, no running flag, no master
  // index in temp, event 27.
  void ExpectCleanFailure(Recorder& rec) {
    EXPECT_FALSE(Mgr().IsRunning());
    EXPECT_NO_THROW(MirrorMgr::CheckNotRunning());
    EXPECT_FALSE(fs::exists(MirrorMgr::GetMasterIdxPath(Host().GetQemConfig()).str()));
    const auto kinds = rec.Kinds({27});
    EXPECT_EQ(kinds, std::vector<int>{27});
  }
};

TEST_F(UpdateRunTest, FullRunNoChangeRunAndGenerationSwitch) {
  Recorder rec;
  EXPECT_TRUE(Run());
  ExpectReleaseIs(1);
  EXPECT_EQ(rec.Kinds({5, 25, 23, 8, 7, 6, 27}), (std::vector<int>{5, 25, 23, 8, 6}));

  // Clients get the files from the daemon's own production listener.
  HttpSessionFactory* listener = Host().GetActiveHttpServer();
  ASSERT_NE(listener, nullptr);
  http_test::TestClient client(listener->GetPort());
  std::string header;
  std::string body;
  ASSERT_TRUE(client.Send("GET /ng/prodng/bin/core.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(client.ReadReply(header, body));
  EXPECT_EQ(body, ReadAll(Servers().tree(1) + "/ng/prodng/bin/core.bin"));

  // The saved state names every product with its versions.
  MirrorConfig saved(Root() + "/etc/orvex/mirrorconfig.xml");
  saved.Load();
  EXPECT_EQ(saved.GetProducts().size(), 4u);
  bool found = false;
  for (const auto& r : saved.GetVersions("prodidx")) found = found || r.value == "1.0.1";
  EXPECT_TRUE(found);

  // No change: one request, nothing copied.
  std::map<std::string, int64_t> times;
  for (const std::string& rel : CatalogueFiles(1)) times[rel] = MTimeNs(Release() + "/" + rel);
  Servers().ClearLog();
  rec.Clear();
  EXPECT_FALSE(Run());
  const auto log = Servers().Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/idx/master.idx");
  for (const std::string& rel : CatalogueFiles(1)) {
    EXPECT_EQ(MTimeNs(Release() + "/" + rel), times[rel]) << rel;
  }
  EXPECT_EQ(rec.Kinds({5, 25, 23, 8, 7, 6}), (std::vector<int>{5, 25, 7, 6}));

  // A new generation: the changed files are published, the rest untouched,
  // nothing deleted.
  Servers().SetGeneration(2);
  EXPECT_TRUE(Run());
  ExpectReleaseIs(2, {{"files/prodidx/prodidx_g1.bin",
                       ReadAll(Servers().tree(1) + "/files/prodidx/prodidx_g1.bin")}});
  for (const char* same : {"files/plain/readme.txt", "ng/prodng/data/defs.dat",
                           "nginfo/prodinfo/files/doc/readme.txt"}) {
    EXPECT_EQ(MTimeNs(Release() + "/" + same), times[same]) << same;
  }
  for (const char* changed :
       {"files/plain/notes.txt", "ng/prodng/bin/core.bin", "idx/master.idx"}) {
    EXPECT_NE(MTimeNs(Release() + "/" + changed), times[changed]) << changed;
  }
}

TEST_F(UpdateRunTest, FailsOverToTheOtherServer) {
  Servers().SetRules(R"([{"path": "*", "server": 0, "status": 503}])");
  EXPECT_TRUE(Run());
  ExpectReleaseIs(1);
}

TEST_F(UpdateRunTest, AllServersFailingPublishesNothing) {
  Recorder rec;
  Servers().SetRules(R"([{"path": "*", "status": 404}])");
  EXPECT_THROW(Run(), QEMException);
  ExpectCleanFailure(rec);
  EXPECT_TRUE(Snapshot(Release()).empty());
  // The error mail says why, also to an administrator who gets no warnings.
  bool mailed = false;
  for (const auto& [level, text] : rec.Mails()) {
    mailed = mailed || (level == 2 && text.rfind("The update failed: ", 0) == 0 &&
                        text.find("failed with code 7") != std::string::npos);
  }
  EXPECT_TRUE(mailed) << testing::PrintToString(rec.Mails());
}

// Through a proxy, the proxy may be what fails: nothing listens at its
// port, or it answers 502 for a server it cannot reach. Every event and mail
// that says a download, a check or a server failed names the proxy beside
// the server, and so does the failure the run ends with; the servers
// themselves are never asked.
TEST_F(UpdateRunTest, AFailureThroughTheProxyNamesTheProxy) {
  // The proxy that answers: a real HTTP server that takes the proxy's
  // requests, serving the same catalogue where its rules let it.
  FixtureServer gateway;
  struct Case {
    const char* name;
    int port;
    const char* rules;   // the gateway's, when it is the proxy
    const char* failed;  // how the failure the run ends with begins
    const char* cause;   // in the library's line
  };
  const Case cases[] = {
      {"nothing listens at the proxy's port", testsupport::FreePort(), "[]",
       "Downloading idx/master.idx through the proxy ", "Failed to connect"},
      {"the proxy answers 502", gateway.port(), R"([{"path": "*", "status": 502}])",
       "Downloading idx/master.idx through the proxy ", "HTTP status 502"},
      {"the proxy answers 502 for a product unit", gateway.port(),
       R"([{"path": "ng/*", "status": 502}])",
       "Checking the update server for new files through the proxy ", "HTTP status 502"},
  };
  QemConfig& config = Host().GetQemConfig();
  const ScopeExit direct([&config] {
    for (const char* key : {"use_proxy", "proxy_host", "proxy_port"}) {
      config.remove_key("communication", key);
    }
  });
  config.manual_set("communication", "use_proxy", "true");
  config.manual_set("communication", "proxy_host", "127.0.0.1");
  SetForTest("communication", "download_retries", "1",
             config.find_value("qem.communication", "download_retries"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway.SetRules(c.rules);
    config.manual_set("communication", "proxy_port", std::to_string(c.port));
    const std::string through = "through the proxy 127.0.0.1:" + std::to_string(c.port);
    Servers().ClearLog();
    Recorder rec;
    const auto [code, failure] = Thrown([this] { Run(); });
    EXPECT_EQ(failure.rfind(std::string(c.failed) + "127.0.0.1:" + std::to_string(c.port), 0), 0u)
        << failure;
    // Every event and mail that says something failed, one a line.
    std::vector<std::string> said;
    for (const AsyncEvent& e : rec.Events()) {
      if (e.param1.find("failed") != std::string::npos) said.push_back(e.param1);
    }
    for (const auto& [level, text] : rec.Mails()) {
      if (text.find("failed") != std::string::npos) said.push_back(text);
    }
    // The library's own lines give the cause.
    int causeNamed = 0;
    for (const std::string& line : said) {
      EXPECT_NE(line.find(through), std::string::npos) << line;
      for (const std::string& cause :
           {through + " failed: " + c.cause, through + " failed (" + c.cause}) {
        causeNamed += line.find(cause) != std::string::npos ? 1 : 0;
      }
    }
    EXPECT_GE(causeNamed, 4);  // the retry and the end, for each server
    // The failed download (warning and error events, the server's mail),
    // the retry, the library's line and the server's line, of each server.
    EXPECT_GE(said.size(), 8u);
    EXPECT_TRUE(Snapshot(Release()).empty());
    EXPECT_EQ(Servers().Log().size(), 0u);
  }
}

TEST_F(UpdateRunTest, AChecksumFailurePublishesNothingAndKeepsTheState) {
  ASSERT_TRUE(Run());
  const auto before = Snapshot(Release());
  const std::string state = ReadAll(Root() + "/etc/orvex/mirrorconfig.xml");
  Recorder rec;
  Servers().SetGeneration(2);
  Servers().SetRules(R"([{"path": "files/prodidx/*", "flip": -1}])");
  EXPECT_THROW(Run(), Exception);
  ExpectCleanFailure(rec);
  EXPECT_EQ(Snapshot(Release()), before);
  EXPECT_EQ(ReadAll(Root() + "/etc/orvex/mirrorconfig.xml"), state);
}

// A rename refused half-way through a publication (a folder in the place
// of a program file) fails the run, which says that the publication stays
// recorded. The next holder of the marker, here a change of the mirrored
// products, finishes it first: the tree serves the new generation whole,
// and the saved and the live state hold its versions with the change on
// top, not under them. The next run then brings the other generation whole.
TEST_F(UpdateRunTest, ARefusedRenameIsFinishedBeforeTheNextChange) {
  ASSERT_TRUE(Run());
  Servers().SetGeneration(2);
  const std::string core = Release() + "/ng/prodng/bin/core.bin";
  fs::remove(core);
  WriteFile(core + "/in/the/way", "x");
  Recorder rec;
  try {
    Run();
    FAIL() << "the run succeeded";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("stays recorded"), std::string::npos) << e.what();
  }
  ExpectCleanFailure(rec);
  const auto served = [](const std::string& rel) { return ReadAll(Release() + "/" + rel); };
  const auto fetched = [](int generation, const std::string& rel) {
    return ReadAll(Servers().tree(generation) + "/" + rel);
  };
  EXPECT_EQ(served("files/plain/notes.txt"), fetched(2, "files/plain/notes.txt"));
  EXPECT_EQ(served("idx/master.idx"), fetched(1, "idx/master.idx"));

  fs::remove_all(core);
  Mgr().RemoveProductByName("prodinfo");
  ExpectReleaseIs(2,
                  {{"files/prodidx/prodidx_g1.bin", fetched(1, "files/prodidx/prodidx_g1.bin")}});
  MirrorConfig saved(Root() + "/etc/orvex/mirrorconfig.xml");
  saved.Load();
  EXPECT_EQ(saved.GetProducts().count("prodinfo"), 0u);
  ASSERT_EQ(saved.GetProducts().count("prodidx"), 1u);
  bool found = false;
  for (const auto& r : saved.GetVersions("prodidx")) found = found || r.value == "1.0.2";
  EXPECT_TRUE(found);
  EXPECT_EQ(Mgr().GetStateSnapshot().mirror, saved.GetProducts());

  Servers().SetGeneration(1);
  EXPECT_TRUE(Run());
  for (const std::string& rel : CatalogueFiles(1)) {
    if (rel.rfind("nginfo/", 0) == 0) continue;  // no longer mirrored
    EXPECT_EQ(served(rel), fetched(1, rel)) << rel;
  }
}

TEST_F(UpdateRunTest, CancelEndsTheRunWithNothingPublished) {
  Recorder rec;
  Servers().SetRules(R"([{"path": "ng/prodng/bin/core.bin", "delay_ms": 3000}])");
  auto run = std::async(std::launch::async, [this] { return Run(); });
  // Wait until the slow download has been asked for.
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return Servers().CountRequests("/ng/prodng/bin/core.bin") != 0; }));
  Mgr().CancelUpdate();
  try {
    run.get();
    FAIL() << "the cancelled run returned normally";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), Msg(3081));
  }
  ExpectCleanFailure(rec);
  EXPECT_TRUE(Snapshot(Release()).empty());
}

TEST_F(UpdateRunTest, AutomaticModeReportsNotifyingProducts) {
  Host().GetQemConfig().manual_set("qem", "update", "automatic_mode", "true");
  Recorder rec;
  EXPECT_TRUE(Run());
  std::vector<AsyncEvent> reports;
  for (const AsyncEvent& e : rec.Events()) {
    if (e.kind == 20 || e.kind == 21) reports.push_back(e);
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, 21);
  // prodinfo changed but does not notify; plainfiles has no dirty check.
  EXPECT_EQ(reports[0].param1, "prodidx){,prodng");
  EXPECT_EQ(reports[0].param2, "101,102");
  EXPECT_TRUE(Mgr().GetUpdatedProducts().empty());
  Host().GetQemConfig().manual_set("qem", "update", "automatic_mode", "false");
}

TEST_F(UpdateRunTest, TestModeFillsTheTestTreeAndStartsTheCommandOnlyAfterChanges) {
  QemConfig& config = Host().GetQemConfig();
  const std::string marker = Root() + "/started-after-update";
  fs::remove(marker);
  SetForTest("general", "testmode", "true", "false");
  SetForTest("general", "start_after_update", "/usr/bin/touch " + marker, "");
  auto waitFor = [&](bool present) {
    return testsupport::Eventually([&] { return fs::exists(marker) == present; });
  };

  EXPECT_TRUE(Run());
  EXPECT_TRUE(Snapshot(Release()).empty());
  std::map<std::string, std::string> expected;
  for (const std::string& rel : CatalogueFiles(1)) {
    expected[rel] = ReadAll(Servers().tree(1) + "/" + rel);
  }
  EXPECT_EQ(Snapshot(Root() + "/www/test"), expected);
  EXPECT_TRUE(waitFor(true));

  // No change: the command is not started again.
  fs::remove(marker);
  EXPECT_FALSE(Run());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(marker));

  // Outside test mode a run with changes does not start it either.
  config.manual_set("qem", "general", "testmode", "false");
  Servers().SetGeneration(2);
  EXPECT_TRUE(Run());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(marker));
}

// The served trees share files instead of copying them: publication links
// "temp"'s files into the test tree and the commit links the test tree's
// into the release tree. Every writer replaces a file by rename, so a later
// run that changes the test tree (downloads, index rewrites, publication)
// leaves the release tree's files exactly as they were.
TEST_F(UpdateRunTest, ATestTreeChangedAfterACommitLeavesTheReleaseTreeAsItWas) {
  SetForTest("general", "testmode", "true", "false");
  SetForTest("communication", "idx_patch_server_list", "true", "false");
  SetForTest("communication", "idx_server_list", "http://mirror.invalid", "");
  auto inode = [](const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const std::string test = Root() + "/www/test";

  EXPECT_TRUE(Run());
  Mgr().CommitTestFiles();
  const auto committed = Snapshot(Release());
  EXPECT_EQ(committed, Snapshot(test));
  EXPECT_NE(committed.at("idx/prodidx.idx").find("mirror.invalid"), std::string::npos);
  for (const std::string& rel : CatalogueFiles(1)) {
    EXPECT_EQ(inode(Release() + "/" + rel), inode(test + "/" + rel)) << rel;
    EXPECT_EQ(inode(test + "/" + rel), inode(Root() + "/www/temp/" + rel)) << rel;
  }

  // A new generation, and every index file rewritten for other servers.
  Servers().SetGeneration(2);
  SetForTest("communication", "idx_server_list", "http://other.invalid", "");
  EXPECT_TRUE(Run());
  EXPECT_NE(Snapshot(test).at("idx/prodidx.idx").find("other.invalid"), std::string::npos);
  EXPECT_EQ(Snapshot(test).at("ng/prodng/bin/core.bin"),
            ReadAll(Servers().tree(2) + "/ng/prodng/bin/core.bin"));
  EXPECT_NE(Snapshot(test), committed);
  EXPECT_EQ(Snapshot(Release()), committed);
}

// A run asked for while the marker is held is refused with the busy code
// and the holder's text, and changes nothing. The mirror task lets a
// refused scheduled run pass; one a client asked for posts the refusal and
// event 27, so the client waits for no run that will never come.
TEST_F(UpdateRunTest, ARunRefusedWhileTheMarkerIsHeldChangesNothing) {
  Recorder rec;
  std::unique_ptr<Event> marker = Event::CreateExclusive(UpdateMarkerKey);
  ASSERT_TRUE(marker);
  bool ok = true;
  try {
    Mgr().Update(ok, "", false);
    ADD_FAILURE() << "the run was not refused";
  } catch (const RunRefused& e) {
    EXPECT_EQ(e.code(), 3036);
    EXPECT_EQ(std::string(e.what()), Msg(3036));
  }
  EXPECT_FALSE(ok);

  QemMirrorTask task(Host(), TaskRecord(), "", false);
  task.Execute();
  EXPECT_TRUE(rec.Events().empty());
  task.SetInteractive();
  task.Execute();
  EXPECT_EQ(task.GetTaskRecord().state, 0);
  std::vector<std::pair<int, std::string>> told;
  for (const auto& e : rec.Events()) told.emplace_back(e.kind, e.param1);
  EXPECT_EQ(told, (std::vector<std::pair<int, std::string>>{{2, Msg(3036)}, {27, ""}}));

  marker.reset();
  EXPECT_TRUE(Servers().Log().empty());
}

// A cancel once the publication has begun comes too late: the run completes
// and is reported as completed (no failure mail, event 6 and not 27, the
// state saved, the master index kept), and the cancel is told once, as too
// late, however often it is asked for; the same in test mode, where the
// test tree is published. (A cancel before: CancelEndsTheRunWithNothingPublished.)
TEST_F(UpdateRunTest, ACancelDuringThePublicationComesTooLate) {
  for (const bool testMode : {false, true}) {
    SCOPED_TRACE(testMode ? "test mode" : "release");
    if (testMode) SetForTest("general", "testmode", "true", "false");
    const std::string tree = testMode ? Root() + "/www/test" : Release();
    Servers().SetGeneration(testMode ? 2 : 1);
    const std::string stateBefore = ReadAll(Root() + "/etc/orvex/mirrorconfig.xml");
    Recorder rec;
    CQXSWMRGuard* gate = Host().GetActiveTreeGate();
    ASSERT_NE(gate, nullptr);
    // A request of the served tree under way: the publication stages its
    // files and then waits for it before its first rename.
    ASSERT_TRUE(gate->LockRead());
    auto run = std::async(std::launch::async, [this] {
      bool ok = false;
      return Mgr().Update(ok, "", false);
    });
    EXPECT_TRUE(testsupport::Eventually([&] { return !rec.Kinds({23}).empty(); }));
    for (int i = 0; i < 3; ++i) Mgr().CancelUpdate();
    gate->UnlockRead();
    EXPECT_EQ(run.get(), LateCancel::kDuringPublication);

    EXPECT_EQ(ReadAll(tree + "/ng/prodng/bin/core.bin"),
              ReadAll(Servers().tree(testMode ? 2 : 1) + "/ng/prodng/bin/core.bin"));
    EXPECT_TRUE(fs::exists(MirrorMgr::GetMasterIdxPath(Host().GetQemConfig()).str()));
    EXPECT_NE(ReadAll(Root() + "/etc/orvex/mirrorconfig.xml"), stateBefore);
    std::vector<std::pair<int, std::string>> told;
    for (const auto& e : rec.Events()) {
      if (e.kind == 3 || e.kind == 6 || e.kind == 27) told.emplace_back(e.kind, e.param1);
    }
    EXPECT_EQ(told, (std::vector<std::pair<int, std::string>>{{3, Msg(3383)}, {6, ""}}));
    for (const auto& [level, text] : rec.Mails()) EXPECT_NE(level, 2) << text;
  }
}

// A client's request for a run accepted while the task's run is under way
// (updateMirrorAsync once the marker is given back, before the run's end is
// stored) makes the next run an asked one: refused, it tells the clients
// so, where a scheduled run would pass in silence.
TEST_F(UpdateRunTest, ARequestAcceptedWhileARunEndsIsTheNextRunsAndKeepsItsFlag) {
  Recorder rec;
  QemMirrorTask task(Host(), TaskRecord(), "", false);
  task.SetInteractive();
  CQXSWMRGuard* gate = Host().GetActiveTreeGate();
  ASSERT_NE(gate, nullptr);
  // Held, a request of the served tree keeps the run at its publication.
  ASSERT_TRUE(gate->LockRead());
  auto run = std::async(std::launch::async, [&] { task.Execute(); });
  EXPECT_TRUE(testsupport::Eventually([&] { return !rec.Kinds({23}).empty(); }));
  task.SetInteractive();
  gate->UnlockRead();
  run.get();
  EXPECT_EQ(task.GetTaskRecord().state, 0);

  std::unique_ptr<Event> marker = Event::CreateExclusive(UpdateMarkerKey);
  ASSERT_TRUE(marker);
  const size_t before = rec.Events().size();
  task.Execute();
  std::vector<std::pair<int, std::string>> told;
  const auto events = rec.Events();
  for (size_t i = before; i < events.size(); ++i)
    told.emplace_back(events[i].kind, events[i].param1);
  EXPECT_EQ(told, (std::vector<std::pair<int, std::string>>{{2, Msg(3036)}, {27, ""}}))
      << "the request was taken for a scheduled run";
}

TEST_F(UpdateRunTest, MirrorTaskStoresItsStateAndAStaleInProgressReadsAsFailed) {
  QemConfig& config = Host().GetQemConfig();
  TaskRecord record;
  record.state = 2;  // stored by a run whose process died
  QemMirrorTask task(Host(), record, "", true);
  EXPECT_EQ(task.GetTaskRecord().state, 1);
  EXPECT_EQ(config.GetSchedule().state, 1);

  task.Execute();
  EXPECT_EQ(task.GetTaskRecord().state, 0);
  EXPECT_EQ(config.GetSchedule().state, 0);
  ExpectReleaseIs(1);

  Servers().SetGeneration(2);
  Servers().SetRules(R"([{"path": "*", "status": 404}])");
  EXPECT_ANY_THROW(task.Execute());
  EXPECT_EQ(task.GetTaskRecord().state, 1);
  EXPECT_EQ(config.GetSchedule().state, 1);
}

// A run asked for while the service stops is never made, and never taken
// for made, whichever way it was asked for: the update run itself refuses
// (message 3111), a scheduled run's schedule says it failed, and a client
// who asked for a run on the task (updateMirrorAsync) gets the refusal and
// event 27, also when the task goes before it ever ran.
TEST_F(UpdateRunTest, NoRunAskedForDuringAStopIsMadeOrTakenForMade) {
  using Told = std::vector<std::pair<int, std::string>>;
  const Told refused = {{2, Msg(3111)}, {27, ""}};
  struct Case {
    const char* door;
    std::function<int()> ask;  // the task's state after it; -1: no task
    int state;
    Told told;  // the events it sends
  };
  const Case cases[] = {
      {"the update run",
       [this] {
         for (const bool scheduled : {false, true}) {
           bool ok = true;
           EXPECT_EQ(Thrown([&] { Mgr().Update(ok, "", scheduled); }),
                     std::make_pair(-1, Msg(3111)));
           EXPECT_FALSE(ok);
         }
         return -1;
       },
       -1,
       {}},
      {"a scheduled run",
       [] {
         QemMirrorTask task(Host(), TaskRecord(), "", true);
         task.Execute();
         EXPECT_EQ(Host().GetQemConfig().GetSchedule().state, 1);
         return task.GetTaskRecord().state;
       },
       1,
       {}},
      {"a run a client asked for",
       [] {
         QemMirrorTask task(Host(), TaskRecord(), "", false);
         task.SetInteractive();
         task.Execute();
         return task.GetTaskRecord().state;
       },
       1, refused},
      {"a run a client asked for that never began",
       [] {
         QemMirrorTask(Host(), TaskRecord(), "", false).SetInteractive();
         return -1;
       },
       -1, refused},
  };
  Mgr().Shutdown();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.door);
    Recorder rec;
    EXPECT_EQ(c.ask(), c.state);
    Told told;
    for (const auto& e : rec.Events()) told.emplace_back(e.kind, e.param1);
    EXPECT_EQ(told, c.told);
  }
  EXPECT_TRUE(Servers().Log().empty());
}

}  // namespace
