// Tests of the trust in the HTTP root: the layouts a local user could have
// prepared, each refused or accepted the same way when the root is about to
// be set (CheckHttpRootTrust, ValidateConfig) and at the start
// (GetHttpRoot), which makes nothing in a refused root and never remembers
// it.
#include "foundation/http_root_trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "../support/data_dir_environment.h"
#include "../support/scratch_dir.h"
#include "../support/thrown.h"
#include "../support/tree_facts.h"
#include "foundation/message_ids.h"
#include "foundation/qem_config.h"
#include "platform/basic_config.h"

namespace fs = std::filesystem;

namespace {

using testsupport::ModeOf;
using testsupport::TempDir;
using testsupport::Thrown;
using testsupport::WriteText;

// The user that owns what "another user" prepared.
constexpr uid_t kOtherUser = 65534;

// QEM_ROOT is set before anything asks for it; its data directory holds the
// index page that the root's set-up copies.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new testsupport::DataDirEnvironment("<html>index</html>"));

class HttpRootTrustTest : public ::testing::Test {
 protected:
  std::string At(const std::string& rel) const { return base_.File(rel); }
  // A folder (and its missing parents, root's and 0755) with `mode` and owner.
  void Dir(const std::string& rel, mode_t mode = 0755, uid_t owner = 0) const {
    fs::create_directories(At(rel));
    ASSERT_EQ(chmod(At(rel).c_str(), mode), 0);
    ASSERT_EQ(chown(At(rel).c_str(), owner, owner), 0);
  }
  void Link(const std::string& rel, const std::string& target, uid_t owner = 0) const {
    fs::create_symlink(target, At(rel));
    ASSERT_EQ(lchown(At(rel).c_str(), owner, owner), 0);
  }

  TempDir base_{"/dev/shm"};
};

// The layouts of the root that another local user could have prepared, and
// the daemon's own: every door that sets or uses the root agrees on each.
TEST_F(HttpRootTrustTest, EveryDoorRefusesARootOthersCouldChangeAndAcceptsTheRest) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
    const char* root;     // below the scratch folder
    const char* problem;  // the reason named, or null when accepted
  };
  const std::string secret = At("secret");
  const Case cases[] = {
      {"root's folders all the way", [&] { Dir("srv/www"); }, "srv/www", nullptr},
      {"a root not made yet, below root's folders", [&] { Dir("srv"); }, "srv/new/www", nullptr},
      {"under a folder others may write to", [&] { Dir("open", 0777); }, "open/www",
       "open may be written by others (mode 0777)"},
      {"under a folder its group may write to", [&] { Dir("group", 0775); }, "group/www",
       "group may be written by others (mode 0775)"},
      {"under another user's folder", [&] { Dir("user", 0755, kOtherUser); }, "user/www",
       "user belongs to user 65534"},
      {"the root another user's", [&] { Dir("srv/www", 0755, kOtherUser); }, "srv/www",
       "www belongs to user 65534"},
      {"the root writable by others, sticky or not", [&] { Dir("srv/www", 01777); }, "srv/www",
       "www may be written by others (mode 1777)"},
      {"in a sticky folder, the entry another user's",
       [&] {
         Dir("tmp", 01777);
         Dir("tmp/pre", 0755, kOtherUser);
         Dir("secret", 0700);
         Link("tmp/pre/release", secret, kOtherUser);
       },
       "tmp/pre", "pre belongs to user 65534 and lies in"},
      {"in a sticky folder, the entry root's",
       [&] {
         Dir("tmp", 01777);
         Dir("tmp/pre");
       },
       "tmp/pre", nullptr},
      {"in a sticky folder, the root not made yet", [&] { Dir("tmp", 01777); }, "tmp/fresh",
       nullptr},
      {"a tree that is a symbolic link",
       [&] {
         Dir("srv/www");
         Dir("secret", 0700);
         Link("srv/www/release", secret);
       },
       "srv/www", "release is a symbolic link"},
      {"a tree of another user", [&] { Dir("srv/www/test", 0755, kOtherUser); }, "srv/www",
       "test belongs to user 65534"},
      {"a tree others may write to", [&] { Dir("srv/www/temp", 0777); }, "srv/www",
       "temp may be written by others (mode 0777)"},
      {"a link above the root in root's folder",
       [&] {
         Dir("real/www");
         Link("alias", "real");
       },
       "alias/www", nullptr},
      {"a link that climbs, in root's folder",
       [&] {
         Dir("real/www");
         Dir("srv");
         Link("srv/up", "../real");
       },
       "srv/up/www", nullptr},
      {"a link above the root that another user put into a sticky folder",
       [&] {
         Dir("tmp", 01777);
         Dir("real/www");
         Link("tmp/alias", At("real"), kOtherUser);
       },
       "tmp/alias/www", "alias belongs to user 65534 and lies in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(base_.path());
    fs::create_directories(base_.path());
    c.prepare();
    const std::string root = At(c.root);
    const auto expectOutcome = [&](const std::pair<int, std::string>& thrown) {
      if (c.problem == nullptr) {
        EXPECT_EQ(thrown.second, "");
        return;
      }
      EXPECT_EQ(thrown.first, static_cast<int>(kMsgHttpRootUntrusted)) << thrown.second;
      EXPECT_NE(thrown.second.find(root), std::string::npos) << thrown.second;
      EXPECT_NE(thrown.second.find(c.problem), std::string::npos) << thrown.second;
    };

    // Set by the command line or setConfig: judged, nothing made.
    expectOutcome(Thrown([&] { CheckHttpRootTrust(root); }));
    BasicConfig candidate;
    candidate.manual_set("qem", "communication", "http_server_port", "8080");
    candidate.manual_set("qem", "communication", "http_server_port_test", "8081");
    candidate.manual_set("qem", "communication", "http_server_root", root);
    expectOutcome(Thrown([&] { QemConfig::ValidateConfig(candidate); }));

    // The start, under a umask that would open everything it makes.
    QemConfig config(At("qem.conf"));
    config.manual_set("qem", "communication", "http_server_root", root);
    const mode_t old = umask(0);
    const auto started = Thrown([&] { config.GetHttpRoot(); });
    umask(old);
    expectOutcome(started);
    if (c.problem != nullptr) {
      // Refused before anything was made, and never remembered.
      expectOutcome(Thrown([&] { config.GetHttpRoot(); }));
      EXPECT_FALSE(fs::exists(root + "/backup"));
      EXPECT_TRUE(!fs::exists(secret) || fs::is_empty(secret)) << "written through a link";
      continue;
    }
    for (const std::string& dir : {root, root + "/release", root + "/test", root + "/temp"}) {
      EXPECT_EQ(ModeOf(dir), 0755u) << dir;
    }
    EXPECT_EQ(ModeOf(root + "/release/index.htm") & 022, 0u);
  }
}

// The command line's check names the option, and a value that is no clean
// absolute path is refused by the same check.
TEST_F(HttpRootTrustTest, AnUncleanRootIsRefusedAsSuch) {
  for (const char* root : {"", "relative/www", "/", "/srv/../etc"}) {
    const auto [code, text] = Thrown([&] { CheckHttpRootTrust(root); });
    EXPECT_NE(text.find("absolute"), std::string::npos) << root << ": " << text;
    EXPECT_NE(code, 0) << root;
  }
}

}  // namespace
