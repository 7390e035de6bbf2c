/*
 * Checks the variables through the two JSON documents their manager produces, one of values and
 * one of types. Variables are created against a local manager, set, and sometimes destroyed, and
 * the resulting text is compared either exactly or after parsing. Further cases cover refused
 * values, the CHECKs that stop the process on a repeated name or a null manager, and dumps made on
 * another thread while variables come and go. In each test the manager is declared before its
 * variables, so it is destroyed after them.
 */
#include "internal/vocari/monitoring/variable_base.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/json/json_reader.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/thread.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "gtest/gtest.h"

namespace vocari_client {
namespace monitoring {
namespace {

std::string Values(MetricsManager* manager) {
  // The starting text is not valid JSON, so a call that reports success without writing its output
  // still fails the comparison.
  std::string out = "unset";
  EXPECT_TRUE(manager->GetVariableValuesJson(&out));
  return out;
}

std::string Types(MetricsManager* manager) {
  std::string out = "unset";
  EXPECT_TRUE(manager->GetVariableTypesJson(&out));
  return out;
}

base::Value Parse(const std::string& text) {
  std::optional<base::Value> value = base::JSONReader::Read(text);
  EXPECT_TRUE(value) << text;
  // A text that does not parse yields an empty value. Two such values would compare equal, but the
  // expectation above has already failed the test.
  return value ? std::move(*value) : base::Value();
}

TEST(MetricsVariablesTest, EmptyRegistryGivesEmptyDictionaries) {
  MetricsManager manager;
  EXPECT_EQ(Values(&manager), "{}");
  EXPECT_EQ(Types(&manager), "{}");
}

TEST(MetricsVariablesTest, DottedNameNests) {
  MetricsManager manager;
  auto variable = StringVariable::Create(&manager, "a.b");
  ASSERT_TRUE(variable->Set("x"));
  // The dot splits the name into nested keys, so "a.b" becomes key "b" inside a dictionary under
  // "a".
  EXPECT_EQ(Values(&manager), R"({"a":{"b":"x"}})");
  EXPECT_EQ(Types(&manager), R"({"a":{"b":{"type":"string"}}})");
}

TEST(MetricsVariablesTest, IntegerTypeDocument) {
  MetricsManager manager;
  auto count = IntegerVariable::Create(&manager, "Hotword count");
  EXPECT_EQ(count->Get(), 0);
  // A space does not split a name: "Hotword count" stays one key.
  EXPECT_EQ(Types(&manager), R"({"Hotword count":{"type":"integer"}})");
  ASSERT_TRUE(count->Set(3));
  EXPECT_EQ(Values(&manager), R"({"Hotword count":3})");
}

TEST(MetricsVariablesTest, DocumentsForSetsOfNames) {
  struct Case {
    // Names are listed in order of creation. The first two cases create the longer name first, so
    // they also show that creation order does not decide a collision: "a" sorts before "a.b", so
    // "a" is listed and "a.b" is left out.
    std::vector<std::pair<std::string, std::string>> variables;  // name, value
    const char* values;                                           // Compared parsed.
  } cases[] = {
      // Byte order of names decides which of two colliding names is listed.
      {{{"a.b", "2"}, {"a", "1"}}, R"({"a":"1"})"},
      {{{"a.b.c", "3"}, {"a.b", "2"}}, R"({"a":{"b":"2"}})"},
      {{{"x.y", "1"}, {"x.z", "2"}, {"w", "0"}}, R"({"w":"0","x":{"y":"1","z":"2"}})"},
      // Empty parts neither throw nor crash; they are keys like any other.
      {{{"a..b", "1"}, {".c", "2"}, {"d.", "3"}},
       R"({"":{"c":"2"},"a":{"":{"b":"1"}},"d":{"":"3"}})"},
      {{{"Latest Event", "Idle"}}, R"({"Latest Event":"Idle"})"},
  };
  for (const Case& c : cases) {
    MetricsManager manager;
    // Holds the variables until the dump has been taken; a variable destroyed earlier would drop
    // out of the document.
    std::vector<std::unique_ptr<StringVariable>> owned;
    for (const auto& [name, value] : c.variables) {
      owned.push_back(StringVariable::Create(&manager, name));
      owned.back()->Set(value);
    }
    EXPECT_EQ(Parse(Values(&manager)), Parse(c.values)) << c.values;
  }
}

TEST(MetricsVariablesTest, DestroyedVariableDisappearsAndItsNameIsFreeAgain) {
  MetricsManager manager;
  auto keep = StringVariable::Create(&manager, "Signed In");
  auto gone = IntegerVariable::Create(&manager, "User count");
  gone.reset();
  EXPECT_EQ(Values(&manager), R"({"Signed In":""})");
  EXPECT_EQ(Types(&manager), R"({"Signed In":{"type":"string"}})");

  // The name comes back with another type, so nothing of the destroyed integer variable may remain
  // in the registry.
  auto again = StringVariable::Create(&manager, "User count");
  again->Set("two");
  EXPECT_EQ(Values(&manager), R"({"Signed In":"","User count":"two"})");
}

TEST(MetricsVariablesTest, ValidationRefusalKeepsTheOldValue) {
  class NonNegative : public IntegerVariable {
   public:
    // These subclasses bypass Create, so they register themselves as the last step of their
    // constructor. The inherited destructor unregisters them.
    explicit NonNegative(MetricsManager* manager) : IntegerVariable(manager, "n") { Register(); }

   protected:
    bool Validate(int32_t value) const override { return value >= 0; }
  };
  class NoSpaces : public StringVariable {
   public:
    explicit NoSpaces(MetricsManager* manager) : StringVariable(manager, "s") { Register(); }

   protected:
    bool Validate(const std::string& value) const override {
      return value.find(' ') == std::string::npos;
    }
  };
  MetricsManager manager;
  NonNegative n(&manager);
  NoSpaces s(&manager);
  EXPECT_TRUE(n.Set(5));
  // The refused -1 must leave the earlier 5 in place, both for Get and in the JSON document below.
  EXPECT_FALSE(n.Set(-1));
  EXPECT_EQ(n.Get(), 5);
  EXPECT_TRUE(s.Set("ok"));
  EXPECT_FALSE(s.Set("not ok"));
  EXPECT_EQ(s.Get(), "ok");
  EXPECT_EQ(Values(&manager), R"({"n":5,"s":"ok"})");
}

TEST(MetricsVariablesDeathTest, SecondVariableOfOneNameDies) {
  MetricsManager manager;
  auto first = StringVariable::Create(&manager, "Pipeline state");
  // The pattern covers the text of the failed condition as well as the message, with the
  // parentheses escaped because it is a regular expression. The death happens in a child process,
  // so the first variable is still registered here for the next check.
  EXPECT_DEATH(StringVariable::Create(&manager, "Pipeline state"),
               "!base::ContainsKey\\(variables_, name\\).*Variable already exists: "
               "Pipeline state");
  // Uniqueness goes by name alone: a variable of another type collides too.
  EXPECT_DEATH(IntegerVariable::Create(&manager, "Pipeline state"),
               "Variable already exists: Pipeline state");
}

TEST(MetricsVariablesDeathTest, NullManagerDies) {
  EXPECT_DEATH(StringVariable::Create(nullptr, "x"), "metrics_manager_");
}

// Variables come and go on one thread while another dumps the documents: a dump
// never sees a variable that is half built or half destroyed.
TEST(MetricsVariablesTest, DumpsWhileVariablesComeAndGo) {
  MetricsManager manager;
  base::Thread dumper("Dumper");
  ASSERT_TRUE(dumper.Start());
  std::atomic<bool> stop{false};
  base::WaitableEvent done;
  dumper.task_runner()->PostTask(
      FROM_HERE, base::BindOnce(
                     [](MetricsManager* manager, std::atomic<bool>* stop,
                        base::WaitableEvent* done) {
                       // The results are not looked at, since their content depends on timing.
                       // What counts is that reading the registry and the values overlaps with
                       // registration and removal.
                       std::string out;
                       while (!stop->load()) {
                         manager->GetVariableValuesJson(&out);
                         manager->GetVariableTypesJson(&out);
                       }
                       done->Signal();
                     },
                     &manager, &stop, &done));
  for (int i = 0; i < 500; ++i) {
    // Cycles through "s.0" to "s.6"; round 8 uses "s.1" again. Both variables die at the end of
    // each round, which frees their names before the next one needs them.
    auto s = StringVariable::Create(&manager, "s." + std::to_string(i % 7));
    auto n = IntegerVariable::Create(&manager, "n");
    s->Set("v");
    n->Set(i);
  }
  stop.store(true);
  // Waits until the dumper has left its loop, so the final dump runs alone and finds an empty
  // registry.
  ASSERT_TRUE(done.TimedWait(base::TimeDelta::FromSeconds(10)));
  EXPECT_EQ(Values(&manager), "{}");
}

}  // namespace
}  // namespace monitoring
}  // namespace vocari_client
