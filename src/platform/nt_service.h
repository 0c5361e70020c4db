// CNTService -- the service framework: runs a service in the foreground and
// serves the command words install, uninstall, start, stop and restart.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "platform/noncopyable.h"
#include "platform/unique_fd.h"

class ProcessHandle;

// A Linux daemon's shell (systemd unit, pid file), not a Windows service.
// ProcessCmd looks at the first argument:
//  - "install", "uninstall", "start", "stop", "restart" (also "--restart"):
//    the framework's commands. With systemd running, install enables the
//    unit (Type=notify) so that it starts at boot: the one the installation
//    laid out, or, without one, a unit it writes (PrepareUnitFile); the
//    others call systemctl and check its result. Without systemd, install
//    and uninstall refuse; start runs the
//    daemon in the background with a locked pid file and returns once it has
//    started; stop signals the daemon of the pid file and returns once its
//    process has ended and been collected (AwaitStopped); restart is stop
//    (when one runs) and then start. Restart refuses
//    a daemon that runs but was started neither way (its pid file marks it
//    "foreground", or see IsDaemonRunning): it could not be stopped, and a
//    second one could not bind its ports.
//  - no argument at all: the daemon runs in the foreground (what systemd
//    starts): OnInit, then Run with the running flag set. It holds the pid
//    file too, marked "foreground": "start" then refuses, and "stop" (which
//    stops only a daemon that "start" put in the background, or the systemd
//    unit) says that it runs in the foreground and how to stop it.
//  - anything else goes to HandleCommands, the derived argument handler.
// Every failure throws Exception, so the caller turns it into a non-zero
// exit status.
class CNTService : private noncopyable {
 public:
  // How the daemon of this process was started.
  enum class StartMode {
    kForeground,      // by hand, in the foreground: nobody can restart it
    kBackground,      // by "start" without systemd (pid file)
    kServiceManager,  // by systemd, as this service's unit
  };

  // `name` is the systemd unit name (without ".service") and the pid file's
  // name; `displayName` and `description` go into the unit file.
  // `dependencies` is kept for the derived classes and unused here.
  CNTService(const char* name, const char* displayName, const char* description,
             const char* dependencies);
  // Removes the pid file this process holds (a daemon that ends in order
  // leaves none behind).
  virtual ~CNTService();

  // The framework's own argument handler; true when it handled a word. The
  // framework words are taken by ProcessCmd before, so it answers false.
  virtual bool HandleCommands(unsigned long argc, const char** argv);

  // The commands (see above). Throw Exception on failure.
  virtual void Install(const char* programPath, const char* arguments, bool autoStart);
  virtual void Uninstall();
  virtual void Stop();
  virtual void Start(unsigned long argc, const char** argv);
  virtual void Restart(unsigned long argc, const char** argv);

  // How long a stop waits for the daemon to end: a running update ends
  // first. The unit's TimeoutStopSec, after which systemd kills it.
  static constexpr std::chrono::hours kStopTimeout{2};
  // How long a stop waits, once the daemon has ended, for its parent (init)
  // to collect it.
  static constexpr std::chrono::seconds kCollectWait{10};

  // Called before Run in the daemon; the default sets the running flag and
  // answers true. False ends the start with an error.
  virtual bool OnInit(unsigned long argc, const char** argv);
  // Clears the running flag.
  virtual void OnStop();
  // The daemon's body: start-up, the loop while CheckRun(), stop.
  virtual void Run() = 0;
  // Answers the running flag; a stop signal received meanwhile clears it
  // first. When the flag is clear, logs "Got service stop signal..." at
  // level 0.
  virtual bool CheckRun();

  // True when a daemon of this service runs on this machine, however it was
  // started. The framework cannot tell a foreground daemon by itself; the
  // default answers false.
  virtual bool IsDaemonRunning();

  // How this process's daemon was started (kForeground before it runs).
  StartMode GetStartMode() const { return startMode_; }
  // True when the daemon can be restarted ("restart" can stop it).
  bool CanRestart() const { return startMode_ != StartMode::kForeground; }
  // One line for the log: how the daemon was started and whether
  // "--restart" (and so a restart requested remotely) works for it.
  std::string DescribeStartMode() const;

  // Dispatches the command line as described above.
  void ProcessCmd(int argc, const char** argv);

  // True when the command line `argv` runs the daemon or starts it (no
  // argument, "start", "restart", "--restart"): what the daemon needs must
  // hold before such a run goes on.
  static bool RunsTheDaemon(int argc, const char* const* argv);

  // Notes the descriptors above 2 that the process began with (left open
  // by whoever started it), so that "start" closes them in the daemon it
  // puts in the background. Call first thing in main, before anything is
  // opened and before any thread starts.
  static void NoteInheritedDescriptors();

  // The handler of SIGINT and SIGTERM: only records that a stop was asked
  // for, and ends every hold at a test point (EndTestHolds), so that the
  // stop never waits for one (async-signal-safe).
  static void SignalHandler(int signal);

  // Tells the service manager (systemd's notify socket, or the parent of a
  // background start) that the start-up sequence is complete, and clears
  // the status NotifyStartWaiting gave. Safe to call when neither exists.
  void NotifyReady();

  // Shows the warning `line` to whoever starts the daemon, during the
  // start-up: the caller of a background start prints it; a daemon in the
  // foreground writes it to its standard error (under systemd: the
  // journal).
  void NotifyStartWarning(const std::string& line);

  // Tells systemd that the service is stopping (no effect without it).
  void NotifyStopping();

  // While the start-up waits: gives `status` to systemd as the service's
  // status and asks it to extend the start's time-out by `seconds` from now
  // (so the unit is not ended for taking long), and hands `status` to the
  // caller of a background start, who prints it (once per text; call it
  // again within `seconds`). Safe to call when neither exists.
  void NotifyStartWaiting(const std::string& status, int seconds);

  // True when systemd is the running init system (/run/systemd/system).
  static bool SystemdRunning();

  // The text of the unit file that "install" writes for `programPath`: the
  // installation's unit (data/qem.service.in) behind a first line that
  // marks it as written by "install".
  std::string BuildUnitText(const std::string& programPath) const;

  // Where the installation lays its unit out, looked for in this order
  // (below QEM_ROOT when set).
  static constexpr const char* kInstalledUnitDirs[] = {
      "/usr/local/lib/systemd/system", "/usr/lib/systemd/system", "/lib/systemd/system"};

  // Sees to it that systemd finds one unit of this service, and returns the
  // path of the one it uses. With the installation's unit there
  // (kInstalledUnitDirs), nothing is written, and a unit in
  // /etc/systemd/system that "install" wrote earlier (which would hide the
  // installation's) is removed; one the administrator wrote there stays and
  // is the one returned. Without the installation's unit, the unit for
  // `programPath` (BuildUnitText) is written to /etc/systemd/system, mode
  // 0644. Throws Exception when a file cannot be written or removed.
  std::string PrepareUnitFile(const std::string& programPath) const;

  // The pid file of a running daemon: GetRuntimeDir() + "/<name>.pid".
  std::string GetPidFilePath() const;
  // The pid of the daemon that holds the pid file: 0 when none does, -1 when
  // one does whose pid cannot be read yet.
  int GetRunningDaemonPid() const { return RunningPid(); }

  // Sets the running flag (the framework does it before Run).
  void SetRunning(bool on) { running_.store(on); }

  // True once SIGINT or SIGTERM reached SignalHandler: the stop is asked for,
  // though the running loop may not have seen it yet. Safe from any thread.
  static bool StopSignalled() { return stopSignal_.load() != 0; }

  const std::string& GetServiceName() const { return name_; }

 private:
  // Runs the daemon in this process: OnInit, running flag, Run.
  void RunForeground(unsigned long argc, const char** argv);
  // The pid of the daemon that holds the pid file lock; 0 when none, -1 when
  // one holds it but its pid cannot be read yet. With `foreground`, also
  // whether that daemon runs in the foreground.
  int RunningPid(bool* foreground = nullptr) const;
  // The pid file's name in the runtime directory.
  std::string PidFileName() const { return name_ + ".pid"; }
  // Checks the runtime directory (keyed_file::OpenRuntimeDir, which
  // creates it when missing) and opens the pid file in it, never through a
  // symbolic link; with `create` read-write and created when missing,
  // otherwise read-only (invalid when there is none). Throws Exception when
  // the directory is refused, the file cannot be opened, or it is not a
  // regular file with one link that belongs to this process's user.
  UniqueFd OpenPidFile(bool create) const;
  // Opens the pid file (OpenPidFile), locks it for this process's life and
  // writes the pid (marked when `foreground`). Throws Exception when
  // another daemon holds it or it cannot be opened or written. The
  // destructor removes it once taken; one refused is never this process's.
  void TakePidFile(bool foreground);
  // What "stop" and "start" say about a daemon in the foreground.
  std::string ForegroundText(int pid) const;
  // Waits, after the stop signal, until the process of `daemon` has ended
  // (at most kStopTimeout, or until Ctrl-C) and then until its parent has
  // collected it (at most kCollectWait), both divided by the test setting
  // kTestTimeDivisor. Throws Exception, one line naming the pid, when it has
  // not ended; says in one warning line on stderr (and in the log) that it
  // was not collected.
  void AwaitStopped(const ProcessHandle& daemon) const;
  // How often a stop looks again for the pid of a daemon that has locked
  // its pid file and not yet written its pid (every 10 ms).
  static constexpr int kPidWriteLooks = 500;
  // Runs systemctl with `args` and throws when it fails.
  void Systemctl(const std::string& verb) const;
  // True when systemd started this process as this service's unit.
  bool StartedBySystemd() const;
  // True when systemd runs this service's unit right now.
  bool UnitActive() const;
  // "<name>.service".
  std::string UnitFileName() const;
  // The unit that "install" writes: /etc/systemd/system/<name>.service.
  std::string WrittenUnitPath() const;
  // The installation's unit (see kInstalledUnitDirs), or "" when none is
  // there.
  std::string InstalledUnitPath() const;
  // The first line of a unit that "install" wrote.
  std::string WrittenUnitMark() const;
  // Removes the unit at WrittenUnitPath() when "install" wrote it: it
  // begins with WrittenUnitMark(), or is exactly what an earlier install
  // wrote for `programPath`. True when removed.
  bool RemoveWrittenUnit(const std::string& programPath) const;

  std::string name_;
  std::string displayName_;
  std::string description_;
  std::atomic<bool> running_{false};
  StartMode startMode_ = StartMode::kForeground;  // set before the daemon runs
  UniqueFd readyPipe_;  // write end towards the parent of a background start
  UniqueFd pidFileFd_;  // the locked pid file of the daemon of this process
  // The last status NotifyStartWaiting handed on.
  std::string waitingStatus_;

  static std::atomic<int> stopSignal_;  // set by SignalHandler
};
