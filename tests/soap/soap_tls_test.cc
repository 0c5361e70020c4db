// TLS of the SOAP listener with a certificate made at test time, and the set-up's refusal of a
// wrong pass phrase.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../support/eventually.h"
#include "../support/occurrences.h"
#include "../support/other_user_socket.h"
#include "../support/scratch_dir.h"
#include "foundation/client_name_budget.h"
#include "platform/exception.h"
#include "platform/logger.h"
#include "soap/ssl_setup.h"
#include "soap_test_client.h"
#include "test_handlers.h"

namespace {

void FreeContext(struct soap* soap) {
  soap_destroy(soap);
  soap_end(soap);
  soap_free(soap);
}

class SoapTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    dir_ = std::filesystem::temp_directory_path() / ("qem_soap_tls_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -keyout " + (dir_ / "key.pem").string() +
                      " -out " + (dir_ / "cert.pem").string() +
                      " -passout pass:secret -subj /CN=localhost -days 1 >/dev/null 2>&1 && cat " +
                      (dir_ / "key.pem").string() + " " + (dir_ / "cert.pem").string() + " > " +
                      (dir_ / "server.pem").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  static std::string KeyFile() { return (dir_ / "server.pem").string(); }
  // A loopback listener that speaks TLS with the suite's key.
  static SoapSessionFactoryConfig TlsConfig() {
    SoapSessionFactoryConfig config = LoopbackConfig();
    config.use_ssl = true;
    config.key_file = KeyFile();
    config.key_password = "secret";
    return config;
  }
  static std::filesystem::path dir_;
};
std::filesystem::path SoapTlsTest::dir_;

// One request over TLS; returns the whole reply (empty on failure).
std::string TlsCall(uint16_t port, const std::string& body) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      std::string req = "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      SSL_write(ssl, req.data(), static_cast<int>(req.size()));
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    }
    SSL_free(ssl);
  }
  ::close(fd);
  SSL_CTX_free(ctx);
  return out;
}

TEST_F(SoapTlsTest, ServesOverTls) {
  SoapSessionFactory server(TlsConfig());
  server.Start();
  std::string reply = TlsCall(server.GetPort(), Envelope("<QEM:isUpdateRunning/>"));
  EXPECT_NE(reply.find("<QEM:isUpdateRunningResponse><updateRunning>false</updateRunning>"),
            std::string::npos)
      << reply;
  // A plain-text client gets no answer.
  RawSoapClient plain(server.GetPort());
  RawReply r = plain.Call(Envelope("<QEM:isUpdateRunning/>"));
  EXPECT_FALSE(r.ok && r.body.find("isUpdateRunningResponse") != std::string::npos);
  server.Stop(-1);
}

// Connections that hold every place in their handshake, saying nothing,
// are waiting ones: a newcomer takes the place of the one that waited
// longest, and is served.
TEST_F(SoapTlsTest, ConnectionsSilentInTheirHandshakeGiveTheirPlacesUp) {
  SoapSessionFactoryConfig config = TlsConfig();
  config.sessions = 4;
  config.reserved_for_root = 0;
  SoapSessionFactory server(config);
  server.Start();
  std::vector<std::unique_ptr<RawSoapClient>> silent;
  for (int i = 0; i < 4; ++i) {
    silent.push_back(std::make_unique<RawSoapClient>(server.GetPort()));
    ASSERT_TRUE(silent.back()->connected());
    // One after the other into their handshakes: the first waits longest.
    ASSERT_TRUE(testsupport::Eventually([&] { return server.GetWaitingConnections() == i + 1; }));
  }
  const std::string reply = TlsCall(server.GetPort(), Envelope("<QEM:isUpdateRunning/>"));
  EXPECT_NE(reply.find("<QEM:isUpdateRunningResponse>"), std::string::npos) << reply;
  EXPECT_TRUE(silent.front()->ClosedByPeer());
  server.Stop(-1);
}

// A client that fails its handshake again and again (a scanner, a client
// that speaks no TLS) earns one log line a minute, not one a connection;
// another client still gets a line of its own.
TEST_F(SoapTlsTest, FailedHandshakesOfOneClientAreLoggedOnceAMinute) {
  testsupport::TempDir logDir;
  CQXLogger::instance().Open(logDir.File("qem.log"), CQXLoggerConfiguration(kLogDebug));
  SoapSessionFactory server(TlsConfig());
  server.Start();
  // Each call returns once the listener has closed the connection, after
  // the failed handshake's line (if one was due) was written.
  for (int i = 0; i < 40; ++i)
    RawSoapClient(server.GetPort()).Call(Envelope("<QEM:cancelUpdate/>"));
  const bool other = testsupport::CanActAsOtherUsers();
  if (other) {
    RawSoapClient(server.GetPort(), "127.0.0.1", nullptr, testsupport::kNobody)
        .Call(Envelope("<QEM:cancelUpdate/>"));
  }
  server.Stop(-1);
  CQXLogger::instance().Close();
  const std::string log = testsupport::ReadAll(logDir.File("qem.log"));
  EXPECT_EQ(testsupport::Occurrences(log, "TLS handshake with"), other ? 2 : 1) << log;
  EXPECT_EQ(testsupport::Occurrences(log, "TLS handshake with 127.0.0.1 (uid " +
                                              std::to_string(::geteuid()) + ") failed"),
            1)
      << log;
}

// Clients of ever new users (or addresses) that each fail a handshake:
// the log names no more of them than the process's name budget allows,
// and one line counts the rest.
TEST_F(SoapTlsTest, FailedHandshakesOfManyClientsNameAtMostTheBudget) {
  if (!testsupport::CanActAsOtherUsers()) GTEST_SKIP() << "needs root to act as other users";
  testsupport::TempDir logDir;
  CQXLogger::instance().Open(logDir.File("qem.log"), CQXLoggerConfiguration(kLogDebug));
  SoapSessionFactory server(TlsConfig());
  server.Start();
  constexpr int kClients = ClientNameBudget::kNamesPerInterval + 20;
  for (uint32_t i = 0; i < kClients; ++i) {
    RawSoapClient(server.GetPort(), "127.0.0.1", nullptr, 300000 + i)
        .Call(Envelope("<QEM:cancelUpdate/>"));
  }
  server.Stop(-1);
  CQXLogger::instance().Close();
  const std::string log = testsupport::ReadAll(logDir.File("qem.log"));
  EXPECT_EQ(testsupport::Occurrences(log, "TLS handshake with 127.0.0.1 (uid 3000"),
            ClientNameBudget::kNamesPerInterval)
      << log;
  EXPECT_EQ(testsupport::Occurrences(log,
                                     "TLS handshake with other clients (not named one by "
                                     "one) failed"),
            1)
      << log;
}

TEST_F(SoapTlsTest, WrongPassPhraseOrMissingKeyFailsTheSetUp) {
  struct {
    std::string key;
    std::string pass;
  } cases[] = {{KeyFile(), "wrong"}, {(dir_ / "missing.pem").string(), "secret"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " / " + c.pass);
    struct soap* soap = soap_new();
    EXPECT_THROW(SetupSSLServer(soap, c.key, c.pass, "", false), Exception);
    FreeContext(soap);
    SoapSessionFactoryConfig config = LoopbackConfig();
    config.use_ssl = true;
    config.key_file = c.key;
    config.key_password = c.pass;
    EXPECT_THROW(SoapSessionFactory server(config), Exception);
  }
  struct soap* soap = soap_new();
  EXPECT_NO_THROW(SetupSSLServer(soap, KeyFile(), "secret", "", false));
  FreeContext(soap);
}

}  // namespace
