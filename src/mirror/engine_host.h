// EngineHost -- what the mirroring engine needs from the program that runs
// it: configuration, event sink, status mail, the request gates of the two
// served trees, the self-update and the automatic commit. The service
// implements it; the engine's tests use a small host of their own.
#pragma once

#include <string>

#include "foundation/mail_level.h"

class CQemAsyncHandler;
class CQXSWMRGuard;
class MirrorMgr;
class QemConfig;

// Every member is safe from any thread. The host outlives every engine
// object that was handed it (mirror managers, products, tasks).
class EngineHost {
 public:
  // The configuration; lives as long as the host.
  virtual QemConfig& GetQemConfig() = 0;

  // The event queues of the management sessions, which the engine posts to;
  // lives as long as the host.
  virtual CQemAsyncHandler& GetAsyncHandler() = 0;

  // Status mail of `text` at `level`. Never throws; nothing reports whether
  // a mail went out.
  virtual void NotifyByMail(const std::string& text, MailLevel level) = 0;

  // The installed mirror manager (what the scheduled tasks run). Throws
  // Exception (message 3114, code -1) while none is installed.
  virtual MirrorMgr& GetMirrorMgr() = 0;

  // The request gate of the listener that serves the tree an update
  // publishes into (the test tree in test mode, the release tree
  // otherwise); null when that listener is absent.
  virtual CQXSWMRGuard* GetActiveTreeGate() = 0;

  // The request gate of the release tree's listener (null when absent).
  // Throws Exception (message 3082, code -1) outside test mode, where
  // there is no commit of a test tree.
  virtual CQXSWMRGuard* GetReleaseTreeGate() = 0;

  // Starts the updater program of the installation without waiting. Throws
  // Exception 3036 (code 3036) while an update runs, 3037 without servers.
  virtual void SelfUpdate() = 0;

  // Drops the pending automatic commit: true when one was dropped; false
  // outside test mode (a pending one stays) or with none pending. With
  // `log`, a drop logs 3168.
  virtual bool DropAutoCommit(bool log) = 0;

  // Replaces a pending automatic commit and, in test mode with
  // "auto_commit_enable", schedules a new one (at the stored time at
  // start-up `startUp`, else "auto_commit_interval" minutes from now). True
  // when a task was created.
  virtual bool ScheduleAutoCommit(bool startUp) = 0;

  // True once the program was asked to stop, before its stop sequence
  // reaches the engine: work that waits to begin gives up instead.
  virtual bool IsStopAsked() = 0;

 protected:
  ~EngineHost() = default;
};
