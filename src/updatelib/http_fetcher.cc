// HttpFetcher -- libcurl's multi interface driven by our own loop, so that a
// stall, a time-out or an abort ends a transfer within a fraction of a second.
#include "updatelib/http_fetcher.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <mutex>
#include <vector>

#include "platform/error_string.h"
#include "platform/exception.h"
#include "platform/socket.h"
#include "platform/unique_fd.h"
#include "foundation/min_rate_check.h"
#include "updatelib/safe_path.h"
#include "updatelib/update_lib.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point then, Clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count();
}

bool RedirectAllowed(const std::string& from, const std::string& to) {
  const std::string a = UrlScheme(from);
  const std::string b = UrlScheme(to);
  if (b != "http" && b != "https") return false;
  return a == b || (a == "http" && b == "https");
}

// The body of an error or redirect answer is read and dropped; one longer
// than this would only hold the run (it could go on for ever).
constexpr int64_t kMaxDroppedBody = 1 << 20;

// True when libcurl failed a transfer because one header or trailer line
// passed its bound: its line buffers refuse to grow past their bound with
// "Out of memory" (the code for a header line, the text for a trailer line),
// which read as this machine's memory would mislead.
bool LineTooLong(CURLcode code, const char* errorBuffer) {
  static constexpr char kOutOfMemory[] = "Out of memory";
  return code == CURLE_OUT_OF_MEMORY ||
         std::strncmp(errorBuffer, kOutOfMemory, sizeof kOutOfMemory - 1) == 0;
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Maps a libcurl failure to our result and whether retrying makes sense.
// `osErrno` is the system's error of the failed connect (0: none): libcurl's
// own text says only that it could not connect, not whether the port was
// closed or the network unreachable.
HttpFetchResult FromCurl(CURLcode code, const char* errorBuffer, long osErrno) {
  HttpFetchResult result;
  result.detail = errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
  if (code == CURLE_COULDNT_CONNECT && osErrno != 0) {
    const std::string cause = getErrorString(static_cast<int>(osErrno));
    if (result.detail.find(cause) == std::string::npos) result.detail += " (" + cause + ")";
  }
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      result.code = kUpdateErrConnect;
      result.retryable = true;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      result.code = kUpdateErrTimeout;
      result.retryable = true;
      break;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
      result.code = kUpdateErrShortBody;
      result.retryable = true;
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      result.code = kUpdateErrScheme;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      result.code = kUpdateErrTls;
      break;
    default:
      result.code = kUpdateErrTransfer;
      result.retryable = code == CURLE_HTTP2 || code == CURLE_HTTP2_STREAM;
      break;
  }
  return result;
}

}  // namespace

// The state of one request, shared with the libcurl callbacks.
struct HttpFetcher::Transfer {
  CURL* easy = nullptr;
  const Sink* sink = nullptr;
  int sinkCode = 0;
  int64_t received = 0;
  int64_t dropped = 0;       // body bytes of a non-2xx answer
  int64_t headerBytes = 0;   // header and trailer lines, interim answers' too
  bool headerBound = false;  // they passed kMaxHeaderBytes
  bool headerEnded = false;  // a final answer's header is complete: trailers follow
  bool anyByte = false;      // headers or body seen: the connection is up
  bool requestSent = false;  // connected and the request on its way
  Clock::time_point lastActivity;
};

HttpFetcher::HttpFetcher(const HttpFetchOptions& options) : options_(options) {
  multi_.reset(curl_multi_init());
  easy_.reset(curl_easy_init());
  if (!multi_ || !easy_) throw Exception("libcurl could not create a transfer handle");
  Configure();
}

HttpFetcher::~HttpFetcher() = default;

namespace {

// The idle fetchers, oldest first. Destroyed with the process; each fetcher
// only closes its own handles then.
std::mutex g_idleLock;  // protects g_idle
std::vector<std::unique_ptr<HttpFetcher>>& IdleFetchers() {
  static auto* idle = new std::vector<std::unique_ptr<HttpFetcher>>();
  return *idle;
}

}  // namespace

std::unique_ptr<HttpFetcher> HttpFetcher::Acquire(const HttpFetchOptions& options) {
  std::unique_ptr<HttpFetcher> found;
  std::vector<std::unique_ptr<HttpFetcher>> expired;  // closed outside the lock
  {
    std::lock_guard<std::mutex> guard(g_idleLock);
    auto& idle = IdleFetchers();
    const Clock::time_point now = Clock::now();
    for (auto it = idle.begin(); it != idle.end();) {
      if (MsSince((*it)->idleSince_, now) > kIdleKeepMs) {
        expired.push_back(std::move(*it));
        it = idle.erase(it);
      } else {
        ++it;
      }
    }
    // The newest match: its connection is the most likely to be still open.
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if ((*it)->options_ == options) {
        found = std::move(*it);
        idle.erase(std::next(it).base());
        break;
      }
    }
  }
  if (found) return found;
  return std::make_unique<HttpFetcher>(options);
}

void HttpFetcher::Release(std::unique_ptr<HttpFetcher> fetcher) {
  if (!fetcher) return;
  fetcher->idleSince_ = Clock::now();
  std::unique_ptr<HttpFetcher> dropped;  // closed outside the lock
  std::lock_guard<std::mutex> guard(g_idleLock);
  auto& idle = IdleFetchers();
  idle.push_back(std::move(fetcher));
  if (idle.size() > kIdleKeepCount) {
    dropped = std::move(idle.front());
    idle.erase(idle.begin());
  }
}

namespace {

// libcurl's receive buffer (at most 512 KiB in every version that takes
// this size).
constexpr long kReceivePiece = 256 * 1024;

// libcurl made a socket for a connection: `user` is the fetcher's record of
// open sockets.
int OnSocketOpened(void* user, curl_socket_t socket, curlsocktype) {
  static_cast<std::vector<int>*>(user)->push_back(socket);
  return CURL_SOCKOPT_OK;
}

// libcurl gives a socket up: it is closed here, and its number leaves the
// record before anything else can get it.
int OnSocketClosed(void* user, curl_socket_t socket) {
  auto* sockets = static_cast<std::vector<int>*>(user);
  sockets->erase(std::remove(sockets->begin(), sockets->end(), socket), sockets->end());
  UniqueFd closing(socket);
  return 0;
}

}  // namespace

void HttpFetcher::Configure() {
  CURL* easy = easy_.get();
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are followed by our own loop, which checks each target.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connectTimeoutMs > 0 ? options_.connectTimeoutMs : 0));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  // Large pieces: a big file costs a receive and a write per piece, and
  // libcurl's 16 KiB would make that thousands per file.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceivePiece);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, options_.insecureTls ? 0L : 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, options_.insecureTls ? 0L : 2L);
  if (!options_.userAgent.empty()) {
    curl_easy_setopt(easy, CURLOPT_USERAGENT, options_.userAgent.c_str());
  }
  if (!options_.proxyHost.empty()) {
    std::string proxy = options_.proxyHost;
    if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    if (options_.proxyPort > 0) {
      curl_easy_setopt(easy, CURLOPT_PROXYPORT, static_cast<long>(options_.proxyPort));
    }
    if (!options_.proxyUser.empty()) {
      // Separate options, never "user:password@" in a URL that could be logged.
      curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, options_.proxyUser.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, options_.proxyPassword.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
    }
  } else if (!options_.useEnvironmentProxy) {
    // An empty proxy makes libcurl ignore http_proxy and friends.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpFetcher::OnWrite);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpFetcher::OnHeader);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &OnSocketOpened);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &sockets_);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &OnSocketClosed);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &sockets_);
}

size_t HttpFetcher::OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  transfer->anyByte = true;
  transfer->lastActivity = Clock::now();
  transfer->headerBytes += static_cast<int64_t>(bytes);
  if (transfer->headerBytes > kMaxHeaderBytes) {
    transfer->headerBound = true;
    return 0;  // makes libcurl end the transfer with a write error
  }
  // The blank line that ends a header; an interim (1xx) answer's is followed
  // by another header, a final answer's only by its body and trailers.
  const bool blank =
      (bytes == 2 && data[0] == '\r' && data[1] == '\n') || (bytes == 1 && data[0] == '\n');
  if (blank && !transfer->headerEnded) {
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    transfer->headerEnded = status >= 200;
  }
  return bytes;
}

size_t HttpFetcher::OnWrite(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  transfer->anyByte = true;
  transfer->lastActivity = Clock::now();
  long status = 0;
  curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
  // Only a successful answer's body is ours; error pages and redirect
  // bodies are read and dropped so the connection stays usable.
  if (status < 200 || status > 299) {
    transfer->dropped += static_cast<int64_t>(bytes);
    if (transfer->dropped <= kMaxDroppedBody) return bytes;
    transfer->sinkCode = kUpdateErrHttpStatus;
    return 0;
  }
  const int code = (*transfer->sink)(data, bytes);
  if (code != 0) {
    transfer->sinkCode = code;
    return 0;  // makes libcurl end the transfer with a write error
  }
  transfer->received += static_cast<int64_t>(bytes);
  return bytes;
}

HttpFetchResult HttpFetcher::Fetch(const std::string& url, const Sink& sink,
                                   const Progress& progress) {
  std::string current = url;
  if (!IsHttpUrl(current)) {
    HttpFetchResult result;
    result.code = kUpdateErrScheme;
    result.detail = "not an http or https URL";
    return result;
  }
  bool freshTried = false;
  for (int hop = 0;; ++hop) {
    std::string redirect;
    bool reusedWithoutAnswer = false;
    HttpFetchResult result = FetchOnce(current, sink, progress, &redirect, &reusedWithoutAnswer);
    // A kept connection may hold what an earlier answer sent beyond its end
    // and arrived too late to be seen there, or the server may have dropped
    // it: neither is this request's failure, so it goes out once more on a
    // fresh connection (nothing reached the sink: no status, no body).
    if (reusedWithoutAnswer && !freshTried) {
      freshTried = true;
      DropConnections();
      --hop;
      continue;
    }
    if (redirect.empty()) return result;
    if (!RedirectAllowed(current, redirect)) {
      result.code = kUpdateErrScheme;
      result.detail = "redirect to another scheme refused";
      result.refusedRedirect = redirect;
      return result;
    }
    if (hop >= options_.maxRedirects) {
      result.code = kUpdateErrHttpStatus;
      result.detail = "too many redirects";
      return result;
    }
    current = redirect;
  }
}

void HttpFetcher::DropConnections() {
  CURLM* fresh = curl_multi_init();
  // Without a new handle the old one stays; its connections are then
  // dropped by the next request's own failure on them at worst.
  if (fresh != nullptr) multi_.reset(fresh);
}

void HttpFetcher::DropConnectionsWithInput() {
  // Between transfers every open socket is a kept connection. One with
  // bytes to read holds what a server sent past an earlier answer (late, or
  // a whole answer of its own), or its end: the next request's answer would
  // be read from behind them. libcurl cannot say which connection it will
  // take, so all go.
  for (const int socket : sockets_) {
    if (WaitForInput(socket, 0)) {
      DropConnections();
      return;
    }
  }
}

HttpFetchResult HttpFetcher::FetchOnce(const std::string& url, const Sink& sink,
                                       const Progress& progress, std::string* redirect,
                                       bool* reusedWithoutAnswer) {
  DropConnectionsWithInput();
  CURL* easy = easy_.get();
  CURLM* multi = multi_.get();
  Transfer transfer;
  transfer.easy = easy;
  transfer.sink = &sink;
  transfer.lastActivity = Clock::now();
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);

  HttpFetchResult result;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    result.code = kUpdateErrTransfer;
    result.detail = "libcurl refused the transfer";
    return result;
  }
  const Clock::time_point start = Clock::now();
  Clock::time_point lastProgress = start;
  int64_t lastReported = -1;
  MinRateCheck rate(options_.minRateBytes, options_.minRateSeconds);
  bool aborted = false;
  bool timedOut = false;
  bool tooSlow = false;
  int running = 1;
  for (;;) {
    if (curl_multi_perform(multi, &running) != CURLM_OK || !running) break;
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    const Clock::time_point now = Clock::now();
    // Progress comes every 250 ms, sooner when bytes arrived, so that the
    // caller can abort a stalled transfer as quickly as a moving one.
    const int64_t sinceProgress = MsSince(lastProgress, now);
    if (progress && (sinceProgress >= 250 || (transfer.received != lastReported && sinceProgress >= 50))) {
      lastProgress = now;
      lastReported = transfer.received;
      curl_off_t total = -1;
      curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
      if (!progress(transfer.received, total > 0 ? total : 0)) {
        aborted = true;
        break;
      }
    }
    // The stall clock and the rate's window run from the moment the request
    // goes out; until then (resolving, connecting, TLS) the connect
    // time-out also applies.
    if (!transfer.requestSent) {
      curl_off_t sentAfterUs = 0;
      curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &sentAfterUs);
      if (sentAfterUs > 0) {
        transfer.requestSent = true;
        const Clock::time_point sent = start + std::chrono::microseconds(sentAfterUs);
        if (!transfer.anyByte) transfer.lastActivity = sent;
        rate.Start(sent, 0);
      }
    }
    const bool connected = transfer.anyByte || transfer.requestSent;
    const int64_t limit = static_cast<int64_t>(options_.receiveTimeoutMs) +
                          (connected ? 0 : options_.connectTimeoutMs);
    if (options_.receiveTimeoutMs > 0 && MsSince(transfer.lastActivity, now) > limit) {
      timedOut = true;
      break;
    }
    if (rate.TooSlow(now, transfer.headerBytes + transfer.received + transfer.dropped)) {
      tooSlow = true;
      break;
    }
  }
  CURLcode code = CURLE_OK;
  bool finished = false;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
      code = message->data.result;
      finished = true;
    }
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  long connects = 0;
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
  connectionsOpened_ += connects;
  char* location = nullptr;
  if (finished && code == CURLE_OK && IsRedirect(status)) {
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
    if (location) *redirect = location;
  }
  // Removing an unfinished transfer closes its connection; a finished one
  // stays in the multi handle's cache for the next request.
  curl_multi_remove_handle(multi, easy);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  result.status = status;
  if (aborted) {
    result.code = kUpdateErrAborted;
    result.detail = "stopped by the caller";
    return result;
  }
  if (timedOut || tooSlow) {
    result.code = kUpdateErrTimeout;
    result.retryable = true;
    result.detail =
        transfer.anyByte || transfer.requestSent ? "receive time-out" : "connect time-out";
    if (tooSlow) {
      result.detail = "too slow: fewer than " + std::to_string(options_.minRateBytes) +
                      " bytes a second over the last " + std::to_string(options_.minRateSeconds) +
                      " s (" + std::to_string(rate.judgedBytes()) + " bytes)";
    }
    return result;
  }
  // An answer past a bound of its own fails as a body past its bound does:
  // the same server would send the same again.
  if (transfer.headerBound) {
    result.code = kUpdateErrTooLarge;
    result.detail = "header and trailer lines longer than " + std::to_string(kMaxHeaderBytes) +
                    " bytes together";
    return result;
  }
  if (transfer.sinkCode != 0) {
    result.code = transfer.sinkCode;
    result.detail = UpdateResultText(transfer.sinkCode);
    if (transfer.dropped > kMaxDroppedBody) {
      result.detail = "HTTP status " + std::to_string(status) + " with a body longer than " +
                      std::to_string(kMaxDroppedBody) + " bytes";
    }
    return result;
  }
  if (!finished) {
    result.code = kUpdateErrTransfer;
    result.detail = "transfer ended without a result";
    return result;
  }
  if (code != CURLE_OK) {
    curl_off_t sentAfterUs = 0;
    curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &sentAfterUs);
    // Only an answer has lines: before the request went out, a lack of
    // memory is what it says.
    if (sentAfterUs > 0 && LineTooLong(code, errorBuffer)) {
      result.code = kUpdateErrTooLarge;
      result.detail = transfer.headerEnded ? "a trailer line longer than libcurl takes"
                                           : "a header line longer than " +
                                                 std::to_string(CURL_MAX_HTTP_HEADER) + " bytes";
      return result;
    }
    // No connection opened, yet the request went out: it went on a kept one.
    *reusedWithoutAnswer =
        connects == 0 && sentAfterUs > 0 && status == 0 && transfer.received == 0;
    long osErrno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
    HttpFetchResult failure = FromCurl(code, errorBuffer, osErrno);
    failure.status = status;
    return failure;
  }
  if (!redirect->empty()) return result;
  if (status < 200 || status > 299) {
    result.code = kUpdateErrHttpStatus;
    result.retryable = status >= 500 && status <= 599;
    result.detail = "HTTP status " + std::to_string(status);
  }
  return result;
}
