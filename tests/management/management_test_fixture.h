// ManagementTest -- the fixture of the management handler tests: a SOAP
// listener on loopback with the handlers' connection callback, in a process
// that holds the service object, the mirror manager and the sample
// catalogue. Requests go out as raw SOAP, so tests see the answers as a
// management server gets them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "../mirror/engine_test_env.h"
#include "../soap/soap_test_client.h"
#include "../support/soap_reply.h"
#include "foundation/qem_async_handler.h"
#include "foundation/qem_config.h"
#include "management/management_session.h"
#include "mirror/mirror_mgr.h"
#include "service/qem_serv.h"
#include "soap/soap_session_factory.h"

class ManagementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    enginetest::Root();
    enginetest::UseScratchSettingsOnce(Config());
    QemConfig& config = Config();
    config.SetTestMode(false);
    config.manual_set("qem", "general", "password_hash", "");
    config.manual_set("qem", "scheduler", "enable", "false");
    config.manual_set("qem", "communication", "http_server_port", "18080");
    config.manual_set("qem", "communication", "http_server_port_test", "18081");
    QemServ::Instance().SetMailSenderForTest([](const std::string&, MailLevel) {});
    config.saveToFile();
    std::filesystem::remove(StatePath());
    std::filesystem::remove(ReleaseStatePath());
    QemServ::Instance().SetMirrorMgr(std::make_unique<MirrorMgr>(QemServ::Instance()));
    SoapSessionFactoryConfig settings = LoopbackConfig();
    settings.callback = &serveConnection;
    listener_ = std::make_unique<SoapSessionFactory>(settings);
    listener_->Start();
  }

  void TearDown() override {
    listener_->Stop(-1);
    listener_.reset();
    for (const auto& [id, info] : Handler().GetClientInfos()) Handler().RemoveSession(id);
    QemServ::Instance().SetMirrorMgr(nullptr);
    QemServ::Instance().SetMailSenderForTest(nullptr);
  }

  static QemConfig& Config() { return QemServ::Instance().GetQemConfig(); }
  static CQemAsyncHandler& Handler() { return QemServ::Instance().GetAsyncHandler(); }
  static std::string StatePath() { return enginetest::Root() + "/etc/orvex/mirrorconfig.xml"; }
  static std::string ReleaseStatePath() {
    return enginetest::Root() + "/etc/orvex/ReleaseMirrorConfig.xml";
  }

  // One request on a connection of its own; `user` goes into the header's
  // "userData" (none when empty). Returns the reply's body (a fault too).
  std::string Call(const std::string& body, const std::string& user = "") {
    RawSoapClient client(listener_->GetPort());
    const std::string header =
        user.empty() ? "" : "<userData>" + testsupport::Escaped(user) + "</userData>";
    const RawReply reply = client.Call(Envelope(body, header));
    return reply.ok ? reply.body : "<no reply>";
  }
  // The same, named by the session `id`.
  std::string CallIn(uint32_t id, const std::string& body) {
    return Call(body, std::to_string(id));
  }
  // A connection kept open across requests, as a collector keeps it.
  class Connection {
   public:
    Connection(uint16_t port, uint32_t id) : client_(port), id_(id) {}
    std::string Call(const std::string& body) {
      const RawReply reply =
          client_.Call(Envelope(body, "<userData>" + std::to_string(id_) + "</userData>"));
      return reply.ok ? reply.body : "<no reply>";
    }

   private:
    RawSoapClient client_;
    uint32_t id_;
  };

  // Opens a session with `password` and the client description `info`.
  uint32_t Login(const std::string& info = "ClientType=console", const std::string& password = "") {
    const std::string reply = Call(
        "<QEM:initialize2><strPassword>" + password + "</strPassword></QEM:initialize2>", info);
    const std::string id = testsupport::Element(reply, "sessionID");
    EXPECT_NE(id, "<none>") << reply;
    return id == "<none>" ? 0 : static_cast<uint32_t>(std::stoul(id));
  }

  std::unique_ptr<SoapSessionFactory> listener_;
};
