// Tests of the file and directory helpers on real directories in /tmp.
#include "platform/file_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "../support/scratch_dir.h"
#include "platform/exception.h"
#include "platform/simple_file.h"

namespace {

// Each test works under its own scratch directory from testsupport::TempDir, and every path the
// tests touch is built from it with Path.
class FileUtilTest : public ::testing::Test {
 protected:
  // Plain concatenation with no normalising, so doubled or trailing slashes in a name reach the
  // helper under test unchanged, as the CreateDir test needs.
  std::string Path(const std::string& name) const { return root_ + "/" + name; }

  static void Write(const std::string& path, const std::string& content) {
    testsupport::WriteText(path, content);
  }
  // Returns the whole file byte for byte; a file that cannot be opened reads as an empty string
  // instead of throwing, so a missing target shows up as wrong content.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Names in `dir` that a copy or writer left behind under a temporary name.
  static int TempFilesIn(const std::string& dir) {
    // Only the top level of `dir` is listed through GetFiles, so a name such as "dst.bin.qemtmp.1"
    // counts but one inside a subdirectory does not.
    int count = 0;
    for (const std::string& name : GetFiles(dir)) {
      if (name.find(".qemtmp.") != std::string::npos) ++count;
    }
    return count;
  }

  testsupport::TempDir scratch_;
  // Declared after scratch_ so that it is initialised from an already constructed TempDir;
  // swapping the two members would read the path before it exists.
  const std::string root_ = scratch_.path();
};

TEST_F(FileUtilTest, RemoveDirDeletesLinksButNeverTheirTargets) {
  // An outside folder and file that links inside the tree point at.
  std::string outside = Path("outside");
  CreateDir(outside + "/sub");
  Write(outside + "/keep.txt", "precious");
  Write(outside + "/sub/deep.txt", "precious too");

  std::string tree = Path("tree");
  CreateDir(tree + "/a/b");
  Write(tree + "/a/b/f.txt", "x");
  // A link to a directory: a removal that followed it would delete outside/sub/deep.txt, which the
  // checks below would catch.
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/dirlink").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/keep.txt").c_str(), (tree + "/a/b/filelink").c_str()), 0);
  // The target does not exist, so removing the tree must not depend on following or stat-ing this
  // link.
  ASSERT_EQ(symlink("/nonexistent/dangling", (tree + "/dangling").c_str()), 0);

  // The second argument asks for recursion and the third for removing the content only, as the
  // RemoveDirModes test shows.
  RemoveDir(tree, true, false);

  EXPECT_FALSE(FileExists(tree));
  EXPECT_EQ(Read(outside + "/keep.txt"), "precious");
  EXPECT_EQ(Read(outside + "/sub/deep.txt"), "precious too");
}

TEST_F(FileUtilTest, RemoveDirOnALinkRemovesOnlyTheLink) {
  std::string outside = Path("outside");
  CreateDir(outside);
  Write(outside + "/keep.txt", "precious");
  std::string link = Path("link");
  ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);

  RemoveDir(link, true, true);  // content only: must not empty the target
  EXPECT_EQ(Read(outside + "/keep.txt"), "precious");
  RemoveDir(link, true, false);
  struct stat st {};
  // lstat, not stat: the target still exists, so stat would succeed through a surviving link and
  // hide it.
  EXPECT_NE(lstat(link.c_str(), &st), 0);
  EXPECT_EQ(Read(outside + "/keep.txt"), "precious");
}

TEST_F(FileUtilTest, RemoveDirModes) {
  std::string tree = Path("tree");
  CreateDir(tree + "/sub");
  Write(tree + "/sub/f", "x");
  Write(tree + "/g", "y");

  // Without recursion a non-empty directory is refused with the system text.
  try {
    // Neither recursion nor content-only, on a tree that still holds sub and g.
    RemoveDir(tree, false, false);
    FAIL() << "expected an exception";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("not empty"), std::string::npos) << e.what();
  }
  // The directory itself stays but has no files or subdirectories left, so the non-recursive
  // removal below can succeed.
  RemoveDir(tree, true, true);  // content only
  EXPECT_TRUE(IsDirectory(tree));
  EXPECT_TRUE(GetFiles(tree).empty());
  EXPECT_TRUE(GetDirs(tree).empty());
  RemoveDir(tree, false, false);
  EXPECT_FALSE(FileExists(tree));
  EXPECT_NO_THROW(RemoveDir(tree, true, false));  // missing is fine
}

TEST_F(FileUtilTest, CreateDirMakesParentsAndAcceptsExisting) {
  std::string deep = Path("a/b/c/d");
  CreateDir(deep);
  EXPECT_TRUE(IsDirectory(deep));
  // Both an existing directory and the same path with a trailing slash are accepted without an
  // exception.
  EXPECT_NO_THROW(CreateDir(deep));
  EXPECT_NO_THROW(CreateDir(deep + "/"));
  // Several missing parents, doubled and trailing slashes.
  CreateDir(Path("x//y///z/"));
  EXPECT_TRUE(IsDirectory(Path("x/y/z")));
  Write(Path("file"), "x");
  // A regular file in the way is refused, whether it is the target itself or one of its parents.
  EXPECT_THROW(CreateDir(Path("file")), Exception);
  EXPECT_THROW(CreateDir(Path("file/sub")), Exception);
}

TEST_F(FileUtilTest, CopyFileKeepsContentModeAndTime) {
  struct Case {
    size_t size;
    FileSync sync;
  };
  // Empty, small, and past the size from which the unsynced copy starts the
  // write-back early; each with and without its own flush.
  const Case cases[] = {{0, FileSync::kToDisk},       {300000, FileSync::kToDisk},
                        {3 << 20, FileSync::kToDisk}, {0, FileSync::kNone},
                        {300000, FileSync::kNone},    {3 << 20, FileSync::kNone}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.sync == FileSync::kNone ? " unsynced" : " synced"));
    std::string src = Path("src.bin");
    std::string content(c.size, '\0');
    // Byte i holds i*7 truncated to a char, so the content is not one repeated value and a
    // misplaced or dropped block changes what is read back.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    Write(src, content);
    ASSERT_EQ(chmod(src.c_str(), 0640), 0);
    // The first entry is the access time and the second the modification time; only the
    // modification time, 1234567890, is checked afterwards.
    struct timespec times[2] = {{1000000000, 0}, {1234567890, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, src.c_str(), times, 0), 0);

    std::string dst = Path("dst.bin");
    // The target already exists with other content, so the copy must replace it, down to an empty
    // result when the source has size 0.
    Write(dst, "old");
    CopyFile(src, dst, c.sync);
    EXPECT_EQ(Read(dst), content);
    EXPECT_EQ(GetModified(dst), 1234567890);
    EXPECT_EQ(GetFileSize(dst), static_cast<int64_t>(c.size));
    struct stat st {};
    ASSERT_EQ(stat(dst.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file-type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(TempFilesIn(root_), 0);
  }
}

TEST_F(FileUtilTest, CopyFileCopiesPseudoFilesThatReportNoSize) {
  // /proc files claim size 0 but have content: the copy must read it.
  const std::string expected = Read("/proc/version");
  // Without content the comparison below would pass even if the copy read nothing.
  ASSERT_FALSE(expected.empty());
  CopyFile("/proc/version", Path("version"), FileSync::kNone);
  EXPECT_EQ(Read(Path("version")), expected);
}

TEST_F(FileUtilTest, CopyFileFailuresLeaveTargetAndNoTemporaryFile) {
  std::string dst = Path("dst");
  Write(dst, "old");
  try {
    CopyFile(Path("missing"), dst);
    FAIL() << "expected an exception";
  } catch (const Exception& e) {
    // The failure carries the system's text for the missing source.
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos);
  }
  CreateDir(Path("dir"));
  EXPECT_THROW(CopyFile(Path("dir"), dst), Exception);  // not a regular file
  Write(Path("src"), "new");
  EXPECT_THROW(CopyFile(Path("src"), Path("nodir/dst")), Exception);
  // None of the three failures above touched the existing target.
  EXPECT_EQ(Read(dst), "old");
  EXPECT_EQ(TempFilesIn(root_), 0);
}

TEST_F(FileUtilTest, CopyFileNeverExposesAPartialTarget) {
  // Two large sources of different content are copied over the same target
  // again and again while a reader keeps reading it: every read must see
  // one whole source.
  const size_t kSize = 2 * 1024 * 1024;
  std::string a(kSize, 'a');
  std::string b(kSize, 'b');
  Write(Path("a"), a);
  Write(Path("b"), b);
  std::string dst = Path("target");
  CopyFile(Path("a"), dst);

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> bad{0};
  // Any read that is neither whole source, including an empty read of a target that is briefly
  // missing, counts as bad.
  std::thread reader([&] {
    while (!done) {
      std::string seen = Read(dst);
      if (seen != a && seen != b) ++bad;
      ++reads;
    }
  });
  // i=0 copies "b", i=1 copies "a", and so on; the target starts as "a", so each of the 12 copies
  // changes the content.
  for (int i = 0; i < 12; ++i) CopyFile(Path(i % 2 ? "a" : "b"), dst);
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  // Makes sure the reader checked at least one read, so a zero bad count is not empty.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(TempFilesIn(root_), 0);
}

TEST_F(FileUtilTest, CopyDirCopiesTreeAndLinksAsLinks) {
  std::string outside = Path("outside");
  CreateDir(outside);
  Write(outside + "/secret", "outside content");

  std::string from = Path("from");
  CreateDir(from + "/sub/deeper");
  Write(from + "/top.txt", "top");
  Write(from + "/sub/deeper/leaf.txt", "leaf");
  ASSERT_EQ(symlink(outside.c_str(), (from + "/sub/link").c_str()), 0);

  std::string to = Path("to");
  CreateDir(to);
  Write(to + "/top.txt", "old top");
  // Without overwrite the existing top.txt is kept while the missing files are still copied.
  CopyDir(from, to, false);
  EXPECT_EQ(Read(to + "/top.txt"), "old top");  // kept without overwrite
  EXPECT_EQ(Read(to + "/sub/deeper/leaf.txt"), "leaf");

  CopyDir(from, to, true);
  EXPECT_EQ(Read(to + "/top.txt"), "top");
  struct stat st {};
  ASSERT_EQ(lstat((to + "/sub/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  char target[256] = {};
  // readlink writes no terminating NUL; the zeroed buffer and the size minus one keep the string
  // terminated.
  ASSERT_GT(readlink((to + "/sub/link").c_str(), target, sizeof(target) - 1), 0);
  EXPECT_EQ(std::string(target), outside);
  // The link's target was not copied into the tree.
  EXPECT_FALSE(FileExists(to + "/sub/secret"));
}

TEST_F(FileUtilTest, LinkDirSharesFilesAndKeepsLinksAsLinks) {
  std::string from = Path("from");
  CreateDir(from + "/sub/deeper");
  CreateDir(from + "/empty");
  Write(from + "/top.txt", "top");
  Write(from + "/sub/deeper/leaf.txt", "leaf");
  ASSERT_EQ(symlink("../top.txt", (from + "/sub/link").c_str()), 0);
  std::string to = Path("to");
  // to/sub already exists, so LinkDir has to fill an existing directory rather than create every
  // one.
  CreateDir(to + "/sub");
  Write(to + "/top.txt", "old top");

  LinkDir(from, to);
  struct stat a {}, b {};
  ASSERT_EQ(stat((from + "/sub/deeper/leaf.txt").c_str(), &a), 0);
  ASSERT_EQ(stat((to + "/sub/deeper/leaf.txt").c_str(), &b), 0);
  // Equal inode numbers on one file system mean both names are hard links to the same file.
  EXPECT_EQ(a.st_ino, b.st_ino);  // one file, two names
  EXPECT_EQ(Read(to + "/top.txt"), "top");
  EXPECT_TRUE(IsDirectory(to + "/empty"));
  // lstat on the copied name: it must be a link itself, not a file linked to the link's target.
  ASSERT_EQ(lstat((to + "/sub/link").c_str(), &b), 0);
  EXPECT_TRUE(S_ISLNK(b.st_mode));

  // A file of the source replaced by rename, as every writer of the served
  // trees does, leaves the other tree's name on the old file.
  Write(from + "/top.txt.new", "new top");
  // The rename gives from/top.txt a new inode while to/top.txt still names the old one, so the
  // other tree still reads "top".
  RenameFile(from + "/top.txt.new", from + "/top.txt");
  EXPECT_EQ(Read(to + "/top.txt"), "top");
  EXPECT_THROW(LinkDir(Path("missing"), Path("to2")), Exception);
}

// Across file systems (a file in /dev/shm, the scratch folder on disk) the
// link is refused and a copy takes its place, with the source's mode and
// time; on one file system the file is linked.
TEST_F(FileUtilTest, LinkOrCopyFileCopiesWhereNoLinkCanBeMade) {
  Write(Path("same"), "same file system");
  EXPECT_TRUE(LinkOrCopyFile(Path("same"), Path("same.link")));
  struct stat a {}, b {};
  ASSERT_EQ(stat(Path("same").c_str(), &a), 0);
  ASSERT_EQ(stat(Path("same.link").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  // The target name now exists from the first call, so a second call is refused.
  EXPECT_THROW(LinkOrCopyFile(Path("same"), Path("same.link")), Exception);  // taken name

  char pattern[] = "/dev/shm/qem_link_test_XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd < 0) GTEST_SKIP() << "no /dev/shm";
  close(fd);
  const std::string other = pattern;
  struct stat shm {}, disk {};
  const bool statted = stat(other.c_str(), &shm) == 0 && stat(root_.c_str(), &disk) == 0;
  // Both on one device means no link would be refused, so the copy path could not be reached.
  if (statted && shm.st_dev == disk.st_dev) {
    unlink(other.c_str());
    GTEST_SKIP() << "/dev/shm and /tmp are one file system";
  }
  Write(other, "other file system");
  // Modification time 1000000000 s plus 123 ns, so the check also sees whether the copy keeps
  // nanoseconds.
  const struct timespec times[2] = {{1000000000, 0}, {1000000000, 123}};
  // Checked only after the file is gone again, so that a failed set-up
  // leaves nothing behind in /dev/shm.
  const bool prepared = statted && chmod(other.c_str(), 0640) == 0 &&
                        utimensat(AT_FDCWD, other.c_str(), times, 0) == 0;
  const bool linked = LinkOrCopyFile(other, Path("copy"));
  unlink(other.c_str());
  ASSERT_TRUE(prepared) << "the file on the other file system could not be prepared";
  // False reports that a copy was made in place of a link.
  EXPECT_FALSE(linked);
  EXPECT_EQ(Read(Path("copy")), "other file system");
  ASSERT_EQ(stat(Path("copy").c_str(), &b), 0);
  EXPECT_EQ(b.st_mode & 07777, 0640u);
  EXPECT_EQ(b.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(b.st_mtim.tv_nsec, 123);
  EXPECT_EQ(TempFilesIn(root_), 0);
}

TEST_F(FileUtilTest, ListingsFilterKindsAndPatternsAndSort) {
  std::string dir = Path("d");
  CreateDir(dir + "/zdir");
  CreateDir(dir + "/adir");
  Write(dir + "/b.idx", "");
  Write(dir + "/a.txt", "");
  Write(dir + "/c.idx", "");
  ASSERT_EQ(symlink((dir + "/a.txt").c_str(), (dir + "/filelink").c_str()), 0);
  ASSERT_EQ(symlink((dir + "/adir").c_str(), (dir + "/dirlink").c_str()), 0);

  // Created as b, a, c but listed sorted; the directories and both links, even the one to a file,
  // are left out.
  EXPECT_EQ(GetFiles(dir), (std::vector<std::string>{"a.txt", "b.idx", "c.idx"}));
  EXPECT_EQ(GetFiles(dir, "*.idx"), (std::vector<std::string>{"b.idx", "c.idx"}));
  // The link to adir is not listed as a directory either.
  EXPECT_EQ(GetDirs(dir), (std::vector<std::string>{"adir", "zdir"}));
  EXPECT_THROW(GetFiles(Path("missing")), Exception);
  EXPECT_THROW(GetDirs(Path("missing")), Exception);
}

TEST_F(FileUtilTest, ExistenceAndSizeQueries) {
  Write(Path("f"), "12345");
  CreateDir(Path("d"));
  EXPECT_TRUE(FileExists(Path("f")));
  EXPECT_TRUE(FileExists(Path("d")));
  EXPECT_FALSE(FileExists(Path("nope")));
  // An empty path reports false rather than throwing.
  EXPECT_FALSE(FileExists(""));
  EXPECT_TRUE(IsDirectory(Path("d")));
  EXPECT_FALSE(IsDirectory(Path("f")));
  EXPECT_TRUE(DirExists(Path("d")));
  EXPECT_FALSE(DirExists(Path("f")));
  EXPECT_FALSE(DirExists(Path("new")));
  // With the second argument true a missing directory is created and the call reports true, as the
  // next line confirms.
  EXPECT_TRUE(DirExists(Path("new"), true));
  EXPECT_TRUE(IsDirectory(Path("new")));
  EXPECT_EQ(GetFileSize(Path("f")), 5);
  EXPECT_THROW(GetFileSize(Path("nope")), Exception);
  EXPECT_THROW(GetModified(Path("nope")), Exception);
  int fd = open(Path("f").c_str(), O_RDONLY);
  // The open descriptor gives the 5 bytes written; an invalid descriptor gives -1 instead of an
  // exception.
  EXPECT_EQ(_filelength(fd), 5);
  close(fd);
  EXPECT_EQ(_filelength(-1), -1);
}

TEST_F(FileUtilTest, SizesAreSixtyFourBit) {
  // A sparse file beyond 4 GiB costs no disk space.
  std::string big = Path("big");
  int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // 5 GiB is 5368709120 bytes, past the 4294967295 a 32-bit size can hold, so a truncated size
  // would not compare equal.
  ASSERT_EQ(ftruncate(fd, 5LL * 1024 * 1024 * 1024), 0);
  close(fd);
  EXPECT_EQ(GetFileSize(big), 5LL * 1024 * 1024 * 1024);
}

TEST_F(FileUtilTest, RemoveAndRenameFiles) {
  Write(Path("f"), "x");
  EXPECT_THROW(RemoveFile(Path("missing")), Exception);
  // With the second argument true a missing file is not an error.
  EXPECT_NO_THROW(RemoveFile(Path("missing"), true));
  RenameFile(Path("f"), Path("g"));
  EXPECT_FALSE(FileExists(Path("f")));
  EXPECT_EQ(Read(Path("g")), "x");
  Write(Path("h"), "y");
  RenameFile(Path("h"), Path("g"));  // replaces
  EXPECT_EQ(Read(Path("g")), "y");
  RemoveFile(Path("g"));
  EXPECT_FALSE(FileExists(Path("g")));

  CreateDir(Path("d1/x"));
  RenameDir(Path("d1"), Path("d2"));
  EXPECT_TRUE(IsDirectory(Path("d2/x")));
  // d1 was already renamed away, so renaming it again fails.
  EXPECT_THROW(RenameDir(Path("d1"), Path("d3")), Exception);
}

TEST_F(FileUtilTest, SimpleFileLinesAndBytes) {
  std::string path = Path("lines");
  // Mixes CRLF, LF, an empty line and a last line without a line end.
  Write(path, "one\r\ntwo\n\nlast");
  CSimpleFile file(path, "rt");
  std::string line;
  std::vector<std::string> lines;
  while (file.ReadLine(line)) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "last"}));
  // At the end ReadLine reports false and leaves the line empty.
  EXPECT_FALSE(file.ReadLine(line));
  EXPECT_TRUE(line.empty());

  file.Open(path, "rb");
  // With true the line end is kept as it stands in the file, here "\r\n" in binary mode.
  ASSERT_TRUE(file.ReadLine(line, true));
  EXPECT_EQ(line, "one\r\n");
  char c = 0;
  // Reading goes on right after the line just read, so the next byte is the first of "two".
  EXPECT_EQ(file.Read(&c, 1), 1u);
  EXPECT_EQ(c, 't');
  file.Close();
  EXPECT_FALSE(file.ReadLine(line));  // closed: no lines

  // WriteLine ends the line with "\n" only and Write adds the three bytes with no line end, as the
  // expected content shows.
  CSimpleFile out(Path("out"), "wt");
  out.WriteLine("command=get_updates");
  out.Write("raw", 3);
  out.Close();
  // The file is opened for appending and SetEndPos moves to its end, so "<x>" follows the earlier
  // text.
  CSimpleFile append(Path("out"), "a+b");
  append.SetEndPos();
  append.Write(std::string("<x>"));
  append.Close();
  EXPECT_EQ(Read(Path("out")), "command=get_updates\nraw<x>");

  try {
    // Opening a missing file for reading throws with the system's text.
    CSimpleFile missing(Path("missing"), "rt");
    FAIL() << "expected an exception";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos);
  }
}

}  // namespace
