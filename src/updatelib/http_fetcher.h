// HttpFetcher -- one HTTP(S) GET at a time over a kept-alive libcurl
// connection, with redirects, stall detection and a caller abort.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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
  // A transfer averaging fewer than minRateBytes a second over minRateSeconds
  // fails as timed out; either 0: no such check.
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

  // GETs `url` (http or https only, also for redirects: a redirect may keep
  // its scheme or go from http to https) and hands a 2xx body to `sink`;
  // any other answer's body is dropped, and fails the fetch past 1 MiB.
  // The connection stays open for the next fetch to the same server, unless
  // it carried bytes beyond the answer: those would be read as the next
  // answer, so it is closed. A request on a kept connection that gets no
  // answer at all is sent again once on a fresh one before it counts as
  // failed.
  HttpFetchResult Fetch(const std::string& url, const Sink& sink, const Progress& progress);

  // Connections opened so far (for diagnostics and tests).
  long ConnectionsOpened() const { return connectionsOpened_; }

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
  void Configure();

  HttpFetchOptions options_;
  std::chrono::steady_clock::time_point idleSince_;  // set by Release
  // Freed easy first, then multi (members end in reverse order).
  CurlMulti multi_;  // owns the connection cache
  CurlEasy easy_;    // reused for every request
  long connectionsOpened_ = 0;
};
