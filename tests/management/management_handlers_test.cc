// Tests of the management handlers through the real wire layer (see
// ManagementTest): sessions, events, products, the state views, the
// schedule, the configuration and the host operations.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../support/eventually.h"
#include "../support/scratch_dir.h"
#include "../support/smtp_server.h"
#include "foundation/install_paths.h"
#include "foundation/md5.h"
#include "foundation/qem_async_handler.h"
#include "foundation/qem_config.h"
#include "foundation/tokenizer.h"
#include "management/management_session.h"
#include "management_test_fixture.h"
#include "mirror/mirror_config.h"
#include "mirror/mirror_mgr.h"
#include "platform/basic_xml_config.h"
#include "platform/event.h"
#include "service/qem_serv.h"

namespace {

namespace fs = std::filesystem;
using enginetest::Msg;
using enginetest::Root;

using testsupport::Element;
using testsupport::Elements;
using testsupport::Escaped;
using testsupport::Fault;
using testsupport::IsFault;

TEST_F(ManagementTest, SessionIdsComeFromTheHeaderText) {
  const uint32_t id = Login();
  struct Case {
    std::string userData;  // empty: no header at all
    bool accepted;
  };
  const std::string digits = std::to_string(id);
  const Case cases[] = {
      {digits, true}, {"  " + digits, true}, {digits + "abc", true},
      {"abc", false}, {"", false},           {std::to_string(id + 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("userData \"" + c.userData + "\"");
    const std::string reply = Call("<QEM:isUpdateRunning/>", c.userData);
    if (c.accepted) {
      EXPECT_EQ(Element(reply, "updateRunning"), "false") << reply;
    } else {
      EXPECT_EQ(Fault(reply), std::make_pair(Escaped(Msg(3116)), -1)) << reply;
    }
  }
  // After unInitialize the id is refused, and a second unInitialize too.
  EXPECT_FALSE(IsFault(CallIn(id, "<QEM:unInitialize/>")));
  EXPECT_EQ(Fault(CallIn(id, "<QEM:isUpdateRunning/>")).first, Escaped(Msg(3116)));
  EXPECT_EQ(Fault(CallIn(id, "<QEM:unInitialize/>")).first, Escaped(Msg(3116)));
}

TEST_F(ManagementTest, PasswordAndClientTypeDecideWhoGetsASession) {
  // No password stored: the empty one opens a session.
  EXPECT_FALSE(IsFault(Call("<QEM:initialize/>", "ClientType=console")));
  Config().SetPassword("s3cret");
  struct Case {
    const char* request;
    const char* info;
    int code;  // 0: a session
  };
  const Case cases[] = {
      {"<QEM:initialize/>", "ClientType=console", 30000},
      {"<QEM:initialize2><strPassword>wrong</strPassword></QEM:initialize2>", "ClientType=console",
       30000},
      // Keys compare without case, values with it.
      {"<QEM:initialize2><strPassword>s3cret</strPassword></QEM:initialize2>",
       "clienttype=console;x=1", 0},
      {"<QEM:initialize2><strPassword>s3cret</strPassword></QEM:initialize2>", "ClientType=Console",
       3158},
      // No type, or a piece with two "=", is the empty type: refused while
      // a typed session is open.
      {"<QEM:initialize2><strPassword>s3cret</strPassword></QEM:initialize2>", "", 3158},
      {"<QEM:initialize2><strPassword>s3cret</strPassword></QEM:initialize2>",
       "ClientType=console=x", 3158},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.request) + " " + c.info);
    const size_t before = Handler().GetSessionCount();
    const std::string reply = Call(c.request, c.info);
    EXPECT_EQ(Fault(reply).second, c.code) << reply;
    EXPECT_EQ(Handler().GetSessionCount(), before + (c.code == 0 ? 1 : 0));
  }
  Config().SetPassword("");
}

TEST_F(ManagementTest, OpeningASessionDuringAnUpdateTellsEverySession) {
  const uint32_t first = Login();
  AsyncEvent drained;
  ASSERT_TRUE(Handler().PopEvent(first, drained));  // its own kind 0
  std::unique_ptr<Event> marker = Event::CreateExclusive(439564237);
  ASSERT_TRUE(marker);
  const uint32_t second = Login();
  marker.reset();
  // The first session sees the new session (0) and the running update (26).
  const std::string reply = CallIn(first, "<QEM:getAsyncData/>");
  EXPECT_EQ(Elements(reply, "m-asyncDataType"), (std::vector<std::string>{"0", "26"})) << reply;
  // A session that never collected keeps only the latest event.
  EXPECT_EQ(Elements(CallIn(second, "<QEM:getAsyncData/>"), "m-asyncDataType"),
            std::vector<std::string>{"26"});
}

// Without a mirror manager (start-up or stop) no update may start: the
// question answers "running", and a new session hears the same (26).
TEST_F(ManagementTest, WithoutAMirrorManagerAnUpdateCountsAsRunning) {
  const uint32_t first = Login();
  AsyncEvent drained;
  ASSERT_TRUE(Handler().PopEvent(first, drained));  // its own kind 0
  EXPECT_EQ(Element(CallIn(first, "<QEM:isUpdateRunning/>"), "updateRunning"), "false");
  QemServ::Instance().SetMirrorMgr(nullptr);
  EXPECT_EQ(Element(CallIn(first, "<QEM:isUpdateRunning/>"), "updateRunning"), "true");
  Login();
  EXPECT_EQ(Elements(CallIn(first, "<QEM:getAsyncData/>"), "m-asyncDataType"),
            (std::vector<std::string>{"0", "26"}));
}

TEST_F(ManagementTest, EventCollectionAnswersWhatIsQueuedAndOwnsItsSession) {
  const uint32_t id = Login();
  std::optional<Connection> collector;
  collector.emplace(listener_->GetPort(), id);
  // The first collection answers the opening event; from then on the
  // session counts as collecting, and three events come in one answer,
  // oldest first.
  std::string reply = collector->Call("<QEM:getAsyncData/>");
  EXPECT_EQ(Elements(reply, "m-asyncDataType"), std::vector<std::string>{"0"});
  Handler().Broadcast(AsyncEvent(5, "1", "", "", "", "", "", "", "", ""));
  Handler().PostWarningText("w\xc3\xa4rning");
  Handler().Broadcast(AsyncEvent(6, "", "", "", "", "", "", "", "", "9th"));
  reply = collector->Call("<QEM:getAsyncData/>");
  ASSERT_EQ(Elements(reply, "m-asyncDataType"), (std::vector<std::string>{"5", "3", "6"}));
  EXPECT_EQ(Elements(reply, "m-Param1")[1], "w\xc3\xa4rning");
  EXPECT_EQ(Elements(reply, "m-Param9")[2], "9th");

  // An empty queue: the collection waits for the next event.
  std::thread later([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Handler().PostInfoText("late");
  });
  const auto begin = std::chrono::steady_clock::now();
  reply = collector->Call("<QEM:getAsyncData/>");
  later.join();
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(250));
  EXPECT_EQ(Elements(reply, "m-Param1"), std::vector<std::string>{"late"});

  // The connection that collected breaks between two requests: the session
  // goes with it.
  EXPECT_EQ(Handler().GetSessionCount(), 1u);
  collector.reset();
  EXPECT_TRUE(testsupport::Eventually([] { return Handler().GetSessionCount() == 0; }));

  // A connection that never collected removes nothing when it ends.
  const uint32_t other = Login();
  EXPECT_FALSE(IsFault(CallIn(other, "<QEM:isUpdateRunning/>")));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Handler().GetSessionCount(), 1u);

  // A closed queue answers at once with nothing.
  Handler().Shutdown();
  reply = CallIn(other, "<QEM:getAsyncData/>");
  EXPECT_FALSE(IsFault(reply)) << reply;
  EXPECT_TRUE(Elements(reply, "m-asyncDataType").empty()) << reply;
}

TEST_F(ManagementTest, OperationsThatReachTheHostNeedASession) {
  // Only the opening operations, the version list, the catalogue and the
  // scheduler switch's state answer without a session.
  const char* checked[] = {
      "<QEM:getSubdirectories><name>/</name></QEM:getSubdirectories>",
      "<QEM:createDirectory><name>/tmp/qem-never</name></QEM:createDirectory>",
      "<QEM:sendTestEmail><server>127.0.0.1:1</server><sender>a@b.c</sender>"
      "<recipients>d@e.f</recipients><user></user><pass></pass></QEM:sendTestEmail>",
      "<QEM:getIPAddresses/>",
      "<QEM:GetLogFileList/>",
      "<QEM:GetFile><filename>/etc/hostname</filename></QEM:GetFile>",
      "<QEM:RestartQEM/>",
      "<QEM:getConfig/>",
      "<QEM:getProducts/>",
  };
  for (const char* request : checked) {
    SCOPED_TRACE(request);
    EXPECT_EQ(Fault(Call(request)).first, Escaped(Msg(3116)));
    // Each refusal is a failed attempt of this client: the right password
    // forgets them, so that the next request does not wait its turn.
    Login();
  }
  EXPECT_FALSE(fs::exists("/tmp/qem-never"));
  const char* open[] = {"<QEM:getVersionInfo/>", "<QEM:getAllProducts/>",
                        "<QEM:GetEnableScheduler/>"};
  for (const char* request : open) {
    SCOPED_TRACE(request);
    EXPECT_FALSE(IsFault(Call(request)));
  }
}

TEST_F(ManagementTest, CatalogueAndProductSet) {
  const uint32_t id = Login();
  // The whole catalogue in its order, with the mapped enumerations.
  std::string reply = Call("<QEM:getAllProducts/>");
  EXPECT_EQ(Elements(reply, "name"),
            (std::vector<std::string>{"prodidx", "prodng", "prodinfo", "plainfiles"}));
  EXPECT_EQ(Element(reply, "hozID"), "101");
  EXPECT_EQ(Element(reply, "languageid"), "soaplanguageIDEN");
  EXPECT_EQ(Element(reply, "language"), "en");
  // Only the selected ones.
  EXPECT_EQ(Elements(CallIn(id, "<QEM:getProducts/>"), "name"),
            (std::vector<std::string>{"prodidx", "prodng"}));

  struct Case {
    std::string request;
    int code;  // 0: done
    std::vector<std::string> mirrored;
  };
  const std::vector<Case> cases = {
      {"<QEM:addProduct><productID>999</productID></QEM:addProduct>", 1, {}},
      {"<QEM:addProduct><productID>101</productID></QEM:addProduct>", 0, {"prodidx"}},
      {"<QEM:addProductByName><productName>PRODNG</productName></QEM:addProductByName>",
       0,
       {"prodidx", "prodng"}},
      {"<QEM:addProductByName><productName>prodng</productName></QEM:addProductByName>",
       -1,
       {"prodidx", "prodng"}},
      {"<QEM:removeProductByName><productName>prodinfo</productName></QEM:removeProductByName>",
       3072,
       {"prodidx", "prodng"}},
      {"<QEM:removeProductByName><productName>nosuch</productName></QEM:removeProductByName>",
       0,
       {"prodidx", "prodng"}},
      {"<QEM:removeProduct><productID>102</productID></QEM:removeProduct>", 0, {"prodidx"}},
      {"<QEM:mergeProductList></QEM:mergeProductList>", 0, {"prodidx"}},
      {"<QEM:mergeProductList><packageIDs>103</packageIDs><packageIDs>999</packageIDs>"
       "</QEM:mergeProductList>",
       0,
       {"prodidx", "prodinfo"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    reply = CallIn(id, c.request);
    EXPECT_EQ(Fault(reply).second, c.code) << reply;
    MirrorConfig state(StatePath());
    state.Load();
    std::vector<std::string> names;
    for (const auto& [name, versions] : state.GetProducts()) names.push_back(name);
    EXPECT_EQ(names, c.mirrored);
  }
  // Every change is refused while an update runs.
  std::unique_ptr<Event> marker = Event::CreateExclusive(439564237);
  EXPECT_EQ(Fault(CallIn(id, "<QEM:mergeProductList></QEM:mergeProductList>")).second, 3036);
  EXPECT_EQ(Element(CallIn(id, "<QEM:isUpdateRunning/>"), "updateRunning"), "true");
}

TEST_F(ManagementTest, ViewsOfTheMirrorAndReleaseStates) {
  // Mirror state: prodidx as released, prodng newer than released, and a
  // product the catalogue no longer knows.
  auto write = [](const std::string& path,
                  const std::vector<std::pair<std::string, VersionInfoRecord>>& rows) {
    fs::remove(path);
    MirrorConfig state(path);
    for (const auto& [product, record] : rows) {
      if (state.GetProducts().count(product) == 0) state.AddProduct(product);
      std::vector<VersionInfoRecord> records = state.GetVersions(product);
      if (!record.name.empty()) records.push_back(record);
      state.SetVersions(product, records);
    }
    state.Save();
  };
  auto record = [](const char* product, const char* name, const char* value, int32_t time) {
    VersionInfoRecord r(product, name, value, false);
    r.lastupdate = time;
    return r;
  };
  write(StatePath(), {{"prodidx", record("prodidx", "Version", "2", 2000)},
                      {"prodidx", record("plainfiles", "Build", "7", 1500)},
                      {"prodng", record("prodng", "Core", "9", 3000)},
                      {"gone", record("gone", "Version", "1", 100)}});
  write(ReleaseStatePath(), {{"prodidx", record("prodidx", "Version", "2", 2000)},
                             {"prodidx", record("plainfiles", "Build", "7", 1500)},
                             {"prodng", record("prodng", "Core", "8", 2500)}});
  Config().SetTestMode(true);
  QemServ::Instance().SetMirrorMgr(std::make_unique<MirrorMgr>(QemServ::Instance()));
  const uint32_t id = Login();

  std::string reply = CallIn(id,
                             "<QEM:getMirroredProducts><type>eMirroredProducts</type>"
                             "</QEM:getMirroredProducts>");
  EXPECT_EQ(Elements(reply, "name"), (std::vector<std::string>{"prodidx", "prodng"})) << reply;
  EXPECT_EQ(Elements(reply, "dirty"), (std::vector<std::string>{"false", "true"}));
  EXPECT_EQ(Elements(reply, "lastUpdate"), (std::vector<std::string>{"1500", "3000"}));
  reply = CallIn(id,
                 "<QEM:getMirroredProducts><type>eMirroredProductsRelease</type>"
                 "</QEM:getMirroredProducts>");
  EXPECT_EQ(Elements(reply, "dirty"), (std::vector<std::string>{"false", "false"}));

  // The version view: per record, dirty against the release's record of
  // the same name; a name that is only a record's product name answers
  // those records.
  reply = CallIn(id,
                 "<QEM:getMirroredProductInfo><type>eMirroredProducts</type>"
                 "<productName>prodng</productName></QEM:getMirroredProductInfo>");
  EXPECT_EQ(Elements(reply, "version"), std::vector<std::string>{"9"});
  EXPECT_EQ(Elements(reply, "dirty"), std::vector<std::string>{"true"});
  reply = CallIn(id,
                 "<QEM:getMirroredProductInfo><type>eMirroredProducts</type>"
                 "<productName>plainfiles</productName></QEM:getMirroredProductInfo>");
  EXPECT_EQ(Elements(reply, "versionName"), std::vector<std::string>{"Build"});
  reply = CallIn(id,
                 "<QEM:getMirroredProductInfo><type>eMirroredProducts</type>"
                 "<productName>nowhere</productName></QEM:getMirroredProductInfo>");
  EXPECT_FALSE(IsFault(reply));
  EXPECT_TRUE(Elements(reply, "version").empty());

  // A type that names no state never reaches the handlers (the wire
  // refuses numbers outside the enumeration); the release outside test
  // mode is refused by them.
  EXPECT_TRUE(
      IsFault(CallIn(id, "<QEM:getMirroredProducts><type>2</type></QEM:getMirroredProducts>")));
  EXPECT_TRUE(IsFault(CallIn(id,
                             "<QEM:getMirroredProductInfo><type>2</type>"
                             "<productName>x</productName></QEM:getMirroredProductInfo>")));
  Config().SetTestMode(false);
  EXPECT_EQ(Fault(CallIn(id,
                         "<QEM:getSelMirroredProducts><type>eMirroredProductsRelease</type>"
                         "</QEM:getSelMirroredProducts>"))
                .first,
            Escaped(Msg(3082)));
  // Outside test mode nothing is dirty.
  reply = CallIn(id,
                 "<QEM:getMirroredProducts><type>eMirroredProducts</type>"
                 "</QEM:getMirroredProducts>");
  EXPECT_EQ(Elements(reply, "dirty"), (std::vector<std::string>{"false", "false"}));
}

TEST_F(ManagementTest, ScheduleOperations) {
  const uint32_t id = Login();
  AsyncEvent drained;
  ASSERT_TRUE(Handler().PopEvent(id, drained));
  EXPECT_EQ(Element(Call("<QEM:GetEnableScheduler/>"), "enabled"), "false");
  // A new schedule while the scheduled update is off: 3083, nothing posted.
  const std::string schedule =
      "<QEM:setUpdateSchedule><schedule><name>nightly</name><periodicity>DAILY</periodicity>"
      "<start>1900000000</start><weekDays>127</weekDays></schedule></QEM:setUpdateSchedule>";
  EXPECT_EQ(Fault(CallIn(id, schedule)).first, Escaped(Msg(3083)));
  EXPECT_EQ(Handler().GetPendingCount(id), 0u);
  // A request without a schedule is refused before any change.
  EXPECT_TRUE(IsFault(CallIn(id, "<QEM:setUpdateSchedule></QEM:setUpdateSchedule>")));
}

TEST_F(ManagementTest, ConfigurationHandlers) {
  Config().SetPassword("old");
  const uint32_t id = Login("ClientType=console", "old");
  // The schedule and the password digest stay hidden, and in the file.
  Config().manual_set("qem", "scheduler", "start", "1234");
  Config().saveToFile();
  std::string reply = CallIn(id, "<QEM:getConfig/>");
  EXPECT_EQ(reply.find("qem.scheduler"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("password_hash"), std::string::npos);
  EXPECT_NE(reply.find("<name>qem.general</name>"), std::string::npos) << reply;
  EXPECT_NE(reply.find("<flags>READ-WRITE</flags>"), std::string::npos) << reply;
  BasicXmlConfig file(QemServ::Instance().GetConfigFilePath(), true);
  EXPECT_EQ(file.find_value("qem.scheduler", "start"), "1234");

  auto config = [](const std::string& section, const std::string& keys) {
    return "<c><sections><name>" + section + "</name>" + keys + "</sections></c>";
  };
  auto param = [](const std::string& name, const std::string& value) {
    return "<parameters><name>" + name + "</name><value>" + value + "</value></parameters>";
  };
  const std::string samePorts =
      config("qem.communication",
             param("http_server_port", "9000") + param("http_server_port_test", "9000"));
  // Validation refuses equal ports; setConfig then changes nothing.
  EXPECT_EQ(Fault(CallIn(id, "<QEM:validateConfig>" + samePorts + "</QEM:validateConfig>")).first,
            Escaped(Msg(3147, "9000")));
  const std::string before = testsupport::ReadAll(QemServ::Instance().GetConfigFilePath());
  reply = CallIn(id, "<QEM:setConfig>" + samePorts + "</QEM:setConfig>");
  EXPECT_EQ(Fault(reply).first, Escaped(Msg(3147, "9000")));
  EXPECT_EQ(testsupport::ReadAll(QemServ::Instance().GetConfigFilePath()), before);
  // Nothing to save: success, "set" false, also while an update runs.
  {
    std::unique_ptr<Event> marker = Event::CreateExclusive(439564237);
    reply = CallIn(id, "<QEM:setConfig></QEM:setConfig>");
    EXPECT_EQ(Element(reply, "set"), "false") << reply;
  }
  // A real change is saved, the next run mirrors everything, and "set" is
  // still false.
  const std::string masterIdx =
      MirrorMgr::GetMasterIdxPath(QemServ::Instance().GetQemConfig()).str();
  fs::create_directories(fs::path(masterIdx).parent_path());
  testsupport::WriteText(masterIdx, "old");
  reply = CallIn(
      id, "<QEM:setConfig>" + config("qem.general", param("language", "de")) + "</QEM:setConfig>");
  EXPECT_EQ(Element(reply, "set"), "false") << reply;
  BasicXmlConfig saved(QemServ::Instance().GetConfigFilePath(), true);
  EXPECT_EQ(saved.find_value("qem.general", "language"), "de");
  EXPECT_FALSE(fs::exists(masterIdx));

  // The password: a wrong old one is refused and posts nothing; the right
  // one changes it, and the event does not carry it.
  AsyncEvent drained;
  while (Handler().GetPendingCount(id) > 0) Handler().PopEvent(id, drained);
  reply = CallIn(id,
                 "<QEM:changePassword><oldPassword>nope</oldPassword>"
                 "<newPassword>new</newPassword></QEM:changePassword>");
  EXPECT_EQ(Fault(reply).second, 30000);
  EXPECT_EQ(Handler().GetPendingCount(id), 0u);
  reply = CallIn(id,
                 "<QEM:changePassword><oldPassword>old</oldPassword>"
                 "<newPassword>new</newPassword></QEM:changePassword>");
  EXPECT_FALSE(IsFault(reply)) << reply;
  reply = CallIn(id, "<QEM:getAsyncData/>");
  EXPECT_EQ(Elements(reply, "m-asyncDataType"), std::vector<std::string>{"29"});
  EXPECT_EQ(reply.find(">new<"), std::string::npos) << reply;
  EXPECT_EQ(Config().GetPasswordHash(), getMD5Text("new"));
  Config().SetPassword("");
}

// GetFile: see management_access_test.cc.
TEST_F(ManagementTest, FileDirectoryAndHostOperations) {
  testsupport::TempDir dir;
  const uint32_t id = Login();
  // Directories: listed, created, an existing one refused, and a directory
  // that cannot be made is reported.
  fs::create_directories(dir.File("a/x"));
  fs::create_directories(dir.File("b"));
  std::string reply =
      CallIn(id, "<QEM:getSubdirectories><name>" + dir.path() + "</name></QEM:getSubdirectories>");
  EXPECT_EQ(Elements(reply, "array"), (std::vector<std::string>{"a", "b"})) << reply;
  reply = CallIn(
      id, "<QEM:getSubdirectories><name>" + dir.File("b") + "</name></QEM:getSubdirectories>");
  EXPECT_TRUE(Elements(reply, "array").empty());
  EXPECT_FALSE(IsFault(CallIn(
      id, "<QEM:createDirectory><name>" + dir.File("new/deep") + "</name></QEM:createDirectory>")));
  EXPECT_TRUE(fs::is_directory(dir.File("new/deep")));
  EXPECT_EQ(Fault(CallIn(id, "<QEM:createDirectory><name>" + dir.File("b") +
                                 "</name></QEM:createDirectory>"))
                .first,
            Escaped(Msg(3150, dir.File("b"))));
  testsupport::WriteText(dir.File("file"), "x");
  EXPECT_TRUE(IsFault(CallIn(
      id, "<QEM:createDirectory><name>" + dir.File("file/sub") + "</name></QEM:createDirectory>")));

  // The log list names only the files that exist, with size and date 0.
  fs::create_directories(GetLogDir());
  testsupport::WriteText(GetLogDir() + "/qem.log", "line\n");
  fs::remove(GetUpdateLogPath());
  reply = CallIn(id, "<QEM:GetLogFileList/>");
  EXPECT_EQ(Elements(reply, "owner"), std::vector<std::string>{Escaped(Msg(3120))}) << reply;
  EXPECT_EQ(Elements(reply, "size"), std::vector<std::string>{"0"});

  // Versions: the program first, every progid with all bits set.
  reply = Call("<QEM:getVersionInfo/>");
  EXPECT_EQ(Elements(reply, "componentName"), (std::vector<std::string>{"qxqem", "libcommon.so"}));
  EXPECT_EQ(Elements(reply, "progid"), (std::vector<std::string>{"4294967295", "4294967295"}));

  // Addresses: "0.0.0.0" first, then the host name.
  const std::vector<std::string> addresses = Elements(CallIn(id, "<QEM:getIPAddresses/>"), "array");
  ASSERT_GE(addresses.size(), 2u);
  EXPECT_EQ(addresses[0], "0.0.0.0");
}

TEST_F(ManagementTest, TestMailGoesToEveryRecipient) {
  testsupport::TempDir dir;
  fs::create_directories(dir.File("mails"));
  SmtpServer smtp(dir.File("mails"));
  const uint32_t id = Login();
  const std::string reply =
      CallIn(id, "<QEM:sendTestEmail><server>127.0.0.1:" + std::to_string(smtp.port()) +
                     "</server><sender>mirror@example.test</sender>"
                     "<recipients>a@example.test,,b@example.test;c@example.test</recipients>"
                     "<user>someone</user><pass></pass></QEM:sendTestEmail>");
  EXPECT_FALSE(IsFault(reply)) << reply;
  std::set<std::string> recipients;
  for (const auto& entry : fs::directory_iterator(dir.File("mails"))) {
    if (entry.path().extension() != ".eml") continue;
    const std::string mail = testsupport::ReadAll(entry.path());
    const size_t line = mail.find("X-Rcpt: ");
    ASSERT_NE(line, std::string::npos);
    std::vector<std::string> pieces;
    StringTokenizer(pieces, mail.substr(line + 8, mail.find('\r', line) - line - 8), ",", false,
                    true);
    recipients.insert(pieces.begin(), pieces.end());
  }
  EXPECT_EQ(recipients,
            (std::set<std::string>{"a@example.test", "b@example.test", "c@example.test"}));
  // A server that cannot be reached fails the request.
  EXPECT_TRUE(IsFault(CallIn(id,
                             "<QEM:sendTestEmail><server>127.0.0.1:1</server>"
                             "<sender>a@example.test</sender><recipients>b@example.test"
                             "</recipients><user></user><pass></pass></QEM:sendTestEmail>")));
}

}  // namespace
