/*
 * Round-trips primitive and record arrays through memory and provokes the failures of the readers
 * and writers. Writers fill a VectorOutputStream, whose preset contents shift the starting
 * position and whose limit makes a chosen write fail; its bytes then feed a BufferIoStream for the
 * readers. ByteRecord stands for a record in the struct array templates. Failure cases capture the
 * log and compare messages, and blocks left behind by a failed read are still released by the
 * test.
 */
#include "speech/micro/data/data_struct_util.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"
#include "speech/micro/data/buffer_io_stream.h"

// An allocation sized from an unchecked count fails the test instead of succeeding.
extern "C" const char* __asan_default_options() {
  // Under AddressSanitizer a request above 64 MB aborts the process. If the allocator returned
  // null instead, the readers would report a plain allocation failure and a test expecting false
  // would still pass.
  return "max_allocation_size_mb=64:allocator_may_return_null=0";
}

namespace micro {
namespace {

// Output stream that keeps its bytes in memory and refuses a write that would exceed the limit,
// storing no part of it. Tests assign to bytes directly to start at another position; that content
// must stay within the limit, because the unsigned subtraction in Write would otherwise wrap.
class VectorOutputStream : public IoOutputStream {
 public:
  explicit VectorOutputStream(size_t limit = SIZE_MAX) : limit_(limit) {}
  bool Write(const void* source, size_t n) override {
    if (n > limit_ - bytes.size()) return false;
    const uint8_t* p = static_cast<const uint8_t*>(source);
    bytes.insert(bytes.end(), p, p + n);
    return true;
  }
  size_t Position() const override { return bytes.size(); }
  std::vector<uint8_t> bytes;

 private:
  size_t limit_;
};

// A record of one byte value (never 0 when written).
class ByteRecord : public DataStruct {
 public:
  // Refusing zero makes the single byte of a null pointer element fail on reading, which the
  // pointer array test relies on.
  bool Read(IoStream* stream) override { return stream->Read(&value, 1) && value != 0; }
  bool Write(IoOutputStream* stream) const override { return stream->Write(&value, 1); }
  // The nonzero start value lets a test tell an untouched padding record from one that was read.
  uint8_t value = 7;
};

// Each case writes after some filler bytes and reads back from the same position. For position 5
// the gap is 16 - 5 = 11, and three 2-byte values bring the stream to 5 + 11 + 6 = 22 bytes.
TEST(PrimitiveArrayTest, LayoutCases) {
  struct Case {
    const char* name;
    size_t position;
    std::vector<uint16_t> values;
    size_t gap;
  } cases[] = {
      {"gap to the next multiple of 16", 5, {1, 2, 3}, 11},
      {"already aligned", 16, {1, 2, 3}, 0},
      {"aligned at the start", 0, {0xffff}, 0},
      {"count zero", 5, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VectorOutputStream out;
    out.bytes.assign(c.position, 0xAA);
    // An empty vector may return a non-null data pointer, which the writer refuses for a count of
    // zero.
    const uint16_t* array = c.values.empty() ? nullptr : c.values.data();
    ASSERT_TRUE(WritePrimitiveArray(&out, array, c.values.size()));
    const size_t payload = c.values.size() * 2;
    ASSERT_EQ(out.bytes.size(), c.position + (payload ? c.gap + payload : 0));
    for (size_t i = c.position; i < c.position + (payload ? c.gap : 0); ++i)
      EXPECT_EQ(out.bytes[i], 0) << i;

    BufferIoStream in(out.bytes.data(), out.bytes.size());
    ASSERT_TRUE(in.Skip(c.position));
    // A non-null start value shows that the reader itself sets the pointer to null when the count
    // is zero.
    uint16_t* read = reinterpret_cast<uint16_t*>(1);
    ASSERT_TRUE(ReadPrimitiveArray(&in, &read, c.values.size()));
    EXPECT_EQ(in.Position(), out.bytes.size());
    if (c.values.empty()) {
      EXPECT_EQ(read, nullptr);
    } else {
      ASSERT_NE(read, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(read) % 16, 0u);
      EXPECT_EQ(0, memcmp(read, c.values.data(), payload));
    }
    // Also reached with null for the empty case, where it does nothing.
    AlignedFree(&read);
  }
}

// The write starts at position 3, so 3 + 8 prefix bytes make 11 and five zeros bring the first
// element to offset 16. Three elements padded to a multiple of four add one zero element in the
// stream and in memory.
TEST(PrimitiveArrayTest, PrefixAndPaddingRoundTrip) {
  // Two prefix elements before the array pointer, count 3 padded to 4.
  int32_t* block = static_cast<int32_t*>(AlignedAlloc(4 * 4, 16, 8));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
  block[-2] = 10;
  block[-1] = 11;
  block[0] = 1;
  block[1] = 2;
  block[2] = 3;
  VectorOutputStream out;
  out.bytes.assign(3, 0);
  ASSERT_TRUE(WritePrimitiveArray(&out, block, 3, 4, 16, 2, 4));
  // Prefix bytes end at a multiple of 16: gap 5, then 8 + 12 + 4 padding bytes.
  EXPECT_EQ(out.bytes.size(), 3u + 5 + 24);
  BufferIoStream in(out.bytes.data(), out.bytes.size());
  ASSERT_TRUE(in.Skip(3));
  void* read = nullptr;
  ASSERT_TRUE(ReadPrimitiveArray(&in, &read, 3, 4, 16, 2, 4));
  int32_t* r = static_cast<int32_t*>(read);
  EXPECT_EQ(r[-2], 10);
  EXPECT_EQ(r[-1], 11);
  EXPECT_EQ(r[2], 3);
  EXPECT_EQ(r[3], 0);  // Padding element zeroed.
  // The prefix is given in bytes here, 2 elements of 4 bytes, and must match what the reader
  // passed to AlignedAlloc.
  AlignedFree(&read, 16, 8);
  void* b = block;
  AlignedFree(&b, 16, 8);
  EXPECT_EQ(b, nullptr);
}

// After one skipped byte 19 remain. Eleven 2-byte values need 22 and are refused before
// allocation. SIZE_MAX / 2 values need SIZE_MAX - 1 bytes, which does not overflow but exceeds 19.
// Eight values need 16 and pass that check, but the gap of 15 leaves only 4 bytes to read.
TEST(PrimitiveArrayTest, ReadFailures) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t count;
    const char* message;
  } cases[] = {
      {"count larger than the stream", std::vector<uint8_t>(20, 1), 11,
       "Failed to allocate memory for primitive array"},
      {"count near SIZE_MAX", std::vector<uint8_t>(20, 1), SIZE_MAX / 2,
       "Failed to allocate memory for primitive array"},
      {"payload cut by the gap", std::vector<uint8_t>(20, 1), 8,
       "Failed to read in primitive array."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::test::ScopedLogCapture log(false);
    BufferIoStream in(c.bytes.data(), c.bytes.size());
    ASSERT_TRUE(in.Skip(1));
    uint16_t* read = nullptr;
    EXPECT_FALSE(ReadPrimitiveArray(&in, &read, c.count));
    EXPECT_TRUE(log.Contains(c.message));
    for (const auto& line : log.lines()) EXPECT_EQ(line.severity, base::LOG_ERROR);
    // The cut payload case fails after allocation, so the block has to be freed; the refused
    // counts leave null.
    AlignedFree(&read);
  }
  // The gap itself cut short.
  std::vector<uint8_t> bytes(5, 0);
  BufferIoStream in(bytes.data(), bytes.size());
  base::test::ScopedLogCapture log(false);
  ASSERT_TRUE(in.Skip(1));
  uint8_t* read = nullptr;
  // Two bytes fit in the four that remain, so the size check passes and the 15-byte gap is what
  // fails.
  EXPECT_FALSE(ReadPrimitiveArray(&in, &read, 2));
  EXPECT_TRUE(log.Contains("Failed to skip 15 bytes"));
  AlignedFree(&read);
}

TEST(StructArrayTest, PointerArrayWritesNullAsOneZeroByte) {
  ByteRecord a, c;
  a.value = 5;
  c.value = 9;
  ByteRecord* array[] = {&a, nullptr, &c};
  VectorOutputStream out;
  ASSERT_TRUE(WriteStructPointerArray(&out, array, 3));
  EXPECT_EQ(out.bytes, (std::vector<uint8_t>{5, 0, 9}));

  // Reading it back reads the zero byte as a record, which refuses it.
  base::test::ScopedLogCapture log(false);
  BufferIoStream in(out.bytes.data(), out.bytes.size());
  ByteRecord** read = nullptr;
  EXPECT_FALSE(ReadStructPointerArray(&in, &read, 3, 1, StructFactory<ByteRecord>()));
  EXPECT_TRUE(log.Contains("Failed to read element 1 of a struct array"));
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read[0]->value, 5);
  // Element 1 was stored before its Read failed, so it is deleted like element 0; element 2 is
  // still null, which delete accepts.
  for (int i = 0; i < 3; ++i) delete read[i];
  delete[] read;
}

TEST(StructArrayTest, ArrayRoundTripAndCounts) {
  ByteRecord records[2];
  records[0].value = 3;
  records[1].value = 4;
  VectorOutputStream out;
  ASSERT_TRUE(WriteStructArray(&out, records, 2, sizeof(ByteRecord)));
  BufferIoStream in(out.bytes.data(), out.bytes.size());
  ByteRecord* read = nullptr;
  StructArrayAllocator<ByteRecord> allocator;
  // Two records rounded up to a multiple of three allocate three, of which only the first two are
  // read.
  ASSERT_TRUE(ReadStructArray(&in, &read, 2, 3, allocator));
  EXPECT_EQ(read[0].value, 3);
  EXPECT_EQ(read[1].value, 4);
  EXPECT_EQ(read[2].value, 7);  // Padding record keeps its construction value.
  allocator.Release(read);

  ByteRecord* none = &records[0];
  EXPECT_TRUE(ReadStructArray(&in, &none, 0, 1, allocator));
  EXPECT_EQ(none, nullptr);

  // A count beyond what the stream holds is refused before anything is made.
  base::test::ScopedLogCapture log(false);
  BufferIoStream short_in(out.bytes.data(), out.bytes.size());
  // The pointer still holds the address of the released array, so the null check below proves that
  // the reader clears it before refusing the count.
  EXPECT_FALSE(ReadStructArray(&short_in, &read, 1u << 30, 1, allocator));
  EXPECT_EQ(read, nullptr);
  ByteRecord** pointers = nullptr;
  EXPECT_FALSE(ReadStructPointerArray(&short_in, &pointers, 3, 1,
                                      StructFactory<ByteRecord>()));
  EXPECT_EQ(pointers, nullptr);
  // Both refusals report 2 bytes because neither attempt consumed anything from the stream.
  EXPECT_EQ(log.CountContaining("does not fit in the 2 bytes left in the stream"), 2);
}

// Each limit counts the bytes accepted beyond the initial ones and is chosen to stop one
// particular step. For prefix, 14 + 2 is already 16, so no gap is written and the prefix is the
// first write to fail. For padding, 6 bytes admit the three values and the following zero fails.
// For the null element, the record before it uses up the single byte.
TEST(WriteFailureTest, EveryMessageThroughAFailingStream) {
  static const uint16_t kValues[] = {1, 2, 3};
  ByteRecord record;
  ByteRecord* with_null[] = {&record, nullptr};
  struct Case {
    const char* name;
    size_t initial;  // Bytes already in the stream.
    size_t limit;
    std::function<bool(IoOutputStream*)> write;
    const char* message;
  } cases[] = {
      {"alignment", 3, 3,
       [](IoOutputStream* s) { return WritePrimitiveArray(s, kValues, 3); },
       "Unknown error while writing array alignment"},
      {"prefix", 14, 0,
       [](IoOutputStream* s) { return WritePrimitiveArray(s, kValues + 1, 2, 2, 16, 1, 1); },
       "Failed to write array preceding elements"},
      {"payload", 0, 4,
       [](IoOutputStream* s) { return WritePrimitiveArray(s, kValues, 3); },
       "Failed to write array payload"},
      {"padding", 0, 6,
       [](IoOutputStream* s) { return WritePrimitiveArray(s, kValues, 3, 2, 16, 0, 4); },
       "Unknown error while writing array padding"},
      {"zero count with an array", 0, 100,
       [](IoOutputStream* s) { return WritePrimitiveArray(s, kValues, 0); },
       "Trying to write an array of size zero, but the pointer to the array is valid"},
      {"count without an array", 0, 100,
       [](IoOutputStream* s) {
         // The cast gives the template an element type to deduce, which a bare nullptr would not.
         return WritePrimitiveArray(s, static_cast<const uint16_t*>(nullptr), 2);
       },
       "Trying to write an array with some size, but the pointer to the array is null"},
      {"record element", 0, 0,
       [&](IoOutputStream* s) { return WriteStructArray(s, &record, 1, sizeof(record)); },
       "Failed to write element 0 of a struct array"},
      {"null element", 0, 1,
       [&](IoOutputStream* s) { return WriteStructPointerArray(s, with_null, 2); },
       "Failed to write out null pointer"},
      {"record pointer without an array", 0, 100,
       [](IoOutputStream* s) {
         return WriteStructPointerArray(s, static_cast<ByteRecord* const*>(nullptr), 1);
       },
       "Trying to write an array with some size, but the pointer to the array is null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stream's limit is a total, so the bytes already present are added to it.
    VectorOutputStream out(c.initial + c.limit);
    out.bytes.assign(c.initial, 0);
    base::test::ScopedLogCapture log(false);
    EXPECT_FALSE(c.write(&out));
    EXPECT_TRUE(log.Contains(c.message));
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines()[0].severity, base::LOG_ERROR);
  }
}

TEST(AlignedAllocTest, ZeroSizeAndSmallAlignment) {
  EXPECT_EQ(AlignedAlloc(0, 16, 0), nullptr);
  void* p = AlignedAlloc(5, 1, 3);  // Plain allocation, 3 lead bytes.
  ASSERT_NE(p, nullptr);
  // Three lead bytes and five payload bytes make up the whole block of 8, so this touches both
  // ends of it.
  memset(static_cast<uint8_t*>(p) - 3, 1, 8);
  AlignedFree(&p, 1, 3);
  EXPECT_EQ(p, nullptr);
  AlignedFree(&p, 16, 0);  // Null: nothing to do.
}

}  // namespace
}  // namespace micro
