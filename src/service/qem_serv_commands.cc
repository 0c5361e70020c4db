// QemServ -- the command-line options that write configuration keys and the
// one-word commands.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/install_paths.h"
#include "foundation/md5.h"
#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "foundation/qem_config.h"
#include "foundation/tokenizer.h"
#include "mirror/mirror_mgr.h"
#include "platform/event.h"
#include "platform/exception.h"
#include "platform/logger.h"
#include "platform/scope_exit.h"
#include "platform/string_codec.h"
#include "platform/string_util.h"
#include "platform/test_setting.h"
#include "service/add_products_dialog.h"
#include "service/command_communicator.h"
#include "service/command_line.h"
#include "service/qem_serv.h"

namespace {

// Set by the signal handler of a command of the command line: it ends a
// wait for a starting service, and during an update a watcher thread turns
// it into a cancel request (a handler may do nothing more).
std::atomic<bool> g_cancelRequested{false};

void UpdateSignalHandler(int /*signal*/) { g_cancelRequested.store(true); }

// Ctrl-C and SIGTERM ask to cancel the update run of this invocation; a
// lost terminal or pipe must not end it unasked.
void CatchUpdateSignals() {
  QEM_LOG(kLogTrace, "Configuring signals...");
  g_cancelRequested.store(false);
  std::signal(SIGINT, UpdateSignalHandler);
  std::signal(SIGTERM, UpdateSignalHandler);
  std::signal(SIGHUP, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
}

// The text of a cancel that came too late for the run of "--get_updates",
// which completed: the answer the daemon gives in place of a failure, and
// the one line the invocation prints.
unsigned long LateCancelMessage(LateCancel late) {
  return late == LateCancel::kDuringPublication ? kMsgCancelTooLatePublished
                                                : kMsgCancelTooLateEnded;
}

// The daemon's answer to a "--get_updates" whose cancel came too late: the
// command channel carries a code and a text back, and these codes (message
// numbers) are never a failure's.
Exception LateCancelAnswer(LateCancel late) {
  const unsigned long message = LateCancelMessage(late);
  return Exception(CQXMsg(g_msgTable, message).str(), static_cast<int>(message));
}

bool IsLateCancelAnswer(const Exception& answer) {
  return answer.code() == static_cast<int>(kMsgCancelTooLatePublished) ||
         answer.code() == static_cast<int>(kMsgCancelTooLateEnded);
}

// The invocation's one line for a run that completed although it asked to
// cancel it; the command then succeeds, as the run did.
void SayCancelCameTooLate(const std::string& text) { std::printf("qem: %s\n", text.c_str()); }

void IgnoreAllSignals() {
  QEM_LOG(kLogTrace, "Configuring signals (ignore all)...");
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(sig, SIG_IGN);
}

using Clock = std::chrono::steady_clock;

// When a command's wait for a starting service gives up.
Clock::time_point StartWaitDeadline() {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(QemServ::kCommandStartWait) /
                            TestTimeDivisor();
}

// Says once, on the terminal and in the log, that the command waits for a
// daemon that is `stopping` or starting: the wait may last a minute.
void SayCommandWaits(bool stopping, bool& told) {
  if (told) return;
  told = true;
  const std::string text =
      MessageText(stopping ? kMsgAwaitingServiceStop : kMsgAwaitingServiceStart);
  std::fprintf(stderr, "qem: %s\n", text.c_str());
  QEM_LOG(kLogInfo, text);
}

// True when the running daemon's command receiver takes the commands of
// `producer`; false when no daemon runs. A daemon that holds its pid file
// without a receiver is starting (it holds the update for its start, so
// nothing is to run here meanwhile) or stopping (it holds the stopping
// mark, QemServ::kStoppingMarkKey; once seen, the wait is for its end):
// waited for, said once for each, looking every 100 ms until `deadline`,
// when message 3425 (starting) or 3441 (stopping) is thrown. A signal
// (CatchUpdateSignals) ends the wait with message 3428.
bool AwaitCommandReceiver(QemServ& service, const CommandProducer& producer,
                          Clock::time_point deadline) {
  bool stopping = false;
  bool toldStart = false;
  bool toldStop = false;
  for (;;) {
    if (producer.ConsumerExists()) return true;
    if (service.GetRunningDaemonPid() == 0) return false;
    stopping = stopping || Event::Exists(QemServ::kStoppingMarkKey);
    if (g_cancelRequested.load()) throw Exception(MessageText(kMsgStartWaitInterrupted), -1);
    if (Clock::now() >= deadline) {
      throw Exception(MessageText(stopping ? kMsgServiceStillStopping : kMsgServiceStillStarting),
                      -1);
    }
    SayCommandWaits(stopping, stopping ? toldStop : toldStart);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

bool QemServ::HandleCommands(unsigned long argc, const char** argv) {
  // Every word is checked before the first one takes effect: a refused
  // command line changes nothing, not even through the SSL options.
  if (CheckCommandLine(argc, argv)) {
    std::fputs(CommandLineUsage().c_str(), stdout);
    return true;
  }
  bool handled = CSslService::HandleCommands(argc, argv);
  bool save = false;
  for (unsigned long i = 1; i < argc; ++i) {
    std::vector<std::string> pieces;
    StringTokenizer(pieces, argv[i], "=", true, true);
    if (pieces.size() == 2) {
      const CommandLineOption* option = FindCommandLineOption(getLower(pieces[0]));
      if (option == nullptr) continue;  // an SSL option, taken by the base handler
      handled = true;
      const std::string& value = pieces[1];
      switch (option->store) {
        case OptionStore::kSchedulerFlag:
          config_->SetSchedulerEnable(getLower(value) == "true");  // saves at once
          continue;
        case OptionStore::kPasswordDigest: {
          std::string password = value;
          if (!password.empty() && password.front() == '"' && password.back() == '"') {
            password = password.size() >= 2 ? password.substr(1, password.size() - 2) : "";
          }
          config_->manual_set(option->StoredSection(), option->key, getMD5Text(password));
          break;
        }
        case OptionStore::kEncoded:
          config_->manual_set(option->StoredSection(), option->key,
                              EncodeStringA(value, config_->GetPasswordKey()));
          break;
        case OptionStore::kPlain:
          config_->manual_set(option->StoredSection(), option->key, value);
          break;
      }
      save = true;
    } else if (pieces.size() == 1) {
      const std::string& command = pieces[0];
      if (command == "--delete_http_root") {
        handled = true;
        CommandDeleteHttpRoot();
      } else if (command == "--get_updates") {
        handled = true;
        CommandGetUpdates();
      } else if (command == "--drop_automatic_commit") {
        handled = true;
        CommandDropAutomaticCommit();
      } else if (command == "--add_products") {
        handled = true;
        if (IsDaemonRunning()) throw Exception(CQXMsg(g_msgTable, kMsgServiceRunning).str(), -1);
        SetMirrorMgr(std::make_unique<MirrorMgr>(*this));
        AddProductsDialog().Run();
      } else if (command == "--log_products") {
        handled = true;
        SetMirrorMgr(std::make_unique<MirrorMgr>(*this));
        GetMirrorMgr().LogProducts();
      }
    }
  }
  if (save) config_->saveToFile();
  const std::vector<std::string> atRestart = OptionsTakenAtRestart(argc, argv);
  if (!atRestart.empty() && IsDaemonRunning()) ReportTakenAtRestart(atRestart);
  return handled;
}

void QemServ::ReportTakenAtRestart(const std::vector<std::string>& options) {
  std::string names;
  for (const std::string& option : options) names += (names.empty() ? "" : ", ") + option;
  const int pid = GetRunningDaemonPid();
  const std::string line =
      pid > 0 ? CQXMsg(g_msgTable, kMsgSavedForRestart, names, std::to_string(pid))
                    .strOr(names + ": saved; the running daemon (pid " + std::to_string(pid) +
                           ") uses it after qem restart")
              : CQXMsg(g_msgTable, kMsgSavedForRestartNoPid, names)
                    .strOr(names + ": saved; the running daemon uses it after qem restart");
  QEM_LOG(kLogInfo, line);
  std::printf("%s\n", line.c_str());
}

bool QemServ::IsDaemonRunning() {
  // The pid file tells a daemon that is still starting (waiting for a run
  // of the command line, say), before its command receiver exists.
  return CommandProducer(kCommandChannelKey, GetConfigDir()).ConsumerExists() ||
         GetRunningDaemonPid() != 0;
}

void QemServ::CommandDeleteHttpRoot() {
  const auto daemonRuns = [] {
    return Exception(CQXMsg(g_msgTable, kMsgDaemonServesTrees).str(), -1);
  };
  // A daemon serves the trees and publishes into them whenever a run ends;
  // a run of the command line publishes into them too. A wipe meanwhile
  // would leave a published tree without some of its files.
  if (IsDaemonRunning()) throw daemonRuns();
  // Held for the wipe: no run, and no daemon's start, begins over the
  // trees meanwhile.
  const std::unique_ptr<Event> marker = Event::CreateExclusive(UpdateMarkerKey);
  if (!marker) {
    if (IsDaemonRunning()) throw daemonRuns();
    throw Exception(CQXMsg(g_msgTable, kMsgRunHoldsTrees).str(), -1);
  }
  // A daemon that began between the look and the marker.
  if (IsDaemonRunning()) throw daemonRuns();
  // A publication into the wiped trees has nothing left to finish; its
  // state would name files that are gone.
  MirrorMgr::DropPublicationBelow(config_->DeleteHttpRoot());
}

void QemServ::CommandGetUpdates() {
  CatchUpdateSignals();
  CommandProducer producer(kCommandChannelKey, GetConfigDir());
  const Clock::time_point deadline = StartWaitDeadline();
  for (;;) {
    if (AwaitCommandReceiver(*this, producer, deadline)) {
      PassGetUpdates(producer);
      return;
    }
    try {
      RunGetUpdatesHere();
      return;
    } catch (const Exception& e) {
      // A daemon whose start began after the look holds the update for its
      // start, which is no run: the command is the daemon's to carry out
      // once it takes commands.
      if (e.code() != kMsgUpdateRunning || !IsDaemonRunning()) throw;
    }
  }
}

void QemServ::PassGetUpdates(CommandProducer& producer) {
  // The daemon refuses a run while its update marker is held, naming what
  // holds it (a run, a commit, a configuration or product change).
  QEM_LOG(kLogInfo, CQXMsg(g_msgTable, kMsgPassingUpdateRequest));
  // A signal cancels the run the daemon began for this command, and the
  // daemon's answer (the cancelled run's failure) ends the wait.
  bool asked = false;
  bool sent = false;
  try {
    sent = producer.SendCommand("command=get_updates", [&asked] {
      if (!asked && g_cancelRequested.load()) {
        asked = true;
        QEM_LOG(kLogInfo,
                "Received signal: asking the daemon to cancel the update of this command");
      }
      return asked;
    });
  } catch (const ConsumerEnded&) {
    // Killed during the run, say: only the served tree tells how far it got.
    throw Exception(MessageText(kMsgServiceEndedDuringRun), -1);
  } catch (const Exception& e) {
    if (!IsLateCancelAnswer(e)) throw;
    SayCancelCameTooLate(e.twhat());
    return;
  }
  // Stopped while another command held the channel: no run was asked for.
  if (!sent) throw Exception(CQXMsg(g_msgTable, kMsgUpdateCancelled).str(), -1);
  QEM_LOG(kLogInfo, CQXMsg(g_msgTable, kMsgServiceFinishedUpdate));
  // Asked after the run had ended, before the answer came.
  if (asked) SayCancelCameTooLate(CQXMsg(g_msgTable, kMsgCancelTooLateEnded).str());
}

void QemServ::RunGetUpdatesHere() {
  // Held by another process, whose purpose this one cannot know: code 3036.
  MirrorMgr::CheckNotRunning();
  SetMirrorMgr(std::make_unique<MirrorMgr>(*this));
  // The run publishes into the tree of the saved test mode.
  FollowTestModeAtStart();
  // Turns a signal into a cancel request of the running update, asked again
  // at every look as the daemon is asked: a signal that comes before the
  // run has begun still cancels it. The run logs the cancel once.
  std::atomic<bool> done{false};
  std::atomic<bool> asked{false};
  std::thread watcher([this, &done, &asked] {
    while (!done.load()) {
      if (!asked.load() && g_cancelRequested.load()) {
        asked.store(true);
        QEM_LOG(kLogTrace, "Received signal...");
      }
      if (asked.load()) {
        if (MirrorMgr* mgr = FindMirrorMgr()) mgr->CancelUpdate();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  ScopeExit stopWatcher([&done, &watcher] {
    done.store(true);
    watcher.join();
  });
  const LateCancel late = RunUpdateForCommandLine();
  // The run logged it; the terminal would otherwise show nothing at all.
  if (GetMirrorMgr().GetStateSnapshot().mirror.empty()) {
    std::printf("qem: %s\n", CQXMsg(g_msgTable, kMsgNoProductsSelected).str().c_str());
  }
  if (late != LateCancel::kNone || asked.load() || g_cancelRequested.load()) {
    SayCancelCameTooLate(CQXMsg(g_msgTable, LateCancelMessage(late)).str());
  }
}

void QemServ::RunPassedUpdate() {
  const LateCancel late = RunUpdateForCommandLine();
  if (late != LateCancel::kNone) throw LateCancelAnswer(late);
}

void QemServ::CommandDropAutomaticCommit() {
  CommandProducer producer(kCommandChannelKey, GetConfigDir());
  CatchUpdateSignals();  // Ctrl-C ends a wait for a starting service
  if (!AwaitCommandReceiver(*this, producer, StartWaitDeadline())) {
    throw Exception(CQXMsg(g_msgTable, kMsgServiceNotRunning).str(), -1);
  }
  IgnoreAllSignals();
  producer.SendCommand("command=drop_automatic_commit");
  QEM_LOG(kLogInfo, CQXMsg(g_msgTable, kMsgCommitCancelled));
}
