// command_line -- the words of a command-line invocation: the options that
// write configuration keys, the one-word commands, the check of a whole
// command line before any word takes effect, and the usage list.
#pragma once

#include <string>
#include <vector>

#include "platform/exception.h"

// How an option stores its value.
enum class OptionStore {
  kPlain,           // the value as given
  kEncoded,         // EncodeStringA of the value (a password)
  kPasswordDigest,  // getMD5Text of the value without surrounding quotes
  kSchedulerFlag,   // QemConfig::SetSchedulerEnable, saved at once
};

// One option: the word before "=" (lower case) and the key it writes; `tree`
// is null for a top-level section.
struct CommandLineOption {
  const char* option;
  const char* tree;
  const char* section;
  const char* key;
  OptionStore store;

  // The section's name as stored ("qem.communication" or "communication").
  std::string StoredSection() const;
};

// The service's options in the order they are compared (the first match
// wins); the SSL options of CSslService are not among them.
const std::vector<CommandLineOption>& CommandLineOptions();

// The option `lowered` (an option word in lower case), or null.
const CommandLineOption* FindCommandLineOption(const std::string& lowered);

// The one-word commands, compared as typed.
const std::vector<std::string>& CommandLineCommands();

// A command line refused before any of its words took effect. The program
// prints its text, and the usage list after it when `ShowUsage()`; the exit
// status is 2.
class CommandLineError : public Exception {
 public:
  CommandLineError(const std::string& text, bool showUsage)
      : Exception(text, 2), showUsage_(showUsage) {}
  bool ShowUsage() const { return showUsage_; }

 private:
  bool showUsage_;
};

// Checks every word from argv[1] on before any takes effect, so that a
// refused command line changes nothing. Each word is split at "=" as the
// handlers split it. Accepted: an option (the service's or an SSL option,
// any letter case) with one value, whose value passes CheckConfigValue for
// the key it writes (the HTTP root CheckHttpRootTrust as well; a password
// to be stored encoded: at most
// kEncodedStringMaxText bytes); an option word alone (it is ignored, as without a
// value); a one-word command; "--help" and "-h". Throws CommandLineError:
// naming the word, with the usage list, for a word that is none of these
// (a word with more than one "=" outside double quotes among them); with
// the refusal of CheckConfigValue (or CheckHttpRootTrust) for a value out of
// form or range or a root others could change. Returns
// true when the command line asks for the usage list ("--help" or "-h").
bool CheckCommandLine(unsigned long argc, const char** argv);

// The usage list: how the program is called, every option and every
// command, one line each after a heading, ending with a line end.
std::string CommandLineUsage();
