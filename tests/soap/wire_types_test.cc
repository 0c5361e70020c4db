// In-memory tests of the generated data classes, the weekday mask and the boolean: names, order, defaults and refusals.
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "soapH.h"

namespace {

// A context reading from / writing to strings, UTF-8, optionally strict.
struct Ctx {
  // Each context parses UTF-8 strings and ignores namespace prefixes; `strict` adds
  // SOAP_XML_STRICT, under which the tests expect some texts that the default mode accepts to be
  // refused.
  explicit Ctx(bool strict = false) {
    soap = soap_new1(SOAP_C_UTFSTRING | SOAP_XML_IGNORENS | (strict ? SOAP_XML_STRICT : 0));
    soap_set_namespaces(soap, namespaces);
  }
  // The objects this context made, such as those soap_get_* returned, are deleted first, then its
  // temporary data, then the context itself, so pointers read through a Ctx are invalid once it
  // ends.
  ~Ctx() {
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
  }
  template <typename F>
  std::string Write(F put) {
    // The send goes into a string stream only while `put` runs; `os` is reset afterwards so that
    // no later send writes to the dead stream.
    std::ostringstream os;
    soap->os = &os;
    soap_begin_send(soap);
    put();
    soap_end_send(soap);
    soap->os = nullptr;
    std::string s = os.str();
    // This drops an XML declaration: "<?xml version=\"1.0\"?>\n<a/>" becomes "<a/>".
    size_t b = s.find("?>");
    if (b != std::string::npos) s = s.substr(s.find('<', b));
    // Namespace declarations of the first element are not under test.
    for (size_t x; (x = s.find(" xmlns:")) != std::string::npos;) s.erase(x, s.find('"', s.find('"', x) + 1) + 1 - x);
    // Each xmlns attribute is erased from its leading space through its closing quote, so `
    // xmlns:x="u"` vanishes and `<a xmlns:x="u">` becomes `<a>`.
    return s;
  }
  template <typename F>
  bool Read(const std::string& xml, F get) {
    // The stream is a member so it lives as long as the context; str() refills it on each call.
    // The reads short-circuit, so `get` is skipped when the receive cannot begin, and on failure
    // soap->error keeps the code that the tests compare with SOAP_TYPE.
    is.str(xml);
    soap->is = &is;
    bool ok = soap_begin_recv(soap) == SOAP_OK && get() && soap_end_recv(soap) == SOAP_OK;
    soap->is = nullptr;
    return ok;
  }
  struct soap* soap;
  std::istringstream is;
};

TEST(WireTypes, WeekDaysAndEnumerationsInNormalAndStrictMode) {
  struct {
    const char* text;
    bool strict;
    bool ok;
    int value;
  } cases[] = {
      {"127", false, true, 127}, {"127", true, false, 0},    {"64", true, true, 64},
      {"0", true, true, 0},      {"WEEKDAY-MONDAY", true, true, 2},
      {"weekday-monday", false, false, 0}, {"-3", false, true, -3}, {"x1", false, false, 0},
  };
  // Each case gets a fresh context, so a failed read's error never reaches the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.strict ? " strict" : ""));
    Ctx ctx(c.strict);
    int v = 0;
    bool ok = ctx.Read(std::string("<weekDays>") + c.text + "</weekDays>",
                       [&] { return soap_in_WeekDays(ctx.soap, "weekDays", &v, "WeekDays"); });
    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    } else {
      EXPECT_EQ(ctx.soap->error, SOAP_TYPE);
    }
  }
  // In the written form, 127 comes out as digits and 2 as its name, matching what strict mode
  // accepts on input.
  Ctx out;
  int all = 127, monday = 2;
  EXPECT_EQ(out.Write([&] { soap_put_WeekDays(out.soap, &all, "weekDays", ""); }),
            "<weekDays>127</weekDays>");
  EXPECT_EQ(out.Write([&] { soap_put_WeekDays(out.soap, &monday, "weekDays", ""); }),
            "<weekDays>WEEKDAY-MONDAY</weekDays>");
}

TEST(WireTypes, BooleanAcceptsOnlyItsNamesAndDigits) {
  struct {
    const char* xml;
    bool ok;
    bool value;
  } cases[] = {
      {"<b>true</b>", true, true},
      {"<b>1</b>", true, true},
      {"<b>false</b>", true, false},
      {"<b>0</b>", true, false},
      {"<b>2</b>", false, false},
      {"<b>TRUE</b>", false, false},
      {"<b xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
       "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xsi:type=\"xsd:boolean\">true</b>",
       true, true},
      {"<b xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
       "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xsi:type=\"xsd:string\">true</b>",
       false, false},
  };
  // Every case must give the same answer with and without strict mode: only "true", "false", "1"
  // and "0" pass, and an xsi:type other than xsd:boolean is refused.
  for (bool strict : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.xml) + (strict ? " strict" : ""));
      Ctx ctx(strict);
      bool v = false;
      bool ok = ctx.Read(c.xml, [&] { return soap_in_bool(ctx.soap, "b", &v, "xsd:boolean"); });
      EXPECT_EQ(ok, c.ok);
      if (c.ok) {
        EXPECT_EQ(v, c.value);
      }
    }
  }
}

// The declared constructors and soap_default give different values; soap_default matches what the
// receive step fills in for missing elements.
TEST(WireTypes, DeclaredConstructorsAndSchemaDefaultsDiffer) {
  Task t;
  EXPECT_EQ(t.state, TASK_EXEC_NOT_TIME);
  EXPECT_EQ(t.weekDays, 127);
  EXPECT_TRUE(t.doCatchUp);
  EXPECT_GT(t.start, 0);
  t.soap_default(nullptr);
  EXPECT_EQ(t.state, TASK_EXEC_SUCCESS);
  EXPECT_EQ(t.weekDays, 0);
  EXPECT_TRUE(t.doCatchUp);
  EXPECT_EQ(t.clienttimezoneoffset, -1);
  Configuration c;
  EXPECT_EQ(c.flags, configuration_na);
  c.soap_default(nullptr);
  EXPECT_EQ(c.flags, configuration_empty);
  Parameter p;
  EXPECT_EQ(p.flags, READ_WRITE);
  // A received Task without doCatchUp and offset holds the schema defaults.
  Ctx ctx;
  Task* in = nullptr;
  ASSERT_TRUE(ctx.Read("<Task><name>n</name></Task>", [&] {
    return in = soap_get_Task(ctx.soap, nullptr, "Task", nullptr);
  }));
  EXPECT_TRUE(in->doCatchUp);
  EXPECT_EQ(in->clienttimezoneoffset, -1);
  EXPECT_EQ(in->weekDays, 0);
  // add appends to the list and returns its new size: two default tasks plus `t` give 3.
  TaskArray ta;
  std::list<Task> list(2);
  ta.array = &list;
  EXPECT_EQ(ta.add(t), 3);
}

TEST(WireTypes, AbsentVersusEmptyContainers) {
  Ctx ctx;
  // With a null `array` the element is written but empty.
  StringArray a;
  EXPECT_EQ(ctx.Write([&] { a.soap_serialize(ctx.soap); a.soap_put(ctx.soap, "StringArray", ""); }),
            "<StringArray></StringArray>");
  std::vector<std::string> three{"x", "", "z"};
  a.array = &three;
  EXPECT_EQ(ctx.Write([&] { a.soap_serialize(ctx.soap); a.soap_put(ctx.soap, "StringArray", ""); }),
            "<StringArray><array>x</array><array/><array>z</array></StringArray>");
  // Runs split by an unknown element are joined; no element leaves null.
  StringArray* in = nullptr;
  ASSERT_TRUE(ctx.Read("<StringArray><array>1</array><array>2</array><q/><array>3</array></StringArray>",
                       [&] { return in = soap_get_StringArray(ctx.soap, nullptr, "StringArray", nullptr); }));
  ASSERT_NE(in->array, nullptr);
  EXPECT_EQ(*in->array, (std::vector<std::string>{"1", "2", "3"}));
  // A new context shows that an input with no `array` element leaves the pointer null rather than
  // pointing at an empty vector.
  Ctx fresh;
  ASSERT_TRUE(fresh.Read("<StringArray><other/></StringArray>", [&] {
    return in = soap_get_StringArray(fresh.soap, nullptr, "StringArray", nullptr);
  }));
  EXPECT_EQ(in->array, nullptr);
}

TEST(WireTypes, AsyncDataElementNamesAndOrder) {
  Ctx ctx;
  QEM__AsyncData d;
  d.m_asyncDataType = 5;
  d.m_Param9 = "nine";
  // Element names use hyphens, and unset parameters are still written, as empty elements, in their
  // fixed order.
  EXPECT_EQ(ctx.Write([&] { d.soap_serialize(ctx.soap); d.soap_put(ctx.soap, "ret", ""); }),
            "<ret><m-asyncDataType>5</m-asyncDataType><m-Param1/><m-Param2/><m-Param3/><m-Param4/>"
            "<m-Param5/><m-Param6/><m-Param7/><m-Param8/><m-Param9>nine</m-Param9></ret>");
}

}  // namespace
