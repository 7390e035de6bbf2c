/*
 * Implements a JSON-shaped value on top of a variant whose active alternative is the value's type.
 * The Get accessors stop the process on a type mismatch, while the Find functions test the type
 * first and report a mismatch as nothing found. The typed setters and SetPath all store through
 * SetKey, and the path functions walk nested dictionaries one FindKey at a time. Pointers and
 * references handed out point into the tree itself, so they last only as long as the member they
 * refer to.
 */
#include "base/values.h"

#include <ostream>

#include "base/json/json_writer.h"
#include "base/logging.h"

namespace base {

const char* Value::GetTypeName(Type type) {
  switch (type) {
    case Type::NONE:
      return "null";
    case Type::BOOLEAN:
      return "boolean";
    case Type::INTEGER:
      return "integer";
    case Type::DOUBLE:
      return "double";
    case Type::STRING:
      return "string";
    case Type::LIST:
      return "list";
    case Type::DICTIONARY:
      return "dictionary";
  }
  // Reached only when a number that matches no enumerator was cast to Type.
  return "unknown";
}

// Builds the empty or zero value of the type. Each branch must store the alternative whose variant
// index equals the enumerator, because type() is a cast of that index; NONE keeps the default
// monostate.
Value::Value(Type type) {
  switch (type) {
    case Type::NONE:
      break;
    case Type::BOOLEAN:
      data_ = false;
      break;
    case Type::INTEGER:
      data_ = int64_t{0};
      break;
    case Type::DOUBLE:
      data_ = 0.0;
      break;
    case Type::STRING:
      data_ = std::string();
      break;
    case Type::LIST:
      data_ = ListStorage();
      break;
    case Type::DICTIONARY:
      data_ = DictStorage();
      break;
  }
}

// Without this overload a string literal would convert to bool, since that standard conversion
// beats the user-defined ones to string types. The check comes first because building a
// std::string from null is undefined.
Value::Value(const char* value) {
  CHECK(value);
  data_ = std::string(value);
}

bool Value::GetBool() const {
  CHECK(is_bool()) << "Value is " << type();
  return std::get<bool>(data_);
}

int64_t Value::GetInt() const {
  CHECK(is_int()) << "Value is " << type();
  return std::get<int64_t>(data_);
}

double Value::GetDouble() const {
  // Integers beyond 2^53 may be rounded: 9007199254740993 reads as 9007199254740992.
  if (is_int()) return static_cast<double>(std::get<int64_t>(data_));
  CHECK(is_double()) << "Value is " << type();
  return std::get<double>(data_);
}

const std::string& Value::GetString() const {
  CHECK(is_string()) << "Value is " << type();
  return std::get<std::string>(data_);
}

std::string& Value::GetString() {
  CHECK(is_string()) << "Value is " << type();
  return std::get<std::string>(data_);
}

const Value::ListStorage& Value::GetList() const {
  CHECK(is_list()) << "Value is " << type();
  return std::get<ListStorage>(data_);
}

Value::ListStorage& Value::GetList() {
  CHECK(is_list()) << "Value is " << type();
  return std::get<ListStorage>(data_);
}

const Value::DictStorage& Value::GetDict() const {
  CHECK(is_dict()) << "Value is " << type();
  return std::get<DictStorage>(data_);
}

Value::DictStorage& Value::GetDict() {
  CHECK(is_dict()) << "Value is " << type();
  return std::get<DictStorage>(data_);
}

// Growing the vector can move its elements, so pointers to earlier elements may dangle after this
// call.
void Value::Append(Value value) { GetList().push_back(std::move(value)); }

// The map's transparent comparator lets the key be looked up without building a std::string. A
// member holding null is still found: the result is a pointer to a NONE value, not nullptr.
const Value* Value::FindKey(std::string_view key) const {
  if (!is_dict()) return nullptr;
  const DictStorage& dict = std::get<DictStorage>(data_);
  auto it = dict.find(key);
  return it == dict.end() ? nullptr : &it->second;
}

Value* Value::FindKey(std::string_view key) {
  // Casting const away is valid here because this overload runs only on a non-const object.
  return const_cast<Value*>(static_cast<const Value*>(this)->FindKey(key));
}

const Value* Value::FindKeyOfType(std::string_view key, Type type) const {
  const Value* v = FindKey(key);
  return (v && v->type() == type) ? v : nullptr;
}

Value* Value::FindKeyOfType(std::string_view key, Type type) {
  return const_cast<Value*>(static_cast<const Value*>(this)->FindKeyOfType(key, type));
}

std::optional<bool> Value::FindBoolKey(std::string_view key) const {
  const Value* v = FindKeyOfType(key, Type::BOOLEAN);
  return v ? std::optional<bool>(v->GetBool()) : std::nullopt;
}

std::optional<int64_t> Value::FindIntKey(std::string_view key) const {
  const Value* v = FindKeyOfType(key, Type::INTEGER);
  return v ? std::optional<int64_t>(v->GetInt()) : std::nullopt;
}

std::optional<double> Value::FindDoubleKey(std::string_view key) const {
  // Uses FindKey rather than FindKeyOfType because two types are accepted.
  const Value* v = FindKey(key);
  return (v && v->is_number()) ? std::optional<double>(v->GetDouble()) : std::nullopt;
}

const std::string* Value::FindStringKey(std::string_view key) const {
  const Value* v = FindKeyOfType(key, Type::STRING);
  return v ? &v->GetString() : nullptr;
}

const Value* Value::FindListKey(std::string_view key) const {
  return FindKeyOfType(key, Type::LIST);
}
Value* Value::FindListKey(std::string_view key) { return FindKeyOfType(key, Type::LIST); }
const Value* Value::FindDictKey(std::string_view key) const {
  return FindKeyOfType(key, Type::DICTIONARY);
}
Value* Value::FindDictKey(std::string_view key) { return FindKeyOfType(key, Type::DICTIONARY); }

// Replacing assigns into the existing map node, so pointers to that member stay valid and see the
// new value. GetDict stops the process when this value is not a dictionary.
Value* Value::SetKey(std::string_view key, Value value) {
  DictStorage& dict = GetDict();
  auto it = dict.find(key);
  if (it != dict.end()) {
    it->second = std::move(value);
    return &it->second;
  }
  return &dict.emplace(std::string(key), std::move(value)).first->second;
}

Value* Value::SetBoolKey(std::string_view key, bool value) { return SetKey(key, Value(value)); }
Value* Value::SetIntKey(std::string_view key, int64_t value) { return SetKey(key, Value(value)); }
Value* Value::SetDoubleKey(std::string_view key, double value) {
  return SetKey(key, Value(value));
}
Value* Value::SetStringKey(std::string_view key, std::string_view value) {
  return SetKey(key, Value(value));
}

bool Value::RemoveKey(std::string_view key) {
  DictStorage& dict = GetDict();
  auto it = dict.find(key);
  if (it == dict.end()) return false;
  // Destroys the member, so pointers obtained for it earlier dangle.
  dict.erase(it);
  return true;
}

// For "a.b" the first pass looks up "a" and cuts the path to "b"; the second finds no dot, so
// substr takes the whole rest and its result is returned. A key that itself contains a dot cannot
// be reached this way.
const Value* Value::FindPath(std::string_view path) const {
  const Value* current = this;
  while (true) {
    const size_t dot = path.find('.');
    current = current->FindKey(path.substr(0, dot));
    if (!current || dot == std::string_view::npos) return current;
    path.remove_prefix(dot + 1);
  }
}

Value* Value::FindPath(std::string_view path) {
  return const_cast<Value*>(static_cast<const Value*>(this)->FindPath(path));
}

Value* Value::SetPath(std::string_view path, Value value) {
  CHECK(is_dict()) << "SetPath on " << type();
  // Check the whole way first so that a refused path leaves no new dictionaries.
  const Value* probe = this;
  std::string_view rest = path;
  // Stops at the first missing step, since everything below it will be newly created. The last
  // step is not examined: SetPath replaces whatever member is there.
  for (size_t dot; probe && (dot = rest.find('.')) != std::string_view::npos;
       rest.remove_prefix(dot + 1)) {
    const Value* next = probe->FindKey(rest.substr(0, dot));
    // With {"a":{"b":"x"}} and the path "a.b.e", step "b" is a string, so the call ends here
    // before anything is written.
    if (next && !next->is_dict()) return nullptr;
    probe = next;
  }
  Value* current = this;
  size_t dot;
  while ((dot = path.find('.')) != std::string_view::npos) {
    const std::string_view step = path.substr(0, dot);
    Value* next = current->FindKey(step);
    // SetKey returns the stored member, so the walk goes on inside the new dictionary. The first
    // pass ensured that each existing step is a dictionary.
    if (!next) next = current->SetKey(step, Value(Type::DICTIONARY));
    current = next;
    path.remove_prefix(dot + 1);
  }
  return current->SetKey(path, std::move(value));
}

std::ostream& operator<<(std::ostream& out, const Value& value) {
  return out << JSONWriter::Write(value);
}

// Gives the CHECK messages above a readable type, as in "Value is string".
std::ostream& operator<<(std::ostream& out, Value::Type type) {
  return out << Value::GetTypeName(type);
}

}  // namespace base
