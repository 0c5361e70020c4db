// Tests of the flushes of chosen files and directories: every one is done, and a failure names its path.
#include "platform/file_flush.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/scratch_dir.h"
#include "platform/exception.h"
#include "platform/file_util.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteText;

TEST(FileFlushTest, FlushesEveryFileAndDirectoryAndNamesWhatFails) {
  TempDir dir;
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  for (int i = 0; i < 40; ++i) {
    const std::string sub = dir.File("d" + std::to_string(i % 4));
    CreateDir(sub);
    files.push_back(sub + "/f" + std::to_string(i));
    WriteText(files.back(), std::string(i * 100, 'x'));
    dirs.push_back(sub);
  }
  EXPECT_NO_THROW(FlushFilesData(files, 8));
  EXPECT_NO_THROW(FlushFilesData({}, 8));
  EXPECT_NO_THROW(SyncDirectories(dirs, 3));  // duplicates are synced once

  files.push_back(dir.File("missing"));
  try {
    FlushFilesData(files, 8);
    ADD_FAILURE() << "a missing file was flushed";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.twhat()).find(dir.File("missing")), std::string::npos) << e.twhat();
  }
  EXPECT_THROW(SyncDirectories({dir.path(), dir.File("nodir")}, 2), Exception);
}

}  // namespace
