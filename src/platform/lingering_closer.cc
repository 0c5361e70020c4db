// LingeringCloser -- one epoll wait over the connections whose last reply is out.
#include "platform/lingering_closer.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "platform/error_string.h"
#include "platform/exception.h"

namespace {

// The events one wait takes at most; the rest come with the next.
constexpr int kEventsPerWait = 64;
// Reads of what one peer still sends per turn, so that a peer that sends
// without pause delays the others by a turn at most; its linger time ends
// it all the same.
constexpr int kReadsPerTurn = 16;

[[noreturn]] void ThrowSystemError() {
  const int err = errno;
  throw Exception(getErrorString(err), err);
}

// Reads and drops what the peer of `fd` has sent. True when nothing more
// will come: the peer has closed its side, or the connection failed.
bool Drain(int fd) {
  char buffer[16 * 1024];
  for (int i = 0; i < kReadsPerTurn; ++i) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
  return false;
}

}  // namespace

LingeringCloser::LingeringCloser(const std::string& name, std::chrono::milliseconds linger,
                                 size_t perKey)
    : Thread(name),
      // Within what one wait can take, so that no deadline overflows.
      linger_(std::clamp<std::chrono::milliseconds>(
          linger, std::chrono::milliseconds(0),
          std::chrono::milliseconds(std::numeric_limits<int>::max()))),
      perKey_(perKey) {
  epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.valid()) ThrowSystemError();
  wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.valid()) ThrowSystemError();
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = 0;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event) != 0) ThrowSystemError();
}

LingeringCloser::~LingeringCloser() { Stop(-1); }

LingeringCloser::Handed LingeringCloser::Hand(UniqueFd connection, const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!open_ || linger_.count() == 0) {
    Drain(connection.get());
    return Handed::kClosed;
  }
  Handed handed = Handed::kHeld;
  if (perKey_ > 0) {
    auto of = byKey_.find(key);
    if (of != byKey_.end() && of->second.size() >= perKey_) {
      // Closes first the connections whose peers have closed and that the
      // wait has not served yet: a client at its limit, which closes each
      // connection before it opens the next, never has one cut short.
      ServeReadyLocked();
      of = byKey_.find(key);
    }
    if (of != byKey_.end() && of->second.size() >= perKey_ &&
        CloseLocked(held_.find(*of->second.begin()))) {
      handed = Handed::kHeldCutOlder;
    }
  }
  const uint64_t serial = nextSerial_++;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = serial;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, connection.get(), &event) != 0) {
    // Out of kernel memory for the wait: the reply is queued, and only a
    // peer that still sends can lose it.
    Drain(connection.get());
    return Handed::kClosed;
  }
  held_.emplace(serial, Connection{std::move(connection), key, Clock::now() + linger_});
  if (perKey_ > 0) byKey_[key].insert(serial);
  count_ = held_.size();
  return handed;
}

size_t LingeringCloser::Trim(size_t keep) {
  if (count_ <= keep) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  ServeReadyLocked();  // those whose peers have closed go first
  size_t cut = 0;
  while (held_.size() > keep) cut += CloseLocked(held_.begin());
  return cut;
}

int LingeringCloser::Run() {
  epoll_event events[kEventsPerWait];
  while (!CheckStop()) {
    int wait = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      wait = WaitMsLocked();
    }
    const int ready = epoll_wait(epoll_.get(), events, kEventsPerWait, wait);
    if (ready < 0 && errno != EINTR) ThrowSystemError();
    std::lock_guard<std::mutex> lock(mutex_);
    ServeEventsLocked(events, ready);
    CloseExpiredLocked(Clock::now());
  }
  return 0;
}

void LingeringCloser::Final() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = false;
  while (!held_.empty()) CloseLocked(held_.begin());
}

void LingeringCloser::SignalStop() {
  Thread::SignalStop();
  const uint64_t one = 1;
  // Fails only when the counter is full, and then the wait is woken anyway.
  [[maybe_unused]] const ssize_t written = write(wake_.get(), &one, sizeof one);
}

int LingeringCloser::WaitMsLocked() const {
  if (held_.empty()) return linger_.count() > 0 ? static_cast<int>(linger_.count()) : -1;
  const auto left = held_.begin()->second.deadline - Clock::now();
  // Rounded up: a wait that ended before the deadline would only be
  // followed by another.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, linger_.count()));
}

void LingeringCloser::ServeEventsLocked(const epoll_event* events, int ready) {
  for (int i = 0; i < ready; ++i) {
    // A serial closed meanwhile (cut or trimmed) is no longer found.
    const auto held = held_.find(events[i].data.u64);
    if (held != held_.end() && Drain(held->second.fd.get())) ForgetLocked(held);
  }
}

void LingeringCloser::ServeReadyLocked() {
  epoll_event events[kEventsPerWait];
  ServeEventsLocked(events, epoll_wait(epoll_.get(), events, kEventsPerWait, 0));
}

bool LingeringCloser::CloseLocked(Connections::iterator held) {
  const bool open = !Drain(held->second.fd.get());
  ForgetLocked(held);
  return open;
}

void LingeringCloser::ForgetLocked(Connections::iterator held) {
  if (perKey_ > 0) {
    const auto of = byKey_.find(held->second.key);
    if (of != byKey_.end()) {
      of->second.erase(held->first);
      if (of->second.empty()) byKey_.erase(of);
    }
  }
  // Closing also takes the connection out of the wait.
  held_.erase(held);
  count_ = held_.size();
}

void LingeringCloser::CloseExpiredLocked(Clock::time_point now) {
  while (!held_.empty() && held_.begin()->second.deadline <= now) CloseLocked(held_.begin());
}
