// record_mapping -- converters between the daemon's records and the SOAP
// classes of the management interface. Texts go out in UTF-8 and come in
// from UTF-8 (CvtUtf8ToLocal); numbers, times and flags are copied.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "foundation/service_records.h"
#include "foundation/version_info.h"
#include "mirror/product_config.h"
#include "soapH.h"

// One entry of the log-file list.
struct LogFileRecord {
  std::string path;         // full path of the log file
  std::string description;  // what the file is
  uint32_t size = 0;        // not filled by any operation
  int32_t date = 0;         // not filled by any operation
};

// "m-asyncDataType" = kind, "m-Param1".."m-Param9" = the nine texts.
void AsyncEventToSoap(const AsyncEvent& from, QEM__AsyncData& to);

// The catalogue entry's name, id and texts; its processor, language and
// platform texts also mapped to the enumerations (an unknown text leaves
// the enumeration as it was).
void ProductToSoap(const ProductInfo& from, QEM__Product& to);
// One freshly constructed QEM__Product per entry, appended in list order.
void FillProductList(const std::vector<ProductInfo>& from, std::vector<QEM__Product>& to);

// The sixteen schedule fields, both ways; the command with its parameters
// in order (appended to what `to` holds).
void TaskToSoap(const TaskRecord& from, Task& to);
void TaskFromSoap(const Task& from, TaskRecord& to);
void CommandToSoap(const TaskCommand& from, Command& to);
void CommandFromSoap(const Command& from, TaskCommand& to);

// Name, version and details of a module; "progid" = its number as unsigned.
void VersionInfoToSoap(const ModuleVersion& from, VersionInfo& to);
void FillVersionInfoArray(const std::list<ModuleVersion>& from, std::vector<VersionInfo>& to);

// "owner" = description, "name" = path, "size", "date"; "productid" stays.
void LogFileToSoap(const LogFileRecord& from, LogFile& to);
// Gives `to` a new item list in the request's context (also for no records)
// and appends one LogFile per record.
void FillLogFileArray(struct soap* soap, const std::vector<LogFileRecord>& from, LogFileArray& to);
