// QemServ -- the command-line options that write configuration keys and the
// one-word commands.
#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/install_paths.h"
#include "foundation/md5.h"
#include "foundation/msg_table.h"
#include "foundation/qem_config.h"
#include "foundation/tokenizer.h"
#include "mirror/mirror_mgr.h"
#include "platform/event.h"
#include "platform/exception.h"
#include "platform/logger.h"
#include "platform/string_codec.h"
#include "platform/string_util.h"
#include "service/add_products_dialog.h"
#include "service/command_communicator.h"
#include "service/qem_serv.h"

namespace {

enum class Store { kPlain, kEncoded };

struct OptionRow {
  const char* option;
  const char* tree;  // null: a top-level section
  const char* section;
  const char* key;
  Store store;
};

// In the order in which they are compared; the first match wins.
const OptionRow kOptions[] = {
    {"--interface", nullptr, "communication", "ip", Store::kPlain},
    {"--qem_port", "qem", "communication", "port", Store::kPlain},
    {"--qem_port_async", "qem", "communication", "port_async", Store::kPlain},
    {"--update_uri", nullptr, "communication", "update_uri", Store::kPlain},
    {"--test_update_uri", nullptr, "communication", "test_update_uri", Store::kPlain},
    {"--qem_uri", nullptr, "soap", "qem_uri", Store::kPlain},
    {"--server_uri", nullptr, "soap", "server_uri", Store::kPlain},
    {"--evmgr_uri", nullptr, "soap", "evmgr_uri", Store::kPlain},
    {"--http_enable", "qem", "communication", "http_server_enable", Store::kPlain},
    {"--http_ip", "qem", "communication", "http_server_ip", Store::kPlain},
    {"--http_port", "qem", "communication", "http_server_port", Store::kPlain},
    {"--http_port_test", "qem", "communication", "http_server_port_test", Store::kPlain},
    {"--http_server_port_test", "qem", "communication", "http_server_port_test", Store::kPlain},
    {"--http_root", "qem", "communication", "http_server_root", Store::kPlain},
    {"--http_root_auth", "qem", "communication", "http_server_root_auth", Store::kPlain},
    {"--http_root_user", "qem", "communication", "http_server_root_user", Store::kPlain},
    {"--http_root_pass", "qem", "communication", "http_server_root_pass", Store::kEncoded},
    {"--http_root_old", "qem", "communication", "http_server_root_old", Store::kPlain},
    {"--language", "qem", "general", "language", Store::kPlain},
    // "--schedule_enable" and "--password" are handled before the table.
    {"--proxy_enable", nullptr, "communication", "use_proxy", Store::kPlain},
    {"--proxy_host", nullptr, "communication", "proxy_host", Store::kPlain},
    {"--proxy_port", nullptr, "communication", "proxy_port", Store::kPlain},
    {"--proxy_auth_enable", nullptr, "communication", "proxy_use_auth", Store::kPlain},
    {"--proxy_auth_user", nullptr, "communication", "proxy_username", Store::kPlain},
    {"--proxy_auth_pass", nullptr, "communication", "proxy_password", Store::kEncoded},
    {"--smtp_enable", "qem", "smtp", "smtp_enable", Store::kPlain},
    {"--smtp_from", nullptr, "communication", "smtp_from", Store::kPlain},
    {"--smtp_to", "qem", "smtp", "smtp_to", Store::kPlain},
    {"--smtp_level", "qem", "smtp", "smtp_level", Store::kPlain},
    {"--smtp_server", nullptr, "communication", "smtp_server", Store::kPlain},
    {"--smtp_auth_enable", nullptr, "communication", "smtp_login_required", Store::kPlain},
    {"--smtp_auth_user", nullptr, "communication", "smtp_login", Store::kPlain},
    {"--smtp_auth_pass", nullptr, "communication", "smtp_password", Store::kEncoded},
    {"--log_level", nullptr, "general", "log_level", Store::kPlain},
    {"--log_max_size", nullptr, "general", "log_max_size", Store::kPlain},
    {"--log_backup_count", nullptr, "general", "log_backup_count", Store::kPlain},
    {"--test_mode_enable", "qem", "general", "testmode", Store::kPlain},
    {"--http_max_connections", "qem", "communication", "http_server_max_connections",
     Store::kPlain},
    {"--user_server_list_enable", "qem", "communication", "override_server_list", Store::kPlain},
    {"--user_server_list", "qem", "communication", "http_server_list_user", Store::kPlain},
    {"--download_retry_wait", "qem", "communication", "download_retry_wait", Store::kPlain},
    {"--download_retries", "qem", "communication", "download_retries", Store::kPlain},
    {"--download_connection_timeout", "qem", "communication", "download_connect_timeout",
     Store::kPlain},
    {"--download_receive_timeout", "qem", "communication", "download_receive_timeout",
     Store::kPlain},
    {"--auto_selfupdate_enable", "qem", "update", "automatic_selfupdate", Store::kPlain},
    {"--auto_hoz_mode_enable", "qem", "update", "automatic_mode", Store::kPlain},
    {"--start_after_update", "qem", "general", "start_after_update", Store::kPlain},
    {"--auto_commit_enable", "qem", "general", "auto_commit_enable", Store::kPlain},
    {"--auto_commit_interval", "qem", "general", "auto_commit_interval", Store::kPlain},
};

// Set by the signal handler of a command-line update; a watcher thread
// turns it into a cancel request (a handler may do nothing more).
std::atomic<bool> g_cancelRequested{false};

void UpdateSignalHandler(int /*signal*/) { g_cancelRequested.store(true); }

void IgnoreAllSignals() {
  QEM_LOG(kLogTrace, "Configuring signals (ignore all)...");
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(sig, SIG_IGN);
}

}  // namespace

bool QemServ::HandleCommands(unsigned long argc, const char** argv) {
  bool handled = CSslService::HandleCommands(argc, argv);
  bool save = false;
  for (unsigned long i = 1; i < argc; ++i) {
    std::vector<std::string> pieces;
    StringTokenizer(pieces, argv[i], "=", true, true);
    if (pieces.size() == 2) {
      const std::string option = getLower(pieces[0]);
      const std::string& value = pieces[1];
      if (option == "--schedule_enable") {
        handled = true;
        config_->SetSchedulerEnable(getLower(value) == "true");
        continue;
      }
      if (option == "--password") {
        handled = true;
        std::string password = value;
        if (!password.empty() && password.front() == '"' && password.back() == '"') {
          password = password.size() >= 2 ? password.substr(1, password.size() - 2) : "";
        }
        config_->manual_set("qem", "general", "password_hash", getMD5Text(password));
        save = true;
        continue;
      }
      for (const OptionRow& row : kOptions) {
        if (option != row.option) continue;
        handled = true;
        const std::string stored = row.store == Store::kEncoded
                                       ? EncodeStringA(value, config_->GetPasswordKey())
                                       : value;
        if (row.tree) {
          config_->manual_set(row.tree, row.section, row.key, stored);
        } else {
          config_->manual_set(row.section, row.key, stored);
        }
        save = true;
        break;
      }
    } else if (pieces.size() == 1) {
      const std::string& command = pieces[0];
      if (command == "--delete_http_root") {
        handled = true;
        config_->DeleteHttpRoot();
      } else if (command == "--get_updates") {
        handled = true;
        CommandGetUpdates();
      } else if (command == "--drop_automatic_commit") {
        handled = true;
        CommandDropAutomaticCommit();
      } else if (command == "--add_products") {
        handled = true;
        CommandProducer producer(kCommandChannelKey, GetConfigDir());
        if (producer.ConsumerExists()) throw Exception(CQXMsg(g_msgTable, 3166).str(), -1);
        SetMirrorMgr(std::make_unique<MirrorMgr>());
        AddProductsDialog().Run();
      } else if (command == "--log_products") {
        handled = true;
        SetMirrorMgr(std::make_unique<MirrorMgr>());
        GetMirrorMgr().LogProducts();
      }
    }
  }
  if (save) config_->saveToFile();
  return handled;
}

bool QemServ::IsDaemonRunning() {
  return CommandProducer(kCommandChannelKey, GetConfigDir()).ConsumerExists();
}

void QemServ::CommandGetUpdates() {
  if (Event::Exists(UpdateMarkerKey)) throw Exception(CQXMsg(g_msgTable, 3036).str(), 3036);
  CommandProducer producer(kCommandChannelKey, GetConfigDir());
  if (producer.ConsumerExists()) {
    IgnoreAllSignals();
    QEM_LOG(kLogInfo, CQXMsg(g_msgTable, 3169));
    producer.SendCommand("command=get_updates");
    QEM_LOG(kLogInfo, CQXMsg(g_msgTable, 3170));
    return;
  }
  QEM_LOG(kLogTrace, "Configuring signals...");
  g_cancelRequested.store(false);
  std::signal(SIGINT, UpdateSignalHandler);
  std::signal(SIGTERM, UpdateSignalHandler);
  std::signal(SIGHUP, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  SetMirrorMgr(std::make_unique<MirrorMgr>());
  // Turns a signal into a cancel request of the running update.
  std::atomic<bool> done{false};
  std::thread watcher([this, &done] {
    while (!done.load()) {
      if (g_cancelRequested.exchange(false)) {
        QEM_LOG(kLogTrace, "Received signal...");
        try {
          GetMirrorMgr().CancelUpdate();
        } catch (const Exception&) {
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  try {
    RunUpdate();
  } catch (...) {
    done.store(true);
    watcher.join();
    throw;
  }
  done.store(true);
  watcher.join();
}

void QemServ::CommandDropAutomaticCommit() {
  CommandProducer producer(kCommandChannelKey, GetConfigDir());
  if (!producer.ConsumerExists()) throw Exception(CQXMsg(g_msgTable, 3162).str(), -1);
  IgnoreAllSignals();
  producer.SendCommand("command=drop_automatic_commit");
  QEM_LOG(kLogInfo, CQXMsg(g_msgTable, 3168));
}
