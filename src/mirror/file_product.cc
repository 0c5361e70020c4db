// FileProduct -- plain-file downloads with digest comparison.
#include "mirror/file_product.h"

#include "foundation/md5.h"
#include "foundation/qem_config.h"
#include "platform/file_util.h"
#include "platform/string_util.h"
#include "service/qem_serv.h"

FileProduct::FileProduct(const ProductEntry& entry) : UpdateLibFileDownloadProduct(entry) {}

void FileProduct::Mirror(const CURLString& server) {
  const UpdateTypeBase* kind = GetEntry().GetUpdateType();
  if (kind == nullptr || kind->GetTypeId() != kUpdateTypeFiles) return;
  const std::vector<std::string> files = static_cast<const UpdateTypeFiles*>(kind)->GetFiles();
  if (files.empty()) return;

  const CPathString temp = QemServ::Instance().GetQemConfig().GetTempDir();
  bool changed = false;
  for (const std::string& file : files) {
    const std::string remote = CURLString(file).str();
    std::string local = temp.getExtend(file).str();
    string_replace(local, "\\", "/", 0);
    const std::string downloaded = local + ".tmp";
    DownloadFile(server, remote, downloaded);
    if (GetFileMD5Hex(downloaded.c_str()) == GetFileMD5Hex(local.c_str())) {
      RemoveFile(downloaded, true);
      continue;
    }
    // rename(2) replaces the target in one step: the old file stays until the
    // new one is in place, and a failure leaves it untouched and throws.
    RenameFile(downloaded, local);
    if (!changed) {
      OnProductUpdated();
      changed = true;
    }
  }
  if (!changed) OnProductUpToDate();
}
