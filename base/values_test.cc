/*
 * Tests how values are constructed, looked up, changed through dotted paths and compared. Several
 * checks compare the JSON text of a whole tree, which is predictable because dictionary keys are
 * kept sorted. The death tests cover access with the wrong type, which ends the process.
 */
#include "base/values.h"

#include <gtest/gtest.h>

#include "base/json/json_writer.h"

namespace base {
namespace {

// The unsigned 2^63 is one more than the largest int64_t, so it must become a double. The literal
// "s" must become a string and not a bool.
TEST(ValuesTest, ConstructorsPickTheRightType) {
  struct Case {
    Value value;
    Value::Type type;
  } cases[] = {
      {Value(), Value::Type::NONE},
      {Value(true), Value::Type::BOOLEAN},
      {Value(1), Value::Type::INTEGER},
      {Value(int64_t{1} << 40), Value::Type::INTEGER},
      {Value(7u), Value::Type::INTEGER},
      {Value(uint64_t{1} << 63), Value::Type::DOUBLE},
      {Value(1.0), Value::Type::DOUBLE},
      {Value("s"), Value::Type::STRING},
      {Value(std::string("s")), Value::Type::STRING},
      {Value(std::string_view("s")), Value::Type::STRING},
      {Value(Value::ListStorage{}), Value::Type::LIST},
      {Value(Value::Type::DICTIONARY), Value::Type::DICTIONARY},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.type(), c.type) << c.value;
  EXPECT_NE(Value(3), Value(3.0));  // Integers and doubles stay apart.
  EXPECT_EQ(Value(3).GetDouble(), 3.0);
}

TEST(ValuesTest, DictionaryAccessorsCheckTypes) {
  Value dict(Value::Type::DICTIONARY);
  dict.SetBoolKey("b", true);
  dict.SetIntKey("i", 5);
  dict.SetDoubleKey("d", 2.5);
  dict.SetStringKey("s", "text");
  // SetKey returns the member stored in the dictionary, so Append changes that list and not a
  // temporary.
  dict.SetKey("l", Value(Value::Type::LIST))->Append(Value(1));
  dict.SetKey("o", Value(Value::Type::DICTIONARY));

  // Comparing the optional itself makes an absent key fail the check instead of being
  // dereferenced.
  EXPECT_EQ(dict.FindBoolKey("b"), true);
  EXPECT_EQ(dict.FindIntKey("i"), 5);
  EXPECT_EQ(dict.FindDoubleKey("d"), 2.5);
  EXPECT_EQ(dict.FindDoubleKey("i"), 5.0);  // Integers read as numbers.
  EXPECT_EQ(*dict.FindStringKey("s"), "text");
  EXPECT_EQ(dict.FindListKey("l")->GetList().size(), 1u);
  EXPECT_TRUE(dict.FindDictKey("o"));

  // Wrong type or absent: nothing found.
  EXPECT_FALSE(dict.FindIntKey("d"));
  EXPECT_FALSE(dict.FindIntKey("s"));
  EXPECT_FALSE(dict.FindBoolKey("i"));
  EXPECT_FALSE(dict.FindStringKey("i"));
  EXPECT_FALSE(dict.FindDoubleKey("s"));
  EXPECT_FALSE(dict.FindListKey("o"));
  EXPECT_FALSE(dict.FindDictKey("l"));
  EXPECT_FALSE(dict.FindKey("missing"));
  EXPECT_FALSE(Value(1).FindKey("i"));  // Not a dictionary.

  dict.SetIntKey("i", 6);  // Replaces.
  EXPECT_EQ(dict.FindIntKey("i"), 6);
  EXPECT_TRUE(dict.RemoveKey("i"));
  EXPECT_FALSE(dict.RemoveKey("i"));
  // Six members were set and "i" is gone; setting "i" twice added only one.
  EXPECT_EQ(dict.GetDict().size(), 5u);

  Value copy = dict;
  copy.FindListKey("l")->Append(Value(2));
  EXPECT_EQ(dict.FindListKey("l")->GetList().size(), 1u);  // Deep copy.
  EXPECT_NE(copy, dict);
}

TEST(ValuesTest, DottedPaths) {
  Value dict(Value::Type::DICTIONARY);
  // The step "a" does not exist yet and is created on the way.
  ASSERT_TRUE(dict.SetPath("a.b", Value("x")));
  EXPECT_EQ(JSONWriter::Write(dict), R"({"a":{"b":"x"}})");
  ASSERT_TRUE(dict.SetPath("a.c.d", Value(1)));
  ASSERT_TRUE(dict.SetPath("top", Value(2)));
  EXPECT_EQ(JSONWriter::Write(dict), R"({"a":{"b":"x","c":{"d":1}},"top":2})");
  EXPECT_EQ(dict.FindPath("a.c.d")->GetInt(), 1);
  EXPECT_EQ(dict.FindPath("a.b")->GetString(), "x");
  // "b" holds a string, and a lookup inside a string finds nothing.
  EXPECT_FALSE(dict.FindPath("a.b.c"));
  EXPECT_FALSE(dict.FindPath("a.missing"));

  // A step that holds something other than a dictionary is not overwritten.
  const std::string before = JSONWriter::Write(dict);
  EXPECT_FALSE(dict.SetPath("a.b.e", Value(3)));
  // Refused at the very first step, because "top" holds an integer.
  EXPECT_FALSE(dict.SetPath("top.x.y", Value(3)));
  EXPECT_EQ(JSONWriter::Write(dict), before);
}

TEST(ValuesDeathTest, WrongTypeAccessIsAProgrammingError) {
  EXPECT_DEATH(Value(1).GetString(), "Check failed");
  EXPECT_DEATH(Value("s").GetInt(), "Check failed");
  // A double is not truncated to an integer; only the opposite conversion exists, in GetDouble.
  EXPECT_DEATH(Value(1.5).GetInt(), "Check failed");
  EXPECT_DEATH(Value().GetList(), "Check failed");
  // The typed setter reaches the type check through SetKey and GetDict.
  EXPECT_DEATH(Value(1).SetIntKey("a", 1), "Check failed");
}

}  // namespace
}  // namespace base
