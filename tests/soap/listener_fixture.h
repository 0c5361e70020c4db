// listener_fixture.h -- a test fixture that runs one SOAP listener with the recording handlers on loopback.
#pragma once

#include <signal.h>

#include <memory>

#include <gtest/gtest.h>

#include "soap/soap_session_factory.h"
#include "soap_test_client.h"
#include "test_handlers.h"

class ListenerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
  void SetUp() override { ResetHandlerCalls(); }
  void TearDown() override {
    if (server_) server_->Stop(-1);
  }
  void StartServer(SoapSessionFactoryConfig config = LoopbackConfig()) {
    server_ = std::make_unique<SoapSessionFactory>(config);
    server_->Start();
  }
  uint16_t port() const { return server_->GetPort(); }

  std::unique_ptr<SoapSessionFactory> server_;
};
