// End-to-end tests of what another local user could have planted in the
// trees below the HTTP root, against the fixture update server and the
// daemon's own listeners: symbolic links are never followed by a run (a
// logged refusal, or replaced by the run's own file) nor served, files that
// are not the daemon's own are never published, and a run under umask 000
// leaves nothing that others could write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "../fixtures/fixture_server.h"
#include "../http/http_test_client.h"
#include "../support/scratch_dir.h"
#include "../support/tree_facts.h"
#include "engine_test_env.h"
#include "http/http_session_factory.h"
#include "platform/logger.h"

namespace {

using namespace enginetest;
using testsupport::Listing;
using testsupport::ReadAll;
using testsupport::StatOf;

// engine_test_env.h carries a weak stand-in of MirrorMgr::Update; naming a
// function of the update run's own object file links the real one.
[[maybe_unused]] void (MirrorMgr::*const kLinkUpdateRun)(bool) = &MirrorMgr::ReportRun;

// The user that owns what "another user" planted.
constexpr uid_t kOtherUser = 65534;

FixtureServer& Servers() {
  static FixtureServer servers(1);
  return servers;
}

class PlantedEntriesTest : public ::testing::Test {
 protected:
  PlantedEntriesTest() {
    Root();
    Servers().ClearRules();
    Servers().SetGeneration(1);
    QemConfig& config = Host().GetQemConfig();
    config.manual_set("qem", "communication", "http_server_list_orig", Servers().url(0));
    config.manual_set("qem", "communication", "http_server_ip", "127.0.0.1");
    config.manual_set("qem", "communication", "http_server_port", "0");
    config.manual_set("qem", "communication", "http_server_port_test", "0");
    for (const char* tree : {"temp", "release", "test"}) {
      fs::remove_all(Www(tree));
      fs::create_directories(Www(tree));
    }
    fs::remove(Root() + "/etc/orvex/mirrorconfig.xml");
    // A root-only folder beside the root with a key, as in the report.
    fs::create_directories(outside_);
    fs::permissions(outside_, fs::perms::owner_all);
    WriteFile(outside_ + "/key.pem", "ROOT-ONLY KEY");
    CQXLogger::instance().Open(log_, CQXLoggerConfiguration(kLogDebug));
    Host().StartHttpServers();
    Host().SetMirrorMgr(std::make_unique<MirrorMgr>(Host()));
    for (const char* product : {"plainfiles", "prodidx", "prodinfo", "prodng"}) {
      Host().GetMirrorMgr().GetMirrorConfig().AddProduct(product);
    }
  }
  ~PlantedEntriesTest() override {
    Host().SetMirrorMgr(nullptr);
    Host().StopHttpServers();
    CQXLogger::instance().Close();
    fs::remove_all(outside_);
  }

  static std::string Www(const std::string& rel) { return Root() + "/www/" + rel; }

  // Runs an update; false when it did not succeed (a thrown failure too).
  bool Run() {
    bool ok = false;
    try {
      Host().GetMirrorMgr().Update(ok, "", false);
    } catch (const Exception&) {
      return false;
    }
    return ok;
  }

  // What the release listener answers for `path`: the status line's code.
  static std::string Served(const std::string& path) {
    http_test::TestClient client(Host().GetReleaseHttpServer()->GetPort());
    std::string header;
    std::string body;
    if (!client.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n") ||
        !client.ReadReply(header, body)) {
      return "no reply";
    }
    return header.substr(9, 3);
  }

  std::string Log() const { return ReadAll(log_); }

  testsupport::TempDir scratch_;
  const std::string outside_ = Root() + "/outside";
  const std::string log_ = scratch_.File("qem.log");
};

// Links planted where a run writes: the run refuses to go through them (a
// failed run with the refusal in the log), or replaces a link standing where
// a file of its own belongs; the folder the links point to never changes, and
// the listener never serves what a link points to.
TEST_F(PlantedEntriesTest, ARunNeverWritesThroughAPlantedLinkAndTheListenerNeverServesOne) {
  struct Case {
    const char* what;
    std::function<void()> plant;
    bool runs;  // the run succeeds (the link was replaced by the run's own file)
  };
  const Case cases[] = {
      {"temp's folder of the plain files is a link",
       [&] { fs::create_directory_symlink(outside_, Www("temp/files")); }, false},
      {"temp's folder of a product-file unit is a link",
       [&] { fs::create_directory_symlink(outside_, Www("temp/ng")); }, false},
      {"the release tree's folder of the plain files is a link",
       [&] { fs::create_directory_symlink(outside_, Www("release/files")); }, false},
      {"the master index in the release tree is a link",
       [&] {
         fs::create_directories(Www("release/idx"));
         fs::create_symlink(outside_ + "/key.pem", Www("release/idx/master.idx"));
       },
       false},
      {"the master index in temp is a link",
       [&] {
         fs::create_directories(Www("temp/idx"));
         fs::create_symlink(outside_ + "/key.pem", Www("temp/idx/master.idx"));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* tree : {"temp", "release"}) {
      fs::remove_all(Www(tree));
      fs::create_directories(Www(tree));
    }
    fs::remove(Root() + "/etc/orvex/mirrorconfig.xml");
    c.plant();
    const auto before = Listing(outside_);
    const size_t logged = Log().size();
    EXPECT_EQ(Run(), c.runs);
    EXPECT_EQ(Listing(outside_), before);
    if (!c.runs) {
      EXPECT_NE(Log().find("a symbolic link is on the way", logged), std::string::npos);
    } else {
      EXPECT_FALSE(fs::is_symlink(Www("temp/idx/master.idx")));
      EXPECT_EQ(ReadAll(Www("release/idx/master.idx")),
                ReadAll(Servers().tree(1) + "/idx/master.idx"));
    }
  }

  // Links in the served tree, to a file and as a folder on the way.
  fs::create_symlink(outside_ + "/key.pem", Www("release/key.pem"));
  fs::create_directory_symlink(outside_, Www("release/keys"));
  EXPECT_EQ(Served("/key.pem"), "404");
  EXPECT_EQ(Served("/keys/key.pem"), "404");
  EXPECT_EQ(Served("/files/plain/readme.txt"), "200");
}

// Files another user put into temp (or that others may write) are never
// served: one the run does not know stays unpublished with a warning, and
// one in the place of a listed file is replaced by the run's own download.
TEST_F(PlantedEntriesTest, FilesThatAreNotTheDaemonsOwnAreNeverPublished) {
  const auto plant = [](const std::string& path, const std::string& text, uid_t owner) {
    WriteFile(path, text);
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  };
  const std::string readme = "files/plain/readme.txt";
  plant(Www("temp/files/plain/extra.txt"), "another user's", kOtherUser);
  plant(Www("temp/files/plain/ours-but-open.txt"), "anyone may write me", geteuid());
  plant(Www("temp/" + readme), ReadAll(Servers().tree(1) + "/" + readme), kOtherUser);
  const ino_t planted = StatOf(Www("temp/" + readme)).st_ino;

  EXPECT_TRUE(Run());
  EXPECT_FALSE(fs::exists(Www("release/files/plain/extra.txt")));
  EXPECT_FALSE(fs::exists(Www("release/files/plain/ours-but-open.txt")));
  EXPECT_NE(Log().find("Not published: " + Www("temp/files/plain/extra.txt")), std::string::npos);
  const struct stat published = StatOf(Www("release/" + readme));
  EXPECT_NE(published.st_ino, planted);
  EXPECT_EQ(published.st_uid, geteuid());
  EXPECT_EQ(published.st_mode & 022, 0u);
  EXPECT_EQ(ReadAll(Www("release/" + readme)), ReadAll(Servers().tree(1) + "/" + readme));
}

// The foreground run may inherit umask 000: every folder and file the run
// makes below the root still has its mode from the code.
TEST_F(PlantedEntriesTest, ARunUnderUmask000LeavesNothingWritableByOthers) {
  const mode_t old = umask(0);
  const bool ran = Run();
  umask(old);
  ASSERT_TRUE(ran);
  ASSERT_TRUE(fs::exists(Www("release/ng/prodng/bin/core.bin")));
  for (const auto& entry : fs::recursive_directory_iterator(Root() + "/www")) {
    const struct stat st = StatOf(entry.path().string());
    EXPECT_EQ(st.st_mode & 022, 0u) << entry.path();
  }
}

}  // namespace
