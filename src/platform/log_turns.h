// LogTurns -- the lock file beside a log, through which the processes that write the log take
// turns and tell whether one of them writes it alone.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

// How long a process that writes a log goes on believing what it last saw (LogTurns::Check):
// while it saw no other writer, it writes without turns for this long. So a process that finds
// another writer when it comes waits this long before its first turn: the other has looked
// again by then, and takes turns too.
constexpr std::chrono::milliseconds kLogAloneFor{50};

// How long a waiter lets one holder keep the turn. A holder that keeps it longer is stopped or
// stuck (a command-line run stopped with Ctrl-Z in the middle of a line): the line is written
// without a turn, and later lines only try for one, without waiting, for kLogStallLasts. While
// the turn goes from one writer to the next, a waiter waits on, up to kLogTurnLongestWait: many
// writers on a busy machine may keep one waiting longer than this, and do no harm.
constexpr std::chrono::milliseconds kLogTurnWait{200};
constexpr std::chrono::milliseconds kLogTurnLongestWait{5000};

// How long a process whose wait for the turn ran out goes on without waiting again, even when
// one of its tries got the turn meanwhile: a holder that lets the turn go now and then would
// otherwise make nearly every line wait anew, up to kLogTurnLongestWait each. Long beside one
// wait, so that such a holder costs a writer one wait in this time at the most.
constexpr std::chrono::seconds kLogStallLasts{30};

// True when the entry `name` of the folder open at `dir` is the file (device, inode), a link in
// its place not followed: how the writers of a log tell that a name still belongs to the file
// they hold (the log, or its lock file). `seen` (when not null) gets what the name was found to
// be, zero when nothing was. Never throws.
bool NamesFile(int dir, const std::string& name, dev_t device, ino_t inode,
               struct stat* seen = nullptr);

// The lock file holds two byte-range locks of the open file (Linux OFD locks, see keyed_file):
// byte 0 is the turn, which one process at a time holds while it measures, rotates and writes
// the log; on byte 1 every process that has the log open holds a shared lock, so that the
// others can tell whether anyone else writes it. Both go with the process however it ends. Its
// first eight bytes say when the turn was last taken, so that a waiter sees it change hands.
// Not thread-safe: its owner (the logger, under its lock) makes one call at a time.
class LogTurns {
 public:
  // Opens the lock file `name` of the folder open at `dir` (created mode 0600 when missing,
  // whatever the umask, and close-on-exec; `dir` must stay open while this object is used) and
  // marks this process as one that writes the log. `shown` is the file's path for texts. The
  // file is opened without waiting (a FIFO in its place is no lock) and without following a
  // link, and used only as a regular file of root or this process's user, with one name, that
  // no one else may open. A regular file that fails this and that this process may replace (one
  // of its own user, or any when it runs as root) is removed and a new lock file made in its
  // place, named once by TakeNotices: whoever holds the old one open keeps no hold on the turns.
  // Anything else in its place (a folder, a FIFO, a link, a file of root or another user met by
  // a process not root, one that cannot be replaced) is left as it is: there is no lock (Usable
  // false), the processes that write the log rotate it without turns (see CQXLogger::log), and
  // TakeNotices names the reason, once. Several processes that meet one lock file to replace at
  // once all end up on the one that replaced it. A process that finds no lock it can use waits
  // kLogAloneFor before its first line (in Take), as one that finds other writers does: a writer
  // that uses the lock file alone has looked at it again by then (Check), and measures the log
  // before every line too. Never throws.
  LogTurns(int dir, const std::string& name, const std::string& shown);
  ~LogTurns();
  LogTurns(const LogTurns&) = delete;
  LogTurns& operator=(const LogTurns&) = delete;

  // Looks again: opens the lock file of the name anew, as the constructor does (replacing it
  // where it may), when it is no longer the one open (it was removed or replaced, or could not
  // be used) or when its mode, owner or number of names changed since it was opened (others
  // may no longer be able to use it, or may hold it up); and sees whether another process
  // writes the log. Two system calls when nothing changed. Never throws.
  void Check();

  // True when a lock file is in use.
  bool Usable() const { return fd_.valid(); }
  // True when every line is to take a turn: another process wrote the log at the last look,
  // or this one has yet to wait for others to look (see Take).
  bool Shared() const { return fd_.valid() && (others_ || settling_); }

  // Takes the turn. A process that found others when it opened the lock file, or that made it
  // (others may write beside one that was removed), or that found none it could use, first
  // waits until kLogAloneFor has passed since, whether it writes alone afterwards or not; then
  // it waits for the turn while it
  // changes hands at least every `wait` (up to kLogTurnLongestWait), or, for kLogStallLasts
  // after a wait that ran out, tries once without waiting. The lock file is checked to have its
  // name once the turn is held, so that a lock file removed meanwhile does not let two
  // processes hold a turn at once. True when the turn is held (Give it back); false when the
  // line is to be written without one, and the log rotated for it only by renames that replace
  // no file.
  bool Take(std::chrono::milliseconds wait = kLogTurnWait);
  // Gives back the turn that Take returned true for.
  void Give();

  // The texts about the lock file that are due in the log, one a line, each kind of trouble
  // once in this object's life (a lock file that cannot be used, one that was replaced, a turn
  // that was not given within the wait); empty when none is due.
  std::vector<std::string> TakeNotices();

 private:
  // Opens the lock file of the name in place of the one open (none afterwards when it cannot be
  // used), replacing it when it may, and looks for other writers. False when there is no lock.
  bool Reopen();
  // Opens the lock file of the name as OpenLock does; one that cannot be used but that this
  // process may replace is removed and a new one made, or, when another process replaced it
  // meanwhile, theirs is opened.
  UniqueFd OpenOrReplaceLock(bool& made, struct stat& st, std::string& problem);
  // Opens the lock file of the name, making it when missing (`made`), and examines it: `st` as
  // it is (zero when it could not be examined), `problem` why it cannot be used (empty when it
  // can; not yet whether another process holds its writers' byte).
  UniqueFd OpenLock(bool& made, struct stat& st, std::string& problem) const;
  // True when the name still belongs to the file open.
  bool StillNamed() const;
  // Whether another process holds byte 1; true when that cannot be told (turns cost only time).
  bool OthersWrite() const;
  // Waits for the turn as Take says; true when it is held.
  bool WaitForTurn(std::chrono::milliseconds wait);
  // Notes in the lock file when the turn was taken, so that waiters see it change hands.
  void MarkTurn();
  // When the turn was last taken, as the lock file says (0 when it does not).
  uint64_t LastTurn() const;
  void Note(unsigned kind, const std::string& text);

  const int dir_;
  const std::string name_;
  const std::string shown_;
  UniqueFd fd_;  // none: no lock in use
  // The lock file open, as it was when opened: a change of its mode, owner or names makes Check
  // judge it anew.
  dev_t device_ = 0;
  ino_t inode_ = 0;
  mode_t mode_ = 0;
  uid_t owner_ = 0;
  nlink_t links_ = 0;
  bool others_ = false;  // another process wrote the log at the last look
  // Until when lines only try for the turn: a wait ran out kLogStallLasts before.
  std::chrono::steady_clock::time_point stalledUntil_{};
  // No line before firstTurn_ while settling_: others may still believe themselves alone.
  bool settling_ = false;
  std::chrono::steady_clock::time_point firstTurn_{};
  unsigned noted_ = 0;                // the kinds of trouble named already
  std::vector<std::string> notices_;  // what is due in the log
};
