// record_mapping -- field-by-field copies with the text conversion, and the
// three lookup tables of the catalogue's processor, language and platform.
#include "management/record_mapping.h"

#include "platform/code_set.h"
#include "platform/string_util.h"

namespace {

// The first entry whose text equals `text` without regard to case gives the
// value; no match leaves `value` alone.
template <typename Enum, size_t N>
void MapText(const std::string& text, const std::pair<const char*, int> (&table)[N], Enum& value) {
  // A linear scan in table order: the first row that matches returns at once, so a text listed
  // twice would only ever reach its first row's number.
  for (const auto& row : table) {
    if (StringCompareNoCase(text, row.first)) {
      // The row's number becomes the enumerator unchanged, with no range check, so each number in
      // these tables must be one the SOAP enumeration defines.
      value = static_cast<Enum>(row.second);
      return;
    }
  }
}

// No text here gives 4, so the processor enumeration can never be set to 4 by this table.
constexpr std::pair<const char*, int> kProcessors[] = {
    {"PROCESSOR_TYPE_I386", 1},    {"PROCESSOR_TYPE_SPARC", 2},    {"PROCESSOR_TYPE_S390", 3},
    {"PROCESSOR_TYPE_I386_64", 5}, {"PROCESSOR_TYPE_SPARC_64", 6},
};
// Matching ignores case, so "de" and "De" both give 1, just as "DE" does.
constexpr std::pair<const char*, int> kLanguages[] = {
    {"DE", 1}, {"EN", 2}, {"RU", 3}, {"JP", 4}, {"IT", 5}, {"ES", 6}, {"FR", 7}, {"RO", 8},
};
// "2" .. "13" give the number they spell; "1" and every other text nothing.
constexpr std::pair<const char*, int> kPlatforms[] = {
    {"2", 2}, {"3", 3}, {"4", 4},   {"5", 5},   {"6", 6},   {"7", 7},
    {"8", 8}, {"9", 9}, {"10", 10}, {"11", 11}, {"12", 12}, {"13", 13},
};

}  // namespace

// The kind is copied as a plain number; each of the nine texts is converted from the local code
// set to UTF-8 on its own.
void AsyncEventToSoap(const AsyncEvent& from, QEM__AsyncData& to) {
  to.m_asyncDataType = from.kind;
  to.m_Param1 = ToUtf8(from.param1);
  to.m_Param2 = ToUtf8(from.param2);
  to.m_Param3 = ToUtf8(from.param3);
  to.m_Param4 = ToUtf8(from.param4);
  to.m_Param5 = ToUtf8(from.param5);
  to.m_Param6 = ToUtf8(from.param6);
  to.m_Param7 = ToUtf8(from.param7);
  to.m_Param8 = ToUtf8(from.param8);
  to.m_Param9 = ToUtf8(from.param9);
}

// The processor, language and platform texts go out twice: unchanged as text, and mapped below to
// enumerations. For example, "processor_type_i386_64" goes out as that text and also sets
// processortype to 5.
void ProductToSoap(const ProductInfo& from, QEM__Product& to) {
  to.name = ToUtf8(from.name);
  to.hozID = static_cast<unsigned int>(from.hozid);
  to.productName = ToUtf8(from.productname);
  to.displayName = ToUtf8(from.displayname);
  to.processor = ToUtf8(from.processortype);
  to.language = ToUtf8(from.languageid);
  to.platform = ToUtf8(from.platformid);
  MapText(from.processortype, kProcessors, to.processortype);
  MapText(from.languageid, kLanguages, to.languageid);
  MapText(from.platformid, kPlatforms, to.platformid);
}

// Appends to whatever `to` already holds; it never clears it first.
void FillProductList(const std::vector<ProductInfo>& from, std::vector<QEM__Product>& to) {
  for (const ProductInfo& entry : from) {
    // A fresh object for each entry, so an enumeration that no table row matches keeps this
    // object's initial value, never a value left over from the previous entry.
    QEM__Product product{};
    ProductToSoap(entry, product);
    to.push_back(product);
  }
}

void CommandToSoap(const TaskCommand& from, Command& to) {
  to.name = ToUtf8(from.name);
  // Parameters keep their order and are appended after any parameters `to` already has.
  for (const auto& [name, value] : from.parameters) {
    CommandParam param;
    param.name = ToUtf8(name);
    param.value = ToUtf8(value);
    to.parameters.push_back(param);
  }
}

// Appends rather than replaces, so converting into the same record twice would list every
// parameter twice.
void CommandFromSoap(const Command& from, TaskCommand& to) {
  to.name = FromUtf8(from.name);
  for (const CommandParam& param : from.parameters) {
    to.parameters.emplace_back(FromUtf8(param.name), FromUtf8(param.value));
  }
}

void TaskToSoap(const TaskRecord& from, Task& to) {
  to.name = ToUtf8(from.name);
  to.id = from.id;
  CommandToSoap(from.command, to.command);
  // The stored numbers are cast to the SOAP enumerations without any check of their range.
  to.periodicity = static_cast<TaskPeriodicity>(from.periodicity);
  to.state = static_cast<TaskExecutionState>(from.state);
  to.start = from.start;
  to.lastRun = from.lastRun;
  to.username = ToUtf8(from.username);
  to.password = ToUtf8(from.password);
  to.entity_id = from.entity_id;
  to.userdefinedInterval = from.userdefinedInterval;
  to.userdefinedIntervalSeconds = from.userdefinedIntervalSeconds;
  to.weekDays = static_cast<int>(from.weekDays);
  to.creationTime = from.creationTime;
  to.doCatchUp = from.doCatchUp;
  to.clienttimezoneoffset = from.clienttimezoneoffset;
}

void TaskFromSoap(const Task& from, TaskRecord& to) {
  to.name = FromUtf8(from.name);
  to.id = from.id;
  CommandFromSoap(from.command, to.command);
  // The enumerations go back as their plain numbers, the reverse of the casts in TaskToSoap.
  to.periodicity = static_cast<int32_t>(from.periodicity);
  to.state = static_cast<int32_t>(from.state);
  to.start = static_cast<int32_t>(from.start);
  to.lastRun = static_cast<int32_t>(from.lastRun);
  to.username = FromUtf8(from.username);
  to.password = FromUtf8(from.password);
  to.entity_id = from.entity_id;
  to.userdefinedInterval = from.userdefinedInterval;
  to.userdefinedIntervalSeconds = from.userdefinedIntervalSeconds;
  to.weekDays = static_cast<uint32_t>(from.weekDays);
  to.creationTime = static_cast<int32_t>(from.creationTime);
  to.doCatchUp = from.doCatchUp;
  to.clienttimezoneoffset = from.clienttimezoneoffset;
}

void VersionInfoToSoap(const ModuleVersion& from, VersionInfo& to) {
  to.componentName = ToUtf8(from.name);
  to.version = ToUtf8(from.version);
  to.details = ToUtf8(from.details);
  // The cast is the usual signed-to-unsigned conversion, so a module number of -1 would go out as
  // 4294967295.
  to.progid = static_cast<unsigned int>(from.number);
}

void FillVersionInfoArray(const std::list<ModuleVersion>& from, std::vector<VersionInfo>& to) {
  for (const ModuleVersion& module : from) {
    VersionInfo info{};
    VersionInfoToSoap(module, info);
    to.push_back(info);
  }
}

void LogFileToSoap(const LogFileRecord& from, LogFile& to) {
  to.owner = ToUtf8(from.description);
  to.name = ToUtf8(from.path);
  to.size = from.size;
  to.date = from.date;
}

void FillLogFileArray(struct soap* soap, const std::vector<LogFileRecord>& from, LogFileArray& to) {
  // The vector is allocated in the soap context and freed together with it, so `to` must not be
  // used after that context is cleaned up.
  to.array = soap_new_std__vectorTemplateOfLogFile(soap);
  for (const LogFileRecord& record : from) {
    LogFile file{};
    LogFileToSoap(record, file);
    to.array->push_back(file);
  }
}
