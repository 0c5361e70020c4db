// MirrorMgr -- choice of the update server and fail-over between servers.
#include <cstdlib>

#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "foundation/qem_config.h"
#include "management/qem_async_handler.h"
#include "mirror/mirror_mgr.h"
#include "platform/exception.h"
#include "platform/logger.h"
#include "service/qem_serv.h"
#include "updatelib/safe_path.h"

namespace {

void Post(int kind, const std::string& text) {
  QemServ::Instance().GetAsyncHandler().Broadcast(
      AsyncEvent(kind, text, "", "", "", "", "", "", "", ""));
}

}  // namespace

std::string DisplayUrl(const std::string& url) { return RedactUrl(url); }

CURLString MirrorMgr::PickServer(std::vector<CURLString>& servers) {
  if (servers.empty()) return CURLString();
  const size_t i = static_cast<unsigned>(rand()) % servers.size();
  CURLString chosen = servers[i];
  servers.erase(servers.begin() + static_cast<std::ptrdiff_t>(i));
  return chosen;
}

bool MirrorMgr::HandleServerError(std::vector<CURLString>& servers, const Exception& error,
                                  CURLString& server) {
  QemServ& service = QemServ::Instance();
  const std::string failed = DisplayUrl(server.str());
  const std::string reason = error.twhat();
  QEM_LOG(kLogWarning, reason);
  Post(3, reason);
  service.NotifyByMail(CQXMsg(g_msgTable, kMsgServerFailedBecause, failed, reason).str(), 3);
  const std::string failedText = CQXMsg(g_msgTable, kMsgServerFailed, failed).str();
  QEM_LOG(kLogWarning, failedText);
  Post(3, failedText);

  server = PickServer(servers);
  if (server.empty()) {
    const std::string noneLeft = CQXMsg(g_msgTable, kMsgNoServerReachable).str();
    QEM_LOG(kLogWarning, noneLeft);
    Post(2, noneLeft);
    servers = service.GetQemConfig().GetServerUrls();
    server = PickServer(servers);
    return false;
  }
  const std::string next = CQXMsg(g_msgTable, kMsgSwitchingServer, DisplayUrl(server.str())).str();
  QEM_LOG(kLogInfo, next);
  Post(4, next);
  return true;
}
