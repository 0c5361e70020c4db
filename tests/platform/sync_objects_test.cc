// The in-process lock objects: recursive critical section and mutex,
// AutoLock, auto- and manual-reset events, and the counting semaphore.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/critical_section.h"
#include "platform/event.h"
#include "platform/exception.h"
#include "platform/mutex.h"
#include "platform/semaphore.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// True when another thread can take `object` within `ms`; gives it back.
bool OtherThreadTakes(CQXSyncObject& object, uint32_t ms) {
  // A separate thread is needed because these objects are recursive for their holder, so the test
  // thread itself would always succeed. The join happens before `taken` is read, and the object is
  // released only when it was taken.
  bool taken = false;
  std::thread other([&] {
    taken = object.Wait(ms);
    if (taken) object.Release();
  });
  other.join();
  return taken;
}

TEST(SyncObjectsTest, CriticalSectionAndMutexAreRecursiveForTheirHolder) {
  CriticalSection section;
  Mutex mutex;
  for (CQXSyncObject* lock :
       {static_cast<CQXSyncObject*>(&section), static_cast<CQXSyncObject*>(&mutex)}) {
    ASSERT_TRUE(lock->Wait());
    // A second Wait by the holder succeeds at once, and it needs a second Release: after one
    // Release another thread still fails for 20 ms.
    ASSERT_TRUE(lock->Wait(0)) << "the holder takes it again";
    lock->Release();
    EXPECT_FALSE(OtherThreadTakes(*lock, 20)) << "still held once";
    lock->Release();
    EXPECT_TRUE(OtherThreadTakes(*lock, 0));
  }
}

TEST(SyncObjectsTest, AutoLockHoldsForItsScopeAndReleasesOnException) {
  CriticalSection section;
  {
    // Another thread must not take the section while the guard is in scope; after the scope ends
    // it can take it at once.
    AutoLock guard(section);
    EXPECT_FALSE(OtherThreadTakes(section, 10));
  }
  EXPECT_TRUE(OtherThreadTakes(section, 0));
  try {
    // The guard's destructor runs while the exception unwinds, so the section is free again after
    // the catch.
    AutoLock guard(section);
    throw Exception("failure under the lock");
  } catch (const Exception&) {
  }
  EXPECT_TRUE(OtherThreadTakes(section, 0));
}

TEST(SyncObjectsTest, EventsResetAsTheirModeSays) {
  struct Case {
    EventMode mode;
    bool initially_set;
    bool second_wait;  // does a second Wait after one Set succeed?
  };
  // An automatic event is cleared by the Wait that consumes it, so a second Wait fails. A manual
  // one stays set until Reset.
  const Case cases[] = {
      {EventMode::kAutoReset, false, false},
      {EventMode::kManualReset, false, true},
  };
  for (const Case& c : cases) {
    Event event(c.mode, c.initially_set);
    EXPECT_FALSE(event.Wait(0));
    event.Set();
    EXPECT_TRUE(event.Wait(0));
    EXPECT_EQ(event.Wait(0), c.second_wait);
    event.Reset();
    EXPECT_FALSE(event.Wait(0));
  }
  // An automatic event created set is consumed by its first Wait.
  Event initially(EventMode::kAutoReset, true);
  EXPECT_TRUE(initially.Wait(0));
  EXPECT_FALSE(initially.Wait(0));
}

TEST(SyncObjectsTest, SetWakesOneWaiterOfAnAutoEventAndAllOfAManualOne) {
  for (EventMode mode : {EventMode::kAutoReset, EventMode::kManualReset}) {
    Event event(mode);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
      // Long enough to outlast the pause below on a loaded machine; the
      // waiters an automatic event leaves asleep wait all of it.
      waiters.emplace_back([&] {
        // With an automatic event only one waiter returns true; the other three time out after the
        // full 3000 ms.
        if (event.Wait(3000)) ++woken;
      });
    }
    // The pause lets all four threads block in Wait before Set, so the count reflects how many
    // waiters Set wakes.
    std::this_thread::sleep_for(milliseconds(30));
    event.Set();
    for (auto& w : waiters) w.join();
    EXPECT_EQ(woken, mode == EventMode::kAutoReset ? 1 : 4);
  }
}

TEST(SyncObjectsTest, SemaphoreCountsAndTimesOut) {
  // The count starts at 1 with a maximum of 2. The first Wait takes the only unit, so the next
  // Wait must time out after about 30 ms.
  Semaphore semaphore(1, 2);
  EXPECT_TRUE(semaphore.Wait(0));
  const auto start = Clock::now();
  EXPECT_FALSE(semaphore.Wait(30));
  EXPECT_GE(Clock::now() - start, milliseconds(25));
  // Three Releases from 0 stop at the maximum of 2 instead of reaching 3.
  for (int i = 0; i < 3; ++i) semaphore.Release();
  EXPECT_EQ(semaphore.GetCount(), 2) << "capped at the maximum";

  std::thread late([&] {
    std::this_thread::sleep_for(milliseconds(20));
    semaphore.Release();
  });
  // These two Waits take both units, so the infinite Wait below blocks until the other thread
  // releases one about 20 ms later.
  EXPECT_TRUE(semaphore.Wait(0));
  EXPECT_TRUE(semaphore.Wait(0));
  EXPECT_TRUE(semaphore.Wait(kInfinite)) << "woken by the release";
  late.join();
  // An initial count above the maximum is refused with an exception.
  EXPECT_THROW(Semaphore(3, 2), Exception);
}

}  // namespace
