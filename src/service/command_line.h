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
// is null for a top-level section. `value` and `help` are what the usage
// list shows: the form of the value, and what the option sets, with its
// unit and default.
struct CommandLineOption {
  const char* option;
  const char* tree;
  const char* section;
  const char* key;
  OptionStore store;
  const char* value;
  const char* help;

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
// prints its text, one line; the exit status is 2.
class CommandLineError : public Exception {
 public:
  explicit CommandLineError(const std::string& text) : Exception(text, 2) {}
};

// Checks every word from argv[1] on before any takes effect, so that a
// refused command line changes nothing. Each word is cut at its first "="
// outside double quotes, as the handlers' tokenizer cuts it. Accepted: an
// option (the service's or an SSL option, any letter case), "=" and a value
// that the key it writes takes (CheckConfigValue, which judges the HTTP
// root with CheckHttpRootTrust as well; a password to be stored
// encoded: at most kEncodedStringMaxText bytes; "--schedule_enable": true or
// false in any letter case); a one-word command, also followed by "=" and
// nothing; "--help" and "-h". Throws CommandLineError: naming the word, and
// "--help" for the list, for a word that is none of these; naming the option for
// an option without a value ("--http_port", "--http_port="), for a word with
// more than one "=" outside double quotes ("--language==de",
// "--password=abc="), and with the key and what it takes for a value that
// is refused. Returns true when the command line asks for the usage list
// ("--help" or "-h").
bool CheckCommandLine(unsigned long argc, const char** argv);

// True when a word from argv[1] on asks for the usage list ("--help" or
// "-h"), whatever the other words are.
bool AsksForHelp(unsigned long argc, const char** argv);

// The option names (as typed, before the "=") of the words of a checked
// command line that save a key which a running daemon takes only when it
// starts again: every option but "--password" (whose digest the daemon
// reads afresh at each check) and "--checksslcert" (which saves nothing).
std::vector<std::string> OptionsTakenAtRestart(unsigned long argc, const char** argv);

// `word` as it may be logged or shown: the value of an option that carries a
// secret (a password, a pass phrase) is replaced by "****", and a login
// written into a host that an option names by "****@" (WithoutHostLogins).
std::string MaskedCommandWord(const std::string& word);

// The usage list: how the program is called, every option and every
// command after a heading, each with its value's form and a few words
// (continued on indented lines), no line longer than 80 columns, ending
// with a line end.
std::string CommandLineUsage();
