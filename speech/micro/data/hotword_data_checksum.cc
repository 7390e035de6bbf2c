/*
 * Computes the trailer of a hotword data file by hashing the bytes before it with MD5 and encoding
 * the digest as base64url text. The hash functions adapt the base library's digest type to plain
 * 16-byte arrays.
 */
#include "speech/micro/data/hotword_data_checksum.h"

#include <cstring>
#include <string>
#include <string_view>

#include "base/base64url.h"

namespace speech {
namespace micro {

void Md5Init(Md5Context* context) { context->Init(); }

void Md5Update(Md5Context* context, const void* data, size_t length) {
  context->Update(data, length);
}

void Md5Final(Md5Context* context, uint8_t digest[16]) {
  base::MD5Digest result;
  context->Final(&result);
  memcpy(digest, result.a, sizeof(result.a));
}

void Md5Hash(const void* data, size_t length, uint8_t digest[16]) {
  base::MD5Digest result;
  base::MD5Sum(data, length, &result);
  memcpy(digest, result.a, sizeof(result.a));
}

int Base64UrlEncode(const uint8_t* input, size_t length, char* output, size_t capacity) {
  std::string text;
  base::Base64UrlEncode(
      std::string_view(length ? reinterpret_cast<const char*>(input) : "", length),
      base::Base64UrlEncodePolicy::OMIT_PADDING, &text);
  // The NUL needs room too: 16 input bytes give 22 characters, so capacity 22 is refused and 23
  // suffices.
  if (text.size() + 1 > capacity) return -1;
  memcpy(output, text.c_str(), text.size() + 1);
  return static_cast<int>(text.size());
}

int ComputeHotwordDataChecksum(const uint8_t* bytes, uint32_t size, uint8_t out[23]) {
  // Without this check the unsigned subtraction below would wrap for short input. A size of
  // exactly 23 hashes zero bytes.
  if (size < kHotwordDataChecksumSize) return 0;
  uint8_t digest[16];
  Md5Hash(bytes, size - kHotwordDataChecksumSize, digest);
  // Encoding into a local buffer leaves out untouched unless the whole text was produced.
  char text[kHotwordDataChecksumSize];
  if (Base64UrlEncode(digest, sizeof(digest), text, sizeof(text)) != 22) return 0;
  memcpy(out, text, kHotwordDataChecksumSize);
  return 1;
}

}  // namespace micro
}  // namespace speech
