// MirrorProduct -- version infos, updated flag and the progress events of one
// product download.
#include "mirror/mirror_product.h"

#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "foundation/qem_config.h"
#include "management/qem_async_handler.h"
#include "mirror/file_product.h"
#include "mirror/idx_product.h"
#include "mirror/ng_product.h"
#include "platform/logger.h"
#include "service/qem_serv.h"

// Holds the state that one product download shares with its subclasses: the catalogue entry it was
// made for, the version infos gathered during a run, an updated flag and the time of the last
// progress event. Each notification logs through QEM_LOG and then calls Post. Post broadcasts one
// AsyncEvent through the service's async handler, carrying the entry's name, hozid and display
// name plus up to six extra strings. CreateDownload picks the subclass for an entry from the type
// id of its update type.
MirrorProduct::MirrorProduct(const ProductEntry& entry) : entry_(entry) {}

MirrorProduct::~MirrorProduct() = default;

void MirrorProduct::AddVersionInfo(const std::string& name, const std::string& value,
                                   bool changed) {
  // Each record is stamped with the entry's name ahead of the caller's name and value.
  versionInfos_.emplace_back(entry_.name, name, value, changed);
}

void MirrorProduct::Post(int kind, const std::vector<std::string>& extra) const {
  std::string s[6];
  // Extras fill the six slots in order: missing ones stay empty strings and any beyond the sixth
  // are dropped, so two extras leave s[2] to s[5] empty.
  for (size_t i = 0; i < extra.size() && i < 6; ++i) s[i] = extra[i];
  QemServ::Instance().GetAsyncHandler().Broadcast(AsyncEvent(kind, entry_.name,
                                                             std::to_string(entry_.hozid),
                                                             entry_.displayname, s[0], s[1], s[2],
                                                             s[3], s[4], s[5]));
}

void MirrorProduct::OnProductUpdated() {
  const std::string shown =
      QemServ::Instance().GetQemConfig().GetLocalizedText(entry_.displayname);
  QEM_LOG(kLogInfo, CQXMsg(g_msgTable, kMsgProductUpdated, shown));
  Post(12);
  // The flag is set only after the message is logged and the event posted.
  updated_ = true;
}

void MirrorProduct::OnProductUpToDate() {
  const std::string shown =
      QemServ::Instance().GetQemConfig().GetLocalizedText(entry_.displayname);
  QEM_LOG(kLogInfo, CQXMsg(g_msgTable, kMsgProductUpToDate, shown));
  Post(13);
}

void MirrorProduct::OnDownloadFile(const std::string& source, const std::string& destination) {
  QEM_LOG(kLogDebug, "Downloading file " << source << " to " << destination);
  Post(14, {source, destination});
}

void MirrorProduct::OnDownloadFileDone(const std::string& source,
                                       const std::string& destination) {
  QEM_LOG(kLogDebug, "Finished downloading file " << source << " to " << destination);
  Post(16, {source, destination});
}

void MirrorProduct::OnDownloadChunk(const std::string& source, const std::string& destination,
                                    int64_t done, int64_t total) {
  std::string totalText = std::to_string(total);
  // A total of 0 is shown as "?", so done 4096 of total 0 posts "4096" and "?".
  if (totalText == "0") totalText = "?";
  const clock_t now = clock();
  // clock() counts processor time, not wall time. Because lastProgress_ starts at 0, the first
  // chunk posts only once the process has used more than 100 ms. With 50 ms since the last event,
  // this returns without posting and without moving lastProgress_.
  const double elapsedMs = static_cast<double>(now - lastProgress_) / CLOCKS_PER_SEC * 1000.0;
  if (elapsedMs <= 100.0) return;
  lastProgress_ = now;
  Post(15, {source, destination, std::to_string(done), totalText});
}

// The factory of the catalogue entry lives here, beside the classes it makes.
std::unique_ptr<MirrorProduct> ProductEntry::CreateDownload() const {
  // No update type, or a type id not listed below, gives a null pointer instead of a download;
  // both NG type ids share NGProduct.
  const UpdateTypeBase* kind = GetUpdateType();
  if (kind == nullptr) return nullptr;
  switch (kind->GetTypeId()) {
    case kUpdateTypeIdx: return std::make_unique<IDXProduct>(*this);
    case kUpdateTypeNGProductFile:
    case kUpdateTypeNGProductInfoFile: return std::make_unique<NGProduct>(*this);
    case kUpdateTypeFiles: return std::make_unique<FileProduct>(*this);
    default: return nullptr;
  }
}
