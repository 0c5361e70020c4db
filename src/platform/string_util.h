// Text and number helpers: trimming, case, replacing, decimal conversion and
// the multi-language text pick.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>

// Trim modes: which ends of the text are trimmed.
enum TrimMode : int {
  kTrimLeading = 1,
  kTrimTrailing = 2,
  kTrimBoth = 3,
};

// Removes blanks (space, tab, CR, LF, VT, FF) from the ends of `text` that
// `mode` names (1 leading, 2 trailing, 3 both) in place; returns `text`.
std::string& trim(std::string& text, int mode = kTrimBoth);

// A trimmed copy of `text` (see trim).
std::string get_trim(const std::string& text, int mode = kTrimBoth);

// Removes every character of `chars` from the ends of `text` that `mode`
// names (1 leading, 2 trailing, 3 both) in place; returns `text`.
std::string& erase_trails(std::string& text, const std::string& chars, int mode);

// A copy of `text` with ASCII letters lower-cased (other bytes unchanged).
std::string getLower(const std::string& text);

// Lower-cases the ASCII letters of `text` in place; returns `text`.
std::string& lower(std::string& text);

// True when `a` and `b` are equal ignoring the case of ASCII letters.
bool StringCompareNoCase(const std::string& a, const std::string& b);

// True when `a` and `b` are equal, in a time that depends only on their
// lengths, never on where they first differ: for comparing secrets such as
// password digests, so that the answer time tells an attacker nothing.
bool ConstantTimeEquals(const std::string& a, const std::string& b);

// Replaces every occurrence of `from` in `text` at or after position `start`
// by `to`, left to right, never rescanning replaced text; returns the number
// of replacements. An empty `from` replaces nothing.
int string_replace(std::string& text, const std::string& from, const std::string& to,
                   size_t start = 0);

// The decimal text of `value` ("-12", "0", "18446744073709551615").
template <std::integral T>
std::string Num2Str(T value) {
  return std::to_string(value);
}

// The value of the decimal number at the start of `text` (leading blanks
// and a sign allowed; parsing stops at the first other character). The
// empty text and a text without leading digits give 0; a value beyond the
// 64-bit range is clamped to it.
long long Str2Num(const std::string& text);

// Str2Num clamped to the range of a 32-bit int, so that an out-of-range
// number in a file never overflows a conversion.
int32_t Str2Int32(const std::string& text);

// The value of one hexadecimal digit (either case), or -1 for any other character.
int HexDigitValue(char c);

// Writes `value` in `radix` (2 to 36, lower-case digits) into `buffer` with a
// terminating zero and returns `buffer`. Radix 10 gives the usual decimal
// form with a minus sign; other radixes write the value's 32-bit pattern
// unsigned. An invalid radix writes the empty text. `buffer` must hold 34
// bytes (33 for radix 2 plus the zero).
char* _itoa(int value, char* buffer, int radix);

// Picks the part of a multi-language text for `language`. The text is a list
// of entries joined by `separator`; an entry "xx=text" belongs to the
// language code xx (compared ignoring case), an entry without such a code is
// the default. Returns the entry for `language`, else the first default
// entry, else the first entry's text; a text without any language entry is
// returned unchanged (so plain names that contain the separator survive).
std::string getLocalizedString(const std::string& text, const std::string& language,
                               const std::string& separator);
