/*
 * Checks the dispatcher through a module runner, the way requests reach it in use, and directly
 * where a return value or a CHECK matters. Handlers write what happens to them into one string log
 * and published events go into a second, so a test can tell "published" from "delivered". The
 * fixture sets a device model and registers the module before each test body; handlers are added
 * by the tests themselves.
 */
#include "internal/vocari/action/ha2/device_action_dispatcher.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/test/scoped_log_capture.h"
#include "internal/vocari/action/testing/module_test_harness.h"
#include "internal/vocari/monitoring/monitoring_event.h"
#include "shared/proto/device_actions_handler_context.pb.h"
#include "shared/proto/device_actions_response_args.pb.h"
#include "shared/proto/vocari_sdk_device_params.pb.h"

namespace vocari_client {
namespace {

using Strings = std::vector<std::string>;
using vocari::api::client_op::DeviceActionsResponseArgs;
using vocari::api::params::DeviceActionsHandlerContext;
using vocari::api::params::VocariSdkDeviceParams;

// Records payloads as "<name>: <payload>" and its own destruction.
class CountingHandler : public DeviceActionHandler {
 public:
  // The log is borrowed and is written to even from the destructor, so it has to outlive the
  // handler.
  CountingHandler(std::string name, Strings* log) : name_(std::move(name)), log_(log) {}
  ~CountingHandler() override { log_->push_back(name_ + " destroyed"); }
  std::string GetHandlerContext() override { return name_ + "-context"; }
  void HandleDeviceAction(const std::string& payload) override {
    log_->push_back(name_ + ": " + payload);
  }

 private:
  const std::string name_;
  Strings* const log_;
};

// Packs the request the way the service sends it: a typed message under the argument name that
// CreateAction looks up.
test::ArgsBuilder ExecuteArgs(const std::string& type, const std::string& payload) {
  DeviceActionsResponseArgs args;
  args.set_action_type(type);
  args.set_device_action_json(payload);
  return test::ArgsBuilder().Add("device_actions_response", args);
}

class DeviceActionDispatcherTest : public testing::Test {
 protected:
  DeviceActionDispatcherTest() : dispatcher_(runner_.metrics()) {
    // This style re-executes the test binary for the dying statement instead of continuing in a
    // plain fork, which matters once other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Flattens an event to "<source> <type> <payload>", so one string comparison covers the
    // publisher name and both fields.
    subscription_ = runner_.metrics()->Subscribe<monitoring::DeviceActionEvent>(
        base::BindRepeating(
            [](Strings* events, const monitoring::DeviceActionEvent& event) {
              events->push_back(event.source_name + " " + event.action_type + " " +
                                event.arguments);
            },
            &events_),
        runner_.runner());
    dispatcher_.SetDeviceModel("model-7", 4);
    runner_.Register(&dispatcher_);
  }

  void Register(const std::string& type, const std::string& name) {
    // A null return means the handler was accepted; a non-null one would be the refused handler
    // coming back.
    EXPECT_FALSE(
        dispatcher_.RegisterHandler(type, std::make_unique<CountingHandler>(name, &log_)));
  }

  // The order of these members matters. The runner supplies the metrics manager that the
  // dispatcher's constructor uses, and the two logs come before the dispatcher because its
  // handlers write to log_ while being destroyed. The subscription comes last and so goes first,
  // before the events_ it writes to.
  test::ModuleRunner runner_;
  Strings log_;
  Strings events_;
  DeviceActionDispatcher dispatcher_;
  std::unique_ptr<monitoring::Subscription> subscription_;
};

TEST_F(DeviceActionDispatcherTest, NameAndDescriptor) {
  EXPECT_EQ(dispatcher_.GetName(), "sdk_actions");
  const std::vector<ActionDescriptor> descriptors = dispatcher_.GetSupportedActions();
  ASSERT_EQ(descriptors.size(), 1u);
  EXPECT_EQ(descriptors[0].action_name, "sdk_actions.EXECUTE");
  EXPECT_EQ(descriptors[0].version, 1);
  EXPECT_EQ(descriptors[0].param_type_name, "");
  EXPECT_FALSE(descriptors[0].supported_execution);
}

TEST_F(DeviceActionDispatcherTest, ContextsListHandlersInTypeOrder) {
  // Registered in reverse of the expected order, so the result shows that the list follows the
  // map's keys ("device_control" before "zz_lights") and not the order of registration.
  Register("zz_lights", "lights");
  Register("device_control", "control");
  const std::vector<ModuleContext> contexts =
      runner_.processor()->GetModuleContexts({"sdk_actions"});
  ASSERT_EQ(contexts.size(), 2u);
  EXPECT_EQ(contexts[0].key, "vcri.vocari.sdk.device.params");
  EXPECT_EQ(contexts[0].type_name, "vocari.api.params.VocariSdkDeviceParams");
  EXPECT_EQ(contexts[1].key, "sdk_actions");
  EXPECT_EQ(contexts[1].type_name, "vocari.api.params.DeviceActionsHandlerContext");

  VocariSdkDeviceParams params;
  ASSERT_TRUE(params.ParseFromString(contexts[0].value));
  EXPECT_EQ(params.device_control_context(), "control-context");
  EXPECT_EQ(params.device_model_id(), "model-7");
  EXPECT_EQ(params.device_model_revision(), 4);
  DeviceActionsHandlerContext handlers;
  ASSERT_TRUE(handlers.ParseFromString(contexts[1].value));
  ASSERT_EQ(handlers.handler_contexts_size(), 2);
  EXPECT_EQ(handlers.handler_contexts(0).action_type(), "device_control");
  EXPECT_EQ(handlers.handler_contexts(0).context(), "control-context");
  EXPECT_EQ(handlers.handler_contexts(1).action_type(), "zz_lights");
  EXPECT_EQ(handlers.handler_contexts(1).context(), "lights-context");
}

TEST_F(DeviceActionDispatcherTest, ContextsWithoutHandlers) {
  // Replaces the fixture's "model-7". Revision 0 is chosen because it equals the numeric default:
  // the presence check below shows that it is still sent explicitly.
  dispatcher_.SetDeviceModel("model-8", 0);
  const std::vector<ModuleContext> contexts = dispatcher_.GetModuleContexts();
  ASSERT_EQ(contexts.size(), 2u);
  VocariSdkDeviceParams params;
  ASSERT_TRUE(params.ParseFromString(contexts[0].value));
  EXPECT_FALSE(params.has_device_control_context());
  EXPECT_EQ(params.device_model_id(), "model-8");
  EXPECT_TRUE(params.has_device_model_revision());
  EXPECT_EQ(params.device_model_revision(), 0);
  EXPECT_EQ(contexts[1].value, "");
}

TEST_F(DeviceActionDispatcherTest, ExecuteHandsTheExactPayloadToTheHandler) {
  Register("device_control", "control");
  Register("lights", "lights");
  // The explicit length is needed because of the embedded NUL, where a plain C string would end.
  // The 0xff byte is not valid UTF-8, so the test also shows that the payload is passed on as
  // bytes, with no text conversion.
  const std::string payload("{\"on\":true}\0\xff tail", 17);
  base::test::ScopedLogCapture log(false);
  EXPECT_EQ(test::Describe(runner_.Run("sdk_actions.EXECUTE", ExecuteArgs("lights", payload))),
            test::Describe(ActionResult{OK, ""}));
  EXPECT_EQ(log_, Strings({"lights: " + payload}));
  EXPECT_EQ(events_, Strings({"DeviceActionDispatcher lights " + payload}));
  EXPECT_TRUE(log.MessagesAt(base::LOG_WARNING).empty());
}

TEST_F(DeviceActionDispatcherTest, UnknownTypeIsPublishedAndUnimplemented) {
  Register("device_control", "control");
  base::test::ScopedLogCapture log(false);
  // Differs from the registered type in the case of one letter, which is enough to miss the map
  // lookup. The event is still expected, since publishing does not depend on finding a handler.
  EXPECT_EQ(test::Describe(runner_.Run("sdk_actions.EXECUTE", ExecuteArgs("Device_control", "x"))),
            test::Describe(ActionResult{UNIMPLEMENTED, ""}));
  EXPECT_EQ(log.CountContaining("No handler found for action_type: Device_control"), 1);
  EXPECT_EQ(events_, Strings({"DeviceActionDispatcher Device_control x"}));
  EXPECT_TRUE(log_.empty());
}

TEST_F(DeviceActionDispatcherTest, UnreadableArgumentsPublishNothing) {
  Register("device_control", "control");
  // Three ways to fail the read: no argument at all, a damaged message and a wrong type name. In
  // the damaged one, 0x0a opens field 1 as length-delimited and 0x20 announces 32 bytes, but 14
  // follow. The literal is split after \x20 because the "d" of "device_control" is a hex digit and
  // would be taken into the escape.
  const test::ArgsBuilder cases[] = {
      test::ArgsBuilder(),
      test::ArgsBuilder().AddRaw("device_actions_response",
                                 "vocari.api.client_op.DeviceActionsResponseArgs",
                                 std::string("\x0a\x20" "device_control", 16)),
      test::ArgsBuilder().AddRaw("device_actions_response", "vocari.api.Other", ""),
  };
  for (const test::ArgsBuilder& args : cases) {
    base::test::ScopedLogCapture log(false);
    EXPECT_EQ(test::Describe(runner_.Run("sdk_actions.EXECUTE", args)),
              test::Describe(ActionResult{UNIMPLEMENTED, ""}));
    EXPECT_EQ(log.CountContaining("Invalid device action arg."), 1);
  }
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(log_.empty());
}

TEST_F(DeviceActionDispatcherTest, SecondHandlerOfATypeIsRefused) {
  Register("device_control", "first");
  base::test::ScopedLogCapture log(false);
  // Held in a variable so that the refused handler stays alive until the reset below; its
  // "destroyed" entry then shows that the caller, not the dispatcher, ended it.
  std::unique_ptr<DeviceActionHandler> refused =
      dispatcher_.RegisterHandler("device_control", std::make_unique<CountingHandler>("second", &log_));
  ASSERT_TRUE(refused);
  EXPECT_EQ(log.MessagesAt(base::LOG_ERROR),
            Strings({"Failed to register handler: action_type \"device_control\" is already "
                     "registered."}));
  refused.reset();
  EXPECT_EQ(log_, Strings({"second destroyed"}));

  // The first handler stays in charge.
  EXPECT_EQ(runner_.Run("sdk_actions.EXECUTE", ExecuteArgs("device_control", "p")).status, OK);
  EXPECT_EQ(log_, Strings({"second destroyed", "first: p"}));
  VocariSdkDeviceParams params;
  ASSERT_TRUE(params.ParseFromString(dispatcher_.GetModuleContexts()[0].value));
  EXPECT_EQ(params.device_control_context(), "first-context");
}

TEST_F(DeviceActionDispatcherTest, HandlersLiveAsLongAsTheDispatcher) {
  // Declared outside the inner scope because the handlers write to it while the dispatcher is
  // being destroyed at the closing brace.
  Strings log;
  {
    DeviceActionDispatcher dispatcher(runner_.metrics());
    EXPECT_FALSE(dispatcher.RegisterHandler("a", std::make_unique<CountingHandler>("a", &log)));
    EXPECT_FALSE(dispatcher.RegisterHandler("b", std::make_unique<CountingHandler>("b", &log)));
    EXPECT_TRUE(log.empty());
  }
  // The order in which the map destroys its elements is not something to rely on, so the entries
  // are sorted before comparing.
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, Strings({"a destroyed", "b destroyed"}));
}

TEST_F(DeviceActionDispatcherTest, ProgrammingErrorsDie) {
  DeviceActionDispatcher without_model(runner_.metrics());
  // The pattern is a regular expression matched against the CHECK's message, hence the escaped
  // parentheses. Each dying statement runs in a child process, so the dispatcher in this process
  // is left unchanged.
  EXPECT_DEATH(without_model.GetModuleContexts(), "!device_model_id_.empty\\(\\)");
  EXPECT_DEATH(dispatcher_.RegisterHandler("x", nullptr), "handler");
}

}  // namespace
}  // namespace vocari_client
