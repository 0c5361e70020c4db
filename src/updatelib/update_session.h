// UpdateSession -- the work behind one session handle of the update
// library: single-file downloads with retries and server fail-over, and the
// check and download of a product unit.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_util.h"
#include "platform/noncopyable.h"
#include "updatelib/file_list.h"
#include "updatelib/http_fetcher.h"
#include "updatelib/update_lib.h"

class UpdateSession : private noncopyable {
 public:
  // Copies `callbacks` and every text of `data`. Throws Exception when
  // libcurl cannot make its handles.
  UpdateSession(const UpdateCallbacks& callbacks, const UpdateData& data);
  ~UpdateSession();

  // See UpdateSessionDownloadFileEx.
  int DownloadFileEx(const char* const* servers, const char* remotePath, const char* localPath);
  // See UpdateSessionCheckForFiles.
  int CheckForFiles(BasicXmlTree** tree, bool* upToDate);
  // See UpdateSessionDownloadFiles.
  int DownloadFiles(const BasicXmlTree* tree);
  // Forgets a checked product file.
  void Clear() { pending_.reset(); }

  // Connections opened by this session so far.
  long ConnectionsOpened() const { return fetcher_->ConnectionsOpened(); }

 private:
  // Where one transfer's body goes; a fresh attempt starts with Begin.
  class Target;
  struct FileBounds;
  class FileTarget;
  class MemoryTarget;

  // The product file of the last check, kept until its files are fetched.
  struct PendingUnit {
    std::string bytes;
    std::string localProductPath;
    std::string serverBase;    // URL the listed paths are below
    std::string remotePrefix;  // path before each listed path ("" or the update root)
  };

  // Fetches `remote` from `servers` (then from the server callback) into
  // `target`, with file callbacks, retries and fail-over.
  int Fetch(const std::vector<std::string>& servers, const std::string& remote,
            const std::string& localDisplay, Target& target);
  // One server: the first attempt and the retries.
  int FetchFromServer(const std::string& server, const std::string& remote, Target& target,
                      UpdateFileInfo& info);
  // Waits `ms` while reporting progress; false when a callback aborted.
  bool WaitBeforeRetry(int ms, UpdateFileInfo& info);
  // True when `local` has the entry's size (and digest when verified).
  bool LocalMatches(const std::string& local, const FileListEntry& entry) const;
  int CheckUnit(std::unique_ptr<BasicXmlTree>& tree, bool& upToDate);

  void Log(int number, std::initializer_list<std::string> params);
  int Notify(UpdateFileCallback callback, UpdateFileInfo& info);

  UpdateCallbacks callbacks_;
  void* user_;
  int retries_;
  int retryWait_;
  bool forceDownload_;
  bool verifyDigests_;
  bool createDirectories_;
  FileSync sync_;
  bool reportDigests_;
  bool checkProductFileChecksum_;
  bool verbose_;
  int infoFileMode_;
  int64_t maxFileBytes_;  // see UpdateData
  int64_t minFreeBytes_;
  std::string localDir_;
  std::string productServerPath_;
  std::string productFilePath_;
  std::string productInfoFile_;
  std::string updateRoot_;
  std::string server_;
  std::string proxy_;  // UpdateProxyName of the settings; empty without a proxy
  std::unique_ptr<HttpFetcher> fetcher_;
  std::unique_ptr<PendingUnit> pending_;
};
