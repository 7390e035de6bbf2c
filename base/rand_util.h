// Cryptographically strong random numbers from the kernel. Plain functions; any
// thread. Running out of randomness is not an expected failure: if the kernel refuses
// to give any, the process stops.
#ifndef BASE_RAND_UTIL_H_
#define BASE_RAND_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace base {

// Fills |output| with |output_length| random bytes.
void RandBytes(void* output, size_t output_length);
// |length| random bytes as a string.
std::string RandBytesAsString(size_t length);

uint64_t RandUint64();

// Uniform in [min, max], both ends included. min > max is a programming error.
int RandInt(int min, int max);

// Uniform in [0, range); range 0 is a programming error. No modulo bias.
uint64_t RandGenerator(uint64_t range);

// Uniform in [0, 1), built from 53 random bits so every result is a multiple of 2^-53.
double RandDouble();

}  // namespace base

#endif  // BASE_RAND_UTIL_H_
