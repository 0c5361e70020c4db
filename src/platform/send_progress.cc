// send_progress.cc -- the kernel's count of what a TCP peer has acknowledged.
//
// glibc's <netinet/tcp.h> knows an older tcp_info without the byte counts;
// the kernel's own header has them, and is kept to this file so that the two
// never meet.
#include "platform/send_progress.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

SendProgress ReadSendProgress(int descriptor) {
  SendProgress progress;
  tcp_info info{};
  socklen_t length = sizeof info;
  if (descriptor < 0 || getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
    return progress;
  }
  // An older kernel fills a shorter structure: without the count it cannot
  // tell.
  if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return progress;
  }
  progress.acked = static_cast<int64_t>(info.tcpi_bytes_acked);
  const bool knowsUnsent =
      length >= offsetof(tcp_info, tcpi_notsent_bytes) + sizeof info.tcpi_notsent_bytes;
  progress.pending = info.tcpi_unacked > 0 || (knowsUnsent && info.tcpi_notsent_bytes > 0);
  return progress;
}

bool SendLooks::Look(int descriptor, SendWatch* watch) {
  if (watch == nullptr) return true;
  const auto now = SendWatch::Clock::now();
  if (now - looked_ < SendWatch::kInterval) return true;
  looked_ = now;
  return watch->Look(now, ReadSendProgress(descriptor));
}

RoomWait WaitForRoom(int descriptor, SendWatch::Clock::time_point deadline, SendWatch* watch,
                     SendLooks& looks) {
  for (;;) {
    if (!looks.Look(descriptor, watch)) return RoomWait::kGivenUp;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                   SendWatch::Clock::now());
    if (left.count() <= 0) return RoomWait::kTimedOut;
    // Back at least once an interval for the watch (and once a second
    // without one, so that a wake-up missed can never hold a sender).
    const auto slice = std::min<std::chrono::milliseconds>(
        left, watch != nullptr ? SendWatch::kInterval : std::chrono::milliseconds(1000));
    pollfd p{descriptor, POLLOUT, 0};
    const int ready = poll(&p, 1, static_cast<int>(slice.count()));
    if (ready > 0) return RoomWait::kRoom;
    if (ready < 0 && errno != EINTR) return RoomWait::kRoom;  // the send reports the failure
  }
}
