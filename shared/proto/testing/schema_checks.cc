/*
 * Runs the same expectations over tables of message types or enum values, so a schema test
 * supplies rows and no checking code of its own. Messages are created from each row's prototype
 * through MessageLite, and their bytes are compared as hex and, for pinned bytes and enum values,
 * also read by protoc through DecodeRaw.
 */
#include "shared/proto/testing/schema_checks.h"

#include <memory>

#include <google/protobuf/message_lite.h>
#include <gtest/gtest.h>

#include "shared/proto/testing/schema_test_util.h"

namespace vocari {
namespace schema_testing {

using google::protobuf::MessageLite;

void ExpectWire(const std::string& bytes, const std::string& hex,
                const std::string& decoded) {
  // Passing the pinned hex through bytes and back evens out letter case and spacing: "0a03" and
  // "0A 03" compare equal.
  EXPECT_EQ(BytesToHex(bytes), BytesToHex(HexToBytes(hex)));
  DecodeRawResult raw = DecodeRaw(bytes);
  ASSERT_TRUE(raw.ok) << raw.error;
  EXPECT_EQ(raw.text, decoded);
}

void ExpectFullTypeNames(const std::vector<TypeCase>& cases) {
  for (const TypeCase& c : cases) EXPECT_EQ(c.prototype->GetTypeName(), c.type_name);
}

void ExpectEmptyMessagesRoundTrip(const std::vector<TypeCase>& cases) {
  for (const TypeCase& c : cases) {
    std::unique_ptr<MessageLite> fresh(c.prototype->New());
    EXPECT_EQ(fresh->SerializeAsString(), "") << c.type_name;
    std::unique_ptr<MessageLite> parsed = ParseAs(*c.prototype, "");
    // A null result ends the whole function here, before the dereference below.
    ASSERT_TRUE(parsed) << c.type_name;
    EXPECT_EQ(parsed->SerializeAsString(), "") << c.type_name;
    EXPECT_TRUE(parsed->IsInitialized()) << c.type_name;
  }
}

void ExpectMalformedInputRefused(const std::vector<TypeCase>& cases) {
  // A tag is the field number times eight plus the wire type: 0x08 is field 1 as a varint, 0x0D
  // field 1 as fixed32, 0x0C field 1 as an end-group.
  const struct {
    const char* what;
    const char* hex;
  } kInputs[] = {
      {"truncated varint field", "08"},
      {"truncated fixed64 field", "11 00 00 00"},
      {"truncated fixed32 field", "0D FF FF"},
      {"length past the end", "0A 05 61 62"},
      {"length far past the end", "0A FF FF FF FF 0F 61"},
      {"11-byte varint", "08 FF FF FF FF FF FF FF FF FF FF 01"},
      {"11-byte tag", "FF FF FF FF FF FF FF FF FF FF 01 00"},
      {"field number 0", "00 01"},
      {"end-group tag without a start", "0C"},
      {"end-group tag after a field", "08 01 0C"},
      {"wire type 6", "0E 00"},
      {"wire type 7", "0F 00"},
      {"length near 2 GiB over a short input", "0A F0 FF FF FF 07 61"},
  };
  for (const TypeCase& c : cases) {
    for (const auto& input : kInputs) {
      EXPECT_FALSE(ParseAs(*c.prototype, HexToBytes(input.hex)))
          << c.type_name << ": " << input.what;
    }
  }
}

void ExpectEnumCases(const std::vector<EnumCase>& cases) {
  for (const EnumCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string input = VarintField(c.field_number, c.value);
    std::unique_ptr<MessageLite> message = ParseAs(*c.prototype, input);
    ASSERT_TRUE(message);
    EXPECT_EQ(c.has(*message), c.accepted);
    EXPECT_EQ(c.get(*message), c.accepted ? c.value : c.reads);
    // Holds for refused values too, because unknown fields are written back on serialization.
    EXPECT_EQ(BytesToHex(message->SerializeAsString()), BytesToHex(input));
    DecodeRawResult raw = DecodeRaw(message->SerializeAsString());
    ASSERT_TRUE(raw.ok) << raw.error;
    // Raw decoding knows no sign, so a value of -1 is expected as 18446744073709551615.
    EXPECT_EQ(raw.text, std::to_string(c.field_number) + ": " +
                            std::to_string(static_cast<uint64_t>(c.value)) + "\n");
  }
}

}  // namespace schema_testing
}  // namespace vocari
