/*
 * Pins the wire format of ProgressSyncRequest and its nested Update. Messages are put together by
 * hand from numbered fields instead of through the generated setters, so a changed field number or
 * type fails here rather than altering both sides alike. Update builds the nested bytes, the
 * round-trip test wraps them as field 2 of a request, and the parsed result is checked first
 * through accessors and then as serialized bytes.
 */
#include <string>

#include <gtest/gtest.h>

#include "internal/vocari/media/proto/progress_sync.pb.h"
#include "shared/proto/testing/schema_checks.h"
#include "shared/proto/testing/schema_test_util.h"

namespace {

using indexing::speech::ProgressSyncRequest;
using vocari::schema_testing::BytesToHex;
using vocari::schema_testing::LengthDelimitedField;
using vocari::schema_testing::VarintField;

// Field 4 of an update: wire type 5, four little-endian bytes of 1.5f.
std::string Fixed32Field(int field_number, const std::string& le_bytes) {
  // The tag is a single byte, which holds for field numbers 1 to 15. Field 4 gives (4 << 3) | 5 =
  // 37, or 0x25.
  return std::string(1, static_cast<char>((field_number << 3) | 5)) + le_bytes;
}

std::string Update(const std::string& id, bool completed, int64_t position) {
  // The explicit length 4 is needed because the bytes start with zeros, and a plain C string would
  // end at the first one. A false |completed| is still written, as a varint 0.
  return LengthDelimitedField(1, id) + VarintField(2, completed) + VarintField(3, position) +
         Fixed32Field(4, std::string("\x00\x00\xc0\x3f", 4)) + VarintField(5, 77);
}

TEST(ProgressSyncProtoTest, FullTypeNames) {
  // The binary format carries no type names, so a renamed package or message would pass the byte
  // comparisons and show up only here.
  vocari::schema_testing::ExpectFullTypeNames({
      {&ProgressSyncRequest::default_instance(), "indexing.speech.ProgressSyncRequest"},
      {&ProgressSyncRequest::Update::default_instance(),
       "indexing.speech.ProgressSyncRequest.Update"},
  });
}

TEST(ProgressSyncProtoTest, EmptyAndMalformed) {
  const std::vector<vocari::schema_testing::TypeCase> cases = {
      {&ProgressSyncRequest::default_instance(), "indexing.speech.ProgressSyncRequest"},
      {&ProgressSyncRequest::Update::default_instance(),
       "indexing.speech.ProgressSyncRequest.Update"},
  };
  vocari::schema_testing::ExpectEmptyMessagesRoundTrip(cases);
  vocari::schema_testing::ExpectMalformedInputRefused(cases);
}

// Known fields leave in number order, each update whole and in its place, and the
// unknown field 9 after them, byte for byte as it came.
TEST(ProgressSyncProtoTest, HandBuiltMessageRoundTripsByteExact) {
  const std::string unknown = LengthDelimitedField(9, "kept");
  const std::string first = Update("guid-1", true, 1234);
  const std::string second = Update("guid-2", false, 5);
  // Fields arrive as 9, 5, 3, 2, 1, 4, 2, with the two updates apart, so echoing the input
  // unchanged could not match |canonical|.
  const std::string input = unknown + LengthDelimitedField(5, "five") +
                            LengthDelimitedField(3, "Title") + LengthDelimitedField(2, first) +
                            LengthDelimitedField(1, "News:feed") +
                            LengthDelimitedField(4, "four") + LengthDelimitedField(2, second);
  const std::string canonical = LengthDelimitedField(1, "News:feed") +
                                LengthDelimitedField(2, first) + LengthDelimitedField(2, second) +
                                LengthDelimitedField(3, "Title") + LengthDelimitedField(4, "four") +
                                LengthDelimitedField(5, "five") + unknown;

  ProgressSyncRequest request;
  ASSERT_TRUE(request.ParseFromString(input));
  EXPECT_EQ(request.feed_id(), "News:feed");
  EXPECT_EQ(request.title(), "Title");
  EXPECT_EQ(request.field_4(), "four");
  EXPECT_EQ(request.field_5(), "five");
  // Fatal on a mismatch, since update(0) and update(1) below must exist.
  ASSERT_EQ(request.update_size(), 2);
  EXPECT_EQ(request.update(0).item_id(), "guid-1");
  EXPECT_TRUE(request.update(0).completed());
  EXPECT_EQ(request.update(0).position_ms(), 1234);
  EXPECT_FLOAT_EQ(request.update(0).field_4(), 1.5f);
  EXPECT_EQ(request.update(0).field_5(), 77);
  EXPECT_FALSE(request.update(1).completed());
  // Presence is tracked apart from the value: a false that was sent differs from a field left out.
  EXPECT_TRUE(request.update(1).has_completed());
  EXPECT_EQ(BytesToHex(request.SerializeAsString()), BytesToHex(canonical));

  // Each update alone, with an unknown field of its own, keeps it after field 5.
  ProgressSyncRequest::Update update;
  // |first| already has its fields in order 1 to 5, so only the unknown field in front of it
  // moves.
  ASSERT_TRUE(update.ParseFromString(VarintField(9, 3) + first));
  EXPECT_EQ(BytesToHex(update.SerializeAsString()), BytesToHex(first + VarintField(9, 3)));
}

}  // namespace
