// FileProduct -- plain-file downloads with digest comparison.
#include "mirror/file_product.h"

#include "foundation/md5.h"
#include "foundation/qem_config.h"
#include "platform/file_util.h"
#include "platform/string_util.h"

namespace {

// True when `local` holds the same bytes as the fresh download `fetched`
// (whose digest the library reported as `fetchedDigest`, empty if it gave
// none). Sizes are compared first, so a new or resized file is never read.
// A file that is not the daemon's own never counts: the download replaces it.
bool SameContent(const std::string& fetched, const std::string& fetchedDigest,
                 const std::string& local) {
  FileStamp stamp;
  if (!IsOwnFileAt(local, &stamp) || stamp.size != GetFileSize(fetched)) return false;
  const std::string digest = fetchedDigest.empty() ? GetFileMD5Hex(fetched.c_str()) : fetchedDigest;
  return digest == GetFileMD5Hex(local.c_str());
}

}  // namespace

FileProduct::FileProduct(const ProductEntry& entry, MirrorMgr& mgr, DownloadKind kind)
    : UpdateLibFileDownloadProduct(entry, mgr), kind_(kind) {}

void FileProduct::Mirror(const CURLString& server) {
  const UpdateTypeBase* kind = GetEntry().GetUpdateType();
  if (kind == nullptr || kind->GetTypeId() != kUpdateTypeFiles) return;
  const std::vector<std::string> files = static_cast<const UpdateTypeFiles*>(kind)->GetFiles();
  if (files.empty()) return;

  const CPathString temp = Host().GetQemConfig().GetTempDir();
  bool changed = false;
  for (const std::string& file : files) {
    const std::string remote = CURLString(file).str();
    std::string local = temp.getExtend(file).str();
    string_replace(local, "\\", "/", 0);
    if (!FileExists(local)) {
      // Nothing to compare with: the download takes the final name at once
      // (the library writes it under a work name and renames it whole), and
      // its digest is not needed.
      DownloadFile(server, remote, local, false, kind_);
    } else {
      const std::string downloaded = local + ".tmp";
      const std::string digest = DownloadFile(server, remote, downloaded, true, kind_);
      if (SameContent(downloaded, digest, local)) {
        RemoveFile(downloaded, true);
        continue;
      }
      // rename(2) replaces the target in one step: the old file stays until
      // the new one is in place, and a failure leaves it untouched and throws.
      RenameFile(downloaded, local);
    }
    if (!changed) {
      OnProductUpdated();
      changed = true;
    }
  }
  if (!changed) OnProductUpToDate();
}
