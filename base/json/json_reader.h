// Parses JSON text (RFC 8259) into a Value tree. Plain functions; any thread.
//
// Strict: one value, optionally surrounded by white space (a UTF-8 byte-order mark at
// the start is skipped); no comments, no trailing commas (see json_comment_strip.h for
// texts that have them); strings of well-formed UTF-8 only. Numbers written without
// fraction or exponent that fit int64_t become integers; every other number becomes a
// double ("1.0" and 1e2 are doubles, and so is 18446744073709551615). A number too
// large for a double is an error. For duplicate names in an object the last one wins.
// Nesting deeper than |max_depth| arrays and objects is refused, so hostile input
// cannot exhaust the stack or memory through depth.
#ifndef BASE_JSON_JSON_READER_H_
#define BASE_JSON_JSON_READER_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/values.h"

namespace base {

class JSONReader {
 public:
  static constexpr int kDefaultMaxDepth = 100;

  struct ValueWithError {
    std::optional<Value> value;  // Set on success.
    std::string error_message;   // Set on failure; for logs, not to be parsed.
  };

  static std::optional<Value> Read(std::string_view json, int max_depth = kDefaultMaxDepth);
  static ValueWithError ReadAndReturnValueWithError(std::string_view json,
                                                    int max_depth = kDefaultMaxDepth);

  JSONReader() = delete;
};

}  // namespace base

#endif  // BASE_JSON_JSON_READER_H_
