// Tests of the command channel between an invocation and a consumer, with
// real keyed objects and files in a scratch folder; one test kills a
// consumer process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../support/eventually.h"
#include "../support/scratch_dir.h"
#include "platform/exception.h"
#include "platform/sleep.h"
#include "service/command_communicator.h"

namespace fs = std::filesystem;

namespace {

constexpr int kKey = 5550000;

// A consumer that records its commands and fails on request.
class TestConsumer : public CommandConsumer {
 public:
  explicit TestConsumer(const std::string& dir) : CommandConsumer(kKey, dir), dir_(dir) {}
  ~TestConsumer() override { Stop(-1); }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }

 protected:
  void HandleCommand(const std::string& line) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      lines_.push_back(line);
    }
    if (line == "fail") throw Exception("bad, really, bad", 42);
    if (line == "std") throw std::runtime_error("out of luck");
    if (line == "slow") Sleep(30);
    if (line == "hang") {
      std::ofstream(dir_ + "/hanging").flush();  // the test knows the command is being handled
      Sleep(60000);
    }
    if (line == "until cancelled") {
      while (!cancelledOnThisThread_.load()) Sleep(5);
      throw Exception("cancelled", 7);
    }
  }
  void CancelCommand(const std::string& line, std::thread::id handler) override {
    ++cancels_;
    if (line == "until cancelled" && handler == std::this_thread::get_id()) {
      ADD_FAILURE() << "the cancel came on the thread that handles the command";
    }
    if (line == "until cancelled") handler_ = handler;
    cancelledOnThisThread_.store(true);
  }

 public:
  std::atomic<int> cancels_{0};
  std::atomic<bool> cancelledOnThisThread_{false};
  std::thread::id handler_;

 private:
  std::string dir_;
  std::mutex lock_;  // protects lines_
  std::vector<std::string> lines_;
};

class CommandChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QEM_ROOT", root_.c_str(), 1);
    dir_ = root_ + "/etc";
    fs::create_directories(dir_);
  }

  // The exception SendCommand throws, or none.
  static bool Send(CommandProducer& producer, const std::string& line, Exception* out) {
    try {
      producer.SendCommand(line);
      return true;
    } catch (const Exception& e) {
      if (out) *out = e;
      return false;
    }
  }

  testsupport::TempDir scratch_;
  const std::string root_ = scratch_.path();
  std::string dir_;
};

TEST_F(CommandChannelTest, NoConsumerFailsBeforeWritingAnything) {
  CommandProducer producer(kKey, dir_);
  EXPECT_FALSE(producer.ConsumerExists());
  Exception error("");
  EXPECT_FALSE(Send(producer, "command=get_updates", &error));
  EXPECT_STREQ(error.what(), "No Consumer for command!");
  EXPECT_EQ(error.code(), -1);
  EXPECT_FALSE(fs::exists(dir_ + "/command.tmp"));
}

// A producer asked to stop before it had the channel sends nothing; one
// asked while it waits has the consumer cancel the command it sent (on a
// thread of its own, naming the handling thread), and waits for the reply.
// The ask does not carry over to the next command.
TEST_F(CommandChannelTest, AProducerAskedToStopCancelsOnlyItsOwnCommand) {
  TestConsumer consumer(dir_);
  consumer.Start();
  CommandProducer producer(kKey, dir_);
  EXPECT_FALSE(producer.SendCommand("never sent", [] { return true; }));

  std::atomic<bool> stop{false};
  auto waiting = std::async(std::launch::async, [&] {
    try {
      producer.SendCommand("until cancelled", [&] { return stop.load(); });
      return std::string("no failure");
    } catch (const Exception& e) {
      return std::string(e.twhat()) + " " + std::to_string(e.code());
    }
  });
  ASSERT_TRUE(testsupport::Eventually([&] { return consumer.Lines().size() == 1; }));
  stop.store(true);
  EXPECT_EQ(waiting.get(), "cancelled 7");
  EXPECT_EQ(consumer.Lines(), std::vector<std::string>{"until cancelled"});
  EXPECT_NE(consumer.handler_, std::thread::id());

  const int cancels = consumer.cancels_.load();
  Exception error("");
  EXPECT_TRUE(Send(producer, "slow", &error));
  EXPECT_EQ(consumer.cancels_.load(), cancels);
}

TEST_F(CommandChannelTest, CommandsAndTheirReplies) {
  TestConsumer consumer(dir_);
  consumer.Start();
  CommandProducer producer(kKey, dir_);
  ASSERT_TRUE(producer.ConsumerExists());

  struct Case {
    const char* line;
    bool ok;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {"command=get_updates", true, 0, ""},
      {"something else", true, 0, ""},
      // The code comes from before the first comma; the text keeps the rest.
      {"fail", false, 42, "bad, really, bad"},
      // A failure of another type is a failure for the invocation too.
      {"std", false, -1, "out of luck"},
      // And the channel goes on working after failures.
      {"command=drop_automatic_commit", true, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Exception error("");
    EXPECT_EQ(Send(producer, c.line, &error), c.ok);
    if (!c.ok) {
      EXPECT_EQ(error.code(), c.code);
      EXPECT_STREQ(error.twhat(), c.text);
    }
    EXPECT_FALSE(fs::exists(dir_ + "/command.tmp"));
    EXPECT_FALSE(fs::exists(dir_ + "/error.tmp"));
  }
  EXPECT_EQ(consumer.Lines().size(), std::size(cases));
}

TEST_F(CommandChannelTest, LeftoverErrorFileIsNotTheNextCommandsError) {
  testsupport::WriteText(dir_ + "/error.tmp", "7,an old failure\n");
  TestConsumer consumer(dir_);
  consumer.Start();
  CommandProducer producer(kKey, dir_);
  Exception error("");
  EXPECT_TRUE(Send(producer, "command=get_updates", &error)) << error.what();
  EXPECT_FALSE(fs::exists(dir_ + "/error.tmp"));
}

TEST_F(CommandChannelTest, FilesArePrivateAndLinksAreRefused) {
  // The written file has mode 0600 even when an older file was wider.
  const std::string path = dir_ + "/command.tmp";
  testsupport::WriteText(path, "old\n");
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  command_files::WriteLineFile(path, "command=get_updates");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string line;
  ASSERT_TRUE(command_files::ReadLineFile(path, line));
  EXPECT_EQ(line, "command=get_updates");
  fs::remove(path);

  // A link planted in place of a channel file is neither written through
  // nor read.
  const std::string victim = root_ + "/victim";
  testsupport::WriteText(victim, "keep me\n");
  fs::create_symlink(victim, path);
  EXPECT_THROW(command_files::WriteLineFile(path, "x"), Exception);
  EXPECT_FALSE(command_files::ReadLineFile(path, line));
  std::ifstream in(victim);
  std::getline(in, line);
  EXPECT_EQ(line, "keep me");
}

TEST_F(CommandChannelTest, ConcurrentInvocationsAreSerialisedAndAllReturn) {
  TestConsumer consumer(dir_);
  consumer.Start();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&, i] {
      CommandProducer producer(kKey, dir_);
      if (Send(producer, i % 2 ? "slow" : "command=drop_automatic_commit", nullptr)) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 20);
  EXPECT_EQ(consumer.Lines().size(), 20u);
}

TEST_F(CommandChannelTest, StoppedConsumerIsNoConsumer) {
  // The daemon stops its receiver's thread but keeps the object until it
  // exits; an invocation must not wait for it.
  TestConsumer consumer(dir_);
  consumer.Start();
  consumer.Stop(-1);
  CommandProducer producer(kKey, dir_);
  EXPECT_FALSE(producer.ConsumerExists());
  Exception error("");
  EXPECT_FALSE(Send(producer, "command=get_updates", &error));
  EXPECT_STREQ(error.what(), "No Consumer for command!");
}

TEST_F(CommandChannelTest, AStoppedConsumerLeavesNoFileInTheRuntimeFolder) {
  TestConsumer consumer(dir_);
  consumer.Start();
  CommandProducer producer(kKey, dir_);
  ASSERT_TRUE(Send(producer, "first", nullptr));
  const std::string runtime = root_ + "/run/qem";
  ASSERT_FALSE(fs::is_empty(runtime));  // the channel's events and mutex
  consumer.Stop(-1);
  EXPECT_TRUE(fs::is_empty(runtime)) << fs::directory_iterator(runtime)->path();
  // An invocation that finds no consumer makes none of them again.
  EXPECT_FALSE(Send(producer, "second", nullptr));
  EXPECT_TRUE(fs::is_empty(runtime));
}

// A consumer whose process dies while it handles the command ends the wait
// with ConsumerEnded, not with the text of a channel that never had one.
TEST_F(CommandChannelTest, KilledConsumerProcessEndsTheWaitWithAnError) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TestConsumer consumer(dir_);
    consumer.Start();
    for (;;) pause();
  }
  CommandProducer producer(kKey, dir_);
  ASSERT_TRUE(testsupport::Eventually([&] { return producer.ConsumerExists(); }));
  std::thread killer([&] {
    EXPECT_TRUE(testsupport::Eventually([&] { return fs::exists(dir_ + "/hanging"); }));
    kill(child, SIGKILL);
  });
  bool ended = false;
  std::string other;
  const auto start = std::chrono::steady_clock::now();
  try {
    producer.SendCommand("hang");
  } catch (const ConsumerEnded& e) {
    ended = e.code() == -1;
  } catch (const Exception& e) {
    other = e.what();
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  killer.join();
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(ended) << other;
  // The invocation ends soon after the kill, not never.
  EXPECT_LT(waited, std::chrono::seconds(60));
}

}  // namespace
