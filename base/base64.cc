/*
 * Encodes bytes as base64 text and strictly decodes such text. The public functions fix the
 * standard alphabet and padding, while the two in the internal namespace take the alphabet as an
 * argument, so base64url.cc runs the same loops. Decoding has two stages: padding is checked and
 * cut off, then the remaining body is turned into bytes. A failure at either stage leaves the
 * caller's output empty.
 */
#include "base/base64.h"

namespace base {

namespace {

constexpr char kStandardAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the 6-bit value of a character, or -1 for one outside the alphabet. '=' also gives -1, so
// padding has to be removed before decoding.
int DecodeChar(char c, const char* alphabet) {
  // The two alphabets differ only in their last two characters.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == alphabet[62]) return 62;
  if (c == alphabet[63]) return 63;
  return -1;
}

// Strips the standard form's padding after checking it, then decodes the rest.
bool DecodeStandard(std::string_view input, std::string* output) {
  output->clear();
  if (input.size() % 4 != 0) return false;
  size_t pad = 0;
  if (!input.empty() && input.back() == '=') ++pad;
  if (input.size() >= 2 && input[input.size() - 2] == '=') ++pad;
  // A text such as "Zg=A" also counts one '=', but in the wrong place.
  if (pad == 1 && input.back() != '=') return false;
  std::string_view body = input.substr(0, input.size() - pad);
  if (!internal::Base64DecodeUnpadded(body, kStandardAlphabet, output)) {
    // The decoder appends as it goes, so a fault late in the text leaves earlier bytes behind.
    output->clear();
    return false;
  }
  return true;
}

}  // namespace

namespace internal {

std::string Base64EncodeWithAlphabet(const uint8_t* data, size_t size, const char* alphabet,
                                     bool pad) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    // "foo" is 0x666F6F, which splits into 25, 38, 61, 47 and gives "Zm9v".
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const size_t rest = size - i;
  if (rest == 1) {
    // One byte fills a character and two bits of the next; the other four stay zero, as the
    // decoder demands. 'f' gives 25 and 32, "Zg".
    const uint32_t v = uint32_t{data[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

bool Base64DecodeUnpadded(std::string_view input, const char* alphabet, std::string* output) {
  // A lone last character carries 6 bits, too few for a byte.
  if (input.size() % 4 == 1) return false;
  output->reserve(output->size() + input.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : input) {
    const int v = DecodeChar(c, alphabet);
    if (v < 0) return false;
    // Old bits may shift out at the top: at most 12 low bits are still pending here.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      output->push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // 2 or 4 bits are left over from a final partial group; they must be zero, or two
  // texts would decode to the same bytes.
  return (acc & ((1u << bits) - 1)) == 0;
}

}  // namespace internal

std::string Base64Encode(const uint8_t* data, size_t size) {
  return internal::Base64EncodeWithAlphabet(data, size, kStandardAlphabet, true);
}

std::string Base64Encode(std::string_view input) {
  return Base64Encode(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

bool Base64Decode(std::string_view input, std::string* output) {
  return DecodeStandard(input, output);
}

bool Base64Decode(std::string_view input, std::vector<uint8_t>* output) {
  std::string bytes;
  output->clear();
  if (!DecodeStandard(input, &bytes)) return false;
  output->assign(bytes.begin(), bytes.end());
  return true;
}

}  // namespace base
