/*
 * Checks the framing in both directions: the packer's exact bytes, and the unpacker's result and
 * leftover bytes for whole, partial, damaged and oversized frames. Frame and Numbered build the
 * input with the real packer, while Length encodes a length on its own, so that the header format
 * is not tested only against itself. The later tests feed a long stream byte by byte and fill the
 * buffer to its limit.
 */
#include "internal/sonderclient/transport/payload_framing.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/sonderclient/proto/sonder.pb.h"

namespace vocari {
namespace {

using speech::sonder::SonderResponse;

std::string Frame(const SonderResponse& response) {
  std::string bytes;
  PayloadPacker packer(&bytes);
  EXPECT_TRUE(packer.Pack(response));
  return bytes;
}

// The error code identifies the message, and the text length cycles from 0 to 49, so frame sizes
// vary along a stream.
SonderResponse Numbered(int i) {
  SonderResponse response;
  response.set_error_code(i);
  response.set_response_text(std::string(static_cast<size_t>(i % 50), 'r'));
  return response;
}

std::string Length(uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
}

TEST(PayloadFramingTest, PackerWritesBigEndianLengthThenBytes) {
  SonderResponse response;
  // More than 255 bytes, so the length needs its second-lowest byte and a wrong byte order would
  // show.
  response.set_response_text(std::string(300, 'x'));
  // Text already in the buffer shows that Pack appends and does not overwrite.
  std::string bytes = "prefix";
  PayloadPacker packer(&bytes);
  ASSERT_TRUE(packer.Pack(response));
  const std::string serialized = response.SerializeAsString();
  EXPECT_EQ(bytes, "prefix" + Length(static_cast<uint32_t>(serialized.size())) + serialized);
}

TEST(PayloadFramingTest, UnpackTable) {
  const std::string good = Frame(Numbered(7));
  // Field 1 as a length-delimited field whose length runs past the frame.
  const std::string bad_body = "\x0a\x05\x01";
  constexpr int kCap = 64;
  struct Case {
    const char* name;
    std::string bytes;
    PayloadUnpacker::Result result;
    // For the bad body, 4 + 3 bytes are consumed and the 4 of "tail" stay. A refused length stays
    // buffered itself, which also gives 4.
    int left;  // Bytes still buffered afterwards.
  } cases[] = {
      {"empty", "", PayloadUnpacker::kEmpty, 0},
      {"three length bytes", good.substr(0, 3), PayloadUnpacker::kIncomplete, 3},
      {"a partial body", good.substr(0, good.size() - 1), PayloadUnpacker::kIncomplete,
       static_cast<int>(good.size()) - 1},
      {"exact frame", good, PayloadUnpacker::kMessage, 0},
      {"bad bytes are consumed", Length(3) + bad_body + "tail", PayloadUnpacker::kMalformed, 4},
      {"cap + 1 is refused at once", Length(kCap + 1), PayloadUnpacker::kMalformed, 4},
      {"cap is accepted and waits", Length(kCap), PayloadUnpacker::kIncomplete, 4},
      {"0xFFFFFFFF is refused", Length(0xFFFFFFFFu), PayloadUnpacker::kMalformed, 4},
      {"empty message", Length(0), PayloadUnpacker::kMessage, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PayloadUnpacker unpacker(kCap);
    ASSERT_TRUE(unpacker.Append(c.bytes.data(), c.bytes.size()));
    SonderResponse out;
    EXPECT_EQ(unpacker.Unpack(&out), c.result);
    EXPECT_EQ(unpacker.buffered_bytes(), c.left);
    // The empty message also yields kMessage but carries no error code 7, so only the good frame
    // is checked.
    if (c.result == PayloadUnpacker::kMessage && c.bytes == good) {
      EXPECT_EQ(out.error_code(), 7);
    }
  }
}

TEST(PayloadFramingTest, ByteAtATimeGivesTheSameMessages) {
  std::string stream;
  // Frames follow each other with nothing between them, so one wrong length would throw off all
  // later messages.
  for (int i = 0; i < 1000; ++i) stream += Frame(Numbered(i));
  PayloadUnpacker unpacker;
  int next = 0;
  for (char byte : stream) {
    ASSERT_TRUE(unpacker.Append(&byte, 1));
    SonderResponse out;
    PayloadUnpacker::Result result;
    // Runs after every byte, so each message has to come out as soon as its last byte is in.
    while ((result = unpacker.Unpack(&out)) == PayloadUnpacker::kMessage) {
      ASSERT_EQ(out.SerializeAsString(), Numbered(next).SerializeAsString());
      ++next;
      out.Clear();
    }
    // In the middle of a stream only these two results may end the loop; kMalformed would mean
    // that a frame boundary was lost.
    ASSERT_TRUE(result == PayloadUnpacker::kEmpty || result == PayloadUnpacker::kIncomplete);
  }
  EXPECT_EQ(next, 1000);
  EXPECT_EQ(unpacker.buffered_bytes(), 0);
}

TEST(PayloadFramingTest, BufferStopsAtItsLimitAndReset) {
  // 1000: above the buffer's first capacity; 1 and 100: below it, where the held
  // bytes, not the capacity, must hold the line.
  for (int cap : {1000, 100, 1}) {
    SCOPED_TRACE(cap);
    PayloadUnpacker unpacker(cap);
    // A frame at the cap, then as much again, fits; one byte more does not, whether it
    // comes at once or in pieces.
    const std::string chunk(2 * (cap + 4), '\0');
    // For cap 1 the limit is 2 * (1 + 4) = 10 bytes, so 11 are refused as a whole and none are
    // kept. Reading one past size() reaches the string's terminating zero.
    EXPECT_FALSE(unpacker.Append(chunk.data(), chunk.size() + 1));
    EXPECT_EQ(unpacker.buffered_bytes(), 0);
    // Fills the buffer to exactly its limit in two steps, so that the next single byte is the
    // first one too many.
    ASSERT_TRUE(unpacker.Append(chunk.data(), chunk.size() - 1));
    ASSERT_TRUE(unpacker.Append(chunk.data(), 1));
    EXPECT_FALSE(unpacker.Append("x", 1));
    // The refused byte has not disturbed what was already held.
    EXPECT_EQ(unpacker.buffered_bytes(), static_cast<int>(chunk.size()));
    unpacker.Reset();
    EXPECT_EQ(unpacker.buffered_bytes(), 0);
    SonderResponse out;
    EXPECT_EQ(unpacker.Unpack(&out), PayloadUnpacker::kEmpty);
  }
}

TEST(PayloadFramingDeathTest, NullTargetsAreFatal) {
  // The pattern matches the condition text that a failed CHECK prints, so renaming the checked
  // variable breaks this test.
  EXPECT_DEATH(PayloadPacker(nullptr), "buffer_");
  PayloadUnpacker unpacker;
  EXPECT_DEATH(unpacker.Unpack(nullptr), "message");
}

}  // namespace
}  // namespace vocari
