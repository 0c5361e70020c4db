// update_lib -- the library's plain functions over UpdateSession.
#include "updatelib/update_lib.h"

#include <curl/curl.h>

#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "platform/host_port.h"
#include "updatelib/safe_path.h"
#include "updatelib/update_messages.h"
#include "updatelib/update_session.h"

namespace {

// Guards the initialisation count. libcurl's global set-up runs once per
// process and is never undone: tearing it down while another thread's
// session is open would break that session.
std::mutex g_initMutex;
int g_initCount = 0;
bool g_curlReady = false;

bool Initialised() {
  std::lock_guard<std::mutex> lock(g_initMutex);
  // Both conditions count: after the last UpdateUninit, libcurl stays set up, but new sessions are
  // refused until UpdateInit is called again.
  return g_curlReady && g_initCount > 0;
}

}  // namespace

int UpdateInit() {
  std::lock_guard<std::mutex> lock(g_initMutex);
  if (!g_curlReady) {
    // On failure the count is not raised, so a failed UpdateInit needs no matching UpdateUninit,
    // and the next call tries the set-up again.
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return kUpdateErrTransfer;
    g_curlReady = true;
  }
  ++g_initCount;
  return kUpdateOk;
}

int UpdateUninit() {
  std::lock_guard<std::mutex> lock(g_initMutex);
  // An unpaired call leaves the count at 0 rather than taking it negative; libcurl's set-up is
  // kept either way.
  if (g_initCount > 0) --g_initCount;
  return kUpdateOk;
}

int UpdateDataInit(UpdateData* data) {
  if (!data) return kUpdateErrArgument;
  // Zeroing first leaves every field not set below at zero bytes: the texts, proxy port, rate,
  // size and free-space bounds, and the remaining flags.
  std::memset(static_cast<void*>(data), 0, sizeof *data);
  data->retries = 3;
  data->retryWait = 5000;
  data->connectTimeout = 30000;
  data->receiveTimeout = 60000;
  data->verifyDigests = true;
  data->createDirectories = true;
  data->syncWrites = true;
  data->reportDigests = true;
  data->checkProductFileChecksum = true;
  return kUpdateOk;
}

int UpdateDataUninit(UpdateData* data) {
  if (!data) return kUpdateErrArgument;
  std::memset(static_cast<void*>(data), 0, sizeof *data);
  return kUpdateOk;
}

int UpdateSessionInit(UpdateSessionHandle* session, const UpdateCallbacks* callbacks,
                      const UpdateData* data) {
  if (!session || !data) return kUpdateErrArgument;
  *session = nullptr;
  if (!Initialised()) return kUpdateErrNotInitialised;
  // A null table pointer gives an all-null table, so no callback is ever called.
  UpdateCallbacks table{};
  if (callbacks) table = *callbacks;
  // Exceptions do not leave the library's functions: a constructor failure becomes
  // kUpdateErrTransfer, with *session already set to null.
  try {
    *session = new UpdateSession(table, *data);
  } catch (const std::exception&) {
    return kUpdateErrTransfer;
  }
  return kUpdateOk;
}

int UpdateSessionDownloadFileEx(UpdateSessionHandle session, const char* const* servers,
                                const char* remotePath, const char* localPath) {
  if (!session) return kUpdateErrArgument;
  // Any exception from the transfer is reported as kUpdateErrTransfer, as in UpdateSessionInit.
  try {
    return session->DownloadFileEx(servers, remotePath, localPath);
  } catch (const std::exception&) {
    return kUpdateErrTransfer;
  }
}

int UpdateSessionCheckForFiles(UpdateSessionHandle session, BasicXmlTree** tree, bool* upToDate) {
  if (!session) return kUpdateErrArgument;
  try {
    return session->CheckForFiles(tree, upToDate);
  } catch (const std::exception&) {
    return kUpdateErrTransfer;
  }
}

int UpdateSessionDownloadFiles(UpdateSessionHandle session, const BasicXmlTree* tree) {
  if (!session) return kUpdateErrArgument;
  try {
    return session->DownloadFiles(tree);
  } catch (const std::exception&) {
    return kUpdateErrTransfer;
  }
}

int UpdateSessionClear(UpdateSessionHandle session) {
  if (!session) return kUpdateErrArgument;
  session->Clear();
  return kUpdateOk;
}

int UpdateSessionClearEx(UpdateSessionHandle session, int) { return UpdateSessionClear(session); }

int UpdateSessionUninit(UpdateSessionHandle* session) {
  if (!session) return kUpdateErrArgument;
  // Deleting a null handle does nothing, so a second call on the same variable returns 0 without
  // effect.
  delete *session;
  *session = nullptr;
  return kUpdateOk;
}

const char* UpdateResultText(int result) {
  switch (result) {
    case kUpdateOk: return "success";
    case kUpdateErrArgument: return "invalid argument";
    case kUpdateErrNotInitialised: return "library not initialised";
    case kUpdateErrUnsafePath: return "unsafe path refused";
    case kUpdateErrScheme: return "only http and https are allowed";
    case kUpdateErrConnect: return "connection failed";
    case kUpdateErrTimeout: return "time-out";
    case kUpdateErrHttpStatus: return "HTTP error status";
    case kUpdateErrShortBody: return "connection ended before the whole file";
    case kUpdateErrAborted: return "stopped by the caller";
    case kUpdateErrLocalFile: return "local file cannot be written";
    case kUpdateErrDigest: return "size or digest mismatch";
    case kUpdateErrFormat: return "damaged product file";
    case kUpdateErrTls: return "TLS or certificate failure";
    case kUpdateErrNoServer: return "no server";
    case kUpdateErrTransfer: return "transfer failed";
    case kUpdateErrTooLarge: return "file too large";
    case kUpdateErrNoFileList: return "no checked file list";
    // Any number without a case here gets this text.
    default: return "unknown error";
  }
}

std::string UpdateProxyName(const char* proxyHost, int proxyPort) {
  const std::string text = proxyHost != nullptr ? proxyHost : "";
  if (text.empty()) return "";
  // What libcurl connects to: the scheme it is given ("http" when none),
  // and the host and port behind a user name and password.
  const std::string redacted =
      RedactUrl(text.find("://") != std::string::npos ? text : "http://" + text);
  const size_t hostStart = redacted.find("://") + 3;
  const std::string scheme = UrlScheme(redacted);
  const std::string rest = redacted.substr(hostStart, redacted.find('/', hostStart) - hostStart);
  const std::optional<HostPort> address = ParseHostPort(rest);
  // A hand-edited value reaches log lines and events through this name.
  if (!address) return UpdateMessageParam(rest.empty() ? redacted : rest);
  int port = address->port;
  // The port comes from proxyHost first, then from proxyPort, then 443 for an https proxy, and
  // otherwise 1080. For example, "px" with proxyPort 0 gives "px:1080".
  if (port == 0) port = proxyPort > 0 ? proxyPort : (scheme == "https" ? 443 : 1080);
  return address->host + ":" + std::to_string(port);
}
