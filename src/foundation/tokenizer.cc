// Delimiter searches behind StringTokenizer.
#include "foundation/tokenizer.h"

namespace tokenizer_detail {

size_t FindDelimiter(const std::string& text, const char* delimiters, size_t from) {
  // Split may pass `from` equal to the length after a trailing delimiter; npos then makes the
  // empty remainder its last token.
  if (from >= text.size()) return std::string::npos;
  return text.find_first_of(delimiters, from);
}

size_t SkipDelimiters(const std::string& text, const char* delimiters, size_t from) {
  // With skipEmpty, npos tells Split that only delimiters remain, so it stops without emitting a
  // token.
  if (from >= text.size()) return std::string::npos;
  return text.find_first_not_of(delimiters, from);
}

}  // namespace tokenizer_detail
