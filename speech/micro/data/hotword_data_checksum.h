// The checksum trailer of a hotword data file: the MD5 digest of every byte but the
// last 23, as 22 base64url characters without padding and a NUL. MD5 here guards
// against damaged files, not tampering. Plain functions; any thread.
#ifndef SPEECH_MICRO_DATA_HOTWORD_DATA_CHECKSUM_H_
#define SPEECH_MICRO_DATA_HOTWORD_DATA_CHECKSUM_H_

#include <cstddef>
#include <cstdint>

#include "base/hash/md5.h"

namespace speech {
namespace micro {

constexpr uint32_t kHotwordDataChecksumSize = 23;  // 22 characters and a NUL.

using Md5Context = base::MD5Context;

void Md5Init(Md5Context* context);
void Md5Update(Md5Context* context, const void* data, size_t length);
void Md5Final(Md5Context* context, uint8_t digest[16]);
void Md5Hash(const void* data, size_t length, uint8_t digest[16]);

// Writes the unpadded base64url text of |input| and a NUL to |output|; returns the
// number of characters, or -1 (writing nothing) when they and the NUL do not fit in
// |capacity|.
int Base64UrlEncode(const uint8_t* input, size_t length, char* output, size_t capacity);

// Writes the 23 trailer bytes of |bytes| to |out|; 1 on success, 0 when |size| is
// below 23.
int ComputeHotwordDataChecksum(const uint8_t* bytes, uint32_t size, uint8_t out[23]);

}  // namespace micro
}  // namespace speech

#endif  // SPEECH_MICRO_DATA_HOTWORD_DATA_CHECKSUM_H_
