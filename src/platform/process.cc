// RunProcess -- starts a program with an argument vector, never through a shell.
#include "platform/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "platform/exception.h"
#include "platform/keyed_file.h"

namespace {

// Where a program named without a '/' is looked for, whatever the search
// path of the daemon's own environment says (its starter's, perhaps a
// user's shell).
constexpr const char* kProgramSearchPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// What a started program gets of the daemon's environment: the
// installation root override (a started "qem" or updater must work on the
// daemon's own installation), and the locale and time zone. Nothing else
// of it: it is whatever the daemon's starter had, secrets included.
constexpr const char* kPassedVariables[] = {"QEM_ROOT", "LANG",        "LANGUAGE", "LC_ALL",
                                            "LC_CTYPE", "LC_MESSAGES", "TZ"};

// The environment of a started program: the fixed search path and the
// passed variables that are set.
std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> entries = {std::string("PATH=") + kProgramSearchPath};
  for (const char* name : kPassedVariables) {
    if (const char* value = std::getenv(name)) entries.push_back(std::string(name) + "=" + value);
  }
  return entries;
}

// The file to run for `program`: itself when it holds a '/', otherwise the
// first executable regular file of that name on kProgramSearchPath. Throws
// Exception when there is none.
std::string ResolveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  std::string_view dirs = kProgramSearchPath;
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    const std::string candidate = std::string(dirs.substr(0, colon)) + "/" + program;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  throw Exception("Cannot start " + program + ": " + keyed_file::ErrorText(ENOENT));
}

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
// and no started program has any business with the daemon's files. The
// child starts in "/": the daemon's working folder is whatever its starter
// had, perhaps one that other users may write to.
class SpawnFileActions {
 public:
  SpawnFileActions() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    posix_spawn_file_actions_addchdir_np(&actions_, "/");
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
  const std::string program = ResolveProgram(argv[0]);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> environment = ChildEnvironment();
  std::vector<char*> env;
  env.reserve(environment.size() + 1);
  for (auto& entry : environment) env.push_back(entry.data());
  env.push_back(nullptr);

  SpawnAttributes attributes;
  SpawnFileActions files;
  pid_t pid = 0;
  const int rc =
      ::posix_spawn(&pid, program.c_str(), files.get(), attributes.get(), args.data(), env.data());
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
