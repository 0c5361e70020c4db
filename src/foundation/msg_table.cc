// msg_table -- the message table, message and parameter classes over the
// message-resource reader.
#include "foundation/msg_table.h"

#include <cstring>

#include "foundation/msg_resource.h"
#include "platform/exception.h"
#include "platform/string_util.h"

// Built without a path, so it holds no file until the entry point calls Init. Until then the
// reader answers -7 to every getMessage, the output is left unchanged, and MessageText falls back
// to its own text.
CQXMsgTable g_msgTable;

namespace {

// Frees a reader result whatever the outcome of the call.
struct ReaderBuffer {
  // The reader fills this when it is called with size 0. The destructor releases it with
  // qxmres_free whatever the result, as the reader requires; a null pointer is ignored.
  char* data = nullptr;
  ~ReaderBuffer() { qxmres_free(data); }
};

// Copies the reader's text into `out` only on full success; a wrong count
// (-6) also comes with a text, which is discarded on purpose.
void Take(int rc, const ReaderBuffer& buf, std::string& out) {
  // Any other result leaves out as it was, so CQXMsg keeps its empty text on every failure.
  if (rc == kQxmresOk && buf.data != nullptr) out = buf.data;
}

// Returns a new[] array of length + 1 bytes with the terminator added, so `text` need not end in
// zero. The caller owns it and releases it with delete[].
char* CopyText(const char* text, size_t length) {
  char* copy = new char[length + 1];
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

}  // namespace

CQXMsgTable::CQXMsgTable(const char* path) {
  if (path != nullptr) Init(path);
}

CQXMsgTable::~CQXMsgTable() {
  if (handle_ != nullptr) qxmres_cleanupA_mf(handle_);
}

void CQXMsgTable::Init(const char* path) {
  qxmres_handle* opened = nullptr;
  // The new handle stays in a local until the open succeeds, so a throw leaves handle_, and any
  // table loaded before, untouched.
  const int rc = qxmres_initA_mf(path, &opened);
  if (rc != kQxmresOk) {
    // A null path gives "Failed to load " with nothing after it. The reader's negative result
    // becomes the exception code.
    throw Exception(std::string("Failed to load ") + (path != nullptr ? path : ""), rc);
  }
  // Loading again replaces the old file instead of leaking its handle.
  if (handle_ != nullptr) qxmres_cleanupA_mf(handle_);
  handle_ = opened;
}

void CQXMsgTable::getMessage(std::string& out, unsigned long id) {
  ReaderBuffer buf;
  // Size 0 makes the reader allocate exactly the needed size, so no retry for a too-small buffer
  // is needed. Count 0 means no argument pairs follow.
  Take(qxmres_getMessageA_mf(handle_, id, 0, &buf.data, 0), buf, out);
}

void CQXMsgTable::getMessage(std::string& out, unsigned long id, const std::string& p1) {
  ReaderBuffer buf;
  // Each parameter goes as a pair: the type word kQxmresText, then its zero-terminated pointer.
  // The count must equal the number of pairs, and the referenced strings outlive the call.
  Take(qxmres_getMessageA_mf(handle_, id, 1, &buf.data, 0, kQxmresText, p1.c_str()), buf, out);
}

void CQXMsgTable::getMessage(std::string& out, unsigned long id, const std::string& p1,
                             const std::string& p2) {
  ReaderBuffer buf;
  Take(qxmres_getMessageA_mf(handle_, id, 2, &buf.data, 0, kQxmresText, p1.c_str(), kQxmresText,
                             p2.c_str()),
       buf, out);
}

void CQXMsgTable::getMessage(std::string& out, unsigned long id, const std::string& p1,
                             const std::string& p2, const std::string& p3) {
  ReaderBuffer buf;
  Take(qxmres_getMessageA_mf(handle_, id, 3, &buf.data, 0, kQxmresText, p1.c_str(), kQxmresText,
                             p2.c_str(), kQxmresText, p3.c_str()),
       buf, out);
}

void CQXMsgTable::getMessage(std::string& out, unsigned long id, const std::string& p1,
                             const std::string& p2, const std::string& p3,
                             const std::string& p4) {
  ReaderBuffer buf;
  Take(qxmres_getMessageA_mf(handle_, id, 4, &buf.data, 0, kQxmresText, p1.c_str(), kQxmresText,
                             p2.c_str(), kQxmresText, p3.c_str(), kQxmresText, p4.c_str()),
       buf, out);
}

void CQXMsgTable::getMessage(std::string& out, unsigned long id, const std::string& p1,
                             const std::string& p2, const std::string& p3, const std::string& p4,
                             const std::string& p5) {
  ReaderBuffer buf;
  Take(qxmres_getMessageA_mf(handle_, id, 5, &buf.data, 0, kQxmresText, p1.c_str(), kQxmresText,
                             p2.c_str(), kQxmresText, p3.c_str(), kQxmresText, p4.c_str(),
                             kQxmresText, p5.c_str()),
       buf, out);
}

CQXMsgParam::CQXMsgParam(const char* text) {
  if (text != nullptr) text_ = CopyText(text, std::strlen(text));
}

CQXMsgParam::CQXMsgParam(const std::string& text) {
  // strlen stops at the first zero byte, so a string with an embedded zero is cut there.
  text_ = CopyText(text.c_str(), std::strlen(text.c_str()));
}

CQXMsgParam::CQXMsgParam(int value, int radix) {
  // 34 bytes hold any 32-bit value in base 2 with its terminator.
  text_ = new char[34];
  _itoa(value, text_, radix);
}

CQXMsgParam::CQXMsgParam(const CQXMsgParam& other) {
  if (other.text_ != nullptr) text_ = CopyText(other.text_, std::strlen(other.text_));
}

CQXMsgParam& CQXMsgParam::operator=(const CQXMsgParam& other) {
  if (this == &other) return *this;
  // The copy is made before the old text is deleted, so a failing new[] leaves this parameter
  // intact.
  char* copy = other.text_ != nullptr ? CopyText(other.text_, std::strlen(other.text_)) : nullptr;
  delete[] text_;
  text_ = copy;
  return *this;
}

CQXMsgParam::~CQXMsgParam() { delete[] text_; }

namespace {
// A parameter built from a null pointer counts as the empty text.
std::string Text(const CQXMsgParam& p) { return p.c_str() != nullptr ? p.c_str() : ""; }
}  // namespace

// text_ starts empty and the table leaves it unchanged on failure, so an unformattable message
// gives an empty CQXMsg that strOr can replace.
CQXMsg::CQXMsg(CQXMsgTableBase& table, unsigned long id) { table.getMessage(text_, id); }

CQXMsg::CQXMsg(CQXMsgTableBase& table, unsigned long id, const CQXMsgParam& p1) {
  // Text turns a parameter built from a null pointer into "", so the table always gets a valid
  // string.
  table.getMessage(text_, id, Text(p1));
}

CQXMsg::CQXMsg(CQXMsgTableBase& table, unsigned long id, const CQXMsgParam& p1,
               const CQXMsgParam& p2) {
  table.getMessage(text_, id, Text(p1), Text(p2));
}

CQXMsg::CQXMsg(CQXMsgTableBase& table, unsigned long id, const CQXMsgParam& p1,
               const CQXMsgParam& p2, const CQXMsgParam& p3) {
  table.getMessage(text_, id, Text(p1), Text(p2), Text(p3));
}

CQXMsg::CQXMsg(CQXMsgTableBase& table, unsigned long id, const CQXMsgParam& p1,
               const CQXMsgParam& p2, const CQXMsgParam& p3, const CQXMsgParam& p4) {
  table.getMessage(text_, id, Text(p1), Text(p2), Text(p3), Text(p4));
}

std::ostream& operator<<(std::ostream& os, const CQXMsg& msg) { return os << msg.str(); }

std::string MessageText(unsigned long id, const std::vector<std::string>& params) {
  std::string text;
  // For example, id 42 with {"a", "b"} and no file loaded gives "Message 42: a: b".
  switch (params.size()) {
    case 0:
      text = CQXMsg(g_msgTable, id).str();
      break;
    case 1:
      text = CQXMsg(g_msgTable, id, params[0]).str();
      break;
    case 2:
      text = CQXMsg(g_msgTable, id, params[0], params[1]).str();
      break;
    case 3:
      text = CQXMsg(g_msgTable, id, params[0], params[1], params[2]).str();
      break;
    default:
      // Four or more parameters all land here. Only the first four reach the table, while the
      // fallback below lists every one.
      text = CQXMsg(g_msgTable, id, params[0], params[1], params[2], params[3]).str();
      break;
  }
  if (!text.empty()) return text;
  text = "Message " + std::to_string(id);
  for (const std::string& param : params) text += ": " + param;
  return text;
}
