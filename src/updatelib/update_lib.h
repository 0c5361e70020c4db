// update_lib -- our update library: sessions that fetch files and product
// units from the update servers over HTTP and HTTPS (libcurl underneath).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class BasicXmlTree;

// Results of the library's functions. 0 is success; every other value is a
// failure whose number the caller may show (it stays stable).
enum UpdateResult : int {
  kUpdateOk = 0,
  kUpdateErrArgument = 1,        // a null or invalid argument
  kUpdateErrNotInitialised = 2,  // UpdateInit was not called
  kUpdateErrUnsafePath = 3,      // a path that could leave the target tree
  kUpdateErrScheme = 4,          // a URL or redirect that is not http/https
  kUpdateErrConnect = 5,         // the server or proxy could not be reached
  kUpdateErrTimeout = 6,         // connect or receive time-out
  kUpdateErrHttpStatus = 7,      // the server answered with an error status
  kUpdateErrShortBody = 8,       // the connection ended before the whole body
  kUpdateErrAborted = 9,         // a callback returned -1
  kUpdateErrLocalFile = 10,      // a local file or directory could not be written
  kUpdateErrDigest = 11,         // a file's size or MD5 digest is not the listed one
  kUpdateErrFormat = 12,         // a product or product-information file is damaged
  kUpdateErrTls = 13,            // TLS handshake or certificate check failed
  kUpdateErrNoServer = 14,       // no server URL to fetch from
  kUpdateErrTransfer = 15,       // any other transfer failure
  kUpdateErrTooLarge = 16,       // a file beyond its size bound
  kUpdateErrNoFileList = 17,     // DownloadFiles without a file list of a check
};

// How the library describes one transfer to the file callbacks. The texts
// live until the callback returns.
struct UpdateFileInfo {
  const char* source;       // the remote path being fetched
  const char* destination;  // the local path it is written to
  int64_t transferred;      // bytes received so far (chunk callback)
  int64_t total;            // the size announced by the server, 0 when unknown
  const char* md5;          // done callback of a file: the MD5 digest (lower-case
                            // hex) of what was written; null otherwise
};

// A library message: `number` with its parameters (a null-terminated array of
// texts free of control characters) at `level` (0 trace, 1 debug, 2 info,
// 3 warning, 4 error, 5 fatal). `user` is UpdateData::user. `reserved` is
// always null. The result is ignored.
using UpdateLogCallback = int (*)(int level, void* user, int number, const void* reserved,
                                  const char* const* params);
// Asked when every listed server failed: the callback may write another
// server URL (zero-terminated, at most `size` bytes) into `buffer`; an empty
// text means none. -1 aborts.
using UpdateServerCallback = int (*)(void* user, char* buffer, size_t size);
// Start, progress and end of one file transfer; -1 aborts the transfer at
// once. Progress comes at least once a second while a transfer runs, also
// while it is stalled and during the wait before a retry.
using UpdateFileCallback = int (*)(const UpdateFileInfo* info, void* user);

// The callback table handed to UpdateSessionInit; a null slot is not called.
struct UpdateCallbacks {
  UpdateLogCallback log;
  UpdateServerCallback downloadServer;
  UpdateFileCallback downloadFile;
  UpdateFileCallback downloadFileChunk;
  UpdateFileCallback downloadFileDone;
  void* reserved;
};

// Information-file modes of a product-file session.
enum UpdateInfoFileMode : int {
  kUpdateProductFile = 0,      // kind 1: a product file in index-file format
  kUpdateProductInfoFile = 1,  // kind 2: an XML product-information file
};

// The settings of the library, in the caller's storage: UpdateDataInit fills
// the defaults, the caller sets what it needs, UpdateSessionInit copies them.
// Texts are not owned and need to live only until UpdateSessionInit returns.
// Times are in milliseconds.
struct UpdateData {
  // Connection.
  const char* userAgent;      // User-Agent header; null sends none
  const char* proxyHost;      // HTTP proxy host name, optionally with http://; null = none
  int proxyPort;              // proxy port; 0 = the port in proxyHost, else libcurl's default
  const char* proxyUser;      // proxy user for proxy authentication; null = none
  const char* proxyPassword;  // proxy password; never logged or put into a URL
  int retries;                // attempts after the first one on transient failures
  int retryWait;              // wait before each retry
  int connectTimeout;         // bound on connecting to a server or proxy
  int receiveTimeout;         // bound on a stall: time without any byte received once
                              // the request is sent (0: none)
  int minRate;                // bytes per second a transfer must receive over the last
  int minRateTime;            //   minRateTime (whole seconds, rounded up; the first
                              //   window from the request) or it fails as timed out;
                              //   either 0: no such check
  int64_t maxFileBytes;       // bound on a file whose size no product file lists: a
                              // longer body fails with kUpdateErrTooLarge (0: none)
  int64_t minFreeBytes;       // free space a download leaves on the file system it
                              // writes to: it fails with kUpdateErrLocalFile before
                              // going below (0: none); checked at least every MiB
  bool useEnvironmentProxy;   // false: http_proxy & co. of the environment are ignored
  bool insecureTls;           // false: https verifies the server's certificate and name

  // Product-file sessions (UpdateSessionCheckForFiles / DownloadFiles).
  const char* localDir;        // the local root the unit is mirrored into
  const char* localDirSecond;  // kept for the caller; the library uses localDir
  bool forceDownload;          // true: the unit is never reported up to date
  bool verifyDigests;          // true: listed files are checked by size and MD5
  bool createDirectories;      // true: missing local directories are created
  bool syncWrites;             // true: each written file is on disk before its rename;
                               // false: for trees whose files are verified before use
  bool reportDigests;          // true: the done callback carries each file's MD5 digest,
                               // computed while it is written; false: none (no hashing
                               // beyond what verifyDigests needs)
  int infoFileMode;            // UpdateInfoFileMode
  const char* masterIndexPath;     // the server's master index; informational
  bool checkProductFileChecksum;   // true: a product file needs its checksum line
  const char* productServerPath;   // kind 1: the URL the product file's paths are below
  const char* productFilePath;     // kind 1: path of the product file below it ("/a/b.idx")
  bool overrideServerList;         // accepted; the library fetches only from the session's server
  const char* productInfoFile;     // kind 2: path of the product-information file
  const char* updateRoot;          // kind 2: path the listed files are below
  const char* server;              // kind 2: the server URL
  bool verbose;                    // true: also progress messages (117), once a second

  void* user;  // handed back to every callback
};

// Opaque session handle (the class lives in updatelib/update_session.h).
class UpdateSession;
using UpdateSessionHandle = UpdateSession*;

// Prepares the library (reference-counted; pair every call with UpdateUninit).
// Thread-safe. Returns 0, or kUpdateErrTransfer when libcurl cannot start.
int UpdateInit();
// Releases one UpdateInit. Thread-safe.
int UpdateUninit();

// Fills `data` with the defaults: no proxy, 3 retries, 5000 ms retry wait,
// 30000 ms connect and 60000 ms receive time-out, no minimum rate, no size
// bound beyond the listed sizes, no free-space reserve, digests verified and
// reported, directories created, writes synced, checksum lines required.
// Returns 0 or kUpdateErrArgument.
int UpdateDataInit(UpdateData* data);
// Forgets the texts `data` points to (they are the caller's). Returns 0.
int UpdateDataUninit(UpdateData* data);

// Opens a session over copies of `callbacks` and `data` and writes its handle
// to `*session`. One connection is kept open and reused for the session's
// requests. A session is used by one thread at a time.
int UpdateSessionInit(UpdateSessionHandle* session, const UpdateCallbacks* callbacks,
                      const UpdateData* data);

// Fetches `remotePath` (relative, "/"-separated, checked like every path
// that comes from a server) from the first of `servers` (a list of up to four
// URLs ending at the first null) that delivers it, asking the server callback
// for more when all failed, into `localPath`. The file is written under a
// temporary name and renamed into place only when complete: a failure leaves
// the previous file untouched and no partial file behind. Returns 0 or the
// failure's UpdateResult.
int UpdateSessionDownloadFileEx(UpdateSessionHandle session, const char* const* servers,
                                const char* remotePath, const char* localPath);

// Product-file sessions: fetches the unit's product file (kind 1) or
// product-information file (kind 2), checks it, compares it with the local
// copy under localDir and answers the unit's file list as an element tree
// (root, "module" elements with "NAME", file elements with "name" and
// "version" children; see the update server format) which the caller owns
// and deletes. `*upToDate` is true when the local copy and every listed file
// match. Returns 0 or the failure's UpdateResult (then `*tree` stays null).
int UpdateSessionCheckForFiles(UpdateSessionHandle session, BasicXmlTree** tree, bool* upToDate);

// Fetches every file of `tree` (as UpdateSessionCheckForFiles answered it)
// whose local copy differs, verifies each, and then stores the product file
// so that the next check reports the unit up to date. Returns 0 or the
// failure's UpdateResult; files fetched before a failure stay.
int UpdateSessionDownloadFiles(UpdateSessionHandle session, const BasicXmlTree* tree);

// Forgets the work of the session (a checked product file). Returns 0.
int UpdateSessionClear(UpdateSessionHandle session);
// The same; `flags` is reserved (pass 0).
int UpdateSessionClearEx(UpdateSessionHandle session, int flags);

// Closes the session and its connection and sets `*session` to null.
int UpdateSessionUninit(UpdateSessionHandle* session);

// Text for an UpdateResult, for logs ("HTTP error status", ...).
const char* UpdateResultText(int result);

// The proxy that a session with `proxyHost` and `proxyPort` (as in
// UpdateData) connects to, as its messages name it: "host:port" with the
// port libcurl takes (the one in proxyHost, else proxyPort, else 1080, or
// 443 for an https:// proxy), without a scheme, user name or password. A
// proxyHost that is no host[:port] behind them is named as written, less
// any user name and password, as a message parameter (UpdateMessageParam).
// Empty when proxyHost is null or empty.
std::string UpdateProxyName(const char* proxyHost, int proxyPort);
