// file_handlers -- the management operations on the daemon's host: file
// download, log list, directories, test mail, addresses, module versions
// and restart.
#include <list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/install_paths.h"
#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "foundation/section_template.h"
#include "foundation/tokenizer.h"
#include "foundation/version_info.h"
#include "management/management_session.h"
#include "management/name_argument_check.h"
#include "management/record_mapping.h"
#include "platform/code_set.h"
#include "platform/exception.h"
#include "platform/fast_smtp.h"
#include "platform/file_util.h"
#include "platform/logger.h"
#include "platform/network.h"
#include "platform/path_string.h"
#include "platform/process.h"
#include "platform/string_util.h"
#include "service/qem_serv.h"
#include "soap/dime_file.h"
#include "soapH.h"

namespace {

constexpr const char* kSenderName = "Orvex Pexum";
constexpr const char* kTemplateName = "mail_template_qemstatus.txt";

// The log files that GetLogFileList offers, present or not, in its order.
std::vector<LogFileRecord> OfferedLogFiles() {
  return {
      {CPathString(GetLogDir()).getExtend("qem.log").str(),
       CQXMsg(g_msgTable, kMsgServiceLog).str()},
      {GetUpdateLogPath(), CQXMsg(g_msgTable, kMsgSelfUpdateLog).str()},
  };
}

// True when `name` is `base` or a rotated backup of it ("base.1", ...).
bool IsLogFileName(const std::string& name, const std::string& base) {
  if (name == base) return true;
  if (name.size() <= base.size() + 1 || name.compare(0, base.size() + 1, base + ".") != 0) {
    return false;
  }
  const std::string number = name.substr(base.size() + 1);
  if (number.size() > 6 || number[0] == '0') return false;
  return number.find_first_not_of("0123456789") == std::string::npos;
}

// The log file that `requested` names, as its folder and name: an offered
// log file or one of its rotated backups, named by any path whose folder
// resolves to that log's folder. Empty for anything else.
std::optional<std::pair<std::string, std::string>> OfferedLogFileOf(const std::string& requested) {
  // A name followed by "/" asks for a folder, which no log file is.
  if (requested.empty() || requested.back() == '/') return std::nullopt;
  const auto [folder, name] = SplitPath(requested);
  const std::string resolved = ResolvePath(folder);
  if (resolved.empty()) return std::nullopt;
  for (const LogFileRecord& log : OfferedLogFiles()) {
    auto [logFolder, logName] = SplitPath(log.path);
    if (IsLogFileName(name, logName) && resolved == ResolvePath(logFolder)) {
      return std::make_pair(std::move(logFolder), name);
    }
  }
  return std::nullopt;
}

// Opens the log file `name` of `folder` for GetFile: only a regular file
// reached without a symbolic link and with no other name. A second name
// could be any file of the system linked into the log folder under the
// name of a backup. Throws Exception otherwise, naming `folder`/`name`.
UniqueFd OpenLogFile(const std::string& folder, const std::string& name) {
  UniqueFd file = OpenRegularFileIn(folder, name);
  const int64_t names = LinkCount(file.get());
  if (names != 1) {
    throw Exception(folder + "/" + name + " has " + std::to_string(names) + " names (hard links)",
                    -1);
  }
  return file;
}

}  // namespace

int QEM__GetFile(struct soap* soap, std::string* filename, struct QEM__GetFileResponse& result) {
  checkSession(soap);
  if (filename != nullptr) CheckNameArgument("GetFile", "filename", *filename);
  const std::string path = filename != nullptr ? FromUtf8(*filename) : "";
  // Every refusal looks alike to the client. The listener logs it with the
  // path as sent (cut); a line of our own says why a log file of ours was
  // refused, naming it by its own short name.
  const auto log = OfferedLogFileOf(path);
  if (!log) throw Exception(CQXMsg(g_msgTable, kMsgFileCannotOpen, path).str(), -1);
  const std::string own = log->first + "/" + log->second;
  try {
    AttachFileAsDime(soap, OpenLogFile(log->first, log->second), own, result.file);
  } catch (const Exception& e) {
    // Missing, unreadable, a link, no regular file, a second name, or too
    // large for one answer.
    QEM_LOG(kLogWarning, "GetFile refused: " << e.twhat());
    throw Exception(CQXMsg(g_msgTable, kMsgFileCannotOpen, path).str(), -1);
  }
  return SOAP_OK;
}

int QEM__GetLogFileList(struct soap* soap, LogFileArray& result) {
  checkSession(soap);
  std::vector<LogFileRecord> present;
  for (const LogFileRecord& candidate : OfferedLogFiles()) {
    if (FileExists(candidate.path)) present.push_back(candidate);
  }
  FillLogFileArray(soap, present, result);
  return SOAP_OK;
}

int QEM__getSubdirectories(struct soap* soap, std::string name, StringArray& result) {
  checkSession(soap);
  CheckNameArgument("getSubdirectories", "name", name);
  const std::vector<std::string> dirs = GetDirs(FromUtf8(name));
  if (dirs.empty()) return SOAP_OK;  // no "array" element at all
  result.array = soap_new_std__vectorTemplateOfxsd__string(soap);
  for (const std::string& dir : dirs) result.array->push_back(ToUtf8(dir));
  return SOAP_OK;
}

int QEM__createDirectory(struct soap* soap, std::string name, struct empty&) {
  checkSession(soap);
  CheckNameArgument("createDirectory", "name", name);
  const std::string path = FromUtf8(name);
  if (DirExists(path, false)) {
    throw Exception(CQXMsg(g_msgTable, kMsgDirectoryExists, path).str(), -1);
  }
  CreateDir(path);  // a directory that cannot be made is reported, not ignored
  return SOAP_OK;
}

int QEM__sendTestEmail(struct soap* soap, std::string server, std::string sender,
                       std::string recipients, std::string user, std::string pass, struct empty&) {
  checkSession(soap);
  const std::string path = CPathString(GetDataDir()).getExtend(kTemplateName).str();
  SectionTextFile mailTemplate(path);
  const std::string host = Network::getHostName();
  std::string subject;
  std::string body;
  // A missing section is logged; the mail still goes out with what was read.
  if (!mailTemplate.Get("SUBJECT_INFO", subject)) {
    subject.clear();
    QEM_LOG(kLogError, CQXMsg(g_msgTable, kMsgTemplateSectionMissing, path, "[SUBJECT_INFO]"));
  } else if (!mailTemplate.Get("BODY_INFO", body)) {
    body.clear();
    QEM_LOG(kLogError, CQXMsg(g_msgTable, kMsgTemplateSectionMissing, path, "[BODY_INFO]"));
  } else {
    trim(subject, kTrimBoth);
    string_replace(subject, "%SERVER%", host, 0);
    subject = get_trim(subject, kTrimBoth);
    string_replace(body, "%SERVER%", host, 0);
    string_replace(body, "%INFOTEXT%", CQXMsg(g_msgTable, kMsgTestMailText).str(), 0);
  }
  CFastSmtp smtp;
  smtp.SetSenderName(kSenderName);
  smtp.SetSenderAddress(sender);
  smtp.SetSenderAddress2(sender);
  smtp.SetSenderAddress3(sender);
  std::vector<std::string> addresses;
  StringTokenizer(addresses, recipients, ",;", false, true);
  for (const std::string& address : addresses) smtp.AddRecipient(address, "");
  smtp.SetSubject(subject);
  smtp.SetBody(body);
  const bool login = !user.empty() && !pass.empty();
  if (login) {
    smtp.SetLogin(user);
    smtp.SetPassword(pass);
  }
  smtp.ConnectServer(server, login);
  smtp.Send();
  smtp.Disconnect();
  return SOAP_OK;
}

int QEM__getIPAddresses(struct soap* soap, StringArray& result) {
  checkSession(soap);
  result.array = soap_new_std__vectorTemplateOfxsd__string(soap);
  std::vector<std::string> found;
  const std::string host = Network::getHostName();
  if (!host.empty()) found.push_back(host);
  Network::getHostAddrs(found);
  if (found.empty()) return SOAP_OK;
  result.array->push_back("0.0.0.0");
  for (const std::string& entry : found) result.array->push_back(ToUtf8(entry));
  return SOAP_OK;
}

int QEM__getVersionInfo(struct soap* soap, struct VersionInfoArrayResponse& result) {
  result._return.array = soap_new_std__vectorTemplateOfVersionInfo(soap);
  std::list<ModuleVersion> modules;
  CollectModuleVersions(GetProgramDir(), kModuleNames, modules, kOwnModuleName);
  FillVersionInfoArray(modules, *result._return.array);
  return SOAP_OK;
}

int QEM__RestartQEM(struct soap* soap, struct empty&) {
  checkSession(soap);
  QemServ& service = QemServ::Instance();
  QEM_LOG(kLogInfo, "RestartQEM: " << service.DescribeStartMode());
  if (!service.CanRestart()) {
    // The new process could neither stop this one nor bind its ports.
    throw Exception(CQXMsg(g_msgTable, kMsgRestartRefused).str(), -1);
  }
  // The new process runs the framework's restart command; nobody waits.
  const std::string program = CPathString(GetProgramDir()).getExtend("qem").str();
  QEM_LOG(kLogInfo, "Restarting: " << program << " --restart");
  RunProcess({program, "--restart"}, false);
  return SOAP_OK;
}
