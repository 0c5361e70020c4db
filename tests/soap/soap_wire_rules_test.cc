// Loopback tests of the wire rules of the interface that the runtime does not apply by itself: empty values, times, envelope namespace, elements behind the request, container sizes.
#include <string>

#include <gtest/gtest.h>

#include "listener_fixture.h"

namespace {

using WireRulesTest = ListenerTest;

struct Case {
  const char* name;
  std::string request;  // the envelope
  const char* args;     // what the handler sees; nullptr: refused with a fault
  const char* fault = "";  // part of the fault when refused
};

void Expect(uint16_t port, const Case& c) {
  SCOPED_TRACE(c.name);
  ResetHandlerCalls();
  RawSoapClient client(port);
  RawReply reply = client.Call(c.request);
  ASSERT_TRUE(reply.ok);
  if (c.args != nullptr) {
    EXPECT_EQ(LastHandlerCall().args, c.args) << reply.body;
    EXPECT_EQ(reply.body.find("<SOAP-ENV:Fault>"), std::string::npos) << reply.body;
  } else {
    EXPECT_EQ(LastHandlerCall().op, "");
    EXPECT_NE(reply.body.find("<SOAP-ENV:Fault>"), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find(c.fault), std::string::npos) << reply.body;
  }
}

std::string Schedule(const std::string& members) {
  return Envelope("<QEM:setUpdateSchedule><schedule><name>s</name>" + members +
                  "</schedule></QEM:setUpdateSchedule>");
}

// A self-closing enumeration, boolean or number element leaves the member
// at its default.
TEST_F(WireRulesTest, SelfClosingValuesKeepTheirDefaults) {
  StartServer();
  const Case cases[] = {
      {"number", Envelope("<QEM:addProduct><productID/></QEM:addProduct>"), "productID=0;"},
      {"number with blanks", Envelope("<QEM:addProduct><productID /></QEM:addProduct>"),
       "productID=0;"},
      {"enumeration", Envelope("<QEM:getMirroredProducts><type/></QEM:getMirroredProducts>"),
       "type=0;"},
      {"boolean", Envelope("<QEM:SetEnableScheduler><enabled/></QEM:SetEnableScheduler>"),
       "enabled=0;"},
      {"container item",
       Envelope("<QEM:mergeProductList><packageIDs/><packageIDs>2</packageIDs></QEM:mergeProductList>"),
       "packageIDs=0,2,;"},
      {"task members with other defaults",
       Schedule("<start/><doCatchUp/><clienttimezoneoffset/><periodicity/><weekDays/><entity-id/>"),
       "name=s;periodicity=0;state=0;start=0;weekDays=0;doCatchUp=1;tz=-1;entity=0;cmd=/0;"},
      // An element with content is still read, and bad content refused.
      {"empty content between tags", Envelope("<QEM:addProduct><productID></productID></QEM:addProduct>"),
       nullptr},
      {"boolean with content", Envelope("<QEM:SetEnableScheduler><enabled>1</enabled></QEM:SetEnableScheduler>"),
       "enabled=1;"},
  };
  for (const Case& c : cases) Expect(port(), c);
}

// A time is a signed 32-bit count of seconds: one outside is refused, not
// cut when the schedule is stored.
TEST_F(WireRulesTest, TimesOutsideThirtyTwoBitsAreRefused) {
  StartServer();
  const Case cases[] = {
      {"largest", Schedule("<start>2147483647</start>"),
       "name=s;periodicity=0;state=0;start=2147483647;weekDays=0;doCatchUp=1;tz=-1;entity=0;cmd=/0;"},
      {"smallest", Schedule("<start>-2147483648</start>"),
       "name=s;periodicity=0;state=0;start=-2147483648;weekDays=0;doCatchUp=1;tz=-1;entity=0;cmd=/0;"},
      {"2^32", Schedule("<start>4294967296</start>"), nullptr},
      {"2^31", Schedule("<start>2147483648</start>"), nullptr},
      {"below", Schedule("<start>-2147483649</start>"), nullptr},
      {"last run", Schedule("<lastRun>99999999999</lastRun>"), nullptr},
  };
  for (const Case& c : cases) Expect(port(), c);
}

// Only the SOAP 1.1 and 1.2 envelope namespaces make an envelope.
TEST_F(WireRulesTest, EnvelopeMustBeInASoapNamespace) {
  StartServer();
  const Case cases[] = {
      {"SOAP 1.1", Envelope("<QEM:cancelUpdate/>"), ""},
      {"SOAP 1.2", Envelope("<QEM:cancelUpdate/>", "", kEnv12), ""},
      {"garbage", Envelope("<QEM:cancelUpdate/>", "", "urn:garbage"), nullptr, "VersionMismatch"},
      {"no namespace",
       "<Envelope><Body><QEM:cancelUpdate xmlns:QEM=\"urn:EnterpriseQEM\"/></Body></Envelope>",
       nullptr, "VersionMismatch"},
  };
  for (const Case& c : cases) Expect(port(), c);
}

// Under SOAP 1.1 everything behind the request inside the Body must be an
// element of a known type; SOAP 1.2 reads nothing there.
TEST_F(WireRulesTest, ElementsBehindTheRequest) {
  StartServer();
  const Case cases[] = {
      {"unknown element", Envelope("<QEM:cancelUpdate/><foo><bar/></foo>"), nullptr, "mismatch"},
      {"known type", Envelope("<QEM:cancelUpdate/><Task><name>t</name></Task>"), ""},
      {"unknown element, SOAP 1.2", Envelope("<QEM:cancelUpdate/><foo/>", "", kEnv12), ""},
      {"unknown child of the request", Envelope("<QEM:cancelUpdate><foo/></QEM:cancelUpdate>"), ""},
  };
  for (const Case& c : cases) Expect(port(), c);
}

// Elements that no reader takes, with or without a prefix: skipped with
// their subtree (a header element also leaves nothing in the answer's
// header), refused only in the envelope namespace or when marked
// mustUnderstand for this node.
TEST_F(WireRulesTest, UnknownElementsAreSkippedUnlessTheyMustBeUnderstood) {
  StartServer();
  const std::string wsa = "xmlns:wsa=\"http://www.w3.org/2005/08/addressing\"";
  struct {
    const char* name;
    std::string header;  // the request's header blocks
    std::string child;   // an element inside the request, behind productID
    const char* seen;    // userData the handler sees; nullptr: refused
    const char* echoed;  // the answer's header, or part of the fault
  } cases[] = {
      {"addressing header beside userData",
       "<wsa:Action " + wsa + ">urn:EnterpriseQEM/removeProduct</wsa:Action><userData>5</userData>",
       "", "5", "<SOAP-ENV:Header><userData>5</userData></SOAP-ENV:Header>"},
      {"prefixed header alone", "<x:foo xmlns:x=\"urn:x\"><userData>6</userData></x:foo>", "",
       "<none>", "<SOAP-ENV:Header></SOAP-ENV:Header>"},
      {"mustUnderstand for another actor",
       "<x:foo xmlns:x=\"urn:x\" SOAP-ENV:mustUnderstand=\"1\" SOAP-ENV:actor=\"urn:elsewhere\"/>",
       "", "<none>", "<SOAP-ENV:Header></SOAP-ENV:Header>"},
      {"prefixed child with a subtree", "<userData>7</userData>",
       "<x:foo xmlns:x=\"urn:x\"><productID>9</productID><x:bar/></x:foo>", "7",
       "<SOAP-ENV:Header><userData>7</userData></SOAP-ENV:Header>"},
      {"prefixed empty child", "", "<x:foo xmlns:x=\"urn:x\"/>", "<none>", ""},
      // No namespace at all is not the envelope's either.
      {"child with an unbound prefix", "", "<x:foo><x:bar/></x:foo>", "<none>", ""},
      {"prefixed header with mustUnderstand",
       "<x:foo xmlns:x=\"urn:x\" SOAP-ENV:mustUnderstand=\"true\"/>", "", nullptr,
       "must be understood"},
      {"child with mustUnderstand", "", "<x:foo xmlns:x=\"urn:x\" SOAP-ENV:mustUnderstand=\"1\"/>",
       nullptr, "must be understood"},
      {"header in the envelope namespace", "<SOAP-ENV:foo/>", "", nullptr, "mismatch"},
      {"child in the envelope namespace, other prefix", "",
       "<e:foo xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"/>", nullptr, "mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetHandlerCalls();
    RawSoapClient client(port());
    RawReply reply = client.Call(
        Envelope("<QEM:removeProduct><productID>5</productID>" + c.child + "</QEM:removeProduct>",
                 c.header));
    ASSERT_TRUE(reply.ok);
    if (c.seen == nullptr) {
      EXPECT_EQ(LastHandlerCall().op, "");
      EXPECT_NE(reply.body.find("<SOAP-ENV:Fault>"), std::string::npos) << reply.body;
      EXPECT_NE(reply.body.find(c.echoed), std::string::npos) << reply.body;
      continue;
    }
    EXPECT_EQ(LastHandlerCall().args, "productID=5;") << reply.body;
    EXPECT_EQ(LastHandlerCall().user_data, c.seen);
    const size_t begin = reply.body.find("<SOAP-ENV:Header");
    const size_t end = reply.body.find("<SOAP-ENV:Body>");
    std::string header = begin == std::string::npos ? "" : reply.body.substr(begin, end - begin);
    if (header == "<SOAP-ENV:Header/>") header = "<SOAP-ENV:Header></SOAP-ENV:Header>";
    EXPECT_EQ(header, c.echoed) << reply.body;
  }
}

// A control character in a text reaches the handler as sent (no line-end
// normalisation, C1 as UTF-8), for the handler to judge; only a NUL does
// not, since the runtime would cut the text at it. A NUL is refused in
// every form the runtime reads as one, naming the element that holds it.
TEST_F(WireRulesTest, ControlCharactersReachTheHandlerButNulIsRefused) {
  StartServer();
  auto named = [](const std::string& value) {
    return Envelope("<QEM:createDirectory><name>/a" + value + "z</name></QEM:createDirectory>");
  };
  const char* nul = "The element \"name\" of the request holds a NUL character";
  const Case cases[] = {
      {"reference", named("&#1;"), "name=/a\x01z;"},
      {"byte", named("\x01"), "name=/a\x01z;"},
      {"DEL as reference", named("&#x7f;"), "name=/a\x7fz;"},
      {"DEL as byte", named("\x7f"), "name=/a\x7fz;"},
      {"carriage return as byte", named("\r"), "name=/a\rz;"},
      {"C1 as reference", named("&#x85;"), "name=/a\xc2\x85z;"},
      {"unknown entity", named("&foo;"), "name=/a\x7fz;"},
      {"\"0x\" behind \"#x\"", named("&#x0x41;"), "name=/aAz;"},
      {"NUL", named("&#0;"), nullptr, nul},
      {"NUL in hex", named("&#X00;"), nullptr, nul},
      {"no digits", named("&#;"), nullptr, nul},
      {"no hex digits", named("&#xg;"), nullptr, nul},
      {"a letter", named("&#q;"), nullptr, nul},
      {"\"0x\" behind \"#\"", named("&#0x41;"), nullptr, nul},
      {"NUL byte in CDATA", named(std::string("<![CDATA[") + '\0' + "]]>"), nullptr, nul},
      {"NUL in an attribute",
       Envelope("<QEM:createDirectory><name xsi:type=\"&#0;\">/az</name></QEM:createDirectory>"),
       nullptr, nul},
  };
  for (const Case& c : cases) Expect(port(), c);
}

TEST_F(WireRulesTest, ContainerBoundHoldsExactly) {
  SoapSessionFactoryConfig config = LoopbackConfig();
  config.max_request_bytes = 4u << 20;
  StartServer(config);
  auto ids = [](size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += "<packageIDs>1</packageIDs>";
    return Envelope("<QEM:mergeProductList>" + out + "</QEM:mergeProductList>");
  };
  ResetHandlerCalls();
  RawSoapClient a(port());
  ASSERT_TRUE(a.Call(ids(config.max_occurs)).ok);
  EXPECT_EQ(LastHandlerCall().op, "mergeProductList");
  ResetHandlerCalls();
  RawSoapClient b(port());
  RawReply reply = b.Call(ids(config.max_occurs + 1));
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(LastHandlerCall().op, "");
  EXPECT_NE(reply.body.find("<SOAP-ENV:Fault>"), std::string::npos);
}

}  // namespace
