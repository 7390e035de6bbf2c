// Helpers for tests of generated schema messages: hex text to bytes and back,
// deterministic serialization, and an independent reading of wire bytes by the
// configure-time `protoc --decode_raw`.
//
// Test-only code. Plain functions without state; any thread may call them. Bad hex
// text written by a test author is a programming error (CHECK).
#ifndef SHARED_PROTO_TESTING_SCHEMA_TEST_UTIL_H_
#define SHARED_PROTO_TESTING_SCHEMA_TEST_UTIL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace vocari {
namespace schema_testing {

// "0A 03 61 62 63" or "0a036162" to bytes; spaces between digit pairs are ignored.
std::string HexToBytes(std::string_view hex);

// Bytes to upper-case hex pairs separated by single spaces ("0A 03 61").
std::string BytesToHex(std::string_view bytes);

// Wire fields for building test input by hand, independent of the generated code.
// Varint: base-128, low group first. VarintField: the tag of |field_number| with
// wire type 0, then |value| as a varint (a negative value takes ten bytes, as an
// int32 or int64 field writes it). LengthDelimitedField: wire type 2, the length,
// then |payload|.
std::string Varint(uint64_t value);
std::string VarintField(int field_number, int64_t value);
std::string LengthDelimitedField(int field_number, std::string_view payload);

// Parses |bytes| into a new message of |prototype|'s type; null when parsing fails.
std::unique_ptr<google::protobuf::MessageLite> ParseAs(
    const google::protobuf::MessageLite& prototype,
    std::string_view bytes);

// Serializes with deterministic output: map entries leave in ascending key order.
std::string SerializeDeterministic(const google::protobuf::MessageLite& message);

// What a protoc run made of its input (`--decode_raw` below). |ok| is false when protoc refused
// the input (then |error| holds its message) or could not be run.
struct DecodeRawResult {
  bool ok = false;
  std::string text;
  std::string error;
};

// Feeds |bytes| to `protoc --decode_raw` and returns its output. The decoder knows
// no schema: it prints varints as unsigned numbers, fixed fields in hex or as
// numbers, and length-delimited fields as nested messages when they parse as one,
// else as quoted strings (so packed runs appear as strings). Bounded to a few
// seconds; a protoc that does not answer in time is killed.
DecodeRawResult DecodeRaw(std::string_view bytes);

// An independent encoder and decoder for a named type: `protoc --encode=TYPE` of
// text-format |text| (the bytes land in |text| of the result) and
// `protoc --decode=TYPE` of |bytes|. |proto_file| is found on protoc's own include
// path (e.g. "google/protobuf/struct.proto"). Same time bound as DecodeRaw.
DecodeRawResult EncodeWithProtoc(const std::string& proto_file, const std::string& type_name,
                                 std::string_view text);
DecodeRawResult DecodeWithProtoc(const std::string& proto_file, const std::string& type_name,
                                 std::string_view bytes);

}  // namespace schema_testing
}  // namespace vocari

#endif  // SHARED_PROTO_TESTING_SCHEMA_TEST_UTIL_H_
