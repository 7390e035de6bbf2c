/*
 * Turns numbers into text and back, and bytes into hex and back. The public integer functions are
 * thin wrappers over IntToString and ParseInteger, and the hex ones over HexEncodeWith and
 * HexDecodeInto. Doubles go through std::to_chars and std::from_chars, with strtod_l as a second
 * step for values out of range. The parsers and decoders reset their output before reading any
 * input, so the return value alone tells whether the text was valid.
 */
#include "base/strings/string_number_conversions.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <type_traits>

#include "base/strings/string_util.h"

namespace base {

namespace {

template <typename T>
std::string IntToString(T value) {
  // The longest 64-bit values take 20 characters, so the error code of to_chars needs no check. No
  // terminator is written; res.ptr gives the length.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), value);
  return std::string(buf, res.ptr);
}

int DigitValue(char c, int base) {
  int d;
  if (c >= '0' && c <= '9') {
    d = c - '0';
  } else if (c >= 'a' && c <= 'f') {
    d = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'F') {
    d = c - 'A' + 10;
  } else {
    return -1;
  }
  // A letter can be a digit in one base only: 'a' is 10, which base 16 accepts and base 10 turns
  // into -1.
  return d < base ? d : -1;
}

// The one integer parser behind StringToX and HexStringToInt; see the header for the
// rules of the result and of the best guess.
template <typename T>
bool ParseInteger(std::string_view in, int base, T* output) {
  static_assert(std::is_integral_v<T>);
  constexpr T kMax = std::numeric_limits<T>::max();
  constexpr T kMin = std::numeric_limits<T>::min();
  *output = 0;
  size_t i = 0;
  bool valid = true;
  while (i < in.size() && IsAsciiWhitespace(in[i])) {
    // Parsing goes on after white space, so " 42" still stores 42 while the result is already
    // settled as false.
    valid = false;
    ++i;
  }
  bool negative = false;
  if (i < in.size() && (in[i] == '+' || in[i] == '-')) {
    negative = in[i] == '-';
    ++i;
  }
  // This refuses "-0" as well; the output keeps the 0 stored above.
  if (negative && std::is_unsigned_v<T>) return false;
  if (base == 16 && in.size() - i >= 2 && in[i] == '0' && (in[i + 1] == 'x' || in[i + 1] == 'X')) {
    i += 2;
  }
  // Marks where digits must begin, so that a lone sign or a bare "0x" is told apart from a real
  // zero.
  const size_t digits_start = i;
  T value = 0;
  const T tbase = static_cast<T>(base);
  for (; i < in.size(); ++i) {
    const int d = DigitValue(in[i], base);
    if (d < 0) break;
    const T td = static_cast<T>(d);
    if (!negative) {
      // Tested before multiplying, so value never overflows. For int at 214748364, digit 7 gives
      // the limit (2147483647 - 7) / 10 = 214748364 and passes; digit 8 lowers the limit to
      // 214748363 and saturates.
      if (value > (kMax - td) / tbase) {
        *output = kMax;
        return false;
      }
      value = static_cast<T>(value * tbase + td);
    } else {
      // Negative numbers are built downwards because the minimum has no positive counterpart. From
      // -214748364, digit 8 reaches -2147483648 exactly, while digit 9 gives the limit -214748363
      // and saturates.
      if (value < (kMin + td) / tbase) {
        *output = kMin;
        return false;
      }
      value = static_cast<T>(value * tbase - td);
    }
    *output = value;
  }
  return valid && i > digits_start && i == in.size();
}

const char kHexUpper[] = "0123456789ABCDEF";
const char kHexLower[] = "0123456789abcdef";

std::string HexEncodeWith(const void* bytes, size_t size, const char* digits) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  std::string out;
  // Two digits per byte, high half first. With size 0 the loop never reads bytes, so a null
  // pointer is fine then.
  out.resize(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 0x0F];
  }
  return out;
}

template <typename Container>
bool HexDecodeInto(std::string_view input, Container* output) {
  output->clear();
  output->reserve(input.size() / 2);
  // Stops before an unpaired last character: "abc" stores the byte 0xAB, and the size check at the
  // end returns false.
  for (size_t i = 0; i + 1 < input.size(); i += 2) {
    const int hi = DigitValue(input[i], 16);
    const int lo = DigitValue(input[i + 1], 16);
    if (hi < 0 || lo < 0) return false;
    output->push_back(static_cast<typename Container::value_type>((hi << 4) | lo));
  }
  return input.size() % 2 == 0;
}

}  // namespace

std::string NumberToString(int value) { return IntToString(value); }
std::string NumberToString(unsigned value) { return IntToString(value); }
std::string NumberToString(long value) { return IntToString(value); }
std::string NumberToString(unsigned long value) { return IntToString(value); }
std::string NumberToString(long long value) { return IntToString(value); }
std::string NumberToString(unsigned long long value) { return IntToString(value); }

std::string NumberToString(double value) {
  // NaN is handled first because it fails every comparison; its sign is dropped.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof(buf), value);
  return std::string(buf, res.ptr);
}

bool StringToInt(std::string_view input, int* output) { return ParseInteger(input, 10, output); }
bool StringToUint(std::string_view input, unsigned* output) {
  return ParseInteger(input, 10, output);
}
bool StringToInt64(std::string_view input, int64_t* output) {
  return ParseInteger(input, 10, output);
}
bool StringToUint64(std::string_view input, uint64_t* output) {
  return ParseInteger(input, 10, output);
}
bool StringToSizeT(std::string_view input, size_t* output) {
  return ParseInteger(input, 10, output);
}

bool HexStringToInt(std::string_view input, int* output) {
  return ParseInteger(input, 16, output);
}

bool StringToDouble(std::string_view input, double* output) {
  *output = 0;
  size_t i = 0;
  bool valid = true;
  while (i < input.size() && IsAsciiWhitespace(input[i])) {
    valid = false;
    ++i;
  }
  bool negative = false;
  // The sign is taken here because from_chars does not accept a leading '+'. It is put back at the
  // end by negation, which also keeps "-0" as negative zero.
  if (i < input.size() && (input[i] == '+' || input[i] == '-')) {
    negative = input[i] == '-';
    ++i;
  }
  // Only digits or a point may start the number: this keeps out a second sign as well
  // as "inf", "nan" and hex forms, which the underlying parser would take.
  if (i == input.size() || !(IsAsciiDigit(input[i]) || input[i] == '.')) return false;
  const char* begin = input.data() + i;
  const char* end = input.data() + input.size();
  double value = 0;
  auto res = std::from_chars(begin, end, value, std::chars_format::general);
  // A lone "." passes the check above but has no digits, so it ends here with 0 stored.
  if (res.ec == std::errc::invalid_argument) return false;
  if (res.ec == std::errc::result_out_of_range) {
    // The fast parser leaves |value| untouched when out of range; strtod in the C
    // locale gives the saturated or underflowed value for the same digits.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    // Copies just the characters that from_chars matched: strtod_l needs a terminator, and text
    // after the number must stay out.
    std::string text(begin, res.ptr);
    value = strtod_l(text.c_str(), nullptr, c_locale);
    *output = negative ? -value : value;
    return false;
  }
  *output = negative ? -value : value;
  // Trailing characters make the result false after the value has been stored: "1.5x" leaves 1.5.
  return valid && res.ptr == end;
}

std::string HexEncode(const void* bytes, size_t size) {
  return HexEncodeWith(bytes, size, kHexUpper);
}
std::string HexEncode(std::string_view bytes) { return HexEncode(bytes.data(), bytes.size()); }
std::string HexEncodeLower(const void* bytes, size_t size) {
  return HexEncodeWith(bytes, size, kHexLower);
}
std::string HexEncodeLower(std::string_view bytes) {
  return HexEncodeLower(bytes.data(), bytes.size());
}

bool HexStringToBytes(std::string_view input, std::vector<uint8_t>* output) {
  return HexDecodeInto(input, output);
}

bool HexStringToString(std::string_view input, std::string* output) {
  return HexDecodeInto(input, output);
}

}  // namespace base
