// update_messages -- the table of the update library's own messages.
#include "updatelib/update_messages.h"

const std::vector<UpdateMessageDef>& UpdateMessages() {
  static const std::vector<UpdateMessageDef> kMessages = {
      {kUpdMsgRequest, kUpdLevelDebug, 2},
      {kUpdMsgFetched, kUpdLevelDebug, 2},
      {kUpdMsgRetry, kUpdLevelWarning, 4},
      {kUpdMsgFailed, kUpdLevelError, 3},
      {kUpdMsgUnsafePath, kUpdLevelError, 1},
      {kUpdMsgRedirectRefused, kUpdLevelError, 2},
      {kUpdMsgUnitUpToDate, kUpdLevelInfo, 1},
      {kUpdMsgUnitChanged, kUpdLevelInfo, 3},
      {kUpdMsgDamaged, kUpdLevelError, 2},
      {kUpdMsgDigest, kUpdLevelError, 1},
      {kUpdMsgLocalFile, kUpdLevelError, 2},
      {kUpdMsgNextServer, kUpdLevelWarning, 1},
      {kUpdMsgNoServer, kUpdLevelError, 1},
      {kUpdMsgAborted, kUpdLevelInfo, 1},
      {kUpdMsgProxy, kUpdLevelDebug, 1},
      {kUpdMsgBadServer, kUpdLevelError, 1},
      {kUpdMsgProgress, kUpdLevelTrace, 3},
      {kUpdMsgRetryThroughProxy, kUpdLevelWarning, 4},
      {kUpdMsgFailedThroughProxy, kUpdLevelError, 4},
  };
  return kMessages;
}

std::string UpdateMessageParam(const std::string& text) {
  // Parameters end up in log lines and events: a line feed or escape
  // sequence from a server's answer must not forge or garble them.
  constexpr size_t kMaxLength = 1024;
  std::string out = text.substr(0, kMaxLength);
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}
