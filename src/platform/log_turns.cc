// LogTurns -- the turn and the writers' marks on the lock file beside a log, and the checks
// that make only a regular file of our own that no one else may open, found by its name, a lock
// (one that this process may put right is replaced by such a file).
#include "platform/log_turns.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>

#include "platform/confined_tree.h"
#include "platform/exception.h"
#include "platform/keyed_file.h"
#include "platform/privileges.h"
#include "platform/trusted_dir.h"

namespace {

constexpr off_t kTurnByte = 0;
constexpr off_t kWritersByte = 1;

// The pauses between two tries for the turn: writers hold it for one line at a time, and give
// it back for a few microseconds only before they take it again for the next.
constexpr std::chrono::microseconds kFirstTurnPause{20};
constexpr std::chrono::microseconds kLongestTurnPause{200};

// How often Take takes the turn anew on the lock file of the name when the one it locked was
// removed meanwhile, before the line goes without a turn, and how often an open looks again
// when the lock file it would replace was replaced by another writer: each time needs an
// administrator's removal, or a writer's replacement, at that very moment.
constexpr int kMostReopens = 3;

// Kinds of trouble, each named once (LogTurns::Note).
constexpr unsigned kUnusable = 1;
constexpr unsigned kStalled = 2;
constexpr unsigned kReplaced = 4;

// Makes the lock file `name` of the folder open at `dir` (opened with `flags`, mode 0600 whatever
// the umask) with this process's writer mark already on it when it gets its name: an unnamed
// file, linked in place only while nothing has the name. A process that opens it finds the
// maker there at once and waits for it to look, as for any other writer; a file named before
// it was marked would let that process take itself for the only writer meanwhile. Where the
// file system makes no unnamed files (or /proc is missing), it is made under its name and
// marked right after. `made`: this process made it; when another made it first, theirs is
// opened.
UniqueFd MakeLockFile(int dir, const std::string& name, int flags, bool& made) {
  made = false;
  UniqueFd fd(openat(dir, ".", (flags & ~O_CREAT) | O_TMPFILE | O_CLOEXEC, 0600));
  if (fd.valid()) {
    bool marked = false;
    try {
      marked =
          fchmod(fd.get(), 0600) == 0 && keyed_file::TryLockRange(fd.get(), F_RDLCK, kWritersByte);
    } catch (const Exception&) {
      marked = false;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    if (marked && linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      made = true;
      return fd;
    }
    if (marked && errno == EEXIST) return UniqueFd(OpenBeneath(dir, name, flags));
  }
  fd.reset(OpenBeneath(dir, name, flags | O_CREAT | O_EXCL, 0600));
  made = fd.valid();
  // Someone else made it first: theirs is the one.
  if (!fd.valid() && errno == EEXIST) fd.reset(OpenBeneath(dir, name, flags));
  return fd;
}

// Why the lock file examined as `st` is not to be used; empty when it is.
std::string Unusable(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "it is no regular file";
  if (!IsRootOrOwnUser(st.st_uid)) return "it belongs to user " + std::to_string(st.st_uid);
  // Whoever may open it at all may hold up every turn: a read lock needs only a descriptor
  // open for reading, and keeps out the write lock that is the turn.
  if ((st.st_mode & 077) != 0) return "others may open and lock it (mode " + FileModeText(st) + ")";
  if (st.st_nlink != 1) return "it has " + std::to_string(st.st_nlink) + " names";
  return "";
}

// True when this process may put a lock file of its own in the place of the one examined as
// `st`, which Unusable refused: a regular file of its own user, or any as root. Its own user
// is the only one besides root who could have opened it; a new file leaves whoever holds the
// old one open without any hold on the turns. Anything else (a folder, a FIFO, root's file met
// by another user) is left as it is.
bool MayReplace(const struct stat& st) {
  return S_ISREG(st.st_mode) && (RunsAsRoot() || st.st_uid == OwnUserId());
}

}  // namespace

bool NamesFile(int dir, const std::string& name, dev_t device, ino_t inode, struct stat* seen) {
  struct stat st {};
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) st = {};
  if (seen != nullptr) *seen = st;
  return st.st_nlink != 0 && st.st_dev == device && st.st_ino == inode;
}

LogTurns::LogTurns(int dir, const std::string& name, const std::string& shown)
    : dir_(dir), name_(name), shown_(shown) {
  // A writer that uses the lock file alone cannot see one without it: the first line waits
  // until that writer has looked at the lock file again, and measures the log before each line
  // as well. Only here: a later look that finds no lock holds up nobody's lines.
  if (!Reopen()) {
    settling_ = true;
    firstTurn_ = std::chrono::steady_clock::now() + kLogAloneFor;
  }
}

LogTurns::~LogTurns() = default;

UniqueFd LogTurns::OpenLock(bool& made, struct stat& st, std::string& problem) const {
  made = false;
  st = {};
  // Without blocking: a FIFO in the lock's place would otherwise hold up the open until
  // someone opens its other end.
  constexpr int kFlags = O_RDWR | O_NONBLOCK;
  UniqueFd fd(OpenBeneath(dir_, name_, kFlags));
  // Made 0600 whatever the umask (fchmod below): the other writers of this user open it
  // read-write, and no one else may open it.
  if (!fd.valid() && errno == ENOENT) fd = MakeLockFile(dir_, name_, kFlags, made);
  if (!fd.valid()) {
    problem = FileErrorText(errno);
  } else if ((made && fchmod(fd.get(), 0600) != 0) || fstat(fd.get(), &st) != 0) {
    problem = FileErrorText(errno);
    st = {};
  } else {
    problem = Unusable(st);
  }
  return fd;
}

UniqueFd LogTurns::OpenOrReplaceLock(bool& made, struct stat& st, std::string& problem) {
  UniqueFd fd = OpenLock(made, st, problem);
  // Each round after the first needs another writer to replace the lock file at that very
  // moment, or someone to put a new unusable one there.
  for (int rounds = 0; rounds < kMostReopens; ++rounds) {
    if (problem.empty() || !fd.valid() || !MayReplace(st)) break;
    // Removed only while the name is still the file examined: another writer may have
    // replaced it already, and its file is to be used, not removed.
    if (NamesFile(dir_, name_, st.st_dev, st.st_ino)) {
      if (unlinkat(dir_, name_.c_str(), 0) == 0) {
        Note(kReplaced, "The lock file " + shown_ + " is replaced by a new one that only its " +
                            "owner may open, since the old one could not be used (" + problem +
                            ")");
      } else if (errno != ENOENT) {
        break;
      }
    }
    fd = OpenLock(made, st, problem);
  }
  return fd;
}

bool LogTurns::Reopen() {
  fd_.reset();
  others_ = false;
  bool made = false;
  struct stat st {};
  std::string problem;
  UniqueFd fd = OpenOrReplaceLock(made, st, problem);
  if (problem.empty()) {
    try {
      if (!keyed_file::TryLockRange(fd.get(), F_RDLCK, kWritersByte)) problem = "it is held";
    } catch (const Exception& e) {
      problem = e.what();
    }
  }
  if (!problem.empty()) {
    Note(kUnusable, "The lock file " + shown_ + " is not used (" + problem +
                        "): while it is so, the processes that write the log take no turns, "
                        "and rotate it only by renames that replace no file");
    return false;
  }
  fd_ = std::move(fd);
  device_ = st.st_dev;
  inode_ = st.st_ino;
  mode_ = st.st_mode;
  owner_ = st.st_uid;
  links_ = st.st_nlink;
  others_ = OthersWrite();
  // Others found here may still believe themselves alone, and write without turns, until they
  // look again; so may others that write beside a lock file that was removed, when this one
  // is new.
  if (others_ || made) {
    settling_ = true;
    firstTurn_ = std::chrono::steady_clock::now() + kLogAloneFor;
  }
  return true;
}

bool LogTurns::StillNamed() const { return NamesFile(dir_, name_, device_, inode_); }

bool LogTurns::OthersWrite() const {
  try {
    return keyed_file::RangeLockedByOther(fd_.get(), kWritersByte);
  } catch (const Exception&) {
    return true;  // taking turns when none was needed costs only time
  }
}

void LogTurns::Check() {
  // A lock file that others can no longer open, or that they may hold up, is judged anew, as a
  // writer that comes now judges it: this process must not go on taking itself for the only
  // writer beside others that cannot use it.
  struct stat st {};
  if (!fd_.valid() || !NamesFile(dir_, name_, device_, inode_, &st) || st.st_mode != mode_ ||
      st.st_uid != owner_ || st.st_nlink != links_) {
    Reopen();
    return;
  }
  others_ = OthersWrite();
}

bool LogTurns::Take(std::chrono::milliseconds wait) {
  for (int reopens = 0; reopens <= kMostReopens; ++reopens) {
    if (settling_) {
      std::this_thread::sleep_until(firstTurn_);
      settling_ = false;
    }
    if (!fd_.valid()) return false;
    const bool stalled = std::chrono::steady_clock::now() < stalledUntil_;
    bool taken = false;
    try {
      taken = stalled ? keyed_file::TryLockRange(fd_.get(), F_WRLCK, kTurnByte) : WaitForTurn(wait);
    } catch (const Exception&) {
      return false;  // the line goes without a turn, as with a lock file that cannot be used
    }
    if (!taken) {
      if (!stalled) {
        stalledUntil_ = std::chrono::steady_clock::now() + kLogStallLasts;
        Note(kStalled, "The lock file " + shown_ + " was held by another process for longer than " +
                           std::to_string(wait.count()) +
                           " ms (one stopped in the middle of a line?): while it is held, lines "
                           "are written without their turn, and the log is rotated only by "
                           "renames that replace no file");
      }
      return false;
    }
    if (StillNamed()) {
      MarkTurn();
      return true;
    }
    keyed_file::UnlockRange(fd_.get(), kTurnByte);
    Reopen();
  }
  return false;
}

bool LogTurns::WaitForTurn(std::chrono::milliseconds wait) {
  if (keyed_file::TryLockRange(fd_.get(), F_WRLCK, kTurnByte)) return true;
  const auto start = std::chrono::steady_clock::now();
  auto handedOn = start;  // when the turn was last seen to change hands
  uint64_t last = LastTurn();
  std::chrono::microseconds pause = kFirstTurnPause;
  for (;;) {
    std::this_thread::sleep_for(pause);
    pause = std::min(2 * pause, kLongestTurnPause);
    if (keyed_file::TryLockRange(fd_.get(), F_WRLCK, kTurnByte)) return true;
    const auto now = std::chrono::steady_clock::now();
    const uint64_t seen = LastTurn();
    if (seen != last) {
      last = seen;
      handedOn = now;
    }
    if (now - handedOn >= wait || now - start >= kLogTurnLongestWait) return false;
  }
}

void LogTurns::MarkTurn() {
  // A write that fails costs the waiters only their wait.
  const uint64_t now =
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  [[maybe_unused]] const ssize_t written = pwrite(fd_.get(), &now, sizeof now, 0);
}

uint64_t LogTurns::LastTurn() const {
  uint64_t taken = 0;
  return pread(fd_.get(), &taken, sizeof taken, 0) == static_cast<ssize_t>(sizeof taken) ? taken
                                                                                         : 0;
}

void LogTurns::Give() {
  if (fd_.valid()) keyed_file::UnlockRange(fd_.get(), kTurnByte);
}

void LogTurns::Note(unsigned kind, const std::string& text) {
  if ((noted_ & kind) != 0) return;
  noted_ |= kind;
  notices_.push_back(text);
}

std::vector<std::string> LogTurns::TakeNotices() {
  std::vector<std::string> due;
  due.swap(notices_);
  return due;
}
