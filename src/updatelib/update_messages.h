// update_messages -- the numbers, levels and parameter counts of the update
// library's own messages; their texts are messages 10000 + number of the
// program's message file.
#pragma once

#include <string>
#include <vector>

// Message levels as the log callback receives them.
enum UpdateMessageLevel : int {
  kUpdLevelTrace = 0,
  kUpdLevelDebug = 1,
  kUpdLevelInfo = 2,
  kUpdLevelWarning = 3,
  kUpdLevelError = 4,
  kUpdLevelFatal = 5,
};

// Message numbers. Keep this list, kUpdateMessages and the message source
// data/messages/updatelib.msg in step (a test compares them).
enum UpdateMessageNumber : int {
  kUpdMsgRequest = 101,          // debug: remote path, server
  kUpdMsgFetched = 102,          // debug: remote path, bytes
  kUpdMsgRetry = 103,            // warning: remote path, server, reason, wait in ms
  kUpdMsgFailed = 104,           // error: remote path, server, reason
  kUpdMsgUnsafePath = 105,       // error: path
  kUpdMsgRedirectRefused = 106,  // error: from URL, to URL
  kUpdMsgUnitUpToDate = 107,     // info: product file
  kUpdMsgUnitChanged = 108,      // info: product file, files to fetch, files listed
  kUpdMsgDamaged = 109,          // error: product file, reason
  kUpdMsgDigest = 110,           // error: remote path
  kUpdMsgLocalFile = 111,        // error: local path, reason
  kUpdMsgNextServer = 112,       // warning: server
  kUpdMsgNoServer = 113,         // error: remote path
  kUpdMsgAborted = 114,          // info: remote path
  kUpdMsgProxy = 115,            // debug: proxy host and port
  kUpdMsgBadServer = 116,        // error: server URL
  kUpdMsgProgress = 117,         // trace: remote path, bytes so far, total
  // kUpdMsgRetry and kUpdMsgFailed of a session that goes through a proxy
  // (the program's messages take at most four parameters, so the retry
  // leaves its wait out).
  kUpdMsgRetryThroughProxy = 118,   // warning: remote path, server, proxy, reason
  kUpdMsgFailedThroughProxy = 119,  // error: remote path, server, proxy, reason
};

// One message as the library sends it.
struct UpdateMessageDef {
  int number;
  int level;
  int paramCount;
};

// Every message the library sends, in number order.
const std::vector<UpdateMessageDef>& UpdateMessages();

// The text made safe as a message parameter: control characters become
// "?", and a text longer than 1024 bytes is cut there.
std::string UpdateMessageParam(const std::string& text);
