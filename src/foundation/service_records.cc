// AsyncEvent -- the construction of an event from its kind and leading texts.
#include "foundation/service_records.h"

#include <cstddef>
#include <iterator>

AsyncEvent::AsyncEvent(EventKind k, std::initializer_list<std::string> texts)
    : kind(static_cast<int32_t>(k)) {
  std::string* const slots[] = {&param1, &param2, &param3, &param4, &param5,
                                &param6, &param7, &param8, &param9};
  size_t i = 0;
  for (const std::string& text : texts) {
    if (i == std::size(slots)) break;
    *slots[i++] = text;
  }
}
