// Tests of the XML configuration store: addressing, saving, files that do
// not parse, failed saves, two savers, and kill -9 during saves.
#include <gtest/gtest.h>

#include "../support/scratch_dir.h"
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/basic_xml_config.h"
#include "platform/exception.h"
#include "platform/xml_tree.h"

namespace fs = std::filesystem;

namespace {

using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteText;

}  // namespace

// Values are written through both address forms, the two-part (section, key) and the three-part
// one, saved, and read back by a fresh object. The reload shows that "qem", "general" and
// "qem.general" name one section, because a value set with three parts is found under the dotted
// name, and one set under the dotted name is found with three parts.
TEST(BasicXmlConfig, ValuesRoundTripThroughTheFileInBothAddressForms) {
  TempDir dir;
  const std::string path = dir.File("qem.conf");
  {
    BasicXmlConfig config(path, true);  // missing file: empty configuration
    EXPECT_TRUE(config.get_section_names().empty());
    config.manual_set("communication", "ip", "10.0.0.1");
    config.manual_set("qem", "general", "testmode", "true");
    config.manual_set("qem.general", "next_auto_commit", "12345");
    // The value holds a quote, angle brackets, an ampersand, a tab and a line feed. It must come
    // back byte for byte after the reload, so the save has to escape each of them and the load has
    // to decode them.
    config.manual_set("soap", "ssl_passwd", "a\"b<c>&d\te\nf");
    config.manual_set("soap", "gone", "x");
    config.manual_set("dropped", "k", "v");
    // Removing an existing key returns true and removing it again returns false. After the reload,
    // both the removed key and the removed section are absent.
    EXPECT_TRUE(config.remove_key("soap", "gone"));
    EXPECT_FALSE(config.remove_key("soap", "gone"));
    EXPECT_TRUE(config.remove_section("dropped"));
    config.saveToFile();
  }
  struct stat st;
  // stat must succeed before the mode is checked. The mask 0777 keeps only the permission bits, so
  // the file-type bits in st_mode do not affect the comparison.
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds encoded passwords";

  BasicXmlConfig loaded(path, true);
  EXPECT_EQ(loaded.find_value("communication", "ip"), "10.0.0.1");
  EXPECT_EQ(loaded.find_value("qem.general", "testmode"), "true");
  EXPECT_EQ(loaded.find_value("qem", "general", "next_auto_commit"), "12345");
  EXPECT_EQ(loaded.find_value("soap", "ssl_passwd"), "a\"b<c>&d\te\nf");
  EXPECT_EQ(loaded.find_value("soap", "gone"), "");
  EXPECT_FALSE(loaded.has_section("dropped"));
  EXPECT_EQ(loaded.find_value("nosection", "nokey"), "");
  // Section names come back in the order they were first added, without the removed section.
  // "qem.general" appears once, although it was written in both address forms.
  EXPECT_EQ(loaded.get_section_names(),
            (std::vector<std::string>{"communication", "qem.general", "soap"}));
  // Key names keep their insertion order and are not sorted, so "testmode" comes before
  // "next_auto_commit".
  EXPECT_EQ(loaded.get_key_names("qem.general"),
            (std::vector<std::string>{"testmode", "next_auto_commit"}));
  EXPECT_TRUE(loaded.has_key("qem.general", "testmode"));
  EXPECT_FALSE(loaded.has_key("qem.general", "TESTMODE")) << "names are case-sensitive";
}

// A file that fails to parse makes the constructor throw. The message names the path and a line,
// and the file's bytes are left as they were.
TEST(BasicXmlConfig, FileThatDoesNotParseIsNeverOverwritten) {
  TempDir dir;
  const std::string path = dir.File("qem.conf");
  // The text stops inside a start tag, so the parser reaches the end of input in the middle of an
  // element.
  const std::string broken = "<configuration><section name=\"general\"><key name=\"a\"";
  WriteText(path, broken);
  try {
    BasicXmlConfig config(path, true);
    FAIL() << "a broken file loaded";
  } catch (const Exception& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find(path), std::string::npos) << text;
    EXPECT_NE(text.find("line"), std::string::npos) << text;
  }
  EXPECT_EQ(ReadAll(path), broken);

  // A file that breaks after a good load is not overwritten by a save either.
  WriteText(path, "<configuration/>");
  BasicXmlConfig config(path, true);
  config.manual_set("general", "k", "v");
  // The file breaks on disk after a good load. The save then throws instead of replacing the
  // broken text with the in-memory state.
  WriteText(path, broken);
  EXPECT_THROW(config.saveToFile(), Exception);
  EXPECT_EQ(ReadAll(path), broken);
}

// A save that cannot take the lock throws, leaves the file as it was and keeps the pending change
// in memory, so a later save still writes it.
TEST(BasicXmlConfig, FailedSaveKeepsTheOldFileAndTheUnsavedChange) {
  TempDir dir;
  const std::string path = dir.File("qem.conf");
  BasicXmlConfig config(path, true);
  config.manual_set("general", "a", "1");
  config.saveToFile();
  const std::string before = ReadAll(path);

  config.manual_set("general", "b", "2");
  // The earlier save may have left a lock file at this name. Removing it first lets
  // create_directory put a directory there.
  fs::remove(path + ".lock");
  fs::create_directory(path + ".lock");  // the lock cannot be taken: the save must fail
  EXPECT_THROW(config.saveToFile(), Exception);
  EXPECT_EQ(ReadAll(path), before);

  // Once the directory is gone, the same object saves again, and the reload shows "b". The failed
  // save therefore did not drop the change.
  fs::remove(path + ".lock");
  config.saveToFile();
  BasicXmlConfig loaded(path, true);
  EXPECT_EQ(loaded.find_value("general", "b"), "2");

  // A config built without a path cannot be saved: saveToFile throws.
  BasicXmlConfig noFile;
  noFile.manual_set("general", "x", "y");
  EXPECT_THROW(noFile.saveToFile(), Exception);
}

// Two objects load one file and each saves its own changes. The later save keeps whatever the
// earlier writer saved after both loaded, including that writer's removal, and then adds its own
// change.
TEST(BasicXmlConfig, SaveKeepsKeysAnotherWriterSavedMeanwhile) {
  TempDir dir;
  const std::string path = dir.File("qem.conf");
  {
    BasicXmlConfig seed(path, true);
    seed.manual_set("general", "shared", "old");
    seed.manual_set("general", "doomed", "x");
    seed.saveToFile();
  }
  // Both objects load before either one saves. The daemon's view therefore still has "doomed" and
  // lacks the port when it saves.
  BasicXmlConfig daemon(path, true);
  BasicXmlConfig commandLine(path, true);
  commandLine.manual_set("qem.communication", "http_server_port", "8080");
  commandLine.remove_key("general", "doomed");
  commandLine.saveToFile();
  daemon.manual_set("qem.general", "next_auto_commit", "99");
  // If this save wrote the daemon's whole view, "doomed" would come back and "http_server_port"
  // would be lost. The checks on the result show that neither happens.
  daemon.saveToFile();

  BasicXmlConfig result(path, true);
  EXPECT_EQ(result.find_value("qem.communication", "http_server_port"), "8080");
  EXPECT_EQ(result.find_value("qem.general", "next_auto_commit"), "99");
  EXPECT_EQ(result.find_value("general", "shared"), "old");
  EXPECT_FALSE(result.has_key("general", "doomed")) << "the other writer's removal is kept";
  // The running object keeps its own in-memory view.
  EXPECT_EQ(daemon.find_value("qem.communication", "http_server_port"), "");
}

// Four forked processes each save 25 keys into a section of their own, one save per key.
// Afterwards all 100 keys must be present, so no save may drop keys that another process saved.
TEST(BasicXmlConfig, ConcurrentProcessesDropNoKeys) {
  TempDir dir("/dev/shm");
  const std::string path = dir.File("qem.conf");
  constexpr int kProcesses = 4;
  constexpr int kSaves = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // In the child, every config object is built after fork, so no object is shared between
    // processes. Any exception becomes exit status 1, and _exit skips the exit handlers the child
    // inherited from the test process.
    if (pid == 0) {
      int status = 0;
      try {
        BasicXmlConfig config(path, true);
        for (int i = 0; i < kSaves; ++i) {
          // Sections are "p0" to "p3" and keys "k0" to "k24", each valued with its index. For
          // example, process 2's tenth save sets p2/k9 to "9".
          config.manual_set('p' + std::to_string(p), 'k' + std::to_string(i), std::to_string(i));
          config.saveToFile();
        }
      } catch (...) {
        status = 1;
      }
      _exit(status);
    }
    children.push_back(pid);
  }
  // Each child must exit normally with status 0. A save that threw, or a crash, fails this check.
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  BasicXmlConfig result(path, true);
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kSaves; ++i) {
      EXPECT_EQ(result.find_value('p' + std::to_string(p), 'k' + std::to_string(i)),
                std::to_string(i))
          << p << "/" << i;
    }
  }
}

// Over 500 rounds, a child saves whole generations of 200 keys back to back and is killed with
// SIGKILL after a random 0 to 1500 microseconds. The file must then load and hold one value in
// every key, so each save must replace the file as a whole.
TEST(BasicXmlConfig, KillDuringSavesAlwaysLeavesOldOrNewContent) {
  TempDir dir("/dev/shm");
  const std::string path = dir.File("qem.conf");
  constexpr int kKeys = 200;  // big enough that a save takes a moment
  {
    BasicXmlConfig seed(path, true);
    for (int k = 0; k < kKeys; ++k) seed.manual_set("s", 'k' + std::to_string(k), "0");
    seed.saveToFile();
  }
  // The fixed seed gives the same sequence of delays on every run.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delayUs(0, 1500);
  int generationsSeen = 0;
  std::string lastValue = "0";
  for (int round = 0; round < 500; ++round) {
    // The parent blocks on the pipe until the child's first save has finished, so every kill lands
    // while saves are running and never before the first one.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Saves whole generations in a loop until killed: every key gets the
      // same new value in one save. A byte on the pipe after the first save
      // tells the parent that saves are now running back to back.
      close(ready[0]);
      try {
        BasicXmlConfig config(path, true);
        for (int generation = 1;; ++generation) {
          // The value is "round.generation", for example "7.3" in round 7, generation 3. No other
          // round can produce it.
          const std::string value = std::to_string(round) + "." + std::to_string(generation);
          for (int k = 0; k < kKeys; ++k) config.manual_set("s", "k" + std::to_string(k), value);
          config.saveToFile();
          if (generation == 1 && write(ready[1], "x", 1) != 1) _exit(2);
        }
      } catch (...) {
        _exit(1);
      }
    }
    // The parent closes its write end. If the child dies before writing, read then returns 0
    // instead of blocking forever.
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the saver died in round " << round;
    close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // WIFSIGNALED confirms the kill ended the child. Exiting through _exit(1) or _exit(2) fails
    // here.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver stopped on its own in round " << round;

    std::unique_ptr<BasicXmlConfig> loaded;
    // A half-written file would fail to parse, so the load must not throw.
    ASSERT_NO_THROW(loaded = std::make_unique<BasicXmlConfig>(path, true)) << "round " << round;
    // The value of k0 is the reference. Any other key that differs from it means the file mixes
    // two generations.
    const std::string value = loaded->find_value("s", "k0");
    for (int k = 1; k < kKeys; ++k) {
      ASSERT_EQ(loaded->find_value("s", 'k' + std::to_string(k)), value)
          << "a mixed file after round " << round;
    }
    // Every value carries its round number, so a change from the previous round's value shows that
    // this round's child saved. Round 0's values such as "0.1" differ from the seed "0".
    if (value != lastValue) ++generationsSeen;
    lastValue = value;
  }
  EXPECT_EQ(generationsSeen, 500) << "every round saved at least once before its kill";

  // Temporary files of killed savers are cleared by the next save.
  BasicXmlConfig last(path, true);
  last.manual_set("s", "k0", "done");
  last.saveToFile();
  // Only the configuration and its lock file may remain. Any other name in the directory fails the
  // check.
  for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "qem.conf" || name == "qem.conf.lock") << name;
  }
}
