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
  Released released;
  bool held = false;
  if (linger_.count() > 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    held = open_ && HoldLocked(connection, key, released);
  }
  const bool cut = CloseAll(released) > 0;
  if (held) return cut ? Handed::kHeldCutOlder : Handed::kHeld;
  Drain(connection.get());
  return Handed::kClosed;
}

size_t LingeringCloser::Trim(size_t keep) {
  if (count_ <= keep) return 0;
  Released released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ServeReadyLocked(released);  // those whose peers have closed go first
    while (held_.size() > keep) released.cut.push_back(ForgetLocked(held_.begin()));
  }
  return CloseAll(released);
}

int LingeringCloser::Run() {
  epoll_event events[kEventsPerWait];
  int ready = 0;
  Released released;  // kept from turn to turn: no allocation a turn
  while (!CheckStop()) {
    int wait = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ServeEventsLocked(events, ready, released);
      CloseExpiredLocked(Clock::now(), released);
      wait = WaitMsLocked();
    }
    CloseAll(released);
    ready = epoll_wait(epoll_.get(), events, kEventsPerWait, wait);
    if (ready < 0 && errno != EINTR) ThrowSystemError();
  }
  return 0;
}

void LingeringCloser::Final() {
  Released released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    while (!held_.empty()) released.cut.push_back(ForgetLocked(held_.begin()));
  }
  CloseAll(released);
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

void LingeringCloser::ServeEventsLocked(const epoll_event* events, int ready, Released& released) {
  for (int i = 0; i < ready; ++i) {
    // A serial let go meanwhile (cut or trimmed) is no longer found.
    const auto held = held_.find(events[i].data.u64);
    if (held == held_.end()) continue;
    // A peer that has closed, or a connection that failed, needs nothing
    // more but its drain and close, which wait until the lock is let go.
    // Only what a peer still sends on an open connection is read here.
    if ((events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0 ||
        Drain(held->second.fd.get())) {
      released.ended.push_back(ForgetLocked(held));
    }
  }
}

void LingeringCloser::ServeReadyLocked(Released& released) {
  epoll_event events[kEventsPerWait];
  ServeEventsLocked(events, epoll_wait(epoll_.get(), events, kEventsPerWait, 0), released);
}

UniqueFd LingeringCloser::ForgetLocked(Connections::iterator held) {
  if (perKey_ > 0) {
    const auto of = byKey_.find(held->second.key);
    if (of != byKey_.end()) {
      of->second.erase(held->first);
      if (of->second.empty()) byKey_.erase(of);
    }
  }
  UniqueFd connection = std::move(held->second.fd);
  held_.erase(held);
  count_ = held_.size();
  return connection;
}

void LingeringCloser::CloseExpiredLocked(Clock::time_point now, Released& released) {
  while (!held_.empty() && held_.begin()->second.deadline <= now) {
    released.cut.push_back(ForgetLocked(held_.begin()));
  }
}

bool LingeringCloser::HoldLocked(UniqueFd& connection, const std::string& key, Released& released) {
  if (perKey_ > 0) {
    auto of = byKey_.find(key);
    if (of != byKey_.end() && of->second.size() >= perKey_) {
      // Lets go first the connections whose peers have closed and that the
      // wait has not served yet: a client at its limit, which closes each
      // connection before it opens the next, never has one cut short.
      ServeReadyLocked(released);
      of = byKey_.find(key);
    }
    if (of != byKey_.end() && of->second.size() >= perKey_) {
      released.cut.push_back(ForgetLocked(held_.find(*of->second.begin())));
    }
  }
  const uint64_t serial = nextSerial_++;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.u64 = serial;
  // Fails only out of kernel memory for the wait: the reply is queued, and
  // only a peer that still sends can lose it.
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, connection.get(), &event) != 0) return false;
  held_.emplace(serial, Connection{std::move(connection), key, Clock::now() + linger_});
  if (perKey_ > 0) byKey_[key].insert(serial);
  count_ = held_.size();
  return true;
}

size_t LingeringCloser::CloseAll(Released& released) {
  // What a peer sent before it closed is all there: every byte is dropped,
  // so that no reset reaches a peer that may still read its reply.
  for (const UniqueFd& connection : released.ended) {
    while (!Drain(connection.get())) {
    }
  }
  size_t cut = 0;
  for (const UniqueFd& connection : released.cut) cut += !Drain(connection.get());
  // Closing also takes each connection out of the wait.
  released.ended.clear();
  released.cut.clear();
  return cut;
}
