// The speaker model: its fixed written layout, reading it back, and its failures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "speech/micro/data/hotword_data_test_util.h"
#include "speech/micro/data/speaker_verification_config.h"
#include "speech/micro/data/testing/stderr_capture.h"

namespace speech {
namespace micro {
namespace test {
namespace {

// Counts down from 200, so the 100 bytes used at most here run from 200 to 101. None is zero like
// the padding, none equals the 0xEE fill in Write, and no two match, which exposes shifted or
// swapped data.
std::vector<uint8_t> Activations(int n) {
  std::vector<uint8_t> a(n);
  for (int i = 0; i < n; ++i) a[i] = static_cast<uint8_t>(200 - i);
  return a;
}

// The model borrows the vector's bytes, so the vector must outlive the model's use. A temporary
// argument lasts until the end of the full expression, which covers an enclosing Write call. The
// id has eight distinct bytes and the magnitude is negative, so errors in byte order or sign show
// up.
DeepVerifierSpeakerModel Model(const std::vector<uint8_t>& activations) {
  return DeepVerifierSpeakerModel{0x1122334455667788ll, -1234, 77,
                                  static_cast<int32_t>(activations.size()),
                                  activations.empty() ? nullptr : activations.data(), 3};
}

// Writes into a buffer of |capacity| bytes; returns the written bytes, empty on failure.
std::vector<uint8_t> Write(const DeepVerifierSpeakerModel& model, size_t capacity,
                           std::string* errors = nullptr) {
  // With a nonzero fill, a gap or padding byte that the writer skips shows up as 0xEE where the
  // tests expect 0.
  std::vector<uint8_t> out(capacity, 0xEE);
  DataBuffer buffer{out.data(), static_cast<uint32_t>(capacity), 0};
  int ok = 0;
  const std::string text =
      CaptureStderr([&] { ok = WriteDeepVerifierSpeakerModel(&model, &buffer); });
  if (errors) *errors = text;
  if (!ok) return {};
  // pos stands just past the last byte written, so this drops the unused tail and makes size() the
  // record's length.
  out.resize(buffer.pos);
  return out;
}

TEST(SpeakerModelTest, WrittenLayout) {
  const std::vector<uint8_t> activations = Activations(100);
  const std::vector<uint8_t> bytes = Write(Model(activations), 256);
  // Count and version take 3 bytes, fields 1 to 4 take 9 + 3 + 5 + 5, and the id of field 5 ends
  // at 26. Six gap bytes reach 32, the activations 132, their padding 136, and field 6 adds two.
  ASSERT_EQ(bytes.size(), 138u);
  // -1234 is 0xFB2E in 16 bits, hence 0x2E before 0xFB. The last six zeros are the gap before the
  // activations.
  const std::vector<uint8_t> head = {7, 0, 0, 1, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
                                     2, 0x2E, 0xFB, 3, 77, 0, 0, 0, 4, 100, 0, 0, 0, 5,
                                     0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 32), head);
  EXPECT_EQ(0, memcmp(bytes.data() + 32, activations.data(), 100));
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 132, bytes.begin() + 136),
            std::vector<uint8_t>(4, 0));
  EXPECT_EQ(bytes[136], 6);
  EXPECT_EQ(bytes[137], 3);

  // Without activations, field 5 shrinks to its id at offset 25, with neither gap nor padding, so
  // field 6 follows directly at 26.
  const std::vector<uint8_t> empty = Write(Model({}), 256);
  ASSERT_EQ(empty.size(), 28u);
  EXPECT_EQ(empty[25], 5);
  EXPECT_EQ(empty[26], 6);
  EXPECT_EQ(empty[27], 3);
  // Sizes that need no padding, and the 34 + round-up rule.
  for (int n : {1, 7, 8, 9, 64}) {
    // For n = 9 the data and padding take 16 bytes, giving 32 + 16 + 2 = 50; for n = 8 no padding
    // is added and the size is 42.
    EXPECT_EQ(Write(Model(Activations(n)), 256).size(), 34u + (n + 7) / 8 * 8) << n;
  }
}

TEST(SpeakerModelTest, ReadsBackFieldForFieldWithoutAllocating) {
  for (int n : {0, 3, 100}) {
    const std::vector<uint8_t> activations = Activations(n);
    const DeepVerifierSpeakerModel model = Model(activations);
    const std::vector<uint8_t> bytes = Write(model, 256);
    // Read from another buffer at an odd address: alignment counts from its start.
    std::vector<uint8_t> copy(bytes.size() + 1);
    memcpy(copy.data() + 1, bytes.data(), bytes.size());
    DataBuffer buffer{copy.data() + 1, static_cast<uint32_t>(bytes.size()), 0};
    // This arena has no memory to give, so the read can succeed only if the activations are used
    // in place.
    MemoryArena none;
    MemoryArena::InitFixed(&none, nullptr, 0);
    DeepVerifierSpeakerModel parsed;
    // Garbage goes in first, so a field the reader leaves unset fails its comparison, including
    // the null pointer expected when n is 0.
    memset(&parsed, 0xAB, sizeof(parsed));
    int status = 0;
    EXPECT_EQ(CaptureStderr([&] { ReadDeepVerifierSpeakerModel(&buffer, &parsed, &status, &none); }),
              "");
    ASSERT_EQ(status, 1) << n;
    EXPECT_EQ(none.used, 0u);
    EXPECT_EQ(buffer.pos, bytes.size());
    EXPECT_EQ(parsed.verifier_id, model.verifier_id);
    EXPECT_EQ(parsed.magnitude, model.magnitude);
    EXPECT_EQ(parsed.train_count, model.train_count);
    EXPECT_EQ(parsed.activations_size, n);
    EXPECT_EQ(parsed.dvector_type, 3);
    if (n == 0) {
      EXPECT_EQ(parsed.activations, nullptr);
    } else {
      // The data starts at offset 32 of the buffer for any nonzero size, even though the address
      // itself is odd here.
      EXPECT_EQ(parsed.activations, copy.data() + 1 + 32);
      EXPECT_EQ(0, memcmp(parsed.activations, activations.data(), n));
    }
  }
}

TEST(SpeakerModelTest, ReadFailures) {
  const std::vector<uint8_t> activations = Activations(100);
  const std::vector<uint8_t> bytes = Write(Model(activations), 256);
  MemoryArena arena;
  MemoryArena::InitGrowable(&arena);
  bool ok = true;
  // Cut inside the padding after the activations.
  std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + 134);
  // The activations end at 132 and their padding at 136, so this cut leaves two of the four
  // padding bytes.
  EXPECT_EQ(RunReader(&ReadDeepVerifierSpeakerModel, cut, &arena, true, &ok),
            "Padding on DeepVerifierSpeakerModel.activations is over the end of the source.\n");
  EXPECT_FALSE(ok);
  // Every other cut fails too, with a message.
  for (size_t size = 0; size < bytes.size(); ++size) {
    std::vector<uint8_t> part(bytes.begin(), bytes.begin() + size);
    EXPECT_NE(RunReader(&ReadDeepVerifierSpeakerModel, part, &arena, true, &ok), "") << size;
    EXPECT_FALSE(ok) << size;
  }
  std::vector<uint8_t> version = bytes;
  // Byte 1 is the low half of the version that follows the count, so the reader sees version 1.
  version[1] = 1;
  EXPECT_EQ(RunReader(&ReadDeepVerifierSpeakerModel, version, &arena, false, &ok),
            "Invalid version number for DeepVerifierSpeakerModel.\n");
  std::vector<uint8_t> repeated = bytes;
  repeated[0] = 8;  // One more field: activations_size again, after its array.
  // Id 4 with the value 8. Accepting it would leave the size at 8 for an array that was read with
  // 100.
  repeated.insert(repeated.end(), {4, 8, 0, 0, 0});
  EXPECT_EQ(RunReader(&ReadDeepVerifierSpeakerModel, repeated, &arena, true, &ok),
            "activations_size has been set again, and it is a dependency for activations.\n");
  MemoryArena::Release(&arena);
}

TEST(SpeakerModelTest, WriteFailures) {
  const std::vector<uint8_t> activations = Activations(10);
  // Each small capacity stops the writer at a chosen step. At 40, the id of field 5 ends at 26,
  // leaving 14 bytes where 6 of gap and 10 of data are needed. At 45, the data ends at 42, leaving
  // 3 of the 6 padding bytes.
  struct Case {
    const char* name;
    DeepVerifierSpeakerModel model;
    size_t capacity;
    std::string expected;
  } cases[] = {
      {"dvector type 300", {1, 2, 3, 10, activations.data(), 300}, 256,
       "Storage type for DeepVerifierSpeakerModel.dvector_type is not large enough."},
      {"no room for the count", Model(activations), 0,
       "out of memory! size=1 alignment=1 avail=0 need=1\n"
       "Failed to write DeepVerifierSpeakerModel num_fields.\n"},
      {"no room for the version", Model(activations), 2,
       "out of memory! size=2 alignment=1 avail=1 need=2\n"
       "Failed to write DeepVerifierSpeakerModel's version number.\n"},
      {"no room for an id", Model(activations), 20,
       "out of memory! size=1 alignment=1 avail=0 need=1\n"
       "Failed to write activations_size's field id\n"},
      {"no room for a value", Model(activations), 14,
       "out of memory! size=2 alignment=1 avail=1 need=2\n"
       "Failed to write DeepVerifierSpeakerModel.magnitude\n"},
      {"no room for the activations", Model(activations), 40,
       "out of memory! size=10 alignment=8 avail=14 need=16\n"
       "Failed to write DeepVerifierSpeakerModel.activations\n"},
      {"no room for the padding", Model(activations), 45,
       "out of memory! size=6 alignment=1 avail=3 need=6\n"
       "Failed to write padding for DeepVerifierSpeakerModel.activations\n"},
      {"negative size", {1, 2, 3, -5, activations.data(), 0}, 256,
       "Failed to write DeepVerifierSpeakerModel.activations_size\n"},
      {"size without bytes", {1, 2, 3, 5, nullptr, 0}, 256,
       "Failed to write DeepVerifierSpeakerModel.activations_size\n"},
  };
  for (const Case& c : cases) {
    std::string errors;
    EXPECT_TRUE(Write(c.model, c.capacity, &errors).empty()) << c.name;
    // The exact text, newlines included, pins down which step failed, since Write returns the same
    // empty vector for any failure.
    EXPECT_EQ(errors, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace test
}  // namespace micro
}  // namespace speech
