// HttpFetcher -- one HTTP(S) GET at a time over a kept-alive libcurl
// connection, with redirects, stall and minimum-rate detection, bounds on
// what an answer may send, and a caller abort.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/curl_handles.h"
#include "platform/noncopyable.h"

// Connection settings of a fetcher; times in milliseconds.
struct HttpFetchOptions {
  std::string userAgent;
  std::string proxyHost;  // empty: no proxy
  int proxyPort = 0;      // 0: the port in proxyHost, else libcurl's default
  std::string proxyUser;  // empty: no proxy authentication
  std::string proxyPassword;
  int connectTimeoutMs = 30000;
  int receiveTimeoutMs = 60000;
  // A transfer that receives fewer than minRateBytes a second over the last
  // minRateSeconds fails as timed out; either 0: no such check. The window
  // runs from the moment the request goes out (connecting has its own
  // time-out), and a transfer younger than the window is not judged.
  int minRateBytes = 0;
  int minRateSeconds = 0;
  bool useEnvironmentProxy = false;
  bool insecureTls = false;
  int maxRedirects = 5;

  bool operator==(const HttpFetchOptions&) const = default;
};

// The outcome of one fetch.
struct HttpFetchResult {
  int code = 0;            // UpdateResult; 0 = the body was delivered whole
  long status = 0;         // the last HTTP status seen, 0 when none
  bool retryable = false;  // a later attempt may succeed (connection, time-out, 5xx, short body)
  std::string detail;      // what went wrong, for messages (no credentials)
  std::string refusedRedirect;  // the target of a refused redirect
};

class HttpFetcher : private noncopyable {
 public:
  // Receives the body in pieces; returns 0 to go on or an UpdateResult that
  // ends the fetch with that code.
  using Sink = std::function<int(const char* data, size_t size)>;
  // Called at least every 250 ms while a fetch runs (stalled or not) with
  // the body bytes so far and the announced size (0 unknown); false aborts
  // the fetch at once with kUpdateErrAborted.
  using Progress = std::function<bool(int64_t received, int64_t total)>;

  // Throws Exception when libcurl cannot make a handle.
  explicit HttpFetcher(const HttpFetchOptions& options);
  ~HttpFetcher();

  // A fetcher for `options`: an idle one handed back with exactly the same
  // options (its open connections included) when there is one, else a new
  // one. A session per downloaded file thus keeps one connection to its
  // server instead of opening one per file. Thread-safe; throws as the
  // constructor.
  static std::unique_ptr<HttpFetcher> Acquire(const HttpFetchOptions& options);

  // Hands `fetcher` back for a later Acquire. A few are kept, each for at
  // most kIdleKeepMs; the rest are closed. Thread-safe; null is ignored.
  static void Release(std::unique_ptr<HttpFetcher> fetcher);

  // Idle fetchers kept at most, and how long one is kept unused.
  static constexpr size_t kIdleKeepCount = 4;
  static constexpr int kIdleKeepMs = 30000;

  // All header and trailer lines of one answer together, interim answers'
  // included, may hold at most this many bytes: libcurl keeps every line
  // until the next request and bounds no trailers. Below the 300 KiB that
  // libcurl allows a whole header where it bounds one, so that this bound
  // is met first, and far above what any server sends.
  static constexpr int64_t kMaxHeaderBytes = 256 * 1024;

  // GETs `url` (http or https only, also for redirects: a redirect may keep
  // its scheme or go from http to https) and hands a 2xx body to `sink`;
  // any other answer's body is dropped, and fails the fetch past 1 MiB.
  // Header and trailer lines past kMaxHeaderBytes, or one line longer than
  // libcurl takes, fail it with kUpdateErrTooLarge. The connection stays
  // open for the next fetch to the same server. Right before a request goes
  // out, the kept connections are looked at: one with anything to read
  // (bytes beyond an earlier answer, or its end) would have that read as the
  // answer, so they are all closed and the request goes on a fresh one. A
  // request on a kept connection that gets no answer at all is sent again
  // once on a fresh one before it counts as failed.
  HttpFetchResult Fetch(const std::string& url, const Sink& sink, const Progress& progress);

  // Connections opened so far (for diagnostics and tests).
  long ConnectionsOpened() const { return connectionsOpened_; }
  // The sockets libcurl holds open for this fetcher: between fetches, its
  // kept connections (for diagnostics and tests).
  const std::vector<int>& OpenSockets() const { return sockets_; }

 private:
  struct Transfer;
  static size_t OnWrite(char* data, size_t size, size_t count, void* user);
  static size_t OnHeader(char* data, size_t size, size_t count, void* user);
  // One request. `*reusedWithoutAnswer` tells that it failed on a kept
  // connection before any answer's status line.
  HttpFetchResult FetchOnce(const std::string& url, const Sink& sink, const Progress& progress,
                            std::string* redirect, bool* reusedWithoutAnswer);
  // Closes every kept connection.
  void DropConnections();
  // Closes every kept connection when one of them has anything to read.
  void DropConnectionsWithInput();
  void Configure();

  HttpFetchOptions options_;
  std::chrono::steady_clock::time_point idleSince_;  // set by Release
  // The sockets libcurl holds open for this fetcher, kept by its socket
  // callbacks (so no number it closed is ever looked at); between requests,
  // its kept connections. Outlives multi_, whose end closes them.
  std::vector<int> sockets_;
  // Freed easy first, then multi (members end in reverse order).
  CurlMulti multi_;  // owns the connection cache
  CurlEasy easy_;    // reused for every request
  long connectionsOpened_ = 0;
};
