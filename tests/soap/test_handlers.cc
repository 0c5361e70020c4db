// test_handlers.cc -- recording handlers of the 41 operations for the wire tests.
#include "test_handlers.h"

#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/exception.h"
#include "soap/dime_file.h"
#include "soapH.h"

namespace {

// Every handler and every test setter takes this lock. Record copies the settings out under it and
// then sleeps or throws after releasing it, so a delayed handler never blocks LastHandlerCall or
// the setters.
std::mutex g_lock;  // protects every g_ value below
HandlerCall g_last;
std::string g_throw_text;
int g_throw_code = 0;
// A one-shot flag: ThrowFromNextHandler sets it, and the first Record after that clears it. Only
// one handler call throws, whichever comes next.
bool g_throw = false;
int g_delay_ms = 0;
// Read only by QEM__GetFile, after the attachment is made. Record ignores it.
bool g_getfile_fail = false;

std::string Hdr(struct soap* soap) {
  if (!soap->header || !soap->header->userData) return "<none>";
  return soap->header->userData;
}

// Records the call and applies the test's settings (delay, throw).
void Record(struct soap* soap, const std::string& op, const std::string& args = "") {
  // The settings are copied into locals so the sleep and the throw below run outside the lock.
  int delay;
  bool do_throw;
  std::string text;
  int code;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    // The call is stored before any delay or throw, so a test sees the operation and its arguments
    // even when the handler then throws.
    g_last = HandlerCall{op, args, Hdr(soap)};
    delay = g_delay_ms;
    do_throw = g_throw;
    text = g_throw_text;
    code = g_throw_code;
    // The flag is cleared in the same locked step that reads it, so two concurrent handlers cannot
    // both throw for one request.
    g_throw = false;
  }
  // The delay comes before the throw, so a handler set to throw also waits first.
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  if (do_throw) throw Exception(text, code);
}

// Arguments are recorded as "name=value;" pieces joined in parameter order, e.g. Str("name",
// "/az") gives "name=/az;".
std::string Str(const std::string& name, const std::string& v) { return name + "=" + v + ";"; }
// Takes long long, so bools and enums are recorded as numbers: SetEnableScheduler with true gives
// "enabled=1;", and an empty productID left at 0 gives "productID=0;".
std::string Num(const std::string& name, long long v) { return name + "=" + std::to_string(v) + ";"; }

// A null configuration gives "c=null;" and null sections give "sections=null;". Otherwise each
// section is written as "[name:" followed by "value/type/flags," for each parameter, then "]",
// with a final ";".
std::string DescribeConfig(const Configuration* c) {
  if (!c) return "c=null;";
  std::ostringstream os;
  os << "c.name=" << c->name << ";c.flags=" << c->flags << ";sections=";
  if (!c->sections) {
    os << "null;";
    return os.str();
  }
  for (const Section& s : *c->sections) {
    os << "[" << s.name << ":";
    if (s.parameters)
      for (const Parameter& p : *s.parameters)
        os << p.name << "=" << p.value << "/" << p.type << "/" << p.flags << ",";
    os << "]";
  }
  os << ";";
  return os.str();
}

// A task that keeps its defaults, with name s, is written as
// "name=s;periodicity=0;state=0;start=0;weekDays=0;doCatchUp=1;tz=-1;entity=0;cmd=/0;". The part
// after "cmd=" is the command name, a slash, then its parameter count.
std::string DescribeTask(const Task* t) {
  if (!t) return "schedule=null;";
  std::ostringstream os;
  os << "name=" << t->name << ";periodicity=" << t->periodicity << ";state=" << t->state
     << ";start=" << t->start << ";weekDays=" << t->weekDays << ";doCatchUp=" << t->doCatchUp
     << ";tz=" << t->clienttimezoneoffset << ";entity=" << t->entity_id
     << ";cmd=" << t->command.name << "/" << t->command.parameters.size() << ";";
  return os.str();
}

// Fixed values for the getUpdateSchedule reply. Members not set here keep whatever the result
// already held.
void FillTask(Task& t) {
  t.name = "nightly";
  t.id = 7;
  t.command.name = "update";
  CommandParam p;
  p.name = "product";
  p.value = "all";
  t.command.parameters.push_back(p);
  t.periodicity = WEEKLY;
  t.state = TASK_EXEC_SUCCESS;
  t.start = 1234567890;
  t.weekDays = 127;
  t.clienttimezoneoffset = 60;
}

}  // namespace

// Returns a copy taken under the lock, so the caller can read it while server threads record new
// calls.
HandlerCall LastHandlerCall() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_last;
}

// Clears the pending throw, delay and GetFile failure as well as the last call. The throw text and
// code stay, but they are only used while g_throw is set.
void ResetHandlerCalls() {
  std::lock_guard<std::mutex> guard(g_lock);
  g_last = HandlerCall{};
  g_throw = false;
  g_delay_ms = 0;
  g_getfile_fail = false;
}

// Stays armed until some handler records a call, however many test steps pass before then.
void ThrowFromNextHandler(const std::string& text, int code) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_throw = true;
  g_throw_text = text;
  g_throw_code = code;
}

void SetHandlerDelayMs(int ms) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_delay_ms = ms;
}

void SetGetFileBehaviour(bool fail_after_attach) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_getfile_fail = fail_after_attach;
}

int QEM__initialize(struct soap* soap, unsigned long& sessionID) {
  Record(soap, "initialize");
  // 4000000001 is above 2147483647, so this ID fits an unsigned long but not a signed 32-bit
  // value.
  sessionID = 4000000001UL;
  return SOAP_OK;
}
int QEM__initialize2(struct soap* soap, std::string strPassword, unsigned long& sessionID) {
  Record(soap, "initialize2", Str("strPassword", strPassword));
  sessionID = 42;
  return SOAP_OK;
}
int QEM__unInitialize(struct soap* soap, struct empty&) {
  Record(soap, "unInitialize");
  return SOAP_OK;
}
int QEM__getVersionInfo(struct soap* soap, struct VersionInfoArrayResponse& r) {
  Record(soap, "getVersionInfo");
  // Allocated through the soap context rather than on the stack, because the reply holds only a
  // pointer to it and is serialised after the handler returns.
  auto* v = soap_new_std__vectorTemplateOfVersionInfo(soap);
  VersionInfo i;
  i.componentName = "qxqem";
  i.version = "1.0";
  i.details = "-";
  i.progid = 3;
  v->push_back(i);
  r._return.array = v;
  return SOAP_OK;
}
int QEM__setConfig(struct soap* soap, Configuration* c, bool& set) {
  Record(soap, "setConfig", DescribeConfig(c));
  set = true;
  return SOAP_OK;
}
int QEM__getConfig(struct soap* soap, struct ConfigurationResponse& r) {
  Record(soap, "getConfig");
  auto* sections = soap_new_std__vectorTemplateOfSection(soap);
  Section s("general", "General");
  s.parameters = soap_new_std__vectorTemplateOfParameter(soap);
  Parameter p;
  p.name = "testmode";
  p.value = "true";
  p.type = MP_BOOLEAN;
  s.parameters->push_back(p);
  sections->push_back(s);
  r._return.sections = sections;
  return SOAP_OK;
}
int QEM__addProductByName(struct soap* soap, std::string productName, struct empty&) {
  Record(soap, "addProductByName", Str("productName", productName));
  return SOAP_OK;
}
int QEM__addProduct(struct soap* soap, unsigned int productID, struct empty&) {
  Record(soap, "addProduct", Num("productID", productID));
  return SOAP_OK;
}
int QEM__removeProductByName(struct soap* soap, std::string productName, struct empty&) {
  Record(soap, "removeProductByName", Str("productName", productName));
  return SOAP_OK;
}
int QEM__removeProduct(struct soap* soap, unsigned int productID, struct empty&) {
  Record(soap, "removeProduct", Num("productID", productID));
  return SOAP_OK;
}
// A null vector gives "packageIDs=null;". Otherwise each id is followed by a comma, so ids {0, 2}
// give "packageIDs=0,2,;".
int QEM__mergeProductList(struct soap* soap, std::vector<unsigned int>* ids, struct empty&) {
  std::string a = "packageIDs=";
  if (!ids) {
    a += "null";
  } else {
    for (unsigned int id : *ids) a += std::to_string(id) + ",";
  }
  Record(soap, "mergeProductList", a + ";");
  return SOAP_OK;
}
int QEM__getUpdateSchedule(struct soap* soap, Task& result) {
  // The result is described before FillTask, so the recorded arguments show the state the output
  // object arrived in.
  Record(soap, "getUpdateSchedule", DescribeTask(&result));
  FillTask(result);
  return SOAP_OK;
}
int QEM__setUpdateSchedule(struct soap* soap, Task* schedule, struct empty&) {
  Record(soap, "setUpdateSchedule", DescribeTask(schedule));
  return SOAP_OK;
}
int QEM__getAutoCommitPending(struct soap* soap, bool& pending) {
  Record(soap, "getAutoCommitPending");
  pending = true;
  return SOAP_OK;
}
int QEM__getCommitPending(struct soap* soap, bool& pending) {
  Record(soap, "getCommitPending");
  pending = false;
  return SOAP_OK;
}
int QEM__cancelPendingAutoCommit(struct soap* soap, struct empty&) {
  Record(soap, "cancelPendingAutoCommit");
  return SOAP_OK;
}
int QEM__getProducts(struct soap* soap, struct QEM__getProductsResponse& r) {
  Record(soap, "getProducts");
  QEM__Product p;
  p.name = "av";
  p.hozID = 5;
  // The platform id is cast from a plain number into the enum type.
  p.platformid = static_cast<soapPlatFormID>(3);
  r.products.push_back(p);
  return SOAP_OK;
}
int QEM__getAllProducts(struct soap* soap, struct QEM__getAllProductsResponse&) {
  Record(soap, "getAllProducts");  // empty list: no "products" element
  return SOAP_OK;
}
int QEM__getMirroredProducts(struct soap* soap, enum EMirroredProductsType type,
                             std::vector<QEM__MirroredProduct>& ret) {
  Record(soap, "getMirroredProducts", Num("type", type));
  QEM__MirroredProduct p;
  p.name = "av";
  p.hozID = 5;
  p.lastUpdate = 99;
  ret.push_back(p);
  return SOAP_OK;
}
int QEM__getSelMirroredProducts(struct soap* soap, enum EMirroredProductsType type,
                                std::vector<QEM__MirroredProduct>&) {
  Record(soap, "getSelMirroredProducts", Num("type", type));
  return SOAP_OK;
}
int QEM__getMirroredProductInfo(struct soap* soap, enum EMirroredProductsType type,
                                std::string productName, QEM__MirroredProductInfo& r) {
  Record(soap, "getMirroredProductInfo", Num("type", type) + Str("productName", productName));
  QEM__MirroredProductVersion v;
  v.productName = productName;
  v.versionName = "engine";
  v.version = "7.1";
  v.dirty = true;
  r.versions.push_back(v);
  return SOAP_OK;
}
int QEM__updateMirror(struct soap* soap, struct empty&) {
  Record(soap, "updateMirror");
  return SOAP_OK;
}
int QEM__updateMirrorAsync(struct soap* soap, struct empty&) {
  Record(soap, "updateMirrorAsync");
  return SOAP_OK;
}
int QEM__updateMirrorProduct(struct soap* soap, std::string productName, struct empty&) {
  Record(soap, "updateMirrorProduct", Str("productName", productName));
  return SOAP_OK;
}
int QEM__updateMirrorProductAsync(struct soap* soap, std::string productName, struct empty&) {
  Record(soap, "updateMirrorProductAsync", Str("productName", productName));
  return SOAP_OK;
}
int QEM__getAsyncData(struct soap* soap, std::vector<QEM__AsyncData>& ret) {
  Record(soap, "getAsyncData");
  QEM__AsyncData d;
  d.m_asyncDataType = 3;
  d.m_Param1 = "warn";
  ret.push_back(d);
  return SOAP_OK;
}
int QEM__cancelUpdate(struct soap* soap, struct empty&) {
  Record(soap, "cancelUpdate");
  return SOAP_OK;
}
int QEM__commitTestFiles(struct soap* soap, struct empty&) {
  Record(soap, "commitTestFiles");
  return SOAP_OK;
}
int QEM__GetEnableScheduler(struct soap* soap, bool& enabled) {
  Record(soap, "GetEnableScheduler");
  enabled = true;
  return SOAP_OK;
}
int QEM__SetEnableScheduler(struct soap* soap, bool enabled, struct empty&) {
  Record(soap, "SetEnableScheduler", Num("enabled", enabled));
  return SOAP_OK;
}
int QEM__UpdateProduct(struct soap* soap, struct empty&) {
  Record(soap, "UpdateProduct");
  return SOAP_OK;
}
int QEM__RestartQEM(struct soap* soap, struct empty&) {
  Record(soap, "RestartQEM");
  return SOAP_OK;
}
// The call is recorded before anything is attached, so a throw set by ThrowFromNextHandler happens
// before AttachFileAsDime runs.
int QEM__GetFile(struct soap* soap, std::string* filename, struct QEM__GetFileResponse& r) {
  Record(soap, "GetFile", filename ? Str("filename", *filename) : "filename=null;");
  if (!filename) return SOAP_OK;  // no data: an empty inline element
  AttachFileAsDime(soap, *filename, r.file);
  bool fail;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    fail = g_getfile_fail;
  }
  // In failure mode the attachment already exists on the soap context when the fault is returned.
  // This exercises a fault that follows an attachment.
  return fail ? soap_receiver_fault(soap, "failed after attach", nullptr) : SOAP_OK;
}
int QEM__GetLogFileList(struct soap* soap, LogFileArray& r) {
  Record(soap, "GetLogFileList");
  auto* v = soap_new_std__vectorTemplateOfLogFile(soap);
  LogFile f;
  f.name = "qem.log";
  f.size = 10;
  f.date = 1700000000;
  v->push_back(f);
  r.array = v;
  return SOAP_OK;
}
int QEM__getSubdirectories(struct soap* soap, std::string name, StringArray& r) {
  Record(soap, "getSubdirectories", Str("name", name));
  r.array = soap_new_std__vectorTemplateOfxsd__string(soap);
  r.array->push_back("a");
  r.array->push_back("b");
  return SOAP_OK;
}
int QEM__createDirectory(struct soap* soap, std::string name, struct empty&) {
  Record(soap, "createDirectory", Str("name", name));
  return SOAP_OK;
}
int QEM__sendTestEmail(struct soap* soap, std::string server, std::string sender,
                       std::string recipients, std::string user, std::string pass,
                       struct empty&) {
  // The password is recorded in the argument text along with the other fields, so tests can
  // compare every field sent.
  Record(soap, "sendTestEmail",
         Str("server", server) + Str("sender", sender) + Str("recipients", recipients) +
             Str("user", user) + Str("pass", pass));
  return SOAP_OK;
}
int QEM__getIPAddresses(struct soap* soap, StringArray&) {
  Record(soap, "getIPAddresses");  // null array: the bare element
  return SOAP_OK;
}
int QEM__validateConfig(struct soap* soap, Configuration* c, struct empty&) {
  Record(soap, "validateConfig", DescribeConfig(c));
  return SOAP_OK;
}
int QEM__changePassword(struct soap* soap, std::string oldPassword, std::string newPassword,
                        struct empty&) {
  Record(soap, "changePassword", Str("oldPassword", oldPassword) + Str("newPassword", newPassword));
  return SOAP_OK;
}
int QEM__isUpdateRunning(struct soap* soap, bool& updateRunning) {
  Record(soap, "isUpdateRunning");
  // Always false. The TLS tests look for exactly this "<updateRunning>false</updateRunning>" text
  // in the reply.
  updateRunning = false;
  return SOAP_OK;
}
