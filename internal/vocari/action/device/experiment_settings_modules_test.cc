/*
 * Tests the experiment-flag module and the two device-settings modules together, registered with
 * one processor. Flags are checked from the outside, by building the parameters of a request and
 * reading back what it carries. Settings go through a fake delegate that records what it was
 * asked, while a recording manager keeps the replies. Tests that need the fake delegate install it
 * themselves, and the fixture's destructor takes it out again.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "contrib/platform/audio/testing/alsa_test_support.h"
#include "internal/vocari/action/device/device_settings_modules.h"
#include "internal/vocari/action/device/experiment_flag_module.h"
#include "internal/vocari/action/testing/module_test_harness.h"
#include "internal/vocari/config/action_context.h"
#include "internal/vocari/config/vocari_manager_delegate.h"
#include "internal/vocari/config/vocari_server_settings.h"
#include "internal/vocari/controller/testing/test_libvocari_runtime.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/device_args.pb.h"
#include "shared/proto/typed_value.h"
#include "shared/proto/update_experiments_args.pb.h"
#include "speech/audio/base/testing/audio_test_tools.h"

namespace vocari_client {
namespace {

using Strings = std::vector<std::string>;
using vocari::api::client_op::GetDeviceSettingsArgs;
using vocari::api::client_op::GetDeviceSettingsResult;
using vocari::api::client_op::ModifySettingArgs;
using vocari::api::client_op::UpdateExperimentsArgs;

// "name=value" per flag, in name order.
Strings Describe(const google::protobuf::Map<std::string, UpdateExperimentsArgs::ExperimentFlagValue>& flags) {
  // A protobuf map has no defined iteration order, so the entries are sorted first to make the
  // list comparable.
  std::map<std::string, std::string> sorted;
  for (const auto& entry : flags) {
    const auto& value = entry.second;
    std::string text = "unset";
    if (value.has_bool_value()) text = value.bool_value() ? "true" : "false";
    if (value.has_int64_value()) text = std::to_string(value.int64_value());
    // Quotes keep a string apart from other kinds: the text 5 prints as "5" with quotes, the
    // integer without.
    if (value.has_string_value()) text = "\"" + value.string_value() + "\"";
    sorted[entry.first] = text;
  }
  Strings out;
  for (const auto& entry : sorted) out.push_back(entry.first + "=" + entry.second);
  return out;
}

// Executes an action outside the processor and returns what it reported. The callback writes to a
// local variable, so this suits only actions that report before Execute returns; one that stays
// silent yields -1 and "not reported".
ActionResult ExecuteNow(Action* action) {
  ActionResult out{-1, "not reported"};
  action->Execute(
      base::BindRepeating([](ActionResult* out, const ActionResult& r) { *out = r; }, &out));
  return out;
}

// Setting "A" and "Z" are on (any non-zero answer); records what it is asked.
class FakeDelegate : public DefaultVocariManagerDelegate {
 public:
  // Records the name before answering, duplicates included. The -4 for "Z" checks that the module
  // tests for non-zero and not for 1 or for a positive value.
  int32_t GetDeviceSetting(const std::string& setting_name) override {
    asked.push_back(setting_name);
    if (setting_name == "A") return 1;
    if (setting_name == "Z") return -4;
    return 0;
  }
  // Returns a failure on purpose: a distinctive status and message prove that the module passes
  // the delegate's result through unchanged.
  ActionResult ModifySettings(const std::string& serialized_args) override {
    modified.push_back(serialized_args);
    return ActionResult{INTERNAL_ERROR, "host says no"};
  }
  Strings asked;
  Strings modified;
};

class ExperimentSettingsModulesTest : public testing::Test {
 protected:
  // The platform object takes its path from dir_, which is declared before it and so already
  // exists.
  ExperimentSettingsModulesTest() : platform_(dir_.path() + "/") {
    runtime_.SetFileProvider(&platform_);
    runtime_.SetMetricsManager(runner_.metrics());
    runtime_.SetVocariManagerInternal(&manager_internal_);
    // Built only after the file provider and the metrics manager are on the runtime it receives;
    // keep the setters above this line.
    settings_ = std::make_unique<VocariServerSettings>(&runtime_, runner_.runner());
    experiment_flags_ = std::make_unique<ExperimentFlagModule>(settings_.get());
    runner_.Register(experiment_flags_.get());
    runner_.Register(&get_settings_);
    runner_.Register(&modify_setting_);
  }
  // delegate_ is the last member and is destroyed first, while runtime_ still exists. Resetting
  // the pointer here keeps the runtime from holding a dangling one.
  ~ExperimentSettingsModulesTest() override { runtime_.SetVocariManagerDelegate(nullptr); }

  // The flags a request built now carries under "experiment_flag".
  Strings RequestFlags() {
    vocari::api::ConversationDelta delta;
    // Takes the processor's route instead of asking the module directly, so it also covers
    // registration and the packing into the request.
    runner_.processor()->AddModuleParams(&delta);
    UpdateExperimentsArgs carried;
    // EXPECT and not ASSERT, because ASSERT macros need a function that returns void. If the key
    // is missing, the failure is recorded and an empty list comes back.
    EXPECT_TRUE(vocari::GetProtobufMapValue(delta.conversation_params(), "experiment_flag",
                                            &carried));
    return Describe(carried.experiment_flags());
  }

  test::ModuleRunner runner_;
  speech::audio::test::ScopedTestDir dir_;
  vocari::test::TestPlatformApi platform_;
  test::TestLibvocariRuntime runtime_;
  test::RecordingManagerInternal manager_internal_;
  std::unique_ptr<VocariServerSettings> settings_;
  std::unique_ptr<ExperimentFlagModule> experiment_flags_;
  // These two modules take the runtime's address in their initializers, so runtime_ has to stay
  // declared above them.
  DeviceGetSettingsModule get_settings_{&runtime_};
  DeviceModifySettingModule modify_setting_{&runtime_};
  FakeDelegate delegate_;
};

TEST_F(ExperimentSettingsModulesTest, NamesAndDescriptors) {
  struct Case {
    ActionModule* module;
    std::string name;
    std::string action;
    int32_t version;
  };
  const Case cases[] = {
      {experiment_flags_.get(), "experiment_flag", "configuration.UPDATE_EXPERIMENTS", 1},
      {&get_settings_, "device_get_settings", "device.GET_SETTINGS", 2},
      {&modify_setting_, "device_modify_setting", "device.MODIFY_SETTING", 1},
  };
  // An empty context is enough, since the modules compare the name before they look at arguments.
  std::unique_ptr<ActionContext> context = ActionContext::Builder().Build();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.module->GetName(), c.name);
    const std::vector<ActionDescriptor> descriptors = c.module->GetSupportedActions();
    ASSERT_EQ(descriptors.size(), 1u);
    EXPECT_EQ(descriptors[0].action_name, c.action);
    EXPECT_EQ(descriptors[0].version, c.version);
    EXPECT_EQ(descriptors[0].param_type_name, "");
    EXPECT_FALSE(descriptors[0].supported_execution);
    // Another module's operation is not a failure.
    std::unique_ptr<Action> action = c.module->CreateAction("device.STOP", *context);
    // The module must return an action even for a name it does not serve; the next line would
    // otherwise use a null pointer.
    ASSERT_TRUE(action);
    EXPECT_EQ(test::Describe(ExecuteNow(action.get())),
              test::Describe(ActionResult{IGNORE, "Unsupported action."}));
  }
  EXPECT_TRUE(get_settings_.GetModuleContexts().empty());
  EXPECT_TRUE(modify_setting_.GetModuleContexts().empty());
}

TEST_F(ExperimentSettingsModulesTest, UpdateExperimentsReplacesTheFlags) {
  // Before any update the context is there, with no flags.
  const std::vector<ModuleContext> initial = experiment_flags_->GetModuleContexts();
  ASSERT_EQ(initial.size(), 1u);
  EXPECT_EQ(initial[0].key, "experiment_flag");
  EXPECT_EQ(initial[0].type_name, "vocari.api.client_op.UpdateExperimentsArgs");
  // A message without entries serializes to zero bytes, so the value is empty while key and type
  // name are present.
  EXPECT_EQ(initial[0].value, "");

  // This flag exists only to be missing after the second update, which shows that updates replace
  // the set and do not merge into it.
  UpdateExperimentsArgs first;
  (*first.mutable_experiment_flags())["old"].set_bool_value(true);
  EXPECT_EQ(runner_.Run("configuration.UPDATE_EXPERIMENTS",
                        test::ArgsBuilder().Add("update_experiments_args", first))
                .status,
            IGNORE);
  EXPECT_EQ(RequestFlags(), Strings({"old=true"}));

  // One flag for each value kind plus "d", which is created by indexing and never given a value.
  // The false and the negative number check that such values are not mistaken for absent ones.
  UpdateExperimentsArgs second;
  (*second.mutable_experiment_flags())["a"].set_bool_value(false);
  (*second.mutable_experiment_flags())["b"].set_int64_value(-5);
  (*second.mutable_experiment_flags())["c"].set_string_value("x");
  (*second.mutable_experiment_flags())["d"];
  EXPECT_EQ(test::Describe(runner_.Run("configuration.UPDATE_EXPERIMENTS",
                                       test::ArgsBuilder().Add("update_experiments_args", second))),
            test::Describe(ActionResult{IGNORE, ""}));
  const Strings expected = {"a=false", "b=-5", "c=\"x\"", "d=unset"};
  EXPECT_EQ(RequestFlags(), expected);
  // Looks at the stored map itself: four entries, so the flag without a value is kept, and "old"
  // is gone.
  EXPECT_EQ(settings_->GetSettings().size(), 4u);
  EXPECT_EQ(settings_->GetSettings().count("old"), 0u);
  // Kept in memory only.
  EXPECT_EQ(runtime_.settings_updates, 0);

  // An empty update drops every flag.
  EXPECT_EQ(runner_.Run("configuration.UPDATE_EXPERIMENTS",
                        test::ArgsBuilder().Add("update_experiments_args", UpdateExperimentsArgs()))
                .status,
            IGNORE);
  // An update that carries no flags is valid and clears them; it is different from missing
  // arguments, which are rejected and change nothing.
  EXPECT_TRUE(RequestFlags().empty());
}

TEST_F(ExperimentSettingsModulesTest, GetSettingsAsksTheDelegateAndReplies) {
  runtime_.SetVocariManagerDelegate(&delegate_);
  struct Case {
    Strings names;
    Strings expected;  // "name answer availability", in name order.
  };
  // Each expected string is name, answer and availability as numbers: "A 1 3" is on with
  // AVAILABILITY_YES, "B 0 1" is off with AVAILABILITY_NO. An empty request still gets a reply,
  // and the repeated "Z" collapses into one entry.
  const Case cases[] = {
      {{"A", "B"}, {"A 1 3", "B 0 1"}},
      {{}, {}},
      {{"Z", "B", "Z"}, {"B 0 1", "Z 1 3"}},
  };
  int32_t interaction_id = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.names));
    GetDeviceSettingsArgs args;
    for (const std::string& name : c.names) args.add_field_1(name);
    delegate_.asked.clear();
    // Replies pile up over the rows, so the count is taken before the run and must grow by exactly
    // one.
    const size_t sent_before = manager_internal_.replies().size();
    // A new id per row, 31 for the first, ties each reply to its own request; a stale reply from
    // an earlier row would carry the wrong number.
    ++interaction_id;
    EXPECT_EQ(test::Describe(runner_.Run("device.GET_SETTINGS",
                                         test::ArgsBuilder().Add("get_device_settings_args", args),
                                         interaction_id)),
              test::Describe(ActionResult{IGNORE, ""}));
    // Compared with the names as requested, in order and with repeats, so the third row expects
    // three questions for two distinct settings.
    EXPECT_EQ(delegate_.asked, c.names);

    const std::vector<test::SentReply> replies = manager_internal_.replies();
    ASSERT_EQ(replies.size(), sent_before + 1);
    const test::SentReply& reply = replies.back();
    EXPECT_EQ(reply.description, "get_settings_result");
    EXPECT_FALSE(reply.user_initiated);
    EXPECT_FALSE(reply.had_done);
    ASSERT_TRUE(reply.is_result);
    EXPECT_EQ(reply.reply_to, interaction_id);
    EXPECT_EQ(reply.code, 0);
    GetDeviceSettingsResult result;
    ASSERT_TRUE(reply.ReadResult("get_device_settings_result", &result));
    std::map<std::string, std::string> sorted;
    for (const auto& entry : result.setting_infos()) {
      // Presence is checked apart from the value, because an answer of false has to be sent
      // explicitly and would otherwise look the same as an unset field.
      EXPECT_TRUE(entry.second.has_answer());
      EXPECT_TRUE(entry.second.has_availability());
      sorted[entry.first] = std::to_string(entry.second.answer()) + " " +
                            std::to_string(entry.second.availability());
    }
    Strings described;
    for (const auto& entry : sorted) described.push_back(entry.first + " " + entry.second);
    EXPECT_EQ(described, c.expected);
  }
}

TEST_F(ExperimentSettingsModulesTest, GetSettingsAsksWhileTheActionIsCreated) {
  runtime_.SetVocariManagerDelegate(&delegate_);
  GetDeviceSettingsArgs args;
  args.add_field_1("A");
  std::unique_ptr<ActionContext> context =
      ActionContext::Builder().AddArg("get_device_settings_args", args).SetInteractionId(3).Build();
  // Creates the action without the processor, so that creation and execution can be observed as
  // two separate steps.
  std::unique_ptr<Action> action = get_settings_.CreateAction("device.GET_SETTINGS", *context);
  ASSERT_TRUE(action);
  // The question has already been asked at this point, yet no reply exists; the reply appears only
  // once ExecuteNow has run the action.
  EXPECT_EQ(delegate_.asked, Strings({"A"}));
  EXPECT_TRUE(manager_internal_.replies().empty());
  EXPECT_EQ(ExecuteNow(action.get()).status, IGNORE);
  EXPECT_EQ(manager_internal_.replies().size(), 1u);
}

TEST_F(ExperimentSettingsModulesTest, ModifySettingEndsWithTheDelegatesResult) {
  ModifySettingArgs args;
  args.set_field_1("volume");
  args.set_field_3(0.25);
  const test::ArgsBuilder builder = test::ArgsBuilder().Add("modify_setting_args", args);

  // The registry's default delegate serves no settings.
  EXPECT_EQ(test::Describe(runner_.Run("device.MODIFY_SETTING", builder)),
            test::Describe(ActionResult{UNIMPLEMENTED, "modify_settings not implemented"}));

  // Swapping the delegate after the modules were built works because they fetch it from the
  // runtime for each operation.
  runtime_.SetVocariManagerDelegate(&delegate_);
  EXPECT_EQ(test::Describe(runner_.Run("device.MODIFY_SETTING", builder)),
            test::Describe(ActionResult{INTERNAL_ERROR, "host says no"}));
  // Exactly one entry: the first run went to the default delegate and left no trace in this one.
  ASSERT_EQ(delegate_.modified.size(), 1u);
  // The module parses the arguments and serializes them again, so equal bytes show that both
  // fields survived the round trip.
  EXPECT_EQ(delegate_.modified[0], args.SerializeAsString());
  EXPECT_TRUE(manager_internal_.replies().empty());
}

TEST_F(ExperimentSettingsModulesTest, UnreadableArguments) {
  runtime_.SetVocariManagerDelegate(&delegate_);
  const std::string kGarbage("\x0a\x7f\x01\x02", 4);
  struct Case {
    std::string action;
    std::string key;
    std::string type_name;
    std::string message;
  };
  const Case cases[] = {
      {"configuration.UPDATE_EXPERIMENTS", "update_experiments_args",
       "vocari.api.client_op.UpdateExperimentsArgs", "Missing update experiments args key"},
      {"device.GET_SETTINGS", "get_device_settings_args",
       "vocari.api.client_op.GetDeviceSettingsArgs", "Missing get settings args key"},
      {"device.MODIFY_SETTING", "modify_setting_args", "vocari.api.client_op.ModifySettingArgs",
       "Missing modify setting args key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    // Four ways to be unreadable: no argument at all, bytes that do not parse under the right key
    // and type, the right key with another type name, and the right type under a key with an extra
    // "s". All four give the same message for an operation.
    const test::ArgsBuilder variants[] = {
        test::ArgsBuilder(),
        test::ArgsBuilder().AddRaw(c.key, c.type_name, kGarbage),
        test::ArgsBuilder().AddRaw(c.key, "vocari.api.client_op.Other", ""),
        test::ArgsBuilder().AddRaw(c.key + "s", c.type_name, ""),
    };
    for (const test::ArgsBuilder& args : variants) {
      EXPECT_EQ(test::Describe(runner_.Run(c.action, args)),
                test::Describe(ActionResult{INVALID_ARGUMENT, c.message}));
    }
  }
  // Checked after all rows: rejected arguments reach neither the delegate nor the reply channel,
  // and the flags stay empty.
  EXPECT_TRUE(delegate_.asked.empty());
  EXPECT_TRUE(delegate_.modified.empty());
  EXPECT_TRUE(manager_internal_.replies().empty());
  EXPECT_TRUE(settings_->GetSettings().empty());
}

}  // namespace
}  // namespace vocari_client
