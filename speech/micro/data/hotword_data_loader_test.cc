// Loading a hotword data file: the checksum trailer, files without a model id, the
// adjustments for minor version 0, and reading from any address.
#include "speech/micro/data/hotword_data_loader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "speech/micro/data/hotword_data_test_util.h"
#include "speech/micro/data/testing/hotword_data_builder.h"
#include "speech/micro/data/testing/sample_hotword_data.h"
#include "speech/micro/data/testing/stderr_capture.h"

namespace speech {
namespace micro {
namespace test {
namespace {

constexpr char kDiffers[] = "Checksum of hotword data file differs.\n";
constexpr char kBadLength[] = "Invalid model ID length found in data buffer.\n";
constexpr char kLeftover[] = "Hotword data file without a model ID has ";

// Loads |size| bytes at |bytes| into a fresh arena; returns stderr.
struct Load {
  Load(const uint8_t* bytes, size_t size) {
    MemoryArena::InitGrowable(&arena);
    errors = CaptureStderr([&] {
      ok = LoadHotwordDataFile(bytes, static_cast<uint32_t>(size), &arena, &loaded) == 1;
    });
  }
  explicit Load(const std::vector<uint8_t>& bytes) : Load(bytes.data(), bytes.size()) {}
  ~Load() { MemoryArena::Release(&arena); }

  MemoryArena arena;
  LoadedHotwordDataFile loaded{};
  bool ok = false;
  std::string errors;
};

TEST(HotwordDataLoaderTest, LoadsAFileWithAVerifiedModelId) {
  SampleHotwordData sample;
  const std::vector<uint8_t> bytes = sample.Build({}, true);
  const std::vector<uint8_t> before = bytes;
  Load load(bytes);
  ASSERT_TRUE(load.ok) << load.errors;
  EXPECT_EQ(load.errors, "");
  ExpectSameFile(load.loaded.file, sample.file());
  const std::string text = SampleHotwordData::kModelIdText;
  ASSERT_EQ(load.loaded.model_id_length, text.size() + 23);
  EXPECT_EQ(load.loaded.model_id + load.loaded.model_id_length, bytes.data() + bytes.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(load.loaded.model_id)),
            text + std::string(reinterpret_cast<const char*>(bytes.data()) + bytes.size() - 23));
  EXPECT_EQ(strlen(reinterpret_cast<const char*>(load.loaded.model_id)), text.size() + 22);
  EXPECT_EQ(bytes, before);
}

TEST(HotwordDataLoaderTest, AnyChangedByteBeforeTheTrailerIsCaught) {
  SampleHotwordData sample;
  const std::vector<uint8_t> bytes = sample.Build({FieldOrder::kAsAdded, 1, 0x00}, true);
  const size_t model_id_offset = (bytes.size() - 23 - strlen(SampleHotwordData::kModelIdText));
  ASSERT_EQ(model_id_offset % 16, 0u);
  // The id byte of the model id, then zero gap bytes up to the array.
  size_t id_byte = model_id_offset - 1;
  while (bytes[id_byte] == 0) --id_byte;
  ASSERT_EQ(bytes[id_byte], 255);
  ASSERT_EQ(bytes[id_byte - 3], 254);
  ASSERT_GT(model_id_offset - id_byte, 1u) << "no gap bytes in this layout";
  size_t checksum_failures = 0;
  for (size_t i = 0; i + 23 < bytes.size(); ++i) {
    std::vector<uint8_t> damaged = bytes;
    damaged[i] ^= 0x01;
    Load load(damaged);
    EXPECT_FALSE(load.ok) << i;
    // A change the parser accepts is caught by the trailer; one that breaks the
    // structure is caught by the parser first.
    MemoryArena arena;
    MemoryArena::InitGrowable(&arena);
    MicroHotwordDataFile file;
    DataBuffer buffer = DataBufferForReading(damaged.data(), static_cast<uint32_t>(damaged.size()));
    int status = 0;
    CaptureStderr([&] { ReadMicroHotwordDataFile(&buffer, &file, &status, &arena); });
    MemoryArena::Release(&arena);
    if (status == 1) {
      // Damage that hides the model id (a smaller count byte, a length of 0, another
      // field id) leaves the id's bytes unread after the last field.
      EXPECT_TRUE(load.errors == kDiffers || load.errors == kBadLength ||
                  load.errors.rfind(kLeftover, 0) == 0)
          << i << load.errors;
      checksum_failures += load.errors == kDiffers;
    } else {
      EXPECT_NE(load.errors, "") << i;
    }
    // The gap before the model id and the model id's own text are covered too.
    if (i > id_byte) {
      EXPECT_EQ(load.errors, kDiffers) << i;
    }
  }
  // Most bytes are values rather than structure.
  EXPECT_GT(checksum_failures, (bytes.size() - 23) / 2);

  // The trailer itself.
  std::vector<uint8_t> damaged = bytes;
  damaged[bytes.size() - 5] ^= 0x01;
  EXPECT_EQ(Load(damaged).errors, kDiffers);
}

TEST(HotwordDataLoaderTest, ModelIdLengthChecks) {
  SampleHotwordData sample;
  RecordBuilder root = MicroHotwordDataFileRecord(sample.file());
  std::vector<uint8_t> id(22, 'x');
  {
    RecordBuilder short_id = root;
    short_id.Int16(254, 22).Array(255, id, 16, 0, {254});
    Load load(short_id.Build());
    EXPECT_FALSE(load.ok);
    EXPECT_EQ(load.errors, kBadLength);
  }
  {
    // A model id running past the end never gets to the trailer check: the reader
    // refuses the array first.
    RecordBuilder overrun = root;
    overrun.Int16(254, 23).Array(255, id, 16, 0, {254});
    const std::vector<uint8_t> bytes = overrun.Build();
    Load load(bytes);
    EXPECT_FALSE(load.ok);
    EXPECT_EQ(load.errors, "skip failed obj->model_id buffer.size " + std::to_string(bytes.size()) +
                               " length 23 pos " + std::to_string(bytes.size() - 22) +
                               "\nCould not offset into loaded data for MicroHotwordDataFile.model_id\n");
  }
  {
    // Without a model id (no field, or a length of 0) nothing is tested.
    for (bool zero_length : {false, true}) {
      RecordBuilder no_id = root;
      if (zero_length) no_id.Int16(254, 0).Array(255, {}, 16, 0, {254});
      Load load(no_id.Build());
      ASSERT_TRUE(load.ok) << load.errors;
      EXPECT_EQ(load.errors, "");
      EXPECT_EQ(load.loaded.model_id, nullptr);
      EXPECT_EQ(load.loaded.model_id_length, 0);
    }
  }
  {
    // Without a checksum, a file must end with its last field.
    std::vector<uint8_t> bytes = root.Build();
    bytes.push_back(0);
    Load load(bytes);
    EXPECT_FALSE(load.ok);
    EXPECT_EQ(load.errors, "Hotword data file without a model ID has 1 bytes after its last field.\n");
    // The count byte one lower drops the model id of a checksummed file.
    std::vector<uint8_t> with_id = FinishHotwordDataFile(root, "id:");
    --with_id[0];
    EXPECT_EQ(Load(with_id).errors.rfind(kLeftover, 0), 0u);
  }
  {
    // A file too short for a trailer cannot carry one... but a model id of 23 bytes
    // that is the whole tail checks fine.
    const std::vector<uint8_t> bytes = FinishHotwordDataFile(root, "");
    Load load(bytes);
    ASSERT_TRUE(load.ok) << load.errors;
    EXPECT_EQ(load.loaded.model_id_length, 23);
  }
}

TEST(HotwordDataLoaderTest, MinorVersionZeroAdjustsTheParsedNetworksOnly) {
  SampleHotwordData sample;
  for (bool with_minor_version : {false, true}) {
    RecordBuilder root = MicroHotwordDataFileRecord(sample.file());
    if (!with_minor_version) root.Remove(5);
    const std::vector<uint8_t> bytes = FinishHotwordDataFile(root, "adjust:");
    const std::vector<uint8_t> before = bytes;
    Load load(bytes);
    ASSERT_TRUE(load.ok) << load.errors;
    const MicroHotwordDataFile& file = load.loaded.file;
    EXPECT_EQ(file.minor_version, with_minor_version ? 1 : 0);
    EXPECT_EQ(file.hotword_nn_config->layers[0].activation_type, 2);
    EXPECT_EQ(file.hotword_nn_config->layers[1].activation_type, with_minor_version ? 3 : 1);
    EXPECT_EQ(file.coarse_hotword_nn_config->num_layers, 0);  // Embedded model: untouched.
    EXPECT_EQ(file.coarse_hotword_nn_config->output_function, 3);
    EXPECT_EQ(file.speaker_id_nn_config->output_function, with_minor_version ? 1 : 2);
    EXPECT_EQ(file.speaker_id_nn_config->num_layers, with_minor_version ? 2 : 1);
    EXPECT_EQ(file.speaker_id_nn_config->layers[1].activation_type, 5);
    EXPECT_EQ(bytes, before);
  }
  // Absent networks and a speaker-id network without layers are left alone.
  MicroHotwordDataFile* file = sample.mutable_file();
  NeuralNetConfig empty_speaker = *file->speaker_id_nn_config;
  empty_speaker.num_layers = 0;
  empty_speaker.layers = nullptr;
  file->speaker_id_nn_config = &empty_speaker;
  file->hotword_nn_config = nullptr;
  file->minor_version = 0;
  Load load(FinishHotwordDataFile(MicroHotwordDataFileRecord(*file).Remove(5), "adjust:"));
  ASSERT_TRUE(load.ok) << load.errors;
  EXPECT_EQ(load.loaded.file.hotword_nn_config, nullptr);
  EXPECT_EQ(load.loaded.file.speaker_id_nn_config->num_layers, 0);
  EXPECT_EQ(load.loaded.file.speaker_id_nn_config->output_function, 2);
}

TEST(HotwordDataLoaderTest, ReadsTheSameFromAnOddAddress) {
  SampleHotwordData sample;
  const std::vector<uint8_t> bytes = sample.Build({FieldOrder::kShuffled, 7, 0}, true);
  std::vector<uint8_t> shifted(bytes.size() + 1);
  memcpy(shifted.data() + 1, bytes.data(), bytes.size());
  Load aligned(bytes);
  Load odd(shifted.data() + 1, bytes.size());
  ASSERT_TRUE(aligned.ok) << aligned.errors;
  ASSERT_TRUE(odd.ok) << odd.errors;
  ExpectSameFile(odd.loaded.file, aligned.loaded.file);
  EXPECT_EQ(odd.loaded.model_id - (shifted.data() + 1), aligned.loaded.model_id - bytes.data());
  const LayerConfig& layer = odd.loaded.file.hotword_nn_config->layers[1];
  EXPECT_EQ(layer.weights - (shifted.data() + 1),
            aligned.loaded.file.hotword_nn_config->layers[1].weights - bytes.data());
  EXPECT_EQ(LoadInt16Le(layer.weights, 5), -6000);  // A 2-byte weight at an odd address.
  EXPECT_EQ(LoadInt32Le(layer.biases, 1), -8);
}

}  // namespace
}  // namespace test
}  // namespace micro
}  // namespace speech
