// StringTokenizer -- splits a text at a set of delimiter characters, with an
// optional rule that protects delimiters inside double quotes.
#pragma once

#include <cstring>
#include <string>

// Appends the tokens of `text` to `out` (not cleared first), in order. Every
// character of the zero-terminated `delimiters` is a delimiter.
//  - skipEmpty: runs of delimiters act as one, and no empty token is made.
//    Without it, adjacent delimiters give an empty token, a trailing one
//    gives an empty last token, and an empty text gives one empty token.
//  - quotes: within a token, the first pair of double quotes protects the
//    delimiters between them. A token that starts with a quote and whose
//    closing quote stands directly before a following delimiter loses the
//    two quotes; otherwise they are kept. A quote that is never closed makes
//    the rest of the text one token.
// Container is any sequence whose value_type can be built from std::string
// (std::vector<std::string>, std::list<std::string>, std::vector<CURLString>).
// Runs in time linear in the text's length; safe from any thread.
template <class Container>
void StringTokenizer(Container& out, const std::string& text, const char* delimiters, bool quotes,
                     bool skipEmpty);

namespace tokenizer_detail {

// Position of the first delimiter at or after `from`, or npos.
size_t FindDelimiter(const std::string& text, const char* delimiters, size_t from);

// Position of the first character at or after `from` that is no delimiter,
// or npos.
size_t SkipDelimiters(const std::string& text, const char* delimiters, size_t from);

// Calls `emit(begin, length)` for each token, following the rules above.
// Linear: every search starts where the previous one stopped.
template <class Emit>
void Split(const std::string& text, const char* delimiters, bool quotes, bool skipEmpty,
           Emit&& emit) {
  const size_t length = text.size();
  size_t i = 0;
  // The next quote at or after i is remembered between tokens: scanning the
  // tail afresh for each token would make a long quote-less text quadratic.
  bool quoteKnown = false;
  size_t nextQuote = std::string::npos;
  while (i <= length) {
    if (skipEmpty) {
      i = SkipDelimiters(text, delimiters, i);
      if (i == std::string::npos) return;
    }
    size_t step = 1;
    size_t e = FindDelimiter(text, delimiters, i);
    if (e != std::string::npos && quotes) {
      if (!quoteKnown || (nextQuote != std::string::npos && nextQuote < i)) {
        nextQuote = text.find('"', i);
        quoteKnown = true;
      }
      const size_t q = nextQuote;
      if (q != std::string::npos && q < e) {
        const size_t closing = text.find('"', q + 1);
        e = closing == std::string::npos ? std::string::npos
                                         : FindDelimiter(text, delimiters, closing + 1);
        if (e != std::string::npos && q == i && text[e - 1] == '"') {
          ++i;
          --e;
          step = 2;
        }
      }
    }
    if (e == std::string::npos) {
      emit(i, length - i);
      return;
    }
    emit(i, e - i);
    i = e + step;
  }
}

}  // namespace tokenizer_detail

template <class Container>
void StringTokenizer(Container& out, const std::string& text, const char* delimiters, bool quotes,
                     bool skipEmpty) {
  tokenizer_detail::Split(text, delimiters, quotes, skipEmpty, [&](size_t begin, size_t count) {
    out.push_back(typename Container::value_type(text.substr(begin, count)));
  });
}
