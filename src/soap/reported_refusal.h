// reported_refusal.h -- a refused request that the handlers log themselves, so that the listener
// writes no line for it.
#pragma once

#include "platform/exception.h"

// Thrown through the connection callback for a refused request that the
// handlers have logged already, or counted for a line they write later at
// a rate of their own (one client's flood of refusals must not fill the
// log). The listener writes no line about it: it answers it with a SOAP
// fault of the text and code, as any Exception, or, when not `answered`,
// closes the connection without a reply.
class ReportedRefusal : public Exception {
 public:
  // The refusal `refusal`, answered with its fault.
  explicit ReportedRefusal(const Exception& refusal)
      : Exception(refusal.what(), refusal.code()), answered_(true) {}
  // A request that is dropped: its connection ends without a reply.
  static ReportedRefusal Unanswered() { return ReportedRefusal(); }

  // False: the connection ends unanswered.
  bool answered() const { return answered_; }

 private:
  ReportedRefusal() : Exception("request dropped unanswered"), answered_(false) {}

  bool answered_;
};
