/*
 * Runs the typed-value readers and writers over small hand-built lists and compares the outcome as
 * text or bytes. Each reader has a small wrapper that turns its result into a string, so one table
 * can show side by side how they differ on the same list. The remaining tests cover the keyed
 * entry, packing, entry order on the wire and the merge of module params. Error lines are checked
 * through a log capture that must exist before the call under test.
 */
#include "shared/proto/typed_value.h"

#include <string>
#include <vector>

#include "base/test/scoped_log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "shared/proto/client_input.pb.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/conversation_params.pb.h"
#include "shared/proto/protobuf.pb.h"
#include "shared/proto/text_input.pb.h"

namespace vocari {
namespace {

using api::client_input::TextInputParam;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kKey[] = "vcri.test.params";
constexpr char kType[] = "vocari.api.client_input.TextInputParam";
// A length that runs past the end: never parses.
constexpr char kBadBytes[] = "\x0a\x05" "ab";

// Bytes("") is not the same as no bytes: the query is set, so it serializes as a present field of
// length zero.
std::string Bytes(const std::string& query) {
  TextInputParam param;
  param.set_query(query);
  return param.SerializeAsString();
}

// One hand-built entry; absent fields stay absent.
struct Entry {
  // The flags decide what MakeList writes. With has_value false, type_name and bytes are ignored.
  bool has_key = true;
  std::string key = kKey;
  bool has_value = true;
  std::string type_name = kType;
  std::string bytes;
};

// The type name can be overridden to build near misses, while the key is fixed to kKey.
Entry Full(const std::string& bytes, const std::string& type_name = kType) {
  return {true, kKey, true, type_name, bytes};
}
Entry KeyOnly() { return {true, kKey, false, "", ""}; }

api::ConversationParams MakeList(const std::vector<Entry>& entries) {
  api::ConversationParams list;
  for (const Entry& e : entries) {
    api::ProtobufMapEntry* entry = list.add_entries();
    if (e.has_key) entry->set_key(e.key);
    if (e.has_value) {
      // Both inner fields are set even when the strings are empty, so an empty value differs from
      // the absent one KeyOnly gives.
      entry->mutable_value()->set_type_name(e.type_name);
      entry->mutable_value()->set_value(e.bytes);
    }
  }
  return list;
}

// Each reader's answer as text: "=<query>" when it found a value, "absent" otherwise.
std::string Answer(bool found, const TextInputParam& param) {
  // The leading "=" separates a value found with an empty query ("=") from no value at all
  // ("absent").
  return found ? "=" + param.query() : "absent";
}

std::string Lookup(const api::ConversationParams& list) {
  TextInputParam param;
  // Old content also has to vanish on success: empty bytes of the right type must read as "=", not
  // "=stale".
  param.set_query("stale");
  bool found = GetProtobufMapValue(list, kKey, &param);
  // A failed lookup leaves nothing behind.
  if (!found) {
    EXPECT_FALSE(param.has_query());
  }
  return Answer(found, param);
}

std::string ActionContext(const api::ConversationParams& list) {
  TextInputParam param;
  std::string bytes;
  // The helper only copies bytes, so the parse happens here. It gets just the first match, so if
  // that one is bad the answer is "absent" even when a good entry follows.
  bool found = GetProtobufMapValueBytes(list.entries(), kKey, kType, &bytes) &&
               param.ParseFromString(bytes);
  return Answer(found, param);
}

// Stands for the request-logging reader: the condition is a non-empty text.
std::string FirstAccepted(const api::ConversationParams& list) {
  TextInputParam param;
  bool found = FindFirstProtobufMapValue(
      list.entries(), kKey, &param, [](const google::protobuf::MessageLite& parsed) {
        // The cast holds because the reader passes |param| itself, filled with the current parse.
        return !static_cast<const TextInputParam&>(parsed).query().empty();
      });
  return Answer(found, param);
}

std::string LastParsed(const api::ConversationParams& list) {
  TextInputParam param;
  // Answer takes |param| by reference and reads it in its body, after the lookup has run, so the
  // order in which the two arguments are evaluated does not matter.
  return Answer(GetLastProtobufMapValue(list.entries(), kKey, &param), param);
}

std::string Every(const api::ConversationParams& list) {
  TextInputParam param;
  std::string all;
  // Queries are joined in visiting order, so A then B reads "=A=B". The count decides "absent",
  // because a visited empty query still adds "=".
  int count = ForEachProtobufMapValue(list.entries(), kKey, &param,
                                      [&](const google::protobuf::MessageLite& parsed) {
                                        all += "=" + static_cast<const TextInputParam&>(
                                                         parsed)
                                                         .query();
                                      });
  return count == 0 ? "absent" : all;
}

TEST(TypedValueReaderTest, ReaderTable) {
  // The five answers in a row follow the order of the fields below. Take the row whose first match
  // has an empty query and whose second is B: the first-match readers stop at "=", the conditional
  // one passes on to "=B", the last-parsed one ends at "=B", and the visitor sees both, giving
  // "==B".
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    const char* lookup;
    const char* action_context;
    const char* first_accepted;
    const char* last_parsed;
    const char* every;
  } cases[] = {
      {"empty list", {}, "absent", "absent", "absent", "absent", "absent"},
      {"empty bytes, right type", {Full("")}, "=", "=", "absent", "=", "="},
      {"key without value", {KeyOnly()}, "absent", "absent", "absent", "absent", "absent"},
      {"key without value, then a match",
       {KeyOnly(), Full(Bytes("B"))}, "=B", "=B", "=B", "=B", "=B"},
      {"same key and type twice",
       {Full(Bytes("A")), Full(Bytes("B"))}, "=A", "=A", "=A", "=B", "=A=B"},
      {"wrong type first, right type second",
       {Full(Bytes("A"), "vocari.api.client_input.PresetInput"), Full(Bytes("B"))},
       "=B", "=B", "=B", "=B", "=B"},
      {"type name differs in case",
       {Full(Bytes("A"), "vocari.api.client_input.textinputparam")},
       "absent", "absent", "absent", "absent", "absent"},
      {"type name lacks the package", {Full(Bytes("A"), "TextInputParam")},
       "absent", "absent", "absent", "absent", "absent"},
      {"type name with a trailing byte", {Full(Bytes("A"), std::string(kType) + " ")},
       "absent", "absent", "absent", "absent", "absent"},
      {"first match does not parse",
       {Full(kBadBytes), Full(Bytes("B"))}, "absent", "absent", "=B", "=B", "=B"},
      {"last match does not parse",
       {Full(Bytes("A")), Full(kBadBytes)}, "=A", "=A", "=A", "=A", "=A"},
      {"first match refused by the condition",
       {Full(Bytes("")), Full(Bytes("B"))}, "=", "=", "=B", "=B", "==B"},
      {"value without key", {{false, "", true, kType, Bytes("A")}},
       "absent", "absent", "absent", "absent", "absent"},
  };
  // All five readers get the same const list, so no answer can depend on an earlier reader.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const api::ConversationParams list = MakeList(c.entries);
    EXPECT_EQ(Lookup(list), c.lookup);
    EXPECT_EQ(ActionContext(list), c.action_context);
    EXPECT_EQ(FirstAccepted(list), c.first_accepted);
    EXPECT_EQ(LastParsed(list), c.last_parsed);
    EXPECT_EQ(Every(list), c.every);
  }
}

TEST(TypedValueReaderTest, KeyedEntryIgnoresTypeAndIsRewrittenInPlace) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    bool found;
    const char* read_query;
    // Errors expected from the first read, which passes no |parsed|. The second read must log none
    // in any row.
    int error_lines;
    // Keys and the index of the rewritten entry after writing "new".
    size_t size_after;
    int written_index;
  } cases[] = {
      {"absent: appended", {Full(Bytes("A"))}, false, "", 0, 2, 1},
      {"other type name still taken",
       {Full(Bytes("x")), {true, "storybooks", true, "some.Other", Bytes("A")}},
       true, "A", 0, 2, 1},
      {"first of two taken",
       {{true, "storybooks", true, kType, Bytes("A")},
        {true, "storybooks", true, kType, Bytes("B")}},
       true, "A", 0, 2, 0},
      {"bad bytes: error and default",
       {{true, "storybooks", true, kType, kBadBytes}}, true, "", 1, 1, 0},
      {"no value: default", {{true, "storybooks", false, "", ""}}, true, "", 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    api::ConversationParams list = MakeList(c.entries);
    base::test::ScopedLogCapture log;
    TextInputParam param;
    // Must be gone after the read in every row, including the one where the key is missing.
    param.set_query("stale");
    EXPECT_EQ(GetKeyedEntryValue(list.entries(), "storybooks", &param), c.found);
    EXPECT_EQ(param.query(), c.read_query);
    EXPECT_EQ(static_cast<int>(log.MessagesAt(base::LOG_ERROR).size()), c.error_lines);
    // Asked for the parse result, the reader reports it and leaves logging to the caller.
    log.Clear();
    // Starts as true so that the row without the entry shows the reader really writes false.
    bool parsed = true;
    EXPECT_EQ(GetKeyedEntryValue(list.entries(), "storybooks", &param, &parsed), c.found);
    // Only the bad-bytes row expects an error line, so this is true for entries that exist and
    // parse. An entry without a value counts as parsed.
    EXPECT_EQ(parsed, c.found && c.error_lines == 0);
    EXPECT_EQ(param.query(), c.read_query);
    EXPECT_TRUE(log.MessagesAt(base::LOG_ERROR).empty());

    param.set_query("new");
    SetKeyedEntryValue("storybooks", param, list.mutable_entries());
    // Asserted rather than expected, because the next line indexes into the list.
    ASSERT_EQ(static_cast<size_t>(list.entries_size()), c.size_after);
    const api::ProtobufMapEntry& written = list.entries(c.written_index);
    EXPECT_EQ(written.key(), "storybooks");
    // A foreign type name is overwritten too: "some.Other" becomes the type of the message
    // written.
    EXPECT_EQ(written.value().type_name(), kType);
    EXPECT_EQ(written.value().value(), Bytes("new"));
  }
}

TEST(TypedValueWriterTest, PackAppendsAndInputParamMerges) {
  api::ConversationParams list;
  // With no field set it serializes to zero bytes, the case in which a value could be mistaken for
  // absent.
  TextInputParam empty;
  AppendTypedValue(kKey, empty, list.mutable_entries());
  AppendTypedValue(kKey, empty, list.mutable_entries());  // No search: a second entry.
  ASSERT_EQ(list.entries_size(), 2);
  EXPECT_TRUE(list.entries(0).value().has_type_name());
  EXPECT_TRUE(list.entries(0).value().has_value());  // Empty bytes are still present.
  EXPECT_EQ(list.entries(0).value().value(), "");
  EXPECT_EQ(list.entries(0).value().type_name(), kType);

  api::ClientInput input;
  TextInputParam query;
  query.set_query("a");
  AddClientInputParam("text_input_params", query, &input);
  query.set_query("b");
  AddClientInputParam("text_input_params", query, &input);
  // The second call finds the key in the map and reuses its value, unlike AppendTypedValue above.
  ASSERT_EQ(input.params_size(), 1);
  EXPECT_EQ(input.params().at("text_input_params").type_name(), kType);
  // Equal to the second message alone: the merge replaced the bytes of "a".
  EXPECT_EQ(input.params().at("text_input_params").value(), Bytes("b"));
}

TEST(TypedValueWriterTest, EntryOrderSurvivesTheWire) {
  api::ConversationParams list;
  // Unsorted and with "a" twice, so sorting or dropping duplicates would show up in the result.
  for (const char* key : {"z", "a", "m", "a"}) {
    api::ProtobufMapEntry* entry = list.add_entries();
    entry->set_key(key);
    entry->mutable_value()->set_type_name(kType);
  }
  api::ConversationParams parsed;
  ASSERT_TRUE(parsed.ParseFromString(list.SerializeAsString()));
  std::vector<std::string> keys;
  for (const auto& entry : parsed.entries()) keys.push_back(entry.key());
  EXPECT_THAT(keys, ElementsAre("z", "a", "m", "a"));
  EXPECT_EQ(parsed.SerializeAsString(), list.SerializeAsString());
}

TEST(ModuleParamsTest, NoShadowingMerge) {
  api::ConversationDelta delta;
  // Stands in the list before the merge, so its key is already taken when the modules are visited.
  api::ProtobufMapEntry* builder = delta.mutable_conversation_params()->add_entries();
  builder->set_key("vcri.device.capabilities");
  builder->mutable_value()->set_type_name("vocari.api.DeviceCapabilities");
  builder->mutable_value()->set_value("builder");

  // Listed with b_module first, but std::map visits a_module first. That is why "media" keeps the
  // value from a and the one from b is refused.
  std::map<std::string, std::vector<ModuleParam>> params = {
      {"b_module", {{"media", "vocari.api.params.MediaParams", "from b"},
                    {"b_only", "vocari.api.params.B", ""}}},
      {"a_module", {{"", "vocari.api.params.A", "no key"},
                    {"no_type", "", "no type"},
                    {"vcri.device.capabilities", "vocari.api.params.A", "shadow"},
                    {"media", "vocari.api.params.OtherMedia", "from a"}}},
  };
  base::test::ScopedLogCapture log;
  MergeModuleParams(params, &delta);

  std::vector<std::string> got;
  // Joins key, type name and bytes, so one comparison covers content and order. The empty bytes of
  // b_only leave a trailing bar.
  for (const auto& entry : delta.conversation_params().entries())
    got.push_back(entry.key() + "|" + entry.value().type_name() + "|" + entry.value().value());
  EXPECT_THAT(got, ElementsAre("vcri.device.capabilities|vocari.api.DeviceCapabilities|builder",
                               "media|vocari.api.params.OtherMedia|from a",
                               "b_only|vocari.api.params.B|"));
  // Two lines for four dropped params: those with an empty key or an empty type name are skipped
  // without a log line.
  EXPECT_THAT(
      log.MessagesAt(base::LOG_ERROR),
      ElementsAre("Module \"a_module\" tried to shadow param with key "
                  "\"vcri.device.capabilities\", but one already exists.",
                  "Module \"b_module\" tried to shadow param with key \"media\", but one "
                  "already exists."));
  EXPECT_THAT(log.MessagesAt(base::LOG_WARNING), IsEmpty());
}

TEST(ModuleParamsTest, ParamsArePresentEvenWhenNothingIsAdded) {
  api::ConversationDelta delta;
  // The only param has an empty key and is dropped, so nothing but the call itself can make the
  // field present.
  MergeModuleParams({{"m", {{"", "", ""}}}}, &delta);
  EXPECT_TRUE(delta.has_conversation_params());
  EXPECT_EQ(delta.conversation_params().entries_size(), 0);
  // 0x22 is the tag of field 4 with a length prefix (4 << 3 | 2), followed by length 0. The
  // explicit size keeps the trailing zero byte in the string.
  EXPECT_EQ(delta.SerializeAsString(), std::string("\x22\x00", 2));
}

}  // namespace
}  // namespace vocari
