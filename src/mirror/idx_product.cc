// IDXProduct -- index-file units: index file, product file, digest check,
// and fail-over among the servers that the index file lists.
#include "mirror/idx_product.h"

#include "foundation/md5.h"
#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "foundation/qem_config.h"
#include "mirror/idx_file.h"
#include "mirror/mirror_mgr.h"
#include "platform/exception.h"
#include "platform/file_util.h"
#include "platform/logger.h"
#include "updatelib/safe_path.h"

IDXProduct::IDXProduct(const ProductEntry& entry, MirrorMgr& mgr)
    : UpdateLibFileDownloadProduct(entry, mgr) {}

const UpdateTypeIdx& IDXProduct::Kind() const {
  const UpdateTypeBase* kind = GetEntry().GetUpdateType();
  if (kind == nullptr || kind->GetTypeId() != kUpdateTypeIdx) {
    throw Exception(CQXMsg(g_msgTable, kMsgNotAnIndexProduct, GetEntry().name).str(), -1);
  }
  return *static_cast<const UpdateTypeIdx*>(kind);
}

void IDXProduct::Mirror(const CURLString& server) {
  DownloadIdx(server);
  ProcessIdx(server);
}

void IDXProduct::DownloadIdx(const CURLString& server) {
  const std::string& idxpath = Kind().GetIdxPath();
  if (idxpath.empty()) return;
  const std::string local =
      CURLString(Host().GetQemConfig().GetTempDir().str()).Extend(idxpath).str();
  const std::string remote = CURLString().Extend(idxpath).str();
  QEM_LOG(kLogInfo, CQXMsg(g_msgTable, kMsgDownloading, remote));
  DownloadFile(server, remote, local, true, DownloadKind::kIndexFile);
  QEM_LOG(kLogInfo, CQXMsg(g_msgTable, kMsgDownloaded, remote));
}

void IDXProduct::ProcessIdx(const CURLString& server) {
  const CPathString path = Host().GetQemConfig().GetTempDir().getExtend(Kind().GetIdxPath());
  const IDXFile idx(path);
  bool changed = false;
  DownloadProductFile(server, idx, changed);
  GenerateVersionInfos(idx, changed);
}

void IDXProduct::DownloadProductFile(const CURLString& server, const IDXFile& idx,
                                     bool& changed) {
  QemConfig& config = Host().GetQemConfig();
  std::vector<CURLString> candidates = idx.GetServers();
  const bool override = config.GetOverrideServerList();
  CURLString current = override ? server : MirrorMgr::PickServer(candidates);
  const std::string file = idx.GetValue(Kind().GetSection(), "FILE");
  const std::string crc = idx.GetValue(Kind().GetSection(), "CRC");
  // The name comes from the server: it must stay inside the temp tree. A
  // damaged index file is a server failure, so another server may help.
  if (!IsSafeRelativePath(file)) {
    throw QEMException(
        CQXMsg(g_msgTable, kMsgFileDownloadFailed, file, CQXMsgParam(kUpdateErrUnsafePath, 10))
            .str(),
        -1);
  }
  const std::string local = config.GetTempDir().getExtend(file).str();
  const std::string downloaded = local + ".tmp";

  for (;;) {
    try {
      // Only a file of the daemon's own is up to date: one that someone
      // else put there is downloaded again and replaced.
      if (IsOwnFileAt(local) && GetFileMD5Hex(local.c_str()) == crc) {
        OnProductUpToDate();
        changed = false;
        return;
      }
      OnProductUpdated();
      changed = true;
      const std::string remote = CURLString().Extend(file).str();
      QEM_LOG(kLogInfo, CQXMsg(g_msgTable, kMsgDownloading, remote));
      DownloadFile(current, remote, downloaded);
      QEM_LOG(kLogInfo, CQXMsg(g_msgTable, kMsgDownloaded, remote));
      if (GetFileMD5Hex(downloaded.c_str()) != crc) {
        RemoveFile(downloaded, true);  // a wrong file never takes the final name
        throw QEMException(CQXMsg(g_msgTable, kMsgChecksumWrong, local).str(), -1);
      }
      RenameFile(downloaded, local);
      return;
    } catch (const QEMException& e) {
      if (override) throw;
      QEM_LOG(kLogWarning, ServerFailedText(DisplayUrl(current.str()), e));
      current = MirrorMgr::PickServer(candidates);
      if (current.empty()) {
        // The last server's failure is the cause the run reports.
        const auto* transfer = dynamic_cast<const TransferFailure*>(&e);
        throw Exception(CQXMsg(g_msgTable, kMsgNoServerReachable).str() + " " +
                            (transfer != nullptr ? transfer->WithCause() : std::string(e.twhat())),
                        -1);
      }
    }
  }
}

void IDXProduct::GenerateVersionInfos(const IDXFile& idx, bool changed) {
  QEM_LOG(kLogTrace, "Generate version infos from idx file");
  for (const auto& key : Kind().GetVersionKeys()) {
    AddVersionInfo(key.first, idx.GetValue(Kind().GetSection(), key.second), changed);
  }
}
