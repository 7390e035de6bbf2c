/*
 * Percent-encodes text one byte at a time; EscapeUnreserved hands an empty string to
 * AppendEscapedUnreserved, which does the work.
 */
#include "base/strings/escape.h"

namespace base {
namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

}  // namespace

void AppendEscapedUnreserved(std::string_view text, std::string* out) {
  static const char kHex[] = "0123456789ABCDEF";
  // Unsigned matters for the table lookup: 0xC3 must give indexes 12 and 3, never a negative one.
  for (unsigned char c : text) {
    if (IsUnreserved(c)) {
      out->push_back(static_cast<char>(c));
    } else {
      out->push_back('%');
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 0x0F]);
    }
  }
}

std::string EscapeUnreserved(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscapedUnreserved(text, &out);
  return out;
}

}  // namespace base
