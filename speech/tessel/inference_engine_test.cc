/*
 * Checks the loads from end to end: configurations are built and serialized in memory, loaded
 * through a temporary file or a memory stream, and judged by result, final version and captured
 * log lines. The results are written as plain numbers, so changing the values of the constants
 * fails here. Each load starts from a fresh model.
 */
#include "speech/tessel/inference_engine.h"

#include <unistd.h>

#include <cstdio>
#include <random>

#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"
#include "speech/micro/data/buffer_io_stream.h"
#include "speech/tessel/engines/net/testing/config_builder.h"

// An allocation sized from an unchecked count fails the test instead of succeeding.
extern "C" const char* __asan_default_options() {
  return "max_allocation_size_mb=64:allocator_may_return_null=0";
}

namespace tessel {
namespace {

class TempFile {
 public:
  explicit TempFile(const std::vector<uint8_t>& bytes) {
    // mkstemp fills in the six X in place, so this must be a writable array, and path_ can be set
    // only after the call.
    char path[] = "/tmp/inference_engine_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    path_ = path;
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(InferenceEngineTest, FileAndStreamLoadTheSameBytesAlike) {
  // Versions 0 to 2 go through the upgrade; 3 is already current and must come out as 3 too.
  for (int version = 0; version <= 3; ++version) {
    SCOPED_TRACE(version);
    testing::RandomConfigOptions options;
    options.version = version;
    options.max_size = 40;  // Large enough for reads past the 1024-byte read-ahead.
    options.n_layers = 3;
    std::vector<uint8_t> bytes = testing::Serialize(*testing::BuildRandomConfig(3, options));
    TempFile file(bytes);

    NeuralNetworkConfig from_file, from_stream;
    base::test::ScopedLogCapture log(false);
    EXPECT_EQ(InferenceEngine::Create(&from_file)->LoadFromFile(file.path()), 2);
    // Copied before Clear so that the lines of the second load can be compared on their own.
    const std::vector<std::string> file_lines = log.messages();
    log.Clear();
    micro::BufferIoStream stream(bytes.data(), bytes.size());
    EXPECT_EQ(InferenceEngine::Create(&from_stream)->LoadFromStream(&stream), 2);
    EXPECT_EQ(log.messages(), file_lines);
    EXPECT_EQ(from_file.version, 3);
    EXPECT_EQ(testing::Serialize(from_file), testing::Serialize(from_stream));
    // A current configuration loads without progress lines.
    EXPECT_EQ(file_lines.empty(), version == 3);
  }
}

TEST(InferenceEngineTest, ResultsForFailuresAndTheUpgradeFlag) {
  testing::RandomConfigOptions v1;
  v1.version = 1;
  const std::vector<uint8_t> version1 = testing::Serialize(*testing::BuildRandomConfig(4, v1));
  // An embedding layer in a version 1 configuration can be read but not upgraded: the result is 0
  // and the version stays 1.
  NeuralNetworkConfig embedding_config;
  embedding_config.version = 1;
  auto layer = std::make_unique<LayerConfig>();
  layer->SetConfig(LAYER_TYPE_EMBEDDING, new EmbeddingLayerConfig());
  embedding_config.AddLayer(layer.release());
  const std::vector<uint8_t> embedding = testing::Serialize(embedding_config);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool upgrade;
    int32_t result;
    int version;
  } cases[] = {
      {"version 1 upgraded", version1, true, 2, 3},
      {"version 1 with the upgrade off", version1, false, 2, 1},
      {"embedding in version 1", embedding, true, 0, 1},
      {"cut stream", std::vector<uint8_t>(version1.begin(), version1.begin() + 20), true, 1,
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NeuralNetworkConfig config;
    auto engine = InferenceEngine::Create(&config);
    engine->SetUpgradeEnabled(c.upgrade);
    base::test::ScopedLogCapture log(false);
    micro::BufferIoStream stream(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(engine->LoadFromStream(&stream), c.result);
    // After a failed read the version is not compared, so the -1 of the cut stream is only a
    // filler; the log line is checked instead.
    if (c.result == 1) {
      EXPECT_TRUE(log.Contains("Unable to read model from stream."));
    } else {
      EXPECT_EQ(config.version, c.version);
    }
  }
}

TEST(InferenceEngineTest, MissingFileGivesOneAndTheProcessGoesOn) {
  const std::string path = "/tmp/inference_engine_missing_model_for_test";
  // A file left at this path would let the open succeed.
  unlink(path.c_str());
  NeuralNetworkConfig config;
  base::test::ScopedLogCapture log(false);
  EXPECT_EQ(InferenceEngine::Create(&config)->LoadFromFile(path), 1);
  // Error 2 is ENOENT, no such file.
  EXPECT_TRUE(log.Contains("Failed to open " + path + " for read: Error 2"));
  EXPECT_TRUE(log.Contains("Unable to read model from stream."));
  // The failed load must not have created the file.
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST(InferenceEngineDeathTest, CallerMisuseIsFatal) {
  EXPECT_DEATH(InferenceEngine::Create(nullptr), "Check failed: model != nullptr");
  NeuralNetworkConfig config;
  auto engine = InferenceEngine::Create(&config);
  EXPECT_DEATH(engine->LoadFromStream(nullptr), "Check failed: model_stream != nullptr");
}

}  // namespace
}  // namespace tessel
