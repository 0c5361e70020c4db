// MarkerHold -- holds the machine-wide update marker for the length of a
// commit or a change to the set of mirrored products.
#pragma once

#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "mirror/mirror_mgr.h"
#include "platform/exception.h"
#include "platform/noncopyable.h"

// Takes the marker in one atomic step (MirrorMgr::BeginRun) and gives it back
// when it ends, so no update run can start meanwhile and the manager's
// destructor waits for the work; what a crash or a failure left recorded is
// finished first (MirrorMgr::FinishRecords).
// `use` (not kUpdate) says what for, so that a request refused meanwhile
// names it. Throws MirrorMgr::MarkerHeldError() (code 3036) when the marker
// is held, 3110 (code -1) when the manager is shutting down, and
// FinishRecords' Exception, each after giving the marker back.
class MarkerHold : private noncopyable {
 public:
  MarkerHold(MirrorMgr& mgr, MarkerUse use) : mgr_(mgr) {
    mgr_.BeginRun(use);
    try {
      if (mgr_.IsShuttingDown()) {
        throw Exception(CQXMsg(g_msgTable, kMsgStoppedForShutdown).str(), -1);
      }
      mgr_.FinishRecords();
    } catch (...) {
      mgr_.EndRun();
      throw;
    }
  }
  ~MarkerHold() { mgr_.EndRun(); }

 private:
  MirrorMgr& mgr_;
};
