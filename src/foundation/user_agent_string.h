// UserAgentString -- the text that identifies the daemon to the update
// servers, filled from a fixed template with the product, version, language
// and operating-system values.
#pragma once

#include <string>

// The process-wide template; each %NAME% is replaced by the constructor.
extern const char* const kUserAgentTemplate;

class UserAgentString {
 public:
  // Fills the template: %PRODFAM-UPDTYPE% = prodFamUpdType, %CNT% = "-<count>"
  // when count > 0 else empty, %VER% = version, %LTYPE% = ltype, %PRODUCTS% =
  // products, %LANG% = language, %LICSERIAL% = licSerial, %BUILD-VER% =
  // buildVersion; %OS%, %OSINFO%, %COUNTRY% and %OS-LANGUAGE% come from this
  // machine (OSVersion: distribution name, kernel, locale country and
  // language; empty when unknown); %QXE-VER%, %VDF-VER% and %SERIAL% are
  // empty. Empty values leave their separators in place. Placeholders are
  // replaced only where the template has them, never inside a value, and
  // control characters in values become blanks, so no value can add a line
  // to the HTTP request that carries the text.
  UserAgentString(const std::string& prodFamUpdType, int count, const std::string& version,
                  const std::string& ltype, const std::string& products,
                  const std::string& language, const std::string& licSerial,
                  const std::string& buildVersion);
  ~UserAgentString();

  // The filled text; logs it at level 0 first. Safe from any thread.
  std::string Get() const;

 private:
  std::string text_;
};
