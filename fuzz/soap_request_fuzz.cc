// libFuzzer target: the SOAP request path of a management connection, fed
// whole requests: the intake (HTTP framing, limits, XML check), the runtime,
// the dispatcher and the generated readers, with the wire tests' recording
// handlers. An input that starts with an HTTP method is a whole request;
// any other is the body of a POST. Every input must be answered or end the
// connection, and give back every byte it took from the budget.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/exception.h"
#include "soap/dime_file.h"
#include "soap/request_budget.h"
#include "soap/request_intake.h"
#include "soap/soap_session_factory.h"
#include "soapH.h"
#include "test_handlers.h"

namespace {

// Answers larger than this end the connection (a GetFile of a large file).
constexpr size_t kMaxAnswer = 1u << 20;

// The input of the request being served, read by the context's receive.
struct Input {
  std::string bytes;
  size_t offset = 0;
  size_t answered = 0;
};
Input* g_input = nullptr;

size_t ReadInput(struct soap*, char* buffer, size_t size) {
  const size_t count = std::min(size, g_input->bytes.size() - g_input->offset);
  std::memcpy(buffer, g_input->bytes.data() + g_input->offset, count);
  g_input->offset += count;
  return count;
}

int DiscardAnswer(struct soap*, const char*, size_t size) {
  g_input->answered += size;
  return g_input->answered > kMaxAnswer ? SOAP_EOF : SOAP_OK;
}

bool StartsWithMethod(std::string_view text) {
  for (const char* method : {"POST ", "GET ", "PUT ", "HEAD ", "DELETE "}) {
    if (text.substr(0, std::strlen(method)) == method) return true;
  }
  return false;
}

const SoapSessionFactoryConfig& Config() {
  static const SoapSessionFactoryConfig config = [] {
    SoapSessionFactoryConfig c;
    c.namespaces = namespaces;
    c.callback = soap_serve;
    c.request_timeout_s = 1;
    return c;
  }();
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static RequestBudget budget(SoapSessionFactoryConfig::kDefaultRequestBudget);
  Input input;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (StartsWithMethod(text)) {
    input.bytes = text;
  } else {
    input.bytes = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: " +
                  std::to_string(size) + "\r\n\r\n" + std::string(text);
  }
  g_input = &input;
  struct soap* soap = soap_new();
  ConfigureServiceContext(soap, Config());
  soap->frecv = ReadInput;
  soap->fsend = DiscardAnswer;
  InstallRequestIntake(soap, RequestLimitsOf(Config()), 1, namespaces, budget);
  try {
    soap_serve(soap);
  } catch (const Exception&) {
    // A handler's refusal; the listener answers it with a fault.
  }
  ReleaseDimeFiles(soap);
  soap_destroy(soap);
  soap_end(soap);
  soap_free(soap);
  g_input = nullptr;
  if (budget.GetInUse() != 0) abort();
  return 0;
}
