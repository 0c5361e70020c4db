// QemConfig -- the service's one configuration object: every key of the tree
// "qem", the derived lists, the schedule, the password digest, the check of
// a received configuration and the HTTP root with its served trees.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/qem_basic_config.h"
#include "foundation/service_records.h"
#include "platform/file_util.h"
#include "platform/path_string.h"

class CQXSWMRGuard;
class HttpRoot;

// One instance per process, created by the service over "qem.conf" and
// reached through QemServ::GetQemConfig. Every operation is safe from any
// thread: values live in the store under its lock, and the derived caches
// (server URLs, mail recipients, mail level, HTTP root) are filled exactly
// once even when threads race, and never change afterwards. Every setter
// stores its key(s) and then saves the whole file (BasicXmlConfig::saveToFile);
// a failing save throws and leaves the value set in memory.
class QemConfig : public QemBasicConfig {
 public:
  // Loads `fileName` (a file that exists but does not parse throws Exception
  // naming it and the parse error, and stays untouched), writes the defaults
  // of "proxy_use_auth", "smtp_login_required" and "smtp_enable" when they
  // are not set. Throws Exception when loading or saving fails.
  explicit QemConfig(const std::string& fileName);
  ~QemConfig() override;

  // --- section "general" ---
  std::string GetLanguage() const;  // "language" as stored
  // The part of a multi-language text for GetLanguage() (separator ",").
  std::string GetLocalizedText(const std::string& text) const;
  bool GetAutoCommitEnable() const;       // rule A
  int32_t GetAutoCommitInterval() const;  // minutes; 0 gives 60
  int32_t GetNextAutoCommit() const;      // stored seconds; 0: none pending
  void SetNextAutoCommit(int32_t time);   // stores and saves
  void RemoveNextAutoCommit();            // removes the key and saves
  // "start_after_update" as stored (case kept: it is a command path).
  CPathString GetStartAfterUpdate() const;
  // The stored digest text, or getMD5Text("") when none is stored. The
  // digest is taken from the configuration file as it is now (read again
  // whenever the file changed), so a password that another process saved
  // there, the command line's among them, counts from the next check on;
  // while the file cannot be read, the digest read from it last counts (or,
  // before any, this object's value).
  std::string GetPasswordHash() const;
  // Stores getMD5Text(password) as "password_hash" and saves. When the save
  // fails (it throws), the digest in the file, the old one, still counts.
  void SetPassword(const std::string& password);
  // True when getMD5Text(password) is the stored digest; compared in
  // constant time, so the answer's timing tells nothing about the digest.
  bool IsPassword(const std::string& password) const;
  // True when a management password other than the empty one is set.
  bool HasPassword() const;

  // --- section "update" ---
  bool GetAutomaticSelfupdate() const;  // rule A
  bool GetIgnoreMasterIdx() const;      // rule A
  void SetIgnoreMasterIdx(bool on);     // "1" or "0"; saves

  // --- section "communication" ---
  std::string GetIdxServerList() const;         // as stored
  bool GetIdxPatchServerList() const;           // rule A
  bool GetOverrideServerList() const;           // rule A
  bool GetHttpServerEnable() const;             // rule B
  int32_t GetHttpServerMaxConnections() const;  // 0 gives 1000
  // "http_server_max_connections_per_client": connections one client
  // (ConnectionPeer::Key) may hold on each HTTP listener; 0 sets no limit,
  // and an unset or unreadable value gives ClientSlots::kDefaultPerClient.
  int32_t GetHttpServerMaxConnectionsPerClient() const;
  // The selected update-server list: "http_server_list_user" when
  // GetOverrideServerList(), else "http_server_list_orig". Empty: Exception
  // (message 3037, code -1).
  std::string GetServerList() const;
  // The update-server URLs, built once from GetServerList(): split at ",",
  // empty pieces dropped, each trimmed, "http://" put in front of a piece
  // without "://". Throws as GetServerList() while nothing is cached. The
  // vector never changes once filled and lives as long as this object.
  const std::vector<CURLString>& GetServerUrls();
  // The update-library settings: the retry count, and the wait before a
  // retry and the connect and receive time-outs in seconds (the update-library
  // driver turns them into the library's milliseconds). Empty: Exception
  // (message 3077 for the first two, 3076 for the time-outs, code -1). A
  // value that is not a whole number in its key's range gives the default
  // below, the update library's own (see SOAPServerConfig::Number).
  int32_t GetDownloadRetries() const;
  int32_t GetDownloadRetryWait() const;
  int32_t GetDownloadConnectTimeout() const;
  int32_t GetDownloadReceiveTimeout() const;
  static constexpr int32_t kDefaultRetries = 3;
  static constexpr int32_t kDefaultRetryWait = 5;        // seconds
  static constexpr int32_t kDefaultConnectTimeout = 30;  // seconds
  static constexpr int32_t kDefaultReceiveTimeout = 60;  // seconds
  // The bounds of a download, each from its key with the default below when
  // absent, or when its value is not a whole number in the key's range (see
  // SOAPServerConfig::Number), so that no typo switches a bound off. Sizes
  // in KiB: a file whose size no product file lists may have at most
  // "download_max_index_size" (an index file, the master index among them)
  // or "download_max_file_size" (any other file); 0 gives the default, so a
  // download always has a bound. No download leaves the HTTP root's file
  // system less than "download_min_free_space" free. A transfer that
  // averages fewer than "download_min_rate" bytes a second over
  // "download_min_rate_time" seconds fails as a stalled one does. A written
  // 0 turns the reserve or the rate check off.
  int64_t GetDownloadMaxIndexBytes() const;
  int64_t GetDownloadMaxFileBytes() const;
  int64_t GetDownloadMinFreeBytes() const;
  int32_t GetDownloadMinRate() const;
  int32_t GetDownloadMinRateTime() const;
  static constexpr int32_t kDefaultMaxIndexKiB = 16 * 1024;         // 16 MiB
  static constexpr int32_t kDefaultMaxFileKiB = 8 * 1024 * 1024;    // 8 GiB
  static constexpr int32_t kDefaultMinFreeKiB = 128 * 1024;         // 128 MiB
  static constexpr int32_t kDefaultMinRate = 1024;                  // bytes a second
  static constexpr int32_t kDefaultMinRateTime = 60;                // seconds

  // --- section "smtp" ---
  // Rule A; when empty, stores "true", saves and answers true.
  bool GetSmtpEnable();
  // "error" 2, "warning" 3, "info" 4 (exact case), anything else 1; read
  // once per object.
  int32_t GetSmtpLevel();
  // "smtp_to" split at "," and ";", each address trimmed, empty ones
  // dropped; cached once non-empty (an empty key is read again next time).
  // The vector never changes once filled and lives as long as this object.
  const std::vector<std::string>& GetSmtpRecipients();

  // --- section "scheduler" ---
  bool GetSchedulerEnable() const;   // rule B
  void SetSchedulerEnable(bool on);  // "true" or "false"; saves
  // A default TaskRecord with periodicity, userdefinedInterval,
  // userdefinedIntervalSeconds, start, state, lastRun and weekDays from their
  // keys (absent gives 0), and clienttimezoneoffset and servertimezoneoffset
  // from theirs (absent keeps -1, none). Each is read as Number() reads a
  // number: a value that is no whole number within its key's range gives
  // what absent gives, with a warning.
  TaskRecord GetSchedule() const;
  // Stores those nine fields as decimal texts and saves once.
  void SetSchedule(const TaskRecord& task);

  // The update user-agent text (kind 1, the only kind in use; other kinds
  // get the same text). Built once per process on the first call from the
  // program's version, message 3118 as language and the first module
  // version; kept until the process ends. Safe from any thread.
  std::string GetUserAgent(int32_t kind) const;

  // Checks a configuration about to replace this one; reads only
  // `candidate`. Throws Exception (code -1): message 3147 with the text of
  // "http_server_port" when both HTTP ports name the same number (both
  // absent included); message 3152 when "http_server_root" is not a clean
  // absolute path other than "/" (see HttpRoot::IsCleanRoot); message 3250
  // (code kMsgHttpRootUntrusted) when users other than root and the daemon's
  // user could change it (CheckHttpRootTrust).
  static void ValidateConfig(const BasicConfig& candidate);

  // --- HTTP root and served trees ---
  // The HTTP root. The first call that finds "http_server_root" set
  // remembers it and sets the layout up (HttpRoot::SetUp with the index page
  // "qem_index.htm" of the data directory); later calls only answer it, also
  // after a failed set-up. Empty key: Exception (messages 3031 and 3119,
  // code -1), and the next call tries again; a root that is not a clean
  // absolute path (message 3152) or that others could change (message 3250,
  // see HttpRoot::SetUp): Exception, not remembered. From the first
  // successful set-up on, no file helper follows a symbolic link below the
  // root.
  CPathString GetHttpRoot();
  CPathString GetReleaseDir();  // root + "release"
  CPathString GetTestDir();     // root + "test"
  CPathString GetTempDir();     // root + "temp"
  CPathString GetBackupDir();   // root + "backup"
  // The tree an update run publishes into: test in test mode, else release.
  CPathString GetTargetDir();
  // "http_server_root_old" with "%WEBROOT%" replaced by GetReleaseDir();
  // empty stays empty.
  CPathString GetOldHttpRoot();

  // Registers the request gates of the production (release tree) and test
  // listeners, held for writing during a tree switch; null = no listener.
  // The service clears them (nulls) before it destroys its listeners.
  void SetTreeGates(CQXSWMRGuard* releaseGate, CQXSWMRGuard* testGate);

  // The step that makes a change of test mode take effect: it saves the
  // configuration (and what has to change with it). `switchingOn` is true
  // when test mode goes on with it.
  using CommitStep = std::function<void(bool switchingOn)>;

  // Applies a received configuration that was validated. When its
  // "testmode" differs from IsTestMode(), switches the trees (TreeSwitch,
  // under both registered gates) and runs `commit` after the last move,
  // before the switch is recorded; otherwise just runs `commit`. A switch
  // that cannot complete throws Exception (message 3240, code -1) and a
  // `commit` that throws passes its own exception on; either way the trees
  // are as they were. Then, when its "automatic_mode" is on and
  // GetAutomaticMode() is off, clears "temp" (a failure there throws). Does
  // not change this object's values itself; `commit` may.
  void ApplyConfigChange(const BasicConfig& received, const CommitStep& commit);

  // Start-up, before the trees are served: finishes or undoes a switch that
  // a kill interrupted; then, when the trees were last switched to another
  // test mode than IsTestMode() (changed by the command line or by hand
  // while no daemon ran), switches them to it, with `commit` run as in
  // ApplyConfigChange; `commit` also runs for an interrupted switch that
  // the start finishes (it may have been asked for by the saved file, and
  // never reached its commit step), so it must give the same result when
  // run again. A root without a record of its mode records
  // IsTestMode() once the trees are seen to be in it (TreeSwitch::
  // RecordFoundMode), else throws that Exception (message 3243, its code);
  // a record that cannot be followed throws TreeSwitch's Exception (message
  // 3242, its code). Throws Exception (message 3241, code -1) when the trees
  // cannot follow. Whichever it throws, the trees that this process's
  // set-up of the root made where one was missing are removed again while
  // they hold nothing but the index page: a refused start leaves the root
  // as it found it.
  void FollowTestMode(const CommitStep& commit);

  // Wipes the configured root (HttpRoot::Wipe) without setting it up:
  // nothing is made or copied first, and a missing root is left missing.
  // Returns the root's path. Throws as GetHttpRoot does for a missing,
  // unclean or untrusted root (CheckHttpRootTrust), and Exception on the
  // first failing removal.
  std::string DeleteHttpRoot();

 private:
  // The number of "communication" `key` (Number with `fallback`); Exception
  // with `message` when the key is absent or empty.
  int32_t RequiredNumber(const char* key, unsigned long message, int32_t fallback) const;
  // The root that "http_server_root" names; throws as GetHttpRoot does for
  // an empty or unclean one. Touches nothing on disk.
  HttpRoot ConfiguredHttpRoot() const;
  // "password_hash" as the file holds it now (see GetPasswordHash).
  std::string PasswordHashInFile() const;
  // Removes the trees of madeTrees_ that hold nothing but the index page
  // (see FollowTestMode), and forgets them.
  void RemoveMadeTrees();

  // Protects the digest last read from the file and the stamp of the file
  // it was read from. Taken alone: nothing else is locked while it is held.
  mutable std::mutex passwordLock_;
  mutable bool havePasswordFile_ = false;  // the three below are set
  mutable std::string passwordInFile_;
  mutable FileStamp passwordFileStamp_;
  // False while the file was changed too recently for its stamp to tell a
  // further change (the clock's granularity); it is read again then.
  mutable bool passwordStampTrusted_ = false;

  // Mail level: 0 until first read, then 1 to 4 for good.
  std::atomic<int32_t> smtpLevel_{0};

  // Protects rootText_, madeTrees_ and the first set-up of the root; taken
  // before the store's lock (GetHttpRoot reads the key while holding it).
  std::mutex rootLock_;
  std::string rootText_;
  // The trees that the first set-up made because they were missing, until
  // FollowTestMode has judged the trees.
  std::vector<std::string> madeTrees_;

  // Protects the first fillings of the two lists below; taken before the
  // store's lock. Once a list is published it is only read.
  std::mutex cacheLock_;
  std::unique_ptr<const std::vector<CURLString>> serverUrls_;
  std::atomic<const std::vector<CURLString>*> serverUrlsPublished_{nullptr};
  std::unique_ptr<const std::vector<std::string>> recipients_;
  std::atomic<const std::vector<std::string>*> recipientsPublished_{nullptr};

  // Protects the two gate pointers; taken before the gates themselves.
  std::mutex gateLock_;
  CQXSWMRGuard* releaseGate_ = nullptr;
  CQXSWMRGuard* testGate_ = nullptr;
};
