/*
 * Turns a Value tree into JSON text by walking it recursively and appending to one string.
 * Containers put brackets, separators and indentation around the recursive calls, while two
 * helpers format doubles and escape strings. Content that JSON cannot carry is replaced rather
 * than reported, so writing has no error result.
 */
#include "base/json/json_writer.h"

#include <charconv>
#include <cmath>

#include "base/strings/string_util.h"
#include "base/values.h"

namespace base {

namespace {

void AppendDouble(double d, std::string* out) {
  // JSON has no spelling for infinity or NaN.
  if (!std::isfinite(d)) {
    out->append("null");
    return;
  }
  char buf[32];
  std::to_chars_result res;
  // Whole numbers below 1e17 are written out in digits: 100000.0 gives "100000", where the plain
  // overload would pick the shorter "1e+05". The bound keeps this form to 17 digits and a sign,
  // well within |buf|. No ".0" is added, so JSONReader reads such a number back as an integer.
  if (d == std::trunc(d) && std::fabs(d) < 1e17) {
    res = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
  } else {
    res = std::to_chars(buf, buf + sizeof(buf), d);
  }
  out->append(buf, res.ptr);
}

void AppendEscapedString(const std::string& s, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Where char is signed, bytes from 0x80 up would be negative without the cast and pass the
    // ASCII test below.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out->append("\\\"");
          break;
        case '\\':
          out->append("\\\\");
          break;
        case '\b':
          out->append("\\b");
          break;
        case '\f':
          out->append("\\f");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        default:
          if (c < 0x20) {
            out->append("\\u00");
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 0xF]);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t len = DecodeUTF8Char(s, i, &cp);
    if (len == 0) {
      out->append("\xEF\xBF\xBD");  // U+FFFD for one bad byte, then resynchronise.
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      // Valid JSON, but line terminators for JavaScript readers of the text.
      out->append(cp == 0x2028 ? "\\u2028" : "\\u2029");
      i += len;
    } else {
      out->append(s, i, len);
      i += len;
    }
  }
  out->push_back('"');
}

class Writer {
 public:
  explicit Writer(int options)
      : spaced_(options & (JSONWriter::OPTIONS_SPACED | JSONWriter::OPTIONS_PRETTY_PRINT)),
        pretty_(options & JSONWriter::OPTIONS_PRETTY_PRINT) {}

  // |depth| is the level of |value| itself, 0 for the root, and serves only for indentation;
  // children are written at depth + 1.
  void Write(const Value& value, int depth) {
    switch (value.type()) {
      case Value::Type::NONE:
        out_.append("null");
        break;
      case Value::Type::BOOLEAN:
        out_.append(value.GetBool() ? "true" : "false");
        break;
      case Value::Type::INTEGER: {
        // The longest int64_t, -9223372036854775808, takes 20 characters.
        char buf[24];
        auto res = std::to_chars(buf, buf + sizeof(buf), value.GetInt());
        out_.append(buf, res.ptr);
        break;
      }
      case Value::Type::DOUBLE:
        AppendDouble(value.GetDouble(), &out_);
        break;
      case Value::Type::STRING:
        AppendEscapedString(value.GetString(), &out_);
        break;
      case Value::Type::LIST: {
        const auto& list = value.GetList();
        out_.push_back('[');
        bool first = true;
        for (const Value& item : list) {
          Separator(first, depth + 1);
          Write(item, depth + 1);
          first = false;
        }
        Close(list.empty(), depth, ']');
        break;
      }
      case Value::Type::DICTIONARY: {
        const auto& dict = value.GetDict();
        out_.push_back('{');
        bool first = true;
        for (const auto& [key, item] : dict) {
          Separator(first, depth + 1);
          AppendEscapedString(key, &out_);
          out_.append(spaced_ ? ": " : ":");
          Write(item, depth + 1);
          first = false;
        }
        Close(dict.empty(), depth, '}');
        break;
      }
    }
  }

  // Moves the text out, so it is called once, after the last Write.
  std::string Take() { return std::move(out_); }

 private:
  void Indent(int depth) {
    out_.push_back('\n');
    out_.append(static_cast<size_t>(depth) * 2, ' ');
  }
  void Separator(bool first, int depth) {
    // Pretty printing also sets spaced_, for the space after the colon, but here a line feed
    // follows the comma and the space is left out.
    if (!first) out_.append(spaced_ && !pretty_ ? ", " : ",");
    if (pretty_) Indent(depth);
  }
  void Close(bool empty, int depth, char bracket) {
    // The bracket returns to the container's own level: a pretty [1] at depth 0 is "[", "  1" and
    // "]" on three lines. An empty container stays "[]" or "{}".
    if (pretty_ && !empty) Indent(depth);
    out_.push_back(bracket);
  }

  const bool spaced_;
  const bool pretty_;
  std::string out_;
};

}  // namespace

std::string JSONWriter::WriteWithOptions(const Value& value, int options) {
  Writer writer(options);
  writer.Write(value, 0);
  return writer.Take();
}

}  // namespace base
