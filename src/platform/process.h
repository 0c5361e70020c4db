// RunProcess -- starts a program with an argument vector, never through a shell.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

// Starts the program argv[0] with the arguments argv, never through a
// shell, with default signal handling, an empty signal mask, no open
// descriptors but 0, 1 and 2, "/" as its working folder and an environment
// of its own: PATH set to the system's folders (/usr/local/sbin, /usr/local/bin,
// /usr/sbin, /usr/bin, /sbin, /bin), where argv[0] is looked up when it
// holds no '/', and of the daemon's environment only QEM_ROOT, the locale
// (LANG, LANGUAGE, LC_ALL, LC_CTYPE, LC_MESSAGES) and TZ. When `wait`
// is true, waits for it and returns its exit status (128 + the signal
// number when a signal ended it);
// otherwise returns 0 at once and the child is reaped in the background.
// Throws Exception with the system's error text when it cannot be started
// (for example a missing program) or argv is empty.
int RunProcess(const std::vector<std::string>& argv, bool wait);

// The same for a braced list such as RunProcess({"touch", path}, true), which
// would otherwise be ambiguous with the command-line form below.
inline int RunProcess(std::initializer_list<std::string> argv, bool wait) {
  return RunProcess(std::vector<std::string>(argv), wait);
}

// Splits `command_line` into words at blanks and runs them as above. Double
// and single quotes group words and a backslash escapes the next character;
// nothing else is interpreted (no variables, globs, pipes or redirection).
// Throws Exception for an empty command or an unmatched quote.
int RunProcess(const std::string& command_line, bool wait);

// The word split that RunProcess(command_line) uses, for logs and tests.
std::vector<std::string> SplitCommandLine(const std::string& command_line);
