// RunStoppedTurnHolder -- a writer of a log stopped while it holds the turn,
// for the tests of the writers that then go without it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "child_process.h"
#include "platform/log_turns.h"
#include "platform/unique_fd.h"

namespace testsupport {

// Starts a process that takes the turn of the log in the folder `dir` (its
// lock file "qem.log.lock") and stops while it holds it, as a command-line
// run stopped with Ctrl-Z in the middle of a line does. Its pid once it has
// stopped; -1 when it could not take the turn. It keeps the turn until it is
// killed (Reaper): continued from outside (a SIGCONT, or the SIGHUP and
// SIGCONT that a process group left orphaned with a stopped member gets) it
// stops again, so that no test sees the turn come free beneath it.
inline pid_t RunStoppedTurnHolder(const std::string& dir) {
  return RunStoppedChild([dir] {
    signal(SIGHUP, SIG_IGN);
    const UniqueFd folder(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    LogTurns turns(folder.get(), "qem.log.lock", dir + "/qem.log.lock");
    if (!turns.Take()) _exit(1);
    for (;;) raise(SIGSTOP);
  });
}

}  // namespace testsupport
