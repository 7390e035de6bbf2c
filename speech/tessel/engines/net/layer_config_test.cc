// Field tables, defaults, invariants and messages of the layer-kind records.
#include <algorithm>
#include <cstring>
#include <random>
#include <functional>
#include <memory>

#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"
#include "speech/tessel/engines/net/record_codec.h"
#include "speech/tessel/engines/net/testing/config_builder.h"
#include "speech/tessel/engines/net/testing/raw_record_writer.h"

namespace tessel {
namespace {

using testing::Deserialize;
using testing::RawRecordWriter;
using testing::Serialize;

// Gives the in-memory bytes of the values, four for each float, in host byte order. The raw writer
// takes them as array or matrix payloads, so Floats({1, 2}) is 8 bytes.
std::vector<uint8_t> Floats(std::initializer_list<float> values) {
  std::vector<uint8_t> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.begin(), bytes.size());
  return bytes;
}

// Each case constructs a record, writes it, reads the bytes into a second new record and writes
// that one again. Equal bytes from both writes show that reading kept what was written, and the
// consumed count shows that the reader stopped exactly at the end.
TEST(LayerRecordTest, FreshRecordsWriteTheirAlwaysFields) {
  struct Case {
    const char* name;
    std::function<micro::DataStruct*()> make;
    // Expected number of fields in an untouched record, which is also the first byte written. For
    // lstm it is 22: six scalars (ids 1, 2, 3, 81, 95 and 104), four matrix groups and twelve
    // optional matrices.
    int fields;
  } cases[] = {
      {"NeuralNetworkConfig", [] { return new NeuralNetworkConfig(); }, 3},
      {"dnn", [] { return new DnnLayerConfig(); }, 5},
      {"dnn_with_aux_input", [] { return new DnnWithAuxInputLayerConfig(); }, 5},
      {"embedding", [] { return new EmbeddingLayerConfig(); }, 2},
      {"sparse_output_dnn", [] { return new SparseOutputDnnLayerConfig(); }, 2},
      {"svdf", [] { return new SvdfLayerConfig(); }, 8},
      {"recurrent", [] { return new RecurrentLayerConfig(); }, 9},
      {"convolution", [] { return new ConvolutionLayerConfig(); }, 4},
      {"lstm", [] { return new LstmLayerConfig(); }, 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<micro::DataStruct> record(c.make());
    std::vector<uint8_t> bytes = Serialize(*record);
    EXPECT_EQ(bytes[0], c.fields);
    std::unique_ptr<micro::DataStruct> read(c.make());
    size_t consumed = 0;
    ASSERT_TRUE(Deserialize(bytes, read.get(), &consumed));
    EXPECT_EQ(consumed, bytes.size());
    EXPECT_EQ(Serialize(*read), bytes);
  }
  // Version reads back as 2; optional matrices are single zero bytes.
  SvdfLayerConfig svdf;
  // The count 8 is followed by ids 1 and 2 as 32-bit zeros, id 3 as the 16-bit version with its
  // low byte first, ids 5 and 6 as 32-bit zeros and id 8 as a 16-bit zero. Id 11 has nothing after
  // it because there are no connections. Id 12 is the absent matrix.
  EXPECT_EQ(Serialize(svdf), (std::vector<uint8_t>{8, 1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 3, 2, 0,
                                                   5, 0, 0, 0, 0, 6, 0, 0, 0, 0, 8, 0, 0,
                                                   11, 12, 0}));
  DnnLayerConfig dnn;
  // Five fields in the order 1, 2, 17, 12, 14. Ids need not ascend. Id 14 has no payload since the
  // connection count in id 12 is 0.
  EXPECT_EQ(Serialize(dnn),
            (std::vector<uint8_t>{5, 1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 17, 2, 0, 12, 0, 0, 14}));
  ConvolutionLayerConfig conv;
  EXPECT_EQ(Serialize(conv),
            (std::vector<uint8_t>{4, 17, 2, 0, 3, 0, 0, 0, 0, 4, 0, 0, 0, 0, 18, 0}));
  LstmLayerConfig lstm;
  LstmLayerConfig lstm_read;
  ASSERT_TRUE(Deserialize(Serialize(lstm), &lstm_read));
  EXPECT_EQ(lstm_read.version, 2);
  // This flag is not in the bytes at all: a record leaves it out while it is true, and the reader
  // fills in true for an absent field.
  EXPECT_TRUE(lstm_read.use_peephole_connections);
  EXPECT_EQ(lstm_read.input_gate_weights_matrix, nullptr);
}

// A lone zero byte is a record with no fields, so these checks show what the reader fills in for
// absent ones. Version differs from a constructed record here: absent means 1, while the
// constructors in the test above gave 2.
TEST(LayerRecordTest, EmptyRecordsReadWithDefaults) {
  DnnLayerConfig dnn;
  ASSERT_TRUE(Deserialize({0}, &dnn));
  EXPECT_EQ(dnn.version, 1);
  EXPECT_EQ(dnn.activation, RECTIFIED_LINEAR);
  EXPECT_EQ(dnn.weight_type, TYPE_FLOAT);
  EXPECT_EQ(dnn.OBSOLETE_weight_dot_input_min, 1.0f);
  EXPECT_TRUE(dnn.weight_matrices.empty());
  SvdfLayerConfig svdf;
  ASSERT_TRUE(Deserialize({0}, &svdf));
  EXPECT_EQ(svdf.version, 1);
  EXPECT_EQ(svdf.activation, 1);
  ConvolutionLayerConfig conv;
  ASSERT_TRUE(Deserialize({0}, &conv));
  EXPECT_EQ(conv.version, 1);
  EXPECT_EQ(conv.filters_dot_input_min, 1.0f);
  LstmLayerConfig lstm;
  ASSERT_TRUE(Deserialize({0}, &lstm));
  EXPECT_EQ(lstm.version, 1);
  EXPECT_TRUE(lstm.use_peephole_connections);
  EXPECT_EQ(lstm.recurrent_to_cell_dot_input_min, 1.0f);
  EXPECT_EQ(lstm.input_gate_dot_cell_min, 1.0f);
  EXPECT_EQ(lstm.OBSOLETE_input_to_forget_dot_input_min, 1.0f);
}

// One case of reading a hand-made record.
struct ReadCase {
  const char* name;
  // Makes the record to read into. The caller owns the result.
  std::function<micro::DataStruct*()> make;
  RawRecordWriter bytes;
  const char* message;  // Null: the read succeeds.
  // Further checks on the record, used when message is null. It may be left null as well.
  std::function<void(micro::DataStruct*)> check = nullptr;
};

// Reads each case into its own new record. A case with a message must fail and log that text. A
// case without one must succeed and use up its bytes to the last one, so a reader that stopped
// early would be noticed.
void RunReadCases(std::vector<ReadCase>& cases) {
  for (ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<micro::DataStruct> record(c.make());
    // The capture lives for one pass of the loop, so a message from one case cannot satisfy the
    // next.
    base::test::ScopedLogCapture log(false);
    size_t consumed = 0;
    bool ok = Deserialize(c.bytes.bytes(), record.get(), &consumed);
    if (c.message) {
      EXPECT_FALSE(ok);
      EXPECT_TRUE(log.Contains(c.message))
          << (log.messages().empty() ? std::string("no log") : log.messages()[0]);
      for (const auto& line : log.lines()) {
        // Lines with either of these two texts may have another severity. Other lines logged
        // during a refused read must be errors.
        if (line.message.find("does not match size expression") == std::string::npos &&
            line.message.find("Unknown version") == std::string::npos) {
          EXPECT_EQ(line.severity, base::LOG_ERROR) << line.message;
        }
      }
    } else {
      EXPECT_TRUE(ok) << (log.messages().empty() ? std::string() : log.messages()[0]);
      EXPECT_EQ(consumed, c.bytes.size());
      if (c.check) c.check(record.get());
    }
  }
}

// Returns a factory for T, so a table can name a record type without holding a live record. Each
// call makes a new T that the caller must delete.
template <typename T>
std::function<micro::DataStruct*()> Make() {
  return [] { return new T(); };
}

TEST(LayerRecordTest, DenseFamilyCases) {
  // One byte per weight for 3 inputs and 2 outputs.
  std::vector<uint8_t> six = {1, 2, 3, 4, 5, 6};
  // Many cases rest on one rule: an array may be missing only if its count is 0. With 2 inputs and
  // 0 outputs the version-1 float weights count 0 * 2 = 0 and may be absent, but with 1 output the
  // count is 2 and the read fails. That case supplies biases, so the weights are what it trips
  // over. The expected message quotes the condition of the missing array.
  std::vector<ReadCase> cases = {
      {"version-1 8-bit weights", Make<DnnLayerConfig>(),
       RawRecordWriter().Count(6).Id(1).I32(3).Id(2).I32(2).Id(7).I32(1).Id(6).ArrayOf(six)
           .Id(5).ArrayOf(Floats({1, 2})).Id(8).F32(-1),
       nullptr,
       [six](micro::DataStruct* r) {
         auto* d = static_cast<DnnLayerConfig*>(r);
         // Id 7 holds weight type 1, the 8-bit type, and no version field is given, so version is
         // 1 and id 6 carries 2 * 3 = 6 bytes.
         ASSERT_NE(d->OBSOLETE_weights_uint8, nullptr);
         EXPECT_EQ(0, memcmp(d->OBSOLETE_weights_uint8, six.data(), 6));
         EXPECT_EQ(d->OBSOLETE_weights, nullptr);
         EXPECT_EQ(d->OBSOLETE_weights_range_min, -1);
       }},
      {"version-2 8-bit weights carry no payload", Make<DnnLayerConfig>(),
       RawRecordWriter().Count(6).Id(17).U16(2).Id(1).I32(3).Id(2).I32(2).Id(7).I32(1).Id(6)
           .Id(5).ArrayOf(Floats({1, 2})),
       nullptr,
       [](micro::DataStruct* r) {
         // The count for id 6 is 0 at version 2, so id 5 follows it directly and the pointer stays
         // null.
         EXPECT_EQ(static_cast<DnnLayerConfig*>(r)->OBSOLETE_weights_uint8, nullptr);
       }},
      {"obsolete weights before weight_type", Make<DnnLayerConfig>(),
       RawRecordWriter().Count(1).Id(4),
       "weight_type has not been set yet, but is a dependency for OBSOLETE_weights."},
      {"outputs without biases", Make<DnnLayerConfig>(),
       RawRecordWriter().Count(2).Id(17).U16(2).Id(2).I32(4),
       "Check failed: 0 == (this->n_outputs)"},
      {"float weights missing in version 1", Make<DnnLayerConfig>(),
       RawRecordWriter().Count(2).Id(1).I32(2).Id(2).I32(0),
       nullptr},
      {"float weights missing in version 1 with outputs", Make<DnnLayerConfig>(),
       RawRecordWriter().Count(3).Id(1).I32(2).Id(2).I32(1).Id(5).ArrayOf(Floats({1})),
       "Check failed: 0 == ((this->weight_type == TYPE_FLOAT && this->version <= 1) ? "
       "(this->n_outputs * this->n_inputs) : 0)"},
      {"8-bit weights missing in version 1", Make<DnnLayerConfig>(),
       RawRecordWriter().Count(4).Id(1).I32(2).Id(2).I32(1).Id(7).I32(1).Id(5)
           .ArrayOf(Floats({1})),
       "Check failed: 0 == ((this->weight_type == TYPE_UINT8 && this->version <= 1) ? "
       "(this->n_outputs * this->n_inputs) : 0)"},
      {"connections without ids", Make<DnnLayerConfig>(),
       RawRecordWriter().Count(2).Id(17).U16(2).Id(12).I16(1),
       "Check failed: 0 == (this->n_input_connections)"},
      {"two matrices of the right size", Make<DnnLayerConfig>(),
       RawRecordWriter().Count(9).Id(17).U16(2).Id(1).I32(1).Id(2).I32(1).Id(5)
           .ArrayOf(Floats({0})).Id(12).I16(2).Id(13).ArrayOf(std::vector<int16_t>{4, 5})
           .Id(14).Matrix(0, Floats({1})).Matrix(1, {7})
           .Id(15).ArrayOf(Floats({0, 0})).Id(16).ArrayOf(Floats({0, 0})),
       nullptr,
       [](micro::DataStruct* r) {
         auto* d = static_cast<DnnLayerConfig*>(r);
         // Both matrices are 1 by 1, one for each connection. The type given with each sets its
         // element size: type 0 takes the 4 bytes of a float, type 1 the single byte 7.
         ASSERT_EQ(d->weight_matrices.size(), 2u);
         EXPECT_EQ(d->weight_matrices[1]->storage_type_, TYPE_UINT8);
         EXPECT_EQ(d->input_connection_ids[1], 5);
       }},
      {"dot bounds missing with two connections", Make<DnnLayerConfig>(),
       RawRecordWriter().Count(8).Id(17).U16(2).Id(1).I32(1).Id(2).I32(1).Id(5)
           .ArrayOf(Floats({0})).Id(12).I16(2).Id(13).ArrayOf(std::vector<int16_t>{4, 5})
           .Id(14).Matrix(0, Floats({1})).Matrix(1, {7})
           .Id(15).ArrayOf(Floats({0, 0})),
       "Check failed: 0 == (this->n_input_connections)"},
      {"matrix of the wrong size", Make<DnnLayerConfig>(),
       RawRecordWriter().Count(6).Id(17).U16(2).Id(1).I32(1).Id(2).I32(1).Id(5)
           .ArrayOf(Floats({0})).Id(12).I16(1).Id(14).Matrix(0, Floats({1, 2})),
       "Failed to read weight_matrices"},
      {"aux input without a matrix", Make<DnnWithAuxInputLayerConfig>(),
       RawRecordWriter().Count(4).Id(1).Count(0).Id(2).I32(0).Id(3).I32(0).Id(6).U8(0),
       nullptr,
       [](micro::DataStruct* r) {
         auto* a = static_cast<DnnWithAuxInputLayerConfig*>(r);
         // The zero byte after id 6 stands for no matrix.
         EXPECT_EQ(a->auxiliary_weight_matrix, nullptr);
         // The nested base record has no fields, so its version reads as 1.
         EXPECT_EQ(a->version, 1);
       }},
      {"embedding without its base", Make<EmbeddingLayerConfig>(), RawRecordWriter().Count(0),
       "Not implemented yet"},
      {"embedding with a base only", Make<EmbeddingLayerConfig>(),
       RawRecordWriter().Count(1).Id(1).Count(0), nullptr,
       [](micro::DataStruct* r) {
         // An empty base record is enough. The case before this one has no id 1 at all, and that
         // is refused.
         EXPECT_EQ(static_cast<EmbeddingLayerConfig*>(r)->version, 1);
       }},
      {"sparse output without its base", Make<SparseOutputDnnLayerConfig>(),
       RawRecordWriter().Count(1).Id(2).I32(3), "Not implemented yet"},
      {"failed base adds nothing", Make<DnnWithAuxInputLayerConfig>(),
       RawRecordWriter().Count(1).Id(1).Count(1).Id(99), "Unknown field id 99 in DnnLayerConfig"},
  };
  RunReadCases(cases);
}

TEST(LayerRecordTest, DenseFamilyWriting) {
  DnnLayerConfig dnn;
  dnn.version = 1;
  dnn.weight_type = TYPE_UINT8;
  dnn.n_outputs = 2;
  dnn.n_inputs = 3;
  // The fixed seed makes the payload repeatable. That matters below, where ids are found by
  // searching for their byte values.
  std::mt19937 rng(1);
  // One bias per output. Without them the read back would fail, because n_outputs is not 0.
  dnn.biases = testing::NewRandomFloats(&rng, 2);
  dnn.OBSOLETE_weights_uint8 = testing::NewRandomBytes(&rng, 6);
  std::vector<uint8_t> v1 = Serialize(dnn);
  // Id 7 comes before id 6, whose 6 bytes start at a multiple of 16.
  auto id7 = std::find(v1.begin(), v1.end(), 7);
  ASSERT_NE(id7, v1.end());
  size_t id6 = std::find(id7, v1.end(), 6) - v1.begin();
  // Rounds the offset just after the id up to a multiple of 16. An id at offset 20 gives (21 + 15)
  // / 16 * 16 = 32, and one at offset 15 gives 16, with no padding.
  size_t payload = (id6 + 1 + 15) / 16 * 16;
  EXPECT_EQ(0, memcmp(v1.data() + payload, dnn.OBSOLETE_weights_uint8, 6));
  DnnLayerConfig read;
  ASSERT_TRUE(Deserialize(v1, &read));
  EXPECT_EQ(Serialize(read), v1);
  // The same record at version 2: the id stands alone and reads back empty.
  dnn.version = 2;
  // The array is still set in memory, but its count is now 0, so its six bytes are not written.
  std::vector<uint8_t> v2 = Serialize(dnn);
  EXPECT_LT(v2.size(), v1.size());
  DnnLayerConfig read2;
  ASSERT_TRUE(Deserialize(v2, &read2));
  EXPECT_EQ(read2.OBSOLETE_weights_uint8, nullptr);

  DnnWithAuxInputLayerConfig aux;
  std::vector<uint8_t> aux_bytes = Serialize(aux);
  // The matrix is the last field: id 6, then the zero byte for an absent one.
  EXPECT_EQ(aux_bytes.back(), 0);
  EXPECT_EQ(aux_bytes[aux_bytes.size() - 2], 6);
  DnnWithAuxInputLayerConfig aux_read;
  ASSERT_TRUE(Deserialize(aux_bytes, &aux_read));
  EXPECT_EQ(aux_read.auxiliary_weight_matrix, nullptr);

  EmbeddingLayerConfig embedding;
  embedding.west_input = true;
  // A fresh embedding record writes 2 fields. Setting west_input to true adds the third.
  EXPECT_EQ(Serialize(embedding)[0], 3);
}

TEST(LayerRecordTest, SvdfAndRecurrentCases) {
  // Room for 6 rows of 4 floats: 24 values of 4 bytes each. The 95-byte case is one byte short and
  // must be refused.
  std::vector<uint8_t> time96(96, 0);
  // Ids 6 and 8 of the recurrent record have to appear even when they carry no payload, as the
  // first two cases show with zero counts. The time matrix of the svdf record takes its rows from
  // fields 2 and 5 and its columns from memory_size, id 6, so memory_size must come before id 12.
  std::vector<ReadCase> cases = {
      {"recurrent with no fields", Make<RecurrentLayerConfig>(), RawRecordWriter().Count(0),
       "OBSOLETE_recurrent_weights has not been set yet."},
      {"recurrent without id 8", Make<RecurrentLayerConfig>(),
       RawRecordWriter().Count(3).Id(9).I32(0).Id(2).I32(0).Id(6),
       "OBSOLETE_recurrent_weights_uint8 has not been set yet."},
      {"version-1 float recurrent weights", Make<RecurrentLayerConfig>(),
       RawRecordWriter().Count(6).Id(2).I32(3).Id(9).I32(0).Id(5).ArrayOf(Floats({1, 2, 3}))
           .Id(6).ArrayOf(Floats({1, 2, 3, 4, 5, 6, 7, 8, 9})).Id(8).Id(1).I32(0),
       nullptr,
       [](micro::DataStruct* r) {
         auto* c = static_cast<RecurrentLayerConfig*>(r);
         // Field 2 is 3 and the recurrent matrix is square, so it holds 3 * 3 = 9 values and index
         // 8 is the last. Id 8, the 8-bit form, stands alone because the type is float.
         ASSERT_NE(c->OBSOLETE_recurrent_weights, nullptr);
         EXPECT_EQ(c->OBSOLETE_recurrent_weights[8], 9);
       }},
      {"version-2 recurrent without biases", Make<RecurrentLayerConfig>(),
       RawRecordWriter().Count(5).Id(23).U16(2).Id(2).I32(3).Id(9).I32(0).Id(6).Id(8),
       "Check failed: 0 == (this->n_outputs)"},
      {"time matrix of 96 bytes", Make<SvdfLayerConfig>(),
       RawRecordWriter().Count(6).Id(2).I32(2).Id(5).I32(3).Id(6).I32(4).Id(7)
           .ArrayOf(Floats({1, 2})).Id(12).Matrix(0, time96).Id(3).U16(2),
       nullptr,
       [](micro::DataStruct* r) {
         auto* v = static_cast<SvdfLayerConfig*>(r);
         ASSERT_NE(v->time_weight_matrix, nullptr);
         // The size counts values, not bytes: 2 * 3 = 6 rows by 4 columns.
         EXPECT_EQ(v->time_weight_matrix->size(), 24);
         EXPECT_EQ(v->time_weight_matrix->rows(), 6);
       }},
      {"time matrix of 95 bytes", Make<SvdfLayerConfig>(),
       RawRecordWriter().Count(5).Id(2).I32(2).Id(5).I32(3).Id(6).I32(4).Id(7)
           .ArrayOf(Floats({1, 2})).Id(12).Matrix(0, std::vector<uint8_t>(95)),
       "Failed to read time_weight_matrix"},
      {"time matrix before memory_size", Make<SvdfLayerConfig>(),
       RawRecordWriter().Count(3).Id(2).I32(2).Id(5).I32(3).Id(12),
       "memory_size has not been set yet, but is a dependency for time_weight_matrix."},
      {"svdf connections without matrices", Make<SvdfLayerConfig>(),
       RawRecordWriter().Count(2).Id(8).I16(1).Id(9).ArrayOf(std::vector<int16_t>{3}),
       "Check failed: 0 == (this->n_input_connections)"},
  };
  RunReadCases(cases);

  RecurrentLayerConfig recurrent;
  std::vector<uint8_t> bytes = Serialize(recurrent);
  EXPECT_EQ(bytes[0], 9);
  EXPECT_EQ(bytes.back(), 0);  // Id 24 and one zero byte.
  EXPECT_EQ(bytes[bytes.size() - 2], 24);
  RecurrentLayerConfig read;
  ASSERT_TRUE(Deserialize(bytes, &read));
  EXPECT_EQ(read.version, 2);
  EXPECT_EQ(Serialize(read), bytes);
  // This is also the value the reader gives the field when it is absent, so setting it adds no
  // bytes and the output must stay the same.
  recurrent.recurrent_dot_hidden_min = 1.0f;
  EXPECT_EQ(Serialize(recurrent), bytes);
  EXPECT_EQ(read.recurrent_dot_hidden_min, 1.0f);
}

TEST(LayerRecordTest, ConvolutionCases) {
  std::vector<ReadCase> cases = {
      {"filters without biases", Make<ConvolutionLayerConfig>(),
       RawRecordWriter().Count(2).Id(17).U16(2).Id(4).I32(2),
       "Check failed: 0 == (this->n_filters)"},
      {"filters before weight_type", Make<ConvolutionLayerConfig>(),
       RawRecordWriter().Count(1).Id(7),
       "weight_type has not been set yet, but is a dependency for OBSOLETE_filters."},
      {"unknown id 20", Make<ConvolutionLayerConfig>(), RawRecordWriter().Count(1).Id(20),
       "Unknown field id 20 in ConvolutionLayerConfig\n"},
      {"8-bit filters with a float id", Make<ConvolutionLayerConfig>(),
       RawRecordWriter().Count(6).Id(10).I32(1).Id(4).I32(1).Id(3).I32(2).Id(7).Id(9)
           .ArrayOf(std::vector<uint8_t>{1, 2}).Id(8).ArrayOf(Floats({0})),
       nullptr,
       [](micro::DataStruct* r) {
         auto* c = static_cast<ConvolutionLayerConfig*>(r);
         // The type is 8-bit, so the float array of id 7 has a count of 0 and stays null. Its id
         // still needs weight_type, id 10, ahead of it. Id 9 then carries 1 filter * 2 values = 2
         // bytes.
         EXPECT_EQ(c->OBSOLETE_filters, nullptr);
         ASSERT_NE(c->OBSOLETE_filters_uint8, nullptr);
       }},
      {"ids with no connections", Make<ConvolutionLayerConfig>(),
       RawRecordWriter().Count(2).Id(15).I16(0).Id(16), nullptr,
       [](micro::DataStruct* r) {
         // An id with a zero count is valid input and leaves the pointer null.
         EXPECT_EQ(static_cast<ConvolutionLayerConfig*>(r)->input_connection_ids, nullptr);
       }},
  };
  RunReadCases(cases);

  // A record whose id list is present with no connections writes ids 15 and 16.
  ConvolutionLayerConfig conv;
  // The connection count stays 0, so the pointer alone brings in both fields, and the 4 fields of
  // a fresh record become 6.
  conv.input_connection_ids = testing::NewInt16s({1});
  std::vector<uint8_t> bytes = Serialize(conv);
  EXPECT_EQ(bytes[0], 6);
  // Id 15 carries the count as a 16-bit zero, and id 16 has no payload to follow it.
  EXPECT_EQ((std::vector<uint8_t>(bytes.end() - 4, bytes.end())),
            (std::vector<uint8_t>{15, 0, 0, 16}));
  // 8-bit filters at version 2: id 7 without payload.
  conv.weight_type = TYPE_UINT8;
  conv.n_filters = 1;
  conv.filter_dimension = 2;
  std::mt19937 rng(2);
  // One bias for the one filter. Without it the read below would stop at the n_filters check, as
  // in the first case of the table.
  conv.biases = testing::NewRandomFloats(&rng, 1);
  conv.OBSOLETE_filters = testing::NewRandomFloats(&rng, 2);
  ConvolutionLayerConfig read;
  ASSERT_TRUE(Deserialize(Serialize(conv), &read));
  // The writer saw a set pointer and the reader found the id, but with a count of 0 no values
  // passed between them.
  EXPECT_EQ(read.OBSOLETE_filters, nullptr);
}

TEST(LayerRecordTest, LstmCases) {
  // Input biases come in blocks of n_cells: four blocks, or three when the input and forget gates
  // are coupled. Two uncoupled cells need 8 values, one coupled cell needs 3. The coupled case
  // with one connection may leave forget ids 86 and 87 empty, yet it still fails, because the
  // other gates need a matrix for that connection.
  std::vector<ReadCase> cases = {
      {"projection weights before the flag", Make<LstmLayerConfig>(),
       RawRecordWriter().Count(1).Id(8),
       "has_projection_matrix has not been set yet, but is a dependency for "
       "OBSOLETE_output_weights."},
      {"unknown id 106", Make<LstmLayerConfig>(), RawRecordWriter().Count(1).Id(106),
       "Unknown field id 106 in LstmLayerConfig\n"},
      {"cells without input biases", Make<LstmLayerConfig>(),
       RawRecordWriter().Count(2).Id(95).U16(2).Id(3).I32(2),
       "Check failed: 0 == ((this->couple_input_forget_gates ? 3 : 4) * this->n_cells)"},
      {"outputs without output biases", Make<LstmLayerConfig>(),
       RawRecordWriter().Count(2).Id(95).U16(2).Id(2).I32(2),
       "Check failed: 0 == (this->n_outputs)"},
      {"coupled gates take 3 blocks of biases", Make<LstmLayerConfig>(),
       RawRecordWriter().Count(9).Id(95).U16(2).Id(3).I32(1).Id(1).I32(0).Id(104).U8(1).Id(9)
           .ArrayOf(Floats({1, 2, 3})).Id(81).I16(1).Id(82).ArrayOf(std::vector<int16_t>{0})
           .Id(86).Id(87),
       "Check failed: 0 == (this->n_input_connections)"},
      {"forget arrays stay empty when coupled", Make<LstmLayerConfig>(),
       RawRecordWriter().Count(6).Id(104).U8(1).Id(81).I16(0).Id(3).I32(0).Id(1).I32(0)
           .Id(86).Id(88),
       nullptr,
       [](micro::DataStruct* r) {
         auto* l = static_cast<LstmLayerConfig*>(r);
         // Coupling makes the forget count 0, so ids 86 and 88 are read with nothing after them.
         EXPECT_TRUE(l->input_to_forget_weight_matrices.empty());
         EXPECT_EQ(l->input_to_forget_dot_input_max, nullptr);
       }},
      {"obsolete arrays before a later version", Make<LstmLayerConfig>(),
       RawRecordWriter().Count(7).Id(3).I32(1).Id(20).I32(0).Id(11).ArrayOf(Floats({5}))
           .Id(12).ArrayOf(Floats({6})).Id(13).ArrayOf(Floats({7})).Id(95).U16(2)
           .Id(9).ArrayOf(Floats({1, 2, 3, 4})),
       nullptr,
       [](micro::DataStruct* r) {
         auto* l = static_cast<LstmLayerConfig*>(r);
         EXPECT_EQ(l->version, 2);
         // Ids 11 to 13 were read while version still held 1, so each carried one float for the
         // one cell. Id 95 then raises version to 2, and the arrays already read are kept.
         ASSERT_NE(l->OBSOLETE_forget_gate_weights, nullptr);
         EXPECT_EQ(l->OBSOLETE_forget_gate_weights[0], 6);
       }},
      {"peephole missing in version 1", Make<LstmLayerConfig>(),
       RawRecordWriter().Count(2).Id(3).I32(1).Id(9).ArrayOf(Floats({1, 2, 3, 4})),
       "Check failed: 0 == ((this->weight_type == TYPE_FLOAT && this->version <= 1) ? "
       "this->n_cells : 0)"},
  };
  RunReadCases(cases);

  LstmLayerConfig lstm;
  lstm.input_to_input_dot_input_min = nullptr;
  // This is the default of the bound, so it is not written. The 0.0 on the next line differs from
  // the default and is written, which makes 22 + 1 = 23 fields.
  lstm.recurrent_to_cell_dot_input_min = 1.0f;
  lstm.recurrent_to_input_dot_input_min = 0.0f;
  std::vector<uint8_t> bytes = Serialize(lstm);
  EXPECT_EQ(bytes[0], 23);
  LstmLayerConfig read;
  ASSERT_TRUE(Deserialize(bytes, &read));
  EXPECT_EQ(read.recurrent_to_input_dot_input_min, 0.0f);
  EXPECT_EQ(read.recurrent_to_cell_dot_input_min, 1.0f);

  // K = 0: ids 83, 86, 89, 92 stand alone.
  LstmLayerConfig coupled;
  coupled.couple_input_forget_gates = true;
  coupled.n_cells = 1;
  std::mt19937 rng(3);
  // Three blocks of one cell. The coupling flag is written ahead of the biases, so the reader
  // already expects 3 values and not 4.
  coupled.input_biases = testing::NewRandomFloats(&rng, 3);
  LstmLayerConfig coupled_read;
  ASSERT_TRUE(Deserialize(Serialize(coupled), &coupled_read));
  EXPECT_TRUE(coupled_read.couple_input_forget_gates);
  EXPECT_EQ(coupled_read.input_biases[2], coupled.input_biases[2]);
}

TEST(LayerRecordTest, LstmTableHolds109Ids) {
  const RecordLayout& layout = LstmLayerConfig::Layout();
  // Ids run from 1 to 105 and from 110 to 113, which makes 105 + 4 = 109. The loop below checks
  // the gap between them.
  EXPECT_EQ(layout.fields.size(), 109u);
  for (int id = 106; id <= 109; ++id) EXPECT_EQ(layout.Find(id), nullptr);
  EXPECT_EQ(layout.Find(0), nullptr);
  EXPECT_EQ(layout.Find(114), nullptr);
  EXPECT_EQ(layout.Find(113)->name, "cell_ln_scale_weights_matrix");
  EXPECT_EQ(layout.Find(36)->name, "OBSOLETE_input_to_forget_weights_range_max");
  EXPECT_EQ(layout.Find(16)->name, "OBSOLETE_output_weights_uint8");
  EXPECT_EQ(layout.Find(76)->name, "forget_gate_dot_cell_max");
  // The list keeps declaration order, so weight_type is last here although it is written ahead of
  // the arrays that depend on it.
  EXPECT_EQ(layout.fields.back().name, "weight_type");
}

}  // namespace
}  // namespace tessel
