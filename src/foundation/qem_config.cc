// QemConfig -- keys of the tree "qem", derived caches, schedule, password
// digest, the check of a received configuration and the HTTP root.
#include "foundation/qem_config.h"

#include <chrono>
#include <list>
#include <optional>

#include "foundation/client_slots.h"
#include "foundation/config_value_check.h"
#include "foundation/http_root.h"
#include "foundation/http_root_trust.h"
#include "foundation/install_paths.h"
#include "foundation/md5.h"
#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "foundation/tokenizer.h"
#include "foundation/tree_switch.h"
#include "foundation/user_agent_string.h"
#include "foundation/version_info.h"
#include "platform/exception.h"
#include "platform/logger.h"
#include "platform/module_info.h"
#include "platform/string_util.h"
#include "platform/swmr_guard.h"

namespace {

// A file changed less than this before it was read is read again at the
// next look, whatever its stamp says.
constexpr int64_t kRacyStampNs = 2'000'000'000;

// The stored fields of the schedule, in their order of storing.
struct ScheduleKey {
  const char* key;
  int32_t TaskRecord::*signedField;
  uint32_t TaskRecord::*unsignedField;
};
constexpr ScheduleKey kScheduleKeys[] = {
    {"periodicity", &TaskRecord::periodicity, nullptr},
    {"userdefinedInterval", nullptr, &TaskRecord::userdefinedInterval},
    {"userdefinedIntervalSeconds", nullptr, &TaskRecord::userdefinedIntervalSeconds},
    {"start", &TaskRecord::start, nullptr},
    {"state", &TaskRecord::state, nullptr},
    {"lastRun", &TaskRecord::lastRun, nullptr},
    {"weekdays", nullptr, &TaskRecord::weekDays},
};
// The zone offsets of the schedule, stored after those: a schedule stored
// without one, or with one that is no offset, keeps the record's -1 (none);
// read as 0 it would be taken for a console in UTC.
struct ScheduleOffsetKey {
  const char* key;
  int32_t TaskRecord::*field;
};
constexpr ScheduleOffsetKey kScheduleOffsetKeys[] = {
    {"clienttimezoneoffset", &TaskRecord::clienttimezoneoffset},
    {"servertimezoneoffset", &TaskRecord::servertimezoneoffset},
};

}  // namespace

QemConfig::QemConfig(const std::string& fileName) : QemBasicConfig(fileName, true) {
  // The default of "smtp_enable" is written into the file from the start.
  GetSmtpEnable();
}

QemConfig::~QemConfig() = default;

// --- section "general" ---

std::string QemConfig::GetLanguage() const { return find_value(kTree, "general", "language"); }

std::string QemConfig::GetLocalizedText(const std::string& text) const {
  return getLocalizedString(text, GetLanguage(), ",");
}

bool QemConfig::GetAutoCommitEnable() const {
  return FlagDefaultFalse(Section("general"), "auto_commit_enable");
}

int32_t QemConfig::GetAutoCommitInterval() const {
  // Within the key's range (a year), the commit's time in seconds does not
  // wrap.
  return NumberOr(Section("general"), "auto_commit_interval", 60);
}

int32_t QemConfig::GetNextAutoCommit() const {
  return Number(Section("general"), "next_auto_commit", 0);
}

void QemConfig::SetNextAutoCommit(int32_t time) {
  manual_set(kTree, "general", "next_auto_commit", Num2Str(time));
  saveToFile();
}

void QemConfig::RemoveNextAutoCommit() {
  remove_key(Section("general"), "next_auto_commit");
  saveToFile();
}

CPathString QemConfig::GetStartAfterUpdate() const {
  return CPathString(find_value(kTree, "general", "start_after_update"));
}

std::string QemConfig::GetPasswordHash() const {
  const std::string hash = PasswordHashInFile();
  return hash.empty() ? getMD5Text("") : hash;
}

std::string QemConfig::PasswordHashInFile() const {
  const std::string inMemory = find_value(kTree, "general", "password_hash");
  const std::string& path = getFileName();
  if (path.empty()) return inMemory;
  std::lock_guard<std::mutex> guard(passwordLock_);
  const std::string fallback = havePasswordFile_ ? passwordInFile_ : inMemory;
  FileStamp stamp;
  std::vector<BasicConfig::Section> sections;
  try {
    if (!GetFileStamp(path, stamp)) return fallback;
    if (havePasswordFile_ && passwordStampTrusted_ && stamp.SameFile(passwordFileStamp_) &&
        stamp.size == passwordFileStamp_.size &&
        stamp.modifiedNs == passwordFileStamp_.modifiedNs) {
      return passwordInFile_;
    }
    sections = ParseSections(path);
  } catch (const Exception& e) {
    // Someone is editing the file by hand, say; the last digest stands.
    QEM_LOG(kLogDebug, "Password digest not read again: " << e.twhat());
    return fallback;
  }
  std::string hash;
  for (const BasicConfig::Section& section : sections) {
    if (section.name != Section("general")) continue;
    for (const auto& [key, value] : section.values) {
      if (key == "password_hash") hash = value;
    }
  }
  if (havePasswordFile_ && hash != passwordInFile_) {
    QEM_LOG(kLogInfo, CQXMsg(g_msgTable, kMsgPasswordChangedInFile)
                          .strOr("The management password was changed in the configuration "
                                 "file; it applies from now on."));
  }
  havePasswordFile_ = true;
  passwordInFile_ = hash;
  passwordFileStamp_ = stamp;
  // Two saves within one tick of the file system's clock may leave the
  // same stamp (the same size, and a freed inode number taken again).
  const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  passwordStampTrusted_ = nowNs - stamp.modifiedNs > kRacyStampNs;
  return hash;
}

void QemConfig::SetPassword(const std::string& password) {
  const std::string hash = getMD5Text(password);
  manual_set(kTree, "general", "password_hash", hash);
  saveToFile();
  // Our own change: the file holds it now, and it is no news for the log.
  std::lock_guard<std::mutex> guard(passwordLock_);
  havePasswordFile_ = true;
  passwordInFile_ = hash;
  passwordStampTrusted_ = false;
}

bool QemConfig::IsPassword(const std::string& password) const {
  return ConstantTimeEquals(getMD5Text(password), GetPasswordHash());
}

bool QemConfig::HasPassword() const { return !IsPassword(""); }

// --- section "update" ---

bool QemConfig::GetAutomaticSelfupdate() const {
  return FlagDefaultFalse(Section("update"), "automatic_selfupdate");
}

bool QemConfig::GetIgnoreMasterIdx() const {
  return FlagDefaultFalse(Section("update"), "ignore_master_idx");
}

void QemConfig::SetIgnoreMasterIdx(bool on) {
  manual_set(kTree, "update", "ignore_master_idx", on ? "1" : "0");
  saveToFile();
}

// --- section "communication" ---

std::string QemConfig::GetIdxServerList() const {
  return find_value(kTree, "communication", "idx_server_list");
}

bool QemConfig::GetIdxPatchServerList() const {
  return FlagDefaultFalse(Section("communication"), "idx_patch_server_list");
}

bool QemConfig::GetOverrideServerList() const {
  return FlagDefaultFalse(Section("communication"), "override_server_list");
}

bool QemConfig::GetHttpServerEnable() const {
  return FlagDefaultTrue(Section("communication"), "http_server_enable");
}

int32_t QemConfig::GetHttpServerMaxConnections() const {
  return NumberOr(Section("communication"), "http_server_max_connections", 1000);
}

int32_t QemConfig::GetHttpServerMaxConnectionsPerClient() const {
  // Only a written 0 turns the limit off: a value that is no number keeps it.
  return Number(Section("communication"), "http_server_max_connections_per_client",
                ClientSlots::kDefaultPerClient);
}

std::string QemConfig::GetServerList() const {
  const char* key = GetOverrideServerList() ? "http_server_list_user" : "http_server_list_orig";
  const std::string list = find_value(kTree, "communication", key);
  if (list.empty()) throw Exception(MessageText(kMsgServerListEmpty));
  return list;
}

const std::vector<CURLString>& QemConfig::GetServerUrls() {
  if (const auto* published = serverUrlsPublished_.load(std::memory_order_acquire)) {
    return *published;
  }
  std::lock_guard<std::mutex> guard(cacheLock_);
  if (!serverUrls_) {
    std::vector<std::string> pieces;
    StringTokenizer(pieces, GetServerList(), ",", false, true);
    auto urls = std::make_unique<std::vector<CURLString>>();
    for (std::string& piece : pieces) {
      trim(piece);
      if (piece.empty()) continue;  // blanks between two commas name no server
      urls->emplace_back(piece.find("://") == std::string::npos ? "http://" + piece : piece);
    }
    serverUrls_ = std::move(urls);
    serverUrlsPublished_.store(serverUrls_.get(), std::memory_order_release);
  }
  return *serverUrls_;
}

int32_t QemConfig::RequiredNumber(const char* key, unsigned long message, int32_t fallback) const {
  if (find_value(kTree, "communication", key).empty()) throw Exception(MessageText(message));
  return Number(Section("communication"), key, fallback);
}

int32_t QemConfig::GetDownloadRetries() const {
  return RequiredNumber("download_retries", kMsgRetrySettingsMissing, kDefaultRetries);
}

int32_t QemConfig::GetDownloadRetryWait() const {
  return RequiredNumber("download_retry_wait", kMsgRetrySettingsMissing, kDefaultRetryWait);
}

int32_t QemConfig::GetDownloadConnectTimeout() const {
  return RequiredNumber("download_connect_timeout", kMsgTimeoutsMissing, kDefaultConnectTimeout);
}

int32_t QemConfig::GetDownloadReceiveTimeout() const {
  return RequiredNumber("download_receive_timeout", kMsgTimeoutsMissing, kDefaultReceiveTimeout);
}

int64_t QemConfig::GetDownloadMaxIndexBytes() const {
  return int64_t{
             NumberOr(Section("communication"), "download_max_index_size", kDefaultMaxIndexKiB)} *
         1024;
}

int64_t QemConfig::GetDownloadMaxFileBytes() const {
  return int64_t{NumberOr(Section("communication"), "download_max_file_size", kDefaultMaxFileKiB)} *
         1024;
}

int64_t QemConfig::GetDownloadMinFreeBytes() const {
  return int64_t{Number(Section("communication"), "download_min_free_space", kDefaultMinFreeKiB)} *
         1024;
}

int32_t QemConfig::GetDownloadMinRate() const {
  return Number(Section("communication"), "download_min_rate", kDefaultMinRate);
}

int32_t QemConfig::GetDownloadMinRateTime() const {
  return Number(Section("communication"), "download_min_rate_time", kDefaultMinRateTime);
}

// --- section "smtp" ---

bool QemConfig::GetSmtpEnable() { return FlagWrittenTrue(Section("smtp"), "smtp_enable"); }

int32_t QemConfig::GetSmtpLevel() {
  int32_t level = smtpLevel_.load(std::memory_order_acquire);
  if (level != 0) return level;
  // Exact case on purpose: "Error" sends no mail.
  const std::string value = find_value(kTree, "smtp", "smtp_level");
  level = value == "error" ? 2 : value == "warning" ? 3 : value == "info" ? 4 : 1;
  if (!value.empty() && level == 1) {
    WarnValue(Section("smtp"), "smtp_level", value,
              "\"error\", \"warning\" or \"info\" (lower case); no status mail is sent");
  }
  // Racing first readers compute the same level; the first store wins.
  int32_t expected = 0;
  smtpLevel_.compare_exchange_strong(expected, level, std::memory_order_acq_rel);
  return smtpLevel_.load(std::memory_order_acquire);
}

const std::vector<std::string>& QemConfig::GetSmtpRecipients() {
  if (const auto* published = recipientsPublished_.load(std::memory_order_acquire)) {
    return *published;
  }
  static const std::vector<std::string> kNone;
  std::lock_guard<std::mutex> guard(cacheLock_);
  if (recipients_) return *recipients_;
  std::vector<std::string> pieces;
  StringTokenizer(pieces, find_value(kTree, "smtp", "smtp_to"), ",;", false, true);
  auto addresses = std::make_unique<std::vector<std::string>>();
  for (std::string& piece : pieces) {
    trim(piece);  // "a@x, b@y" must give "b@y", not " b@y"
    if (!piece.empty()) addresses->push_back(piece);
  }
  // Nothing configured: nothing is cached, so a later call reads again.
  if (addresses->empty()) return kNone;
  recipients_ = std::move(addresses);
  recipientsPublished_.store(recipients_.get(), std::memory_order_release);
  return *recipients_;
}

// --- section "scheduler" ---

bool QemConfig::GetSchedulerEnable() const {
  return FlagDefaultTrue(Section("scheduler"), "enable");
}

void QemConfig::SetSchedulerEnable(bool on) {
  manual_set(kTree, "scheduler", "enable", on ? "true" : "false");
  saveToFile();
}

TaskRecord QemConfig::GetSchedule() const {
  TaskRecord task;
  for (const ScheduleKey& k : kScheduleKeys) {
    const int32_t value = Number(Section("scheduler"), k.key, 0);
    if (k.signedField) {
      task.*k.signedField = value;
    } else {
      task.*k.unsignedField = static_cast<uint32_t>(value);
    }
  }
  for (const ScheduleOffsetKey& k : kScheduleOffsetKeys) {
    task.*k.field = Number(Section("scheduler"), k.key, task.*k.field);
  }
  return task;
}

void QemConfig::SetSchedule(const TaskRecord& task) {
  for (const ScheduleKey& k : kScheduleKeys) {
    const int32_t value =
        k.signedField ? task.*k.signedField : static_cast<int32_t>(task.*k.unsignedField);
    manual_set(kTree, "scheduler", k.key, Num2Str(value));
  }
  for (const ScheduleOffsetKey& k : kScheduleOffsetKeys) {
    manual_set(kTree, "scheduler", k.key, Num2Str(task.*k.field));
  }
  saveToFile();
}

std::string QemConfig::GetUserAgent(int32_t) const {
  // Built once per process: a change of language or module versions shows
  // with the next start.
  static const UserAgentString agent = [] {
    MODULE_INFO own;
    try {
      GetModuleInfo("", own);
    } catch (const Exception& e) {
      QEM_LOG(kLogWarning, "Cannot read the program's version: " << e.twhat());
    }
    std::list<ModuleVersion> modules;
    CollectModuleVersions(GetProgramDir(), kModuleNames, modules, kOwnModuleName);
    const std::string buildVersion = modules.empty() ? std::string() : modules.front().version;
    return UserAgentString("Telvana-PXU-NG", 0, own.version, "prof", "PXU",
                           CQXMsg(g_msgTable, kMsgLanguage).str(), "", buildVersion);
  }();
  return agent.Get();
}

// --- check of a received configuration ---

void QemConfig::ValidateConfig(const BasicConfig& candidate) {
  const std::string port = candidate.find_value(kTree, "communication", "http_server_port");
  const std::string portTest =
      candidate.find_value(kTree, "communication", "http_server_port_test");
  // The numbers count, not their spelling: "8080" and "08080" are one port,
  // and so are two texts that are no number (each reads as unset).
  if (ParseWholeNumber(get_trim(port)) == ParseWholeNumber(get_trim(portTest))) {
    throw Exception(MessageText(kMsgHttpPortsEqual, {port}));
  }
  const std::string root = candidate.find_value(kTree, "communication", "http_server_root");
  if (!HttpRoot::IsCleanRoot(root)) throw Exception(MessageText(kMsgHttpRootNotAbsolute));
  CheckHttpRootTrust(root);
}

// --- HTTP root and served trees ---

CPathString QemConfig::GetHttpRoot() {
  std::lock_guard<std::mutex> guard(rootLock_);
  if (!rootText_.empty()) return CPathString(rootText_);
  const HttpRoot root = ConfiguredHttpRoot();  // nothing is touched before it is accepted
  rootText_ = root.path().str();
  // A failing set-up is not repeated: the root stays remembered; but a root
  // that others could change is never used, so it is asked for again.
  try {
    madeTrees_ = root.SetUp(CPathString(GetDataDir()).getExtend("qem_index.htm"));
  } catch (const Exception& e) {
    if (e.code() == static_cast<int>(kMsgHttpRootUntrusted)) rootText_.clear();
    throw;
  }
  return root.path();
}

CPathString QemConfig::GetReleaseDir() { return GetHttpRoot().Extend(HttpRoot::kRelease); }

CPathString QemConfig::GetTestDir() { return GetHttpRoot().Extend(HttpRoot::kTest); }

CPathString QemConfig::GetTempDir() { return GetHttpRoot().Extend(HttpRoot::kTemp); }

CPathString QemConfig::GetBackupDir() { return GetHttpRoot().Extend(HttpRoot::kBackup); }

CPathString QemConfig::GetTargetDir() { return IsTestMode() ? GetTestDir() : GetReleaseDir(); }

CPathString QemConfig::GetOldHttpRoot() {
  std::string old = find_value(kTree, "communication", "http_server_root_old");
  if (old.empty()) return CPathString();
  string_replace(old, "%WEBROOT%", GetReleaseDir().str(), 0);
  return CPathString(old);
}

void QemConfig::SetTreeGates(CQXSWMRGuard* releaseGate, CQXSWMRGuard* testGate) {
  std::lock_guard<std::mutex> guard(gateLock_);
  releaseGate_ = releaseGate;
  testGate_ = testGate;
}

void QemConfig::ApplyConfigChange(const BasicConfig& received, const CommitStep& commit) {
  const bool testMode = IsTestMode();
  const std::string newMode = getLower(received.find_value(kTree, "general", "testmode"));
  const bool newTestMode = newMode == "true" || newMode == "1";
  if (testMode == newTestMode) {
    commit(false);
  } else {
    const HttpRoot root(GetHttpRoot());
    const TreeSwitch trees(root);
    // The gate lock keeps the listeners' gates registered (and alive)
    // until the switch is over.
    std::lock_guard<std::mutex> guard(gateLock_);
    bool commitFailed = false;
    try {
      trees.Repair(testMode);
      trees.Switch(newTestMode, releaseGate_, testGate_, [&] {
        try {
          commit(newTestMode);
        } catch (...) {
          commitFailed = true;
          throw;
        }
      });
    } catch (const Exception& e) {
      if (commitFailed) throw;
      const std::string text =
          MessageText(kMsgTestModeNotSwitched, {testMode ? "on" : "off", e.twhat()});
      QEM_LOG(kLogWarning, text);
      throw Exception(text);
    }
  }
  const std::string automatic = getLower(received.find_value(kTree, "update", "automatic_mode"));
  if ((automatic == "1" || automatic == "true") && !GetAutomaticMode()) {
    HttpRoot(GetHttpRoot()).ClearTemp();
  }
}

void QemConfig::FollowTestMode(const CommitStep& commit) {
  const bool testMode = IsTestMode();
  try {
    const HttpRoot root(GetHttpRoot());
    const TreeSwitch trees(root);
    std::lock_guard<std::mutex> guard(gateLock_);
    // A switch finished here may be one that the saved file asked for (the
    // command line, a hand edit): it never reached its commit step.
    trees.Repair(testMode, [&] { commit(testMode); });
    const std::optional<bool> recorded = trees.RecordedMode();
    if (!recorded) {
      trees.RecordFoundMode(testMode);
    } else if (*recorded != testMode) {
      QEM_LOG(kLogInfo, "Test mode was switched "
                            << (testMode ? "on" : "off")
                            << " while no daemon ran: the served trees follow");
      trees.Switch(testMode, releaseGate_, testGate_, [&] { commit(testMode); });
    }
  } catch (const Exception& e) {
    RemoveMadeTrees();
    // A record that cannot be followed and trees that cannot be told apart
    // need no switch, but a look: their messages say so themselves.
    if (e.code() == static_cast<int>(kMsgTreesModeUnknown) ||
        e.code() == static_cast<int>(kMsgTreeRecordUnreadable) ||
        e.code() == static_cast<int>(kMsgTreeRecordUnmatched)) {
      throw;
    }
    throw Exception(
        MessageText(kMsgTreesNotFollowingTestMode, {testMode ? "on" : "off", e.twhat()}));
  }
  std::lock_guard<std::mutex> guard(rootLock_);
  madeTrees_.clear();
}

void QemConfig::RemoveMadeTrees() {
  std::vector<std::string> made;
  std::string rootText;
  {
    std::lock_guard<std::mutex> guard(rootLock_);
    made.swap(madeTrees_);
    rootText = rootText_;
  }
  if (rootText.empty() || made.empty()) return;
  // The administrator puts trees in their places by hand now; an empty
  // tree standing where one was missing would take a moved tree in.
  const HttpRoot root(rootText);
  for (const std::string& name : made) {
    const std::string tree = root.Tree(name).str();
    try {
      if (HttpRoot::HoldsOnlyIndexPage(tree)) RemoveDir(tree, true, false);
    } catch (const Exception& e) {
      QEM_LOG(kLogWarning,
              "Cannot remove the empty tree " << tree << " that the start made: " << e.twhat());
    }
  }
}

HttpRoot QemConfig::ConfiguredHttpRoot() const {
  const std::string text = find_value(kTree, "communication", "http_server_root");
  if (text.empty()) {
    throw Exception(MessageText(kMsgHttpRootMissing) + MessageText(kMsgMirrorDirsNotSetUp));
  }
  return HttpRoot(text);
}

std::string QemConfig::DeleteHttpRoot() {
  // Not GetHttpRoot: its set-up would make the trees and copy the index page
  // into them, on a file system that may be full, only for the wipe to
  // remove them. A wipe is what frees the space.
  const HttpRoot root = ConfiguredHttpRoot();
  if (ConfineExistingHttpRoot(root.path().str())) root.Wipe();
  return root.path().str();
}
