/*
 * Tests the big- and little-endian readers and writers on small buffers. The main concern beyond
 * byte order is that a refused call changes nothing, so each refusal is followed by checks of the
 * position, the output or a smaller call that still fits.
 */
#include "base/big_endian.h"

#include <gtest/gtest.h>

#include "base/little_endian.h"

namespace base {
namespace {

// Fifteen bytes are exactly one U8, U16, U32 and U64 in a row. All differ, so a swapped or skipped
// byte shows in the values.
const uint8_t kBytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                          0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};

TEST(ByteOrderReaderTest, ReadsBothOrders) {
  BigEndianReader be(kBytes, sizeof(kBytes));
  LittleEndianReader le(kBytes, sizeof(kBytes));
  uint8_t u8;
  uint16_t u16;
  uint32_t u32;
  uint64_t u64;
  ASSERT_TRUE(be.ReadU8(&u8) && be.ReadU16(&u16) && be.ReadU32(&u32) && be.ReadU64(&u64));
  EXPECT_EQ(u8, 0x01);
  EXPECT_EQ(u16, 0x0203);
  EXPECT_EQ(u32, 0x04050607u);
  EXPECT_EQ(u64, 0x08090A0B0C0D0E0Full);
  EXPECT_EQ(be.remaining(), 0u);
  ASSERT_TRUE(le.ReadU8(&u8) && le.ReadU16(&u16) && le.ReadU32(&u32) && le.ReadU64(&u64));
  EXPECT_EQ(u8, 0x01);
  EXPECT_EQ(u16, 0x0302);
  EXPECT_EQ(u32, 0x07060504u);
  EXPECT_EQ(u64, 0x0F0E0D0C0B0A0908ull);

  // Big-endian 0xFFFE is -2 as 16 bits, and 0x80000000 is the lowest 32-bit value.
  const uint8_t negative[] = {0xFF, 0xFE, 0x80, 0x00, 0x00, 0x00};
  BigEndianReader sbe(negative, sizeof(negative));
  int16_t i16;
  int32_t i32;
  ASSERT_TRUE(sbe.ReadI16(&i16) && sbe.ReadI32(&i32));
  EXPECT_EQ(i16, -2);
  EXPECT_EQ(i32, INT32_MIN);
}

// A read that would pass the end fails and leaves the position and output alone, so
// the caller can still read what is there.
TEST(ByteOrderReaderTest, RefusesPastTheEndReads) {
  // Each length from 0 to 7 is too short for eight bytes, including the one that misses by a
  // single byte.
  for (size_t available = 0; available < 8; ++available) {
    BigEndianReader reader(kBytes, available);
    uint64_t u64 = 42;
    EXPECT_FALSE(reader.ReadU64(&u64));
    EXPECT_EQ(u64, 42u);
    EXPECT_EQ(reader.remaining(), available);
    EXPECT_EQ(reader.ptr(), kBytes);
  }
  BigEndianReader reader(kBytes, 3);
  uint32_t u32 = 7;
  uint16_t u16;
  std::string_view piece;
  char buf[4];
  EXPECT_FALSE(reader.ReadU32(&u32));
  EXPECT_FALSE(reader.Skip(4));
  EXPECT_FALSE(reader.ReadBytes(buf, 4));
  EXPECT_FALSE(reader.ReadPiece(&piece, 4));
  EXPECT_FALSE(reader.Skip(SIZE_MAX));  // No pointer overflow from a huge length.
  EXPECT_EQ(u32, 7u);
  EXPECT_EQ(reader.remaining(), 3u);
  // Still reads the first two bytes, which proves that the five refusals above did not advance the
  // reader.
  ASSERT_TRUE(reader.ReadU16(&u16));
  EXPECT_EQ(u16, 0x0102);
  ASSERT_TRUE(reader.ReadPiece(&piece, 1));
  EXPECT_EQ(piece, "\x03");
  // An empty piece is allowed even with nothing remaining, while the one-byte read after it fails.
  EXPECT_TRUE(reader.ReadPiece(&piece, 0));
  EXPECT_FALSE(reader.ReadU8(reinterpret_cast<uint8_t*>(buf)));

  LittleEndianReader le(kBytes, 1);
  EXPECT_FALSE(le.ReadU16(&u16));
  EXPECT_EQ(le.remaining(), 1u);
}

TEST(ByteOrderWriterTest, WritesBothOrdersAndRefusesOverflow) {
  uint8_t buf[16] = {};
  // The writer is given one byte less than the array holds, so a write past its end would land in
  // buf[15] and be seen.
  BigEndianWriter be(buf, 15);
  ASSERT_TRUE(be.WriteU8(0x01) && be.WriteU16(0x0203) && be.WriteU32(0x04050607) &&
              be.WriteU64(0x08090A0B0C0D0E0Full));
  EXPECT_EQ(0, memcmp(buf, kBytes, sizeof(kBytes)));
  EXPECT_FALSE(be.WriteU8(0xEE));
  EXPECT_EQ(buf[15], 0);  // The byte after the writer's span is untouched.

  uint8_t small[3] = {0xAA, 0xAA, 0xAA};
  LittleEndianWriter le(small, sizeof(small));
  // Four bytes do not fit in three, and no part of them may be written.
  EXPECT_FALSE(le.WriteU32(0x11223344));
  EXPECT_EQ(le.remaining(), 3u);
  EXPECT_EQ(small[0], 0xAA);
  ASSERT_TRUE(le.WriteI16(-2));
  // One byte is left after the 16-bit write: two are refused, then one fits. The low byte of -2,
  // 0xFE, comes first.
  EXPECT_FALSE(le.WriteBytes("xy", 2));
  ASSERT_TRUE(le.WriteBytes("z", 1));
  EXPECT_EQ(small[0], 0xFE);
  EXPECT_EQ(small[1], 0xFF);
  EXPECT_EQ(small[2], 'z');
  EXPECT_EQ(le.remaining(), 0u);
}

}  // namespace
}  // namespace base
