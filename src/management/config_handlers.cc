// config_handlers -- the management operations that read, check and write
// the configuration file and change the management password.
#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "foundation/qem_async_handler.h"
#include "foundation/qem_config.h"
#include "management/config_mapping.h"
#include "management/config_secrets.h"
#include "management/management_session.h"
#include "management/received_config_check.h"
#include "mirror/marker_hold.h"
#include "mirror/mirror_mgr.h"
#include "platform/basic_xml_config.h"
#include "platform/code_set.h"
#include "platform/crash_point.h"
#include "platform/exception.h"
#include "platform/logger.h"
#include "platform/string_util.h"
#include "service/qem_serv.h"
#include "soapH.h"

namespace {

QemServ& Service() { return QemServ::Instance(); }

// The stored configuration, read afresh for this request: the handlers
// never work on the service's live object.
std::unique_ptr<BasicXmlConfig> LoadStore() {
  return std::make_unique<BasicXmlConfig>(Service().GetConfigFilePath(), true);
}

}  // namespace

int QEM__getConfig(struct soap* soap, struct ConfigurationResponse& result) {
  checkSession(soap);
  std::unique_ptr<BasicXmlConfig> store = LoadStore();
  // The schedule travels through its own operations, and the password's
  // digest is nobody's business.
  store->remove_section("qem.scheduler");
  store->remove_key("qem.general", "password_hash");
  // The stored secrets decode with the program's key: they never leave.
  MaskStoredSecrets(*store);
  ConfigurationWriter(soap, result._return).Write(*store);
  return SOAP_OK;
}

int QEM__setConfig(struct soap* soap, Configuration* c, bool& set) {
  checkSession(soap);
  set = false;  // the answer always says false, also after a save
  if (c == nullptr || c->sections == nullptr) {
    QEM_LOG(kLogTrace, "There is no configuration to save for PXU");
    return SOAP_OK;
  }
  // Held to the end: no update run or commit may meet the trees and the
  // release state half-way through the change (3036 while one runs).
  MirrorMgr& mgr = Service().GetMirrorMgr();
  MarkerHold hold(mgr, MarkerUse::kConfigChange);
  CrashPoint("config-change-held");
  std::unique_ptr<BasicXmlConfig> store = LoadStore();
  CheckReceivedConfiguration(c, *store);
  ReadReceivedConfiguration(c, *store);
  QemConfig::ValidateConfig(*store);
  QemConfig& config = Service().GetQemConfig();
  const std::string testMode = getLower(store->find_value("qem", "general", "testmode"));
  // The trees move before the file is saved and move back when the save
  // fails: a switch that cannot complete is a fault with nothing saved and
  // the mode in memory unchanged, so the manager never believes in a
  // configuration the daemon does not have. Test mode switched on keeps the
  // release tree, which the mirror state describes.
  config.ApplyConfigChange(*store, [&](bool switchingOn) {
    if (switchingOn) mgr.SaveMirrorStateAsRelease();
    store->saveToFile();
    config.SetTestMode(testMode == "true" || testMode == "1");
  });
  mgr.LoadReleaseConfig();
  MirrorMgr::DeleteMasterIdx(config);  // the next run mirrors every product
  return SOAP_OK;
}

int QEM__validateConfig(struct soap* soap, Configuration* c, struct empty&) {
  checkSession(soap);
  // Judged against the stored file as setConfig judges it, which is only
  // read here.
  CheckReceivedConfiguration(c, *LoadStore());
  BasicXmlConfig candidate;  // only what the request carries
  ReadReceivedConfiguration(c, candidate);
  QemConfig::ValidateConfig(candidate);
  return SOAP_OK;
}

int QEM__changePassword(struct soap* soap, std::string oldPassword, std::string newPassword,
                        struct empty&) {
  checkSession(soap);
  QemConfig& config = Service().GetQemConfig();
  if (!config.IsPassword(FromUtf8(oldPassword))) {
    throw Exception(CQXMsg(g_msgTable, kMsgPasswordWrong).str(), 30000);
  }
  config.SetPassword(FromUtf8(newPassword));
  // Every session learns of the change; the new password itself is not
  // handed to the other clients.
  Service().GetAsyncHandler().Post(EventKind::kPasswordChanged);
  return SOAP_OK;
}
