// UpdateSession -- retries, fail-over, verified writes and product units.
#include "updatelib/update_session.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "foundation/md5.h"
#include "platform/atomic_file_writer.h"
#include "platform/exception.h"
#include "platform/file_io.h"
#include "platform/file_util.h"
#include "platform/path_string.h"
#include "updatelib/safe_path.h"
#include "updatelib/update_messages.h"

namespace {

using Clock = std::chrono::steady_clock;

// A product file or product-information file larger than this is refused.
constexpr size_t kMaxProductFileBytes = 16u << 20;
// How many extra servers the server callback may offer for one file.
constexpr int kMaxOfferedServers = 16;
// How often the downloads look at the free space left: they write at most
// this much into one folder between two looks, so what others write there
// meanwhile may take it this far (and one piece) below the reserve before
// one of them notices.
constexpr int64_t kReserveCheckBytes = 1 << 20;

// The look at the free space that downloads must leave, shared by every
// session of the process: the downloads into one folder look once every
// kReserveCheckBytes they write there together, and sooner when the last
// look found less room above the reserve. A folder of small files thus
// costs a look a MiB, not a look a file.
class ReserveLooks {
 public:
  // True when `piece` more bytes may go into `folder` and leave `reserve`
  // bytes free on its file system, as far as the last look there says;
  // looks again when the last look was at another folder or reserve, or
  // what it allowed is used up. Free space that cannot be read counts as
  // enough. Thread-safe.
  bool Keeps(const std::string& folder, int64_t piece, int64_t reserve) {
    std::lock_guard<std::mutex> guard(lock_);
    if (left_ >= piece && folder == folder_ && reserve == reserve_) {
      left_ -= piece;
      return true;
    }
    const int64_t free = FreeBytesAt(folder);
    folder_ = folder;
    reserve_ = reserve;
    if (free >= 0 && free - piece < reserve) {
      left_ = 0;  // the next piece looks again
      return false;
    }
    left_ = free < 0 ? kReserveCheckBytes : std::min(kReserveCheckBytes, free - piece - reserve);
    return true;
  }

 private:
  std::mutex lock_;      // protects everything below
  std::string folder_;   // where the last look was
  int64_t reserve_ = 0;  // the reserve it was made for
  int64_t left_ = 0;     // what may still go there before the next look
};

// The one ReserveLooks of the process; never destroyed, so that a download
// still running at exit finds it.
ReserveLooks& SharedReserveLooks() {
  static auto* looks = new ReserveLooks();
  return *looks;
}

std::string Text(const char* text) { return text ? text : ""; }

std::string StripSlashes(std::string path) {
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

std::string JoinPath(const std::string& dir, const std::string& rel) {
  if (dir.empty()) return rel;
  if (rel.empty()) return dir;
  return dir.back() == '/' ? dir + rel : dir + "/" + rel;
}

// Reads a whole small file; false when it is missing, unreadable, no
// regular file or larger than `limit`.
bool ReadSmallFile(const std::string& path, size_t limit, std::string& out) {
  int error = 0;
  return ReadWholeFile(path, out, error, limit) == OpenFileStatus::kOpened;
}

// Creates the folder that will hold `path` (mode 0755, whatever the umask),
// when `path` names one.
void CreateParentDir(const std::string& path) {
  const std::string parent = SplitPath(path).parent;
  if (parent != "." && parent != "/") CreateDir(parent);
}

}  // namespace

// --- Targets ---------------------------------------------------------------

class UpdateSession::Target {
 public:
  virtual ~Target() = default;
  // Starts a fresh attempt (dropping anything of an earlier one).
  virtual int Begin() = 0;
  virtual int Write(const char* data, size_t size) = 0;
  // Checks and keeps what was written.
  virtual int Finish() = 0;
  virtual void Abort() = 0;
  virtual int64_t size() const = 0;
  // The MD5 digest (lower-case hex) of what the last Finish kept; empty when
  // the target does not compute one.
  virtual std::string digest() const { return ""; }
  // Why the last Begin, Write or Finish failed with kUpdateErrLocalFile or
  // kUpdateErrTooLarge; emptied before each attempt.
  std::string error;
};

// What one file may take: its bytes when no size is listed, and the free
// space it must leave (0: no bound).
struct UpdateSession::FileBounds {
  int64_t maxBytes = 0;
  int64_t minFreeBytes = 0;
};

// A local file, written under a temporary name and renamed into place only
// when complete and, with an expected digest, verified. Its MD5 digest is
// computed while it is written when it is expected or `report` asks for it.
// A body longer than the listed size, or without one longer than the bound,
// and a write that would go below the free-space reserve end it at once.
class UpdateSession::FileTarget : public UpdateSession::Target {
 public:
  FileTarget(std::string path, std::string md5, int64_t size, const FileBounds& bounds,
             bool createDirs, FileSync sync, bool report)
      : path_(std::move(path)),
        folder_(SplitPath(path_).parent),
        md5_(std::move(md5)),
        expectedSize_(size),
        bounds_(bounds),
        createDirs_(createDirs),
        sync_(sync),
        hash_(report || !md5_.empty()) {}

  int Begin() override {
    Abort();
    size_ = 0;
    MD5Init(&context_);
    try {
      if (createDirs_) CreateParentDir(path_);
      writer_ = std::make_unique<AtomicFileWriter>(path_, 0644, sync_);
    } catch (const std::exception& e) {
      error = e.what();
      return kUpdateErrLocalFile;
    }
    return kUpdateOk;
  }

  int Write(const char* data, size_t size) override {
    size_ += static_cast<int64_t>(size);
    // A body longer than listed can never verify: stop it early.
    if (expectedSize_ >= 0 && size_ > expectedSize_) return kUpdateErrDigest;
    if (expectedSize_ < 0 && bounds_.maxBytes > 0 && size_ > bounds_.maxBytes) {
      error = "longer than " + std::to_string(bounds_.maxBytes) +
              " bytes, the bound for a file without a listed size";
      return kUpdateErrTooLarge;
    }
    if (!KeepsReserve(size)) return kUpdateErrLocalFile;
    if (hash_) MD5Update(&context_, data, size);
    try {
      writer_->Write(data, size);
    } catch (const std::exception& e) {
      error = e.what();
      return kUpdateErrLocalFile;
    }
    return kUpdateOk;
  }

  int Finish() override {
    digest_.clear();
    if (hash_) {
      unsigned char digest[16];
      MD5Final(digest, &context_);
      digest_ = DigestToHexString(digest);
    }
    if (expectedSize_ >= 0 && size_ != expectedSize_) return kUpdateErrDigest;
    if (!md5_.empty() && digest_ != md5_) return kUpdateErrDigest;
    try {
      writer_->Commit();
    } catch (const std::exception& e) {
      error = e.what();
      return kUpdateErrLocalFile;
    }
    writer_.reset();
    return kUpdateOk;
  }

  void Abort() override { writer_.reset(); }  // the writer removes its temporary file
  int64_t size() const override { return size_; }
  std::string digest() const override { return digest_; }

 private:
  // False (with `error` set) when the file system would be left with less
  // than the reserve once the next `piece` is written.
  bool KeepsReserve(size_t piece) {
    if (bounds_.minFreeBytes <= 0 ||
        SharedReserveLooks().Keeps(folder_, static_cast<int64_t>(piece), bounds_.minFreeBytes)) {
      return true;
    }
    error = "writing on would leave less than " + std::to_string(bounds_.minFreeBytes) +
            " bytes free on its file system";
    return false;
  }

  std::string path_;
  std::string folder_;    // path_'s, where the writer's temporary file lies too
  std::string md5_;       // empty: not verified
  int64_t expectedSize_;  // -1: not verified
  FileBounds bounds_;
  bool createDirs_;
  FileSync sync_;
  bool hash_;  // the digest is computed
  std::unique_ptr<AtomicFileWriter> writer_;
  MD5Context context_;
  int64_t size_ = 0;
  std::string digest_;
};

// A small file kept in memory (product files).
class UpdateSession::MemoryTarget : public UpdateSession::Target {
 public:
  explicit MemoryTarget(size_t limit) : limit_(limit) {}
  int Begin() override {
    bytes_.clear();
    return kUpdateOk;
  }
  int Write(const char* data, size_t size) override {
    if (bytes_.size() + size > limit_) {
      error = "longer than " + std::to_string(limit_) + " bytes, the bound for a product file";
      return kUpdateErrTooLarge;
    }
    bytes_.append(data, size);
    return kUpdateOk;
  }
  int Finish() override { return kUpdateOk; }
  void Abort() override { bytes_.clear(); }
  int64_t size() const override { return static_cast<int64_t>(bytes_.size()); }
  const std::string& bytes() const { return bytes_; }

 private:
  size_t limit_;
  std::string bytes_;
};

// --- Session ---------------------------------------------------------------

namespace {

HttpFetchOptions MakeOptions(const UpdateData& data) {
  HttpFetchOptions options;
  options.userAgent = Text(data.userAgent);
  options.proxyHost = Text(data.proxyHost);
  options.proxyPort = data.proxyPort;
  options.proxyUser = Text(data.proxyUser);
  options.proxyPassword = Text(data.proxyPassword);
  options.connectTimeoutMs = data.connectTimeout;
  options.receiveTimeoutMs = data.receiveTimeout;
  if (data.minRate > 0 && data.minRateTime > 0) {
    options.minRateBytes = data.minRate;
    options.minRateSeconds = static_cast<int>((int64_t{data.minRateTime} + 999) / 1000);
  }
  options.useEnvironmentProxy = data.useEnvironmentProxy;
  options.insecureTls = data.insecureTls;
  return options;
}

}  // namespace

UpdateSession::UpdateSession(const UpdateCallbacks& callbacks, const UpdateData& data)
    : callbacks_(callbacks),
      user_(data.user),
      retries_(data.retries > 0 ? data.retries : 0),
      retryWait_(data.retryWait > 0 ? data.retryWait : 0),
      forceDownload_(data.forceDownload),
      verifyDigests_(data.verifyDigests),
      createDirectories_(data.createDirectories),
      sync_(data.syncWrites ? FileSync::kToDisk : FileSync::kNone),
      reportDigests_(data.reportDigests),
      checkProductFileChecksum_(data.checkProductFileChecksum),
      verbose_(data.verbose),
      infoFileMode_(data.infoFileMode),
      maxFileBytes_(data.maxFileBytes > 0 ? data.maxFileBytes : 0),
      minFreeBytes_(data.minFreeBytes > 0 ? data.minFreeBytes : 0),
      localDir_(Text(data.localDir)),
      productServerPath_(Text(data.productServerPath)),
      productFilePath_(Text(data.productFilePath)),
      productInfoFile_(Text(data.productInfoFile)),
      updateRoot_(Text(data.updateRoot)),
      server_(Text(data.server)),
      proxy_(UpdateProxyName(data.proxyHost, data.proxyPort)),
      fetcher_(HttpFetcher::Acquire(MakeOptions(data))) {
  if (!proxy_.empty()) Log(kUpdMsgProxy, {proxy_});
}

UpdateSession::~UpdateSession() { HttpFetcher::Release(std::move(fetcher_)); }

void UpdateSession::Log(int number, std::initializer_list<std::string> params) {
  if (!callbacks_.log) return;
  if (number == kUpdMsgProgress && !verbose_) return;
  int level = kUpdLevelDebug;
  for (const UpdateMessageDef& def : UpdateMessages()) {
    if (def.number == number) level = def.level;
  }
  std::vector<std::string> texts;
  for (const std::string& param : params) texts.push_back(UpdateMessageParam(param));
  std::vector<const char*> pointers;
  for (const std::string& text : texts) pointers.push_back(text.c_str());
  pointers.push_back(nullptr);
  callbacks_.log(level, user_, number, nullptr, pointers.data());
}

int UpdateSession::Notify(UpdateFileCallback callback, UpdateFileInfo& info) {
  if (!callback) return 0;
  return callback(&info, user_) < 0 ? -1 : 0;
}

bool UpdateSession::WaitBeforeRetry(int ms, UpdateFileInfo& info) {
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
  Clock::time_point lastProgress = Clock::now();
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= end) return true;
    if (now - lastProgress >= std::chrono::milliseconds(250)) {
      lastProgress = now;
      info.transferred = 0;
      if (Notify(callbacks_.downloadFileChunk, info) != 0) return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, std::chrono::milliseconds(50)));
  }
}

int UpdateSession::FetchFromServer(const std::string& server, const std::string& remote,
                                   Target& target, UpdateFileInfo& info) {
  if (server.empty()) return kUpdateErrNoServer;
  if (!IsHttpUrl(server)) {
    Log(kUpdMsgBadServer, {RedactUrl(server)});
    return kUpdateErrScheme;
  }
  std::string base = server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + "/" + EncodeUrlPath(remote);
  const std::string shownServer = RedactUrl(server);
  Clock::time_point lastTrace = Clock::now();
  const HttpFetcher::Sink sink = [&target](const char* data, size_t size) {
    return target.Write(data, size);
  };
  const HttpFetcher::Progress progress = [&](int64_t received, int64_t total) {
    info.transferred = received;
    info.total = total;
    if (verbose_ && Clock::now() - lastTrace >= std::chrono::seconds(1)) {
      lastTrace = Clock::now();
      Log(kUpdMsgProgress, {remote, std::to_string(received), std::to_string(total)});
    }
    return Notify(callbacks_.downloadFileChunk, info) == 0;
  };
  for (int attempt = 0;; ++attempt) {
    target.error.clear();
    int rc = target.Begin();
    if (rc != kUpdateOk) {
      Log(kUpdMsgLocalFile, {info.destination, target.error});
      return rc;
    }
    Log(kUpdMsgRequest, {remote, shownServer});
    const HttpFetchResult result = fetcher_->Fetch(url, sink, progress);
    if (result.code == kUpdateOk) {
      rc = target.Finish();
      if (rc == kUpdateOk) {
        Log(kUpdMsgFetched, {remote, std::to_string(target.size())});
        return kUpdateOk;
      }
    } else {
      rc = result.code;
    }
    target.Abort();
    switch (rc) {
      case kUpdateErrAborted:
        Log(kUpdMsgAborted, {remote});
        return rc;
      case kUpdateErrLocalFile:
        Log(kUpdMsgLocalFile, {info.destination, target.error});
        return rc;
      case kUpdateErrDigest:
        Log(kUpdMsgDigest, {remote});
        return rc;
      default:
        break;
    }
    if (!result.refusedRedirect.empty()) {
      Log(kUpdMsgRedirectRefused, {RedactUrl(url), RedactUrl(result.refusedRedirect)});
    }
    // A body past its bound says which bound; the fetcher knows only that
    // the target refused it. An answer's header past its bound is the
    // fetcher's own.
    const std::string& detail =
        rc == kUpdateErrTooLarge && !target.error.empty() ? target.error : result.detail;
    // Through a proxy, the proxy may be what failed (refused the
    // connection, answered 502): the line names it beside the server.
    if (!result.retryable || attempt >= retries_) {
      if (proxy_.empty()) {
        Log(kUpdMsgFailed, {remote, shownServer, detail});
      } else {
        Log(kUpdMsgFailedThroughProxy, {remote, shownServer, proxy_, detail});
      }
      return rc;
    }
    if (proxy_.empty()) {
      Log(kUpdMsgRetry, {remote, shownServer, result.detail, std::to_string(retryWait_)});
    } else {
      Log(kUpdMsgRetryThroughProxy, {remote, shownServer, proxy_, result.detail});
    }
    if (!WaitBeforeRetry(retryWait_, info)) {
      Log(kUpdMsgAborted, {remote});
      return kUpdateErrAborted;
    }
  }
}

int UpdateSession::Fetch(const std::vector<std::string>& servers, const std::string& remote,
                         const std::string& localDisplay, Target& target) {
  UpdateFileInfo info{remote.c_str(), localDisplay.c_str(), 0, 0, nullptr};
  if (Notify(callbacks_.downloadFile, info) != 0) {
    Log(kUpdMsgAborted, {remote});
    return kUpdateErrAborted;
  }
  std::vector<std::string> list = servers;
  int offered = 0;
  int last = kUpdateErrNoServer;
  for (size_t i = 0;; ++i) {
    if (i == list.size()) {
      if (!callbacks_.downloadServer || offered >= kMaxOfferedServers) break;
      ++offered;
      char buffer[2048] = {0};
      if (callbacks_.downloadServer(user_, buffer, sizeof buffer) < 0) {
        Log(kUpdMsgAborted, {remote});
        return kUpdateErrAborted;
      }
      buffer[sizeof buffer - 1] = '\0';
      if (buffer[0] == '\0') break;
      list.emplace_back(buffer);
    }
    last = FetchFromServer(list[i], remote, target, info);
    if (last == kUpdateOk) {
      info.transferred = target.size();
      const std::string digest = target.digest();
      info.md5 = digest.empty() ? nullptr : digest.c_str();
      if (Notify(callbacks_.downloadFileDone, info) != 0) return kUpdateErrAborted;
      return kUpdateOk;
    }
    if (last == kUpdateErrAborted || last == kUpdateErrLocalFile) return last;
    if (!list[i].empty()) Log(kUpdMsgNextServer, {RedactUrl(list[i])});
  }
  Log(kUpdMsgNoServer, {remote});
  return last;
}

int UpdateSession::DownloadFileEx(const char* const* servers, const char* remotePath,
                                  const char* localPath) {
  if (!servers || !remotePath || !localPath) return kUpdateErrArgument;
  // The remote path may come from a downloaded index file: it must not be
  // able to name anything outside the tree it is joined to.
  std::string remote = remotePath;
  while (!remote.empty() && remote.front() == '/') remote.erase(0, 1);
  if (!IsSafeRelativePath(remote)) {
    Log(kUpdMsgUnsafePath, {remotePath});
    return kUpdateErrUnsafePath;
  }
  const std::string local = localPath;
  if (!IsSafeLocalPath(local)) {
    Log(kUpdMsgUnsafePath, {local});
    return kUpdateErrUnsafePath;
  }
  std::vector<std::string> list;
  for (int i = 0; i < 4 && servers[i]; ++i) list.emplace_back(servers[i]);
  FileTarget target(local, "", -1, {maxFileBytes_, minFreeBytes_}, createDirectories_, sync_,
                    reportDigests_);
  return Fetch(list, remote, local, target);
}

bool UpdateSession::LocalMatches(const std::string& local, const FileListEntry& entry) const {
  // Only a file of our own counts: one that someone else put there (or a
  // link) is fetched again, and the download replaces it.
  FileStamp stamp;
  if (!IsOwnFileAt(local, &stamp) || stamp.size != entry.size) return false;
  return !verifyDigests_ || GetFileMD5Hex(local.c_str()) == entry.md5;
}

int UpdateSession::CheckUnit(std::unique_ptr<BasicXmlTree>& tree, bool& upToDate) {
  std::string serverBase;
  std::string productRemote;
  std::string remotePrefix;
  if (infoFileMode_ == kUpdateProductFile) {
    serverBase = productServerPath_;
    productRemote = StripSlashes(productFilePath_);
  } else if (infoFileMode_ == kUpdateProductInfoFile) {
    serverBase = server_;
    productRemote = StripSlashes(productInfoFile_);
    remotePrefix = StripSlashes(updateRoot_);
  } else {
    return kUpdateErrArgument;
  }
  if (localDir_.empty() || !IsSafeLocalPath(localDir_)) return kUpdateErrArgument;
  if (!IsSafeRelativePath(productRemote) ||
      (!remotePrefix.empty() && !IsSafeRelativePath(remotePrefix))) {
    Log(kUpdMsgUnsafePath, {productRemote + " " + remotePrefix});
    return kUpdateErrUnsafePath;
  }
  const std::string localProduct = JoinPath(localDir_, productRemote);
  MemoryTarget target(kMaxProductFileBytes);
  const int rc = Fetch({serverBase}, productRemote, localProduct, target);
  if (rc != kUpdateOk) return rc;

  std::vector<FileListEntry> entries;
  try {
    if (infoFileMode_ == kUpdateProductFile) {
      entries = ParseProductFile(target.bytes(), checkProductFileChecksum_);
      tree = BuildFileListTree(entries);
    } else {
      tree = BasicXmlTree::LoadString(target.bytes(), productRemote);
      entries = ReadFileListTree(*tree);
    }
  } catch (const std::exception& e) {
    tree.reset();
    Log(kUpdMsgDamaged, {productRemote, e.what()});
    return kUpdateErrFormat;
  }
  size_t stale = 0;
  for (const FileListEntry& entry : entries) {
    if (!LocalMatches(JoinPath(localDir_, JoinPath(remotePrefix, entry.path)), entry)) ++stale;
  }
  std::string localBytes;
  const bool sameProduct = ReadSmallFile(localProduct, kMaxProductFileBytes, localBytes) &&
                           localBytes == target.bytes();
  upToDate = !forceDownload_ && stale == 0 && sameProduct;
  if (upToDate) {
    Log(kUpdMsgUnitUpToDate, {productRemote});
  } else {
    Log(kUpdMsgUnitChanged,
        {productRemote, std::to_string(stale), std::to_string(entries.size())});
  }
  pending_ = std::make_unique<PendingUnit>(
      PendingUnit{target.bytes(), localProduct, serverBase, remotePrefix});
  return kUpdateOk;
}

int UpdateSession::CheckForFiles(BasicXmlTree** tree, bool* upToDate) {
  if (!tree || !upToDate) return kUpdateErrArgument;
  *tree = nullptr;
  *upToDate = false;
  pending_.reset();
  std::unique_ptr<BasicXmlTree> result;
  bool current = false;
  const int rc = CheckUnit(result, current);
  if (rc != kUpdateOk) return rc;
  *upToDate = current;
  *tree = result.release();
  return kUpdateOk;
}

int UpdateSession::DownloadFiles(const BasicXmlTree* tree) {
  if (!tree) return kUpdateErrArgument;
  if (!pending_) return kUpdateErrNoFileList;
  std::vector<FileListEntry> entries;
  try {
    entries = ReadFileListTree(*tree);
  } catch (const std::exception& e) {
    Log(kUpdMsgDamaged, {pending_->localProductPath, e.what()});
    return kUpdateErrFormat;
  }
  for (const FileListEntry& entry : entries) {
    const std::string remote = JoinPath(pending_->remotePrefix, entry.path);
    const std::string local = JoinPath(localDir_, remote);
    if (LocalMatches(local, entry)) continue;
    FileTarget target(local, verifyDigests_ ? entry.md5 : "", verifyDigests_ ? entry.size : -1,
                      {maxFileBytes_, minFreeBytes_}, createDirectories_, sync_, reportDigests_);
    const int rc = Fetch({pending_->serverBase}, remote, local, target);
    if (rc != kUpdateOk) return rc;
  }
  // The product file goes last: while any listed file is missing the next
  // check must not find the unit up to date.
  try {
    if (createDirectories_) CreateParentDir(pending_->localProductPath);
    AtomicFileWriter::WriteFile(pending_->localProductPath, pending_->bytes, 0644, sync_);
  } catch (const std::exception& e) {
    Log(kUpdMsgLocalFile, {pending_->localProductPath, e.what()});
    return kUpdateErrLocalFile;
  }
  return kUpdateOk;
}
