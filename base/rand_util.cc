/*
 * Draws random bytes from getrandom, or from /dev/urandom where the kernel lacks that call, and
 * derives the numbers from them. RandUint64 takes eight bytes from RandBytes; RandGenerator and
 * RandDouble reduce its result, and RandInt shifts a RandGenerator value. No state is kept between
 * calls.
 */
#include "base/rand_util.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "base/logging.h"
#include "base/posix/eintr_wrapper.h"

namespace base {

namespace {

// Old kernels (before 3.17) lack getrandom; the device may run one. /dev/urandom gives
// the same stream there.
bool ReadUrandom(uint8_t* out, size_t length) {
  const int fd = HANDLE_EINTR(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (fd < 0) return false;
  bool ok = true;
  while (length > 0) {
    const ssize_t n = HANDLE_EINTR(read(fd, out, length));
    // End of file counts as failure too; otherwise a read of 0 bytes would loop for ever.
    if (n <= 0) {
      ok = false;
      break;
    }
    out += n;
    length -= static_cast<size_t>(n);
  }
  IGNORE_EINTR(close(fd));
  return ok;
}

}  // namespace

void RandBytes(void* output, size_t output_length) {
  auto* out = static_cast<uint8_t*>(output);
  size_t left = output_length;
  while (left > 0) {
    const ssize_t n = getrandom(out, left, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOSYS) {
      PCHECK(ReadUrandom(out, left)) << "Reading /dev/urandom failed";
      return;
    }
    // A short count is normal: the loop asks again for the bytes still left.
    PCHECK(n > 0) << "getrandom failed";
    out += n;
    left -= static_cast<size_t>(n);
  }
}

std::string RandBytesAsString(size_t length) {
  std::string out(length, '\0');
  if (length) RandBytes(&out[0], length);
  return out;
}

uint64_t RandUint64() {
  uint64_t v;
  RandBytes(&v, sizeof(v));
  return v;
}

uint64_t RandGenerator(uint64_t range) {
  CHECK_GT(range, 0u);
  // Draw again while the value falls in the top partial block of [0, 2^64) so every
  // residue is equally likely.
  const uint64_t max_acceptable = UINT64_MAX - (UINT64_MAX % range + 1) % range;
  // For range 3, 2^64 % 3 is 1, so only UINT64_MAX itself is drawn again.
  uint64_t v;
  do {
    v = RandUint64();
  } while (v > max_acceptable);
  return v % range;
}

int RandInt(int min, int max) {
  CHECK_LE(min, max);
  // Widened first: the full int range gives 2^32, which an int cannot hold.
  const uint64_t range = static_cast<uint64_t>(static_cast<int64_t>(max) - min) + 1;
  return static_cast<int>(static_cast<int64_t>(min) + static_cast<int64_t>(RandGenerator(range)));
}

double RandDouble() {
  return static_cast<double>(RandUint64() >> 11) * 0x1.0p-53;
}

}  // namespace base
