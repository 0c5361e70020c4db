// command_line -- the option and command tables, the check of a whole command
// line, and the usage list built from the tables.
#include "service/command_line.h"

#include "foundation/config_value_check.h"
#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "platform/string_codec.h"
#include "platform/string_util.h"
#include "service/ssl_service.h"

namespace {

constexpr OptionStore kPlain = OptionStore::kPlain;
constexpr OptionStore kEncoded = OptionStore::kEncoded;

// Width of the usage list's lines.
constexpr size_t kUsageWidth = 78;

bool IsHelpWord(const std::string& word) { return word == "--help" || word == "-h"; }

bool IsSslOption(const std::string& lowered) {
  for (const char* option : CSslService::kSslOptions) {
    if (lowered == option) return true;
  }
  return false;
}

bool IsCommand(const std::string& word) {
  for (const std::string& command : CommandLineCommands()) {
    if (word == command) return true;
  }
  return false;
}

[[noreturn]] void RefuseWord(const std::string& word) {
  const std::string shown = MaskedCommandWord(word);
  throw CommandLineError(
      CQXMsg(g_msgTable, kMsgUnknownOption, shown)
          .strOr("Unknown option or command: " + shown +
                 "; qem --help lists the options and commands."));
}

// A command-line word cut at its first "=" outside double quotes (the
// handlers' tokenizer honours quotes the same way).
struct OptionWord {
  std::string name;   // up to the first "=", or the whole word
  std::string value;  // after it
  int equals = 0;     // "=" signs outside double quotes
};

OptionWord SplitOptionWord(const std::string& word) {
  OptionWord parts;
  bool quoted = false;
  size_t first = std::string::npos;
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] == '"') quoted = !quoted;
    if (word[i] != '=' || quoted) continue;
    if (parts.equals++ == 0) first = i;
  }
  parts.name = word.substr(0, first);
  if (first != std::string::npos) parts.value = word.substr(first + 1);
  return parts;
}

[[noreturn]] void RefuseNoValue(const std::string& name) {
  throw CommandLineError(CQXMsg(g_msgTable, kMsgOptionNeedsValue, name)
                             .strOr(name + " needs a value: write " + name + "=value."));
}

// Checks the value of `option` as the key it writes takes it. Throws
// Exception (CheckConfigValue's, or a CommandLineError) when it is refused.
void CheckOptionValue(const CommandLineOption& option, const std::string& value) {
  switch (option.store) {
    case OptionStore::kPlain:
      CheckConfigValue(option.StoredSection(), option.key, value);
      return;
    case OptionStore::kEncoded:
      if (value.size() > static_cast<size_t>(kEncodedStringMaxText)) {
        // The stored form of a password holds no more.
        const std::string length = std::to_string(value.size());
        const std::string most = std::to_string(kEncodedStringMaxText);
        throw CommandLineError(
            CQXMsg(g_msgTable, kMsgValueTooLong, option.option, length, most)
                .strOr(std::string("The value of ") + option.option + " is " + length +
                       " bytes long; at most " + most + " are accepted."));
      }
      return;
    case OptionStore::kSchedulerFlag: {
      // Only "true" switches the schedule on here: "1" would silently
      // switch it off.
      const std::string lowered = getLower(value);
      if (lowered == "true" || lowered == "false") return;
      const std::string shown = ShownConfigText(value);
      const std::string name = ConfigKeyName(option.StoredSection(), option.key);
      throw Exception(
          CQXMsg(g_msgTable, kMsgValueRefused, shown, name, "true or false")
              .strOr("The value \"" + shown + "\" of " + name + " is not true or false."));
    }
    case OptionStore::kPasswordDigest:
      return;  // any text is a password; only its digest is stored
  }
}

// The keys the SSL options write, checked as the other options' keys.
void CheckSslOptionValue(const std::string& lowered, const std::string& value) {
  if (lowered == "--sslcertificate") CheckConfigValue("soap", "ssl_key_file", value);
  if (lowered == "--sslpassword") CheckConfigValue("soap", "ssl_passwd", value);
}

// Appends `words` to `out` as indented lines of at most kUsageWidth columns.
void AppendWrapped(std::string& out, const std::vector<std::string>& words) {
  size_t column = 0;
  for (const std::string& word : words) {
    if (column > 0 && column + 1 + word.size() > kUsageWidth) {
      out += '\n';
      column = 0;
    }
    out += column == 0 ? "  " : " ";
    column += column == 0 ? 2 : 1;
    out += word;
    column += word.size();
  }
  if (column > 0) out += '\n';
}

}  // namespace

std::string CommandLineOption::StoredSection() const {
  return tree ? std::string(tree) + "." + section : std::string(section);
}

const std::vector<CommandLineOption>& CommandLineOptions() {
  static const std::vector<CommandLineOption> options = {
      {"--interface", nullptr, "communication", "ip", kPlain},
      {"--qem_port", "qem", "communication", "port", kPlain},
      {"--qem_port_async", "qem", "communication", "port_async", kPlain},
      {"--update_uri", nullptr, "communication", "update_uri", kPlain},
      {"--test_update_uri", nullptr, "communication", "test_update_uri", kPlain},
      {"--qem_uri", nullptr, "soap", "qem_uri", kPlain},
      {"--server_uri", nullptr, "soap", "server_uri", kPlain},
      {"--evmgr_uri", nullptr, "soap", "evmgr_uri", kPlain},
      {"--http_enable", "qem", "communication", "http_server_enable", kPlain},
      {"--http_ip", "qem", "communication", "http_server_ip", kPlain},
      {"--http_port", "qem", "communication", "http_server_port", kPlain},
      {"--http_port_test", "qem", "communication", "http_server_port_test", kPlain},
      {"--http_server_port_test", "qem", "communication", "http_server_port_test", kPlain},
      {"--http_root", "qem", "communication", "http_server_root", kPlain},
      {"--http_root_auth", "qem", "communication", "http_server_root_auth", kPlain},
      {"--http_root_user", "qem", "communication", "http_server_root_user", kPlain},
      {"--http_root_pass", "qem", "communication", "http_server_root_pass", kEncoded},
      {"--http_root_old", "qem", "communication", "http_server_root_old", kPlain},
      {"--language", "qem", "general", "language", kPlain},
      {"--schedule_enable", "qem", "scheduler", "enable", OptionStore::kSchedulerFlag},
      {"--password", "qem", "general", "password_hash", OptionStore::kPasswordDigest},
      {"--proxy_enable", nullptr, "communication", "use_proxy", kPlain},
      {"--proxy_host", nullptr, "communication", "proxy_host", kPlain},
      {"--proxy_port", nullptr, "communication", "proxy_port", kPlain},
      {"--proxy_auth_enable", nullptr, "communication", "proxy_use_auth", kPlain},
      {"--proxy_auth_user", nullptr, "communication", "proxy_username", kPlain},
      {"--proxy_auth_pass", nullptr, "communication", "proxy_password", kEncoded},
      {"--smtp_enable", "qem", "smtp", "smtp_enable", kPlain},
      {"--smtp_from", nullptr, "communication", "smtp_from", kPlain},
      {"--smtp_to", "qem", "smtp", "smtp_to", kPlain},
      {"--smtp_level", "qem", "smtp", "smtp_level", kPlain},
      {"--smtp_server", nullptr, "communication", "smtp_server", kPlain},
      {"--smtp_auth_enable", nullptr, "communication", "smtp_login_required", kPlain},
      {"--smtp_auth_user", nullptr, "communication", "smtp_login", kPlain},
      {"--smtp_auth_pass", nullptr, "communication", "smtp_password", kEncoded},
      {"--log_level", nullptr, "general", "log_level", kPlain},
      {"--log_max_size", nullptr, "general", "log_max_size", kPlain},
      {"--log_backup_count", nullptr, "general", "log_backup_count", kPlain},
      {"--test_mode_enable", "qem", "general", "testmode", kPlain},
      {"--http_max_connections", "qem", "communication", "http_server_max_connections", kPlain},
      {"--user_server_list_enable", "qem", "communication", "override_server_list", kPlain},
      {"--user_server_list", "qem", "communication", "http_server_list_user", kPlain},
      {"--download_retry_wait", "qem", "communication", "download_retry_wait", kPlain},
      {"--download_retries", "qem", "communication", "download_retries", kPlain},
      {"--download_connection_timeout", "qem", "communication", "download_connect_timeout", kPlain},
      {"--download_receive_timeout", "qem", "communication", "download_receive_timeout", kPlain},
      {"--auto_selfupdate_enable", "qem", "update", "automatic_selfupdate", kPlain},
      {"--auto_hoz_mode_enable", "qem", "update", "automatic_mode", kPlain},
      {"--start_after_update", "qem", "general", "start_after_update", kPlain},
      {"--auto_commit_enable", "qem", "general", "auto_commit_enable", kPlain},
      {"--auto_commit_interval", "qem", "general", "auto_commit_interval", kPlain},
  };
  return options;
}

const CommandLineOption* FindCommandLineOption(const std::string& lowered) {
  for (const CommandLineOption& option : CommandLineOptions()) {
    if (lowered == option.option) return &option;
  }
  return nullptr;
}

const std::vector<std::string>& CommandLineCommands() {
  static const std::vector<std::string> commands = {"--delete_http_root", "--add_products",
                                                    "--get_updates", "--log_products",
                                                    "--drop_automatic_commit"};
  return commands;
}

bool CheckCommandLine(unsigned long argc, const char** argv) {
  bool help = false;
  for (unsigned long i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (IsHelpWord(word)) {
      help = true;
      continue;
    }
    const OptionWord parts = SplitOptionWord(word);
    if (parts.equals > 1) {
      const std::string shown = MaskedCommandWord(word);
      throw CommandLineError(
          CQXMsg(g_msgTable, kMsgWordHasTwoEquals, shown)
              .strOr("The word " + shown + " holds more than one \"=\" outside double quotes"));
    }
    // A command alone, or followed by "=" and nothing, as it always was.
    if (parts.value.empty() && IsCommand(parts.name)) continue;
    const std::string lowered = getLower(parts.name);
    const CommandLineOption* option = FindCommandLineOption(lowered);
    const bool ssl = IsSslOption(lowered);
    if (option == nullptr && !ssl) RefuseWord(word);
    // An option without a value did nothing at all before; an administrator
    // who typed one surely meant to set something.
    if (parts.value.empty()) RefuseNoValue(parts.name);
    try {
      if (ssl) {
        CheckSslOptionValue(lowered, parts.value);
      } else {
        CheckOptionValue(*option, parts.value);
      }
    } catch (const CommandLineError&) {
      throw;
    } catch (const Exception& e) {
      throw CommandLineError(parts.name + ": " + e.twhat());
    }
  }
  return help;
}

bool AsksForHelp(unsigned long argc, const char** argv) {
  for (unsigned long i = 1; i < argc; ++i) {
    if (IsHelpWord(argv[i])) return true;
  }
  return false;
}

std::vector<std::string> OptionsTakenAtRestart(unsigned long argc, const char** argv) {
  std::vector<std::string> names;
  for (unsigned long i = 1; i < argc; ++i) {
    const OptionWord parts = SplitOptionWord(argv[i]);
    if (parts.equals != 1 || parts.value.empty()) continue;
    const std::string lowered = getLower(parts.name);
    const CommandLineOption* option = FindCommandLineOption(lowered);
    // The running daemon reads the password digest from the file at each
    // check; every other key it read at its start. "--checksslcert" saves
    // nothing.
    const bool atRestart = option != nullptr
                               ? option->store != OptionStore::kPasswordDigest
                               : lowered == "--sslcertificate" || lowered == "--sslpassword";
    if (atRestart) names.push_back(parts.name);
  }
  return names;
}

std::string MaskedCommandWord(const std::string& word) {
  const size_t equals = word.find('=');
  if (equals == std::string::npos) return word;
  const std::string lowered = getLower(word.substr(0, equals));
  const CommandLineOption* option = FindCommandLineOption(lowered);
  const bool secret = option != nullptr ? option->store == OptionStore::kEncoded ||
                                              option->store == OptionStore::kPasswordDigest
                                        : lowered == "--sslpassword" || lowered == "--checksslcert";
  return secret ? word.substr(0, equals) + "=****" : word;
}

std::string CommandLineUsage() {
  std::string out = CQXMsg(g_msgTable, kMsgUsage)
                        .strOr(
                            "Usage: qem [--option=value ...] [command ...], or qem "
                            "install|uninstall|start|stop|restart") +
                    "\n";
  out += CQXMsg(g_msgTable, kMsgUsageOptions).strOr("Options:") + "\n";
  std::vector<std::string> words;
  for (const CommandLineOption& option : CommandLineOptions()) {
    words.push_back(std::string(option.option) + "=");
  }
  for (const char* option : CSslService::kSslOptions) words.push_back(std::string(option) + "=");
  AppendWrapped(out, words);
  out += CQXMsg(g_msgTable, kMsgUsageCommands).strOr("Commands:") + "\n";
  words = CommandLineCommands();
  words.insert(words.end(), {"--help", "-h"});
  AppendWrapped(out, words);
  return out;
}
