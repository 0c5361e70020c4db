// The program's entry: prepares the process, opens the logs, loads the
// messages, creates the service object and hands it the command line.
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <optional>
#include <string>

#include "foundation/install_paths.h"
#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "foundation/qem_config.h"
#include "foundation/version_info.h"
#include "management/management_session.h"
#include "platform/exception.h"
#include "platform/file_util.h"
#include "platform/heap_trim.h"
#include "platform/logger.h"
#include "platform/network.h"
#include "platform/nt_service.h"
#include "platform/os_version.h"
#include "platform/path_string.h"
#include "platform/privileges.h"
#include "service/command_line.h"
#include "service/qem_serv.h"

namespace {

// The process-wide network object of the platform layer.
[[maybe_unused]] Network g_network;

// The path of qem.log, or of qem_boot.log with `boot`; the log directory is
// created when missing.
std::string BuildLogPath(bool boot) {
  const std::string name = std::string("qem") + (boot ? "_boot" : "") + ".log";
  try {
    CreateDir(GetLogDir());
  } catch (const Exception&) {
    // Opening the log reports the real problem.
  }
  return CPathString(GetLogDir()).getExtend(name);
}

// The exit code of a failure: never one whose low byte is 0, since the
// process's exit status is that byte and 0 would read as success.
int FailureCode(int code) {
  if (code == 0 || code == 1 || (code & 0xff) == 0) return -1;
  return code;
}

// True when a failure of this process may well be that it does not run as
// root: it does not, and it may not write the configuration or the log
// folder (which belong to root).
bool FailedForWantOfRoot() {
  return !RunsAsRoot() && (!MayWriteDir(GetConfigDir()) || !MayWriteDir(GetLogDir()));
}

// What kept a log file of this run from being opened, said once the
// messages are loaded.
struct LogTrouble {
  std::optional<LogFolderRefused> folder;
  std::optional<LogFileUnusable> file;
};

// Opens the log `path` with `config`; true when it is open, else `trouble`
// says why.
bool OpenLogFile(const std::string& path, const CQXLoggerConfiguration& config,
                 LogTrouble& trouble) {
  try {
    CQXLogger::instance().initlog(path, config);
    return true;
  } catch (const LogFolderRefused& refused) {
    trouble.folder = refused;
  } catch (const LogFileUnusable& unusable) {
    trouble.file = unusable;
  }
  return false;
}

// A log folder that users other than root and ours could change holds no
// log of ours, and a log file that cannot be opened (a FIFO or a link in
// its place, no free inode for a new one, its folder not a folder) is
// neither waited on nor written through. The daemon does not start then: the trouble becomes the failure
// of this run, one line naming the folder or the file (so it does for a run
// without root that may not write the log folder). A command-line run goes
// on without the log files, after one line that says so, with its log lines
// on stderr: the administrator can still stop the daemon and set it up,
// whatever became of the log.
void GoOnWithoutTheLog(const LogTrouble& trouble, int argc, char** argv) {
  const bool daemon = CNTService::RunsTheDaemon(argc, argv);
  std::string said;
  if (trouble.folder) {
    const LogFolderRefused& refused = *trouble.folder;
    if (daemon) {
      throw Exception(CQXMsg(g_msgTable, kMsgLogDirUntrusted, refused.folder(), refused.problem())
                          .strOr(refused.what()),
                      static_cast<int>(kMsgLogDirUntrusted));
    }
    said = CQXMsg(g_msgTable, kMsgLogDirUntrustedStderr, refused.folder(), refused.problem())
               .strOr(std::string(refused.what()) +
                      "; this run writes its log lines to the standard error output.");
  } else {
    const LogFileUnusable& unusable = *trouble.file;
    // A run that may not write the log folder fails for want of root, in
    // one line that says so.
    if (daemon || FailedForWantOfRoot()) throw unusable;
    said = CQXMsg(g_msgTable, kMsgLogFileUnusableStderr, unusable.path(), unusable.problem())
               .strOr(std::string(unusable.what()) +
                      "; this run writes its log lines to the standard error output.");
  }
  // The boot log may be open: the lines go where this line says.
  CQXLogger::instance().Close();
  std::fprintf(stderr, "qem: %s\n", said.c_str());
}

// Creates the configuration directory when it is missing, mode 0700: it
// holds the configuration with its stored passwords, the mirror state and
// the command channel's files, all of them the daemon's alone. A directory
// that exists keeps its mode.
void PrepareConfigDir() { CreateDir(GetConfigDir(), 0700); }

}  // namespace

int main(int argc, char** argv) {
  CNTService::NoteInheritedDescriptors();  // before anything is opened
  LimitHeapArenas();                       // before any thread starts
  std::signal(SIGINT, CNTService::SignalHandler);
  std::signal(SIGTERM, CNTService::SignalHandler);
  std::signal(SIGHUP, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);

  if (std::setlocale(LC_ALL, "") == nullptr) {
    std::fprintf(stderr, "qem: the locale of the environment cannot be set (check LANG and LC_ALL)\n");
    return -1;
  }
  std::srand(static_cast<unsigned>(std::time(nullptr)));

  const std::string messages = CPathString(GetProgramDir()).getExtend("qem_msg.qxr");
  // The usage list needs no log, no configuration and no privileges: it is
  // printed whatever state the installation is in, and nothing else runs.
  if (AsksForHelp(static_cast<unsigned long>(argc), const_cast<const char**>(argv))) {
    try {
      g_msgTable.Init(messages.c_str());
    } catch (const Exception&) {
      // The list has built-in English texts.
    }
    std::fputs(CommandLineUsage().c_str(), stdout);
    return 0;
  }

  int code = 0;
  bool logOpen = false;  // until then a failure goes to the terminal only
  try {
    // The boot log takes what fails before qem.log is open: the first of the
    // two that cannot be opened ends this run's logging to files.
    LogTrouble logTrouble;
    CQXLoggerConfiguration bootConfig(kLogInfo);
    bootConfig.maxSize = kBootLogMaxSize;
    bootConfig.backupCount = kBootLogBackups;
    logOpen = OpenLogFile(BuildLogPath(true), bootConfig, logTrouble);

    g_msgTable.Init(messages.c_str());
    if (!logOpen) GoOnWithoutTheLog(logTrouble, argc, argv);

    PrepareConfigDir();
    QemServ& service = QemServ::Instance();
    service.SetManagementServer(&serveConnection);
    QemConfig& config = service.GetQemConfig();
    const CQXLoggerConfiguration runConfig = config.GetLogSettings();
    if (logOpen && !OpenLogFile(BuildLogPath(false), runConfig, logTrouble)) {
      // The daemon's failure goes to the boot log, which stays open.
      GoOnWithoutTheLog(logTrouble, argc, argv);
      logOpen = false;
    }
    if (!logOpen) CQXLogger::instance().SetLevel(runConfig.level);
    // A log setting that its key does not take is said once a start, by the
    // daemon's start (QemServ::OnInit); a command-line run tells its
    // terminal, so that the shared log does not repeat it at every run.
    if (!CNTService::RunsTheDaemon(argc, argv)) {
      for (const std::string& line : config.TakeLogSettingsWarnings()) {
        std::fprintf(stderr, "qem: warning: %s\n", line.c_str());
      }
    }

    std::string commandLine;
    for (int i = 0; i < argc && i < 2; ++i) commandLine += MaskedCommandWord(argv[i]) + " ";
    QEM_LOG(kLogInfo, commandLine);
    std::string os;
    GetOSVersion(os);
    QEM_LOG(kLogInfo, os);
    LogModuleVersions(GetProgramDir(), kModuleNames, kOwnModuleName);

    service.ProcessCmd(argc, const_cast<const char**>(argv));
  } catch (const Exception& e) {
    if (logOpen) QEM_LOG(kLogError, e.twhat());
    const auto* refused = dynamic_cast<const CommandLineError*>(&e);
    if (refused == nullptr && FailedForWantOfRoot()) {
      // One line that says what is wrong, not only what failed first.
      const std::string what = argc > 1 ? MaskedCommandWord(argv[1]) : "The daemon";
      std::fprintf(stderr, "qem: %s\n",
                   CQXMsg(g_msgTable, kMsgNeedsRoot, what, e.twhat())
                       .strOr(what + " needs root (run it as root): " + e.twhat())
                       .c_str());
    } else {
      std::fprintf(stderr, "qem: %s\n", e.twhat());
    }
    code = FailureCode(e.code());
  } catch (const std::exception& e) {
    if (logOpen) QEM_LOG(kLogError, e.what());
    std::fprintf(stderr, "qem: %s\n", e.what());
    code = -1;
  }
  return code;
}
