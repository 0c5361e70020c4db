// CNTService -- foreground run, signals, and the service commands over
// systemd or a pid file.
#include "platform/nt_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/atomic_file_writer.h"
#include "platform/confined_tree.h"
#include "platform/crash_point.h"
#include "platform/exception.h"
#include "platform/file_io.h"
#include "platform/keyed_file.h"
#include "platform/logger.h"
#include "platform/process.h"
#include "platform/process_handle.h"
#include "platform/root_prefix.h"
#include "platform/sleep.h"
#include "platform/test_setting.h"

std::atomic<int> CNTService::stopSignal_{0};

namespace {

std::string ErrnoText() { return std::strerror(errno); }

// Written after the pid of a daemon that runs in the foreground.
constexpr const char* kForegroundMark = " foreground";

// Begins a line that a daemon in the background sends its starter before
// its word ("R" or "E..."): a notice the starter prints and waits on.
constexpr char kNoticeMark = 'N';

// Writes all of `text` to `fd`, ignoring failures (the reader treats a short
// message as a failed start).
void WriteAll(int fd, const std::string& text) { ::WriteAll(fd, text.data(), text.size()); }

// The absolute path of the running program.
std::string SelfPath() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) throw Exception("Cannot find the program's own path: " + ErrnoText());
  return std::string(buffer, static_cast<size_t>(n));
}

// A descriptor the process had when it began: its number and the file it
// was open on, so that a later descriptor of the same number is not taken
// for it.
struct InheritedDescriptor {
  int fd;
  dev_t device;
  ino_t inode;
};

// Filled by NoteInheritedDescriptors before any thread starts; read after.
std::vector<InheritedDescriptor>& Inherited() {
  static std::vector<InheritedDescriptor> descriptors;
  return descriptors;
}

// Closes the descriptors above 2 that the process began with and that are
// still open on the same file, except `keep`.
void CloseInheritedDescriptors(int keep) {
  for (const InheritedDescriptor& d : Inherited()) {
    struct stat st {};
    if (d.fd == keep || ::fstat(d.fd, &st) != 0) continue;
    if (st.st_dev == d.device && st.st_ino == d.inode) ::close(d.fd);
  }
  Inherited().clear();
}

// Sends one state line to systemd's notify socket when systemd started us.
void SendToSystemd(const std::string& message) {
  const char* socketPath = std::getenv("NOTIFY_SOCKET");
  if (socketPath == nullptr || *socketPath == '\0') return;
  const std::string path = socketPath;
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';  // abstract socket
  const UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return;
  ::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&address),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size()));
}

}  // namespace

CNTService::CNTService(const char* name, const char* displayName, const char* description,
                       const char* /*dependencies*/)
    : name_(name ? name : ""),
      displayName_(displayName ? displayName : ""),
      description_(description ? description : "") {}

CNTService::~CNTService() {
  if (!pidFileFd_.valid()) return;
  // Removed under the lock, so that no other start takes this file for its
  // own in between (see TakePidFile). Last of all, and silently: the
  // process is ending.
  try {
    const UniqueFd dir = keyed_file::OpenRuntimeDir(false);
    if (dir.valid()) keyed_file::RemoveOwnEntry(dir.get(), PidFileName(), pidFileFd_.get());
  } catch (const Exception&) {
    // A pid file left behind is no harm: nobody holds its lock.
  }
}

bool CNTService::HandleCommands(unsigned long /*argc*/, const char** /*argv*/) { return false; }

void CNTService::NoteInheritedDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;  // nothing to close later, which is no harm to the start
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    struct stat st {};
    if (fd <= 2 || fd == own || ::fstat(fd, &st) != 0) continue;
    Inherited().push_back({fd, st.st_dev, st.st_ino});
  }
  ::closedir(dir);
}

void CNTService::SignalHandler(int signal) {
  stopSignal_.store(signal);
  // A thread held at a test point would keep the stop waiting for it.
  EndTestHolds();
}

bool CNTService::OnInit(unsigned long /*argc*/, const char** /*argv*/) {
  running_.store(true);
  return true;
}

void CNTService::OnStop() { running_.store(false); }

bool CNTService::CheckRun() {
  if (stopSignal_.load() != 0 && running_.load()) OnStop();
  const bool running = running_.load();
  if (!running) QEM_LOG(kLogDebug, "Got service stop signal...");
  return running;
}

bool CNTService::SystemdRunning() {
  struct stat st {};
  return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

std::string CNTService::UnitFileName() const { return name_ + ".service"; }

std::string CNTService::WrittenUnitPath() const {
  return RootPath("/etc/systemd/system") + "/" + UnitFileName();
}

std::string CNTService::InstalledUnitPath() const {
  for (const char* dir : kInstalledUnitDirs) {
    const std::string path = RootPath(dir) + "/" + UnitFileName();
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  }
  return "";
}

std::string CNTService::WrittenUnitMark() const {
  return "# Written by \"" + name_ + " install\"; \"" + name_ + " uninstall\" removes it.\n";
}

bool CNTService::RemoveWrittenUnit(const std::string& programPath) const {
  const std::string path = WrittenUnitPath();
  std::ifstream file(path);
  if (!file) return false;
  std::ostringstream text;
  text << file.rdbuf();
  // A unit without the mark is the administrator's, unless it is exactly
  // what an earlier "install" wrote before units carried the mark.
  const std::string unit = text.str();
  const std::string mark = WrittenUnitMark();
  if (unit.compare(0, mark.size(), mark) != 0 &&
      unit != BuildUnitText(programPath).substr(mark.size())) {
    return false;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw Exception("Cannot remove the unit file " + path + ": " + ErrnoText());
  }
  return true;
}

std::string CNTService::PrepareUnitFile(const std::string& programPath) const {
  const std::string installed = InstalledUnitPath();
  if (!installed.empty()) {
    // A unit of the same name in /etc/systemd/system would hide the
    // installation's: one written by an earlier "install" goes.
    RemoveWrittenUnit(programPath);
    struct stat st {};
    return ::stat(WrittenUnitPath().c_str(), &st) == 0 ? WrittenUnitPath() : installed;
  }
  const std::string path = WrittenUnitPath();
  try {
    // The daemon-reload after it reads it: it must be whole, and stay so
    // across a crash.
    AtomicFileWriter::WriteFile(path, BuildUnitText(programPath), 0644);
  } catch (const Exception& e) {
    throw Exception("Cannot write the unit file " + path + ": " + e.twhat());
  }
  return path;
}

std::string CNTService::GetPidFilePath() const { return GetRuntimeDir() + "/" + PidFileName(); }

std::string CNTService::BuildUnitText(const std::string& programPath) const {
  std::ostringstream unit;
  unit << WrittenUnitMark() << "[Unit]\n"
       << "Description=" << displayName_ << (description_.empty() ? "" : " - ") << description_
       << "\n"
       << "Wants=network-online.target\n"
       << "After=network-online.target\n\n"
       << "[Service]\n"
       << "Type=notify\n"
       << "NotifyAccess=main\n"
       << "ExecStart=" << programPath << "\n"
       // A stop waits for a running update to end.
       << "TimeoutStopSec=" << kStopTimeout.count() << "h\n"
       << "KillMode=mixed\n"
       << "Restart=on-failure\n\n"
       << "[Install]\n"
       << "WantedBy=multi-user.target\n";
  return unit.str();
}

void CNTService::Systemctl(const std::string& verb) const {
  const int status = RunProcess({"systemctl", verb, UnitFileName()}, true);
  if (status != 0) {
    throw Exception("systemctl " + verb + " " + UnitFileName() + " failed (exit status " +
                    std::to_string(status) + ")");
  }
}

void CNTService::Install(const char* programPath, const char* /*arguments*/, bool autoStart) {
  if (!SystemdRunning()) {
    throw Exception("Cannot install " + name_ + ": systemd is not running on this machine");
  }
  const std::string program = programPath && *programPath ? programPath : SelfPath();
  const std::string unit = PrepareUnitFile(program);
  if (RunProcess({"systemctl", "daemon-reload"}, true) != 0) {
    throw Exception("systemctl daemon-reload failed");
  }
  if (autoStart) Systemctl("enable");
  std::printf("%s installed as %s%s\n", name_.c_str(), unit.c_str(),
              autoStart ? "; it starts at boot" : "");
}

void CNTService::Uninstall() {
  if (!SystemdRunning()) {
    throw Exception("Cannot uninstall " + name_ + ": systemd is not running on this machine");
  }
  // A unit that is not active or not enabled is no failure here.
  RunProcess({"systemctl", "stop", UnitFileName()}, true);
  Systemctl("disable");
  // The installation's unit stays for the next "install".
  RemoveWrittenUnit(SelfPath());
  if (RunProcess({"systemctl", "daemon-reload"}, true) != 0) {
    throw Exception("systemctl daemon-reload failed");
  }
}

UniqueFd CNTService::OpenPidFile(bool create) const {
  // The folder first: in a folder that someone else may write to, the pid
  // file could be anything they put there.
  const UniqueFd dir = keyed_file::OpenRuntimeDir(true);
  const std::string path = GetPidFilePath();
  // Never through a link, and without blocking or a terminal: what is there
  // is looked at before anything is written to it.
  const int flags = (create ? O_RDWR | O_CREAT : O_RDONLY) | O_NONBLOCK | O_NOCTTY;
  UniqueFd file(OpenBeneath(dir.get(), PidFileName(), flags, 0644));
  if (!file.valid()) {
    if (errno == ENOENT && !create) return file;
    throw Exception("Cannot open " + path + ": " + ErrnoText());
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) throw Exception("Cannot inspect " + path + ": " + ErrnoText());
  // A second name of another file (a hard link) must not be truncated as
  // ours, nor its text taken for a pid to signal. No name at all is a file
  // its daemon removed just now (TakePidFile opens the next one).
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1 || st.st_uid != ::geteuid()) {
    throw Exception("The pid file " + path +
                    " is not a plain file of this service's own (a link or another user's "
                    "file); remove it and try again");
  }
  return file;
}

int CNTService::RunningPid(bool* foreground) const {
  if (foreground != nullptr) *foreground = false;
  const UniqueFd file = OpenPidFile(false);
  if (!file.valid()) return 0;
  const int fd = file.get();
  int pid = 0;
  // The daemon holds an exclusive lock for its whole life; when a shared
  // lock can be taken, nobody runs (a stale file of a crash).
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    char buffer[64] = {};
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    if (n > 0) pid = std::atoi(buffer);
    if (pid <= 0) pid = -1;  // locked but still being written: someone runs
    if (foreground != nullptr) *foreground = std::strstr(buffer, kForegroundMark) != nullptr;
  }
  return pid;
}

void CNTService::TakePidFile(bool foreground) {
  // A daemon that ends removes its pid file while it still holds the lock:
  // a file locked after that has no name any more, and the one of the name
  // is taken instead.
  // The file becomes this process's (and so the destructor's to remove)
  // only once it is locked and still has its name: a copy refused here owns
  // nothing, and must not remove the running daemon's file as it ends.
  for (int attempt = 0;; ++attempt) {
    UniqueFd file = OpenPidFile(true);
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      const int pid = RunningPid();
      throw Exception("The service " + name_ + " is already running" +
                      (pid > 0 ? " (pid " + std::to_string(pid) + ")" : std::string()));
    }
    if (keyed_file::StillLinked(file.get())) {
      pidFileFd_ = std::move(file);
      break;
    }
    if (attempt == keyed_file::kMaxReopens) {
      throw Exception("Cannot take the pid file " + GetPidFilePath());
    }
  }
  const std::string text = std::to_string(::getpid()) + (foreground ? kForegroundMark : "") + "\n";
  if (::ftruncate(pidFileFd_.get(), 0) != 0 ||
      !::WriteAll(pidFileFd_.get(), text.data(), text.size())) {
    // A daemon without its pid in the file could never be stopped: "stop"
    // would wait for ever on the lock it holds. What a short write left
    // goes, so that nobody reads a wrong pid once the lock is gone.
    const std::string reason = ErrnoText();
    if (::ftruncate(pidFileFd_.get(), 0) != 0) {
      QEM_LOG(kLogWarning, "Cannot empty the pid file " << GetPidFilePath() << ": " << ErrnoText());
    }
    throw Exception("Cannot write the pid file " + GetPidFilePath() + ": " + reason);
  }
}

std::string CNTService::ForegroundText(int pid) const {
  const std::string number = std::to_string(pid);
  return "The service " + name_ + " runs in the foreground (pid " + number +
         "), started by hand or by another service manager; stop it there (Ctrl-C in its "
         "terminal, or that manager's stop command) or with: kill -TERM " +
         number;
}

void CNTService::Stop() {
  if (SystemdRunning()) {
    Systemctl("stop");
    // The unit is stopped; a daemon that still runs was not started by it.
    bool foreground = false;
    const int pid = RunningPid(&foreground);
    if (pid > 0) throw Exception(ForegroundText(pid));
    return;
  }
  bool foreground = false;
  int pid = RunningPid(&foreground);
  // A daemon that has just locked its pid file writes its pid next.
  for (int look = 0; pid == -1 && look < kPidWriteLooks; ++look) {
    Sleep(10);
    pid = RunningPid(&foreground);
  }
  if (pid == 0) throw Exception("The service " + name_ + " is not running");
  // Only a daemon that "start" put in the background is ours to stop: one in
  // the foreground belongs to its terminal or to another manager.
  if (foreground) throw Exception(ForegroundText(pid));
  if (pid < 0) {
    throw Exception("The service " + name_ + " has locked its pid file but written no pid into it");
  }
  const ProcessHandle daemon(pid);
  // Held while the pid file still names it, locked: the handle is the
  // daemon's, and no process that got the pid after it.
  if (const int now = RunningPid(); now != pid) {
    if (now == 0) return;  // it ended on its own meanwhile
    throw Exception("The service " + name_ + " (pid " + std::to_string(pid) +
                    ") was replaced by another daemon while it was being stopped");
  }
  if (const int err = daemon.Signal(SIGTERM); err != 0) {
    throw Exception("Cannot stop the service " + name_ + " (pid " + std::to_string(pid) +
                    "): " + std::strerror(err));
  }
  AwaitStopped(daemon);
}

void CNTService::AwaitStopped(const ProcessHandle& daemon) const {
  const std::string named = "The service " + name_ + " (pid " + std::to_string(daemon.pid()) + ")";
  // A stop waits for a running update to end, as long as the unit gives
  // systemd's stop; Ctrl-C ends the wait sooner.
  const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(kStopTimeout) /
                     TestTimeDivisor();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!daemon.AwaitEnd(std::chrono::milliseconds(100))) {
    if (StopSignalled()) {
      throw Exception(named + " is still stopping; this command no longer waits for it");
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      throw Exception(named + " has not ended within " + std::to_string(kStopTimeout.count()) +
                      " h of the stop signal; it still runs");
    }
  }
  // Its parent, which collects it, is init (or whichever process adopted
  // it): a script that looks for the process right after the stop would
  // still see it until then.
  const auto collected = std::chrono::duration_cast<std::chrono::milliseconds>(kCollectWait) /
                         TestTimeDivisor();
  if (daemon.AwaitGone(collected)) return;
  const std::string line =
      named + " has ended, but its parent process has not collected it within " +
      std::to_string(kCollectWait.count()) + " s: it stays in the process list until then";
  QEM_LOG(kLogWarning, line);
  std::fprintf(stderr, "%s: warning: %s\n", name_.c_str(), line.c_str());
}

void CNTService::Start(unsigned long argc, const char** argv) {
  if (SystemdRunning()) {
    Systemctl("start");
    return;
  }
  bool foreground = false;
  const int running = RunningPid(&foreground);
  if (running > 0 && foreground) throw Exception(ForegroundText(running));
  if (running != 0) throw Exception("The service " + name_ + " is already running");

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw Exception("Cannot start the service: " + ErrnoText());
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  const pid_t child = ::fork();
  if (child < 0) throw Exception("Cannot start the service: " + ErrnoText());
  if (child > 0) {
    // The invoking process: wait for the daemon's word.
    writeEnd.reset();
    int status = 0;
    ::waitpid(child, &status, 0);
    std::string answer;
    char buffer[512];
    for (;;) {
      const ssize_t n = ReadSome(readEnd.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
      // A notice is shown at once: the word may be long in coming.
      for (size_t end; !answer.empty() && answer[0] == kNoticeMark &&
                       (end = answer.find('\n')) != std::string::npos;) {
        std::printf("%s\n", answer.substr(1, end - 1).c_str());
        std::fflush(stdout);
        answer.erase(0, end + 1);
      }
    }
    if (answer == "R") return;
    if (answer.size() > 1 && answer[0] == 'E') {
      throw Exception("The service " + name_ + " did not start: " + answer.substr(1));
    }
    throw Exception("The service " + name_ + " did not start; see its log");
  }

  // The first child: a new session, and a second fork so that the daemon is
  // no session leader and never gets a terminal again.
  readEnd.reset();
  ::setsid();
  const pid_t daemon = ::fork();
  if (daemon != 0) _exit(daemon < 0 ? 1 : 0);

  ::umask(022);
  if (::chdir("/") != 0) _exit(1);
  UniqueFd null(::open("/dev/null", O_RDWR));
  if (null.valid()) {
    ::dup2(null.get(), 0);
    ::dup2(null.get(), 1);
    ::dup2(null.get(), 2);
    if (null.get() <= 2) null.release();  // it is one of the three now
  }
  // What the invoking shell left open (a pipe it waits on, a file of a
  // user's session) is neither the daemon's to keep nor to hand on.
  CloseInheritedDescriptors(writeEnd.get());
  readyPipe_ = std::move(writeEnd);
  startMode_ = StartMode::kBackground;
  try {
    TakePidFile(false);
    RunForeground(argc, argv);
  } catch (const std::exception& e) {
    if (readyPipe_.valid()) {
      WriteAll(readyPipe_.get(), std::string("E") + e.what());
      readyPipe_.reset();
    }
    throw;
  }
}

bool CNTService::IsDaemonRunning() { return false; }

bool CNTService::StartedBySystemd() const {
  if (!SystemdRunning()) return false;
  // systemd puts every process of a unit into the unit's control group.
  std::ifstream cgroups("/proc/self/cgroup");
  // Built in two steps: GCC 12 at -O3 reads `"/" + std::string&&` as an
  // overlapping copy (a false -Wrestrict).
  std::string unit = "/";
  unit += UnitFileName();
  std::string line;
  while (std::getline(cgroups, line)) {
    if (line.size() >= unit.size() &&
        line.compare(line.size() - unit.size(), unit.size(), unit) == 0) {
      return true;
    }
  }
  return false;
}

bool CNTService::UnitActive() const {
  return RunProcess({"systemctl", "is-active", "--quiet", UnitFileName()}, true) == 0;
}

std::string CNTService::DescribeStartMode() const {
  switch (startMode_) {
    case StartMode::kBackground:
      return "Started by \"" + name_ + " start\" (pid file " + GetPidFilePath() +
             "): --restart and a remote restart stop and start it";
    case StartMode::kServiceManager:
      return "Started by the service manager as " + name_ +
             ".service: --restart and a remote restart go through it";
    case StartMode::kForeground:
      break;
  }
  return "Started in the foreground: --restart and a remote restart are refused; stop this "
         "process and start it again, or start the service with \"" +
         name_ + " start\"";
}

void CNTService::Restart(unsigned long argc, const char** argv) {
  // A daemon that runs but was started neither by "start" nor by the
  // service manager cannot be stopped from here, and a second one would
  // die on its ports.
  // `pid`: the daemon's from the pid file, 0 when it holds none.
  auto refuseForeground = [this](int pid) {
    const std::string text =
        pid > 0 ? ForegroundText(pid) + "; it cannot be restarted from here: start it again there"
                : "The service " + name_ +
                      " runs in the foreground (not started by \"start\" or the service "
                      "manager) and cannot be restarted: stop it where it runs and start "
                      "it again";
    QEM_LOG(kLogWarning, "Restart refused: " << text);
    throw Exception(text);
  };
  if (SystemdRunning()) {
    if (!UnitActive() && IsDaemonRunning()) refuseForeground(0);
    QEM_LOG(kLogInfo, "Restarting " << name_ << ".service through the service manager");
    Systemctl("restart");
    return;
  }
  bool foreground = false;
  const int pid = RunningPid(&foreground);
  if (pid != 0 && !foreground) {
    QEM_LOG(kLogInfo,
            "Restarting the service " << name_ << " started by \"start\" (pid " << pid << ")");
    Stop();
  } else if (foreground || IsDaemonRunning()) {
    refuseForeground(pid > 0 ? pid : 0);
  }
  Start(argc, argv);
}

void CNTService::NotifyReady() {
  if (readyPipe_.valid()) {
    WriteAll(readyPipe_.get(), "R");
    readyPipe_.reset();
  }
  // A status the start-up set while it waited is over now.
  SendToSystemd(waitingStatus_.empty() ? "READY=1" : "READY=1\nSTATUS=");
}

void CNTService::NotifyStartWarning(const std::string& line) {
  const std::string shown = name_ + ": " + line;
  if (readyPipe_.valid()) {
    WriteAll(readyPipe_.get(), kNoticeMark + shown + "\n");
  } else {
    std::fprintf(stderr, "%s\n", shown.c_str());
  }
}

void CNTService::NotifyStopping() { SendToSystemd("STOPPING=1"); }

void CNTService::NotifyStartWaiting(const std::string& status, int seconds) {
  SendToSystemd("STATUS=" + status + "\nEXTEND_TIMEOUT_USEC=" +
                std::to_string(static_cast<long long>(seconds) * 1000000));
  if (status == waitingStatus_) return;
  waitingStatus_ = status;
  if (readyPipe_.valid()) WriteAll(readyPipe_.get(), kNoticeMark + status + "\n");
}

void CNTService::RunForeground(unsigned long argc, const char** argv) {
  if (startMode_ == StartMode::kForeground && StartedBySystemd()) {
    startMode_ = StartMode::kServiceManager;
  }
  if (!OnInit(argc, argv)) throw Exception("The service " + name_ + " could not be initialised");
  running_.store(true);
  Run();
}

bool CNTService::RunsTheDaemon(int argc, const char* const* argv) {
  if (argc <= 1) return true;
  const std::string word = argv[1];
  return word == "start" || word == "restart" || word == "--restart";
}

void CNTService::ProcessCmd(int argc, const char** argv) {
  const unsigned long count = argc > 0 ? static_cast<unsigned long>(argc) : 0;
  if (count <= 1) {
    // The same modes as the background run, whatever the invoking shell's
    // umask: no file of the daemon may become writable by others.
    ::umask(022);
    // The pid file marks a daemon in the foreground too, so that "start"
    // does not start a second one and "stop" can say how to stop it.
    TakePidFile(true);
    RunForeground(count, argv);
    return;
  }
  const std::string word = argv[1];
  if (word == "install") {
    Install(nullptr, nullptr, true);
  } else if (word == "uninstall") {
    Uninstall();
  } else if (word == "start") {
    Start(count, argv);
  } else if (word == "stop") {
    Stop();
  } else if (word == "restart" || word == "--restart") {
    Restart(count, argv);
  } else {
    HandleCommands(count, argv);
  }
}
