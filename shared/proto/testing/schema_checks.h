// GoogleTest checks shared by the schema tests: pinned wire bytes read back by
// `protoc --decode_raw`, and the checks every message of a schema group must pass
// (full type name, empty round trip, malformed input refused).
#ifndef SHARED_PROTO_TESTING_SCHEMA_CHECKS_H_
#define SHARED_PROTO_TESTING_SCHEMA_CHECKS_H_

#include <cstdint>
#include <functional>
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

// One enum value on the wire: an accepted value is stored; a refused one leaves the
// field absent, reading |reads|, and is kept among the unknown fields. Either way the
// message writes the value back as it came.
struct EnumCase {
  const char* what;
  const google::protobuf::MessageLite* prototype;
  int field_number;
  int64_t value;
  bool accepted;
  std::function<bool(const google::protobuf::MessageLite&)> has;
  std::function<int64_t(const google::protobuf::MessageLite&)> get;
  int64_t reads;
};

// The |has| and |get| members of an EnumCase for |field| of |Type|.
#define SCHEMA_ENUM_FIELD_OF(Type, field)                                              \
  [](const google::protobuf::MessageLite& m) {                                       \
    return static_cast<const Type&>(m).has_##field();                                \
  },                                                                                 \
      [](const google::protobuf::MessageLite& m) -> int64_t {                        \
        return static_cast<const Type&>(m).field();                                  \
      }

void ExpectEnumCases(const std::vector<EnumCase>& cases);

}  // namespace schema_testing
}  // namespace vocari

#endif  // SHARED_PROTO_TESTING_SCHEMA_CHECKS_H_
