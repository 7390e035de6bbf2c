// ASCII string helpers: trimming, case folding, prefix/suffix tests, joining and
// placeholder substitution. Plain functions on byte strings; any thread. None of them
// knows about Unicode beyond IsStringUTF8: "case" and "white space" mean ASCII only.
#ifndef BASE_STRINGS_STRING_UTIL_H_
#define BASE_STRINGS_STRING_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Space, tab, line feed, vertical tab, form feed, carriage return.
inline constexpr char kWhitespaceASCII[] = " \t\n\v\f\r";

inline constexpr bool IsAsciiWhitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
inline constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
inline constexpr bool IsAsciiAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline constexpr bool IsHexDigit(char c) {
  return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline constexpr char ToLowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
inline constexpr char ToUpperASCII(char c) { return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c; }

std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);

// True when |a| and |b| are equal after ASCII lower-casing.
bool EqualsCaseInsensitiveASCII(std::string_view a, std::string_view b);

enum class CompareCase { SENSITIVE, INSENSITIVE_ASCII };
bool StartsWith(std::string_view str, std::string_view prefix,
                CompareCase case_sensitivity = CompareCase::SENSITIVE);
bool EndsWith(std::string_view str, std::string_view suffix,
              CompareCase case_sensitivity = CompareCase::SENSITIVE);

enum TrimPositions {
  TRIM_NONE = 0,
  TRIM_LEADING = 1 << 0,
  TRIM_TRAILING = 1 << 1,
  TRIM_ALL = TRIM_LEADING | TRIM_TRAILING,
};

// Removes every character of |trim_chars| from the chosen ends of |input|. The result
// is a view into |input|.
std::string_view TrimString(std::string_view input, std::string_view trim_chars,
                            TrimPositions positions = TRIM_ALL);
// TrimString with kWhitespaceASCII.
std::string_view TrimWhitespaceASCII(std::string_view input,
                                     TrimPositions positions = TRIM_ALL);

// |parts| joined with |separator| between neighbours; "" for no parts.
std::string JoinString(const std::vector<std::string>& parts, std::string_view separator);
std::string JoinString(const std::vector<std::string_view>& parts, std::string_view separator);
std::string JoinString(std::initializer_list<std::string_view> parts,
                       std::string_view separator);

// Replaces "$1" .. "$9" in |format| by subst[0] .. subst[8] and "$$" by "$". A "$N"
// with no matching entry in |subst|, and a "$" followed by anything else, stay as
// they are.
std::string ReplaceStringPlaceholders(std::string_view format,
                                      const std::vector<std::string>& subst);

// Replaces every occurrence of |find| at or after |start_offset| by |replace|, scanning
// left to right without re-reading replaced text. An empty |find| changes nothing.
void ReplaceSubstringsAfterOffset(std::string* str, size_t start_offset,
                                  std::string_view find, std::string_view replace);

// Reads the UTF-8 sequence at |pos| of |s| (pos < s.size()). Returns its length in
// bytes and stores the code point, or returns 0 when the bytes there are not
// well-formed UTF-8.
size_t DecodeUTF8Char(std::string_view s, size_t pos, uint32_t* code_point);

// True when |s| is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool IsStringUTF8(std::string_view s);
bool IsStringASCII(std::string_view s);

}  // namespace base

#endif  // BASE_STRINGS_STRING_UTIL_H_
