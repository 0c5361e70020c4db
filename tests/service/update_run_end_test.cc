// Tests of how an update run of the running daemon ends: one that fails on
// this machine (the HTTP root's file system full), and Ctrl-C or SIGTERM on
// the waiting "qem --get_updates" that asked for it, before its publication
// and once the publication has begun. Real daemon, real update server and
// real SMTP server on loopback, a small tmpfs the test mounts for the HTTP
// root.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../fixtures/fixture_server.h"
#include "../soap/soap_test_client.h"
#include "../support/child_process.h"
#include "../support/eventually.h"
#include "../support/full_file_system.h"
#include "../support/occurrences.h"
#include "../support/smtp_server.h"
#include "../support/soap_reply.h"
#include "platform/basic_xml_config.h"
#include "platform/event.h"
#include "platform/unique_fd.h"
#include "program_fixture.h"

namespace {

using namespace programtest;
namespace fs = std::filesystem;
using testsupport::Element;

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

  // Writes the daemon's configuration for the update server `server`,
  // mailing every level to an SMTP server on loopback that this starts (its
  // mails kept below root_/mails) and returns.
  SmtpServer& ConfigureWithMail(const std::string& server) {
    fs::create_directories(root_ + "/mails");
    smtp_ = std::make_unique<SmtpServer>(root_ + "/mails");
    WriteDaemonConfig(server);
    WriteMailConfig(smtp_->port());
    return *smtp_;
  }

  // The mails that `smtp` received, all in one text.
  static std::string Mails(const SmtpServer& smtp) {
    std::string all;
    for (const std::string& mail : smtp.Mails()) all += mail;
    return all;
  }

 private:
  std::unique_ptr<SmtpServer> smtp_;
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
  FixtureServer updates;
  SmtpServer& smtp = ConfigureWithMail(updates.url());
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

// Environment variables a process is started with in addition.
using Environment = std::vector<std::pair<std::string, std::string>>;

// A "qem --get_updates" started in the background with its standard error
// in `errPath` (and its standard output in `errPath` + ".out") and `env`
// in its environment; its pid.
pid_t StartGetUpdates(const std::string& program, const std::string& errPath,
                      const Environment& env = {}) {
  const pid_t pid = fork();
  if (pid == 0) {
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    if (!freopen(errPath.c_str(), "w", stderr)) _exit(126);
    if (!freopen((errPath + ".out").c_str(), "w", stdout)) _exit(126);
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
    // Asked again and again while the invocation waited, told once.
    EXPECT_EQ(testsupport::Occurrences(Log(), "The update is already being cancelled."),
              signal == SIGINT ? 1 : 2)
        << Log();

    updates.ClearRules();
    const Result again = Run({"--get_updates"});
    EXPECT_EQ(again.status, 0) << again.err << Log();
  }
}

// The events the management sessions were sent from the moment a session
// of the daemon on `port` (collected on `asyncPort`) was opened: kind and
// first text of each, in order, from Collect.
class EventWatch {
 public:
  EventWatch(int port, int asyncPort) : collector_(static_cast<uint16_t>(asyncPort)) {
    RawSoapClient opener(static_cast<uint16_t>(port));
    session_ = Element(
        opener.Call(Envelope("<QEM:initialize2><strPassword></strPassword></QEM:initialize2>",
                             "<userData>ClientType=console</userData>"))
            .body,
        "sessionID");
    EXPECT_NE(session_, "<none>");
    Collect();  // the opening's own event: from now on the queue keeps them all
  }
  // The session's number, for requests of its own.
  const std::string& session() const { return session_; }
  // The events queued since the last collection (there is at least one).
  // One connection collects them all: the session ends with it.
  std::vector<std::pair<int, std::string>> Collect() {
    const std::string reply =
        collector_.Call(Envelope("<QEM:getAsyncData/>", "<userData>" + session_ + "</userData>"))
            .body;
    const std::vector<std::string> kinds = testsupport::Elements(reply, "m-asyncDataType");
    const std::vector<std::string> texts = testsupport::Elements(reply, "m-Param1");
    std::vector<std::pair<int, std::string>> out;
    for (size_t i = 0; i < kinds.size() && i < texts.size(); ++i) {
      out.emplace_back(std::stoi(kinds[i]), texts[i]);
    }
    return out;
  }

 private:
  RawSoapClient collector_;
  std::string session_;
};

// Ctrl-C on a waiting "qem --get_updates" once the run has begun its
// publication (held there by the test), in the daemon it was passed to and
// in the invocation's own process: the run completes, and the release tree,
// the invocation's one line and status, the log, the events and the mail
// all say so. The cancel, asked for again and again, is told once; the
// master index stays, so that the daemon's next run downloads nothing again.
TEST_F(UpdateRunEndTest, ACancelOnceThePublicationHasBegunComesTooLate) {
  FixtureServer updates;
  SmtpServer& smtp = ConfigureWithMail(updates.url());
  SelectProducts("plainfiles prodng");
  const std::string gate = root_ + "/publication.gate";
  const Environment paused = {{"QEM_TEST_PAUSE_POINT", "publish-staged"},
                              {"QEM_TEST_PAUSE_FILE", gate}};
  const std::string tooLate =
      "The cancel came too late: the update is already being published and will be completed.";
  for (const bool throughDaemon : {false, true}) {
    SCOPED_TRACE(throughDaemon ? "through the daemon" : "in the invocation");
    const int generation = throughDaemon ? 2 : 1;  // new files to publish each time
    updates.SetGeneration(generation);
    testsupport::WriteText(gate, "");
    fs::remove(gate + ".reached");
    const size_t logBefore = Log().size();
    const std::string mailsBefore = Mails(smtp);
    std::optional<Reaper> daemon;
    std::optional<EventWatch> events;
    if (throughDaemon) {
      daemon.emplace(StartDaemon(paused));
      events.emplace(soapPort_, soapAsyncPort_);
    }

    const std::string errPath = root_ + "/get_updates.err";
    const pid_t run = StartGetUpdates(Program(), errPath, throughDaemon ? Environment() : paused);
    const Reaper runReaper{run};
    ASSERT_TRUE(testsupport::Eventually([&] { return fs::exists(gate + ".reached"); })) << Log();
    kill(run, SIGINT);
    ASSERT_TRUE(testsupport::Eventually([&] {
      return Log().find(tooLate, logBefore) != std::string::npos;
    })) << Log();
    // The invocation goes on asking while it waits: let it ask a few times.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    fs::remove(gate);
    EXPECT_EQ(AwaitExit(run), 0);
    EXPECT_EQ(ReadAll(errPath + ".out"),
              "qem: The cancel came too late: the update was published.\n");
    EXPECT_EQ(ReadAll(errPath), "");

    for (const char* rel : {"files/plain/readme.txt", "files/plain/notes.txt",
                            "ng/prodng/bin/core.bin", "ng/prodng/product.idx", "idx/master.idx"}) {
      EXPECT_EQ(ReadAll(root_ + "/www/release/" + rel),
                ReadAll(updates.tree(generation) + "/" + rel))
          << rel;
    }
    EXPECT_TRUE(fs::exists(root_ + "/www/temp/idx/master.idx"));
    const std::string log = Log().substr(logBefore);
    EXPECT_EQ(testsupport::Occurrences(log, tooLate), 1) << log;
    for (const char* absent : {"The update is already being cancelled.",
                               "The update was cancelled.", "The update failed"}) {
      EXPECT_EQ(log.find(absent), std::string::npos) << absent << "\n" << log;
    }
    EXPECT_LT(log.find(tooLate), log.find("Update finished.")) << log;

    ASSERT_TRUE(testsupport::Eventually([&] {
      return Mails(smtp).find("new product updates were mirrored", mailsBefore.size()) !=
             std::string::npos;
    })) << Log();
    EXPECT_EQ(Mails(smtp).find("The update failed", mailsBefore.size()), std::string::npos)
        << Mails(smtp);
    if (!throughDaemon) continue;

    std::vector<std::pair<int, std::string>> told;
    for (const auto& event : events->Collect()) {
      if (event.first == 3 || event.first == 6 || event.first == 27) told.push_back(event);
    }
    EXPECT_EQ(told, (std::vector<std::pair<int, std::string>>{{3, tooLate}, {6, ""}}));
    // The next run finds the master index it has and fetches nothing else.
    updates.ClearLog();
    const Result again = Run({"--get_updates"});
    EXPECT_EQ(again.status, 0) << again.err;
    for (const auto& request : updates.Log()) EXPECT_EQ(request.path, "/idx/master.idx");
  }
}

// A mail server on 127.0.0.1 that takes one connection and never greets on
// it: a mail sent there holds its sender until Release.
class SilentMailServer {
 public:
  SilentMailServer() : listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    EXPECT_TRUE(bind(listener_.get(), raw, length) == 0 && listen(listener_.get(), 4) == 0 &&
                getsockname(listener_.get(), raw, &length) == 0);
    port_ = ntohs(address.sin_port);
  }
  int port() const { return port_; }
  // True once a sender has connected (within testsupport::kStateWait).
  bool AwaitSender() {
    pollfd ready{listener_.get(), POLLIN, 0};
    const auto wait = std::chrono::milliseconds(testsupport::kStateWait).count();
    if (poll(&ready, 1, static_cast<int>(wait)) != 1) return false;
    sender_ = UniqueFd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return sender_.valid();
  }
  // Ends the held mail, and refuses any later one at once.
  void Release() {
    sender_ = UniqueFd();
    listener_ = UniqueFd();
  }

 private:
  UniqueFd listener_;
  UniqueFd sender_;
  int port_ = 0;
};

// A stop waits for its update run to end; held up meanwhile (here by the
// run's failure mail, which a mail server that never greets holds), the
// daemon still answers. No request for another run is answered as made
// then: updateMirror, updateMirrorProduct and updateMirrorAsync get a
// fault saying that the service stops, a "qem --get_updates" passed to the
// daemon prints it and fails, and no second run begins.
TEST_F(UpdateRunEndTest, NoRunAskedForDuringAStopIsAnsweredAsMade) {
  FixtureServer updates;
  WriteDaemonConfig(updates.url());
  SilentMailServer mail;
  WriteMailConfig(mail.port());
  {
    BasicXmlConfig config(ConfigPath(), true);
    config.manual_set("qem.smtp", "smtp_level", "error");  // only the run's failure is mailed
    config.manual_set("qem.communication", "download_receive_timeout", "3600");
    config.saveToFile();
  }
  updates.SetRules(R"([{"path":"idx/master.idx","delay_ms":600000}])");
  SelectProducts("plainfiles");
  const pid_t daemon = StartDaemon();
  Reaper reaper{daemon};
  const EventWatch session(soapPort_, soapAsyncPort_);
  auto call = [&](const std::string& body) {
    const RawReply reply =
        RawSoapClient(static_cast<uint16_t>(soapPort_))
            .Call(Envelope(body, "<userData>" + session.session() + "</userData>"));
    return reply.ok ? reply.body : "<no reply>";
  };
  ASSERT_FALSE(testsupport::IsFault(call("<QEM:updateMirrorAsync/>")));
  ASSERT_TRUE(testsupport::Eventually([&] { return updates.CountRequests("/idx/master.idx") > 0; }))
      << Log();

  kill(daemon, SIGTERM);
  ASSERT_TRUE(mail.AwaitSender()) << Log();
  const std::string stopping = "The service is stopping.";
  for (const char* request : {"<QEM:updateMirror/>", "<QEM:updateMirrorAsync/>",
                              "<QEM:updateMirrorProduct><productName>plainfiles</productName></"
                              "QEM:updateMirrorProduct>"}) {
    SCOPED_TRACE(request);
    const std::string reply = call(request);
    EXPECT_EQ(testsupport::Fault(reply).first, stopping) << reply;
  }
  const Result passed = Run({"--get_updates"});
  EXPECT_EQ(passed.status, 255);
  EXPECT_EQ(passed.err, "qem: " + stopping + "\n");

  mail.Release();
  EXPECT_EQ(AwaitExit(daemon), 0) << Log();
  reaper.pid = 0;
  EXPECT_EQ(updates.CountRequests("/idx/master.idx"), 1);
}

}  // namespace
