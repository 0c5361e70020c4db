// RunProcess -- starts a program with an argument vector, never through a shell.
#include "platform/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "platform/exception.h"
#include "platform/keyed_file.h"

extern char** environ;

namespace {

// posix_spawn attributes that give the child a clean signal state: the
// daemon ignores SIGPIPE and SIGHUP, and an exec'd program would inherit
// that and misbehave.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attr_);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// File actions that leave the child nothing of the daemon but standard
// input, output and error: an inherited listening socket would keep the
// daemon's ports bound after it ends (a restart could not bind them again),
// and no started program has any business with the daemon's files.
class SpawnFileActions {
 public:
  SpawnFileActions() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Waits for `pid`; returns its raw status, or -1 with errno set.
int WaitChild(pid_t pid, int* status) {
  for (;;) {
    if (::waitpid(pid, status, 0) == pid) return 0;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

int RunProcess(const std::vector<std::string>& argv, bool wait) {
  if (argv.empty() || argv[0].empty()) throw Exception("Cannot start a process: empty command");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  SpawnAttributes attributes;
  SpawnFileActions files;
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], files.get(), attributes.get(), args.data(), environ);
  if (rc != 0) throw Exception("Cannot start " + argv[0] + ": " + keyed_file::ErrorText(rc));

  if (!wait) {
    // Reaped in the background so that no zombie is left behind.
    std::thread([pid] {
      int status = 0;
      WaitChild(pid, &status);
    }).detach();
    return 0;
  }
  int status = 0;
  if (WaitChild(pid, &status) != 0) {
    throw Exception("Cannot wait for " + argv[0] + ": " + keyed_file::ErrorText(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int RunProcess(const std::string& command_line, bool wait) {
  return RunProcess(SplitCommandLine(command_line), wait);
}

std::vector<std::string> SplitCommandLine(const std::string& command_line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;  // the open quote character, 0 outside quotes
  for (size_t i = 0; i < command_line.size(); ++i) {
    const char c = command_line[i];
    if (quote == '\'') {
      if (c == '\'')
        quote = 0;
      else
        word += c;
      continue;
    }
    if (c == '\\') {
      if (i + 1 == command_line.size())
        throw Exception("Command ends in a backslash: " + command_line);
      word += command_line[++i];
      in_word = true;
      continue;
    }
    if (quote == '"') {
      if (c == '"')
        quote = 0;
      else
        word += c;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (quote != 0) throw Exception("Unmatched quote in command: " + command_line);
  if (in_word) words.push_back(word);
  return words;
}
