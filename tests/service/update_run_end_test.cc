// Tests of how an update run of the running daemon ends: one that fails on
// this machine (the HTTP root's file system full), and Ctrl-C or SIGTERM on
// the waiting "qem --get_updates" that asked for it. Real daemon, real
// update server and real SMTP server on loopback, a small tmpfs the test
// mounts for the HTTP root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../fixtures/fixture_server.h"
#include "../support/child_process.h"
#include "../support/eventually.h"
#include "../support/full_file_system.h"
#include "../support/smtp_server.h"
#include "platform/basic_xml_config.h"
#include "platform/event.h"
#include "program_fixture.h"

namespace {

using namespace programtest;
namespace fs = std::filesystem;

class UpdateRunEndTest : public DaemonTest {
 protected:
  void SelectProducts(const std::string& products) {
    std::string state = "<?xml version=\"1.0\"?>\n<MirrorConfig>";
    for (const char* name : {"plainfiles", "prodng", "prodidx"}) {
      if (products.find(name) != std::string::npos) {
        state += std::string("<product name=\"") + name + "\"/>";
      }
    }
    testsupport::WriteText(ConfigDir() + "/mirrorconfig.xml", state + "</MirrorConfig>\n");
  }

  // The mails that `smtp` received, all in one text.
  static std::string Mails(const SmtpServer& smtp) {
    std::string all;
    for (const std::string& mail : smtp.Mails()) all += mail;
    return all;
  }
};

// True while some process holds the update marker (a run is on).
bool MirrorMgrMarkerHeld() { return Event::Exists(439564237); }

// The HTTP root's file system full, before the run (the master index cannot
// be written) or while it runs (a product's file cannot): the command line's
// one line, the log's error line and the error mail name this machine and
// the system's own text, and no server is said to have failed or to be out
// of reach. Once there is room again the next run completes.
TEST_F(UpdateRunEndTest, AFullHttpRootIsReportedAsThisMachinesFailure) {
  const std::string www = root_ + "/www";
  const testsupport::FullFileSystem small(www, "1m");
  if (!small.mounted()) GTEST_SKIP() << small.why();
  const std::string mails = root_ + "/mails";
  fs::create_directories(mails);
  SmtpServer smtp(mails);
  FixtureServer updates;
  WriteDaemonConfig(updates.url());
  WriteMailConfig(smtp.port());
  {
    // No reserve: the file system itself refuses the write, as a full disk
    // does where no reserve is kept.
    BasicXmlConfig config(ConfigPath(), true);
    config.manual_set("qem.communication", "download_min_free_space", "0");
    config.saveToFile();
  }
  SelectProducts("plainfiles prodng");
  const pid_t daemon = StartDaemon();
  {
    const Reaper reaper{daemon};
    struct Case {
      const char* name;
      const char* fullAt;  // the request after which the file system is full; "" before the run
    };
    const Case cases[] = {
        {"full before the run", ""},
        {"full while a product's file comes", "/ng/prodng/bin/core.bin"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // A fresh generation each time, so that every run has files to fetch.
      updates.SetGeneration(c.fullAt[0] == 0 ? 2 : 1);
      updates.ClearLog();
      const size_t logBefore = Log().size();
      const std::string mailsBefore = Mails(smtp);
      pid_t filler = -1;
      if (c.fullAt[0] == 0) {
        ASSERT_TRUE(testsupport::FullFileSystem::Fill(www + "/filler"));
      } else {
        // The file is answered only well after the file system is full.
        updates.SetRules(std::string(R"([{"path":")") + (c.fullAt + 1) + R"(","delay_ms":2000}])");
        filler = fork();
        if (filler == 0) {
          // A run that ends before it asks for the file leaves the file
          // system as it is, and the test fails on its output.
          const bool asked =
              testsupport::Eventually([&] { return updates.CountRequests(c.fullAt) > 0; });
          _exit(asked && testsupport::FullFileSystem::Fill(www + "/filler") ? 0 : 1);
        }
      }
      const Result r = Run({"--get_updates"});
      if (filler > 0) {
        int status = 0;
        ASSERT_EQ(waitpid(filler, &status, 0), filler);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      }
      EXPECT_NE(r.status, 0);
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      for (const char* part :
           {"qem: Writing ", "failed on this machine", "No space left on device"}) {
        EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
      }
      EXPECT_EQ(r.err.find("failed with code"), std::string::npos) << r.err;

      ASSERT_TRUE(testsupport::Eventually([&] {
        return Mails(smtp).find("The update failed", mailsBefore.size()) != std::string::npos;
      })) << Log();
      const std::string mail = Mails(smtp).substr(mailsBefore.size());
      EXPECT_NE(mail.find("No space left on device"), std::string::npos) << mail;
      const std::string log = Log().substr(logBefore);
      for (const std::string& text : {mail, log}) {
        EXPECT_EQ(text.find("could be reached"), std::string::npos) << text;
        EXPECT_EQ(text.find("The update server " + updates.url()), std::string::npos) << text;
      }
      bool errorLine = false;
      std::istringstream lines(log);
      for (std::string line; std::getline(lines, line);) {
        errorLine = errorLine || (line.find("error") != std::string::npos &&
                                  line.find("failed on this machine") != std::string::npos &&
                                  line.find("No space left on device") != std::string::npos);
      }
      EXPECT_TRUE(errorLine) << log;

      updates.ClearRules();
      fs::remove(www + "/filler");
      const Result again = Run({"--get_updates"});
      EXPECT_EQ(again.status, 0) << again.err << Log();
    }
  }
}

// A link in the way of a download in the temp tree (one needs no mount):
// a failure on this machine as well, with nothing written through it.
TEST_F(UpdateRunEndTest, ALinkInTheWayIsThisMachinesFailureToo) {
  FixtureServer updates;
  WriteDaemonConfig(updates.url());
  SelectProducts("plainfiles");
  const pid_t daemon = StartDaemon();
  const Reaper reaper{daemon};
  const std::string elsewhere = root_ + "/elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(root_ + "/www/temp");
  fs::remove_all(root_ + "/www/temp/files");
  fs::create_directory_symlink(elsewhere, root_ + "/www/temp/files");
  const size_t logBefore = Log().size();
  const Result r = Run({"--get_updates"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  for (const char* part : {"qem: Writing ", "failed on this machine", "symbolic link"}) {
    EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(Log().find("could be reached", logBefore), std::string::npos) << Log();
}

// A server's failure keeps being reported as the server's, and the one
// line of the command line carries its cause: here every server an index
// product's index file lists refuses the product's file.
TEST_F(UpdateRunEndTest, AServerFailurePrintsTheServersCause) {
  FixtureServer updates;
  WriteDaemonConfig(updates.url());
  SelectProducts("prodidx");
  updates.SetRules(R"([{"path":"files/prodidx/*","status":404}])");
  const pid_t daemon = StartDaemon();
  const Reaper reaper{daemon};
  const Result r = Run({"--get_updates"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  for (const char* part : {"qem: None of the update servers could be reached",
                           "failed with code 7.", "The update server http://127.0.0.1:", "404"}) {
    EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n" << r.err;
  }
  EXPECT_EQ(r.err.find("on this machine"), std::string::npos) << r.err;
}

// A "qem --get_updates" started in the background with its standard error
// in `errPath`; its pid.
pid_t StartGetUpdates(const std::string& program, const std::string& errPath) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!freopen(errPath.c_str(), "w", stderr)) _exit(126);
    execl(program.c_str(), program.c_str(), "--get_updates", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

using testsupport::AwaitExit;

// Ctrl-C or SIGTERM on a "qem --get_updates" waiting for the daemon's run
// (stalled on the master index far beyond the test) cancels that run as
// cancelUpdate does: the invocation says so in one line and exits non-zero,
// the daemon's run has ended, and the next run is accepted and completes.
TEST_F(UpdateRunEndTest, ASignalOnAWaitingGetUpdatesCancelsTheRunItAskedFor) {
  FixtureServer updates;
  WriteDaemonConfig(updates.url());
  {
    BasicXmlConfig config(ConfigPath(), true);
    config.manual_set("qem.communication", "download_receive_timeout", "3600");
    config.saveToFile();
  }
  SelectProducts("plainfiles");
  const pid_t daemon = StartDaemon();
  const Reaper reaper{daemon};
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    updates.SetRules(R"([{"path":"idx/master.idx","delay_ms":600000}])");
    updates.ClearLog();
    const std::string errPath = root_ + "/get_updates.err";
    const pid_t run = StartGetUpdates(Program(), errPath);
    const Reaper runReaper{run};
    ASSERT_TRUE(testsupport::Eventually([&] {
      return updates.CountRequests("/idx/master.idx") > 0;
    })) << Log();
    ASSERT_TRUE(MirrorMgrMarkerHeld());
    kill(run, signal);
    const int status = AwaitExit(run);
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1) << "the invocation did not end";
    EXPECT_NE(status, 128 + signal) << "the signal ended the invocation unhandled";
    const std::string err = ReadAll(errPath);
    EXPECT_EQ(err, "qem: The update was cancelled.\n");
    EXPECT_TRUE(testsupport::Eventually([] { return !MirrorMgrMarkerHeld(); })) << Log();

    updates.ClearRules();
    const Result again = Run({"--get_updates"});
    EXPECT_EQ(again.status, 0) << again.err << Log();
  }
}

}  // namespace
