// MirrorMgr -- choice of the update server and fail-over between servers.
#include <cstdlib>

#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "foundation/qem_config.h"
#include "mirror/mirror_mgr.h"
#include "mirror/update_lib_product.h"
#include "platform/exception.h"
#include "platform/logger.h"
#include "updatelib/safe_path.h"

// Every server URL passes through RedactUrl before it reaches a log line, an event or a mail.
std::string DisplayUrl(const std::string& url) { return RedactUrl(url); }

// Draws a random entry and erases it, so calls made without refilling never return the same entry
// twice. An empty list yields an empty CURLString, which HandleServerError reads as none left.
// Example: with three servers and rand() giving 7, index 7 % 3 = 1 is chosen and two remain.
CURLString MirrorMgr::PickServer(std::vector<CURLString>& servers) {
  if (servers.empty()) return CURLString();
  const size_t i = static_cast<unsigned>(rand()) % servers.size();
  CURLString chosen = servers[i];
  servers.erase(servers.begin() + static_cast<std::ptrdiff_t>(i));
  return chosen;
}

// Reports the failure of `server`, then replaces it with another drawn from `servers`. Returns
// true with that next server; once the list is exhausted it returns false, having refilled the
// list from the configuration and drawn again so that `server` is not left empty for a later
// round.
bool MirrorMgr::HandleServerError(std::vector<CURLString>& servers, const Exception& error,
                                  CURLString& server) {
  const std::string failed = DisplayUrl(server.str());
  const std::string reason = error.twhat();
  QEM_LOG(kLogWarning, reason);
  Post(EventKind::kWarning, {reason});
  host_.NotifyByMail(CQXMsg(g_msgTable, kMsgServerFailedBecause, failed, reason).str(), MailLevel::kWarning);
  const std::string failedText = ServerFailedText(failed, error);
  QEM_LOG(kLogWarning, failedText);
  Post(EventKind::kWarning, {failedText});

  server = PickServer(servers);
  if (server.empty()) {
    const std::string noneLeft = CQXMsg(g_msgTable, kMsgNoServerReachable).str();
    QEM_LOG(kLogWarning, noneLeft);
    Post(EventKind::kError, {noneLeft});
    servers = Config().GetServerUrls();
    server = PickServer(servers);
    return false;
  }
  const std::string next = CQXMsg(g_msgTable, kMsgSwitchingServer, DisplayUrl(server.str())).str();
  QEM_LOG(kLogInfo, next);
  Post(EventKind::kInformation, {next});
  return true;
}
