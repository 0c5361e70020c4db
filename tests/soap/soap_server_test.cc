// Loopback tests of the serve loop, the dispatcher and the listener: every operation, headers, faults, UTF-8, DIME, limits, stop and TLS.
#include <dirent.h>
#include <malloc.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/eventually.h"
#include "../support/scratch_dir.h"
#include "platform/exception.h"
#include "soap/soap_dispatch.h"
#include "soap/soap_session_factory.h"
#include "listener_fixture.h"

namespace {

using SoapServerTest = ListenerTest;

// One row per operation: the body content sent, plus the operation and arguments the recording
// handler must report, compared as exact strings.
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
  // The table must have one row for each operation the dispatcher knows, so an operation added
  // without a row fails here.
  ASSERT_EQ(std::size(kOperations), static_cast<size_t>(QemSoapOperationCount()));
  StartServer();
  RawSoapClient client(port());
  ASSERT_TRUE(client.connected());
  // All on one kept-alive connection: each answer also shows the previous
  // request left nothing behind.
  for (const OperationCase& c : kOperations) {
    SCOPED_TRACE(c.request);
    ResetHandlerCalls();
    // Every row goes over the same connection. ResetHandlerCalls just before means a record left
    // from the previous row cannot make a row pass.
    RawReply reply = client.Call(Envelope(c.request));
    ASSERT_TRUE(reply.ok);
    EXPECT_NE(reply.head.find("200 OK"), std::string::npos) << reply.head << reply.body;
    HandlerCall call = LastHandlerCall();
    EXPECT_EQ(call.op, c.op);
    EXPECT_EQ(call.args, c.args);
    EXPECT_EQ(BodyOf(reply.body), c.answer);
    // Answers carry no xsi:type attributes, and no Header block when the request had none.
    EXPECT_EQ(reply.body.find("xsi:type"), std::string::npos);
    EXPECT_EQ(reply.body.find("<SOAP-ENV:Header"), std::string::npos);
  }
}

TEST_F(SoapServerTest, HeaderIsEchoedPerRequestAndNeverCarriesOver) {
  StartServer();
  RawSoapClient client(port());
  // The rows run in order on one connection, so the second row shows the first row's header is not
  // reused.
  struct {
    const char* header;
    const char* seen;       // userData the handler sees
    const char* echoed;     // header block of the answer, "" for none
  } cases[] = {
      {"<userData>42</userData>", "42", "<SOAP-ENV:Header><userData>42</userData></SOAP-ENV:Header>"},
      {"", "<none>", ""},  // the previous header does not carry over
      {"<x:userData xmlns:x=\"urn:other\">7</x:userData>", "7",
       "<SOAP-ENV:Header><userData>7</userData></SOAP-ENV:Header>"},
      {"<userData>1</userData><userData>2</userData>", "1",
       "<SOAP-ENV:Header><userData>1</userData></SOAP-ENV:Header>"},
      {"<foo>bar</foo>", "<none>", "<SOAP-ENV:Header></SOAP-ENV:Header>"},
  };
  // Only the first userData is seen and echoed. A header element of another name yields an empty
  // Header block instead of none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    RawReply r = client.Call(Envelope("<QEM:isUpdateRunning/>", c.header));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(LastHandlerCall().user_data, c.seen);
    // The header block is cut from its start up to the Body element, so everything echoed lies
    // inside it.
    size_t b = r.body.find("<SOAP-ENV:Header");
    // An empty expected string means no header block may appear at all.
    if (*c.echoed == 0) {
      EXPECT_EQ(b, std::string::npos) << r.body;
    } else {
      ASSERT_NE(b, std::string::npos) << r.body;
      size_t e = r.body.find("<SOAP-ENV:Body>");
      std::string block = r.body.substr(b, e - b);
      // The empty block may be written self-closed. It is brought to the open-and-close form so
      // either spelling matches.
      if (block == "<SOAP-ENV:Header/>") block = "<SOAP-ENV:Header></SOAP-ENV:Header>";
      EXPECT_EQ(block, c.echoed);
    }
  }
}

// A request that must be refused: the fault code and whether the handler ran.
TEST_F(SoapServerTest, RefusedRequestsAnswerAFaultAndEndTheConnection) {
  StartServer();
  struct {
    const char* name;
    std::string request;
    const char* fault_text;  // part of the fault
  } cases[] = {
      {"mustUnderstand", Envelope("<QEM:isUpdateRunning/>",
                                  "<foo SOAP-ENV:mustUnderstand=\"1\">x</foo>"),
       "must be understood"},
      {"unknown operation", Envelope("<QEM:noSuchOperation/>"), "Method"},
      {"foreign namespace", Envelope("<x:isUpdateRunning xmlns:x=\"urn:other\"/>"), "Method"},
      {"bad number", Envelope("<QEM:addProduct><productID>abc</productID></QEM:addProduct>"), ""},
      {"enum with foreign xsi:type",
       Envelope("<QEM:getMirroredProducts><type xsi:type=\"xsd:int\">0</type></QEM:getMirroredProducts>"),
       ""},
      {"boolean 2", Envelope("<QEM:SetEnableScheduler><enabled>2</enabled></QEM:SetEnableScheduler>"),
       ""},
      {"ISO date", Envelope("<QEM:setUpdateSchedule><schedule><start>2009-01-01T00:00:00Z</start>"
                            "</schedule></QEM:setUpdateSchedule>"),
       ""},
  };
  // Each case opens a new connection, because the fault ends the one it came on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetHandlerCalls();
    RawSoapClient client(port());
    RawReply r = client.Call(c.request);
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.body.find("<SOAP-ENV:Fault>"), std::string::npos) << r.body;
    // An empty fault_text matches any body. Those rows check only that a fault came and that no
    // handler ran.
    EXPECT_NE(r.body.find(c.fault_text), std::string::npos) << r.body;
    // op stays empty when no handler ran after ResetHandlerCalls.
    EXPECT_EQ(LastHandlerCall().op, "");
    EXPECT_TRUE(client.ClosedByPeer());
  }
}

TEST_F(SoapServerTest, OtherPrefixForTheServiceNamespaceIsDispatched) {
  StartServer();
  RawSoapClient client(port());
  // The service namespace is bound to q instead of QEM, and the member sits in an unrelated
  // namespace. The args check shows the operation was still found and its member still read.
  RawReply r = client.Call(Envelope(
      "<q:addProduct xmlns:q=\"urn:EnterpriseQEM\"><p:productID xmlns:p=\"urn:x\">5</p:productID>"
      "</q:addProduct>"));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(LastHandlerCall().args, "productID=5;");
  EXPECT_EQ(BodyOf(r.body), "<empty></empty>");
}

TEST_F(SoapServerTest, Soap12IsAnsweredIn12) {
  StartServer();
  RawSoapClient client(port());
  std::string req = Envelope("<QEM:getCommitPending/>", "", kEnv12);
  // A SOAP 1.2 envelope is sent with the SOAP 1.2 media type. The answer's envelope must be bound
  // to the 1.2 namespace too.
  ASSERT_TRUE(client.Post(req, "application/soap+xml; charset=utf-8"));
  RawReply r = client.Read();
  ASSERT_TRUE(r.ok);
  EXPECT_NE(r.body.find(std::string("xmlns:SOAP-ENV=\"") + kEnv12 + "\""), std::string::npos)
      << r.body;
  EXPECT_EQ(LastHandlerCall().op, "getCommitPending");
}

TEST_F(SoapServerTest, HandlerExceptionArrivesAsFaultWithTextAndCode) {
  StartServer();
  RawSoapClient client(port());
  // The next handler to run throws with this text and code. The text holds the three characters
  // that XML must escape.
  ThrowFromNextHandler("An update is running <now> & then", 3036);
  RawReply r = client.Call(Envelope("<QEM:commitTestFiles/>"));
  ASSERT_TRUE(r.ok);
  EXPECT_NE(r.body.find("<faultstring>An update is running &lt;now&gt; &amp; then</faultstring>"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("<code>3036</code>"), std::string::npos) << r.body;
  // No ordinary answer element goes out beside the fault.
  EXPECT_EQ(r.body.find("<empty"), std::string::npos);
  // The listener goes on serving new connections.
  RawSoapClient next(port());
  EXPECT_EQ(BodyOf(next.Call(Envelope("<QEM:cancelUpdate/>")).body), "<empty></empty>");
}

TEST_F(SoapServerTest, Utf8TextRoundTripsByteExact) {
  StartServer();
  RawSoapClient client(port());
  const std::string text = "\xC3\xA4\xE2\x82\xAC";  // "ä€"
  RawReply r = client.Call(Envelope("<QEM:getMirroredProductInfo><productName>" + text +
                                    "</productName></QEM:getMirroredProductInfo>"));
  ASSERT_TRUE(r.ok);
  // The bytes must reach the handler and come back unchanged. type=0 is what the handler reports
  // when no type is sent.
  EXPECT_EQ(LastHandlerCall().args, "type=0;productName=" + text + ";");
  EXPECT_NE(r.body.find("<productName>" + text + "</productName>"), std::string::npos) << r.body;
}

// Counts this process's open descriptors. The iterator's own descriptor is counted in every call,
// so two counts taken this way compare with each other.
int OpenFdCount() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// Extracts the data and the options block of the second DIME record (the
// first is the envelope).
bool SecondDimeRecord(const std::string& msg, std::string* data, std::string* envelope,
                      std::string* options) {
  // pos is the start of the current record. current gathers the data of a record spread over
  // chunks until its last chunk.
  size_t pos = 0;
  int record = 0;
  std::string current;
  // Each record starts with a 12-byte header. Fewer than 12 bytes left means there is no further
  // record.
  while (pos + 12 <= msg.size()) {
    auto u8 = [&](size_t i) { return static_cast<unsigned char>(msg[pos + i]); };
    // Bit 0x01 of the first byte marks a chunk that more chunks of the same record follow.
    bool chunked = u8(0) & 0x01;
    // Bytes 2–3, 4–5 and 6–7 hold the lengths of the options, id and type. Bytes 8–11 hold the
    // data length. All are big-endian.
    size_t opt = (u8(2) << 8) | u8(3);
    size_t id = (u8(4) << 8) | u8(5);
    size_t type = (u8(6) << 8) | u8(7);
    size_t len = (static_cast<size_t>(u8(8)) << 24) | (u8(9) << 16) | (u8(10) << 8) | u8(11);
    // Every field is padded to a multiple of four: 5 becomes 8, 12 stays 12, 0 stays 0.
    auto pad = [](size_t n) { return (n + 3) & ~static_cast<size_t>(3); };
    // The data starts after the header and the three padded fields. With 12 bytes of options and
    // an empty id and type, it starts 24 bytes after pos.
    size_t off = pos + 12 + pad(opt) + pad(id) + pad(type);
    // A record that claims more data than the message holds ends the search with false.
    if (off + len > msg.size()) return false;
    // The options are taken only from the first chunk of the second record.
    if (record == 1 && current.empty()) options->assign(msg, pos + 12, opt);
    current.append(msg, off, len);
    pos = off + pad(len);
    // After a chunk that is not the last, the record goes on and its data keeps gathering in
    // current.
    if (chunked) continue;
    // The first record is the envelope, kept for the caller.
    if (record == 0) *envelope = current;
    if (record == 1) {
      *data = current;
      return true;
    }
    current.clear();
    ++record;
  }
  return false;
}

TEST_F(SoapServerTest, GetFileSendsTheFileAsDimeAttachment) {
  // 20 MB go out in one answer, and the connection waits for the next
  // request meanwhile: time-outs that a loaded machine does not reach.
  SoapSessionFactoryConfig config = LoopbackConfig();
  config.recv_timeout_s = 60;
  config.send_timeout_s = 60;
  config.request_timeout_s = 60;
  StartServer(config);
  auto dir = std::filesystem::temp_directory_path() /
             ("qem_soap_dime_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // 20 << 20 is 20971520 bytes. They are filled with a pattern that varies along the file, so a
  // dropped, doubled or moved block changes the comparison.
  std::string big(20u << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  const std::string contents[] = {"", "abc\n\0x", big};
  RawSoapClient client(port());
  // One connection carries every file and the plain answers between them.
  int i = 0;
  for (const std::string& content : contents) {
    SCOPED_TRACE(content.size());
    // Each file gets its own name, so no answer can come from an earlier file.
    auto path = dir / ("f" + std::to_string(i++));
    testsupport::WriteText(path.string(), content);
    RawReply r = client.Call(Envelope("<QEM:GetFile><filename>" + path.string() +
                                      "</filename></QEM:GetFile>"));
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.head.find("application/dime"), std::string::npos) << r.head;
    std::string data, envelope, options;
    ASSERT_TRUE(SecondDimeRecord(r.body, &data, &envelope, &options));
    // Compared with == instead of EXPECT_EQ, which would print both 20 MB strings on a mismatch.
    EXPECT_TRUE(data == content);
    // One option of type 0 whose text is "filename".
    EXPECT_EQ(options, std::string("\0\0\0\x08" "filename", 12));
    // The envelope refers to the attachment through href instead of carrying its bytes.
    EXPECT_NE(envelope.find("<QEM:GetFileResponse><file href=\""), std::string::npos) << envelope;
    // The next answer on the same connection is plain XML again.
    RawReply next = client.Call(Envelope("<QEM:isUpdateRunning/>"));
    ASSERT_TRUE(next.ok);
    // After an attachment answer the next one must be text/xml again, so the DIME form does not
    // stick to the connection.
    EXPECT_NE(next.head.find("text/xml"), std::string::npos) << next.head;
    EXPECT_NE(BodyOf(next.body).find("<QEM:isUpdateRunningResponse>"), std::string::npos);
  }
  std::filesystem::remove_all(dir);
}

TEST_F(SoapServerTest, FailedGetFileAnswersLeaveNoFileOpen) {
  StartServer();
  auto path = std::filesystem::temp_directory_path() /
              ("qem_soap_fail_" + std::to_string(::getpid()));
  testsupport::WriteText(path, "secret");
  // The count is taken after the listener started and before any GetFile, so the listener's own
  // descriptors are part of it.
  int before = OpenFdCount();
  {
    // The handler attaches the file, then fails.
    SetGetFileBehaviour(true);
    RawSoapClient client(port());
    RawReply r = client.Call(Envelope("<QEM:GetFile><filename>" + path.string() +
                                      "</filename></QEM:GetFile>"));
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.body.find("failed after attach"), std::string::npos);
    // The file's contents must not leak into the fault.
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
    SetGetFileBehaviour(false);
  }
  {
    // The client goes away before reading the answer.
    RawSoapClient client(port());
    client.Post(Envelope("<QEM:GetFile><filename>" + path.string() + "</filename></QEM:GetFile>"));
    // Closing before reading leaves the server writing the attachment, or failing to, toward a
    // peer that is gone.
    client.Close();
  }
  {
    // A file that cannot be opened: a fault, not a crash.
    RawSoapClient client(port());
    RawReply r = client.Call(Envelope("<QEM:GetFile><filename>/nonexistent/x</filename></QEM:GetFile>"));
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.body.find("<SOAP-ENV:Fault>"), std::string::npos);
  }
  // A session closes its descriptors when it ends, which can be after its client went. The wait
  // covers both the sessions and the count.
  testsupport::Eventually(
      [&] { return server_->GetActiveSessions() == 0 && OpenFdCount() <= before; });
  EXPECT_EQ(OpenFdCount(), before);
  std::filesystem::remove(path);
}

TEST_F(SoapServerTest, ManyRequestsOnOneConnectionKeepMemoryFlat) {
  StartServer();
  RawSoapClient client(port());
  const std::string req = Envelope(
      "<QEM:setConfig><c><sections><name>general</name><parameters><name>a</name></parameters>"
      "</sections></c></QEM:setConfig>",
      "<userData>12345</userData>");
  auto run = [&](int n) {
    for (int i = 0; i < n; ++i) {
      RawReply r = client.Call(req);
      if (!r.ok) return false;
    }
    return true;
  };
  // The first 2000 requests let memory reach its steady size before the baseline is taken.
  ASSERT_TRUE(run(2000));
  // uordblks of mallinfo2 is the heap space currently allocated.
  size_t base = mallinfo2().uordblks;
  ASSERT_TRUE(run(18000));
  size_t after = mallinfo2().uordblks;
  // 18000 more requests may add under 262144 bytes, about 14 bytes each. Keeping even one small
  // allocation per request would show.
  EXPECT_LT(after, base + 256 * 1024) << base << " -> " << after;
}

TEST_F(SoapServerTest, OversizedAndTooDeepRequestsAreRefused) {
  SoapSessionFactoryConfig config = LoopbackConfig();
  // 4 << 20 is 4194304 bytes. The 5 << 20 name alone is past it, so the answer is 413.
  config.max_request_bytes = 4 << 20;
  config.max_depth = 6;
  StartServer(config);
  {
    RawSoapClient client(port());
    std::string big = Envelope("<QEM:addProductByName><productName>" + std::string(5 << 20, 'a') +
                               "</productName></QEM:addProductByName>");
    client.Post(big);
    RawReply r = client.Read();
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.head.find(" 413 "), std::string::npos) << r.head;
    // The size refusal comes before any handler runs.
    EXPECT_EQ(LastHandlerCall().op, "");
  }
  {
    // Nesting beyond the limit in what the readers parse is refused.
    RawSoapClient client(port());
    RawReply r = client.Call(Envelope(
        "<QEM:setConfig><c><sections><parameters><position><x>1</x></position></parameters>"
        "</sections></c></QEM:setConfig>"));
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.body.find("<SOAP-ENV:Fault>"), std::string::npos) << r.body;
    // The fault is the reader's: no handler call was recorded.
    EXPECT_EQ(LastHandlerCall().op, "");
  }
  {
    // The limit holds in content that no reader takes too.
    RawSoapClient client(port());
    std::string deep;
    // 300000 levels of <a> and </a> make 2100000 bytes, under the 4 MiB limit. So the depth check
    // refuses this request, not the size check.
    for (int i = 0; i < 300000; ++i) deep += "<a>";
    for (int i = 0; i < 300000; ++i) deep += "</a>";
    RawReply r = client.Call(Envelope("<QEM:cancelUpdate>" + deep + "</QEM:cancelUpdate>"));
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.body.find("nested deeper than 6 levels"), std::string::npos) << r.body;
    EXPECT_EQ(LastHandlerCall().op, "");
  }
  // Still serving.
  RawSoapClient client(port());
  EXPECT_EQ(BodyOf(client.Call(Envelope("<QEM:cancelUpdate/>")).body), "<empty></empty>");
}

// A newcomer of a full listener takes the place of the connection that has
// waited longest for a request; only while every place is handling a
// request is it closed at accept, until a place frees.
TEST_F(SoapServerTest, ANewcomerTakesAWaitingPlaceOrIsClosedWhileEveryPlaceIsBusy) {
  SoapSessionFactoryConfig config = LoopbackConfig();
  config.sessions = 2;
  // No place is held back for root, so the two places are the whole listener.
  config.reserved_for_root = 0;
  StartServer(config);
  // Each kept open after its answer, and waiting for its next request
  // (only a moment after the answer is out) before the next one connects:
  // a waits longest.
  RawSoapClient a(port());
  ASSERT_TRUE(a.Call(Envelope("<QEM:cancelUpdate/>")).ok);
  // Waiting until a is counted as waiting, before b connects, fixes which connection has waited
  // longest.
  ASSERT_TRUE(testsupport::Eventually([&] { return server_->GetWaitingConnections() == 1; }));
  RawSoapClient b(port());
  ASSERT_TRUE(b.Call(Envelope("<QEM:cancelUpdate/>")).ok);
  ASSERT_TRUE(testsupport::Eventually([&] { return server_->GetWaitingConnections() == 2; }));
  RawSoapClient c(port());
  EXPECT_TRUE(c.Call(Envelope("<QEM:cancelUpdate/>")).ok) << "no waiting place was given up";
  // c took a's place, so the server closed a.
  EXPECT_TRUE(a.ClosedByPeer()) << "the one that waited longest gives it";

  // Both places handle a request, each until the test lets it answer.
  for (const auto& [client, operation] :
       {std::pair<RawSoapClient*, std::string>{&b, "updateMirror"}, {&c, "getVersionInfo"}}) {
    ResetHandlerCalls();
    // Each handler holds its place for 3 s, long enough for d's connect below to find both places
    // busy.
    SetHandlerDelayMs(3000);
    ASSERT_TRUE(client->Post(Envelope("<QEM:" + operation + "/>")));
    // The Post alone does not show the handler started; the wait for its record does.
    ASSERT_TRUE(testsupport::Eventually([&] { return LastHandlerCall().op == operation; }));
  }
  RawSoapClient d(port());
  // d is closed at accept instead of displacing a connection whose handler is running.
  EXPECT_TRUE(d.ClosedByPeer()) << "a handler's place was taken";
  // The held requests still get their answers after d was turned away.
  EXPECT_TRUE(b.Read().ok);
  EXPECT_TRUE(c.Read().ok);
  // Requests run at once again from here on.
  SetHandlerDelayMs(0);
  // Both wait for a request once more, longer than a request takes on its
  // way: a newcomer takes the place of one.
  ASSERT_TRUE(testsupport::Eventually([&] { return server_->GetWaitingConnections() == 2; }));
  RawSoapClient e(port());
  EXPECT_TRUE(e.Call(Envelope("<QEM:cancelUpdate/>")).ok);
}

TEST_F(SoapServerTest, StopEndsIdleAndBusyConnectionsQuickly) {
  // Waits for a client far beyond the time the stop may take.
  SoapSessionFactoryConfig config = LoopbackConfig();
  config.recv_timeout_s = 60;
  config.request_timeout_s = 60;
  StartServer(config);
  RawSoapClient idle(port());
  ASSERT_TRUE(idle.Call(Envelope("<QEM:cancelUpdate/>")).ok);
  RawSoapClient partial(port());  // in the middle of a request
  // 1000 bytes are declared and 5 sent, so the reader is waiting mid-body when Stop comes.
  partial.SendRaw("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n<SOAP");
  // Half a second in the handler keeps busy's request running when Stop begins.
  SetHandlerDelayMs(500);
  RawSoapClient busy(port());  // a handler is running
  busy.Post(Envelope("<QEM:updateMirror/>"));
  // Gives busy's request time to reach its handler.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(server_->Stop(-1));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  // Well under the 60 s waits, so Stop cannot have waited for the clients' time-outs.
  EXPECT_LT(ms.count(), 10000);
  EXPECT_EQ(server_->GetActiveSessions(), 0);
  EXPECT_TRUE(idle.ClosedByPeer());
}

TEST_F(SoapServerTest, BindFailureThrowsWithTheSystemText) {
  StartServer();
  SoapSessionFactoryConfig config = LoopbackConfig();
  // The same port as the running listener, so binding fails in the constructor.
  config.port = port();
  try {
    SoapSessionFactory second(config);
    FAIL() << "bound twice";
  } catch (const Exception& e) {
    // The message names the port and carries the system's "in use" text.
    EXPECT_NE(std::string(e.what()).find(std::to_string(port())), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
  }
}

TEST_F(SoapServerTest, TwentyParallelClients) {
  StartServer();
  std::vector<std::thread> clients;
  // good counts only answers that carry both their own product name and their own thread's
  // userData.
  std::atomic<int> good{0};
  for (int t = 0; t < 20; ++t) {
    clients.emplace_back([&, t] {
      RawSoapClient client(port());
      for (int i = 0; i < 25; ++i) {
        // Names are unique per thread and request, so an answer that reached the wrong connection
        // or mixed two requests fails the match.
        std::string name = "p" + std::to_string(t) + "_" + std::to_string(i);
        RawReply r = client.Call(Envelope("<QEM:getMirroredProductInfo><productName>" + name +
                                          "</productName></QEM:getMirroredProductInfo>",
                                          "<userData>" + std::to_string(t) + "</userData>"));
        if (r.ok && r.body.find("<productName>" + name + "</productName>") != std::string::npos &&
            r.body.find("<userData>" + std::to_string(t) + "</userData>") != std::string::npos)
          ++good;
      }
    });
  }
  for (auto& c : clients) c.join();
  // 20 threads with 25 requests each: all 500 answers must match.
  EXPECT_EQ(good.load(), 20 * 25);
}

// Readers in normal and strict mode: what reaches the handler, or the fault.
TEST_F(SoapServerTest, NormalAndStrictModeReaders) {
  struct {
    const char* request;
    bool strict;
    const char* args;  // nullptr: refused with a fault
  } cases[] = {
      {"<QEM:addProduct/>", false, "productID=0;"},
      {"<QEM:addProduct/>", true, nullptr},
      {"<QEM:addProduct><productID>42</productID></QEM:addProduct>", true, "productID=42;"},
      {"<QEM:addProduct><productID>1</productID><junk/></QEM:addProduct>", false, "productID=1;"},
      {"<QEM:addProduct><productID>1</productID><junk/></QEM:addProduct>", true, nullptr},
      {"<QEM:addProductByName><productName xsi:type=\"xsd:int\">7</productName></QEM:addProductByName>",
       false, "productName=7;"},
      {"<QEM:initialize2><strPassword>a</strPassword><strPassword>b</strPassword></QEM:initialize2>",
       false, "strPassword=a;"},
      {"<QEM:getMirroredProducts/>", false, "type=0;"},
      {"<QEM:getMirroredProducts><type>1</type></QEM:getMirroredProducts>", false, "type=1;"},
      // A number outside the enumeration is refused in every mode: it cannot
      // be held in the C++ enumeration.
      {"<QEM:getMirroredProducts><type>2</type></QEM:getMirroredProducts>", false, nullptr},
      {"<QEM:setConfig><c xsi:nil=\"true\"/></QEM:setConfig>", false, "c=null;"},
      {"<QEM:setConfig><c><sections><parameters><name>a</name><value>b</value></parameters>"
       "</sections></c></QEM:setConfig>",
       false, "c.name=;c.flags=0;sections=[:a=b/0/0,];"},
      {"<QEM:setConfig><c><sections><parameters><name>a</name><value>b</value></parameters>"
       "</sections></c></QEM:setConfig>",
       true, nullptr},
      {"<QEM:mergeProductList><packageIDs>1</packageIDs><packageIDs>x</packageIDs></QEM:mergeProductList>",
       false, nullptr},
  };
  for (bool strict : {false, true}) {
    SoapSessionFactoryConfig config = LoopbackConfig();
    config.strict = strict;
    // Each mode gets its own listener, separate from the fixture's server_. It is started from the
    // config and stopped at the end of its round.
    auto server = std::make_unique<SoapSessionFactory>(config);
    server->Start();
    for (const auto& c : cases) {
      // Each row runs only under the mode it names.
      if (c.strict != strict) continue;
      SCOPED_TRACE(std::string(c.request) + (strict ? " strict" : ""));
      ResetHandlerCalls();
      // Each row uses a new connection, since a refused row's fault may end its connection.
      RawSoapClient client(server->GetPort());
      RawReply r = client.Call(Envelope(c.request));
      ASSERT_TRUE(r.ok);
      if (c.args) {
        // In normal mode a missing member reaches the handler as its default (productID=0), and an
        // extra or repeated member is passed over. In strict mode the same requests are refused.
        EXPECT_EQ(LastHandlerCall().args, c.args) << r.body;
      } else {
        EXPECT_NE(r.body.find("<SOAP-ENV:Fault>"), std::string::npos) << r.body;
        EXPECT_EQ(LastHandlerCall().op, "");
      }
    }
    server->Stop(-1);
  }
}

}  // namespace
