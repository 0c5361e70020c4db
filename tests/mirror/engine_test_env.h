// engine_test_env -- a scratch installation for the mirroring engine's tests:
// QEM_ROOT in a temporary folder, the sample catalogue, the message file, the
// engine's test host with a configuration of short time-outs, and recorders
// of events and mails.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../support/eventually.h"
#include "../support/scratch_dir.h"
#include "../support/thrown.h"
#include "engine_test_host.h"
#include "foundation/msg_table.h"
#include "foundation/qem_async_handler.h"
#include "foundation/qem_config.h"
#include "mirror/mirror_mgr.h"
#include "platform/exception.h"

namespace enginetest {

namespace fs = std::filesystem;

// The root of the scratch installation, set up once per test program before
// the host exists.
inline const std::string& Root() {
  static const std::string root = [] {
    // Removed when the program ends (after the host's own use: statics made
    // later go first).
    static const testsupport::TempDir scratch;
    const std::string& dir = scratch.path();
    setenv("QEM_ROOT", dir.c_str(), 1);
    fs::create_directories(dir + "/etc/orvex");
    fs::create_directories(dir + "/usr/lib/Telvana/qem");
    fs::create_directories(dir + "/run/qem");
    fs::create_directories(dir + "/www");
    testsupport::WriteText(dir + "/usr/lib/Telvana/qem/qem_index.htm", "<html></html>\n");
    fs::copy_file(std::string(QEM_SOURCE_DIR) + "/tests/fixtures/qemproducts.xml",
                  dir + "/usr/lib/Telvana/qem/qemproducts.xml");
    if (!g_msgTable.IsLoaded()) g_msgTable.Init(QEM_BIN_DIR "/qem_msg.qxr");
    return dir;
  }();
  return root;
}

// Points `config` (loaded from the scratch installation) at its served
// trees, an update server nobody answers on and short time-outs.
inline void UseScratchSettings(QemConfig& config) {
  config.manual_set("qem", "communication", "http_server_root", Root() + "/www");
  config.manual_set("qem", "communication", "http_server_list_orig", "http://127.0.0.1:1");
  config.manual_set("qem", "communication", "download_retries", "0");
  config.manual_set("qem", "communication", "download_retry_wait", "0");
  config.manual_set("qem", "communication", "download_connect_timeout", "2");
  config.manual_set("qem", "communication", "download_receive_timeout", "3");
}

// UseScratchSettings, once per test program (for a configuration that
// lives as long as the program, such as the service's). Root() must have
// been called before `config` was loaded.
inline void UseScratchSettingsOnce(QemConfig& config) {
  static const bool done = (UseScratchSettings(config), true);
  (void)done;
}

// The engine's host of this test program, created once on the scratch
// installation with its scratch settings.
inline TestEngineHost& Host() {
  static TestEngineHost& host = []() -> TestEngineHost& {
    Root();
    static TestEngineHost created;
    UseScratchSettings(created.GetQemConfig());
    return created;
  }();
  return host;
}

inline std::string TempDir() { return Root() + "/www/temp"; }

using testsupport::Thrown;

inline std::string Msg(unsigned long id) { return CQXMsg(g_msgTable, id).str(); }
inline std::string Msg(unsigned long id, const std::string& a) {
  return CQXMsg(g_msgTable, id, a).str();
}
inline std::string Msg(unsigned long id, const std::string& a, const std::string& b) {
  return CQXMsg(g_msgTable, id, a, b).str();
}

// Collects every event broadcast while it lives (a waiting collector, so the
// queue never drops anything) and every mail the host is asked to send, with
// its level as the number the configured mail level counts.
class Recorder {
 public:
  Recorder() {
    Host().SetMailRecorder([this](const std::string& text, MailLevel level) {
      std::lock_guard<std::mutex> guard(lock_);
      mails_.emplace_back(static_cast<int>(level), text);
    });
    handler().CreateSession(session_, "test");
    // One collection now, so that the queue counts as collected from here on.
    handler().Broadcast(AsyncEvent(-99, "", "", "", "", "", "", "", "", ""));
    AsyncEvent prime;
    handler().PopEvent(session_, prime);
    collector_ = std::thread([this] {
      AsyncEvent e;
      try {
        while (handler().PopEvent(session_, e)) {
          std::lock_guard<std::mutex> guard(lock_);
          events_.push_back(e);
        }
      } catch (const Exception&) {
        // The recorder ended the session between two waits: nothing is left
        // to collect.
      }
    });
  }
  ~Recorder() {
    handler().RemoveSession(session_);
    collector_.join();
    Host().SetMailRecorder(nullptr);
  }

  // Every event so far. A mark sent after them reaches the record only once
  // the collector has recorded each of them (the queue keeps their order),
  // however late a loaded machine lets it run.
  std::vector<AsyncEvent> Events() {
    const std::string mark = std::to_string(++marks_);
    handler().Broadcast(AsyncEvent(kMark, mark, "", "", "", "", "", "", "", ""));
    EXPECT_TRUE(testsupport::Eventually([&] {
      std::lock_guard<std::mutex> guard(lock_);
      return std::any_of(events_.begin(), events_.end(),
                         [&](const AsyncEvent& e) { return e.kind == kMark && e.param1 == mark; });
    })) << "the collector never recorded its mark";
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<AsyncEvent> out;
    std::copy_if(events_.begin(), events_.end(), std::back_inserter(out),
                 [](const AsyncEvent& e) { return e.kind != kMark; });
    return out;
  }
  // Kinds of the events so far, restricted to `kinds` when not empty.
  std::vector<int> Kinds(const std::vector<int>& kinds = {}) {
    std::vector<int> out;
    for (const auto& e : Events()) {
      bool keep = kinds.empty();
      for (int k : kinds) keep = keep || k == e.kind;
      if (keep) out.push_back(e.kind);
    }
    return out;
  }
  std::vector<std::pair<int, std::string>> Mails() {
    std::lock_guard<std::mutex> guard(lock_);
    return mails_;
  }
  void Clear() {
    Events();
    std::lock_guard<std::mutex> guard(lock_);
    events_.clear();
    mails_.clear();
  }

 private:
  static CQemAsyncHandler& handler() { return Host().GetAsyncHandler(); }

  static constexpr int32_t kMark = -98;  // Events' marks, never reported
  int marks_ = 0;
  uint32_t session_ = 0;
  std::thread collector_;
  std::mutex lock_;  // protects events_ and mails_
  std::vector<AsyncEvent> events_;
  std::vector<std::pair<int, std::string>> mails_;
};

inline void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  testsupport::WriteText(path, text);
}

}  // namespace enginetest
