/*
 * Pins the byte-level helpers that schema tests lean on: hex conversion, hand-built wire fields,
 * parsing by prototype, deterministic serialization and raw decoding. Expected values are written
 * out as literal bytes or hex rather than produced by the protobuf library, so a helper cannot
 * agree with its own mistake. Wire results are mostly compared as hex text, which keeps a mismatch
 * readable.
 */
#include "shared/proto/testing/schema_test_util.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "shared/proto/capabilities.pb.h"

namespace vocari {
namespace schema_testing {
namespace {

TEST(SchemaTestUtilTest, HexRoundTrip) {
  // The literal is split because a \x escape swallows every hex digit after it, and a, b and c are
  // hex digits.
  EXPECT_EQ(HexToBytes("4A 03 61 62 63"), std::string("\x4a\x03"
                                                      "abc"));
  EXPECT_EQ(HexToBytes("4a0361"), std::string("\x4a\x03"
                                              "a"));
  EXPECT_EQ(HexToBytes(""), "");
  // The explicit length 3 is needed: without it the string would end at the leading zero byte.
  EXPECT_EQ(BytesToHex(std::string("\x00\xff\x0a", 3)), "00 FF 0A");
  EXPECT_EQ(BytesToHex(""), "");
}

TEST(SchemaTestUtilTest, HandBuiltWireFields) {
  EXPECT_EQ(BytesToHex(Varint(0)), "00");
  // 300 is 2 * 128 + 44, so the low seven bits 0x2C go first with the continuation bit (AC), then
  // 02.
  EXPECT_EQ(BytesToHex(Varint(300)), "AC 02");
  EXPECT_EQ(BytesToHex(VarintField(1, 150)), "08 96 01");
  // Field 16 is the first whose tag, 16 << 3 = 128, no longer fits in one varint byte.
  EXPECT_EQ(BytesToHex(VarintField(16, 1)), "80 01 01");
  EXPECT_EQ(BytesToHex(VarintField(1, -1)), "08 FF FF FF FF FF FF FF FF FF 01");
  EXPECT_EQ(BytesToHex(LengthDelimitedField(2, "abc")), "12 03 61 62 63");
}

TEST(SchemaTestUtilTest, ParseAsMakesAFreshMessageOrNothing) {
  api::JwnCapabilities prototype;
  // Set so that the zero size below proves the prototype's content is not copied.
  prototype.set_field_1(true);
  std::unique_ptr<google::protobuf::MessageLite> parsed = ParseAs(prototype, "");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->GetTypeName(), "vocari.api.JwnCapabilities");
  EXPECT_EQ(parsed->ByteSizeLong(), 0u);
  EXPECT_FALSE(ParseAs(prototype, HexToBytes("0A 05 61")));
}

TEST(SchemaTestUtilTest, DeterministicSerializationSortsMapKeys) {
  api::JwnCapabilities message;
  // Inserted out of order; a hash map would not keep any order at all.
  for (const char* key : {"zeta", "alpha", "mid", "beta", "omega", "gamma"})
    (*message.mutable_field_2())[key] = "v";
  std::string bytes = SerializeDeterministic(message);
  std::string expected;
  for (const char* key : {"alpha", "beta", "gamma", "mid", "omega", "zeta"}) {
    std::string k(key);
    // A map entry is a nested message with key as field 1 and value as field 2. One-byte lengths
    // suffice here: "alpha" gives a 10-byte entry.
    std::string entry = "\x0a" + std::string(1, static_cast<char>(k.size())) + k + "\x12\x01v";
    expected += "\x12" + std::string(1, static_cast<char>(entry.size())) + entry;
  }
  EXPECT_EQ(BytesToHex(bytes), BytesToHex(expected));
}

TEST(SchemaTestUtilTest, DecodeRawReadsWireBytes) {
  struct Case {
    const char* hex;
    const char* text;
  };
  const Case kCases[] = {
      {"", ""},
      {"08 96 01", "1: 150\n"},
      // A negative int32 is a ten-byte varint, printed unsigned.
      {"08 FF FF FF FF FF FF FF FF FF 01", "1: 18446744073709551615\n"},
      {"12 03 61 62 63", "2: \"abc\"\n"},
      {"1A 02 08 01", "3 {\n  1: 1\n}\n"},
  };
  for (const Case& c : kCases) {
    DecodeRawResult result = DecodeRaw(HexToBytes(c.hex));
    EXPECT_TRUE(result.ok) << c.hex << ": " << result.error;
    EXPECT_EQ(result.text, c.text) << c.hex;
  }
}

TEST(SchemaTestUtilTest, DecodeRawRefusesMalformedBytes) {
  // In order: a length of 5 with one byte left, a tag with no value, and a varint of eleven bytes
  // where ten is the limit.
  for (const char* hex : {"0A 05 61", "08", "08 FF FF FF FF FF FF FF FF FF FF 01"}) {
    DecodeRawResult result = DecodeRaw(HexToBytes(hex));
    EXPECT_FALSE(result.ok) << hex << " decoded as " << result.text;
    EXPECT_FALSE(result.error.empty()) << hex;
  }
}

}  // namespace
}  // namespace schema_testing
}  // namespace vocari
