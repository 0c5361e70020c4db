// name_argument_check -- control characters in names that reach the file
// system.
#include "management/name_argument_check.h"

#include "foundation/config_value_check.h"
#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "platform/exception.h"
#include "platform/fast_smtp.h"

void CheckNameArgument(const char* operation, const char* argument, const std::string& value) {
  // C1 controls (U+0080 to U+009F) pass: the runtime hands them over as
  // two-byte UTF-8 sequences that the file system takes whole and that
  // neither end nor split a name, and one rule holds for every text the
  // daemon checks (configuration values, mail addresses).
  if (!CFastSmtp::HasControlChars(value)) return;
  throw Exception(
      CQXMsg(g_msgTable, kMsgNameArgumentControlChar, argument, operation, ShownConfigText(value))
          .str(),
      -1);
}
