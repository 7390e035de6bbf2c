// A JSON-shaped value tree: null, bool, integer, double, string, list and dictionary.
// Integers (64-bit) and doubles stay distinct: 3 and 3.0 are different values, though
// GetDouble() reads either. Dictionary keys are kept in byte order, so walking or
// writing a dictionary always visits its members sorted.
//
// A plain value with value semantics (copies are deep). Not thread-safe: share a tree
// between threads only with a lock or by copying. Asking a value for a type it does not
// hold (GetString() on an integer) is a programming error and stops the process; the
// Find* functions are the checked way to read data from outside.
#ifndef BASE_VALUES_H_
#define BASE_VALUES_H_

#include <cstdint>
#include <iosfwd>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace base {

class Value {
 public:
  enum class Type { NONE = 0, BOOLEAN, INTEGER, DOUBLE, STRING, LIST, DICTIONARY };

  using ListStorage = std::vector<Value>;
  using DictStorage = std::map<std::string, Value, std::less<>>;

  // "null", "boolean", "integer", "double", "string", "list", "dictionary".
  static const char* GetTypeName(Type type);

  Value() = default;  // null
  explicit Value(Type type);
  explicit Value(bool value) : data_(value) {}
  // Any integer type. A value that does not fit int64_t (a large uint64_t) is kept as
  // a double, as the reader does with such numbers.
  template <typename T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  explicit Value(T value) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
      if (value > static_cast<T>(std::numeric_limits<int64_t>::max())) {
        data_ = static_cast<double>(value);
        return;
      }
    }
    data_ = static_cast<int64_t>(value);
  }
  explicit Value(double value) : data_(value) {}
  explicit Value(const char* value);
  explicit Value(std::string_view value) : data_(std::string(value)) {}
  explicit Value(std::string value) : data_(std::move(value)) {}
  explicit Value(ListStorage list) : data_(std::move(list)) {}
  explicit Value(DictStorage dict) : data_(std::move(dict)) {}

  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value() = default;

  Type type() const { return static_cast<Type>(data_.index()); }
  bool is_none() const { return type() == Type::NONE; }
  bool is_bool() const { return type() == Type::BOOLEAN; }
  bool is_int() const { return type() == Type::INTEGER; }
  bool is_double() const { return type() == Type::DOUBLE; }
  bool is_number() const { return is_int() || is_double(); }
  bool is_string() const { return type() == Type::STRING; }
  bool is_list() const { return type() == Type::LIST; }
  bool is_dict() const { return type() == Type::DICTIONARY; }

  bool GetBool() const;
  int64_t GetInt() const;
  // The double, or the integer converted to double.
  double GetDouble() const;
  const std::string& GetString() const;
  std::string& GetString();
  const ListStorage& GetList() const;
  ListStorage& GetList();
  const DictStorage& GetDict() const;
  DictStorage& GetDict();

  // List only: adds |value| at the end.
  void Append(Value value);

  // Dictionary lookups. On a value that is not a dictionary they find nothing.
  const Value* FindKey(std::string_view key) const;
  Value* FindKey(std::string_view key);
  const Value* FindKeyOfType(std::string_view key, Type type) const;
  Value* FindKeyOfType(std::string_view key, Type type);
  std::optional<bool> FindBoolKey(std::string_view key) const;
  std::optional<int64_t> FindIntKey(std::string_view key) const;
  // An integer or a double member, as a double.
  std::optional<double> FindDoubleKey(std::string_view key) const;
  const std::string* FindStringKey(std::string_view key) const;
  const Value* FindListKey(std::string_view key) const;
  Value* FindListKey(std::string_view key);
  const Value* FindDictKey(std::string_view key) const;
  Value* FindDictKey(std::string_view key);

  // Dictionary only: sets (or replaces) the member and returns it.
  Value* SetKey(std::string_view key, Value value);
  Value* SetBoolKey(std::string_view key, bool value);
  Value* SetIntKey(std::string_view key, int64_t value);
  Value* SetDoubleKey(std::string_view key, double value);
  Value* SetStringKey(std::string_view key, std::string_view value);
  // Removes the member; false when there was none.
  bool RemoveKey(std::string_view key);

  // Dotted paths: "a.b.c" names member "c" of dictionary "b" of dictionary "a".
  // FindPath finds nothing when a step is missing or not a dictionary. SetPath creates
  // the missing dictionaries on the way; it returns null and changes nothing when a
  // step exists but is not a dictionary. Dictionary only.
  const Value* FindPath(std::string_view path) const;
  Value* FindPath(std::string_view path);
  Value* SetPath(std::string_view path, Value value);

  bool operator==(const Value& other) const { return data_ == other.data_; }
  bool operator!=(const Value& other) const { return !(*this == other); }

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, ListStorage, DictStorage>
      data_;
};

// Prints the value's compact JSON text, for test failure messages and logs.
std::ostream& operator<<(std::ostream& out, const Value& value);
std::ostream& operator<<(std::ostream& out, Value::Type type);

}  // namespace base

#endif  // BASE_VALUES_H_
