// UpdateLibProduct -- the driver of our update library beneath the product
// downloads: settings, callbacks, kept texts and the one-file download.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <utility>

#include "mirror/idx_file.h"
#include "mirror/mirror_product.h"
#include "updatelib/update_lib.h"

// Owns copies of texts handed to the update library, so that every pointer
// stays valid as long as the owning product lives.
class StringKeeper : private noncopyable {
 public:
  // A NUL-terminated copy of `text`, owned by this keeper.
  const char* KeepString(const std::string& text);

 private:
  std::list<std::unique_ptr<char[]>> buffers_;
};

// The update library prepared for one piece of work of a product: the
// library initialised, the settings at their defaults with the product as
// the callbacks' user, and the callback table filled. Everything is released
// when the object ends.
class UpdateLibUse : private noncopyable {
 public:
  // Throws Exception 3042 when the library cannot be prepared.
  explicit UpdateLibUse(MirrorProduct* product);
  ~UpdateLibUse();

  UpdateData data{};
  UpdateCallbacks callbacks{};
};

// A transfer of the update library that failed: the retryable
// QEMException, carrying apart from its text the reason the library gave
// for the last server it tried (message 3146: the server and the cause,
// such as a refused connection, an unknown host or a time-out), or nothing
// when it gave none. Logs, events and mails carry the text alone, as ever;
// a command-line run prints the cause beside it. Both name the proxy when
// the transfer went through one.
class TransferFailure : public QEMException {
 public:
  TransferFailure(const std::string& text, std::string cause, std::string proxy)
      : QEMException(text, -1), cause_(std::move(cause)), proxy_(std::move(proxy)) {}
  const std::string& cause() const noexcept { return cause_; }
  // The proxy the transfer went through (UpdateProxyName), empty for none.
  const std::string& proxy() const noexcept { return proxy_; }
  // The text with the cause beside it, as a line that stands alone shows
  // the failure (the command line's, say).
  std::string WithCause() const { return cause_.empty() ? twhat() : twhat() + (" " + cause_); }

 private:
  std::string cause_;
  std::string proxy_;
};

// The line that says the update server `server` (as shown) failed with
// `error`: message 3062, or 3454 naming the proxy when `error` is a
// TransferFailure through one.
std::string ServerFailedText(const std::string& server, const Exception& error);

// A failure on this machine beneath a transfer: a file or folder of the
// HTTP root that could not be made or written (file system full, a name too
// long for it, a link in the way, a failing rename). Not a QEMException:
// another update server would fail the same way, so no fail-over catches it
// and nothing reports it as the server's. Its text (message 3371) names the
// local path and the system's own reason.
class LocalFailure : public Exception {
 public:
  explicit LocalFailure(const std::string& text) : Exception(text, -1) {}
};

class UpdateLibProduct : public MirrorProduct {
 public:
  UpdateLibProduct(const ProductEntry& entry, MirrorMgr& mgr);
  ~UpdateLibProduct() override;

  // Fills the five callback slots of `callbacks`; returns 0.
  static int InitCallbacks(UpdateCallbacks& callbacks);

  // Records the digest that the library reported for the file it has just
  // written (null: none). Called from the done callback.
  void SetFetchedDigest(const char* md5);

  // Records the reason the library gave for a failed transfer from
  // `server`; the last one is the cause of a TransferFailure (message 3146,
  // or 3453 naming the proxy of the settings filled last). Called from the
  // log callback.
  void SetTransferFailure(const std::string& server, const std::string& reason);

  // Records the local file the library could not write and why; the last
  // one is the text of a LocalFailure. Called from the log callback.
  void SetLocalFailure(const std::string& path, const std::string& reason);

  // Writes proxy (only with "use_proxy"; user and password only with
  // "proxy_use_auth"), user agent, retries, retry wait, the time-outs, the
  // minimum rate, the free-space reserve and the bound of a plain file
  // from the configuration into `data`, and turns the per-file disk sync
  // off (the temp tree is verified before use). Throws the configuration's
  // Exception when a download setting is empty. `server` is not read. The
  // texts of the failures that follow name the proxy (proxy()).
  void FillConnectionSettings(UpdateData& data, const CURLString& server);

  // The proxy the settings filled last go through, as the update library
  // names it (UpdateProxyName); empty without a proxy.
  const std::string& proxy() const { return proxy_; }

 protected:
  // After a failed library call: throws the cancel or shutdown Exception of
  // the run's mirror manager when the run is to stop, so that a cancel
  // never passes for a server failure. Returns otherwise.
  void ThrowIfCancelled() const;

  // After a library call that failed with `result`: throws the cancel or
  // shutdown Exception when the run is to stop (ThrowIfCancelled), a
  // LocalFailure when the library could not write on this machine, else a
  // TransferFailure with `text` and the reason recorded since the last
  // ClearTransferFailure. Clears the recorded reasons.
  [[noreturn]] void ThrowFailure(int result, const std::string& text);
  void ClearTransferFailure() {
    transferFailure_.clear();
    localFailure_.clear();
  }

  StringKeeper keeper_;
  // The MD5 digest (lower-case hex) of the last file the library wrote for
  // this product; empty when it reported none.
  std::string fetchedDigest_;
  // Message 3146 for the last failed transfer the library reported; empty
  // when none since ClearTransferFailure.
  std::string transferFailure_;
  // Message 3371 for the last local file the library could not write;
  // empty when none since ClearTransferFailure.
  std::string localFailure_;

 private:
  // See proxy(); set by FillConnectionSettings.
  std::string proxy_;
};

// What a downloaded file is, for the bound on its size when nothing lists
// one: an index file is far smaller than a plain file may be.
enum class DownloadKind { kPlainFile, kIndexFile };

class UpdateLibFileDownloadProduct : public UpdateLibProduct {
 public:
  UpdateLibFileDownloadProduct(const ProductEntry& entry, MirrorMgr& mgr);

  // Fetches `remotePath` from `server` into `localPath` in a session of its
  // own and returns the MD5 digest (lower-case hex) of the file written, as
  // the library computed it while writing (empty when it reported none, or
  // when `wantDigest` is false: then nothing is hashed). The file may be at
  // most as long as the configured bound of its `kind`. A failed transfer
  // throws TransferFailure (message 3136: remote path, code; 3450 with the
  // proxy between them when the download went through one), a local file
  // that could not be written LocalFailure, a cancelled one
  // the cancel Exception (3081 or 3110), a failing library set-up Exception
  // 3042. The library replaces `localPath` only with a complete file.
  std::string DownloadFile(const CURLString& server, const std::string& remotePath,
                           const std::string& localPath, bool wantDigest = true,
                           DownloadKind kind = DownloadKind::kPlainFile);
};
