// soap_dispatch.cc -- request dispatch over the table of the 41 operations, with the skeletons of the bare answers.
#include "soap/soap_dispatch.h"

#include <iterator>

#include "soap/dime_file.h"
#include "soapH.h"

namespace {

// The write operations of each kind of bare answer: the member-less record,
// the two "return" wrappers, and the data classes that answer as themselves.
void AnswerDefault(struct soap* soap, empty* r) { soap_default_empty(soap, r); }
// The overloads for the three plain records win over the templates below, because a non-template
// overload is preferred on an equal match. So these types need no soap_default, soap_serialize or
// soap_put members of their own.
void AnswerSerialize(struct soap* soap, const empty* r) { soap_serialize_empty(soap, r); }
int AnswerPut(struct soap* soap, const empty* r, const char* tag) {
  return soap_put_empty(soap, r, tag, nullptr);
}
void AnswerDefault(struct soap* soap, ConfigurationResponse* r) {
  soap_default_ConfigurationResponse(soap, r);
}
void AnswerSerialize(struct soap* soap, const ConfigurationResponse* r) {
  soap_serialize_ConfigurationResponse(soap, r);
}
int AnswerPut(struct soap* soap, const ConfigurationResponse* r, const char* tag) {
  return soap_put_ConfigurationResponse(soap, r, tag, nullptr);
}
void AnswerDefault(struct soap* soap, VersionInfoArrayResponse* r) {
  soap_default_VersionInfoArrayResponse(soap, r);
}
void AnswerSerialize(struct soap* soap, const VersionInfoArrayResponse* r) {
  soap_serialize_VersionInfoArrayResponse(soap, r);
}
int AnswerPut(struct soap* soap, const VersionInfoArrayResponse* r, const char* tag) {
  return soap_put_VersionInfoArrayResponse(soap, r, tag, nullptr);
}
// Data classes: their own virtual operations, with an empty type so that no
// xsi:type is written.
template <typename C>
void AnswerDefault(struct soap* soap, C* r) {
  // Used for every other Answer type (Task, StringArray, LogFileArray, QEM__MirroredProductInfo).
  // The type must have its own soap_default, soap_serialize and soap_put members.
  r->soap_default(soap);
}
template <typename C>
void AnswerSerialize(struct soap* soap, const C* r) {
  r->soap_serialize(soap);
}
template <typename C>
int AnswerPut(struct soap* soap, const C* r, const char* tag) {
  // The record overloads above pass nullptr as the type instead of "".
  return r->soap_put(soap, tag, "");
}

// Matches the generated soap_get_QEM__<op> functions that ServeBare reads the request with.
template <typename Request>
using RequestGet = Request* (*)(struct soap*, Request*, const char*, const char*);
template <typename Request>
using RequestDefault = void (*)(struct soap*, Request*);
// The handler reads the request record and fills the answer. A nonzero result becomes soap->error
// and stops the answer.
template <typename Request, typename Answer>
using HandlerCall = int (*)(struct soap*, Request&, Answer&);

// Writes the envelope with the echoed header and the answer element.
template <typename Answer>
int PutAnswer(struct soap* soap, const Answer& answer, const char* tag) {
  // The chain stops at the first step that returns nonzero, leaving the cause in soap->error.
  // ServeBare may run it twice: once while counting the length and once while sending.
  if (soap_envelope_begin_out(soap) || soap_putheader(soap) || soap_body_begin_out(soap) ||
      AnswerPut(soap, &answer, tag) || soap_body_end_out(soap) || soap_envelope_end_out(soap))
    return soap->error;
  return SOAP_OK;
}

// The skeleton of an operation whose answer is a bare element: read the
// request, call the handler, count and send the answer.
template <typename Request, typename Answer>
int ServeBare(struct soap* soap, const char* request_tag, const char* answer_tag,
              RequestGet<Request> get, RequestDefault<Request> default_request,
              HandlerCall<Request, Answer> call) {
  // Both records get their schema defaults before the request is read. So request fields that are
  // absent, and answer fields the handler leaves alone, still hold default values.
  Request request{};
  Answer answer;
  AnswerDefault(soap, &answer);
  default_request(soap, &request);
  soap->encodingStyle = nullptr;  // literal SOAP
  // A null result means the request element named `request_tag` could not be read; soap->error
  // holds the cause.
  if (!get(soap, &request, request_tag, nullptr)) return soap->error;
  // The body and the envelope must close and the receive must finish before the handler runs. The
  // handler is therefore never called on a request that failed to end properly.
  if (soap_body_end_in(soap) || soap_envelope_end_in(soap) || soap_end_recv(soap))
    return soap->error;
  // On a nonzero handler result, nothing is sent here; the error is returned to the dispatcher.
  soap->error = call(soap, request, answer);
  if (soap->error) return soap->error;
  // The serialize pass walks the header and the answer before either is written, as the put calls
  // in PutAnswer expect.
  soap_serializeheader(soap);
  AnswerSerialize(soap, &answer);
  // When the mode asks for a length (SOAP_IO_LENGTH), the first PutAnswer only counts bytes
  // between soap_begin_count and soap_end_count. soap_response then writes the HTTP header, and
  // the second PutAnswer sends the same answer.
  if (soap_begin_count(soap)) return soap->error;
  if ((soap->mode & SOAP_IO_LENGTH) && PutAnswer(soap, answer, answer_tag)) return soap->error;
  if (soap_end_count(soap) || soap_response(soap, SOAP_OK) || PutAnswer(soap, answer, answer_tag) ||
      soap_end_send(soap))
    return soap->error;
  return soap_closesock(soap);
}

// One skeleton per bare-answer operation: its request record, answer type,
// answer element and the handler's arguments taken from the request `q`.
#define QEM_BARE_SKELETON(op, Answer, answer_tag, ...)                                        \
  int Serve_##op(struct soap* soap) {                                                         \
    return ServeBare<struct QEM__##op, Answer>(                                                      \
        soap, "QEM:" #op, answer_tag, soap_get_QEM__##op, soap_default_QEM__##op,             \
        [](struct soap* s, struct QEM__##op& q, Answer& r) {                                         \
          (void)q;                                                                            \
          return QEM__##op(s, __VA_ARGS__ r);                                                 \
        });                                                                                   \
  }

// The trailing comma after the last request field lets `__VA_ARGS__ r` form the argument list. For
// example, changePassword becomes QEM__changePassword(s, q.oldPassword, q.newPassword, r), and
// unInitialize, which has no fields, becomes QEM__unInitialize(s, r).
QEM_BARE_SKELETON(unInitialize, empty, "empty")
QEM_BARE_SKELETON(getVersionInfo, VersionInfoArrayResponse, "VersionInfoArrayResponse")
QEM_BARE_SKELETON(getConfig, ConfigurationResponse, "ConfigurationResponse")
QEM_BARE_SKELETON(addProductByName, empty, "empty", q.productName,)
QEM_BARE_SKELETON(addProduct, empty, "empty", q.productID,)
QEM_BARE_SKELETON(removeProductByName, empty, "empty", q.productName,)
QEM_BARE_SKELETON(removeProduct, empty, "empty", q.productID,)
QEM_BARE_SKELETON(mergeProductList, empty, "empty", q.packageIDs,)
QEM_BARE_SKELETON(getUpdateSchedule, Task, "Task")
QEM_BARE_SKELETON(setUpdateSchedule, empty, "empty", q.schedule,)
QEM_BARE_SKELETON(cancelPendingAutoCommit, empty, "empty")
QEM_BARE_SKELETON(getMirroredProductInfo, QEM__MirroredProductInfo, "QEM:MirroredProductInfo",
                  q.type, q.productName,)
QEM_BARE_SKELETON(updateMirror, empty, "empty")
QEM_BARE_SKELETON(updateMirrorAsync, empty, "empty")
QEM_BARE_SKELETON(updateMirrorProduct, empty, "empty", q.productName,)
QEM_BARE_SKELETON(updateMirrorProductAsync, empty, "empty", q.productName,)
QEM_BARE_SKELETON(cancelUpdate, empty, "empty")
QEM_BARE_SKELETON(commitTestFiles, empty, "empty")
QEM_BARE_SKELETON(SetEnableScheduler, empty, "empty", q.enabled,)
QEM_BARE_SKELETON(UpdateProduct, empty, "empty")
QEM_BARE_SKELETON(RestartQEM, empty, "empty")
QEM_BARE_SKELETON(GetLogFileList, LogFileArray, "LogFileArray")
QEM_BARE_SKELETON(getSubdirectories, StringArray, "StringArray", q.name,)
QEM_BARE_SKELETON(createDirectory, empty, "empty", q.name,)
QEM_BARE_SKELETON(sendTestEmail, empty, "empty", q.server, q.sender, q.recipients, q.user,
                  q.pass,)
QEM_BARE_SKELETON(getIPAddresses, StringArray, "StringArray")
QEM_BARE_SKELETON(validateConfig, empty, "empty", q.c,)
QEM_BARE_SKELETON(changePassword, empty, "empty", q.oldPassword, q.newPassword,)

#undef QEM_BARE_SKELETON

struct Operation {
  // The qualified name compared with the first body element, prefix included.
  const char* request_tag;
  // Either a generated soap_serve_QEM__ skeleton or a Serve_ function made by the macro above.
  int (*skeleton)(struct soap*);
};

// Dispatch order. The generated skeletons serve the answers that have a
// "QEM:...Response" wrapper.
const Operation kOperations[] = {
    {"QEM:initialize", soap_serve_QEM__initialize},
    {"QEM:initialize2", soap_serve_QEM__initialize2},
    {"QEM:unInitialize", Serve_unInitialize},
    {"QEM:getVersionInfo", Serve_getVersionInfo},
    {"QEM:setConfig", soap_serve_QEM__setConfig},
    {"QEM:getConfig", Serve_getConfig},
    {"QEM:addProductByName", Serve_addProductByName},
    {"QEM:addProduct", Serve_addProduct},
    {"QEM:removeProductByName", Serve_removeProductByName},
    {"QEM:removeProduct", Serve_removeProduct},
    {"QEM:mergeProductList", Serve_mergeProductList},
    {"QEM:getUpdateSchedule", Serve_getUpdateSchedule},
    {"QEM:setUpdateSchedule", Serve_setUpdateSchedule},
    {"QEM:getAutoCommitPending", soap_serve_QEM__getAutoCommitPending},
    {"QEM:getCommitPending", soap_serve_QEM__getCommitPending},
    {"QEM:cancelPendingAutoCommit", Serve_cancelPendingAutoCommit},
    {"QEM:getProducts", soap_serve_QEM__getProducts},
    {"QEM:getAllProducts", soap_serve_QEM__getAllProducts},
    {"QEM:getMirroredProducts", soap_serve_QEM__getMirroredProducts},
    {"QEM:getSelMirroredProducts", soap_serve_QEM__getSelMirroredProducts},
    {"QEM:getMirroredProductInfo", Serve_getMirroredProductInfo},
    {"QEM:updateMirror", Serve_updateMirror},
    {"QEM:updateMirrorAsync", Serve_updateMirrorAsync},
    {"QEM:updateMirrorProduct", Serve_updateMirrorProduct},
    {"QEM:updateMirrorProductAsync", Serve_updateMirrorProductAsync},
    {"QEM:getAsyncData", soap_serve_QEM__getAsyncData},
    {"QEM:cancelUpdate", Serve_cancelUpdate},
    {"QEM:commitTestFiles", Serve_commitTestFiles},
    {"QEM:GetEnableScheduler", soap_serve_QEM__GetEnableScheduler},
    {"QEM:SetEnableScheduler", Serve_SetEnableScheduler},
    {"QEM:UpdateProduct", Serve_UpdateProduct},
    {"QEM:RestartQEM", Serve_RestartQEM},
    {"QEM:GetFile", soap_serve_QEM__GetFile},
    {"QEM:GetLogFileList", Serve_GetLogFileList},
    {"QEM:getSubdirectories", Serve_getSubdirectories},
    {"QEM:createDirectory", Serve_createDirectory},
    {"QEM:sendTestEmail", Serve_sendTestEmail},
    {"QEM:getIPAddresses", Serve_getIPAddresses},
    {"QEM:validateConfig", Serve_validateConfig},
    {"QEM:changePassword", Serve_changePassword},
    {"QEM:isUpdateRunning", soap_serve_QEM__isUpdateRunning},
};

}  // namespace

// soap_peek_element reads the next start tag into soap->tag without consuming it. The chosen
// skeleton can therefore read it again as its request element.
extern "C" int soap_serve_request(struct soap* soap) {
  soap_peek_element(soap);
  // Children are matched by local name (the listener may ignore namespaces),
  // but the operation element itself must be in the service's namespace:
  // compare it with namespaces on.
  const soap_mode ignore_ns = soap->mode & SOAP_XML_IGNORENS;
  // The caller's SOAP_XML_IGNORENS setting is saved so it can be restored once matching ends,
  // whether or not a name matched.
  soap->mode &= ~SOAP_XML_IGNORENS;
  const Operation* found = nullptr;
  for (const Operation& op : kOperations) {
    // soap_match_tag returns 0 on a match. The first entry in table order that matches wins.
    if (!soap_match_tag(soap, soap->tag, op.request_tag)) {
      found = &op;
      break;
    }
  }
  // Restored before the skeleton runs, so the request's children are read with the listener's own
  // setting.
  soap->mode |= ignore_ns;
  if (found) {
    const Operation& op = *found;
    int rc = op.skeleton(soap);
    // A failed answer is sent as a plain fault: drop any attachment first.
    if (rc) ReleaseDimeFiles(soap);
    return rc;
  }
  // Stores SOAP_NO_METHOD in soap->error as well as returning it.
  return soap->error = SOAP_NO_METHOD;
}

// Counted from the table itself, so the count follows any entry added or removed.
int QemSoapOperationCount() { return static_cast<int>(std::size(kOperations)); }
