// Test support: the one entry through which the fuzzer and its replay test drive the
// Kestrel frame decoder. The input is what a server sends after the login: its
// version byte, then frames. It goes through a scripted socket into a connected
// ConnectionHandlerImpl on a private mock-time runner, then the stream ends; the run
// lasts until the handler reports its one error.
//
// The entry CHECKs what must hold for any input: at most one error, nothing
// delivered and no read asked for after it, and one acknowledgement per delivery.
#ifndef INTERNAL_RELAYON_TESTING_KESTREL_FRAME_FUZZ_ENTRY_H_
#define INTERNAL_RELAYON_TESTING_KESTREL_FRAME_FUZZ_ENTRY_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace vocari_client {
namespace relayon {
namespace test {

struct FrameDecoderOutcome {
  int deliveries = 0;
  int errors = 0;
  // The code of the error, empty when none.
  std::string error_code;
};

// |chunk| > 0 feeds the input in pieces of that size, each after the previous one
// was read; 0 feeds it whole.
FrameDecoderOutcome RunKestrelFrameDecoder(const uint8_t* data, size_t size, size_t chunk = 0);

}  // namespace test
}  // namespace relayon
}  // namespace vocari_client

#endif  // INTERNAL_RELAYON_TESTING_KESTREL_FRAME_FUZZ_ENTRY_H_
