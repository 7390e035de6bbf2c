// GoogleTest checks shared by the schema tests: pinned wire bytes read back by
// `protoc --decode_raw`, and the checks every message of a schema group must pass
// (full type name, empty round trip, malformed input refused).
#ifndef SHARED_PROTO_TESTING_SCHEMA_CHECKS_H_
#define SHARED_PROTO_TESTING_SCHEMA_CHECKS_H_

#include <string>
#include <vector>

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace vocari {
namespace schema_testing {

// A message type of a schema group and the full type name it must report.
struct TypeCase {
  const google::protobuf::MessageLite* prototype;
  const char* type_name;
};

// Expects |bytes| to equal the pinned |hex| and `protoc --decode_raw` to read them as
// |decoded|.
void ExpectWire(const std::string& bytes, const std::string& hex,
                const std::string& decoded);

// Every case reports its type name.
void ExpectFullTypeNames(const std::vector<TypeCase>& cases);

// A fresh message of every case is 0 bytes, and empty input parses back to an
// initialized message that is again 0 bytes.
void ExpectEmptyMessagesRoundTrip(const std::vector<TypeCase>& cases);

// Every case refuses truncated fields, lengths past the end (also one near 2 GiB,
// which must fail without allocating it), 11-byte varints and tags, field number 0,
// a stray end-group tag, and the undefined wire types 6 and 7.
void ExpectMalformedInputRefused(const std::vector<TypeCase>& cases);

}  // namespace schema_testing
}  // namespace vocari

#endif  // SHARED_PROTO_TESTING_SCHEMA_CHECKS_H_
