// command_line -- the option and command tables, the check of a whole command
// line, and the usage list built from the tables.
#include "service/command_line.h"

#include "foundation/config_value_check.h"
#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "foundation/tokenizer.h"
#include "platform/string_codec.h"
#include "platform/string_util.h"
#include "service/ssl_service.h"

namespace {

// Short aliases that keep the rows of the option table below on one line each.
constexpr OptionStore kPlain = OptionStore::kPlain;
constexpr OptionStore kEncoded = OptionStore::kEncoded;

// Width of the usage list's lines, and the column where an option's words
// begin.
constexpr size_t kUsageWidth = 78;
// With two leading blanks and a name such as "--qem_port=PORT", the help words start 15 blanks
// after the 17-character entry.
constexpr size_t kUsageWordsColumn = 32;

// The usage list's value form of a switch, and its words for a key that is
// stored and read by nothing here.
constexpr const char* kFlag = "true|false";
// Help text shared by the table rows whose key the daemon never reads.
constexpr const char* kUnused = "kept in qem.conf; the daemon does not use it";

// The usage list's value form and words of a word that is no option of the
// table: the SSL options of CSslService and the commands.
struct UsageEntry {
  // Compared case-sensitively against the word as typed, or against an entry of
  // CSslService::kSslOptions or CommandLineCommands().
  const char* word;
  // CommandLineUsage prints a null value as the bare word, without "=".
  const char* value;  // null for a command
  const char* help;
};

// Holds the usage rows for the SSL options and the commands; a word without a row here gets
// "VALUE" (SSL options only) and empty help in CommandLineUsage.
constexpr UsageEntry kOtherUsage[] = {
    {"--sslcertificate", "FILE",
     "TLS key and certificate (PEM) of the management ports, a file of the ssl "
     "folder"},
    {"--sslpassword", "ENCODED", "pass phrase of that key, encoded"},
    {"--checksslcert", "FILE#ENCODED",
     "check a key file and its encoded pass phrase; saves nothing"},
    {"--delete_http_root", nullptr, "remove the served trees (with the daemon stopped)"},
    {"--add_products", nullptr, "choose the products to mirror (with the daemon stopped)"},
    {"--get_updates", nullptr, "update once now (by the running daemon, if one runs)"},
    {"--log_products", nullptr, "print the index, product and plain files of the catalogue"},
    {"--drop_automatic_commit", nullptr, "cancel the daemon's pending automatic commit"},
};

// The entry of `word` in kOtherUsage, or null.
const UsageEntry* FindOtherUsage(const std::string& word) {
  // A linear search is enough for the handful of rows.
  for (const UsageEntry& entry : kOtherUsage) {
    if (word == entry.word) return &entry;
  }
  return nullptr;
}

// Exact, case-sensitive match: "--HELP" is not a help word and is refused like any unknown word.
bool IsHelpWord(const std::string& word) { return word == "--help" || word == "-h"; }

// Expects an already lowered word, so the SSL options match in any letter case.
bool IsSslOption(const std::string& lowered) {
  for (const char* option : CSslService::kSslOptions) {
    if (lowered == option) return true;
  }
  return false;
}

// Compares the name as typed, so "--Get_Updates" is no command; it then finds no option either and
// is refused.
bool IsCommand(const std::string& word) {
  for (const std::string& command : CommandLineCommands()) {
    if (word == command) return true;
  }
  return false;
}

// Masks the word first, so a mistyped secret option such as "--sslpassword=abc" is echoed as
// "--sslpassword=****".
[[noreturn]] void RefuseWord(const std::string& word) {
  const std::string shown = MaskedCommandWord(word);
  throw CommandLineError(CQXMsg(g_msgTable, kMsgUnknownOption, shown)
                             .strOr("Unknown option or command: " + shown +
                                    "; qem --help lists the options and commands."));
}

// A command-line word cut at its first "=" outside double quotes (the
// handlers' tokenizer honours quotes the same way).
struct OptionWord {
  // With no "=" outside quotes, substr(0, npos) keeps the whole word.
  std::string name;   // up to the first "=", or the whole word
  std::string value;  // after it
  // Counts every unquoted "=", so the caller can refuse "--a=1=2" (2 signs) instead of taking
  // "1=2" as the value.
  int equals = 0;     // "=" signs outside double quotes
};

// Each double quote toggles the quoted state; for --smtp_to="a=b" only the first "=" counts,
// giving name "--smtp_to", value "\"a=b\"" and equals 1.
OptionWord SplitOptionWord(const std::string& word) {
  OptionWord parts;
  bool quoted = false;
  size_t first = std::string::npos;
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] == '"') quoted = !quoted;
    if (word[i] != '=' || quoted) continue;
    // Only the first unquoted "=" splits; later ones are just counted.
    if (parts.equals++ == 0) first = i;
  }
  parts.name = word.substr(0, first);
  // A trailing "=" leaves the value empty, which callers treat like no value at all.
  if (first != std::string::npos) parts.value = word.substr(first + 1);
  return parts;
}

// The name is shown as typed, not lowered.
[[noreturn]] void RefuseNoValue(const std::string& name) {
  throw CommandLineError(CQXMsg(g_msgTable, kMsgOptionNeedsValue, name)
                             .strOr(name + " needs a value: write " + name + "=value."));
}

// Checks the value of `option` as the key it writes takes it. Throws
// Exception (CheckConfigValue's, or a CommandLineError) when it is refused.
void CheckOptionValue(const CommandLineOption& option, const std::string& value) {
  // Each store kind has its own check; kPlain defers entirely to the config key's own rules.
  switch (option.store) {
    case OptionStore::kPlain:
      // Section is the dotted form from StoredSection, e.g. "qem.communication" for --qem_port.
      CheckConfigValue(option.StoredSection(), option.key, value);
      return;
    case OptionStore::kEncoded:
      // The length is counted in bytes of the value as typed, before any encoding.
      if (value.size() > static_cast<size_t>(kEncodedStringMaxText)) {
        // The stored form of a password holds no more.
        const std::string length = std::to_string(value.size());
        const std::string most = std::to_string(kEncodedStringMaxText);
        throw CommandLineError(CQXMsg(g_msgTable, kMsgValueTooLong, option.option, length, most)
                                   .strOr(std::string("The value of ") + option.option + " is " +
                                          length + " bytes long; at most " + most +
                                          " are accepted."));
      }
      return;
    // Compared after lowering, so "TRUE" and "False" pass; anything else, "1" and "yes" included,
    // is refused.
    case OptionStore::kSchedulerFlag: {
      // Only "true" switches the schedule on here: "1" would silently
      // switch it off.
      const std::string lowered = getLower(value);
      if (lowered == "true" || lowered == "false") return;
      // The value is shown through ShownConfigText and the key by its full config name in the
      // refusal.
      const std::string shown = ShownConfigText(value);
      const std::string name = ConfigKeyName(option.StoredSection(), option.key);
      throw Exception(
          CQXMsg(g_msgTable, kMsgValueRefused, shown, name, "true or false")
              .strOr("The value \"" + shown + "\" of " + name + " is not true or false."));
    }
    // No check at all: an empty or very long password is accepted here.
    case OptionStore::kPasswordDigest:
      return;  // any text is a password; only its digest is stored
  }
}

// The keys the SSL options write, checked as the other options' keys.
void CheckSslOptionValue(const std::string& lowered, const std::string& value) {
  // These two are the only SSL options with a stored key; "--checksslcert" passes unchecked
  // because it saves nothing.
  if (lowered == "--sslcertificate") CheckConfigValue("soap", "ssl_key_file", value);
  if (lowered == "--sslpassword") CheckConfigValue("soap", "ssl_passwd", value);
}

// Appends `text` to `out`, which stands at `column`, wrapped at its blanks
// into lines of at most kUsageWidth columns; the lines after the first
// begin at `indent`. Ends with a line end.
void AppendWrapped(std::string& out, size_t column, const std::string& text, size_t indent) {
  // The text is split into words at blanks; runs of blanks do not produce extra output blanks.
  std::vector<std::string> words;
  StringTokenizer(words, text, " ", false, true);
  bool lineEmpty = true;
  for (const std::string& word : words) {
    // Wraps only when the line already holds a word, so a single word wider than the line still
    // goes out alone; e.g. at column 70 a 10-letter word needs 81 > 78 columns and starts a new
    // line at `indent`.
    if (!lineEmpty && column + 1 + word.size() > kUsageWidth) {
      out += '\n' + std::string(indent, ' ');
      column = indent;
      lineEmpty = true;
    }
    // A blank separates words on the same line and is counted in the column.
    if (!lineEmpty) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    lineEmpty = false;
  }
  // Empty help text still ends the entry's line.
  out += '\n';
}

// Appends the usage lines of `word` (with "=" and `value` unless that is
// null) and its `help`, whose words begin at kUsageWordsColumn: on the
// word's line, or on the next one when the word leaves no room.
void AppendUsageEntry(std::string& out, const std::string& word, const char* value,
                      const std::string& help) {
  // A command (null value) shows as "  --get_updates"; an option as "  --qem_port=PORT".
  const std::string shown = "  " + word + (value != nullptr ? std::string("=") + value : "");
  out += shown;
  // At least two blanks must separate the word from its help: a 31-character entry moves the help
  // to the next line, a 30-character one gets two blanks of padding.
  if (shown.size() + 2 > kUsageWordsColumn) {
    out += '\n' + std::string(kUsageWordsColumn, ' ');
  } else {
    // Cannot underflow: this branch needs shown.size() <= 30.
    out += std::string(kUsageWordsColumn - shown.size(), ' ');
  }
  AppendWrapped(out, kUsageWordsColumn, help, kUsageWordsColumn);
}

}  // namespace

std::string CommandLineOption::StoredSection() const {
  // A row with tree "qem" and section "communication" yields "qem.communication"; a null tree
  // yields just "communication".
  return tree ? std::string(tree) + "." + section : std::string(section);
}

const std::vector<CommandLineOption>& CommandLineOptions() {
  // Built once on the first call; the returned reference stays valid for the program's lifetime.
  // All option names are lower case, so lookups by a lowered word match them in any letter case.
  static const std::vector<CommandLineOption> options = {
      {"--interface", nullptr, "communication", "ip", kPlain, "ADDRESS",
       "address of the management ports (IPv4, IPv6 or host name); default every "
       "address"},
      {"--qem_port", "qem", "communication", "port", kPlain, "PORT",
       "management port; default 7050"},
      {"--qem_port_async", "qem", "communication", "port_async", kPlain, "PORT",
       "management port of the event collection; default 7051"},
      {"--update_uri", nullptr, "communication", "update_uri", kPlain, "TEXT", kUnused},
      {"--test_update_uri", nullptr, "communication", "test_update_uri", kPlain, "TEXT", kUnused},
      {"--qem_uri", nullptr, "soap", "qem_uri", kPlain, "TEXT", kUnused},
      {"--server_uri", nullptr, "soap", "server_uri", kPlain, "TEXT", kUnused},
      {"--evmgr_uri", nullptr, "soap", "evmgr_uri", kPlain, "TEXT", kUnused},
      {"--http_enable", "qem", "communication", "http_server_enable", kPlain, kFlag,
       "serve the release and test trees over HTTP; default true"},
      {"--http_ip", "qem", "communication", "http_server_ip", kPlain, "ADDRESS",
       "IPv4 address or host name of the HTTP ports; default the address of "
       "--interface"},
      {"--http_port", "qem", "communication", "http_server_port", kPlain, "PORT",
       "HTTP port of the release tree; default one the system picks at each start"},
      {"--http_port_test", "qem", "communication", "http_server_port_test", kPlain, "PORT",
       "HTTP port of the test tree; default one the system picks at each start"},
      {"--http_server_port_test", "qem", "communication", "http_server_port_test", kPlain, "PORT",
       "the same as --http_port_test"},
      {"--http_root", "qem", "communication", "http_server_root", kPlain, "FOLDER",
       "the HTTP root, an absolute path: the folder of the served trees; needed"},
      {"--http_root_auth", "qem", "communication", "http_server_root_auth", kPlain, kFlag,
       "no effect: the trees are served without a login"},
      {"--http_root_user", "qem", "communication", "http_server_root_user", kPlain, "TEXT",
       kUnused},
      {"--http_root_pass", "qem", "communication", "http_server_root_pass", kEncoded, "TEXT",
       "stored encoded; the daemon does not use it"},
      {"--http_root_old", "qem", "communication", "http_server_root_old", kPlain, "TEXT", kUnused},
      {"--language", "qem", "general", "language", kPlain, "CODE",
       "language of the products' display names, such as de; default their text "
       "without a language"},
      {"--schedule_enable", "qem", "scheduler", "enable", OptionStore::kSchedulerFlag, kFlag,
       "updates at the times of the schedule; default true"},
      {"--password", "qem", "general", "password_hash", OptionStore::kPasswordDigest, "TEXT",
       "management password, at once ('\"\"' clears it); default none"},
      {"--proxy_enable", nullptr, "communication", "use_proxy", kPlain, kFlag,
       "download through the proxy; default false"},
      {"--proxy_host", nullptr, "communication", "proxy_host", kPlain, "HOST[:PORT]",
       "the proxy of the downloads, http:// or https:// in front or none; no "
       "login in it"},
      {"--proxy_port", nullptr, "communication", "proxy_port", kPlain, "PORT",
       "port of the proxy; default the one of --proxy_host, else 1080"},
      {"--proxy_auth_enable", nullptr, "communication", "proxy_use_auth", kPlain, kFlag,
       "log in to the proxy; default true"},
      {"--proxy_auth_user", nullptr, "communication", "proxy_username", kPlain, "NAME",
       "login name at the proxy"},
      {"--proxy_auth_pass", nullptr, "communication", "proxy_password", kEncoded, "TEXT",
       "password at the proxy (stored encoded)"},
      {"--smtp_enable", "qem", "smtp", "smtp_enable", kPlain, kFlag,
       "send status mails; default true"},
      {"--smtp_from", nullptr, "communication", "smtp_from", kPlain, "ADDRESS",
       "sender address of the status mails"},
      {"--smtp_to", "qem", "smtp", "smtp_to", kPlain, "ADDRESSES",
       "recipients of the status mails, separated by \",\" or \";\""},
      {"--smtp_level", "qem", "smtp", "smtp_level", kPlain, "error|warning|info",
       "mails of this level and graver ones; default none (no mail)"},
      {"--smtp_server", nullptr, "communication", "smtp_server", kPlain, "HOST[:PORT]",
       "mail server, smtps://HOST[:PORT] for TLS; port default 25 (465 for "
       "smtps)"},
      {"--smtp_auth_enable", nullptr, "communication", "smtp_login_required", kPlain, kFlag,
       "log in to the mail server when a login name is set, only over TLS; "
       "default true"},
      {"--smtp_auth_user", nullptr, "communication", "smtp_login", kPlain, "NAME",
       "login name at the mail server"},
      {"--smtp_auth_pass", nullptr, "communication", "smtp_password", kEncoded, "TEXT",
       "password at the mail server (stored encoded)"},
      {"--log_level", nullptr, "general", "log_level", kPlain, "LEVEL",
       "debug, trace, info, warning, error or critical; default info"},
      {"--log_max_size", nullptr, "general", "log_max_size", kPlain, "KIB",
       "size in KiB at which qem.log is rotated; default 1024"},
      {"--log_backup_count", nullptr, "general", "log_backup_count", kPlain, "COUNT",
       "rotated copies of qem.log kept; default 10"},
      {"--test_mode_enable", "qem", "general", "testmode", kPlain, kFlag,
       "updates go to the test tree; default false"},
      {"--http_max_connections", "qem", "communication", "http_server_max_connections", kPlain,
       "COUNT", "connections one HTTP port serves at once, up to 100000; default (or 0) 1000"},
      {"--user_server_list_enable", "qem", "communication", "override_server_list", kPlain, kFlag,
       "download from the servers of --user_server_list; default false"},
      {"--user_server_list", "qem", "communication", "http_server_list_user", kPlain, "URLS",
       "update servers, http:// or https:// addresses separated by \",\""},
      {"--download_retry_wait", "qem", "communication", "download_retry_wait", kPlain, "SECONDS",
       "wait before each retry of a download; needed for updates"},
      {"--download_retries", "qem", "communication", "download_retries", kPlain, "COUNT",
       "retries of a failed download, 0 to 100; needed for updates"},
      {"--download_connection_timeout", "qem", "communication", "download_connect_timeout", kPlain,
       "SECONDS", "longest wait for a connection to a server; needed for updates"},
      {"--download_receive_timeout", "qem", "communication", "download_receive_timeout", kPlain,
       "SECONDS", "longest wait for a byte of a download, 0 for no limit; needed for updates"},
      {"--auto_selfupdate_enable", "qem", "update", "automatic_selfupdate", kPlain, kFlag,
       "start the updater program after each update (in test mode after each "
       "commit); default false"},
      {"--auto_hoz_mode_enable", "qem", "update", "automatic_mode", kPlain, kFlag,
       "name the updated products to the management clients after each update "
       "and commit (events 20 and 21); default false"},
      {"--start_after_update", "qem", "general", "start_after_update", kPlain, "COMMAND",
       "run after each update with changes in test mode; its program named by "
       "its absolute path; default none"},
      {"--auto_commit_enable", "qem", "general", "auto_commit_enable", kPlain, kFlag,
       "commit the test tree by itself after each update; default false"},
      {"--auto_commit_interval", "qem", "general", "auto_commit_interval", kPlain, "MINUTES",
       "minutes from an update to the automatic commit; default 60"},
  };
  // The order of the rows is the order of the usage list.
  return options;
}

// Callers must lower the word first; the search is a plain linear scan over the table.
const CommandLineOption* FindCommandLineOption(const std::string& lowered) {
  for (const CommandLineOption& option : CommandLineOptions()) {
    // Both "--http_port_test" and "--http_server_port_test" map to the same key, so either
    // spelling finds a row.
    if (lowered == option.option) return &option;
  }
  return nullptr;
}

// Matched case-sensitively by IsCommand; also the order of the usage list's commands.
const std::vector<std::string>& CommandLineCommands() {
  static const std::vector<std::string> commands = {"--delete_http_root", "--add_products",
                                                    "--get_updates", "--log_products",
                                                    "--drop_automatic_commit"};
  return commands;
}

// Checks every word and throws CommandLineError on the first refused one; help words do not stop
// the check, so "--help --bogus" still throws. Returns whether any help word appeared. argv[0] is
// skipped.
bool CheckCommandLine(unsigned long argc, const char** argv) {
  bool help = false;
  for (unsigned long i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (IsHelpWord(word)) {
      help = true;
      continue;
    }
    const OptionWord parts = SplitOptionWord(word);
    // Checked before the command test, so "--add_products=a=b" is refused for its two signs, not
    // as a command.
    if (parts.equals > 1) {
      const std::string shown = MaskedCommandWord(word);
      throw CommandLineError(
          CQXMsg(g_msgTable, kMsgWordHasTwoEquals, shown)
              .strOr("The word " + shown + " holds more than one \"=\" outside double quotes"));
    }
    // A command alone, or followed by "=" and nothing, as it always was.
    if (parts.value.empty() && IsCommand(parts.name)) continue;
    // Only the name is lowered; the value is checked as typed.
    const std::string lowered = getLower(parts.name);
    const CommandLineOption* option = FindCommandLineOption(lowered);
    const bool ssl = IsSslOption(lowered);
    // Neither a table option nor an SSL option: the word is refused, with any secret masked.
    if (option == nullptr && !ssl) RefuseWord(word);
    // An option without a value did nothing at all before; an administrator
    // who typed one surely meant to set something.
    if (parts.value.empty()) RefuseNoValue(parts.name);
    // Value checks may throw plain Exception from the config checks; those are turned into
    // CommandLineError below.
    try {
      if (ssl) {
        CheckSslOptionValue(lowered, parts.value);
      } else {
        CheckOptionValue(*option, parts.value);
      }
    } catch (const CommandLineError&) {
      // Already phrased for the command line, so it passes on unchanged.
      throw;
    } catch (const Exception& e) {
      // Prefixes the name as typed, e.g. "--qem_port: " followed by the config check's text.
      throw CommandLineError(parts.name + ": " + e.twhat());
    }
  }
  return help;
}

// Looks only for help words and validates nothing, so help can be honoured even on a line
// CheckCommandLine would refuse.
bool AsksForHelp(unsigned long argc, const char** argv) {
  for (unsigned long i = 1; i < argc; ++i) {
    if (IsHelpWord(argv[i])) return true;
  }
  return false;
}

// Lists, in typed case, the options a running daemon takes only at its next start, one name per
// occurrence, so a repeated option appears twice.
std::vector<std::string> OptionsTakenAtRestart(unsigned long argc, const char** argv) {
  std::vector<std::string> names;
  for (unsigned long i = 1; i < argc; ++i) {
    const OptionWord parts = SplitOptionWord(argv[i]);
    // Skips commands, help words, bare options and words with several "=", none of which
    // CheckCommandLine lets set anything.
    if (parts.equals != 1 || parts.value.empty()) continue;
    const std::string lowered = getLower(parts.name);
    const CommandLineOption* option = FindCommandLineOption(lowered);
    // The running daemon reads the password digest from the file at each
    // check; every other key it read at its start. "--checksslcert" saves
    // nothing.
    const bool atRestart = option != nullptr
                               ? option->store != OptionStore::kPasswordDigest
                               : lowered == "--sslcertificate" || lowered == "--sslpassword";
    // "--qem_port=7052" is listed; "--password=x" and "--checksslcert=..." are not.
    if (atRestart) names.push_back(parts.name);
  }
  return names;
}

// Unlike SplitOptionWord, this cuts at the first "=" even inside double quotes.
std::string MaskedCommandWord(const std::string& word) {
  const size_t equals = word.find('=');
  if (equals == std::string::npos) return word;
  const std::string lowered = getLower(word.substr(0, equals));
  const CommandLineOption* option = FindCommandLineOption(lowered);
  // A table option is secret when stored encoded or as a password digest; otherwise only the two
  // SSL words that carry a pass phrase count as secret.
  const bool secret = option != nullptr ? option->store == OptionStore::kEncoded ||
                                              option->store == OptionStore::kPasswordDigest
                                        : lowered == "--sslpassword" || lowered == "--checksslcert";
  // Keeps the name as typed and hides the whole value, e.g. "--Proxy_Auth_Pass=x" gives
  // "--Proxy_Auth_Pass=****".
  if (secret) return word.substr(0, equals) + "=****";
  // Unknown words and non-secret SSL options are shown in full.
  if (option == nullptr) return word;
  // Other table options keep the "=" and pass their value, with the option's section and key,
  // through WithoutHostLogins.
  return word.substr(0, equals + 1) +
         WithoutHostLogins(option->StoredSection(), option->key, word.substr(equals + 1));
}

// Builds the list in a fixed order: the usage line, the options header and note, the table
// options, the SSL options, the commands, and finally the help entry.
std::string CommandLineUsage() {
  std::string out;
  // Wrapped lines of the usage sentence are indented by four columns.
  AppendWrapped(out, 0,
                CQXMsg(g_msgTable, kMsgUsage)
                    .strOr("Usage: qem [--option=value ...] [command ...], or qem "
                           "install|uninstall|start|stop|restart"),
                4);
  out += CQXMsg(g_msgTable, kMsgUsageOptions).strOr("Options:") + "\n";
  // The two blanks written here match the starting column of 2 passed to AppendWrapped.
  out += "  ";
  AppendWrapped(out, 2,
                "(each saved in qem.conf: a running daemon takes it at its next start, "
                "--password at once)",
                2);
  for (const CommandLineOption& option : CommandLineOptions()) {
    AppendUsageEntry(out, option.option, option.value, option.help);
  }
  // The SSL options come from CSslService, and their help from kOtherUsage when it has a row for
  // them.
  for (const char* option : CSslService::kSslOptions) {
    const UsageEntry* entry = FindOtherUsage(option);
    AppendUsageEntry(out, option, entry ? entry->value : "VALUE", entry ? entry->help : "");
  }
  out += CQXMsg(g_msgTable, kMsgUsageCommands).strOr("Commands:") + "\n";
  for (const std::string& command : CommandLineCommands()) {
    const UsageEntry* entry = FindOtherUsage(command);
    AppendUsageEntry(out, command, nullptr, entry ? entry->help : "");
  }
  // Printed as one unit, so the pair of help words shares a single line and help text.
  AppendUsageEntry(out, "--help, -h", nullptr, "print this list");
  return out;
}
