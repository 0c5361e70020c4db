// Thread -- the base of every thread class: Initial, Run and Final on a thread of its own.
#include "platform/thread.h"

#include <limits.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "platform/exception.h"
#include "platform/keyed_file.h"
#include "platform/logger.h"

namespace {

// Runs one step of the thread body; an escaping exception is logged, never
// passed on, because nothing above the trampoline could catch it.
template <typename Step>
bool Guarded(const std::string& name, const char* step, Step run) {
  try {
    run();
    return true;
  } catch (const Exception& e) {
    QEM_LOG(kLogError, "Thread " << name << ": " << step << " failed: " << e.twhat());
  } catch (const std::exception& e) {
    QEM_LOG(kLogError, "Thread " << name << ": " << step << " failed: " << e.what());
  } catch (...) {
    QEM_LOG(kLogError, "Thread " << name << ": " << step << " failed: unknown exception");
  }
  return false;
}

}  // namespace

Thread::Thread(const std::string& name, size_t stack_size) : name_(name), stack_size_(stack_size) {}

Thread::~Thread() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!joinable_) return;
  if (pthread_equal(thread_, pthread_self())) {
    // Deleted by its own thread: nobody can wait for it any more.
    pthread_detach(thread_);
    joinable_ = false;
    return;
  }
  // A derived class should have stopped it; never leave a thread running on
  // a freed object.
  stop_ = true;
  ended_.wait(lock, [this] { return !active_; });
  JoinLocked(lock);
}

void Thread::SignalStop() { stop_ = true; }

bool Thread::CheckStop() const { return stop_; }

void Thread::Start() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (running_) throw Exception("Thread " + name_ + " is already running");
  if (joinable_ && pthread_equal(thread_, pthread_self())) {
    throw Exception("Thread " + name_ + " cannot restart itself");
  }
  // Run has returned; let the previous round's Final finish first.
  ended_.wait(lock, [this] { return !active_; });
  JoinLocked(lock);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size_ != 0) {
    pthread_attr_setstacksize(&attr, std::max<size_t>(stack_size_, PTHREAD_STACK_MIN));
  }
  exit_code_ = -1;
  running_ = true;
  active_ = true;
  const int rc = pthread_create(&thread_, &attr, &Thread::Trampoline, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    running_ = false;
    active_ = false;
    throw Exception("Cannot start thread " + name_ + ": " + keyed_file::ErrorText(rc));
  }
  joinable_ = true;
}

bool Thread::Stop(int ms) {
  SignalStop();
  return WaitForEnd(ms);
}

bool Thread::WaitForEnd(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (joinable_ && pthread_equal(thread_, pthread_self())) return false;
  auto ended = [this] { return !active_; };
  if (ms < 0) {
    ended_.wait(lock, ended);
  } else if (!ended_.wait_for(lock, std::chrono::milliseconds(ms), ended)) {
    return false;
  }
  JoinLocked(lock);
  return true;
}

void Thread::Reset() {
  if (running_) return;
  std::unique_lock<std::mutex> lock(mutex_);
  if (joinable_ && pthread_equal(thread_, pthread_self())) return;
  // Run has returned; Final may still be under way.
  ended_.wait(lock, [this] { return !active_; });
  JoinLocked(lock);
  stop_ = false;
}

bool Thread::IsRunning() const { return running_; }

bool Thread::IsActive() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return active_;
}

int Thread::GetExitCode() const { return exit_code_; }

void Thread::JoinLocked(std::unique_lock<std::mutex>& lock) {
  (void)lock;  // held by the caller: joinable_ and thread_ are ours
  if (!joinable_) return;
  // active_ is false here, so the thread is past its last use of this
  // object and the join returns at once.
  pthread_join(thread_, nullptr);
  joinable_ = false;
}

void* Thread::Trampoline(void* self) {
  static_cast<Thread*>(self)->Body();
  return nullptr;
}

void Thread::Body() {
  if (!name_.empty()) {
    // The kernel keeps at most 15 characters of a thread name.
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  }
  if (Guarded(name_, "Initial", [this] { Initial(); })) {
    Guarded(name_, "Run", [this] { exit_code_ = Run(); });
  }
  running_ = false;
  Guarded(name_, "Final", [this] { Final(); });
  std::lock_guard<std::mutex> lock(mutex_);
  active_ = false;
  ended_.notify_all();
}
