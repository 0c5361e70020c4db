// Tests of the confined trees: opening below a folder without links or
// escapes (openat2 and the component walk that stands in for it), every file
// helper refusing to reach through a link planted below a confined tree, and
// the modes of what the helpers make under any umask.
#include "platform/confined_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "../support/open_descriptors.h"
#include "../support/scratch_dir.h"
#include "../support/tree_facts.h"
#include "platform/atomic_file_writer.h"
#include "platform/exception.h"
#include "platform/file_flush.h"
#include "platform/file_io.h"
#include "platform/file_util.h"
#include "platform/rename_exchange.h"
#include "platform/simple_file.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Listing;
using testsupport::ModeOf;
using testsupport::ReadAll;
using testsupport::WriteText;

// A tree with a file in a folder and three links planted in it: to a folder
// outside, to a file outside, and one that climbs out relatively; beside it
// the outside folder with what a link must never expose or let change.
class PlantedTree : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tree_ + "/sub");
    fs::create_directories(outside_ + "/inner");
    WriteText(tree_ + "/sub/file.txt", "inside");
    WriteText(outside_ + "/secret.txt", "precious");
    WriteText(outside_ + "/inner/deep.txt", "precious too");
    WriteText(scratch_.File("source.txt"), "from beside the tree");
    fs::create_directory_symlink(outside_, tree_ + "/dirlink");
    fs::create_symlink(outside_ + "/secret.txt", tree_ + "/filelink");
    fs::create_directory_symlink("../../outside", tree_ + "/sub/uplink");
  }
  void TearDown() override { UseComponentWalkForTest(false); }

  void Confine() { ConfineTree(tree_, UniqueFd(open(tree_.c_str(), O_PATH | O_DIRECTORY))); }
  std::string In(const std::string& rel) const { return tree_ + "/" + rel; }

  testsupport::TempDir scratch_;
  const std::string tree_ = scratch_.File("tree");
  const std::string outside_ = scratch_.File("outside");
};

// How the helpers resolve paths in a run of the tests below.
struct Resolution {
  bool walk;  // the component walk instead of openat2
  bool keep;  // folders kept open (FolderCacheScope)
};

// The planted tree with openat2 and with the component walk, each with the
// folders resolved afresh for every call and kept open for the whole test.
class ConfinedTreeTest : public PlantedTree, public ::testing::WithParamInterface<Resolution> {
 protected:
  void SetUp() override {
    UseComponentWalkForTest(GetParam().walk);
    if (GetParam().keep) keep_.emplace();
    PlantedTree::SetUp();
  }

  std::optional<FolderCacheScope> keep_;
};

INSTANTIATE_TEST_SUITE_P(Resolution, ConfinedTreeTest,
                         ::testing::Values(Resolution{false, false}, Resolution{true, false},
                                           Resolution{false, true}, Resolution{true, true}),
                         [](const ::testing::TestParamInfo<Resolution>& param) {
                           return std::string(param.param.walk ? "ComponentWalk" : "Openat2") +
                                  (param.param.keep ? "FoldersKept" : "");
                         });

// True when this kernel lets the process call openat2 at all.
bool HasOpenat2() {
  struct open_how how {};
  how.flags = O_PATH | O_CLOEXEC;
  const long fd = syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how);
  if (fd < 0) return false;
  close(static_cast<int>(fd));
  return true;
}

// What one route made of a path: the errno value, or the file it opened.
struct Outcome {
  int error = 0;
  dev_t device = 0;
  ino_t inode = 0;
  std::string content;  // of a regular file opened for reading
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << "{error " << o.error << ", inode " << o.inode << ", \"" << o.content << "\"}";
}

// One table of paths, each resolved by openat2 and by the component walk
// that stands in for it where openat2 is missing or filtered: both give the
// answer the table expects, and the same file when they open one. Neither
// follows a link or leaves the folder; a last component followed by "/" or
// "/." must be a folder, and ".." that stays inside is resolved.
TEST_F(PlantedTree, OpenBeneathResolvesEveryPathAlikeOnBothRoutes) {
  if (!HasOpenat2()) GTEST_SKIP() << "openat2 is missing or filtered here: only the walk runs";
  struct Case {
    std::string relative;
    int flags;
    int error;            // 0: opened
    const char* content;  // what a file opened for reading holds
  };
  const std::string longName(NAME_MAX + 1, 'n');
  std::string longPath;
  while (longPath.size() < PATH_MAX) longPath += "sub/../";
  const Case cases[] = {
      {"sub/file.txt", O_RDONLY, 0, "inside"},
      {"sub//file.txt", O_RDONLY, 0, "inside"},
      {"./sub/./file.txt", O_RDONLY, 0, "inside"},
      {"sub/../sub/file.txt", O_RDONLY, 0, "inside"},
      {"", O_RDONLY | O_DIRECTORY, 0, nullptr},
      {".", O_PATH, 0, nullptr},
      {"sub", O_PATH | O_DIRECTORY, 0, nullptr},
      {"sub/", O_RDONLY, 0, nullptr},
      {"sub/.", O_PATH, 0, nullptr},
      {"sub/..", O_RDONLY | O_DIRECTORY, 0, nullptr},
      {"sub/../sub/made.txt", O_WRONLY | O_CREAT, 0, nullptr},
      // A regular file is no folder, whatever follows its name.
      {"sub/file.txt/", O_RDONLY, ENOTDIR, nullptr},
      {"sub/file.txt/.", O_RDONLY, ENOTDIR, nullptr},
      {"sub/file.txt/..", O_RDONLY, ENOTDIR, nullptr},
      {"sub/file.txt/below", O_RDONLY, ENOTDIR, nullptr},
      {"sub/file.txt/", O_WRONLY | O_CREAT, EISDIR, nullptr},
      {"sub/new/", O_WRONLY | O_CREAT, EISDIR, nullptr},
      {"sub/.", O_WRONLY | O_CREAT, EISDIR, nullptr},
      {"sub/", O_WRONLY, EISDIR, nullptr},
      {"sub/file.txt", O_WRONLY | O_CREAT | O_EXCL, EEXIST, nullptr},
      {"filelink", O_WRONLY | O_CREAT | O_EXCL, EEXIST, nullptr},
      // Links, wherever they stand.
      {"filelink", O_RDONLY, ELOOP, nullptr},
      {"filelink", O_PATH, ELOOP, nullptr},
      {"filelink", O_RDONLY | O_NOFOLLOW, ELOOP, nullptr},
      {"filelink", O_RDONLY | O_DIRECTORY, ELOOP, nullptr},
      {"filelink/", O_RDONLY, ELOOP, nullptr},
      {"dirlink/", O_RDONLY, ELOOP, nullptr},
      {"dirlink/.", O_PATH, ELOOP, nullptr},
      {"dirlink/secret.txt", O_RDONLY, ELOOP, nullptr},
      {"dirlink", O_PATH | O_DIRECTORY, ELOOP, nullptr},
      {"sub/uplink/secret.txt", O_RDONLY, ELOOP, nullptr},
      {"sub/uplink/..", O_RDONLY, ELOOP, nullptr},
      {"dirlink/made.txt", O_WRONLY | O_CREAT, ELOOP, nullptr},
      // Out of the folder.
      {"..", O_PATH, EXDEV, nullptr},
      {"sub/../..", O_RDONLY, EXDEV, nullptr},
      {"sub/../../tree/sub/file.txt", O_RDONLY, EXDEV, nullptr},
      {"../outside/secret.txt", O_RDONLY, EXDEV, nullptr},
      {"/etc/passwd", O_RDONLY, EXDEV, nullptr},
      // Nothing there.
      {"missing.txt", O_RDONLY, ENOENT, nullptr},
      {"missing/", O_RDONLY, ENOENT, nullptr},
      {"missing/.", O_RDONLY, ENOENT, nullptr},
      {"missing/..", O_RDONLY, ENOENT, nullptr},
      {"sub/" + longName, O_RDONLY, ENAMETOOLONG, nullptr},
      {longPath + "sub/file.txt", O_RDONLY, ENAMETOOLONG, nullptr},
  };
  const UniqueFd dir(open(tree_.c_str(), O_PATH | O_DIRECTORY));
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.relative.substr(0, 64) + "\" flags " + std::to_string(c.flags));
    Outcome outcomes[2];
    for (const bool walk : {false, true}) {
      UseComponentWalkForTest(walk);
      Outcome& o = outcomes[walk ? 1 : 0];
      errno = 0;
      const UniqueFd fd(OpenBeneath(dir.get(), c.relative, c.flags, 0644));
      o.error = fd.valid() ? 0 : errno;
      struct stat st {};
      if (fd.valid() && fstat(fd.get(), &st) == 0) {
        o.device = st.st_dev;
        o.inode = st.st_ino;
        if (c.content != nullptr) {
          char buffer[64] = {};
          o.content.assign(buffer, static_cast<size_t>(read(fd.get(), buffer, sizeof buffer)));
        }
      }
      EXPECT_EQ(o.error, c.error) << (walk ? "component walk" : "openat2");
      if (c.content != nullptr) {
        EXPECT_EQ(o.content, c.content);
      }
    }
    EXPECT_EQ(outcomes[0], outcomes[1]) << "openat2 and the component walk differ";
  }
  EXPECT_FALSE(fs::exists(outside_ + "/made.txt"));
  EXPECT_EQ(ReadAll(outside_ + "/secret.txt"), "precious");
}

// With folders kept open, a helper that removes, renames or exchanges a
// folder forgets it and what lies below it: what is made afterwards under
// the old path lands in the folder that the path names now, never in the
// folder that was moved away or removed. So also when the files are
// written, or the folder is moved, through a path spelled with "..", "."
// or "//".
TEST_F(PlantedTree, KeptFoldersAreForgottenWhenTheHelpersMoveOrRemoveThem) {
  Confine();
  const FolderCacheScope keep;
  const struct Case {
    const char* what;
    std::function<void()> move;
    std::string movedTo;          // where the old folder went; empty: removed
    std::string through = "a/b";  // how the files' folder is spelled
  } cases[] = {
      {"RemoveDir", [&] { RemoveDir(In("a")); }, ""},
      {"RemoveEmptyDir",
       [&] {
         RemoveFile(In("a/b/old.txt"));
         RemoveEmptyDir(In("a/b"));
       },
       ""},
      {"RenameDir", [&] { RenameDir(In("a"), In("moved")); }, "moved"},
      {"RenameFile of a folder", [&] { RenameFile(In("a"), In("renamed")); }, "renamed"},
      {"ExchangePaths", [&] { ExchangePaths(In("a"), In("other")); }, "other"},
      {"RenameDir, written through ..", [&] { RenameDir(In("a"), In("moved")); }, "moved",
       "other/../a/b"},
      {"ExchangePaths, written through . and //", [&] { ExchangePaths(In("a"), In("other")); },
       "other", "a/.//b"},
      {"ExchangePaths given through ..", [&] { ExchangePaths(In("other/../a"), In("other")); },
       "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CreateDir(In("a/b"));
    CreateDir(In("other/b"));
    AtomicFileWriter::WriteFile(In(c.through + "/old.txt"), "old");  // keeps a/b open
    if (c.through == "a/b") {
      ASSERT_TRUE(IsKeptFolder(In("a/b")));
    }
    c.move();
    CreateDir(In("a/b"));
    AtomicFileWriter::WriteFile(In(c.through + "/new.txt"), "new");
    EXPECT_EQ(ReadAll(In("a/b/new.txt")), "new");
    if (!c.movedTo.empty()) {
      EXPECT_FALSE(fs::exists(In(c.movedTo + "/b/new.txt")));
      RemoveDir(In(c.movedTo));
    }
    RemoveDir(In("a"));
    RemoveDir(In("other"));
  }
}

// Kept folders hold descriptors: no more than kMostKeptFolders at a time,
// all of them closed when the last scope ends.
TEST_F(PlantedTree, KeptFoldersAreBoundedAndClosedWithTheirScope) {
  Confine();
  const size_t before = testsupport::OpenDescriptors();
  {
    const FolderCacheScope keep;
    for (size_t i = 0; i < 2 * kMostKeptFolders; ++i) {
      const std::string folder = In("many/" + std::to_string(i));
      CreateDir(folder);
      AtomicFileWriter::WriteFile(folder + "/file.txt", "x", 0644, FileSync::kNone);
      EXPECT_TRUE(FileExists(folder + "/file.txt"));
    }
    EXPECT_GT(testsupport::OpenDescriptors(), before);
    EXPECT_LE(testsupport::OpenDescriptors(), before + kMostKeptFolders);
  }
  EXPECT_EQ(testsupport::OpenDescriptors(), before);
}

// Each helper is handed a path that leads through one of the planted links:
// every one refuses, and nothing outside the tree, nor the tree's own file,
// has changed afterwards. The same helpers on the tree's own paths still
// work: a tree copy leaves links out, and a link in the last place is
// replaced by a write, never written through.
TEST_P(ConfinedTreeTest, NoFileHelperReachesThroughALinkBelowAConfinedTree) {
  Confine();
  const auto outsideBefore = Listing(outside_);
  const struct Case {
    const char* what;
    std::function<void()> call;
  } refused[] = {
      {"CreateDir through a folder link", [&] { CreateDir(In("dirlink/made")); }},
      {"CreateDir over a folder link", [&] { CreateDir(In("dirlink")); }},
      {"CreateDir through a climbing link", [&] { CreateDir(In("sub/uplink/made")); }},
      {"AtomicFileWriter through a folder link",
       [&] { AtomicFileWriter::WriteFile(In("dirlink/made.txt"), "x"); }},
      {"CopyFile into a folder link",
       [&] { CopyFile(scratch_.File("source.txt"), In("dirlink/c")); }},
      {"CopyFile out of a file link", [&] { CopyFile(In("filelink"), In("sub/copy.txt")); }},
      {"LinkOrCopyFile of a file link", [&] { LinkOrCopyFile(In("filelink"), In("sub/l.txt")); }},
      {"LinkOrCopyFile into a folder link",
       [&] { LinkOrCopyFile(In("sub/file.txt"), In("dirlink/l.txt")); }},
      {"RenameFile out through a link", [&] { RenameFile(In("sub/file.txt"), In("dirlink/m")); }},
      {"RenameFile in through a link", [&] { RenameFile(In("dirlink/secret.txt"), In("sub/t")); }},
      {"RenameDir of a folder link", [&] { RenameDir(In("dirlink"), In("moved")); }},
      {"RemoveFile through a link", [&] { RemoveFile(In("dirlink/secret.txt")); }},
      {"RemoveDir through a link", [&] { RemoveDir(In("dirlink/inner")); }},
      {"GetFileSize of a file link", [&] { GetFileSize(In("filelink")); }},
      {"GetModified of a file link", [&] { GetModified(In("filelink")); }},
      {"GetFileStamp of a file link",
       [&] {
         FileStamp s;
         GetFileStamp(In("filelink"), s);
       }},
      {"GetFiles of a folder link", [&] { GetFiles(In("dirlink")); }},
      {"GetDirs of a folder link", [&] { GetDirs(In("dirlink")); }},
      {"GetEntries through a link", [&] { GetEntries(In("sub/uplink")); }},
      {"CopyDir out of a folder link", [&] { CopyDir(In("dirlink"), In("copied")); }},
      {"LinkDir into a folder link", [&] { LinkDir(In("sub"), In("dirlink/linked")); }},
      {"SyncDirectory of a folder link", [&] { SyncDirectory(In("dirlink")); }},
      {"FlushFileData of a file link", [&] { FlushFileData(In("filelink")); }},
      {"ExchangePaths with a folder link", [&] { ExchangePaths(In("sub"), In("dirlink/inner")); }},
      {"CSimpleFile reading a file link", [&] { CSimpleFile f(In("filelink"), "r"); }},
      {"CSimpleFile writing through a link", [&] { CSimpleFile f(In("dirlink/new.txt"), "w"); }},
      {"WritePrivateFile through a link", [&] { WritePrivateFile(In("dirlink/p"), "x"); }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    try {
      c.call();
      ADD_FAILURE() << "not refused";
    } catch (const Exception& e) {
      // The refusal tells why, not the kernel's "too many levels".
      EXPECT_EQ(std::string(e.what()).find("Too many levels"), std::string::npos) << e.what();
    }
  }
  UniqueFd file;
  int64_t size = 0;
  int error = 0;
  EXPECT_EQ(OpenFileForReading(In("filelink"), file, size, error), OpenFileStatus::kLink);
  EXPECT_EQ(OpenFileForReading(In("dirlink/secret.txt"), file, size, error), OpenFileStatus::kLink);
  EXPECT_FALSE(IsDirectory(In("dirlink")));
  EXPECT_FALSE(FileExists(In("dirlink/secret.txt")));
  EXPECT_TRUE(FileExists(In("filelink"))) << "a link is something, though never a way on";
  EXPECT_FALSE(IsOwnFileAt(In("filelink")));
  EXPECT_EQ(Listing(outside_), outsideBefore);
  EXPECT_EQ(ReadAll(In("sub/file.txt")), "inside");

  // The tree's own paths work as ever; a link in the last place of a write
  // is replaced by the new file, and a link removed goes as a link.
  CreateDir(In("sub/a/b"));
  AtomicFileWriter::WriteFile(In("sub/a/b/new.txt"), "new");
  RenameFile(In("sub/a/b/new.txt"), In("sub/a/moved.txt"));
  EXPECT_EQ(ReadAll(In("sub/a/moved.txt")), "new");
  LinkDir(In("sub"), In("copy"));  // a tree copy leaves the climbing link out
  EXPECT_EQ(ReadAll(In("copy/file.txt")), "inside");
  EXPECT_FALSE(fs::is_symlink(In("copy/uplink")));
  AtomicFileWriter::WriteFile(In("filelink"), "replaced");
  EXPECT_FALSE(fs::is_symlink(In("filelink")));
  EXPECT_EQ(ReadAll(In("filelink")), "replaced");
  RemoveDir(In("dirlink"));
  RemoveDir(In("sub"));
  EXPECT_FALSE(fs::exists(In("dirlink")) || fs::is_symlink(In("dirlink")));
  EXPECT_FALSE(fs::exists(In("sub")));
  EXPECT_EQ(Listing(outside_), outsideBefore);
}

// Folders and files the helpers make get their modes from the code: under
// umask 000 nothing becomes writable by others, under 077 nothing loses the
// read access a served tree needs.
TEST_P(ConfinedTreeTest, MadeFoldersAndFilesHaveTheirModesWhateverTheUmask) {
  Confine();
  WriteText(scratch_.File("open.txt"), "anyone may write me");
  ASSERT_EQ(chmod(scratch_.File("open.txt").c_str(), 04777), 0);
  for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    const std::string base = In("made" + std::to_string(mask));
    const mode_t old = umask(mask);
    CreateDir(base + "/a/b");
    CreateDir(base + "/private", 0700);
    AtomicFileWriter::WriteFile(base + "/a/served.txt", "x");
    AtomicFileWriter::WriteFile(base + "/a/secret.txt", "x", 0600);
    CopyFile(scratch_.File("open.txt"), base + "/a/copy.txt");
    { CSimpleFile created(base + "/a/simple.txt", "w"); }
    umask(old);
    EXPECT_EQ(ModeOf(base), 0755u);
    EXPECT_EQ(ModeOf(base + "/a"), 0755u);
    EXPECT_EQ(ModeOf(base + "/a/b"), 0755u);
    EXPECT_EQ(ModeOf(base + "/private"), 0700u);
    EXPECT_EQ(ModeOf(base + "/a/served.txt"), 0644u);
    EXPECT_EQ(ModeOf(base + "/a/secret.txt"), 0600u);
    EXPECT_EQ(ModeOf(base + "/a/copy.txt"), 0755u) << "no write for others, no set-id bit";
    EXPECT_EQ(ModeOf(base + "/a/simple.txt") & 022, 0u);
  }
}

}  // namespace
