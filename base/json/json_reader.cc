#include "base/json/json_reader.h"

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/logging.h"
#include "base/strings/string_number_conversions.h"

namespace base {

namespace {

using Json = nlohmann::json;

// Builds the Value tree directly from nlohmann's event stream: no intermediate
// nlohmann tree, and the depth check stops the parse as soon as the limit is passed.
class ValueBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit ValueBuilder(int max_depth) : max_depth_(max_depth) {}

  bool null() override { return Put(Value()); }
  bool boolean(bool v) override { return Put(Value(v)); }
  bool number_integer(number_integer_t v) override { return Put(Value(static_cast<int64_t>(v))); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Put(Value(static_cast<int64_t>(v)));
    }
    return Put(Value(static_cast<double>(v)));
  }
  bool number_float(number_float_t v, const string_t&) override { return Put(Value(v)); }
  bool string(string_t& v) override { return Put(Value(std::move(v))); }
  bool binary(binary_t&) override {
    // Only the binary formats (CBOR and the like) produce these; JSON text never does.
    error_ = "binary value in JSON text";
    return false;
  }
  bool start_object(std::size_t) override { return Open(Value::Type::DICTIONARY); }
  bool key(string_t& k) override {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Value::Type::LIST); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t,
                   const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  std::optional<Value>& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Value container;
    std::string key;  // Name of the next member, for dictionaries.
  };

  bool Put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (top.container.is_list()) {
      top.container.GetList().push_back(std::move(v));
    } else {
      top.container.SetKey(top.key, std::move(v));
    }
    return true;
  }
  bool Open(Value::Type type) {
    if (static_cast<int>(stack_.size()) >= max_depth_) {
      error_ = "JSON nesting is deeper than the limit of " + NumberToString(max_depth_);
      return false;
    }
    stack_.push_back(Frame{Value(type), std::string()});
    return true;
  }
  bool Close() {
    Value done = std::move(stack_.back().container);
    stack_.pop_back();
    return Put(std::move(done));
  }

  const int max_depth_;
  std::vector<Frame> stack_;
  std::optional<Value> root_;
  std::string error_;
};

}  // namespace

JSONReader::ValueWithError JSONReader::ReadAndReturnValueWithError(std::string_view json,
                                                                   int max_depth) {
  CHECK_GE(max_depth, 0);
  ValueWithError result;
  // The parser takes a NUL byte for the end of the input and would accept the
  // value before it, ignoring everything after. JSON allows NUL nowhere (inside
  // strings it must be escaped), so any NUL is an error.
  if (const size_t nul = json.find('\0'); nul != std::string_view::npos) {
    result.error_message = "syntax error at byte " + NumberToString(nul + 1) +
                           ": unexpected NUL byte; expected end of input";
    return result;
  }
  ValueBuilder builder(max_depth);
  bool ok = false;
  try {
    ok = Json::sax_parse(json.begin(), json.end(), &builder, nlohmann::detail::input_format_t::json,
                         /*strict=*/true);
  } catch (const nlohmann::json::exception& e) {
    // The SAX interface reports parse errors through parse_error(); anything thrown is
    // unexpected, but it must not escape into code that parses outside data.
    result.error_message = e.what();
    return result;
  }
  if (!ok || !builder.root()) {
    result.error_message = builder.error().empty() ? "invalid JSON" : builder.error();
    return result;
  }
  result.value = std::move(builder.root());
  return result;
}

std::optional<Value> JSONReader::Read(std::string_view json, int max_depth) {
  return ReadAndReturnValueWithError(json, max_depth).value;
}

}  // namespace base
