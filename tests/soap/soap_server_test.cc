// Loopback tests of the serve loop, the dispatcher and the listener: every operation, headers, faults, UTF-8, DIME, limits, stop and TLS.
#include <dirent.h>
#include <malloc.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/exception.h"
#include "soap/soap_dispatch.h"
#include "soap/soap_session_factory.h"
#include "soap_test_client.h"
#include "test_handlers.h"

namespace {

class SoapServerTest : public ::testing::Test {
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

struct OperationCase {
  const char* request;      // content of the body
  const char* op;           // handler that must run
  const char* args;         // arguments it must see
  const char* answer;       // exact content of the answer's body
};

// Every operation with the members it carries and its exact answer.
const OperationCase kOperations[] = {
    {"<QEM:initialize/>", "initialize", "",
     "<QEM:initializeResponse><sessionID>4000000001</sessionID></QEM:initializeResponse>"},
    {"<QEM:initialize2><strPassword>pw</strPassword></QEM:initialize2>", "initialize2",
     "strPassword=pw;", "<QEM:initialize2Response><sessionID>42</sessionID></QEM:initialize2Response>"},
    {"<QEM:unInitialize/>", "unInitialize", "", "<empty></empty>"},
    {"<QEM:getVersionInfo/>", "getVersionInfo", "",
     "<VersionInfoArrayResponse><return><array><componentName>qxqem</componentName><version>1.0</version>"
     "<details>-</details><progid>3</progid></array></return></VersionInfoArrayResponse>"},
    {"<QEM:setConfig><c><sections><parameters><name>testmode</name><value>1</value></parameters>"
     "<name>general</name></sections><name>n</name></c></QEM:setConfig>",
     "setConfig", "c.name=n;c.flags=0;sections=[general:testmode=1/0/0,];",
     "<QEM:setConfigResponse><set>true</set></QEM:setConfigResponse>"},
    {"<QEM:getConfig/>", "getConfig", "",
     "<ConfigurationResponse><return><sections><parameters><id>0</id><type>MP-BOOLEAN</type>"
     "<name>testmode</name><label/><value>true</value><help/><err/>"
     "<flags>READ-WRITE</flags><position><x>0</x><y>0</y></position><listelements/>"
     "<min-val>0</min-val><max-val>0</max-val><validation/><subsection/>"
     "</parameters><name>general</name><label>General</label><help/><profileLabel/>"
     "</sections><name/><flags>configuration-empty</flags></return></ConfigurationResponse>"},
    {"<QEM:addProductByName><productName>av</productName></QEM:addProductByName>",
     "addProductByName", "productName=av;", "<empty></empty>"},
    {"<QEM:addProduct><productID>42</productID></QEM:addProduct>", "addProduct",
     "productID=42;", "<empty></empty>"},
    {"<QEM:removeProductByName><productName>x y</productName></QEM:removeProductByName>",
     "removeProductByName", "productName=x y;", "<empty></empty>"},
    {"<QEM:removeProduct><productID>4294967295</productID></QEM:removeProduct>", "removeProduct",
     "productID=4294967295;", "<empty></empty>"},
    {"<QEM:mergeProductList><packageIDs>3</packageIDs><packageIDs>1</packageIDs><packageIDs>2</packageIDs>"
     "</QEM:mergeProductList>",
     "mergeProductList", "packageIDs=3,1,2,;", "<empty></empty>"},
    {"<QEM:getUpdateSchedule/>", "getUpdateSchedule",
     // The answer Task starts from the schema defaults, not the constructor's.
     "name=;periodicity=0;state=0;start=0;weekDays=0;doCatchUp=1;tz=-1;entity=0;cmd=/0;",
     "<Task><name>nightly</name><id>7</id><command><name>update</name><parameters><name>product</name>"
     "<value>all</value></parameters></command><periodicity>WEEKLY</periodicity>"
     "<state>TASK-EXEC-SUCCESS</state><start>1234567890</start><lastRun>0</lastRun><username/>"
     "<password/><entity-id>0</entity-id><userdefinedInterval>0</userdefinedInterval>"
     "<userdefinedIntervalSeconds>0</userdefinedIntervalSeconds><weekDays>127</weekDays>"
     "<creationTime>0</creationTime><doCatchUp>true</doCatchUp><clienttimezoneoffset>60"
     "</clienttimezoneoffset></Task>"},
    {"<QEM:setUpdateSchedule><schedule><name>s</name><weekDays>127</weekDays><start>5</start>"
     "<entity-id>9</entity-id></schedule></QEM:setUpdateSchedule>",
     "setUpdateSchedule",
     "name=s;periodicity=0;state=0;start=5;weekDays=127;doCatchUp=1;tz=-1;entity=9;cmd=/0;",
     "<empty></empty>"},
    {"<QEM:getAutoCommitPending/>", "getAutoCommitPending", "",
     "<QEM:getAutoCommitPendingResponse><pending>true</pending></QEM:getAutoCommitPendingResponse>"},
    {"<QEM:getCommitPending/>", "getCommitPending", "",
     "<QEM:getCommitPendingResponse><pending>false</pending></QEM:getCommitPendingResponse>"},
    {"<QEM:cancelPendingAutoCommit/>", "cancelPendingAutoCommit", "", "<empty></empty>"},
    {"<QEM:getProducts/>", "getProducts", "",
     "<QEM:getProductsResponse><products><name>av</name><hozID>5</hozID><productName/>"
     "<displayName/><processortype>soapprocessorTypeALL</processortype>"
     "<languageid>soaplanguageIDALL</languageid><platformid>soapplatFormIDLinux-glibc22</platformid>"
     "<processor/><language/><platform/></products>"
     "</QEM:getProductsResponse>"},
    {"<QEM:getAllProducts/>", "getAllProducts", "",
     "<QEM:getAllProductsResponse></QEM:getAllProductsResponse>"},
    {"<QEM:getMirroredProducts><type>eMirroredProductsRelease</type></QEM:getMirroredProducts>",
     "getMirroredProducts", "type=1;",
     "<QEM:getMirroredProductsResponse><ret><name>av</name><hozID>5</hozID><displayName/>"
     "<dirty>false</dirty><lastUpdate>99</lastUpdate></ret></QEM:getMirroredProductsResponse>"},
    {"<QEM:getSelMirroredProducts/>", "getSelMirroredProducts", "type=0;",
     "<QEM:getSelMirroredProductsResponse></QEM:getSelMirroredProductsResponse>"},
    {"<QEM:getMirroredProductInfo><productName>av</productName><type>eMirroredProducts</type>"
     "</QEM:getMirroredProductInfo>",
     "getMirroredProductInfo", "type=0;productName=av;",
     "<QEM:MirroredProductInfo><versions><productName>av</productName><versionName>engine</versionName>"
     "<version>7.1</version><lastUpdate>0</lastUpdate><dirty>true</dirty></versions>"
     "</QEM:MirroredProductInfo>"},
    {"<QEM:updateMirror/>", "updateMirror", "", "<empty></empty>"},
    {"<QEM:updateMirrorAsync/>", "updateMirrorAsync", "", "<empty></empty>"},
    {"<QEM:updateMirrorProduct><productName>p</productName></QEM:updateMirrorProduct>",
     "updateMirrorProduct", "productName=p;", "<empty></empty>"},
    {"<QEM:updateMirrorProductAsync><productName>q</productName></QEM:updateMirrorProductAsync>",
     "updateMirrorProductAsync", "productName=q;", "<empty></empty>"},
    {"<QEM:getAsyncData/>", "getAsyncData", "",
     "<QEM:getAsyncDataResponse><ret><m-asyncDataType>3</m-asyncDataType><m-Param1>warn</m-Param1>"
     "<m-Param2/><m-Param3/><m-Param4/><m-Param5/>"
     "<m-Param6/><m-Param7/><m-Param8/><m-Param9/></ret>"
     "</QEM:getAsyncDataResponse>"},
    {"<QEM:cancelUpdate/>", "cancelUpdate", "", "<empty></empty>"},
    {"<QEM:commitTestFiles/>", "commitTestFiles", "", "<empty></empty>"},
    {"<QEM:GetEnableScheduler/>", "GetEnableScheduler", "",
     "<QEM:GetEnableSchedulerResponse><enabled>true</enabled></QEM:GetEnableSchedulerResponse>"},
    {"<QEM:SetEnableScheduler><enabled>1</enabled></QEM:SetEnableScheduler>", "SetEnableScheduler",
     "enabled=1;", "<empty></empty>"},
    {"<QEM:UpdateProduct/>", "UpdateProduct", "", "<empty></empty>"},
    {"<QEM:RestartQEM/>", "RestartQEM", "", "<empty></empty>"},
    {"<QEM:GetFile/>", "GetFile", "filename=null;",
     "<QEM:GetFileResponse><file></file></QEM:GetFileResponse>"},
    {"<QEM:GetLogFileList/>", "GetLogFileList", "",
     "<LogFileArray><array><owner/><name>qem.log</name><size>10</size><date>1700000000</date>"
     "<productid>0</productid></array></LogFileArray>"},
    {"<QEM:getSubdirectories><name>/srv</name></QEM:getSubdirectories>", "getSubdirectories",
     "name=/srv;", "<StringArray><array>a</array><array>b</array></StringArray>"},
    {"<QEM:createDirectory><name>d</name></QEM:createDirectory>", "createDirectory", "name=d;",
     "<empty></empty>"},
    {"<QEM:sendTestEmail><pass>5</pass><user>4</user><recipients>3</recipients><sender>2</sender>"
     "<server>1</server><extra>x</extra></QEM:sendTestEmail>",
     "sendTestEmail", "server=1;sender=2;recipients=3;user=4;pass=5;", "<empty></empty>"},
    {"<QEM:getIPAddresses/>", "getIPAddresses", "", "<StringArray></StringArray>"},
    {"<QEM:validateConfig/>", "validateConfig", "c=null;", "<empty></empty>"},
    {"<QEM:changePassword><oldPassword>o</oldPassword><newPassword>n</newPassword></QEM:changePassword>",
     "changePassword", "oldPassword=o;newPassword=n;", "<empty></empty>"},
    {"<QEM:isUpdateRunning/>", "isUpdateRunning", "",
     "<QEM:isUpdateRunningResponse><updateRunning>false</updateRunning></QEM:isUpdateRunningResponse>"},
};

TEST_F(SoapServerTest, EveryOperationReachesItsHandlerAndAnswersItsElement) {
  ASSERT_EQ(std::size(kOperations), static_cast<size_t>(QemSoapOperationCount()));
  StartServer();
  RawSoapClient client(port());
  ASSERT_TRUE(client.connected());
  // All on one kept-alive connection: each answer also shows the previous
  // request left nothing behind.
  for (const OperationCase& c : kOperations) {
    SCOPED_TRACE(c.request);
    ResetHandlerCalls();
    RawReply reply = client.Call(Envelope(c.request));
    ASSERT_TRUE(reply.ok);
    EXPECT_NE(reply.head.find("200 OK"), std::string::npos) << reply.head << reply.body;
    HandlerCall call = LastHandlerCall();
    EXPECT_EQ(call.op, c.op);
    EXPECT_EQ(call.args, c.args);
    EXPECT_EQ(BodyOf(reply.body), c.answer);
    EXPECT_EQ(reply.body.find("xsi:type"), std::string::npos);
    EXPECT_EQ(reply.body.find("<SOAP-ENV:Header"), std::string::npos);
  }
}

}  // namespace
