// Damaged hotword data files: every cut and many single-byte changes of a small file
// are refused with a message (or, without a checksum, may parse to another valid
// file), and never crash, hang or leak. Runs under ASan and UBSan.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "speech/micro/data/hotword_data_loader.h"
#include "speech/micro/data/testing/hotword_data_builder.h"
#include "speech/micro/data/testing/sample_hotword_data.h"
#include "speech/micro/data/testing/stderr_capture.h"

// Lengths from a damaged file must never reach the heap unchecked: with a low
// allocation cap, such a request would fail this binary rather than go unnoticed.
extern "C" const char* __asan_default_options() {
  return "max_allocation_size_mb=64:allocator_may_return_null=0";
}

namespace speech {
namespace micro {
namespace test {
namespace {

struct Outcome {
  bool ok;
  std::string errors;
};

Outcome LoadBytes(const std::vector<uint8_t>& bytes) {
  MemoryArena arena;
  MemoryArena::InitGrowable(&arena);
  LoadedHotwordDataFile loaded;
  Outcome outcome{false, ""};
  outcome.errors = CaptureStderr([&] {
    outcome.ok = LoadHotwordDataFile(bytes.data(), static_cast<uint32_t>(bytes.size()), &arena,
                                     &loaded) == 1;
  });
  MemoryArena::Release(&arena);
  return outcome;
}

// A small file: one layer per network, no speaker verification.
std::vector<uint8_t> SmallFile(bool with_model_id) {
  SampleHotwordData sample;
  MicroHotwordDataFile* file = sample.mutable_file();
  file->config.speaker_id_config = nullptr;
  file->config.speaker_id_frontend_to_nn_input = nullptr;
  file->speaker_id_nn_config = nullptr;
  file->hotword_nn_config->num_layers = 1;
  RecordBuilder root = MicroHotwordDataFileRecord(*file);
  // End on a scalar, so that a cut can never leave a complete file behind.
  root.Remove(5).Int32(5, 1);
  if (with_model_id) return FinishHotwordDataFile(root, "small:");
  return root.Build();
}

TEST(MalformedHotwordDataTest, CutsAndChangedBytes) {
  const auto start = std::chrono::steady_clock::now();
  size_t runs = 0;
  for (bool with_model_id : {true, false}) {
    SCOPED_TRACE(with_model_id ? "with model id" : "without model id");
    const std::vector<uint8_t> bytes = SmallFile(with_model_id);
    ASSERT_TRUE(LoadBytes(bytes).ok);
    for (size_t size = 0; size < bytes.size(); ++size) {
      const Outcome outcome = LoadBytes(std::vector<uint8_t>(bytes.begin(), bytes.begin() + size));
      EXPECT_FALSE(outcome.ok) << "cut at " << size;
      EXPECT_NE(outcome.errors, "") << "cut at " << size;
      ++runs;
    }
    for (size_t i = 0; i < bytes.size(); ++i) {
      for (uint8_t value : {0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF}) {
        if (bytes[i] == value) continue;
        std::vector<uint8_t> changed = bytes;
        changed[i] = value;
        const Outcome outcome = LoadBytes(changed);
        if (with_model_id) {
          EXPECT_FALSE(outcome.ok) << "byte " << i << " = " << int{value};
        }
        EXPECT_EQ(outcome.ok, outcome.errors.empty()) << "byte " << i << " = " << int{value};
        ++runs;
      }
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("%zu damaged files in %.2f s\n", runs, seconds);
}

}  // namespace
}  // namespace test
}  // namespace micro
}  // namespace speech
