// msg_table -- the numbered-message table over the message-resource file and
// the message classes every user-visible text is built with.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "platform/noncopyable.h"

struct qxmres_handle;

// Abstract message table: formats message `id` with 0 to 5 text parameters
// into `out`. A message that cannot be formatted (unknown number, wrong
// parameter count, nothing loaded) leaves `out` unchanged; nothing throws.
class CQXMsgTableBase : noncopyable {
 public:
  virtual ~CQXMsgTableBase() = default;

  virtual void getMessage(std::string& out, unsigned long id) = 0;
  virtual void getMessage(std::string& out, unsigned long id, const std::string& p1) = 0;
  virtual void getMessage(std::string& out, unsigned long id, const std::string& p1,
                          const std::string& p2) = 0;
  virtual void getMessage(std::string& out, unsigned long id, const std::string& p1,
                          const std::string& p2, const std::string& p3) = 0;
  virtual void getMessage(std::string& out, unsigned long id, const std::string& p1,
                          const std::string& p2, const std::string& p3,
                          const std::string& p4) = 0;
  virtual void getMessage(std::string& out, unsigned long id, const std::string& p1,
                          const std::string& p2, const std::string& p3, const std::string& p4,
                          const std::string& p5) = 0;
};

// The table over one message-resource file. Loaded once (Init), then only
// read: getMessage is safe from any thread without a lock.
class CQXMsgTable : public CQXMsgTableBase {
 public:
  // Starts empty; loads `path` at once when it is not null (see Init).
  explicit CQXMsgTable(const char* path = nullptr);
  ~CQXMsgTable() override;

  // Loads the message-resource file at `path`. On failure throws Exception
  // with "Failed to load " + path and the reader's negative result as code;
  // a table loaded before stays as it was. Not thread-safe: call it before
  // other threads format messages.
  void Init(const char* path);

  // True once a file is loaded.
  bool IsLoaded() const { return handle_ != nullptr; }

  void getMessage(std::string& out, unsigned long id) override;
  void getMessage(std::string& out, unsigned long id, const std::string& p1) override;
  void getMessage(std::string& out, unsigned long id, const std::string& p1,
                  const std::string& p2) override;
  void getMessage(std::string& out, unsigned long id, const std::string& p1,
                  const std::string& p2, const std::string& p3) override;
  void getMessage(std::string& out, unsigned long id, const std::string& p1,
                  const std::string& p2, const std::string& p3, const std::string& p4) override;
  void getMessage(std::string& out, unsigned long id, const std::string& p1,
                  const std::string& p2, const std::string& p3, const std::string& p4,
                  const std::string& p5) override;

 private:
  qxmres_handle* handle_ = nullptr;  // open file; null while nothing is loaded
};

// One message parameter: its own copy of a text, or a number as decimal text.
class CQXMsgParam {
 public:
  // A copy of `text`; null stays null (and is passed to a message as "").
  CQXMsgParam(const char* text);  // NOLINT: implicit by design
  // A copy of `text` up to its first zero byte.
  CQXMsgParam(const std::string& text);  // NOLINT: implicit by design
  // `value` written in `radix` by the platform's _itoa: radix 10 (what the
  // program uses) gives the decimal form with a minus sign.
  CQXMsgParam(int value, int radix);
  CQXMsgParam(const CQXMsgParam& other);
  CQXMsgParam& operator=(const CQXMsgParam& other);
  ~CQXMsgParam();

  // The text; null only when built from a null pointer.
  const char* c_str() const { return text_; }

 private:
  char* text_ = nullptr;  // new[] copy, released by the destructor
};

// One formatted message. Empty when the table cannot format the number with
// exactly this many parameters.
class CQXMsg {
 public:
  CQXMsg(CQXMsgTableBase& table, unsigned long id);
  CQXMsg(CQXMsgTableBase& table, unsigned long id, const CQXMsgParam& p1);
  CQXMsg(CQXMsgTableBase& table, unsigned long id, const CQXMsgParam& p1, const CQXMsgParam& p2);
  CQXMsg(CQXMsgTableBase& table, unsigned long id, const CQXMsgParam& p1, const CQXMsgParam& p2,
         const CQXMsgParam& p3);
  CQXMsg(CQXMsgTableBase& table, unsigned long id, const CQXMsgParam& p1, const CQXMsgParam& p2,
         const CQXMsgParam& p3, const CQXMsgParam& p4);

  operator const char*() const { return text_.c_str(); }  // NOLINT: implicit by design
  const char* c_str() const { return text_.c_str(); }
  const std::string& str() const { return text_; }
  // The text, or `fallback` when it is empty (no message file loaded, or
  // none for this number), so that a failure is never reported without one.
  std::string strOr(const std::string& fallback) const {
    return text_.empty() ? fallback : text_;
  }

 private:
  std::string text_;
};

// Writes the message's text to `os`; log lines stream messages this way.
std::ostream& operator<<(std::ostream& os, const CQXMsg& msg);

// The program's one message table; loaded by the entry point from
// "qem_msg.qxr" in the program directory. Every CQXMsg is built on it.
extern CQXMsgTable g_msgTable;

// The text of message `id` of g_msgTable with `params` (up to four); when
// the table has no text for it (nothing loaded, or no such number) "Message
// <id>" followed by ": " and each parameter, so that a failure is never
// reported without a text.
std::string MessageText(unsigned long id, const std::vector<std::string>& params = {});
