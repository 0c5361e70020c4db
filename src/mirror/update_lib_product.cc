// UpdateLibProduct -- settings, callbacks and the one-file download over our
// update library.
#include "mirror/update_lib_product.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "foundation/qem_async_handler.h"
#include "foundation/qem_config.h"
#include "mirror/idx_file.h"
#include "mirror/mirror_mgr.h"
#include "platform/exception.h"
#include "platform/logger.h"
#include "platform/scope_exit.h"
#include "updatelib/update_messages.h"

namespace {

// A stored time in seconds as the library's milliseconds; negative stays 0
// and values past the library's 32 bits are clamped.
int SecondsToMs(int32_t seconds) {
  // INT_MAX / 1000 is the most seconds whose milliseconds still fit an int. Example: 30 s gives
  // 30000 ms; 3000000 s is clamped to 2147483 s, giving 2147483000 ms.
  constexpr int32_t kMostSeconds = INT_MAX / 1000;
  if (seconds <= 0) return 0;
  return (seconds > kMostSeconds ? kMostSeconds : seconds) * 1000;
}

// The product whose library session calls back; the session's user pointer.
MirrorProduct& ProductOf(void* user) { return *static_cast<MirrorProduct*>(user); }

// True when the run of the product's mirror manager is to stop (cancel or
// shutdown).
bool Cancelled(void* user) {
  // CheckCancel signals a stop by throwing; the callbacks turn that into a -1 return code, so no
  // exception leaves a callback and passes into the library.
  try {
    ProductOf(user).GetMgr().CheckCancel();
    return false;
  } catch (const Exception&) {
    return true;
  }
}

int LogCb(int level, void* user, int number, const void*, const char* const* params) {
  QEM_LOG(kLogDebug, "Updater: LogCb begin");
  if (number == 117) return 0;  // per-chunk progress: too frequent to log or post
  std::vector<std::string> p;
  for (int i = 0; params != nullptr && params[i] != nullptr; ++i) p.emplace_back(params[i]);
  const unsigned long id = kMsgUpdateLibBase + static_cast<unsigned long>(number);
  std::string inner;
  switch (p.size()) {
    case 0: inner = CQXMsg(g_msgTable, id).str(); break;
    case 1: inner = CQXMsg(g_msgTable, id, p[0]).str(); break;
    case 2: inner = CQXMsg(g_msgTable, id, p[0], p[1]).str(); break;
    case 3: inner = CQXMsg(g_msgTable, id, p[0], p[1], p[2]).str(); break;
    case 4: inner = CQXMsg(g_msgTable, id, p[0], p[1], p[2], p[3]).str(); break;
    default: inner = "???"; break;
  }
  // Failure messages also leave their detail on the driver, so that ThrowFailure can throw a more
  // specific text than the bare result code.
  if (number == kUpdMsgFailed || number == kUpdMsgFailedThroughProxy ||
      number == kUpdMsgLocalFile) {
    // A product that is not an UpdateLibProduct has nowhere to keep the detail; its message is
    // still logged below.
    if (auto* driver = dynamic_cast<UpdateLibProduct*>(&ProductOf(user))) {
      // The reason is the last parameter; the proxy, where there is one,
      // the driver knows from the settings it filled.
      if (number != kUpdMsgLocalFile && p.size() >= 3) driver->SetTransferFailure(p[1], p.back());
      if (number == kUpdMsgLocalFile && p.size() >= 2) driver->SetLocalFailure(p[0], p[1]);
    }
  }
  const std::string text = CQXMsg(g_msgTable, kMsgUpdateLibrary, inner).str();
  CQemAsyncHandler& events = ProductOf(user).Host().GetAsyncHandler();
  // Levels 0 to 5 map onto log levels. From level 2 up the text is also posted as an event, and
  // levels 4 and 5 both post errors; any other level is neither logged nor posted.
  switch (level) {
    case 0: QEM_LOG(kLogTrace, text); break;
    case 1: QEM_LOG(kLogDebug, text); break;
    case 2: QEM_LOG(kLogInfo, text); events.PostInfoText(text); break;
    case 3: QEM_LOG(kLogWarning, text); events.PostWarningText(text); break;
    case 4: QEM_LOG(kLogError, text); events.PostErrorText(text); break;
    case 5: QEM_LOG(kLogCritical, text); events.PostErrorText(text); break;
    default: break;
  }
  QEM_LOG(kLogDebug, "Updater: LogCb end");
  return 0;
}

// Returning -1 ends the session on a cancel. Otherwise the buffer is emptied, provided it has room
// for the terminator.
int DownloadServerCb(void* user, char* buffer, size_t size) {
  QEM_LOG(kLogDebug, "Updater: DownloadServerCb begin");
  if (Cancelled(user)) {
    QEM_LOG(kLogDebug, "Updater: DownloadServerCb end with error");
    return -1;
  }
  if (buffer != nullptr && size > 0) buffer[0] = '\0';  // we never offer another server
  QEM_LOG(kLogDebug, "Updater: DownloadServerCb end");
  return 0;
}

const char* Text(const char* s) { return s != nullptr ? s : ""; }

// Every callback checks for a cancel first, so a cancel stops the library at its next file, chunk
// or finished file. Null source or destination strings reach the product as empty strings.
int DownloadFileCb(const UpdateFileInfo* info, void* user) {
  QEM_LOG(kLogDebug, "Updater: DownloadFileCb begin");
  if (Cancelled(user)) {
    QEM_LOG(kLogDebug, "Updater: DownloadFileCb end with error");
    return -1;
  }
  // A static_cast is enough here: UpdateLibUse sets every session's user pointer to a
  // MirrorProduct.
  static_cast<MirrorProduct*>(user)->OnDownloadFile(Text(info->source), Text(info->destination));
  QEM_LOG(kLogTrace, Text(info->source) << " -> " << Text(info->destination));
  QEM_LOG(kLogDebug, "Updater: DownloadFileCb end");
  return 0;
}

// Forwards the library's byte counts unchanged so that the product can show progress.
int DownloadFileChunkCb(const UpdateFileInfo* info, void* user) {
  if (Cancelled(user)) {
    QEM_LOG(kLogDebug, "Updater: DownloadFileChunkCb end with error");
    return -1;
  }
  static_cast<MirrorProduct*>(user)->OnDownloadChunk(Text(info->source), Text(info->destination),
                                                     info->transferred, info->total);
  return 0;
}

int DownloadFileDoneCb(const UpdateFileInfo* info, void* user) {
  if (Cancelled(user)) {
    QEM_LOG(kLogDebug, "Updater: DownloadFileDoneCb end with error");
    return -1;
  }
  auto* product = static_cast<MirrorProduct*>(user);
  // The digest is stored before OnDownloadFileDone runs. DownloadFile clears fetchedDigest_ before
  // each transfer and returns it afterwards, so it returns the digest of the file just fetched, or
  // an empty string when none was reported.
  if (auto* driver = dynamic_cast<UpdateLibProduct*>(product)) driver->SetFetchedDigest(info->md5);
  product->OnDownloadFileDone(Text(info->source), Text(info->destination));
  return 0;
}

}  // namespace

// Gives the proxy-naming text only for a TransferFailure that went through a proxy; any other
// exception gets the plain server text.
std::string ServerFailedText(const std::string& server, const Exception& error) {
  const auto* transfer = dynamic_cast<const TransferFailure*>(&error);
  if (transfer == nullptr || transfer->proxy().empty()) {
    return CQXMsg(g_msgTable, kMsgServerFailed, server).str();
  }
  return CQXMsg(g_msgTable, kMsgServerFailedThroughProxyAlone, server, transfer->proxy()).str();
}

// Each call copies `text` into its own heap array owned by the keeper. The returned pointer
// therefore stays valid for the keeper's lifetime, even after `text` is gone and as buffers_
// grows. Buffers are never released here, so each call adds one.
const char* StringKeeper::KeepString(const std::string& text) {
  auto buffer = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(buffer.get(), text.c_str(), text.size() + 1);
  buffers_.push_back(std::move(buffer));
  return buffers_.back().get();
}

// When either init fails, both are undone before the throw, because a constructor that throws
// never runs the destructor. Afterwards the user pointer is set, so the callbacks can find the
// product through ProductOf.
UpdateLibUse::UpdateLibUse(MirrorProduct* product) {
  UpdateInit();
  if (UpdateDataInit(&data) != 0 || UpdateLibProduct::InitCallbacks(callbacks) != 0) {
    UpdateDataUninit(&data);
    UpdateUninit();
    throw Exception(CQXMsg(g_msgTable, kMsgLibraryInitFailed).str(), -1);
  }
  data.user = product;
}

// Releases in the reverse order of the constructor's initialisation.
UpdateLibUse::~UpdateLibUse() {
  UpdateDataUninit(&data);
  UpdateUninit();
}

UpdateLibProduct::UpdateLibProduct(const ProductEntry& entry, MirrorMgr& mgr)
    : MirrorProduct(entry, mgr) {}

UpdateLibProduct::~UpdateLibProduct() = default;

// Always succeeds; its int result only fits the check in UpdateLibUse.
int UpdateLibProduct::InitCallbacks(UpdateCallbacks& callbacks) {
  callbacks.log = &LogCb;
  callbacks.downloadServer = &DownloadServerCb;
  callbacks.downloadFile = &DownloadFileCb;
  callbacks.downloadFileChunk = &DownloadFileChunkCb;
  callbacks.downloadFileDone = &DownloadFileDoneCb;
  return 0;
}

// The server argument is unused. The proxy fields are set only when the proxy is switched on;
// otherwise they stay as UpdateDataInit left them.
void UpdateLibProduct::FillConnectionSettings(UpdateData& data, const CURLString&) {
  QemConfig& config = Host().GetQemConfig();
  if (config.GetUseProxy()) {
    const std::string proxyHost = config.GetProxyHost();
    // Switched on without a host, the downloads would go direct unseen.
    if (proxyHost.empty()) throw Exception(MessageText(kMsgProxyHostMissing));
    data.proxyHost = keeper_.KeepString(proxyHost);
    data.proxyPort = config.GetProxyPort();
    if (config.GetProxyUseAuth()) {
      data.proxyUser = keeper_.KeepString(config.GetProxyUsername());
      data.proxyPassword = keeper_.KeepString(config.GetProxyPassword());
    }
  }
  // proxy_ is derived from what `data` finally holds, so failure texts name the proxy this session
  // really uses.
  proxy_ = UpdateProxyName(data.proxyHost, data.proxyPort);
  data.userAgent = keeper_.KeepString(config.GetUserAgent(1));
  data.retries = config.GetDownloadRetries();
  // The configuration counts in seconds, the library in milliseconds.
  data.retryWait = SecondsToMs(config.GetDownloadRetryWait());
  data.connectTimeout = SecondsToMs(config.GetDownloadConnectTimeout());
  data.receiveTimeout = SecondsToMs(config.GetDownloadReceiveTimeout());
  data.minRate = config.GetDownloadMinRate();
  data.minRateTime = SecondsToMs(config.GetDownloadMinRateTime());
  data.maxFileBytes = config.GetDownloadMaxFileBytes();
  // Every download goes into the temp tree, on the HTTP root's file system.
  data.minFreeBytes = config.GetDownloadMinFreeBytes();
  // The library may take no proxy from the environment, only the configured one, and does not
  // relax its TLS checks.
  data.useEnvironmentProxy = false;
  data.insecureTls = false;
  // Every session writes into the temp tree only. Its files are checked
  // against the servers' digests by every full run (and the first run after
  // a start is always full), and publication syncs the copies it serves, so
  // a flush per downloaded file would buy nothing.
  data.syncWrites = false;
}

void UpdateLibProduct::ThrowIfCancelled() const { GetMgr().CheckCancel(); }

UpdateLibFileDownloadProduct::UpdateLibFileDownloadProduct(const ProductEntry& entry,
                                                           MirrorMgr& mgr)
    : UpdateLibProduct(entry, mgr) {}

void UpdateLibProduct::SetFetchedDigest(const char* md5) { fetchedDigest_ = Text(md5); }

// The text is composed now, with this session's proxy, and kept until ThrowFailure takes it.
void UpdateLibProduct::SetTransferFailure(const std::string& server, const std::string& reason) {
  transferFailure_ =
      proxy_.empty()
          ? CQXMsg(g_msgTable, kMsgServerFailedBecause, server, reason).str()
          : CQXMsg(g_msgTable, kMsgServerFailedThroughProxy, server, proxy_, reason).str();
}

void UpdateLibProduct::SetLocalFailure(const std::string& path, const std::string& reason) {
  localFailure_ = CQXMsg(g_msgTable, kMsgLocalWriteFailed, path, reason).str();
}

// The cancel check comes first, so a cancelled run ends as a cancel, not as a download failure.
// The swaps empty both stored details, so neither can leak into the next download. A local file
// error throws LocalFailure, falling back on `text` when no detail arrived; every other result
// throws TransferFailure with the cause and the proxy.
void UpdateLibProduct::ThrowFailure(int result, const std::string& text) {
  ThrowIfCancelled();
  std::string cause;
  cause.swap(transferFailure_);
  std::string local;
  local.swap(localFailure_);
  if (result == kUpdateErrLocalFile) throw LocalFailure(local.empty() ? text : local);
  throw TransferFailure(text, std::move(cause), proxy());
}

std::string UpdateLibFileDownloadProduct::DownloadFile(const CURLString& server,
                                                       const std::string& remotePath,
                                                       const std::string& localPath,
                                                       bool wantDigest, DownloadKind kind) {
  // A fresh library use and session are made for each file. Index files get their own size bound
  // in place of the general one.
  UpdateLibUse library(this);
  FillConnectionSettings(library.data, server);
  library.data.reportDigests = wantDigest;
  if (kind == DownloadKind::kIndexFile) {
    library.data.maxFileBytes = Host().GetQemConfig().GetDownloadMaxIndexBytes();
  }
  UpdateSessionHandle session = nullptr;
  if (UpdateSessionInit(&session, &library.callbacks, &library.data) != 0) {
    throw Exception(CQXMsg(g_msgTable, kMsgLibraryInitFailed).str(), -1);
  }
  // Runs even when ThrowFailure throws. Declared after `library`, it is destroyed first, so the
  // session closes before the library data is released.
  ScopeExit closeSession([&session] {
    UpdateSessionClearEx(session, 0);
    UpdateSessionUninit(&session);
  });
  // The server list holds a single server; the nulls that follow end it.
  const char* servers[4] = {keeper_.KeepString(server.str()), nullptr, nullptr, nullptr};
  // Cleared so that a digest or failure text from an earlier download never carries over to this
  // one.
  fetchedDigest_.clear();
  ClearTransferFailure();
  const int result = UpdateSessionDownloadFileEx(session, servers, keeper_.KeepString(remotePath),
                                                 keeper_.KeepString(localPath));
  if (result != 0) {
    const CQXMsgParam code(result, 10);
    ThrowFailure(result, proxy().empty()
                             ? CQXMsg(g_msgTable, kMsgFileDownloadFailed, remotePath, code).str()
                             : CQXMsg(g_msgTable, kMsgFileDownloadFailedThroughProxy, remotePath,
                                      proxy(), code)
                                   .str());
  }
  return fetchedDigest_;
}
