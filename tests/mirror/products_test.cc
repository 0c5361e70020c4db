// Tests of the product downloads against the fixture update server on
// loopback: every product kind, digest checks and fail-over, damaged and
// hostile index files, cancel during a transfer, version lookup, and the
// update library's messages.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "../fixtures/fixture_server.h"
#include "engine_test_env.h"
#include "foundation/md5.h"
#include "foundation/message_ids.h"
#include "mirror/file_product.h"
#include "mirror/idx_file.h"
#include "mirror/idx_product.h"
#include "mirror/ng_product.h"
#include "platform/exception.h"
#include "platform/xml_tree.h"

namespace {

using namespace enginetest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ProductsTest : public ::testing::Test {
 protected:
  // The temp tree is emptied and rebuilt for every test, so TempFiles reflects only the current
  // test.
  ProductsTest() {
    Root();
    fs::remove_all(TempDir());
    fs::create_directories(TempDir());
    Host().SetMirrorMgr(std::make_unique<MirrorMgr>(Host()));
  }
  ~ProductsTest() override {
    Host().SetMirrorMgr(nullptr);
    // override_server_list is set back to false so that a value changed during a test does not
    // carry into the next test.
    Host().GetQemConfig().manual_set("qem", "communication", "override_server_list", "false");
  }

  MirrorMgr& Mgr() { return Host().GetMirrorMgr(); }
  // The result is dereferenced without a check, so only names in the sample catalogue may be
  // passed.
  const ProductEntry& Entry(const std::string& name) {
    return *Mgr().GetProductConfig().FindProduct(name);
  }
  // Every file below the temp tree, relative.
  std::set<std::string> TempFiles() {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(TempDir())) {
      if (e.is_regular_file()) out.insert(fs::relative(e.path(), TempDir()).string());
    }
    return out;
  }
};

TEST_F(ProductsTest, PlainFilesTakeOnlyWhatChanged) {
  FixtureServer server;
  Recorder rec;
  // Kinds keeps only the events of these four kinds, in order. The runs below differ in their last
  // kind: 12 when files were taken and 13 when nothing changed.
  const std::vector<int> results = {12, 13, 14, 16};
  {
    FileProduct p(Entry("plainfiles"), Mgr());
    p.Mirror(server.url());
    EXPECT_TRUE(p.IsUpdated());
    // A plain-files product never reports version records.
    EXPECT_TRUE(p.GetVersionInfos().empty());
  }
  EXPECT_EQ(rec.Kinds(results), (std::vector<int>{14, 16, 12, 14, 16}));
  EXPECT_EQ(TempFiles(), (std::set<std::string>{"files/plain/notes.txt",
                                                "files/plain/readme.txt"}));
  const auto readmeTime = fs::last_write_time(TempDir() + "/files/plain/readme.txt");

  rec.Clear();
  {
    FileProduct p(Entry("plainfiles"), Mgr());
    p.Mirror(server.url());
    EXPECT_FALSE(p.IsUpdated());
  }
  EXPECT_EQ(rec.Kinds(results), (std::vector<int>{14, 16, 14, 16, 13}));
  // Exactly the two product files remain, so no temporary file outlives the run.
  EXPECT_EQ(TempFiles().size(), 2u);  // no ".tmp" left
  // The unchanged second run leaves the existing file untouched, so its write time is the same as
  // after the first run.
  EXPECT_EQ(fs::last_write_time(TempDir() + "/files/plain/readme.txt"), readmeTime);

  rec.Clear();
  // The server now serves its second tree, so notes.txt must end up matching tree 2.
  server.SetGeneration(2);
  {
    FileProduct p(Entry("plainfiles"), Mgr());
    p.Mirror(server.url());
  }
  EXPECT_EQ(rec.Kinds(results), (std::vector<int>{14, 16, 14, 16, 12}));
  EXPECT_EQ(GetFileMD5Hex((TempDir() + "/files/plain/notes.txt").c_str()),
            GetFileMD5Hex((server.tree(2) + "/files/plain/notes.txt").c_str()));
  const auto events = rec.Events();
  ASSERT_FALSE(events.empty());
  // The first event names the product, then its hozid as text, then its display name.
  EXPECT_EQ(events.front().param1, "plainfiles");
  EXPECT_EQ(events.front().param2, "104");
  EXPECT_EQ(events.front().param3, "Plain Files");
}

TEST_F(ProductsTest, AFailedDownloadIsAServerFailure) {
  FixtureServer server;
  server.SetRules(R"([{"path": "files/plain/notes.txt", "status": 404}])");
  FileProduct p(Entry("plainfiles"), Mgr());
  try {
    p.Mirror(server.url());
    FAIL() << "no exception";
  } catch (const QEMException& e) {
    // A 404 surfaces as a QEMException carrying message 3136 with the path and
    // kUpdateErrHttpStatus. No file is left under the final name.
    EXPECT_EQ(std::string(e.what()),
              Msg(3136, "files/plain/notes.txt", std::to_string(kUpdateErrHttpStatus)));
  }
  EXPECT_FALSE(fs::exists(TempDir() + "/files/plain/notes.txt"));
}

TEST_F(ProductsTest, IndexProductFetchesOnlyAChangedProductFile) {
  FixtureServer server;
  Recorder rec;
  {
    IDXProduct p(Entry("prodidx"), Mgr());
    p.Mirror(server.url());
    ASSERT_EQ(p.GetVersionInfos().size(), 2u);
    EXPECT_EQ(p.GetVersionInfos()[0].name, "Version");
    EXPECT_EQ(p.GetVersionInfos()[0].value, "1.0.1");
    // The two records follow the entry's version keys in order: Version first, then the second
    // key, whose value here is 101.
    EXPECT_EQ(p.GetVersionInfos()[1].value, "101");
    EXPECT_TRUE(p.GetVersionInfos()[0].changed);
  }
  EXPECT_EQ(rec.Kinds({12, 13}), std::vector<int>{12});
  EXPECT_EQ(TempFiles(), (std::set<std::string>{"idx/prodidx.idx", "files/prodidx/prodidx_g1.bin"}));

  rec.Clear();
  // The server log is cleared so the request count below covers only the second run.
  server.ClearLog();
  {
    IDXProduct p(Entry("prodidx"), Mgr());
    p.Mirror(server.url());
    EXPECT_FALSE(p.GetVersionInfos()[0].changed);
  }
  EXPECT_EQ(rec.Kinds({12, 13}), std::vector<int>{13});
  // With an unchanged index file, the product file is not requested at all.
  EXPECT_EQ(server.CountRequests("/files/prodidx/prodidx_g1.bin"), 0);
}

TEST_F(ProductsTest, WrongChecksumOnOneServerFailsOverToTheOther) {
  FixtureServer server(2);
  Recorder rec;
  // The first request for the product file, whichever server gets it, is damaged.
  server.SetRules(R"([{"path": "files/prodidx/*", "flip": -1, "count": 1}])");
  IDXProduct p(Entry("prodidx"), Mgr());
  p.Mirror(server.url());
  EXPECT_EQ(rec.Kinds({12, 13}), (std::vector<int>{12, 12}));
  const std::string local = TempDir() + "/files/prodidx/prodidx_g1.bin";
  EXPECT_EQ(GetFileMD5Hex(local.c_str()),
            GetFileMD5Hex((server.tree(1) + "/files/prodidx/prodidx_g1.bin").c_str()));
  int fetched[2] = {0, 0};
  for (const auto& r : server.Log()) {
    if (r.path == "/files/prodidx/prodidx_g1.bin") ++fetched[r.server];
  }
  // Each server is asked once for the product file: once for the damaged copy and once after the
  // fail-over.
  EXPECT_EQ(fetched[0], 1);
  EXPECT_EQ(fetched[1], 1);
  EXPECT_TRUE(rec.Mails().empty());  // the index file's own fail-over mails nothing
}

TEST_F(ProductsTest, WrongChecksumEverywhereEndsWith3041AndNothingUnderTheFinalName) {
  FixtureServer server(2);
  server.SetRules(R"([{"path": "files/prodidx/*", "flip": -1}])");
  IDXProduct p(Entry("prodidx"), Mgr());
  try {
    p.Mirror(server.url());
    FAIL() << "no exception";
  } catch (const QEMException&) {
    FAIL() << "3041 must not fail over";
  } catch (const Exception& e) {
    // The last server's failure stands beside the give-up as its cause.
    EXPECT_EQ(std::string(e.what()),
              Msg(3041) + " " + Msg(3067, TempDir() + "/files/prodidx/prodidx_g1.bin"));
  }
  EXPECT_EQ(TempFiles(), std::set<std::string>{"idx/prodidx.idx"});
  // Both servers are tried once each before the download gives up.
  EXPECT_EQ(server.CountRequests("/files/prodidx/prodidx_g1.bin"), 2);
}

TEST_F(ProductsTest, DamagedIndexFileFailsOverThroughTheManager) {
  FixtureServer server(2);
  Recorder rec;
  // Only server 0 serves a bad checksum for the index, so one fail-over must reach an intact copy.
  server.SetRules(R"([{"path": "idx/prodidx.idx", "server": 0, "bad_checksum": true}])");
  std::vector<CURLString> servers = {server.url(1)};
  CURLString current = server.url(0);
  int attempts = 0;
  // This loop mirrors the manager's retry: each failure is passed to HandleServerError, which must
  // agree to continue and move current to the next server in the list.
  for (;;) {
    ++attempts;
    IDXProduct p(Entry("prodidx"), Mgr());
    try {
      p.Mirror(current);
      break;
    } catch (const QEMException& e) {
      EXPECT_EQ(std::string(e.what()), Msg(3067, TempDir() + "/idx/prodidx.idx"));
      ASSERT_TRUE(Mgr().HandleServerError(servers, e, current));
    }
  }
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(current.str(), server.url(1));
  // This test records kinds 3, 3, 4 and exactly one mail, of kind 3.
  EXPECT_EQ(rec.Kinds({2, 3, 4}), (std::vector<int>{3, 3, 4}));
  ASSERT_EQ(rec.Mails().size(), 1u);
  EXPECT_EQ(rec.Mails()[0].first, 3);
}

TEST_F(ProductsTest, IndexFileNamingAPathOutsideTempIsRefused) {
  FixtureServer server;
  const std::string idx = server.tree(1) + "/idx/prodidx.idx";
  // A well-sealed index file whose FILE climbs out of the temp tree.
  const std::string body = "SERVERS=" + server.url() +
                           "\n[PRODIDX]\nFILE=../../escaped.bin\nCRC=" + std::string(32, '1') +
                           "\nVERSION=1\nBUILD=1\n";
  unsigned char digest[16];
  getMD5(body, digest);
  // The body's MD5 is appended in angle brackets, so the index file passes its own digest check
  // and only the FILE path is left to refuse.
  WriteFile(idx, body + "<" + DigestToHexString(digest) + ">\n");
  IDXProduct p(Entry("prodidx"), Mgr());
  EXPECT_THROW(p.Mirror(server.url()), QEMException);
  EXPECT_FALSE(fs::exists(Root() + "/escaped.bin"));
  EXPECT_FALSE(fs::exists(Root() + "/www/escaped.bin"));
  EXPECT_FALSE(fs::exists(Root() + "/escaped.bin.tmp"));
  // The refusal happens before any request, so the escaping path is never fetched or written
  // anywhere.
  EXPECT_EQ(server.CountRequests("/escaped.bin"), 0);
}

TEST_F(ProductsTest, CancelDuringAThrottledTransferEndsPromptlyAsACancel) {
  FixtureServer server;
  // The transfer is throttled to 16384 bytes per second, so it is still running when the cancel
  // arrives.
  server.SetRules(R"([{"path": "files/big/blob.bin", "throttle_bps": 16384}])");
  // This entry is built by hand, so the test does not depend on the sample catalogue's products.
  ProductEntry entry;
  entry.name = "big";
  entry.hozid = 9;
  auto files = std::make_unique<UpdateTypeFiles>();
  files->SetParameter("file", "files/big/blob.bin");
  entry.updateType = std::move(files);
  // BeginRun and EndRun bracket the run that CancelUpdate acts on.
  Mgr().BeginRun();
  // The cancelling thread returns the moment it cancelled, for the timing check below.
  auto canceller = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(500ms);
    Mgr().CancelUpdate();
    return Clock::now();
  });
  FileProduct p(entry, Mgr());
  try {
    p.Mirror(server.url());
    ADD_FAILURE() << "no exception";
  } catch (const QEMException& e) {
    ADD_FAILURE() << "a cancel passed for a server failure: " << e.what();
  } catch (const Exception& e) {
    // A cancel must end with message 3081 as a plain Exception, not as a server failure that would
    // fail over.
    EXPECT_EQ(std::string(e.what()), Msg(3081));
  }
  const auto ended = Clock::now();
  // The ten-second bound checks that the transfer stopped soon after the cancel rather than
  // running to its end.
  EXPECT_LT(ended - canceller.get(), 10s);  // soon after the cancel, not at the transfer's end
  Mgr().EndRun();
  EXPECT_FALSE(fs::exists(TempDir() + "/files/big/blob.bin"));
}

TEST_F(ProductsTest, ProductFileUnitsMirrorAndReportVersions) {
  FixtureServer server;
  Recorder rec;
  struct Case {
    std::string product;
    std::vector<std::pair<std::string, std::string>> versions;
    std::string someFile;
  };
  const std::vector<Case> cases = {
      {"prodng", {{"Core", "2.1.0"}, {"Definitions", "1.0"}}, "ng/prodng/bin/core.bin"},
      {"prodinfo", {{"Application", "3.1"}, {"Catalogue", "1.0"}},
       "nginfo/prodinfo/files/app/main.bin"},
  };
  for (const auto& c : cases) {
    // Each product is mirrored twice. The first run reports kind 12 and records marked changed;
    // the second reports 13 with the same values unchanged.
    for (bool second : {false, true}) {
      rec.Clear();
      NGProduct p(Entry(c.product), Mgr());
      p.Mirror(server.url());
      EXPECT_EQ(rec.Kinds({12, 13}), std::vector<int>{second ? 13 : 12}) << c.product;
      ASSERT_EQ(p.GetVersionInfos().size(), c.versions.size());
      for (size_t i = 0; i < c.versions.size(); ++i) {
        EXPECT_EQ(p.GetVersionInfos()[i].name, c.versions[i].first);
        EXPECT_EQ(p.GetVersionInfos()[i].value, c.versions[i].second);
        EXPECT_EQ(p.GetVersionInfos()[i].changed, !second);
      }
      EXPECT_TRUE(fs::exists(TempDir() + "/" + c.someFile)) << c.someFile;
    }
  }
}

TEST(FindModuleVersion, LookupTable) {
  Root();
  BasicXmlTree tree("filelist");
  BasicXmlElement* module = tree.getRoot()->addChild("MODULE");
  module->addAttribute("NAME", "CORE");
  BasicXmlElement* other = module->addChild("file");
  other->addChild("name")->addAttribute("value", "other.bin");
  other->addChild("version")->addAttribute("value", "9");
  BasicXmlElement* file = module->addChild("file");
  // The element name NAME differs in case from "name" above, and this file's version is held as
  // text rather than as a value attribute.
  file->addChild("NAME")->addAttribute("value", "Core.BIN");
  file->addChild("version")->setText("2.5");
  BasicXmlTree empty("filelist");
  struct Case {
    std::string key;
    const BasicXmlTree* tree;
    std::string expected;  // "throw" for message 3086
  };
  // "#7.1" with no tree returns the text after '#'. Module, element and file names are matched
  // ignoring case, and a doubled '#' is accepted. An unknown module or file, or an empty list,
  // does not throw: the version becomes the message text. A key with no '#', or with two separate
  // '#', throws 3086 with the key.
  const std::vector<Case> cases = {
      {"#7.1", nullptr, "7.1"},
      {"core#core.bin", &tree, "2.5"},
      {"core##core.bin", &tree, "2.5"},
      {"core#missing.bin", &tree, Msg(kMsgVersionUnknown)},
      {"nomodule#core.bin", &tree, Msg(kMsgVersionUnknown)},
      {"core#core.bin", &empty, Msg(kMsgVersionListEmpty, "core#core.bin", "")},
      {"core", &tree, "throw"},
      {"a#b#c", &tree, "throw"},
  };
  for (const auto& c : cases) {
    std::string version;
    if (c.expected == "throw") {
      try {
        NGProduct::FindModuleVersion(c.key, c.tree, version);
        ADD_FAILURE() << c.key;
      } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), Msg(3086, c.key));
      }
      continue;
    }
    NGProduct::FindModuleVersion(c.key, c.tree, version);
    EXPECT_EQ(version, c.expected) << c.key;
  }
}

// The update library's log callback, with a product installed as the user.
class LibraryMessages : public ProductsTest {};

TEST_F(LibraryMessages, LevelsNumbersAndParameterCounts) {
  Recorder rec;
  UpdateCallbacks callbacks{};
  UpdateLibProduct::InitCallbacks(callbacks);
  // The library hands every callback the product of the session as its user.
  FileProduct product(Entry("plainfiles"), Mgr());
  // The callback's user argument is the product itself.
  void* const user = &product;
  const char* one[] = {"files/x", nullptr};
  const char* five[] = {"a", "b", "c", "d", "e", nullptr};
  const char* none[] = {nullptr};
  // Row outcomes: number 117 is dropped, level 6 and the debug level 1 produce no event, and the
  // remaining four calls produce one event each. Number 114 is rendered through message 10114.
  callbacks.log(2, user, 117, nullptr, one);  // dropped
  callbacks.log(6, user, 114, nullptr, one);  // unknown level: nothing
  callbacks.log(1, user, 114, nullptr, one);  // debug: logged only
  callbacks.log(3, user, 114, nullptr, five);
  callbacks.log(4, user, 114, nullptr, one);
  callbacks.log(5, user, 114, nullptr, none);
  callbacks.log(2, user, 114, nullptr, one);
  const auto events = rec.Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].kind, 3);
  EXPECT_EQ(events[0].param1, Msg(3104, "???"));
  EXPECT_EQ(events[1].kind, 2);
  EXPECT_EQ(events[1].param1, Msg(3104, Msg(10114, "files/x")));
  EXPECT_EQ(events[2].kind, 2);
  // Levels 4 and 5 both give kind 2, level 3 gives 3, and level 2 gives 4.
  EXPECT_EQ(events[3].kind, 4);
}

}  // namespace
