// Tests of the update library against the fixture update server on loopback:
// downloads, faults, retries, time-outs, aborts, proxies, keep-alive and
// product-file sessions.
#include "updatelib/update_lib.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../fixtures/fixture_server.h"
#include "../support/eventually.h"
#include "../support/free_port.h"
#include "../support/full_file_system.h"
#include "../support/open_descriptors.h"
#include "../support/scratch_dir.h"
#include "foundation/md5.h"
#include "platform/file_util.h"
#include "platform/xml_tree.h"
#include "updatelib/http_fetcher.h"
#include "updatelib/update_messages.h"
#include "updatelib/update_session.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers hold freed memory back and find leaks themselves.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  testsupport::WriteText(path, text);
}

// Every entry below `dir`, relative, sorted.
std::set<std::string> ListTree(const std::string& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.insert(fs::relative(e.path(), dir).string());
  }
  return out;
}

// What the callbacks saw, and how they should answer.
struct Recorder {
  struct Message {
    int level;
    int number;
    std::vector<std::string> params;
  };
  std::vector<Message> messages;
  int starts = 0;
  int chunks = 0;
  int dones = 0;
  int serverAsks = 0;
  int64_t lastTotal = 0;     // total of the last progress report
  int64_t doneBytes = -1;    // transferred bytes the done callback saw
  std::string doneMd5;       // the digest the done callback saw
  bool progressGrew = true;  // transferred never went down within a transfer
  int64_t lastTransferred = 0;
  std::vector<std::string> offeredServers;  // handed out by the server callback
  std::atomic<bool> abort{false};
  Clock::time_point abortSeen{};

  int Count(int number) const {
    int n = 0;
    for (const auto& m : messages) n += m.number == number ? 1 : 0;
    return n;
  }
  std::string AllText() const {
    std::string all;
    for (const auto& m : messages) {
      for (const auto& p : m.params) all += p + "\n";
    }
    return all;
  }
};

int LogCb(int level, void* user, int number, const void*, const char* const* params) {
  Recorder::Message m{level, number, {}};
  for (int i = 0; params[i]; ++i) m.params.emplace_back(params[i]);
  static_cast<Recorder*>(user)->messages.push_back(m);
  return 0;
}
int ServerCb(void* user, char* buffer, size_t size) {
  auto* r = static_cast<Recorder*>(user);
  ++r->serverAsks;
  std::string next;
  if (!r->offeredServers.empty()) {
    next = r->offeredServers.front();
    r->offeredServers.erase(r->offeredServers.begin());
  }
  snprintf(buffer, size, "%s", next.c_str());
  return 0;
}
int FileCb(const UpdateFileInfo*, void* user) {
  ++static_cast<Recorder*>(user)->starts;
  return 0;
}
int ChunkCb(const UpdateFileInfo* info, void* user) {
  auto* r = static_cast<Recorder*>(user);
  ++r->chunks;
  if (info->transferred < r->lastTransferred) r->progressGrew = false;
  r->lastTransferred = info->transferred;
  r->lastTotal = info->total;
  if (r->abort) {
    if (r->abortSeen == Clock::time_point{}) r->abortSeen = Clock::now();
    return -1;
  }
  return 0;
}
int DoneCb(const UpdateFileInfo* info, void* user) {
  ++static_cast<Recorder*>(user)->dones;
  static_cast<Recorder*>(user)->doneBytes = info->transferred;
  static_cast<Recorder*>(user)->doneMd5 = info->md5 ? info->md5 : "(null)";
  return 0;
}

// One library session with short time-outs; `adjust` changes the settings.
class Session {
 public:
  explicit Session(const std::function<void(UpdateData&)>& adjust = nullptr) {
    EXPECT_EQ(UpdateInit(), 0);
    UpdateDataInit(&data_);
    data_.retries = 0;
    data_.retryWait = 50;
    data_.connectTimeout = 2000;
    data_.receiveTimeout = 2000;
    data_.userAgent = "qem-test/1.0";
    data_.user = &rec;
    if (adjust) adjust(data_);
    UpdateCallbacks callbacks{&LogCb, &ServerCb, &FileCb, &ChunkCb, &DoneCb, nullptr};
    rc_ = UpdateSessionInit(&handle_, &callbacks, &data_);
  }
  ~Session() {
    UpdateSessionClearEx(handle_, 0);
    UpdateSessionUninit(&handle_);
    UpdateDataUninit(&data_);
    UpdateUninit();
  }
  int initResult() const { return rc_; }
  int Download(const std::vector<std::string>& servers, const std::string& remote,
               const std::string& local) {
    const char* list[4] = {nullptr, nullptr, nullptr, nullptr};
    for (size_t i = 0; i < servers.size() && i < 4; ++i) list[i] = servers[i].c_str();
    return UpdateSessionDownloadFileEx(handle_, list, remote.c_str(), local.c_str());
  }
  UpdateSessionHandle handle() { return handle_; }
  Recorder rec;

 private:
  UpdateData data_{};
  UpdateSessionHandle handle_ = nullptr;
  int rc_ = -1;
};

class UpdateLibTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new FixtureServer(2); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    server_->ClearRules();
    server_->ClearLog();
    server_->SetGeneration(1);
  }

  FixtureServer& server() { return *server_; }
  std::string Local(const std::string& rel) const { return dir_ + "/" + rel; }
  std::string Served(const std::string& rel, int generation = 1) const {
    return ReadFile(server_->tree(generation) + "/" + rel);
  }

  static FixtureServer* server_;
  testsupport::TempDir scratch_;
  const std::string dir_ = scratch_.path();
};
FixtureServer* UpdateLibTest::server_ = nullptr;

TEST_F(UpdateLibTest, FetchesAFileWithUserAgentAndCallbacks) {
  Session s;
  ASSERT_EQ(s.initResult(), 0);
  const std::string local = Local("sub/dir/master.idx");
  const auto before = fs::file_time_type::clock::now();
  ASSERT_EQ(s.Download({server().url()}, "idx/master.idx", local), 0);
  EXPECT_EQ(ReadFile(local), Served("idx/master.idx"));
  // Publication compares times: the file carries the local write time.
  EXPECT_GE(fs::last_write_time(local) + std::chrono::seconds(1), before);
  EXPECT_EQ(s.rec.starts, 1);
  EXPECT_EQ(s.rec.dones, 1);
  // The digest of what was written, so the caller need not read it again.
  EXPECT_EQ(s.rec.doneMd5, GetFileMD5Hex(local.c_str()));
  const auto log = server().Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/idx/master.idx");
  EXPECT_EQ(log[0].agent, "qem-test/1.0");
  EXPECT_EQ(ListTree(dir_ + "/sub/dir"), std::set<std::string>{"master.idx"});
}

// A caller that compares nothing asks for no digest: none is computed or
// reported, and the file is written all the same.
TEST_F(UpdateLibTest, NoDigestIsReportedWhenNoneIsAskedFor) {
  Session s([](UpdateData& data) { data.reportDigests = false; });
  ASSERT_EQ(s.Download({server().url()}, "idx/master.idx", Local("master.idx")), 0);
  EXPECT_EQ(ReadFile(Local("master.idx")), Served("idx/master.idx"));
  EXPECT_EQ(s.rec.dones, 1);
  EXPECT_EQ(s.rec.doneMd5, "(null)");
}

TEST_F(UpdateLibTest, ProgressReportsSizesWhileAThrottledFileArrives) {
  server().SetRules(R"([{"path":"files/big/*","throttle_bps":600000}])");
  Session s;
  ASSERT_EQ(s.Download({server().url()}, "files/big/blob.bin", Local("blob.bin")), 0);
  EXPECT_EQ(ReadFile(Local("blob.bin")), Served("files/big/blob.bin"));
  EXPECT_GE(s.rec.chunks, 2);
  EXPECT_TRUE(s.rec.progressGrew);
  EXPECT_EQ(s.rec.lastTotal, 256 * 1024);
  EXPECT_EQ(s.rec.doneBytes, 256 * 1024);
}

// Faults with their result and the number of requests the library makes.
struct FaultCase {
  const char* name;
  std::string rules;
  int retries;
  int expected;
  int requests;
};

TEST_F(UpdateLibTest, FaultsRetriesAndTheirResults) {
  const std::string path = "files/plain/readme.txt";
  const std::vector<FaultCase> cases = {
      {"404 is not retried", R"([{"path":"files/*","status":404}])", 3, kUpdateErrHttpStatus, 1},
      {"403 is not retried", R"([{"path":"files/*","status":403}])", 3, kUpdateErrHttpStatus, 1},
      {"500 then success", R"([{"path":"files/*","status":500,"count":2}])", 2, 0, 3},
      {"500 beyond the retries", R"([{"path":"files/*","status":500}])", 2, kUpdateErrHttpStatus,
       3},
      {"503 without retries", R"([{"path":"files/*","status":503}])", 0, kUpdateErrHttpStatus, 1},
      {"reset then success", R"([{"path":"files/*","reset":true,"count":1}])", 1, 0, 2},
      {"short body then success", R"([{"path":"files/*","short":true,"count":1}])", 1, 0, 2},
      {"short body always", R"([{"path":"files/*","short":true}])", 2, kUpdateErrShortBody, 3},
      {"redirect to ftp refused", R"([{"path":"files/*","redirect":"ftp://127.0.0.1/x"}])", 3,
       kUpdateErrScheme, 1},
      {"redirect to file refused",
       R"([{"path":"files/*","redirect":"file:///etc/passwd","status":301}])", 3, kUpdateErrScheme,
       1},
      {"redirect on the same scheme followed",
       R"([{"path":"files/plain/readme.txt","redirect":"/files/plain/notes.txt"}])", 0, 0, 2},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    server().SetRules(c.rules);
    server().ClearLog();
    const std::string local = Local("plain/readme.txt");
    WriteFile(local, "previous content");
    Session s([&](UpdateData& d) {
      d.retries = c.retries;
      d.retryWait = 10;
    });
    EXPECT_EQ(s.Download({server().url()}, path, local), c.expected);
    EXPECT_EQ(static_cast<int>(server().Log().size()), c.requests);
    if (c.expected == 0) {
      const std::string served = std::string(c.name).find("redirect") != std::string::npos
                                     ? Served("files/plain/notes.txt")
                                     : Served(path);
      EXPECT_EQ(ReadFile(local), served);
    } else {
      // A failed download leaves the previous file and nothing else.
      EXPECT_EQ(ReadFile(local), "previous content");
      EXPECT_EQ(s.rec.dones, 0);
    }
    EXPECT_EQ(ListTree(Local("plain")), std::set<std::string>{"readme.txt"});
  }
}

TEST_F(UpdateLibTest, RetriesWaitTheConfiguredTimeEachTime) {
  server().SetRules(R"([{"path":"idx/*","status":502}])");
  Session s([](UpdateData& d) {
    d.retries = 2;
    d.retryWait = 300;
  });
  const auto start = Clock::now();
  EXPECT_EQ(s.Download({server().url()}, "idx/master.idx", Local("m.idx")), kUpdateErrHttpStatus);
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(server().CountRequests("/idx/master.idx"), 3);
  EXPECT_EQ(s.rec.Count(kUpdMsgRetry), 2);
  EXPECT_EQ(s.rec.Count(kUpdMsgFailed), 1);
  EXPECT_GE(elapsed, std::chrono::milliseconds(600));
  EXPECT_LT(elapsed, std::chrono::milliseconds(10000));
  EXPECT_FALSE(fs::exists(Local("m.idx")));
}

TEST_F(UpdateLibTest, StallEndsAtTheReceiveTimeout) {
  server().SetRules(R"([{"path":"files/big/*","stall_ms":20000}])");
  WriteFile(Local("blob.bin"), "old");
  Session s([](UpdateData& d) { d.receiveTimeout = 500; });
  const auto start = Clock::now();
  EXPECT_EQ(s.Download({server().url()}, "files/big/blob.bin", Local("blob.bin")),
            kUpdateErrTimeout);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(10000));  // not at the stall's end
  EXPECT_EQ(ReadFile(Local("blob.bin")), "old");
  EXPECT_EQ(ListTree(dir_), std::set<std::string>{"blob.bin"});
  // Progress kept coming while nothing arrived.
  EXPECT_GE(s.rec.chunks, 2);
}

// A body with no listed size ends at its bound, and no download takes its
// file system below the reserve: either fails at once (no retry, as the
// same server would send the same), with a line naming the file and the
// bound, and leaves the previous file and nothing else.
TEST_F(UpdateLibTest, EndlessBodyEndsAtItsBound) {
  const int64_t free = FreeBytesAt(dir_);
  ASSERT_GT(free, 0);
  struct Case {
    const char* name;
    std::function<void(UpdateData&)> adjust;
    const char* status;  // of the answer
    int expected;
    std::string bound;  // in the failure line
  };
  const std::vector<Case> cases = {
      {"size bound", [](UpdateData& d) { d.maxFileBytes = 256 * 1024; }, "200", kUpdateErrTooLarge,
       "longer than 262144 bytes"},
      // A reserve beyond what is free stops the first write.
      {"free-space reserve", [free](UpdateData& d) { d.minFreeBytes = free + (64 << 20); }, "200",
       kUpdateErrLocalFile, "less than " + std::to_string(free + (64 << 20)) + " bytes free"},
      // An error page is read and dropped, not for ever.
      {"error page", [](UpdateData&) {}, "404", kUpdateErrHttpStatus,
       "body longer than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server().SetRules(std::string(R"([{"path":"files/plain/notes.txt","endless":true,"status":)") +
                      c.status + "}]");
    server().ClearLog();
    const std::string local = Local("plain/notes.txt");
    WriteFile(local, "previous content");
    Session s([&](UpdateData& d) {
      d.retries = 2;
      c.adjust(d);
    });
    EXPECT_EQ(s.Download({server().url()}, "files/plain/notes.txt", local), c.expected);
    EXPECT_EQ(server().CountRequests("/files/plain/notes.txt"), 1);
    const std::string said = s.rec.AllText();
    EXPECT_NE(said.find("notes.txt"), std::string::npos) << said;
    EXPECT_NE(said.find(c.bound), std::string::npos) << said;
    EXPECT_EQ(ReadFile(local), "previous content");
    EXPECT_EQ(ListTree(Local("plain")), std::set<std::string>{"notes.txt"});
  }
}

// Files each far below the MiB between two looks at the free space, one
// after the other into one folder, stop where the next would take the file
// system below the reserve: the room a look found counts down with every
// file written.
TEST_F(UpdateLibTest, SmallFilesTogetherStopAtTheFreeSpaceReserve) {
  const std::string folder = Local("small");
  const testsupport::FullFileSystem small(folder, "8m");
  if (!small.mounted()) GTEST_SKIP() << small.why();
  const int64_t fileBytes = 256 * 1024;  // files/big/blob.bin
  // Room for five of them above the reserve, not for six.
  const int64_t reserve = FreeBytesAt(folder) - 6 * fileBytes + 1;
  Session s([&](UpdateData& d) { d.minFreeBytes = reserve; });
  int fetched = 0;
  int rc = 0;
  while (fetched < 10) {
    rc = s.Download({server().url()}, "files/big/blob.bin",
                    folder + "/b" + std::to_string(fetched) + ".bin");
    if (rc != 0) break;
    ++fetched;
  }
  EXPECT_EQ(rc, kUpdateErrLocalFile);
  EXPECT_EQ(fetched, 5);
  EXPECT_GE(FreeBytesAt(folder), reserve);
  EXPECT_NE(s.rec.AllText().find("less than " + std::to_string(reserve) + " bytes free"),
            std::string::npos);
  EXPECT_EQ(ListTree(folder).size(), 5u);
}

// A file that trickles in, a few bytes a second, never trips the stall
// time-out; the minimum rate ends it as timed out within its window.
TEST_F(UpdateLibTest, TricklingFileEndsAtTheMinimumRate) {
  // Announced as 2000 bytes: 40 s without the check, so a fault fails the
  // test rather than holding it.
  server().SetRules(R"([{"path":"files/big/*","trickle_bps":50,"announce":2000}])");
  Session s([](UpdateData& d) {
    d.minRate = 1000;
    d.minRateTime = 1000;
  });
  const auto start = Clock::now();
  EXPECT_EQ(s.Download({server().url()}, "files/big/blob.bin", Local("blob.bin")),
            kUpdateErrTimeout);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  EXPECT_NE(s.rec.AllText().find("too slow"), std::string::npos) << s.rec.AllText();
  EXPECT_EQ(ListTree(dir_), std::set<std::string>{});
}

// Bytes a server sends beyond an answer's announced length, at once or a
// moment later, never become the next answer: the next file comes whole,
// without a failure or a retry, on a fresh connection.
TEST_F(UpdateLibTest, BytesPastAnAnswerCostNoOtherFile) {
  const struct {
    const char* name;
    const char* rules;
  } cases[] = {
      {"100 bytes", R"([{"path":"files/plain/readme.txt","excess":100}])"},
      {"1 MiB", R"([{"path":"files/plain/readme.txt","excess":1048576}])"},
      {"100 bytes late",
       R"([{"path":"files/plain/readme.txt","excess":100,"excess_delay_ms":300}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().SetRules(c.rules);
    server().ClearLog();
    Session s;
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(s.Download({server().url()}, "files/plain/readme.txt", Local("readme.txt")), 0);
      ASSERT_EQ(s.Download({server().url()}, "files/plain/notes.txt", Local("notes.txt")), 0);
    }
    EXPECT_EQ(ReadFile(Local("readme.txt")), Served("files/plain/readme.txt"));
    EXPECT_EQ(ReadFile(Local("notes.txt")), Served("files/plain/notes.txt"));
    EXPECT_EQ(s.rec.Count(kUpdMsgRetry), 0);
    EXPECT_EQ(s.rec.Count(kUpdMsgFailed), 0);
    // No answer to the next file was taken from a connection after bytes
    // past an answer: each of the three downloads of notes.txt had exactly
    // one request on a connection that had carried no readme.txt before it
    // (a first one may have gone out on the old connection before the
    // surplus arrived, got it as its answer and gone out again on a fresh
    // one). The server logs each connection's requests in their order, but
    // those of two connections in the order its threads got to them, and a
    // request of an earlier case that waited behind its surplus may come
    // after the log was cleared: its connection is older than this case's
    // first, a readme.txt on a new session's connection.
    const auto log = server().Log();
    const auto serial = [](const std::string& connection) {
      return std::stoul(connection.substr(connection.find('#') + 1));
    };
    unsigned long first = ULONG_MAX;
    for (const auto& request : log) {
      if (request.path == "/files/plain/readme.txt")
        first = std::min(first, serial(request.connection));
    }
    std::set<std::string> overrun;
    int clean = 0;
    for (const auto& request : log) {
      if (serial(request.connection) < first) continue;
      if (request.path == "/files/plain/readme.txt") overrun.insert(request.connection);
      if (request.path == "/files/plain/notes.txt" && overrun.count(request.connection) == 0) {
        ++clean;
      }
    }
    EXPECT_EQ(clean, 3) << [&] {
      std::string all;
      for (const auto& r : log) all += "\n" + r.path + " " + r.connection;
      return all;
    }();
  }
}

// A whole answer that a server writes on a kept connection after the
// answer asked for, and that arrived before the next request is due, is
// never read as that request's answer: the connection is dropped before the
// request goes out, and the next file comes whole on a fresh one.
TEST_F(UpdateLibTest, KeptConnectionWithBytesWaitingIsNotUsed) {
  server().SetRules(R"([{"path":"files/plain/readme.txt","stray_ms":300,"count":1}])");
  Session s;
  ASSERT_EQ(s.Download({server().url()}, "files/plain/readme.txt", Local("readme.txt")), 0);
  // The stray answer is on its way once the server has written it: loopback
  // hands it over within the write.
  std::string strayConnection;
  ASSERT_TRUE(testsupport::Eventually([&] {
    for (const auto& request : server().Log()) {
      if (request.method == "STRAY") strayConnection = request.connection;
    }
    return !strayConnection.empty();
  }));
  ASSERT_EQ(s.Download({server().url()}, "files/plain/notes.txt", Local("notes.txt")), 0);
  EXPECT_EQ(ReadFile(Local("readme.txt")), Served("files/plain/readme.txt"));
  EXPECT_EQ(ReadFile(Local("notes.txt")), Served("files/plain/notes.txt"));
  EXPECT_EQ(s.rec.Count(kUpdMsgRetry), 0);
  for (const auto& request : server().Log()) {
    if (request.path == "/files/plain/notes.txt") {
      EXPECT_NE(request.connection, strayConnection);
    }
  }
}

// An answer whose header or trailer lines never end, together or one line
// alone, fails the file at once with a line that names the file and the
// bound (not "Out of memory"), without a retry, and leaves the previous file.
TEST_F(UpdateLibTest, EndlessHeaderOrTrailerEndsAtItsBound) {
  const std::string bound = "header and trailer lines longer than " +
                            std::to_string(HttpFetcher::kMaxHeaderBytes) + " bytes together";
  const struct {
    const char* rule;
    std::string said;
  } cases[] = {
      {R"("endless_trailer":"lines")", bound},
      {R"("endless_header":"lines")", bound},
      {R"("endless_header":"interim")", bound},
      {R"("endless_trailer":"line")", "a trailer line longer than"},
      {R"("endless_header":"line")", "a header line longer than 102400 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    server().SetRules(std::string(R"([{"path":"files/plain/notes.txt",)") + c.rule + "}]");
    server().ClearLog();
    const std::string local = Local("plain/notes.txt");
    WriteFile(local, "previous content");
    Session s([](UpdateData& d) { d.retries = 2; });
    EXPECT_EQ(s.Download({server().url()}, "files/plain/notes.txt", local), kUpdateErrTooLarge);
    EXPECT_EQ(server().CountRequests("/files/plain/notes.txt"), 1);
    ASSERT_EQ(s.rec.Count(kUpdMsgFailed), 1);
    for (const auto& m : s.rec.messages) {
      if (m.number != kUpdMsgFailed) continue;
      EXPECT_EQ(m.params.at(0), "files/plain/notes.txt");
      EXPECT_NE(m.params.at(2).find(c.said), std::string::npos) << m.params.at(2);
    }
    EXPECT_EQ(s.rec.AllText().find("memory"), std::string::npos) << s.rec.AllText();
    EXPECT_EQ(ReadFile(local), "previous content");
    EXPECT_EQ(ListTree(Local("plain")), std::set<std::string>{"notes.txt"});
  }
}

TEST_F(UpdateLibTest, CallbackAbortsAStalledTransferAtOnce) {
  server().SetRules(R"([{"path":"files/big/*","stall_ms":20000}])");
  WriteFile(Local("blob.bin"), "old");
  Session s([](UpdateData& d) { d.receiveTimeout = 30000; });
  Clock::time_point requested;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    requested = Clock::now();
    s.rec.abort = true;
  });
  const int rc = s.Download({server().url()}, "files/big/blob.bin", Local("blob.bin"));
  const auto ended = Clock::now();
  canceller.join();
  EXPECT_EQ(rc, kUpdateErrAborted);
  EXPECT_LT(ended - requested, std::chrono::seconds(10));  // not at the stall's end
  EXPECT_EQ(ReadFile(Local("blob.bin")), "old");
  EXPECT_EQ(ListTree(dir_), std::set<std::string>{"blob.bin"});
  EXPECT_EQ(server().CountRequests("/files/big/blob.bin"), 1);  // an abort is never retried
}

TEST_F(UpdateLibTest, CallbackAbortsDuringTheWaitBeforeARetry) {
  server().SetRules(R"([{"path":"idx/*","status":500}])");
  Session s([](UpdateData& d) {
    d.retries = 5;
    d.retryWait = 20000;
  });
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    s.rec.abort = true;
  });
  const auto start = Clock::now();
  EXPECT_EQ(s.Download({server().url()}, "idx/master.idx", Local("m.idx")), kUpdateErrAborted);
  canceller.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));  // not after the wait of 20 s
  EXPECT_EQ(server().CountRequests("/idx/master.idx"), 1);
}

TEST_F(UpdateLibTest, UnsafePathsAreRefusedWithNothingWritten) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../outside.txt", "x"},
      {"files/../../outside.txt", "x"},
      {"files//plain/readme.txt", "x"},
      {"files\\plain\\readme.txt", "x"},
      {"files/./plain/readme.txt", "x"},
      {std::string("files/pl\x01"
                   "ain"),
       "x"},
      {"files/plain/", "x"},
      {"", "x"},
      {"c:/files/plain/readme.txt", "x"},
      {"files/plain/readme.txt", "sub/../../outside.txt"},
  };
  for (const auto& [remote, local] : cases) {
    SCOPED_TRACE(remote + " -> " + local);
    Session s;
    EXPECT_EQ(s.Download({server().url()}, remote, Local(local)), kUpdateErrUnsafePath);
    EXPECT_EQ(s.rec.Count(kUpdMsgUnsafePath), 1);
    // Message parameters never carry control characters.
    for (const auto& m : s.rec.messages) {
      for (const auto& p : m.params) {
        for (char c : p) EXPECT_GE(static_cast<unsigned char>(c), 0x20);
      }
    }
  }
  EXPECT_TRUE(server().Log().empty());
  EXPECT_TRUE(ListTree(dir_).empty());
  EXPECT_FALSE(fs::exists(fs::path(dir_).parent_path() / "outside.txt"));
}

TEST_F(UpdateLibTest, FailsOverAlongTheListAndAsksForMoreServers) {
  // A port nobody listens on: connection refused at once.
  const std::string dead = "http://127.0.0.1:1";
  {
    Session s;
    EXPECT_EQ(s.Download({dead, server().url(1)}, "idx/master.idx", Local("a.idx")), 0);
    EXPECT_EQ(s.rec.Count(kUpdMsgNextServer), 1);
    EXPECT_EQ(server().Log().at(0).server, 1);
  }
  {
    Session s;
    s.rec.offeredServers = {server().url(0)};
    EXPECT_EQ(s.Download({dead}, "idx/master.idx", Local("b.idx")), 0);
    EXPECT_EQ(s.rec.serverAsks, 1);
  }
  {
    Session s;  // the callback has nothing more to offer
    EXPECT_EQ(s.Download({dead}, "idx/master.idx", Local("c.idx")), kUpdateErrConnect);
    EXPECT_EQ(s.rec.serverAsks, 1);
    EXPECT_EQ(s.rec.Count(kUpdMsgNoServer), 1);
  }
  {
    Session s;  // only http and https servers
    EXPECT_EQ(s.Download({"ftp://127.0.0.1/"}, "idx/master.idx", Local("d.idx")), kUpdateErrScheme);
  }
  EXPECT_EQ(ListTree(dir_), (std::set<std::string>{"a.idx", "b.idx"}));
}

TEST_F(UpdateLibTest, OneConnectionServesTheWholeSession) {
  Session s;
  for (int i = 0; i < 20; ++i) {
    const std::string remote = i % 2 ? "files/plain/notes.txt" : "idx/master.idx";
    ASSERT_EQ(s.Download({server().url()}, remote, Local('f' + std::to_string(i))), 0);
  }
  std::set<std::string> connections;
  for (const auto& r : server().Log()) connections.insert(r.connection);
  EXPECT_EQ(server().Log().size(), 20u);
  EXPECT_EQ(connections.size(), 1u);
}

TEST_F(UpdateLibTest, SessionsWithTheSameSettingsShareOneConnection) {
  // One session per file, as the plain-file products run them: the
  // connection outlives each session. Other settings never share it.
  for (int i = 0; i < 5; ++i) {
    Session s([](UpdateData& d) { d.userAgent = "qem-test/shared"; });
    ASSERT_EQ(s.Download({server().url()}, "idx/master.idx", Local("m" + std::to_string(i))), 0);
  }
  {
    Session other([](UpdateData& d) { d.userAgent = "qem-test/other"; });
    ASSERT_EQ(other.Download({server().url()}, "idx/master.idx", Local("o")), 0);
  }
  std::set<std::string> shared;
  std::set<std::string> other;
  for (const auto& r : server().Log()) {
    (r.agent == "qem-test/shared" ? shared : other).insert(r.connection);
  }
  EXPECT_EQ(server().Log().size(), 6u);
  EXPECT_EQ(shared.size(), 1u);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(shared.count(*other.begin()), 0u);
}

long RssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

TEST_F(UpdateLibTest, NoDescriptorOrMemoryGrowthOverAThousandDownloads) {
  auto run = [&](int sessions, int perSession) {
    for (int i = 0; i < sessions; ++i) {
      Session s;
      for (int j = 0; j < perSession; ++j) {
        ASSERT_EQ(s.Download({server().url()}, "files/plain/notes.txt", Local("n.txt")), 0);
      }
    }
  };
  run(2, 10);  // warm up caches and libcurl's one-time state
  const size_t fds = testsupport::OpenDescriptors();
  const long rss = RssKb();
  run(10, 100);
  EXPECT_EQ(testsupport::OpenDescriptors(), fds);
  if (!kSanitized) {
    EXPECT_LT(RssKb() - rss, 16 * 1024);
  }
  EXPECT_EQ(ListTree(dir_), std::set<std::string>{"n.txt"});
}

// Debian's tinyproxy on loopback with basic authentication.
class Tinyproxy {
 public:
  Tinyproxy(const std::string& dir, const std::string& user, const std::string& password) {
    port_ = testsupport::FreePort();
    const std::string conf = dir + "/tinyproxy.conf";
    testsupport::WriteText(conf, "Port " + std::to_string(port_) +
                                     "\nListen 127.0.0.1\nTimeout 30\n"
                                     "MaxClients 20\nAllow 127.0.0.1\nLogLevel Critical\n"
                                     "BasicAuth " +
                                     user + " " + password + "\n");
    std::vector<std::string> args = {"/usr/bin/tinyproxy", "-d", "-c", conf};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Ready when it accepts connections.
    testsupport::Eventually([this] {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port_));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      close(fd);
      return up;
    });
  }
  ~Tinyproxy() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST_F(UpdateLibTest, ProxyWithAuthenticationKeepsItsPasswordSecret) {
  if (!fs::exists("/usr/bin/tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
  const std::string password = "s3cret-Pw";
  Tinyproxy proxy(dir_, "mirror", password);
  {
    Session s([&](UpdateData& d) {
      d.proxyHost = "127.0.0.1";
      d.proxyPort = proxy.port();
      d.proxyUser = "mirror";
      d.proxyPassword = password.c_str();
      d.verbose = true;
    });
    ASSERT_EQ(s.Download({server().url()}, "idx/master.idx", Local("via-proxy.idx")), 0);
    EXPECT_EQ(ReadFile(Local("via-proxy.idx")), Served("idx/master.idx"));
    EXPECT_EQ(server().CountRequests("/idx/master.idx"), 1);
    EXPECT_EQ(s.rec.AllText().find(password), std::string::npos);
  }
  server().ClearLog();
  {
    Session s([&](UpdateData& d) {
      d.proxyHost = "127.0.0.1";
      d.proxyPort = proxy.port();
      d.proxyUser = "mirror";
      d.proxyPassword = "wrong";
      d.retries = 2;
    });
    EXPECT_EQ(s.Download({server().url()}, "idx/master.idx", Local("refused.idx")),
              kUpdateErrHttpStatus);
    EXPECT_EQ(server().CountRequests("/idx/master.idx"), 0);
    EXPECT_EQ(s.rec.Count(kUpdMsgRetry), 0);  // 407 is a 4xx: no retry
    EXPECT_FALSE(fs::exists(Local("refused.idx")));
  }
}

// The proxy as the failures name it: the host and port libcurl connects to,
// never a user name or password written into the proxy's address.
TEST(UpdateProxyNameTest, NamesTheHostAndPortConnectedTo) {
  struct Case {
    const char* host;
    int port;
    const char* name;
  };
  const Case cases[] = {
      {nullptr, 3128, ""},
      {"", 3128, ""},
      {"127.0.0.1", 47729, "127.0.0.1:47729"},
      {"proxy.lan", 0, "proxy.lan:1080"},
      {"proxy.lan:3128", 0, "proxy.lan:3128"},
      // The port in the address wins over the separate one, as in libcurl.
      {"proxy.lan:3128", 8080, "proxy.lan:3128"},
      {"http://proxy.lan:3128/", 0, "proxy.lan:3128"},
      {"https://proxy.lan", 0, "proxy.lan:443"},
      {"http://user:s3cret@proxy.lan:3128", 0, "proxy.lan:3128"},
      {"user:s3cret@proxy.lan", 3128, "proxy.lan:3128"},
      {"[2001:db8::8]", 3128, "[2001:db8::8]:3128"},
      // No host[:port]: named as written, less the credentials.
      {"http://user:s3cret@bad host", 0, "bad host"},
      {"http://user:s3cret@/", 0, "http:///"},
      {"bad\nhost", 0, "bad?host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host != nullptr ? c.host : "(null)");
    EXPECT_EQ(UpdateProxyName(c.host, c.port), c.name);
  }
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old, had_ = true;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST_F(UpdateLibTest, EnvironmentProxyIsIgnoredUnlessAsked) {
  const std::string deadProxy = "http://127.0.0.1:1";
  ScopedEnv a("http_proxy", deadProxy), b("HTTP_PROXY", deadProxy), c("ALL_PROXY", deadProxy),
      d("no_proxy", ""), e("NO_PROXY", "");
  {
    Session s;
    EXPECT_EQ(s.Download({server().url()}, "idx/master.idx", Local("direct.idx")), 0);
  }
  {
    // The same environment does take effect when the settings allow it, so
    // the success above is not an accident of the environment.
    Session s([](UpdateData& dd) { dd.useEnvironmentProxy = true; });
    EXPECT_EQ(s.Download({server().url()}, "idx/master.idx", Local("env.idx")), kUpdateErrConnect);
  }
  EXPECT_EQ(server().CountRequests("/idx/master.idx"), 1);
}

TEST_F(UpdateLibTest, HttpsVerifiesThePeerAndNeverFallsBackToHttp) {
  const std::string cert = dir_ + "/cert.pem";
  const std::string key = dir_ + "/key.pem";
  const std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
      " -addext subjectAltName=IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "openssl cannot make a certificate";
  FixtureServer tls(1, cert, key);
  {
    Session s;  // a self-signed certificate is no trusted peer
    EXPECT_EQ(s.Download({tls.url()}, "idx/master.idx", Local("tls/a.idx")), kUpdateErrTls);
    EXPECT_FALSE(fs::exists(Local("tls/a.idx")));
  }
  {
    Session s([](UpdateData& d) { d.insecureTls = true; });
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(s.Download({tls.url()}, "idx/master.idx", Local("tls/b.idx")), 0);
    }
    EXPECT_EQ(ReadFile(Local("tls/b.idx")), ReadFile(tls.tree() + "/idx/master.idx"));
    // What TLS itself sends after the handshake is no answer waiting: the
    // connection is kept for every file.
    std::set<std::string> connections;
    for (const auto& r : tls.Log()) connections.insert(r.connection);
    EXPECT_EQ(connections.size(), 1u);
  }
  {
    // A redirect from https down to http is refused.
    tls.SetRules(R"([{"path":"idx/*","redirect":")" + server().url() + R"(/idx/master.idx"}])");
    Session s([](UpdateData& d) { d.insecureTls = true; });
    EXPECT_EQ(s.Download({tls.url()}, "idx/master.idx", Local("tls/c.idx")), kUpdateErrScheme);
    EXPECT_EQ(s.rec.Count(kUpdMsgRedirectRefused), 1);
    EXPECT_TRUE(server().Log().empty());
  }
}

TEST_F(UpdateLibTest, SessionNeedsTheLibraryInitialised) {
  UpdateData data;
  UpdateDataInit(&data);
  UpdateSessionHandle handle = nullptr;
  EXPECT_EQ(UpdateSessionInit(&handle, nullptr, &data), kUpdateErrNotInitialised);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(UpdateDataInit(nullptr), kUpdateErrArgument);
}

// --- Product-file sessions ------------------------------------------------

// Version of module `module`, file `file` in a returned file list.
std::string VersionIn(const BasicXmlTree& tree, const std::string& module,
                      const std::string& file) {
  for (const auto& m : tree.getRoot()->getChildren()) {
    if (m->getName() != "module" || m->getAttribute("NAME") != module) continue;
    for (const auto& f : m->getChildren()) {
      const BasicXmlElement* name = f->findChild("name");
      const BasicXmlElement* version = f->findChild("version");
      if (name && version && name->getAttribute("value") == file) {
        return version->hasAttribute("value") ? version->getAttribute("value") : version->getText();
      }
    }
  }
  return "<none>";
}

struct UnitResult {
  int check = -1;
  bool upToDate = false;
  int download = -1;
  std::unique_ptr<BasicXmlTree> tree;
};

class ProductSessionTest : public UpdateLibTest {
 protected:
  // Settings of the kind-1 unit "ng/prodng/product.idx" or the kind-2 unit.
  std::function<void(UpdateData&)> Kind1() {
    serverBase_ = server().url() + "/ng";
    localDir_ = Local("temp/ng");
    return [this](UpdateData& d) {
      d.infoFileMode = kUpdateProductFile;
      d.localDir = d.localDirSecond = localDir_.c_str();
      d.masterIndexPath = "/idx/master.idx";
      d.productServerPath = serverBase_.c_str();
      d.productFilePath = "/prodng/product.idx";
    };
  }
  std::function<void(UpdateData&)> Kind2() {
    serverBase_ = server().url();
    localDir_ = Local("temp");
    return [this](UpdateData& d) {
      d.infoFileMode = kUpdateProductInfoFile;
      d.localDir = d.localDirSecond = localDir_.c_str();
      d.server = serverBase_.c_str();
      d.productInfoFile = "nginfo/prodinfo/productinfo.xml";
      d.updateRoot = "nginfo/prodinfo/files";
    };
  }
  UnitResult Run(const std::function<void(UpdateData&)>& settings, bool download = true) {
    Session s(settings);
    UnitResult r;
    BasicXmlTree* tree = nullptr;
    r.check = UpdateSessionCheckForFiles(s.handle(), &tree, &r.upToDate);
    r.tree.reset(tree);
    if (r.check == 0 && !r.upToDate && download) {
      r.download = UpdateSessionDownloadFiles(s.handle(), tree);
    }
    UpdateSessionClear(s.handle());
    return r;
  }

  std::string serverBase_;
  std::string localDir_;
};

TEST_F(ProductSessionTest, ProductFileUnitIsFetchedOnceThenUpToDate) {
  const auto kind1 = Kind1();
  UnitResult first = Run(kind1);
  ASSERT_EQ(first.check, 0);
  EXPECT_FALSE(first.upToDate);
  EXPECT_EQ(first.download, 0);
  ASSERT_TRUE(first.tree);
  EXPECT_EQ(VersionIn(*first.tree, "core", "core.bin"), "2.1.0");
  EXPECT_EQ(VersionIn(*first.tree, "data", "defs.dat"), "1.0");
  EXPECT_EQ(ReadFile(Local("temp/ng/prodng/bin/core.bin")), Served("ng/prodng/bin/core.bin"));
  EXPECT_EQ(ReadFile(Local("temp/ng/prodng/product.idx")), Served("ng/prodng/product.idx"));

  server().ClearLog();
  UnitResult second = Run(kind1);
  EXPECT_EQ(second.check, 0);
  EXPECT_TRUE(second.upToDate);
  EXPECT_EQ(server().Log().size(), 1u);  // only the product file

  // The next generation changes core.bin only.
  server().SetGeneration(2);
  server().ClearLog();
  UnitResult third = Run(kind1);
  EXPECT_FALSE(third.upToDate);
  EXPECT_EQ(third.download, 0);
  EXPECT_EQ(VersionIn(*third.tree, "core", "core.bin"), "2.2.0");
  EXPECT_EQ(server().CountRequests("/ng/prodng/bin/core.bin"), 1);
  EXPECT_EQ(server().CountRequests("/ng/prodng/data/defs.dat"), 0);
  EXPECT_EQ(ReadFile(Local("temp/ng/prodng/bin/core.bin")), Served("ng/prodng/bin/core.bin", 2));
}

TEST_F(ProductSessionTest, ProductInformationUnitIsFetchedOnceThenUpToDate) {
  const auto kind2 = Kind2();
  UnitResult first = Run(kind2);
  ASSERT_EQ(first.check, 0);
  EXPECT_FALSE(first.upToDate);
  EXPECT_EQ(first.download, 0);
  EXPECT_EQ(VersionIn(*first.tree, "app", "main.bin"), "3.1");
  EXPECT_EQ(ReadFile(Local("temp/nginfo/prodinfo/files/app/main.bin")),
            Served("nginfo/prodinfo/files/app/main.bin"));
  server().ClearLog();
  UnitResult second = Run(kind2);
  EXPECT_TRUE(second.upToDate);
  EXPECT_EQ(server().Log().size(), 1u);
}

TEST_F(ProductSessionTest, DamagedListsAndFilesFailAndKeepTheOldCopy) {
  const auto kind1 = Kind1();
  ASSERT_EQ(Run(kind1).download, 0);
  const std::string core = Local("temp/ng/prodng/bin/core.bin");
  const std::string good = ReadFile(core);
  server().SetGeneration(2);
  struct Case {
    const char* name;
    std::string rules;
    int check;
    int download;
  };
  const std::vector<Case> cases = {
      {"flipped byte in a listed file", R"([{"path":"ng/prodng/bin/*","flip":-1}])", 0,
       kUpdateErrDigest},
      {"short listed file", R"([{"path":"ng/prodng/bin/*","short":true}])", 0, kUpdateErrShortBody},
      {"bad checksum line", R"([{"path":"ng/prodng/product.idx","bad_checksum":true}])",
       kUpdateErrFormat, -1},
      {"bad line", R"([{"path":"ng/prodng/product.idx","bad_line":true}])", kUpdateErrFormat, -1},
      {"missing keys", R"([{"path":"ng/prodng/product.idx","missing_keys":["MD5"]}])",
       kUpdateErrFormat, -1},
      {"product file missing", R"([{"path":"ng/prodng/product.idx","status":404}])",
       kUpdateErrHttpStatus, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server().SetRules(c.rules);
    UnitResult r = Run(kind1);
    EXPECT_EQ(r.check, c.check);
    EXPECT_EQ(r.download, c.download);
    if (c.check != 0) {
      EXPECT_FALSE(r.tree);
    }
    EXPECT_EQ(ReadFile(core), good);
  }
  // The stored product file is still the first generation's, so the unit is
  // not reported up to date while its files are old.
  server().ClearRules();
  UnitResult r = Run(kind1, false);
  EXPECT_FALSE(r.upToDate);
  EXPECT_EQ(ListTree(Local("temp/ng/prodng/bin")), std::set<std::string>{"core.bin"});
}

TEST_F(ProductSessionTest, DownloadWithoutACheckIsRefused) {
  Session s(Kind1());
  BasicXmlTree tree("filelist");
  EXPECT_EQ(UpdateSessionDownloadFiles(s.handle(), &tree), kUpdateErrNoFileList);
  EXPECT_EQ(UpdateSessionDownloadFiles(s.handle(), nullptr), kUpdateErrArgument);
}

}  // namespace
