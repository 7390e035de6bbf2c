/*
 * Tests that hand-made and generated byte streams pass through the record reader and writer with
 * the expected values, messages and bytes. The structural tests feed small streams, written field
 * by field, to a fresh record and match the logged error. The round-trip tests build random
 * configurations, serialize them, read them into new records and require the second serialization
 * to equal the first. A helper there produces field orders that differ from the writer's own yet
 * still meet the reader's ordering rules.
 */
#include "speech/tessel/engines/net/neural_network_config.h"

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"
#include "speech/tessel/engines/net/record_codec.h"
#include "speech/tessel/engines/net/testing/config_builder.h"
#include "speech/tessel/engines/net/testing/memory_output_stream.h"
#include "speech/tessel/engines/net/testing/raw_record_writer.h"

namespace tessel {
namespace {

using testing::Deserialize;
using testing::RawRecordWriter;
using testing::Serialize;

// The ten bytes are the field count 3, then id 4 with the 16-bit version 3, id 252 with a 32-bit
// layers_size of 0, and id 3 for layers, which has no payload because the size is 0.
TEST(NeuralNetworkConfigTest, NewConfigWritesThreeFieldsAndReadsBack) {
  NeuralNetworkConfig config;
  std::vector<uint8_t> bytes = Serialize(config);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{3, 4, 3, 0, 252, 0, 0, 0, 0, 3}));
  NeuralNetworkConfig read;
  ASSERT_TRUE(Deserialize(bytes, &read));
  EXPECT_EQ(read.version, 3);
  EXPECT_EQ(read.layers_size, 0);
  EXPECT_EQ(read.layers, nullptr);
}

TEST(NeuralNetworkConfigTest, StructuralReadCases) {
  struct Case {
    const char* name;
    std::function<micro::DataStruct*()> make;
    RawRecordWriter bytes;
    const char* message;  // Null: the read succeeds.
  };
  auto network = [] { return new NeuralNetworkConfig(); };
  auto layer = [] { return new LayerConfig(); };
  // Each stream stops at or contains just one problem, so the expected message can only come from
  // that rule. In the case with a connections count, for example, n_connections is read as 2 but
  // the array never follows, and the check for absent fields fails because 2 is not 0.
  std::vector<Case> cases = {
      {"connection with no fields", [] { return new Connection(); },
       RawRecordWriter().Count(0), nullptr},
      {"layer with no fields", layer, RawRecordWriter().Count(0),
       "config_type has not been set yet."},
      {"network with no fields", network, RawRecordWriter().Count(0),
       "layers_size has not been set yet."},
      {"network without layers", network, RawRecordWriter().Count(1).Id(252).I32(0),
       "layers has not been set yet."},
      {"config before config_type", layer, RawRecordWriter().Count(2).Id(1).Count(0),
       "config_type has not been set yet, but is a dependency for config."},
      {"config_type 8", layer, RawRecordWriter().Count(2).Id(2).I32(8).Id(1).Count(0),
       "8 is not a valid union id for config"},
      {"layer without config", layer, RawRecordWriter().Count(1).Id(2).I32(1),
       "Not implemented yet"},
      {"unknown id 9", layer, RawRecordWriter().Count(1).Id(9),
       "Unknown field id 9 in LayerConfig\n"},
      {"failed member", layer,
       RawRecordWriter().Count(2).Id(2).I32(7).Id(1).Count(1).Id(99),
       "Failed to read config.svdf"},
      {"connections count without connections", layer,
       RawRecordWriter().Count(3).Id(2).I32(1).Id(1).Count(0).Id(4).U16(2),
       "Check failed: 0 == (this->n_connections)"},
      {"name length without name", layer,
       RawRecordWriter().Count(3).Id(2).I32(1).Id(1).Count(0).Id(8).U8(3),
       "Check failed: 0 == (this->name_length)"},
      {"layers list with an empty entry", network,
       RawRecordWriter().Count(2).Id(252).I32(1).Id(3).Count(0),
       "Failed to read element 0 of a struct array"},
      {"cut inside a field count", network, RawRecordWriter(),
       "Failed to read field_count for NeuralNetworkConfig"},
      {"cut before a field id", network, RawRecordWriter().Count(1),
       "Failed to read field_id for NeuralNetworkConfig"},
      {"cut inside a value", network, RawRecordWriter().Count(1).Id(4).U8(3),
       "Failed to read version"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case keeps values left by an earlier failed read from satisfying a
    // later one.
    std::unique_ptr<micro::DataStruct> record(c.make());
    base::test::ScopedLogCapture log(false);
    bool ok = Deserialize(c.bytes.bytes(), record.get());
    if (!c.message) {
      EXPECT_TRUE(ok);
      EXPECT_TRUE(log.lines().empty());
      continue;
    }
    EXPECT_FALSE(ok);
    EXPECT_TRUE(log.Contains(c.message)) << (log.messages().empty() ? "" : log.messages()[0]);
    for (const auto& line : log.lines()) EXPECT_EQ(line.severity, base::LOG_ERROR);
  }
  // A field count of 0 is a complete connection, so both fields must come out as -1 rather than 0,
  // which could be taken for a real index.
  Connection connection;
  ASSERT_TRUE(Deserialize({0}, &connection));
  EXPECT_EQ(connection.id, -1);
  EXPECT_EQ(connection.to, -1);
}

// The version of an absent field differs from that of a new object: a constructed configuration
// holds 3, but a stream that omits the field must be read as 2.
TEST(NeuralNetworkConfigTest, StreamWithoutVersionIsVersionTwo) {
  NeuralNetworkConfig config;
  ASSERT_TRUE(Deserialize(RawRecordWriter().Count(2).Id(252).I32(0).Id(3).bytes(), &config));
  EXPECT_EQ(config.version, 2);
}

TEST(NeuralNetworkConfigTest, NameIsAlignedAndTakenWithoutItsLastByte) {
  LayerConfig layer;
  layer.SetConfig(LAYER_TYPE_DNN, new DnnLayerConfig());
  ASSERT_TRUE(layer.SetName("hello"));  // 6 bytes with the terminating zero.
  std::vector<uint8_t> bytes = Serialize(layer);
  // The name payload starts at a multiple of 16, right after zero bytes.
  auto it = std::search(bytes.begin(), bytes.end(), std::begin("hello"),
                        std::begin("hello") + 6);
  ASSERT_NE(it, bytes.end());
  // Searching for all six bytes, including the terminating zero, finds the payload itself; its
  // offset is then counted from the start of the stream, which is what the alignment refers to.
  const size_t at = it - bytes.begin();
  EXPECT_EQ(at % 16, 0u);
  // Nothing follows the name, so the payload is also the end of the record.
  EXPECT_EQ(bytes.size(), at + 6);
  EXPECT_EQ(bytes[at - 1], 0);  // Id 7 or a gap byte precedes it.
  LayerConfig read;
  ASSERT_TRUE(Deserialize(bytes, &read));
  EXPECT_EQ(read.name_length, 6);
  EXPECT_EQ(read.NameText(), "hello");
  // The text is the first name_length - 1 bytes whatever the last one holds.
  read.name[5] = 'x';
  EXPECT_EQ(read.NameText(), "hello");
}

TEST(NeuralNetworkConfigTest, WriteRefusesAnEmptyLayerEntry) {
  NeuralNetworkConfig config;
  config.AddLayer(nullptr);
  testing::MemoryOutputStream out;
  base::test::ScopedLogCapture log(false);
  EXPECT_FALSE(config.Write(&out));
  EXPECT_TRUE(log.Contains("Layer 0 of the configuration is empty"));
  EXPECT_TRUE(log.Contains("Failed to write layers"));
}

// Cuts the output after every possible number of bytes, from 0 to size - 1, so each write in the
// record tree gets to be the one that fails. No cut may go unreported or be logged below error
// severity.
TEST(NeuralNetworkConfigTest, WriteFailuresNameTheirField) {
  auto config = testing::BuildRandomConfig(7, {});
  const size_t size = Serialize(*config).size();
  std::set<std::string> first_lines;
  for (size_t limit = 0; limit < size; ++limit) {
    testing::FailingOutputStream out(limit);
    base::test::ScopedLogCapture log(false);
    EXPECT_FALSE(config->Write(&out)) << limit;
    ASSERT_FALSE(log.lines().empty()) << limit;
    for (const auto& line : log.lines()) EXPECT_EQ(line.severity, base::LOG_ERROR);
    // The innermost failure logs first and the enclosing records add their lines afterwards, so
    // the first message tells which write broke.
    first_lines.insert(log.messages()[0]);
  }
  EXPECT_TRUE(first_lines.count("Failed to write field_count for NeuralNetworkConfig"));
  EXPECT_TRUE(first_lines.count("Failed to write field id for version"));
  EXPECT_TRUE(first_lines.count("Failed to write array payload"));
}

// Random orders of a record's fields that respect what the reader needs first:
// dependencies, the flags that select data, and the version before any array whose
// payload depends on it.
std::vector<uint8_t> ShuffledOrder(const RecordLayout& layout, std::mt19937* rng) {
  std::map<uint8_t, std::set<uint8_t>> before;
  const FieldLayout* version = nullptr;
  // Layouts without a version field leave this null, and no version ordering is added for them.
  for (const FieldLayout& f : layout.fields)
    if (f.name == "version") version = &f;
  for (const FieldLayout& f : layout.fields) {
    before[f.id].insert(f.deps.begin(), f.deps.end());
    before[f.id].insert(f.extra_locks.begin(), f.extra_locks.end());
    // Any non-scalar may have a version-dependent payload, so all of them wait for the version,
    // which is stricter than the reader's own dependency list.
    if (version && !IsScalarKind(f.kind) && f.id != version->id) before[f.id].insert(version->id);
  }
  std::vector<uint8_t> order, pending = layout.writer_order;
  // Repeatedly picks one field at random among those whose prerequisites are already placed. The
  // prerequisites must form no cycle and must all be in writer_order; otherwise ready would be
  // empty and ready.size() - 1 would wrap around.
  while (!pending.empty()) {
    std::vector<size_t> ready;
    for (size_t i = 0; i < pending.size(); ++i) {
      bool ok = true;
      for (uint8_t dep : before[pending[i]])
        ok = ok && std::find(order.begin(), order.end(), dep) != order.end();
      if (ok) ready.push_back(i);
    }
    size_t pick = ready[std::uniform_int_distribution<size_t>(0, ready.size() - 1)(*rng)];
    order.push_back(pending[pick]);
    pending.erase(pending.begin() + pick);
  }
  return order;
}

// Must pair each type with the layout of the record that NewLayerRecord creates for it, since
// fields are reached through the layout on an untyped pointer. SVDF is handled by the default
// branch.
const RecordLayout& LayoutOf(int32_t type) {
  switch (type) {
    case LAYER_TYPE_LSTM:
      return LstmLayerConfig::Layout();
    case LAYER_TYPE_DNN:
      return DnnLayerConfig::Layout();
    case LAYER_TYPE_RECURRENT:
      return RecurrentLayerConfig::Layout();
    case LAYER_TYPE_CONVOLUTION:
      return ConvolutionLayerConfig::Layout();
    case LAYER_TYPE_DNN_WITH_AUX_INPUT:
      return DnnWithAuxInputLayerConfig::Layout();
    case LAYER_TYPE_EMBEDDING:
      return EmbeddingLayerConfig::Layout();
    case LAYER_TYPE_SPARSE_OUTPUT_DNN:
      return SparseOutputDnnLayerConfig::Layout();
    default:
      return SvdfLayerConfig::Layout();
  }
}

// Covers 4 versions, 2 weight types and 40 seeds, which gives the 320 configurations counted at
// the end.
TEST(RecordRoundTripTest, RandomConfigurationsRewriteByteIdentical) {
  int configs = 0;
  for (int version = 0; version <= 3; ++version) {
    for (int32_t weight_type : {TYPE_FLOAT, TYPE_UINT8}) {
      for (uint32_t seed = 0; seed < 40; ++seed) {
        testing::RandomConfigOptions options;
        options.version = version;
        options.weight_type = weight_type;
        // From version 2 on, seeds 0 to 39 go through the eight layer kinds five times each; older
        // versions keep the default choice of the options.
        if (version >= 2) options.config_type = static_cast<int>(seed % 8);
        // The version stays below 31, so every pair of seed and version gets its own generator
        // seed: seed 2 with version 3 gives 65.
        auto config = testing::BuildRandomConfig(seed * 31 + version, options);
        std::vector<uint8_t> bytes = Serialize(*config);
        NeuralNetworkConfig read;
        size_t consumed = 0;
        ASSERT_TRUE(Deserialize(bytes, &read, &consumed)) << version << " " << seed;
        EXPECT_EQ(consumed, bytes.size());
        // The first byte of a record is its field count, which must match the number of fields the
        // writer chose to emit.
        EXPECT_EQ(bytes[0], EmittedFields(NeuralNetworkConfig::Layout(), config.get()).size());
        ASSERT_EQ(Serialize(read), bytes) << version << " " << seed;
        EXPECT_EQ(read.version, version);
        ASSERT_EQ(read.layers_size, config->layers_size);
        // Equal bytes would not reveal a value that the writer itself leaves out, so these fields
        // are also compared with the source configuration.
        for (int i = 0; i < read.layers_size; ++i) {
          EXPECT_EQ(read.layers[i]->config_type, config->layers[i]->config_type);
          EXPECT_EQ(read.layers[i]->NameText(), config->layers[i]->NameText());
          EXPECT_EQ(read.layers[i]->layer_mode, config->layers[i]->layer_mode);
          EXPECT_EQ(read.layers[i]->n_connections, config->layers[i]->n_connections);
        }
        ++configs;
      }
    }
  }
  EXPECT_EQ(configs, 320);
}

TEST(RecordRoundTripTest, ShuffledFieldOrdersReadTheSameRecord) {
  std::mt19937 rng(5);
  for (int32_t type = 0; type < 8; ++type) {
    for (int version : {1, 3}) {
      // These kinds are exercised with version 3 only.
      if (version == 1 && (type == LAYER_TYPE_SVDF || type >= LAYER_TYPE_DNN_WITH_AUX_INPUT))
        continue;
      for (int32_t weight_type : {TYPE_FLOAT, TYPE_UINT8}) {
        // Packs the combination into one number: type 2 with version 3 shows as 230 plus the
        // weight type.
        SCOPED_TRACE(type * 100 + version * 10 + weight_type);
        testing::RandomConfigOptions options;
        options.version = version;
        options.weight_type = weight_type;
        auto record = testing::BuildRandomLayerRecord(&rng, type, options);
        // Written in the layout's own order, this is the reference; whatever order a record was
        // read from, writing it again must give these bytes.
        const std::vector<uint8_t> canonical = Serialize(*record);
        for (int round = 0; round < 10; ++round) {
          std::vector<uint8_t> order = ShuffledOrder(LayoutOf(type), &rng);
          testing::MemoryOutputStream out;
          // The shuffled order names every field, and WriteRecord drops the ones this record would
          // not emit.
          ASSERT_TRUE(WriteRecord(LayoutOf(type), record.get(), &out, &order));
          std::unique_ptr<micro::DataStruct> read(NewLayerRecord(type));
          ASSERT_TRUE(Deserialize(out.bytes(), read.get()));
          EXPECT_EQ(Serialize(*read), canonical);
        }
      }
    }
  }
}

}  // namespace
}  // namespace tessel
