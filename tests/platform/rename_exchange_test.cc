// Tests of the atomic swap of two names: contents change places, a failure
// changes nothing, and a concurrent reader never finds a name missing.
#include "platform/rename_exchange.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "../support/scratch_dir.h"
#include "platform/exception.h"
#include "platform/file_flush.h"

namespace {

namespace fs = std::filesystem;

class RenameExchangeTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Creates the parent folders first, so nested names such as "new/sub/b.txt" can be written
  // directly.
  void Write(const std::string& name, const std::string& text) const {
    fs::create_directories(fs::path(Path(name)).parent_path());
    testsupport::WriteText(Path(name), text);
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name));
    // A missing file yields an empty string, since the failed stream gives no characters.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  testsupport::TempDir scratch_;
  const std::string dir_ = scratch_.path();
};

TEST_F(RenameExchangeTest, SwapsDirectoriesAndFilesWithTheirContents) {
  Write("old/a.txt", "old");
  Write("new/a.txt", "new");
  Write("new/sub/b.txt", "deep");
  // Each name now holds the other's whole tree: "old" gains sub/b.txt and "new" loses it.
  ExchangePaths(Path("old"), Path("new"));
  EXPECT_EQ(Read("old/a.txt"), "new");
  EXPECT_EQ(Read("old/sub/b.txt"), "deep");
  EXPECT_EQ(Read("new/a.txt"), "old");
  EXPECT_FALSE(fs::exists(Path("new/sub")));

  // A file and a directory trade places as well.
  Write("file", "plain");
  // Here "file" is a regular file and "new" a directory, so the two kinds trade names too.
  ExchangePaths(Path("file"), Path("new"));
  EXPECT_TRUE(fs::is_directory(Path("file")));
  EXPECT_EQ(Read("new"), "plain");
}

TEST_F(RenameExchangeTest, FailureNamesBothPathsAndChangesNothing) {
  Write("present/a.txt", "kept");
  // Both argument orders are tried, so the message must name both paths whichever one is missing.
  for (const auto& [a, b] : {std::pair{"present", "missing"}, std::pair{"missing", "present"}}) {
    try {
      ExchangePaths(Path(a), Path(b));
      FAIL() << "no exception for " << a << " and " << b;
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find(Path("missing")), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(Path("present")), std::string::npos) << e.what();
      EXPECT_EQ(e.code(), -1);
    }
    EXPECT_EQ(Read("present/a.txt"), "kept");
    EXPECT_FALSE(fs::exists(Path("missing")));
  }
  // Syncing a directory that does not exist throws as well.
  EXPECT_THROW(SyncDirectory(Path("missing")), Exception);
}

TEST_F(RenameExchangeTest, ReaderNeverMissesEitherName) {
  Write("one/f", "1");
  Write("two/f", "2");
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::thread reader([&] {
    while (!stop.load()) {
      std::ifstream in(Path("one/f"));
      std::string text;
      in >> text;
      // An empty read means one/f was briefly missing during a swap.
      if (text != "1" && text != "2") misses.fetch_add(1);
    }
  });
  for (int i = 0; i < 100; ++i) ExchangePaths(Path("one"), Path("two"));
  stop.store(true);
  reader.join();
  EXPECT_EQ(misses.load(), 0);
  // After 100 swaps, an even number, "one" holds its first contents again.
  EXPECT_EQ(Read("one/f"), "1");  // an even number of swaps
}

}  // namespace
