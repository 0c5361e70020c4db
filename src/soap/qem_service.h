// qem_service.h -- gSOAP interface of the management service "urn:EnterpriseQEM" (input of soapcpp2).
//
// soapcpp2 generates the serializers, the skeletons and the handler
// prototypes from this file at build time; the generated code stays in the
// build folder. Member order, element names and defaults here are the wire
// format: change nothing without changing every client.

//gsoap QEM service name: EnterpriseQEM
//gsoap QEM service namespace: urn:EnterpriseQEM
//gsoap QEM service style: document
//gsoap QEM service encoding: literal
//gsoap QEM schema namespace: urn:EnterpriseQEM
//gsoap QEM schema form: unqualified

#import "stl.h"
#include "soap/week_days.h"

// soapcpp2 reads the part of each xsd__ name after the double underscore as the XML Schema type,
// so these typedefs only choose the C++ type that carries it.
typedef std::string xsd__string;
typedef unsigned int xsd__uint;
typedef long xsd__dateTime;  // seconds since 1970, sent as a decimal number
typedef bool xsd__boolean;
typedef int xsd__int;

// The day mask has its own serializer (soap/week_days.cc): a combined mask
// such as 127 travels as a number, a single day by its name.
extern typedef int WeekDays;

// gSOAP writes and reads an enum value by its enumerator's name, so renaming an enumerator changes
// the wire text, and reordering changes the number the C++ code gets.
enum parameter_type {
  MP_STRING, MP_NUMBER, MP_LIST, MP_EMAIL, MP_HOST, MP_FILENAME, MP_BOOLEAN,
  MP_MASTER, MP_IP, MP_URL, MP_PASSWORD, MP_DATE, MP_TIME, MP_HIDDEN, MP_COMBO
};
enum parameter_flags { READ_ONLY, READ_WRITE };
enum configuration_flags { configuration_empty, configuration_na, configuration_avail };
enum TaskPeriodicity { ONE_TIME, HOURLY, DAILY, WEEKLY, MONTHLY, USERDEFINED };
enum TaskExecutionState {
  TASK_EXEC_SUCCESS, TASK_EXEC_FAILURE, TASK_EXEC_IN_PROGRESS, TASK_EXEC_NOT_TIME
};
// Enumerators of these unscoped enums share one scope, so no name may repeat across them.
enum soapProcessorType {
  soapprocessorTypeALL, soapprocessorTypeI386, soapprocessorTypeSPARC,
  soapprocessorTypeS390, soapprocessorTypePPC, soapprocessorTypeI386_64,
  soapprocessorTypeSPARC_64
};
enum soapLanguageID {
  soaplanguageIDALL, soaplanguageIDDE, soaplanguageIDEN, soaplanguageIDRU,
  soaplanguageIDJP, soaplanguageIDIT, soaplanguageIDES, soaplanguageIDFR,
  soaplanguageIDRO
};
enum soapPlatFormID {
  soapplatFormIDAll, soapplatFormIDWIN9X, soapplatFormIDWin,
  soapplatFormIDLinux_glibc22, soapplatFormIDLinux_glibc20,
  soapplatFormIDLinux_libc5, soapplatFormIDFreebsd, soapplatFormIDFreebsd_5,
  soapplatFormIDOpenbsd, soapplatFormIDOpenbsd_elf, soapplatFormIDSolaris,
  soapplatFormIDUnix
};
// The type argument of the three mirrored-product queries, each of which takes it first.
enum EMirroredProductsType { eMirroredProducts, eMirroredProductsRelease };

// The one header element: the client's session id, or its description when
// it opens a session.
struct SOAP_ENV__Header {
  // A C string rather than std::string; null when a request carries no such element.
  char *userData;
};

class StringArray {
 public:
  // A pointer member is an optional element to soapcpp2: null after reading a message that lacks
  // it; the same holds for the other list pointers below.
  std::vector<xsd__string> *array;
  StringArray();
};

struct parameter_position {
  xsd__uint x;
  xsd__uint y;
};

class Parameter {
 public:
  xsd__uint id;
  enum parameter_type type;
  xsd__string name;
  xsd__string label;
  xsd__string value;
  xsd__string help;
  xsd__string err;
  enum parameter_flags flags;
  struct parameter_position position;
  xsd__string listelements;
  // Both bounds are unsigned, so neither can be below 0.
  xsd__uint min_val;
  xsd__uint max_val;
  xsd__string validation;
  xsd__string subsection;
  Parameter();
};

class Section {
 public:
  std::vector<Parameter> *parameters;
  xsd__string name;
  xsd__string label;
  xsd__string help;
  xsd__string profileLabel;
  Section();
  Section(const std::string &name_, const std::string &label_);
};

class Configuration {
 public:
  std::vector<Section> *sections;
  xsd__string name;
  enum configuration_flags flags;
  Configuration();
};

class VersionInfo {
 public:
  xsd__string componentName;
  xsd__string version;
  xsd__string details;
  xsd__uint progid;
};

class VersionInfoArray {
 public:
  std::vector<VersionInfo> *array;
  VersionInfoArray();
};

class OSVersionInfo {
 public:
  xsd__uint id;
  xsd__string name;
};

class CommandParam {
 public:
  xsd__string name;
  xsd__string value;
};

class Command {
 public:
  xsd__string name;
  // Held by value, unlike the pointer lists: an empty vector writes no elements and is never null.
  std::vector<CommandParam> parameters;
};

class Task {
 public:
  xsd__string name;
  xsd__uint id;
  Command command;
  enum TaskPeriodicity periodicity;
  enum TaskExecutionState state;
  xsd__dateTime start;
  xsd__dateTime lastRun;
  xsd__string username;
  xsd__string password;
  xsd__uint entity_id;
  xsd__uint userdefinedInterval;
  xsd__uint userdefinedIntervalSeconds;
  WeekDays weekDays;
  xsd__dateTime creationTime;
  // When a request omits these elements, the generated reader leaves the initializer's value:
  // catch-up on, and the offset -1.
  bool doCatchUp = true;
  int clienttimezoneoffset = -1;
  Task();
};

class TaskArray {
 public:
  std::list<Task> *array;
  TaskArray();
  int add(Task &task);
};

// __ptr and __size are gSOAP's pair for bytes sent in base64; when id or type is set, the runtime
// sends the bytes as a DIME attachment instead, as AttachFileAsDime arranges.
class xsd__base64Binary {
 public:
  unsigned char *__ptr;
  // An int: a file of 2 GiB, 2147483648 bytes, is one more than the largest int, 2147483647, which
  // is why AttachFileAsDime refuses it with EFBIG.
  int __size;
  char *id;
  char *type;
  char *options;
  xsd__base64Binary();
};

class LogFile {
 public:
  xsd__string owner;
  xsd__string name;
  xsd__uint size;
  xsd__dateTime date;
  xsd__uint productid;
};

class LogFileArray {
 public:
  std::vector<LogFile> *array;
  LogFileArray();
};

class QEM__MirroredProduct {
 public:
  xsd__string name;
  xsd__uint hozID;
  xsd__string displayName;
  bool dirty;
  xsd__uint lastUpdate;
};

class QEM__Product {
 public:
  xsd__string name;
  xsd__uint hozID;
  xsd__string productName;
  xsd__string displayName;
  enum soapProcessorType processortype;
  enum soapLanguageID languageid;
  enum soapPlatFormID platformid;
  xsd__string processor;
  xsd__string language;
  xsd__string platform;
};

class QEM__MirroredProductVersion {
 public:
  xsd__string productName;
  xsd__string versionName;
  xsd__string version;
  xsd__uint lastUpdate;
  bool dirty;
};

class QEM__MirroredProductInfo {
 public:
  std::vector<QEM__MirroredProductVersion> versions;
};

class QEM__AsyncData {
 public:
  int m_asyncDataType;
  xsd__string m_Param1;
  xsd__string m_Param2;
  xsd__string m_Param3;
  xsd__string m_Param4;
  xsd__string m_Param5;
  xsd__string m_Param6;
  xsd__string m_Param7;
  xsd__string m_Param8;
  xsd__string m_Param9;
};

// These vector typedefs serve directly as the answers of getMirroredProducts,
// getSelMirroredProducts and getAsyncData, without a wrapper struct.
typedef std::vector<QEM__MirroredProduct> QEM__MirroredProducts;
typedef std::vector<QEM__AsyncData> QEM__AsyncDataList;

// Response wrappers with one "return" member.
struct ConfigurationResponse { Configuration _return; };
struct VersionInfoArrayResponse { VersionInfoArray _return; };
struct OSVersionInfoResponse { OSVersionInfo _return; };
struct TaskArrayResponse { TaskArray _return; };
struct LogFileArrayResponse { LogFileArray _return; };

// The answer of GetFile: its file member is the one AttachFileAsDime turns into an attachment.
struct QEM__GetFileResponse { xsd__base64Binary file; };
// The two product answers have the same member but separate names, so each operation keeps its own
// answer element.
struct QEM__getProductsResponse { std::vector<QEM__Product> products; };
struct QEM__getAllProductsResponse { std::vector<QEM__Product> products; };

// The answer of the operations that return nothing.
struct empty { };

// The 41 operations, in dispatch order.
int QEM__initialize(unsigned long &sessionID);
// In each operation the last parameter, a reference, is the answer and the ones before it are the
// request's elements; the returned int is the runtime's status, SOAP_OK when the handler
// succeeded.
int QEM__initialize2(xsd__string strPassword, unsigned long &sessionID);
int QEM__unInitialize(struct empty &result);
int QEM__getVersionInfo(struct VersionInfoArrayResponse &result);
// A pointer parameter is an optional request element and may reach the handler as null: so for
// setConfig, mergeProductList, setUpdateSchedule, GetFile and validateConfig.
int QEM__setConfig(Configuration *c, xsd__boolean &set);
int QEM__getConfig(struct ConfigurationResponse &result);
int QEM__addProductByName(xsd__string productName, struct empty &result);
int QEM__addProduct(xsd__uint productID, struct empty &result);
int QEM__removeProductByName(xsd__string productName, struct empty &result);
int QEM__removeProduct(xsd__uint productID, struct empty &result);
int QEM__mergeProductList(std::vector<xsd__uint> *packageIDs, struct empty &result);
// Task itself is the answer here, with no one-member wrapper around it.
int QEM__getUpdateSchedule(Task &result);
int QEM__setUpdateSchedule(Task *schedule, struct empty &result);
int QEM__getAutoCommitPending(xsd__boolean &pending);
int QEM__getCommitPending(xsd__boolean &pending);
int QEM__cancelPendingAutoCommit(struct empty &result);
int QEM__getProducts(struct QEM__getProductsResponse &result);
int QEM__getAllProducts(struct QEM__getAllProductsResponse &result);
int QEM__getMirroredProducts(enum EMirroredProductsType type, QEM__MirroredProducts &ret);
int QEM__getSelMirroredProducts(enum EMirroredProductsType type, QEM__MirroredProducts &ret);
// The answer holds its versions by value, so an empty list is simply no elements.
int QEM__getMirroredProductInfo(enum EMirroredProductsType type, xsd__string productName, QEM__MirroredProductInfo &result);
int QEM__updateMirror(struct empty &result);
int QEM__updateMirrorAsync(struct empty &result);
int QEM__updateMirrorProduct(xsd__string productName, struct empty &result);
int QEM__updateMirrorProductAsync(xsd__string productName, struct empty &result);
int QEM__getAsyncData(QEM__AsyncDataList &ret);
int QEM__cancelUpdate(struct empty &result);
int QEM__commitTestFiles(struct empty &result);
int QEM__GetEnableScheduler(bool &enabled);
int QEM__SetEnableScheduler(bool enabled, struct empty &result);
int QEM__UpdateProduct(struct empty &result);
int QEM__RestartQEM(struct empty &result);
// filename arrives as a pointer, and the answer's bytes leave as a DIME attachment rather than in
// the XML body.
int QEM__GetFile(xsd__string *filename, struct QEM__GetFileResponse &result);
int QEM__GetLogFileList(LogFileArray &result);
int QEM__getSubdirectories(xsd__string name, StringArray &result);
int QEM__createDirectory(xsd__string name, struct empty &result);
int QEM__sendTestEmail(xsd__string server, xsd__string sender, xsd__string recipients, xsd__string user, xsd__string pass, struct empty &result);
int QEM__getIPAddresses(StringArray &result);
int QEM__validateConfig(Configuration *c, struct empty &result);
int QEM__changePassword(xsd__string oldPassword, xsd__string newPassword, struct empty &result);
int QEM__isUpdateRunning(bool &updateRunning);
