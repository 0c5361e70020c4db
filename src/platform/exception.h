// Exception -- the one failure type of the system: a text and a code.
#pragma once

#include <exception>
#include <string>

// Every failure is thrown as Exception. The code is -1 for an ordinary
// failure; a few callers use message numbers or system error numbers as codes
// (see the message sources for which). what() is the text given at
// construction; twhat() is the text to report in logs and message parameters.
// Both are the same text here.
class Exception : public std::exception {
 public:
  explicit Exception(const char* text, int code = -1);
  explicit Exception(const std::string& text, int code = -1);
  Exception(const Exception&) = default;
  Exception& operator=(const Exception&) = default;
  ~Exception() override;

  const char* what() const noexcept override { return text_.c_str(); }
  virtual const char* twhat() const noexcept { return report_.c_str(); }
  int code() const noexcept { return code_; }

 private:
  int code_;
  std::string text_;
  std::string report_;
};
