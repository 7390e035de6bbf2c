// libFuzzer target: arbitrary server bytes through the Kestrel frame decoder.
#include <cstddef>
#include <cstdint>

#include "base/logging.h"
#include "internal/relayon/testing/kestrel_frame_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every run logs its one error; the fuzzer's own output is what matters.
  static const bool quiet = [] {
    base::SetLogMessageHandler([](base::LogSeverity severity, const char*, int, size_t,
                                  const std::string&) { return severity < base::LOG_FATAL; });
    return true;
  }();
  (void)quiet;
  vocari_client::relayon::test::RunKestrelFrameDecoder(data, size);
  return 0;
}
