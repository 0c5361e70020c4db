// Exception -- the one failure type of the system.
#include "platform/exception.h"

Exception::Exception(const char* text, int code)
    : code_(code), text_(text ? text : ""), report_(text_) {}

Exception::Exception(const std::string& text, int code)
    : code_(code), text_(text), report_(text) {}

Exception::~Exception() = default;
