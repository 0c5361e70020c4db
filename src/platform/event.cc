// Event -- an in-process event, or a machine-wide one addressed by an integer key.
#include "platform/event.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <map>
#include <string>

#include "platform/exception.h"
#include "platform/keyed_file.h"
#include "platform/unique_fd.h"

namespace {

// Byte 0 of an event file carries the existence locks, byte 1 serialises
// the creators while they decide whether the state is stale.
constexpr off_t kExistenceByte = 0;
constexpr off_t kSetupByte = 1;
constexpr off_t kFileSize = 64;

// One shared mapping of an event file's state word. Objects of one key in
// one process share a single mapping, so that their atomics meet at one
// address (which also lets race detectors see the hand-over).
class SharedWord {
 public:
  explicit SharedWord(int fd) {
    void* addr = ::mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) throw Exception("Cannot map event: " + keyed_file::ErrorText(errno));
    word_ = static_cast<uint32_t*>(addr);
  }
  ~SharedWord() { ::munmap(word_, kFileSize); }
  SharedWord(const SharedWord&) = delete;
  SharedWord& operator=(const SharedWord&) = delete;

  std::atomic_ref<uint32_t> state() { return std::atomic_ref<uint32_t>(*word_); }
  uint32_t* address() { return word_; }

 private:
  uint32_t* word_;
};

std::mutex g_words_mutex;  // protects g_words
// Keyed by the file's identity, not its name: a file that was removed and
// made anew is a new event.
std::map<std::pair<dev_t, ino_t>, std::weak_ptr<SharedWord>> g_words;

std::shared_ptr<SharedWord> MapWord(const std::string& path, int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0)
    throw Exception("Cannot inspect " + path + ": " + keyed_file::ErrorText(errno));
  std::lock_guard<std::mutex> lock(g_words_mutex);
  auto& slot = g_words[{st.st_dev, st.st_ino}];
  if (auto word = slot.lock()) return word;
  auto word = std::make_shared<SharedWord>(fd);
  slot = word;
  return word;
}

void EnsureSize(int fd, const std::string& path) {
  // Space, not only a size: the first touch of a mapped page that has no
  // block behind it on a full file system kills the process (SIGBUS), where
  // this reports the full file system. Growing to the same size from two
  // processes is harmless; an existing state word is never truncated away.
  struct stat st;
  if (::fstat(fd, &st) != 0)
    throw Exception("Cannot inspect " + path + ": " + keyed_file::ErrorText(errno));
  if (st.st_size >= kFileSize && st.st_blocks > 0) return;
  const int error = ::posix_fallocate(fd, 0, kFileSize);
  if (error != 0) throw Exception("Cannot size " + path + ": " + keyed_file::ErrorText(error));
}

long Futex(uint32_t* addr, int op, uint32_t value, const timespec* timeout) {
  // Not FUTEX_PRIVATE: the word is shared between processes.
  return ::syscall(SYS_futex, addr, op, value, timeout, nullptr, 0);
}

}  // namespace

// The keyed kind: the open event file (carrying this object's existence
// lock, if any) and the shared state word.
struct Event::Keyed {
  std::string name;  // in the runtime directory
  UniqueFd fd;       // closing it drops the existence lock
  std::shared_ptr<SharedWord> word;
  bool exclusive = false;  // holds the existence lock that excludes all others
};

namespace {

// Opens the event file of `key`; its state word is not mapped yet (see
// MapKeyed).
std::unique_ptr<Event::Keyed> OpenKeyed(int key) {
  const UniqueFd dir = keyed_file::OpenRuntimeDir(true);
  auto keyed = std::make_unique<Event::Keyed>();
  keyed->name = keyed_file::KeyedName("event", key);
  keyed->fd.reset(keyed_file::OpenKeyedFile(dir.get(), keyed->name, true));
  return keyed;
}

// Gives the opened file of `keyed` (of `key`) its space and maps its state word. Done
// once the file is known to be the one of the name: the shorter the time
// between opening and locking, the less often a removal meanwhile makes a
// holder open anew.
void MapKeyed(Event::Keyed& keyed, int key) {
  const std::string path = keyed_file::KeyedPath("event", key);
  EnsureSize(keyed.fd.get(), path);
  keyed.word = MapWord(path, keyed.fd.get());
}

// Holds the setup lock of an event file for its scope.
class SetupLock {
 public:
  explicit SetupLock(int fd) : fd_(fd) { keyed_file::LockRange(fd_, F_WRLCK, kSetupByte); }
  ~SetupLock() { keyed_file::UnlockRange(fd_, kSetupByte); }
  SetupLock(const SetupLock&) = delete;
  SetupLock& operator=(const SetupLock&) = delete;

 private:
  int fd_;
};

}  // namespace

Event::Event(EventMode mode, bool initially_set) : mode_(mode), set_(initially_set) {}

Event::Event(int key, bool create) {
  for (int attempt = 0;; ++attempt) {
    keyed_ = OpenKeyed(key);
    if (!create) {
      MapKeyed(*keyed_, key);
      return;
    }
    SetupLock setup(keyed_->fd.get());
    const bool others = keyed_file::RangeLockedByOther(keyed_->fd.get(), kExistenceByte);
    if (!others) {
      // The first holder starts clean: a Set left by a process that died
      // must not wake the next waiter. Cleared before the lock below makes
      // the event exist: a peer may set it the moment it sees it exist (a
      // command sent to a daemon that is just starting), and that Set must
      // stay.
      MapKeyed(*keyed_, key);
      keyed_->word->state().store(0);
    }
    if (!keyed_file::TryLockRange(keyed_->fd.get(), F_RDLCK, kExistenceByte)) {
      throw Exception("Keyed event " + std::to_string(key) +
                      " is held exclusively by another owner");
    }
    if (keyed_file::StillLinked(keyed_->fd.get())) {
      if (!keyed_->word) MapKeyed(*keyed_, key);
      return;
    }
    if (attempt == keyed_file::kMaxReopens) {
      throw Exception("Cannot hold keyed event " + std::to_string(key));
    }
  }
}

Event::~Event() {
  if (!keyed_ || !keyed_->exclusive) return;
  // Nobody else holds the event: its file goes with it (anyone who opened
  // it meanwhile notices, see keyed_file.h).
  try {
    const UniqueFd dir = keyed_file::OpenRuntimeDir(false);
    if (dir.valid()) keyed_file::RemoveOwnEntry(dir.get(), keyed_->name, keyed_->fd.get());
  } catch (const Exception&) {
    // A file left behind holds no lock and means nothing.
  }
}

std::unique_ptr<Event> Event::CreateExclusive(int key) {
  std::unique_ptr<Event> event = std::make_unique<Event>();
  for (int attempt = 0;; ++attempt) {
    event->keyed_ = OpenKeyed(key);
    SetupLock setup(event->keyed_->fd.get());
    // One kernel call decides: the exclusive lock is granted only when no
    // other holder exists, so two concurrent creates cannot both succeed.
    if (!keyed_file::TryLockRange(event->keyed_->fd.get(), F_WRLCK, kExistenceByte)) {
      return nullptr;
    }
    if (keyed_file::StillLinked(event->keyed_->fd.get())) {
      MapKeyed(*event->keyed_, key);
      event->keyed_->exclusive = true;
      event->keyed_->word->state().store(0);
      return event;
    }
    if (attempt == keyed_file::kMaxReopens) {
      throw Exception("Cannot hold keyed event " + std::to_string(key));
    }
  }
}

bool Event::Exists(int key) {
  const UniqueFd dir = keyed_file::OpenRuntimeDir(false);
  if (!dir.valid()) return false;
  const UniqueFd fd(
      keyed_file::OpenKeyedFile(dir.get(), keyed_file::KeyedName("event", key), false));
  if (!fd.valid()) return false;
  return keyed_file::RangeLockedByOther(fd.get(), kExistenceByte);
}

bool Event::RemoveUnused(int key) {
  return keyed_file::RemoveUnusedFile(keyed_file::KeyedName("event", key));
}

void Event::Set() {
  if (keyed_) {
    keyed_->word->state().store(1, std::memory_order_release);
    Futex(keyed_->word->address(), FUTEX_WAKE, INT_MAX, nullptr);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
  }
  if (mode_ == EventMode::kManualReset) {
    cond_.notify_all();
  } else {
    cond_.notify_one();
  }
}

void Event::Reset() {
  if (keyed_) {
    keyed_->word->state().store(0, std::memory_order_release);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  set_ = false;
}

bool Event::Wait(uint32_t ms) {
  if (!keyed_) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto is_set = [this] { return set_; };
    if (ms == kInfinite) {
      cond_.wait(lock, is_set);
    } else if (!cond_.wait_for(lock, std::chrono::milliseconds(ms), is_set)) {
      return false;
    }
    if (mode_ == EventMode::kAutoReset) set_ = false;
    return true;
  }
  const auto deadline = keyed_file::DeadlineAfter(ms);
  auto state = keyed_->word->state();
  for (;;) {
    uint32_t expected = 1;
    if (state.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return true;
    timespec timeout{};
    const timespec* limit = nullptr;
    if (ms != kInfinite) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timeout.tv_sec = ns / 1000000000;
      timeout.tv_nsec = ns % 1000000000;
      limit = &timeout;
    }
    // Sleeps only while the word is still 0; a Set in between makes the
    // call return at once (EAGAIN). Time-outs and signals just loop.
    Futex(keyed_->word->address(), FUTEX_WAIT, 0, limit);
  }
}
