// Conversions between numbers and text, and hex encoding. Plain functions; any thread.
//
// The StringToX functions are strict: they return true only when the whole input is
// one number in range, written as decimal digits with at most one leading '+' or '-'
// (no '-' for the unsigned types) and no white space anywhere. Whatever they return,
// they store their best guess in |*output|:
//   - leading white space is skipped for the guess but makes the result false;
//   - parsing stops at the first character that does not belong to the number, and
//     the value read so far is stored;
//   - a value out of range stores the type's maximum (or minimum) and returns false;
//   - empty input, a lone sign or a '-' for an unsigned type store 0.
#ifndef BASE_STRINGS_STRING_NUMBER_CONVERSIONS_H_
#define BASE_STRINGS_STRING_NUMBER_CONVERSIONS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

std::string NumberToString(int value);
std::string NumberToString(unsigned value);
std::string NumberToString(long value);
std::string NumberToString(unsigned long value);
std::string NumberToString(long long value);
std::string NumberToString(unsigned long long value);
// Shortest text that reads back as the same double ("0.1", "1e+20", "-0"); "inf",
// "-inf" and "nan" for the values that have no number form.
std::string NumberToString(double value);

bool StringToInt(std::string_view input, int* output);
bool StringToUint(std::string_view input, unsigned* output);
bool StringToInt64(std::string_view input, int64_t* output);
bool StringToUint64(std::string_view input, uint64_t* output);
bool StringToSizeT(std::string_view input, size_t* output);

// Accepts the decimal forms "1", "-1.5", "+.5", "2.", "1e-7", "1E+20". Hex forms,
// "inf" and "nan" are refused. A finite text whose value overflows stores +/-infinity
// and returns false; one that underflows stores the nearest value (possibly 0) and
// returns false.
bool StringToDouble(std::string_view input, double* output);

// Upper-case hex of the bytes ("0A1B"); the lower-case form ("0a1b").
std::string HexEncode(const void* bytes, size_t size);
std::string HexEncode(std::string_view bytes);
std::string HexEncodeLower(const void* bytes, size_t size);
std::string HexEncodeLower(std::string_view bytes);

// Strict hex decoding: an even number of hex digits (either case), nothing else. On
// success |*output| holds the bytes; on failure it holds the bytes decoded before the
// first fault.
bool HexStringToBytes(std::string_view input, std::vector<uint8_t>* output);
bool HexStringToString(std::string_view input, std::string* output);

// A hex number with an optional sign and an optional "0x"/"0X" prefix ("-0x1F", "ff").
// Same best-guess and range rules as StringToInt.
bool HexStringToInt(std::string_view input, int* output);

}  // namespace base

#endif  // BASE_STRINGS_STRING_NUMBER_CONVERSIONS_H_
