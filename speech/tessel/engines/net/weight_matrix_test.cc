/*
 * Checks WeightMatrix loading, saving and allocation, with a DnnLayerConfig as the owner whose two
 * size fields give the shape. Refused input comes from hand-written bytes, round trips go through
 * a memory stream, and the log capture shows which check refused. Expected byte counts follow from
 * the owner's sizes, so changing those means reworking the numbers in the same test.
 */
#include "speech/tessel/engines/net/weight_matrix.h"

#include <cstring>
#include <functional>
#include <random>

#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"
#include "speech/micro/data/buffer_io_stream.h"
#include "speech/tessel/engines/net/dnn_layer_config.h"
#include "speech/tessel/engines/net/testing/config_builder.h"
#include "speech/tessel/engines/net/testing/memory_output_stream.h"
#include "speech/tessel/engines/net/testing/raw_record_writer.h"

namespace tessel {
namespace {

using testing::RawRecordWriter;

int64_t Rows(const void* o) { return static_cast<const DnnLayerConfig*>(o)->n_inputs; }
int64_t Cols(const void* o) { return static_cast<const DnnLayerConfig*>(o)->n_outputs; }
int64_t Size(const void* o) {
  auto* d = static_cast<const DnnLayerConfig*>(o);
  // Widened before multiplying: 65536 by 65536 gives 4294967296, which 32 bits cannot hold.
  return int64_t{d->n_inputs} * d->n_outputs;
}

TEST(WeightMatrixTest, LoadCases) {
  DnnLayerConfig owner;
  owner.n_inputs = 3;
  owner.n_outputs = 2;
  // The 3 by 2 shape needs 24 bytes as floats or 6 as 8-bit codes. The version 1 row has the right
  // size, so that only its version can refuse it. Where the size is 0, id 2 has no bytes after it.
  struct Case {
    const char* name;
    RawRecordWriter bytes;
    const char* message;  // Null: loads.
    base::LogSeverity severity;
  } cases[] = {
      {"24 bytes of floats", RawRecordWriter().Matrix(0, std::vector<uint8_t>(24)), nullptr,
       0},
      {"6 bytes of codes", RawRecordWriter().Matrix(1, std::vector<uint8_t>(6), 1), nullptr,
       0},
      {"23 bytes", RawRecordWriter().Matrix(0, std::vector<uint8_t>(23)),
       "Loaded matrix does not match size expression", base::LOG_INFO},
      {"version 1",
       RawRecordWriter().Count(4).Id(1).I16(1).Id(253).I32(24).Id(2)
           .ArrayOf(std::vector<uint8_t>(24)).Id(3).I32(0),
       "Unknown version SerializedTesselMatrix version 1", base::LOG_INFO},
      {"storage type 2", RawRecordWriter().Matrix(2, std::vector<uint8_t>(24)),
       "Unknown storage type 2", base::LOG_ERROR},
      {"values before their size", RawRecordWriter().Count(1).Id(2),
       "values_size has not been set yet, but is a dependency for values.", base::LOG_ERROR},
      {"no storage type",
       RawRecordWriter().Count(2).Id(253).I32(0).Id(2),
       "storage_type has not been set yet.", base::LOG_ERROR},
      {"no values", RawRecordWriter().Count(1).Id(253).I32(0),
       "values has not been set yet.", base::LOG_ERROR},
      {"no size", RawRecordWriter().Count(1).Id(3).I32(0),
       "values_size has not been set yet.", base::LOG_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh matrix for each case, since Read refuses one that already holds values.
    WeightMatrix matrix;
    base::test::ScopedLogCapture log(false);
    micro::BufferIoStream stream(c.bytes.bytes().data(), c.bytes.size());
    bool ok = matrix.Read(&owner, &Rows, &Cols, &Size, &stream);
    if (!c.message) {
      EXPECT_TRUE(ok);
      EXPECT_NE(matrix.values_, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(matrix.values_) % 16, 0u);
      continue;
    }
    EXPECT_FALSE(ok);
    ASSERT_TRUE(log.Contains(c.message));
    for (const auto& line : log.lines()) {
      // Only lines equal to the expected message are judged; others may have any severity.
      if (line.message == c.message) {
        EXPECT_EQ(line.severity, c.severity);
      }
    }
  }
}

TEST(WeightMatrixTest, EmptyMatrixWritesThreeFields) {
  WeightMatrix matrix;
  testing::MemoryOutputStream out;
  ASSERT_TRUE(matrix.Save(&out));
  // Count 3, id 253 with a 32-bit 0, id 2 with nothing after it, id 3 with a 32-bit 0: 12 bytes.
  // Neither matrix is bound, so both sizes are 0 and the load accepts the record.
  EXPECT_EQ(out.bytes(), (std::vector<uint8_t>{3, 253, 0, 0, 0, 0, 2, 3, 0, 0, 0, 0}));
  WeightMatrix read;
  micro::BufferIoStream in(out.bytes().data(), out.bytes().size());
  ASSERT_TRUE(read.Load(&in));
  EXPECT_EQ(read.size(), 0);
  EXPECT_EQ(read.values_, nullptr);
}

TEST(WeightMatrixTest, SaveThenLoadGivesTheSameMatrix) {
  DnnLayerConfig owner;
  owner.n_inputs = 3;
  owner.n_outputs = 5;
  std::mt19937 rng(4);
  for (int32_t storage : {TYPE_FLOAT, TYPE_UINT8}) {
    WeightMatrix matrix;
    matrix.Bind(&owner, &Rows, &Cols, &Size);
    testing::FillRandomMatrix(&rng, &matrix, storage, 3);
    // The range and layout are not 0, so ids 4, 5 and 6 are written; with 253, 2 and 3 that makes
    // the six fields expected for floats. The 8-bit matrix adds id 7 for its quantization type.
    matrix.range_min = -0.5f;
    matrix.range_max = 0.5f;
    matrix.layout = 7;  // Carried unchanged.
    testing::MemoryOutputStream out;
    // Starts the record off alignment: the count is byte 3, id 253 and its size are bytes 4 to 8,
    // id 2 is byte 9, and padding fills 10 to 15.
    out.Write("abc", 3);
    ASSERT_TRUE(matrix.Save(&out));
    // Both range ids are written; the payload starts at a multiple of 16.
    EXPECT_EQ(out.bytes()[3], storage == TYPE_FLOAT ? 6 : 7);
    EXPECT_EQ(0, memcmp(out.bytes().data() + 16, matrix.values_, matrix.ByteSize()));
    micro::BufferIoStream in(out.bytes().data(), out.bytes().size());
    // The reader must also stand at 3, because the padding depends on the position in the stream.
    ASSERT_TRUE(in.Skip(3));
    WeightMatrix read;
    ASSERT_TRUE(read.Read(&owner, &Rows, &Cols, &Size, &in));
    EXPECT_EQ(in.Position(), out.bytes().size());
    EXPECT_EQ(read.storage_type_, storage);
    EXPECT_EQ(read.range_min, -0.5f);
    EXPECT_EQ(read.range_max, 0.5f);
    EXPECT_EQ(read.layout, 7);
    EXPECT_EQ(read.quantization_type, matrix.quantization_type);
    EXPECT_EQ(0, memcmp(read.values_, matrix.values_, matrix.ByteSize()));
    // A matrix that holds values cannot be read again.
    base::test::ScopedLogCapture log(false);
    // Starts at byte 0 rather than at the record, which does not matter here: the check fails
    // before the stream is read.
    micro::BufferIoStream again(out.bytes().data(), out.bytes().size());
    EXPECT_FALSE(read.Read(&owner, &Rows, &Cols, &Size, &again));
    EXPECT_TRUE(log.Contains("Check failed: nullptr == values_"));
    EXPECT_EQ(log.lines()[0].severity, base::LOG_ERROR);
  }
  // A zero range writes neither id.
  WeightMatrix plain;
  testing::MemoryOutputStream out;
  ASSERT_TRUE(plain.Save(&out));
  EXPECT_EQ(out.bytes()[0], 3);
}

TEST(WeightMatrixTest, AllocateValuesZeroFillsAndRefusesUnknownTypes) {
  DnnLayerConfig owner;
  owner.n_inputs = 4;
  owner.n_outputs = 3;
  WeightMatrix matrix;
  matrix.Bind(&owner, &Rows, &Cols, &Size);
  ASSERT_TRUE(matrix.AllocateValues());
  EXPECT_EQ(matrix.ByteSize(), 48);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(matrix.values<float>()[i], 0.0f);
  matrix.storage_type_ = 5;
  base::test::ScopedLogCapture log(false);
  EXPECT_FALSE(matrix.AllocateValues());
  EXPECT_TRUE(log.Contains("Unknown storage type 5"));
  testing::MemoryOutputStream out;
  // Save fails for the same reason: the unknown type makes ByteSize -1.
  EXPECT_FALSE(matrix.Save(&out));
  // With no shape functions bound, the sizes read as 0.
  WeightMatrix unbound;
  EXPECT_EQ(unbound.size(), 0);
  EXPECT_EQ(unbound.rows(), 0);
}

}  // namespace
}  // namespace tessel
