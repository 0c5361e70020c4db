// test_handlers.h -- handlers of the 41 operations for the wire tests: they record each call and answer canned values.
#pragma once

#include <string>

// What the last handler saw: the operation's name and its arguments as
// "name=value" pairs separated by ";" (pointers: "null" when absent).
struct HandlerCall {
  std::string op;
  std::string args;
  std::string user_data;  // the request header's userData, "<none>" without one
};

// The last call (thread-safe copy).
HandlerCall LastHandlerCall();
void ResetHandlerCalls();

// The next handler call throws Exception(text, code) instead of answering.
void ThrowFromNextHandler(const std::string& text, int code);
// Every handler sleeps this long before answering (busy connections).
void SetHandlerDelayMs(int ms);
// GetFile attaches the file at this path (empty: the "filename" sent).
// With `fail_after_attach` it then fails with a SOAP error.
void SetGetFileBehaviour(bool fail_after_attach);
