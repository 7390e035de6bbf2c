// Writes a Value tree as JSON text in one fixed form, so that texts other code or a
// peer compares byte for byte come out the same every time:
//   - dictionary members in byte order of their names;
//   - integers as integers; doubles in the shortest text that reads back to the same
//     double, where a double with an integral value below 1e17 in magnitude is
//     written with digits only ("1500", "-0"), and NaN and infinities as null;
//   - strings with '"', '\\' and the control characters escaped ("\b", "\f", "\n",
//     "\r", "\t", others as "\u00XX"), U+2028 and U+2029 as "\u2028" and "\u2029",
//     everything else as UTF-8 bytes. Bytes that are not well-formed UTF-8 are
//     written as U+FFFD, so the text is always valid JSON.
// Plain functions; any thread.
#ifndef BASE_JSON_JSON_WRITER_H_
#define BASE_JSON_JSON_WRITER_H_

#include <string>

namespace base {

class Value;

class JSONWriter {
 public:
  enum Options {
    // Without options the text is compact: no white space at all ({"a":1,"b":[1,2]}).
    // ", " between items and ": " after names ({"a": 1, "b": [1, 2]}): the form of
    // the host event payloads and the configuration texts.
    OPTIONS_SPACED = 1 << 0,
    // One item per line, indented by two spaces per level, ": " after names.
    OPTIONS_PRETTY_PRINT = 1 << 1,
  };

  static std::string Write(const Value& value) { return WriteWithOptions(value, 0); }
  static std::string WriteWithOptions(const Value& value, int options);

  JSONWriter() = delete;
};

}  // namespace base

#endif  // BASE_JSON_JSON_WRITER_H_
