// Tests of the publication of "temp" into a served tree: what is copied, in
// which order, failure without half-published state, the gate held only for
// the renames, and clients that poll the tree over HTTP while it changes.
#include "mirror/publisher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "../http/http_test_client.h"
#include "../support/eventually.h"
#include "../support/occurrences.h"
#include "../support/scratch_dir.h"
#include "foundation/msg_table.h"
#include "http/http_session_factory.h"
#include "mirror/publication_record.h"
#include "platform/exception.h"
#include "platform/file_util.h"
#include "platform/logger.h"
#include "platform/swmr_guard.h"

namespace fs = std::filesystem;
using http_test::TempDir;
using http_test::TestClient;
using http_test::WriteFile;

namespace {

using testsupport::ReadAll;

void SetTime(const std::string& path, time_t t) {
  utimbuf times{t, t};
  ASSERT_EQ(utime(path.c_str(), &times), 0) << path;
}

time_t MTime(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mtime;
}

// Every regular file below `tree`, relative, with its content.
std::map<std::string, std::string> Snapshot(const std::string& tree) {
  std::map<std::string, std::string> out;
  if (!fs::exists(tree)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    if (entry.is_regular_file()) {
      out[fs::relative(entry.path(), tree).string()] = ReadAll(entry.path().string());
    }
  }
  return out;
}

class PublisherTest : public ::testing::Test {
 protected:
  PublisherTest() {
    if (!g_msgTable.IsLoaded()) g_msgTable.Init(QEM_BIN_DIR "/qem_msg.qxr");
  }

  std::string Src(const std::string& rel) const { return dir_.path() + "/temp/" + rel; }
  std::string Dst(const std::string& rel) const { return dir_.path() + "/release/" + rel; }
  std::string source() const { return dir_.path() + "/temp"; }
  std::string target() const { return dir_.path() + "/release"; }

  // Replaces a file of the source tree the way the update run's writers do:
  // a new file renamed over the old one, never a write in place (a
  // published file may be the very file of the source tree).
  void Put(const std::string& rel, const std::string& content, time_t t) {
    WriteFile(Src(rel) + ".new", content);
    SetTime(Src(rel) + ".new", t);
    fs::rename(Src(rel) + ".new", Src(rel));
  }

  static Publisher::Settings Fast() {
    Publisher::Settings s;
    s.busyWait = std::chrono::milliseconds(1);
    return s;
  }
  std::string RecordPath() const { return dir_.path() + "/publication.record"; }
  // A publication of the source into the target, with short busy waits.
  Publisher Make(CQXSWMRGuard* gate = nullptr) const {
    return Publisher(source(), target(), gate, RecordPath(), Fast());
  }

  TempDir dir_;
};

TEST_F(PublisherTest, CopiesWhatDiffersInTimeOrSizeAndKeepsTheSourceTime) {
  struct Case {
    const char* name;
    const char* source;
    time_t sourceTime;
    const char* target;  // nullptr: the target lacks the file
    time_t targetTime;
    bool copied;
  };
  const Case cases[] = {
      {.name = "missing", .source = "new", .sourceTime = 1000, .target = nullptr, .targetTime = 0,
       .copied = true},
      {.name = "same time and size", .source = "abc", .sourceTime = 1000, .target = "xyz",
       .targetTime = 1000, .copied = false},
      {.name = "newer source", .source = "abc", .sourceTime = 2000, .target = "xyz",
       .targetTime = 1000, .copied = true},
      {.name = "older source", .source = "abc", .sourceTime = 500, .target = "xyz",
       .targetTime = 1000, .copied = true},
      {.name = "same time, other size", .source = "abcd", .sourceTime = 1000, .target = "xyz",
       .targetTime = 1000, .copied = true},
  };
  for (const Case& c : cases) {
    const std::string rel = std::string("sub/deeper/") + c.name;
    Put(rel, c.source, c.sourceTime);
    if (c.target != nullptr) {
      WriteFile(Dst(rel), c.target);
      SetTime(Dst(rel), c.targetTime);
    }
  }
  Make().Publish();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = std::string("sub/deeper/") + c.name;
    EXPECT_EQ(ReadAll(Dst(rel)), c.copied ? c.source : c.target);
    EXPECT_EQ(MTime(Dst(rel)), c.copied ? c.sourceTime : c.targetTime);
  }
  // A second publication finds nothing to do.
  EXPECT_TRUE(Make().Publish().empty());
}

TEST_F(PublisherTest, AMissingTargetIsCreatedWithEverySubdirectory) {
  fs::create_directories(Src("empty/inner"));
  Put("files/one.txt", "1", 1000);
  fs::remove_all(target());
  Make().Publish();
  EXPECT_TRUE(fs::is_directory(Dst("empty/inner")));
  EXPECT_EQ(ReadAll(Dst("files/one.txt")), "1");
}

TEST_F(PublisherTest, NeverPublishesWorkFilesAndKeepsTargetOnlyFiles) {
  Put("files/a.bin", "a", 1000);
  Put("files/a.bin.tmp", "partial download", 1000);
  Put("idx/p.idx.patched", "rewrite in progress", 1000);
  Put("ng/core.bin.qemtmp.AbC123", "half a copy", 1000);
  WriteFile(Dst("only/in/target.txt"), "kept");
  WriteFile(Dst("files/b.bin.qemtmp.pub"), "stale staging copy");
  WriteFile(Dst("files/c.bin.qemtmp.x1Y2z3"), "stale copy");

  const auto published = Make().Publish();
  EXPECT_EQ(published, std::vector<std::string>{"files/a.bin"});
  const auto tree = Snapshot(target());
  EXPECT_EQ(tree, (std::map<std::string, std::string>{{"files/a.bin", "a"},
                                                      {"only/in/target.txt", "kept"}}));
}

TEST_F(PublisherTest, IndexesGoAfterTheirFilesAndTheMasterIndexLast) {
  Put("idx/master.idx", "m", 1000);
  Put("idx/prod.idx", "i", 1000);
  Put("idx/zzz.bin", "z", 1000);
  Put("ng/prodng/PRODUCT.IDX", "p", 1000);
  Put("ng/prodng/bin/core.bin", "c", 1000);
  Put("nginfo/info.xml", "x", 1000);
  Put("nginfo/files/app.bin", "b", 1000);
  Publisher publisher = Make();
  publisher.AddLateFile("nginfo/info.xml");
  EXPECT_EQ(publisher.Publish(),
            (std::vector<std::string>{
                "idx/zzz.bin", "ng/prodng/bin/core.bin", "nginfo/files/app.bin", "idx/prod.idx",
                "ng/prodng/PRODUCT.IDX", "nginfo/info.xml", "idx/master.idx"}));
}

TEST_F(PublisherTest, AFailedCopyPublishesNothingAndLeavesNoStagedFile) {
  Put("a/first.bin", "new first", 2000);
  Put("b/second.bin", "new second", 2000);
  Put("idx/master.idx", "new master", 2000);
  WriteFile(Dst("a/first.bin"), "old first");
  SetTime(Dst("a/first.bin"), 1000);
  // "b" is a file in the target: the directory for second.bin cannot exist.
  WriteFile(Dst("b"), "in the way");
  // Many more files, so that other copies are under way when that one fails.
  for (int i = 0; i < 200; ++i) Put("c/f" + std::to_string(i), "file " + std::to_string(i), 2000);

  try {
    Make().Publish();
    FAIL() << "publication succeeded";
  } catch (const Exception& e) {
    EXPECT_EQ(e.code(), -1);
  }
  EXPECT_EQ(Snapshot(target()), (std::map<std::string, std::string>{{"a/first.bin", "old first"},
                                                                    {"b", "in the way"}}));
  EXPECT_TRUE(Snapshot(target() + ".publishing").empty());
}

// A rename refused half-way (a folder in the place of a file): the files
// renamed before it stay, the record and the rest of the staged files stay
// with them, and the state is not written. Finishing (once the folder is
// gone) renames the rest in order, names with any byte included, writes the
// state and removes record and staging tree; a target someone changed
// meanwhile does not stop the others; finishing again does nothing.
TEST_F(PublisherTest, ARefusedRenameIsFinishedFromItsRecord) {
  const std::string odd = "odd/line\nbreak %41 \xE9\x01.bin";
  std::map<std::string, std::string> expected;
  for (const std::string rel :
       {"a/f1", "a/f2", "a/f3", "a/f4", odd.c_str(), "idx/p.idx", "idx/master.idx"}) {
    Put(rel, "new " + rel, 2000);
    expected[rel] = "new " + rel;
  }
  WriteFile(Dst("a/f3/in/the/way"), "x");
  const std::string state = dir_.path() + "/state.xml";
  WriteFile(state, "old state");
  Publisher publisher = Make();
  publisher.SetState(state, "new state");
  try {
    publisher.Publish();
    FAIL() << "publication succeeded";
  } catch (const Exception& e) {
    EXPECT_EQ(e.code(), -1);
    EXPECT_NE(std::string(e.what()).find("stopped after 2 of 7 files"), std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("stays recorded"), std::string::npos) << e.what();
  }
  EXPECT_EQ(ReadAll(Dst("a/f2")), "new a/f2");
  EXPECT_FALSE(fs::exists(Dst("idx/master.idx")));
  EXPECT_EQ(ReadAll(state), "old state");
  EXPECT_TRUE(fs::exists(RecordPath()));
  EXPECT_EQ(ReadAll(target() + ".publishing/" + odd), "new " + odd);

  fs::remove_all(Dst("a/f3"));
  WriteFile(Dst("a/f1"), "changed by someone");
  EXPECT_EQ(Publisher::FinishRecorded(RecordPath(), state, target(), nullptr),
            Publisher::Recorded::kFinished);
  expected["a/f1"] = "changed by someone";
  EXPECT_EQ(Snapshot(target()), expected);
  EXPECT_EQ(ReadAll(state), "new state");
  EXPECT_FALSE(fs::exists(RecordPath()));
  EXPECT_FALSE(fs::exists(target() + ".publishing"));

  EXPECT_EQ(Publisher::FinishRecorded(RecordPath(), state, target(), nullptr),
            Publisher::Recorded::kNone);
  EXPECT_EQ(Snapshot(target()), expected);
  EXPECT_EQ(ReadAll(state), "new state");
}

// A record that is not whole (cut short, changed), or that names a file out
// of its tree, is removed unused: nothing is renamed, the state is not
// written, and its staging tree goes.
TEST_F(PublisherTest, ARecordNotWholeOrCleanIsDroppedUnused) {
  const std::string state = dir_.path() + "/state.xml";
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> damage;
  };
  const Case cases[] = {
      {"cut short", [](const std::string& text) { return text.substr(0, text.size() / 2); }},
      {"a byte changed",
       [](const std::string& text) {
         std::string changed = text;
         changed[changed.find("staged.bin")] = 'X';
         return changed;
       }},
      {"a file out of its tree, resealed",
       [this](const std::string&) {
         PublicationRecord forged;
         forged.target = target();
         forged.files = {{"../outside.bin", 6, 0}};
         forged.state = "forged state";
         return forged.Encode();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(state, "old state");
    WriteFile(target() + ".publishing/staged.bin", "staged");
    PublicationRecord record;
    record.target = target();
    record.files = {{"staged.bin", 6, 0}};
    record.state = "new state";
    WriteFile(RecordPath(), c.damage(record.Encode()));
    EXPECT_EQ(Publisher::FinishRecorded(RecordPath(), state, target(), nullptr),
              Publisher::Recorded::kDropped);
    EXPECT_FALSE(fs::exists(Dst("staged.bin")));
    EXPECT_EQ(ReadAll(state), "old state");
    EXPECT_FALSE(fs::exists(RecordPath()));
    EXPECT_FALSE(fs::exists(target() + ".publishing"));
  }
}

// A whole record whose tree is not the one the caller's state describes
// (forged, or left by another root or test mode) is removed with one
// warning: nothing is renamed into any tree, the state is not written, and
// of everything around the tree only the staging trees of the tree and of
// its neighbour in the same root go; a record whose tree is no clean
// absolute path is refused as not clean.
TEST_F(PublisherTest, ARecordOfAnotherTreeRenamesNothingAndTouchesNothingOutsideTheRoot) {
  const std::string root = dir_.path() + "/root";
  const std::string tree = root + "/release";
  const std::string state = dir_.path() + "/state.xml";
  struct Case {
    const char* name;
    std::string target;  // what the record names
    std::string staged;  // where its file is staged (links resolved)
    Publisher::Recorded found;
    std::vector<std::string> gone;  // staging trees removed besides the tree's own
  };
  const Case cases[] = {
      {"a tree of another root",
       dir_.path() + "/other/release",
       dir_.path() + "/other/release.publishing",
       Publisher::Recorded::kNotFollowed,
       {}},
      {"the root itself", root, root + ".publishing", Publisher::Recorded::kNotFollowed, {}},
      {"the tree of the other test mode",
       root + "/test",
       root + "/test.publishing",
       Publisher::Recorded::kNotFollowed,
       {root + "/test.publishing"}},
      {"the tree through a link",
       dir_.path() + "/link/release",
       tree + ".publishing",
       Publisher::Recorded::kNotFollowed,
       {}},
      {"a relative path", "root/release", tree + ".publishing", Publisher::Recorded::kDropped, {}},
      {"a path through \"..\"",
       root + "/test/../release",
       tree + ".publishing",
       Publisher::Recorded::kDropped,
       {}},
  };
  fs::create_directory_symlink(root, dir_.path() + "/link");
  for (const char* served : {"/root/release", "/root/test", "/other/release"}) {
    WriteFile(dir_.path() + served + "/f.bin", std::string("old in ") + served);
  }
  TempDir logDir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(state, "old state");
    WriteFile(tree + ".publishing/left.bin", "left by a cut-short publication");
    WriteFile(c.staged + "/f.bin", "staged");
    FileStamp stamp;
    ASSERT_TRUE(GetFileStamp(c.staged + "/f.bin", stamp));
    PublicationRecord record;
    record.target = c.target;
    record.files = {{"f.bin", stamp.size, stamp.modifiedNs}};
    record.state = "new state";
    WriteFile(RecordPath(), record.Encode());
    std::map<std::string, std::string> expected = Snapshot(dir_.path());
    std::erase_if(expected, [&](const auto& entry) {
      const std::string path = dir_.path() + "/" + entry.first;
      bool drop = path == RecordPath() || path.rfind(tree + ".publishing/", 0) == 0;
      for (const std::string& gone : c.gone) drop = drop || path.rfind(gone + "/", 0) == 0;
      return drop;
    });

    const std::string log = logDir.path() + "/" + std::to_string(&c - cases) + ".log";
    CQXLogger::instance().Open(log, CQXLoggerConfiguration(kLogDebug));
    const Publisher::Recorded found = Publisher::FinishRecorded(RecordPath(), state, tree, nullptr);
    CQXLogger::instance().Close();
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(Snapshot(dir_.path()), expected);
    EXPECT_EQ(testsupport::Occurrences(ReadAll(log), "was removed without finishing it"), 1)
        << ReadAll(log);
    if (c.found == Publisher::Recorded::kNotFollowed) {
      EXPECT_NE(ReadAll(log).find("names the tree " + c.target +
                                  ", and the mirror state "
                                  "describes " +
                                  tree),
                std::string::npos)
          << ReadAll(log);
    }
    fs::remove_all(c.staged);
  }
}

TEST_F(PublisherTest, TheGateIsClosedOnlyForTheRenames) {
  Put("big/one.bin", std::string(4 << 20, 'x'), 1000);
  Put("idx/master.idx", "m", 1000);
  CQXSWMRGuard gate;
  // A reader inside the tree: the copies must go on, the renames must wait.
  ASSERT_TRUE(gate.LockRead());
  std::atomic<bool> done{false};
  std::thread publisher([&] {
    Make(&gate).Publish();
    done = true;
  });
  // The copies run side by side: wait until both are staged.
  const std::string staged = target() + ".publishing/idx/master.idx";
  const std::string stagedBig = target() + ".publishing/big/one.bin";
  testsupport::Eventually([&] { return fs::exists(staged) && fs::exists(stagedBig); });
  EXPECT_TRUE(fs::exists(stagedBig));
  EXPECT_TRUE(fs::exists(staged));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done);
  EXPECT_FALSE(fs::exists(Dst("idx/master.idx")));
  gate.UnlockRead();
  publisher.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(ReadAll(Dst("idx/master.idx")), "m");
  EXPECT_FALSE(fs::exists(staged));
}

// Clients download every file of the tree over HTTP again and again while
// generations are published into it; each reply must be a whole file of one
// generation, never short, mixed or missing.
TEST_F(PublisherTest, PollingClientsNeverSeeAShortMixedOrMissingFile) {
  const std::vector<std::string> files = {"files/a.bin", "files/b.bin", "ng/core.bin",
                                          "idx/prod.idx", "idx/master.idx"};
  auto content = [](const std::string& rel, int generation) {
    const size_t size = 100000 + 37 * rel.size() + 5000 * generation;
    std::string text(size, static_cast<char>('a' + generation));
    text.replace(0, rel.size(), rel);
    return text;
  };
  for (const std::string& rel : files) Put(rel, content(rel, 0), 1000);
  fs::create_directories(target());
  Make().Publish();

  HttpSessionFactory server("127.0.0.1", 0, 20, target(), "HTTP-Server (Test)");
  server.Start();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int> replies{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      while (!stop) {
        TestClient client(server.GetPort());
        for (const std::string& rel : files) {
          std::string header;
          std::string body;
          if (!client.Send("GET /" + rel + " HTTP/1.1\r\nHost: x\r\n\r\n") ||
              !client.ReadReply(header, body) || header.rfind("HTTP/1.1 200", 0) != 0) {
            ++bad;
            break;
          }
          bool known = false;
          for (int g = 0; g < 4; ++g) known = known || body == content(rel, g);
          if (!known) ++bad;
          ++replies;
        }
      }
    });
  }
  for (int generation = 1; generation < 4; ++generation) {
    for (const std::string& rel : files) Put(rel, content(rel, generation), 1000 + generation);
    Make(&server.GetRequestGate()).Publish();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  for (std::thread& t : clients) t.join();
  server.Stop(-1);
  EXPECT_EQ(bad, 0);
  EXPECT_GT(replies, 0);
  for (const std::string& rel : files) EXPECT_EQ(ReadAll(Dst(rel)), content(rel, 3)) << rel;
}

}  // namespace
