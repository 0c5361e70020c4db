// Thread and ThreadGroup: the Initial/Run/Final life cycle, stop and
// restart, a Run that throws, and group members that remove themselves.
#include "platform/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "../support/eventually.h"
#include "../support/scratch_dir.h"
#include "platform/event.h"
#include "platform/exception.h"
#include "platform/logger.h"
#include "platform/thread_group.h"

namespace {

using std::chrono::milliseconds;
using testsupport::Eventually;

// Records what happened to it; Run waits for a stop or a go.
class ProbeThread : public Thread {
 public:
  enum class Behaviour {
    kWaitForStop,
    kReturnAtOnce,
    kThrowException,
    kThrowStd,
    kThrowOther,
    kIgnoreStop
  };

  explicit ProbeThread(Behaviour behaviour, size_t stack = 0)
      : Thread("probe", stack), behaviour_(behaviour) {}
  // Stop(-1) runs in the derived destructor so the thread has ended before the events and trace it
  // uses are destroyed; the base destructor would run only after they are gone.
  ~ProbeThread() override { Stop(-1); }

  void Initial() override { trace_ += "I"; }
  int Run() override {
    trace_ += "R";
    pthread_attr_t attr;
    // pthread_getattr_np reports the stack actually given to the running thread; the size is
    // recorded for the stack-size test.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack_seen_);
      pthread_attr_destroy(&attr);
    }
    switch (behaviour_) {
      case Behaviour::kReturnAtOnce:
        return 7;
      case Behaviour::kThrowException:
        throw Exception("disk on fire", 12);
      case Behaviour::kThrowStd:
        throw std::runtime_error("std failure");
      case Behaviour::kThrowOther:
        throw 42;
      case Behaviour::kIgnoreStop:
        // SignalStop never sets release_, so in this mode a stop request alone cannot end Run.
        release_.Wait(kInfinite);
        return 3;
      // Run returns once CheckStop is true. SignalStop sets wake_ so the loop reacts at once, and
      // the 1000 ms timeout makes it recheck even without a signal.
      case Behaviour::kWaitForStop:
        while (!CheckStop()) wake_.Wait(1000);
        return 5;
    }
    return 0;
  }
  void Final() override {
    trace_ += "F";
    final_runs_++;
  }
  // The base SignalStop runs before wake_ is set, so Run finds CheckStop true when it wakes.
  void SignalStop() override {
    signals_++;
    Thread::SignalStop();
    wake_.Set();
  }

  std::string trace() {
    // trace_ is written by the thread without a lock, so it is only read once the thread is no
    // longer active.
    EXPECT_FALSE(IsActive());
    return trace_;
  }

  std::atomic<int> final_runs_{0};
  std::atomic<int> signals_{0};
  Event release_;
  size_t stack_seen_ = 0;

 private:
  Behaviour behaviour_;
  Event wake_;
  std::string trace_;  // written by the thread, read after it ended
};

TEST(ThreadTest, RunsInitialRunFinalAndKeepsTheExitCode) {
  ProbeThread thread(ProbeThread::Behaviour::kReturnAtOnce);
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_TRUE(thread.WaitForEnd(0)) << "never started counts as ended";
  thread.Start();
  ASSERT_TRUE(thread.WaitForEnd(2000));
  // Initial, Run and Final each run once, in that order, and the exit code is Run's return value.
  EXPECT_EQ(thread.trace(), "IRF");
  EXPECT_EQ(thread.GetExitCode(), 7);
  EXPECT_FALSE(thread.IsRunning());
}

TEST(ThreadTest, IsRunningFromStartUntilRunReturnsAndStopSignalsFirst) {
  ProbeThread thread(ProbeThread::Behaviour::kWaitForStop);
  thread.Start();
  EXPECT_TRUE(thread.IsRunning()) << "true as soon as Start has returned";
  // A second Start while the thread runs throws instead of starting another thread.
  EXPECT_THROW(thread.Start(), Exception);
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_TRUE(thread.IsRunning());
  EXPECT_TRUE(thread.Stop(-1));
  EXPECT_EQ(thread.signals_, 1) << "Stop goes through the virtual SignalStop";
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_EQ(thread.GetExitCode(), 5);
}

TEST(ThreadTest, StopWithATimeOutReturnsFalseWhileTheThreadIgnoresIt) {
  ProbeThread thread(ProbeThread::Behaviour::kIgnoreStop);
  thread.Start();
  // Stop(30) gives up after its timeout and returns false. The stop request still stands, as
  // CheckStop shows below, and a later Stop(-1) waits for the end.
  EXPECT_FALSE(thread.Stop(30));
  EXPECT_TRUE(thread.IsRunning());
  EXPECT_TRUE(thread.CheckStop());
  thread.release_.Set();
  EXPECT_TRUE(thread.Stop(-1));
  EXPECT_EQ(thread.GetExitCode(), 3);
}

TEST(ThreadTest, ResetMakesAnEndedThreadStartableAgain) {
  ProbeThread thread(ProbeThread::Behaviour::kWaitForStop);
  thread.Start();
  thread.Reset();  // still running: nothing happens
  EXPECT_TRUE(thread.IsRunning());
  ASSERT_TRUE(thread.Stop(-1));
  EXPECT_TRUE(thread.CheckStop());
  // Once the thread has ended, Reset clears the stop request, so Start can run the whole life
  // cycle again.
  thread.Reset();
  EXPECT_FALSE(thread.CheckStop());
  thread.Start();
  EXPECT_TRUE(thread.IsRunning());
  ASSERT_TRUE(thread.Stop(-1));
  // The trace keeps both runs, so the second Start ran Initial, Run and Final again.
  EXPECT_EQ(thread.trace(), "IRFIRF");
}

// Whatever escapes Run is logged at level 4 by the thread itself, Final
// still runs, and the process lives on.
TEST(ThreadTest, AnExceptionEscapingRunIsLoggedAndFinalStillRuns) {
  const testsupport::TempDir scratch;
  const std::string log_path = scratch.File("thread.log");
  // The log is closed before it is read, so every line the threads wrote is in the file.
  CQXLogger::instance().Open(log_path, CQXLoggerConfiguration(kLogInfo));

  struct Case {
    ProbeThread::Behaviour behaviour;
    const char* logged;
  };
  const Case cases[] = {
      {ProbeThread::Behaviour::kThrowException, "disk on fire"},
      {ProbeThread::Behaviour::kThrowStd, "std failure"},
      {ProbeThread::Behaviour::kThrowOther, "unknown exception"},
  };
  for (const Case& c : cases) {
    ProbeThread thread(c.behaviour);
    thread.Start();
    ASSERT_TRUE(thread.WaitForEnd(2000)) << c.logged;
    EXPECT_EQ(thread.trace(), "IRF") << c.logged;
    EXPECT_EQ(thread.final_runs_, 1);
    // Whatever escapes Run, the exit code is -1.
    EXPECT_EQ(thread.GetExitCode(), -1);
    EXPECT_FALSE(thread.IsRunning());
  }
  CQXLogger::instance().Close();
  const std::string text = testsupport::ReadAll(log_path);
  for (const Case& c : cases) EXPECT_NE(text.find(c.logged), std::string::npos) << text;
}

TEST(ThreadTest, SessionThreadsGetTheModestStackTheyAskFor) {
  // The stack test only needs Run to record its stack size and return.
  ProbeThread thread(ProbeThread::Behaviour::kReturnAtOnce, Thread::kSessionStackSize);
  thread.Start();
  ASSERT_TRUE(thread.WaitForEnd(2000));
  // Race detectors add a little of their own; the default would be 8 MiB.
  EXPECT_GE(thread.stack_seen_, Thread::kSessionStackSize);
  // The bound is twice the requested size: a default-sized stack would fail it, while extra stack
  // added by a tool still passes.
  EXPECT_LT(thread.stack_seen_, 2 * Thread::kSessionStackSize);
}

// A member that leaves its group from its own Final, as a connection
// handler does; counts its destructions.
class Member : public Thread {
 public:
  Member(ThreadGroup& group, std::atomic<int>& freed) : group_(group), freed_(freed) {}
  ~Member() override {
    Stop(-1);
    ++freed_;
  }
  int Run() override {
    while (!CheckStop()) wake_.Wait(1000);
    return 0;
  }
  // Final runs on the member's own thread, so the member leaves the group as its thread ends.
  void Final() override { group_.RemoveThread(this); }
  void SignalStop() override {
    Thread::SignalStop();
    wake_.Set();
  }

 private:
  ThreadGroup& group_;
  std::atomic<int>& freed_;
  Event wake_;
};

TEST(ThreadGroupTest, MembersThatRemoveThemselvesAreFreedAfterTheyEnd) {
  std::atomic<int> freed{0};
  {
    ThreadGroup group;
    std::vector<Thread*> started;
    for (int i = 0; i < 5; ++i) {
      // AddThread takes ownership and returns a raw pointer to the member, which the group frees
      // later; the test only uses it to start, signal and compare.
      started.push_back(group.AddThread(std::make_unique<Member>(group, freed)));
      started.back()->Start();
    }
    EXPECT_EQ(group.GetCount(), 5);
    // With five members running, the group does not become empty within 20 ms.
    EXPECT_FALSE(group.WaitGroupEmpty(20));

    // Signalling directly, not through Stop, lets the member end on its own and remove itself in
    // Final.
    started[0]->SignalStop();
    EXPECT_TRUE(Eventually([&] { return group.GetCount() == 4; }));
    // Freed by the group once its thread has ended, not only at the end.
    EXPECT_TRUE(Eventually([&] { return group.GetCount() == 4 && freed == 1; }));
    // RemoveThread returns false for a thread that is no longer in the group.
    EXPECT_FALSE(group.RemoveThread(started[0])) << "no longer a member";

    group.StopAllThreads(0);  // only asks them
    // Each member removes itself in Final, so the group empties once every thread has ended.
    EXPECT_TRUE(group.WaitGroupEmpty(2000));
    EXPECT_EQ(group.GetCount(), 0);
  }
  EXPECT_EQ(freed, 5);
}

// A member that stays in the group until the group ends.
class Stayer : public ProbeThread {
 public:
  // Unlike Member, a Stayer never calls RemoveThread, so it stays until the group itself is
  // destroyed; its destructor counts the free.
  explicit Stayer(std::atomic<int>& freed) : ProbeThread(Behaviour::kWaitForStop), freed_(freed) {}
  ~Stayer() override { ++freed_; }

 private:
  std::atomic<int>& freed_;
};

TEST(ThreadGroupTest, StopAllWaitsForTheMembersAndTheGroupFreesThem) {
  std::atomic<int> freed{0};
  {
    ThreadGroup group;
    std::vector<Thread*> members;
    for (int i = 0; i < 3; ++i) {
      members.push_back(group.AddThread(std::make_unique<Stayer>(freed)));
      members.back()->Start();
    }
    // StopAllThreads(-1) waits for every member to end but frees none of them; all three are freed
    // only when the group goes out of scope.
    EXPECT_TRUE(group.StopAllThreads(-1));
    for (Thread* m : members) EXPECT_FALSE(m->IsActive());
    EXPECT_EQ(group.GetCount(), 3) << "members that do not remove themselves stay members";
    EXPECT_EQ(freed, 0);
  }
  EXPECT_EQ(freed, 3);
}

TEST(ThreadGroupTest, DestroyingTheGroupStopsMembersStillRunning) {
  std::atomic<int> freed{0};
  {
    ThreadGroup group;
    // The members are still running when the group is destroyed; its destructor must stop them
    // before all three are freed.
    for (int i = 0; i < 3; ++i) group.AddThread(std::make_unique<Stayer>(freed))->Start();
  }
  EXPECT_EQ(freed, 3);
}

}  // namespace
