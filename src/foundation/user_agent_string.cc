// UserAgentString: one pass over the template, substituting each placeholder.
#include "foundation/user_agent_string.h"

#include <cstring>
#include <map>

#include "platform/logger.h"
#include "platform/os_version.h"
#include "platform/string_util.h"

const char* const kUserAgentTemplate =
    "@KWAL@1.22;%PRODFAM-UPDTYPE%%CNT%/%VER% (%LTYPE%; %PRODUCTS%; %LANG%; %QXE-VER%; "
    "%VDF-VER%; %OS%; %OSINFO%; %COUNTRY%; %SERIAL%; %LICSERIAL%; %OS-LANGUAGE%; %BUILD-VER%)";

namespace {

// A value as it may stand in one header line.
std::string Clean(std::string value) {
  for (char& c : value) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return value;
}

// Reads one operating-system value; a failure gives the empty text so that
// the rest of the text is still built.
template <class Getter>
std::string OsValue(Getter getter) {
  try {
    return getter();
  } catch (...) {
    return std::string();
  }
}

}  // namespace

UserAgentString::UserAgentString(const std::string& prodFamUpdType, int count,
                                 const std::string& version, const std::string& ltype,
                                 const std::string& products, const std::string& language,
                                 const std::string& licSerial, const std::string& buildVersion) {
  const OSVersion os;
  const std::map<std::string, std::string> values = {
      {"%PRODFAM-UPDTYPE%", prodFamUpdType},
      {"%CNT%", count > 0 ? '-' + Num2Str(count) : std::string()},
      {"%VER%", version},
      {"%LTYPE%", ltype},
      {"%PRODUCTS%", products},
      {"%LANG%", language},
      {"%QXE-VER%", ""},
      {"%VDF-VER%", ""},
      {"%OS%", OsValue([&] { return os.GetName(); })},
      {"%OSINFO%", OsValue([&] { return os.GetInfo(); })},
      {"%COUNTRY%", OsValue([&] { return os.GetCountry(); })},
      {"%SERIAL%", ""},
      {"%LICSERIAL%", licSerial},
      {"%OS-LANGUAGE%", OsValue([&] { return os.GetLanguageCode(); })},
      {"%BUILD-VER%", buildVersion},
  };
  const std::string pattern = kUserAgentTemplate;
  size_t at = 0;
  while (at < pattern.size()) {
    const size_t open = pattern.find('%', at);
    const size_t close = open == std::string::npos ? open : pattern.find('%', open + 1);
    if (close == std::string::npos) {
      text_.append(pattern, at, std::string::npos);
      break;
    }
    text_.append(pattern, at, open - at);
    const auto found = values.find(pattern.substr(open, close - open + 1));
    if (found == values.end()) {
      // Not a placeholder: keep the "%" and look again from the next one.
      text_ += '%';
      at = open + 1;
      continue;
    }
    text_ += Clean(found->second);
    at = close + 1;
  }
}

UserAgentString::~UserAgentString() = default;

std::string UserAgentString::Get() const {
  QEM_LOG(kLogDebug, "Got user agent string: " << text_);
  return text_;
}
