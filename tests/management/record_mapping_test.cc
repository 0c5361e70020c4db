// Tests of the converters between the daemon's records and the SOAP
// classes, and of the generic configuration mapping.
#include "management/record_mapping.h"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "management/config_mapping.h"
#include "platform/basic_config.h"

namespace {

// Builds a catalogue entry whose fields other than the three enumeration texts are fixed, so each
// case below differs only in how those texts map; the display name holds the UTF-8 bytes of a u
// with umlaut to check it is passed through unchanged.
ProductInfo Entry(const std::string& processor, const std::string& language,
                  const std::string& platform) {
  ProductInfo entry;
  entry.name = "av";
  entry.hozid = 7;
  entry.productname = "Scanner";
  entry.displayname = "Scanner f\xc3\xbcr alle";
  entry.processortype = processor;
  entry.languageid = language;
  entry.platformid = platform;
  return entry;
}

// The expected numbers come from the converter's tables: texts that are unknown or empty map to 0.
// By these cases, platform "1" and "14" both give 0, while "2", "11" and "12" keep their own
// number.
TEST(RecordMappingTest, ProductTextsMapToTheEnumerations) {
  struct Case {
    const char* processor;
    const char* language;
    const char* platform;
    int processorValue;
    int languageValue;
    int platformValue;
  };
  // The catalogue keeps the texts in lower case; the tables ignore case.
  const Case cases[] = {
      {.processor = "processor_type_sparc_64", .language = "ro", .platform = "11",
       .processorValue = 6, .languageValue = 8, .platformValue = 11},
      {.processor = "processor_type_i386", .language = "de", .platform = "2", .processorValue = 1,
       .languageValue = 1, .platformValue = 2},
      {.processor = "processor_type_ppc", .language = "xx", .platform = "1", .processorValue = 0,
       .languageValue = 0, .platformValue = 0},
      {.processor = "", .language = "", .platform = "", .processorValue = 0, .languageValue = 0,
       .platformValue = 0},
      {.processor = "processor_type_s390", .language = "jp", .platform = "14", .processorValue = 3,
       .languageValue = 4, .platformValue = 0},
      {.processor = "PROCESSOR_TYPE_I386_64", .language = "EN", .platform = "12",
       .processorValue = 5, .languageValue = 2, .platformValue = 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.processor) + "/" + c.language + "/" + c.platform);
    std::vector<QEM__Product> out;
    // Exactly one entry goes in, so the size check guards the indexing of out[0] below; ASSERT
    // stops the case before an out-of-range read.
    FillProductList({Entry(c.processor, c.language, c.platform)}, out);
    ASSERT_EQ(out.size(), 1u);
    // The enumeration fields are cast to int so they compare with the plain numbers of the table.
    EXPECT_EQ(static_cast<int>(out[0].processortype), c.processorValue);
    EXPECT_EQ(static_cast<int>(out[0].languageid), c.languageValue);
    EXPECT_EQ(static_cast<int>(out[0].platformid), c.platformValue);
    // The texts themselves go out as they are.
    EXPECT_EQ(out[0].processor, c.processor);
    EXPECT_EQ(out[0].language, c.language);
    EXPECT_EQ(out[0].displayName, "Scanner f\xc3\xbcr alle");
    EXPECT_EQ(out[0].hozID, 7u);
  }
}

// Every field that TaskToSoap writes must be read back by TaskFromSoap. The values are chosen to
// expose lossy steps: multibyte UTF-8 in the name and user, a euro sign and an empty string among
// the parameters, a false flag and a negative time zone offset.
TEST(RecordMappingTest, TaskSurvivesTheRoundTrip) {
  TaskRecord record;
  record.name =
      "n\xc3\xa4"
      "chtlich";
  record.id = 12;
  record.command.name = "update";
  // The parameter list is later compared with ==, so the order and the empty value of "c" must
  // both survive the round trip.
  record.command.parameters = {{"a", "1"}, {"b", "\xe2\x82\xac"}, {"c", ""}};
  record.periodicity = kPeriodWeekly;
  record.state = kTaskExecFailure;
  record.start = 1900000000;
  record.lastRun = 1800000000;
  record.username = "J\xc3\xbcrgen";
  record.password = "pw";
  record.entity_id = 3;
  record.userdefinedInterval = 4;
  record.userdefinedIntervalSeconds = 5;
  record.weekDays = 127;
  record.creationTime = 1700000000;
  record.doCatchUp = false;
  // A negative offset shows that the sign is kept through both conversions.
  record.clienttimezoneoffset = -120;

  Task task;
  TaskToSoap(record, task);
  EXPECT_EQ(task.username, "J\xc3\xbcrgen");
  EXPECT_EQ(task.command.parameters.size(), 3u);
  TaskRecord back;
  TaskFromSoap(task, back);
  EXPECT_EQ(back.name, record.name);
  EXPECT_EQ(back.id, record.id);
  EXPECT_EQ(back.command.name, record.command.name);
  EXPECT_EQ(back.command.parameters, record.command.parameters);
  EXPECT_EQ(back.periodicity, record.periodicity);
  EXPECT_EQ(back.state, record.state);
  EXPECT_EQ(back.start, record.start);
  EXPECT_EQ(back.lastRun, record.lastRun);
  EXPECT_EQ(back.username, record.username);
  EXPECT_EQ(back.password, record.password);
  EXPECT_EQ(back.entity_id, record.entity_id);
  EXPECT_EQ(back.userdefinedInterval, record.userdefinedInterval);
  EXPECT_EQ(back.userdefinedIntervalSeconds, record.userdefinedIntervalSeconds);
  EXPECT_EQ(back.weekDays, record.weekDays);
  EXPECT_EQ(back.creationTime, record.creationTime);
  EXPECT_EQ(back.doCatchUp, record.doCatchUp);
  EXPECT_EQ(back.clienttimezoneoffset, record.clienttimezoneoffset);

  // A command without parameters stays without them, both ways.
  Command command;
  // An empty parameter list must map to an empty SOAP list and back, not to a list holding one
  // empty entry.
  CommandToSoap(TaskCommand{"x", {}}, command);
  EXPECT_TRUE(command.parameters.empty());
  TaskCommand commandBack;
  CommandFromSoap(command, commandBack);
  EXPECT_TRUE(commandBack.parameters.empty());
}

TEST(RecordMappingTest, EventsVersionsAndLogFiles) {
  // The event record is value-initialised and then given a stale field, so the check below proves
  // that the conversion overwrites every parameter rather than setting only those that the event
  // holds.
  QEM__AsyncData data{};
  data.m_Param3 = "stale";
  AsyncEventToSoap(AsyncEvent(), data);
  // A default-constructed event goes out with type -1 and empty parameters.
  EXPECT_EQ(data.m_asyncDataType, -1);
  EXPECT_EQ(data.m_Param3, "");
  // A byte of a legacy code set still goes out as well-formed UTF-8.
  AsyncEventToSoap(AsyncEvent(4, "caf\xe9", "", "", "", "", "", "", "", "9"), data);
  EXPECT_EQ(data.m_Param1, "caf\xc3\xa9");
  EXPECT_EQ(data.m_Param9, "9");

  std::vector<VersionInfo> versions;
  FillVersionInfoArray({{"qxqem", "1.0.0", "d", -1}, {"libcommon.so", "-", "-", -1}}, versions);
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0].componentName, "qxqem");
  // The record's id of -1 reaches the unsigned 32-bit SOAP field as 4294967295, that is 2^32 - 1.
  EXPECT_EQ(versions[1].progid, 4294967295u);

  LogFile file{};
  LogFileToSoap({"/var/log/qem/qem.log", "Service log", 0, 0}, file);
  EXPECT_EQ(file.name, "/var/log/qem/qem.log");
  EXPECT_EQ(file.owner, "Service log");
  EXPECT_EQ(file.size, 0u);
  EXPECT_EQ(file.productid, 0u);
}

// The writer emits each section of the store with its name as its label, and each key as a
// read-write string parameter with id 0. A section emptied by remove_key still appears, with a
// non-null but empty list, and the configuration's own name is left as it was.
TEST(ConfigMappingTest, EverySectionAndKeyGoesOutAsAReadWriteTextParameter) {
  BasicConfig store;
  store.manual_set("qem.general", "language", "de");
  store.manual_set("qem.general", "testmode", "false");
  store.manual_set("soap", "placeholder", "x");
  store.remove_key("soap", "placeholder");  // a section without keys
  // The writer's allocations belong to this soap context; they are released at the end with
  // soap_destroy, then soap_end, then soap_free, the order gSOAP requires.
  struct soap* soap = soap_new();
  soap_set_namespaces(soap, namespaces);
  Configuration config;
  config.name = "kept";
  ConfigurationWriter(soap, config).Write(store);
  ASSERT_NE(config.sections, nullptr);
  ASSERT_EQ(config.sections->size(), 2u);
  const Section& general = (*config.sections)[0];
  EXPECT_EQ(general.name, "qem.general");
  EXPECT_EQ(general.label, "qem.general");
  ASSERT_NE(general.parameters, nullptr);
  ASSERT_EQ(general.parameters->size(), 2u);
  const Parameter& language = (*general.parameters)[0];
  EXPECT_EQ(language.name, "language");
  EXPECT_EQ(language.label, "language");
  EXPECT_EQ(language.value, "de");
  EXPECT_EQ(language.id, 0u);
  EXPECT_EQ(language.flags, READ_WRITE);
  EXPECT_EQ(language.type, MP_STRING);
  EXPECT_EQ((*config.sections)[1].name, "soap");
  ASSERT_NE((*config.sections)[1].parameters, nullptr);
  EXPECT_TRUE((*config.sections)[1].parameters->empty());
  EXPECT_EQ(config.name, "kept");
  soap_destroy(soap);
  soap_end(soap);
  soap_free(soap);
}

// Parameters are applied in list order, so the second "language" overwrites the first and "fr"
// wins. Flags are ignored, and a section with no parameter list creates nothing in the store.
TEST(ConfigMappingTest, ReceivedParametersAreSetInOrderAndNothingElseCounts) {
  std::vector<Parameter> parameters(3);
  parameters[0].name = "language";
  parameters[0].value = "de";
  parameters[1].name = "language";
  parameters[1].value = "fr";
  parameters[1].flags = READ_ONLY;  // ignored
  parameters[2].name = "city";
  parameters[2].value = "K\xc3\xb6ln";
  std::vector<Section> sections(2);
  sections[0].name = "qem.general";
  sections[0].parameters = &parameters;
  sections[1].name = "soap";  // no parameter list: nothing
  Configuration config;
  config.sections = &sections;
  BasicConfig store;
  ReadSoapConfiguration(&config, store);
  EXPECT_EQ(store.find_value("qem.general", "language"), "fr");
  EXPECT_EQ(store.find_value("qem.general", "city"), "K\xc3\xb6ln");
  EXPECT_FALSE(store.has_section("soap"));

  // No configuration and no section list change nothing.
  BasicConfig untouched;
  // A null configuration and one without a section list are both accepted and leave the store
  // without any section.
  ReadSoapConfiguration(nullptr, untouched);
  Configuration empty;
  ReadSoapConfiguration(&empty, untouched);
  EXPECT_TRUE(untouched.get_section_names().empty());
}

}  // namespace
