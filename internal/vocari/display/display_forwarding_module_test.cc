/*
 * Exercises the forwarding module and its actions through a real delegate, with a test connection
 * recording what would reach the display. The simpler tests feed operations and params straight
 * into the module and compare its lists as flat strings. The others create actions, execute them
 * in fire or wait mode, and check both the events sent and the results reported to the done
 * callback. Wait mode is completed by sending a request carrying the execution id from the
 * recorded event, and the last test runs the same path through the processor and queue.
 */
#include "internal/vocari/display/display_forwarding_module.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/test/scoped_log_capture.h"
#include "internal/vocari/action/action_processor.h"
#include "internal/vocari/action/action_queue.h"
#include "internal/vocari/config/action_context.h"
#include "internal/vocari/display/conversation_param_types.h"
#include "internal/vocari/display/display_test_support.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "shared/proto/client_op.pb.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/protobuf.pb.h"
#include "shared/proto/response_code.pb.h"

namespace vocari_client {
namespace test {
namespace {

// Builds an operation as the display would list it. A version of 0 leaves the field unset, so the
// reader sees the proto default, which the edge cases expect to be 1. With typed false the
// properties message is absent, which differs from being present with empty strings.
vocari::api::SupportedClientOp Op(const std::string& name, int32_t version,
                                  const std::string& type_name, const std::string& value,
                                  bool typed = true) {
  vocari::api::SupportedClientOp op;
  op.set_client_op_name(name);
  if (version)
    op.set_client_op_version(version);
  if (typed) {
    op.mutable_client_op_properties()->set_type_name(type_name);
    op.mutable_client_op_properties()->set_value(value);
  }
  return op;
}

vocari::api::ProtobufMapEntry Param(const std::string& key, const std::string& type_name,
                                    const std::string& value) {
  vocari::api::ProtobufMapEntry entry;
  entry.set_key(key);
  entry.mutable_value()->set_type_name(type_name);
  entry.mutable_value()->set_value(value);
  return entry;
}

// Flattens descriptors to name:version:type:value; in list order, so one string comparison covers
// both content and position. An operation with version 1 and no typed value reads as ui.HIDE:1::;
// and a set supported_execution flag would add :x.
std::string Describe(const std::vector<ActionDescriptor>& descriptors) {
  std::string out;
  for (const ActionDescriptor& d : descriptors) {
    out += d.action_name + ":" + std::to_string(d.version) + ":" + d.param_type_name + ":" +
           d.param_value + (d.supported_execution ? ":x" : "") + ";";
  }
  return out;
}

std::string Describe(const std::vector<ModuleContext>& contexts) {
  std::string out;
  for (const ModuleContext& c : contexts)
    out += c.key + "=" + c.type_name + "/" + c.value + ";";
  return out;
}

// Pins both the table's content and its order, since CreateAction walks this table and its order
// decides the order of the params in an action.
TEST(ConversationParamTypesTest, KnownKeysInKeyOrder) {
  std::vector<std::string> rows;
  for (const auto& row : GetConversationParamTypes())
    rows.push_back(row.first + "=" + row.second);
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "vcri.focus.params=vocari.api.params.FocusParams",
                      "vcri.request.logging.params=vocari.api.params.RequestLoggingParams"}));
}

// The delegate is created in the constructor because every helper here reaches the module through
// it.
class DisplayForwardingModuleTest : public DisplayDelegateFixture {
 public:
  DisplayForwardingModuleTest() { CreateDelegate(); }
  DisplayForwardingModule* module() { return delegate_->GetForwardingModule(); }

  void SetOps(const std::vector<vocari::api::SupportedClientOp>& ops) {
    google::protobuf::RepeatedPtrField<vocari::api::SupportedClientOp> field;
    for (const auto& op : ops)
      *field.Add() = op;
    module()->SetSupportedClientOps(field);
  }
  void SetParams(const std::vector<vocari::api::ProtobufMapEntry>& params) {
    DisplayRequest::SetConversationParamsRequest request;
    for (const auto& param : params)
      *request.add_params() = param;
    module()->UpdateContexts(request);
  }

  std::unique_ptr<DisplayForwardingAction> Create(const std::string& name,
                                                  const ActionContext& context) {
    std::unique_ptr<Action> action = module()->CreateAction(name, context);
    // The cast is valid because CreateAction always builds a DisplayForwardingAction. Ownership
    // passes from the released pointer straight to the new one.
    return std::unique_ptr<DisplayForwardingAction>(
        static_cast<DisplayForwardingAction*>(action.release()));
  }
  std::unique_ptr<DisplayForwardingAction> Create(const std::string& name) {
    ActionContext::Builder builder;
    return Create(name, *builder.Build());
  }
};

// Each case runs its steps on a module that was just reset and then compares both lists, so a step
// that touched the wrong list would show up too.
TEST_F(DisplayForwardingModuleTest, EdgeCases) {
  struct Case {
    const char* name;
    void (*steps)(DisplayForwardingModuleTest*);
    const char* actions;
    const char* contexts;
  };
  const Case cases[] = {
      {"duplicate op keeps one descriptor with the second values",
       [](DisplayForwardingModuleTest* t) {
         // The first ui.SHOW is stored as version 2, then ui.HIDE is appended, then the second
         // ui.SHOW overwrites the first in place. The result keeps ui.SHOW in front, with 3, b.B
         // and 2.
         t->SetOps({Op("ui.SHOW", 2, "a.A", "1"), Op("ui.HIDE", 0, "", "", false),
                    Op("ui.SHOW", 3, "b.B", "2")});
       },
       "ui.SHOW:3:b.B:2;ui.HIDE:1::;", ""},
      {"op listed again without a typed value",
       [](DisplayForwardingModuleTest* t) {
         t->SetOps({Op("ui.SHOW", 2, "a.A", "1")});
         // The second listing carries no properties, so the a.A type and its value must be cleared
         // rather than kept from the first.
         t->SetOps({Op("ui.SHOW", 2, "", "", false)});
       },
       "ui.SHOW:2::;", ""},
      {"contexts add, replace, remove, never add",
       [](DisplayForwardingModuleTest* t) {
         t->SetParams({Param("k1", "t.One", "1"), Param("k2", "t.Two", "2"),
                       Param("k3", "t.Three", "3")});
         // k1 is replaced in place, k2 is removed because its type is empty even though a value is
         // given, and k4 is not added because it was never stored. k3 is not mentioned and stays.
         t->SetParams({Param("k1", "t.Uno", "one"), Param("k2", "", "x"),
                       Param("k4", "", "never")});
       },
       "", "k1=t.Uno/one;k3=t.Three/3;"},
      {"reset empties both lists",
       [](DisplayForwardingModuleTest* t) {
         t->SetOps({Op("ui.SHOW", 1, "", "", false)});
         t->SetParams({Param("k1", "t.One", "1")});
         // Neither list shows this flag. It is set so that the check after the loop proves Reset
         // also returns it to false.
         t->module()->SetWaitForCompletion(true);
         t->module()->Reset();
       },
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share the fixture's one module, so state left by the previous case has to go
    // first.
    module()->Reset();
    c.steps(this);
    EXPECT_EQ(Describe(module()->GetSupportedActions()), c.actions);
    EXPECT_EQ(Describe(module()->GetModuleContexts()), c.contexts);
  }
  EXPECT_EQ(module()->GetName(), "DisplayForwardingModule");
  // After the reset above, new actions run in fire mode.
  EXPECT_FALSE(Create("ui.SHOW")->wait_for_completion());
}

// Both entries arrive in one call, so the second must already find the descriptor added for the
// first and take the replacing path, which does not log.
TEST_F(DisplayForwardingModuleTest, NewOpsAreLoggedOnce) {
  base::test::ScopedLogCapture capture(false);
  SetOps({Op("ui.SHOW", 1, "", ""), Op("ui.SHOW", 1, "", "")});
  EXPECT_EQ(capture.CountContaining("Registering ClientOp for DisplayConnection: ui.SHOW"), 1);
}

// The first action is checked after the module's flag has been switched back, which shows that it
// holds its own copy and does not read the module's.
TEST_F(DisplayForwardingModuleTest, WaitFlagIsCopiedIntoEachAction) {
  module()->SetWaitForCompletion(true);
  std::unique_ptr<DisplayForwardingAction> waiting = Create("ui.SHOW");
  module()->SetWaitForCompletion(false);
  std::unique_ptr<DisplayForwardingAction> firing = Create("ui.SHOW");
  EXPECT_TRUE(waiting->wait_for_completion());
  EXPECT_FALSE(firing->wait_for_completion());
}

// Checks the interaction id, operation name and arguments, the filtering of params by key and
// type, and the metrics event published on creation.
TEST_F(DisplayForwardingModuleTest, CreateActionFillsTheOperationAndTheKnownParams) {
  std::vector<std::string> seen;
  auto subscription = metrics_.Subscribe<monitoring::DisplayEvent>(
      base::BindRepeating(
          [](std::vector<std::string>* seen, const monitoring::DisplayEvent& event) {
            seen->push_back(std::to_string(event.type) + ":" + event.text + ":" +
                            event.source_name);
          },
          &seen),
      runner_);

  vocari::api::ClientOp::Args args;
  *args.add_entries() = Param("show_args", "ui.ShowArgs", "payload");
  vocari::api::ConversationParams params;
  *params.add_entries() = Param("vcri.request.logging.params",
                                "vocari.api.params.RequestLoggingParams", "logging");
  *params.add_entries() = Param("vcri.focus.params", "wrong.Type", "focus");
  *params.add_entries() = Param("vcri.language.params", "vocari.api.params.LanguageParams", "l");
  ActionContext::Builder builder;
  builder.SetArgs(args).SetConversationParams(params).SetInteractionId(17);
  std::unique_ptr<ActionContext> context = builder.Build();

  std::unique_ptr<DisplayForwardingAction> action = Create("ui.SHOW", *context);
  const vocari::api::Interaction& interaction = action->interaction();
  EXPECT_EQ(interaction.interaction_id(), 17);
  ASSERT_TRUE(interaction.has_vocari_interaction());
  const vocari::api::ClientOp& op = interaction.vocari_interaction().client_op();
  EXPECT_EQ(op.name(), "ui.SHOW");
  EXPECT_EQ(op.args().SerializeAsString(), args.SerializeAsString());
  // Only the known key whose type name matches.
  ASSERT_EQ(action->params().entries_size(), 1);
  EXPECT_EQ(action->params().entries(0).SerializeAsString(),
            Param("vcri.request.logging.params", "vocari.api.params.RequestLoggingParams",
                  "logging")
                .SerializeAsString());

  // The subscription was made with this runner, so it is run until idle before the recorded events
  // are compared.
  runner_->RunUntilIdle();
  // The parts are the event type for a created action, the operation name as text, and the module
  // name given to the publisher as source.
  EXPECT_EQ(seen, (std::vector<std::string>{"0:ui.SHOW:DisplayForwardingModule"}));
}

// The params are added in the reverse of the table's order, so the expected order can only come
// from the table walk in CreateAction.
TEST_F(DisplayForwardingModuleTest, BothKnownParamsInKeyOrder) {
  vocari::api::ConversationParams params;
  *params.add_entries() = Param("vcri.request.logging.params",
                                "vocari.api.params.RequestLoggingParams", "logging");
  *params.add_entries() = Param("vcri.focus.params", "vocari.api.params.FocusParams", "focus");
  ActionContext::Builder builder;
  builder.SetConversationParams(params);
  std::unique_ptr<DisplayForwardingAction> action = Create("ui.SHOW", *builder.Build());
  ASSERT_EQ(action->params().entries_size(), 2);
  EXPECT_EQ(action->params().entries(0).key(), "vcri.focus.params");
  EXPECT_EQ(action->params().entries(1).key(), "vcri.request.logging.params");
}

TEST_F(DisplayForwardingModuleTest, FireModeSendsAStampedServerResultAndReportsOk) {
  // Set before Execute so that the outgoing event can be checked for carrying the id of the
  // current request.
  impl()->SetCurrentVocariRequestId("turn-1");
  vocari::api::ConversationParams params;
  *params.add_entries() = Param("vcri.focus.params", "vocari.api.params.FocusParams", "f");
  ActionContext::Builder builder;
  builder.SetConversationParams(params).SetInteractionId(3);
  std::unique_ptr<DisplayForwardingAction> action = Create("ui.SHOW", *builder.Build());
  std::vector<ActionResult> results;
  action->Execute(base::BindRepeating(
      [](std::vector<ActionResult>* out, const ActionResult& r) { out->push_back(r); }, &results));
  // The result is already there without running the runner, because fire mode calls the done
  // callback inside Execute.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, OK);
  EXPECT_EQ(results[0].message, "");
  std::vector<VocariEvent> sent = connection_.EventsOf(VocariEvent::kServerResultEvent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].vocari_request_id(), "turn-1");
  const vocari::api::ConversationDelta& delta = sent[0].server_result_event().conversation_delta();
  ASSERT_EQ(delta.interactions_size(), 1);
  EXPECT_EQ(delta.interactions(0).SerializeAsString(), action->interaction().SerializeAsString());
  // The only param given has a known key with the matching type, so nothing is filtered out and
  // the sent params equal the input.
  EXPECT_EQ(delta.conversation_params().SerializeAsString(), params.SerializeAsString());
}

// Starts each test with one wait-mode action already executed and its execution id saved, so a
// test only has to decide how the operation ends.
class WaitModeTest : public DisplayForwardingModuleTest {
 protected:
  WaitModeTest() {
    // Must come before Create, since the action takes its copy of the flag when it is built.
    module()->SetWaitForCompletion(true);
    action_ = Create("ui.SHOW");
    action_->Execute(base::BindRepeating(
        [](std::vector<ActionResult>* out, const ActionResult& r) { out->push_back(r); },
        &results_));
    execution_id_ = ExecutionId();
  }

  std::string ExecutionId() {
    std::vector<VocariEvent> sent = connection_.EventsOf(VocariEvent::kExecuteClientOpEvent);
    // EXPECT is used because gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns a string. The empty check on the next line keeps a failure from
    // indexing into nothing.
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? "" : sent[0].execute_client_op_event().execution_id();
  }
  // Plays the display's part by sending a completion for the saved execution id, and returns the
  // reply to that request, not the action's result.
  RequestResult Complete(const vocari::api::ClientOpResult& result) {
    // Leaves only this request's reply to be counted below. It also drops the recorded execute
    // event, which is why the constructor saved the id.
    connection_.Clear();
    DisplayRequest request;
    request.set_request_id("done");
    request.mutable_complete_execution_request()->set_execution_id(execution_id_);
    *request.mutable_complete_execution_request()->mutable_client_op_result() = result;
    Send(request);
    std::vector<RequestResult> results = connection_.Results();
    EXPECT_EQ(results.size(), 1u);
    return results.empty() ? RequestResult() : results[0];
  }

  std::unique_ptr<DisplayForwardingAction> action_;
  std::vector<ActionResult> results_;
  std::string execution_id_;
};

// Two outcomes are kept apart here: the completion request itself succeeds, while the action
// reports the error code and message the display sent.
TEST_F(WaitModeTest, TheDisplaysResponseCodeBecomesTheResult) {
  EXPECT_TRUE(results_.empty());
  std::vector<VocariEvent> sent = connection_.EventsOf(VocariEvent::kExecuteClientOpEvent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].execute_client_op_event().interaction().SerializeAsString(),
            action_->interaction().SerializeAsString());
  // The context was built without params, yet the field must be present on the event.
  EXPECT_TRUE(sent[0].execute_client_op_event().has_conversation_params());

  vocari::api::ClientOpResult result;
  result.mutable_response_code()->set_code(vocari::api::ResponseCode::INVALID_ARGUMENT);
  result.mutable_response_code()->set_message("bad");
  EXPECT_EQ(Complete(result).status(), RequestResult::SUCCESS);
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].status, INVALID_ARGUMENT);
  EXPECT_EQ(results_[0].message, "bad");
}

TEST_F(WaitModeTest, NoResponseCodeIsOk) {
  EXPECT_EQ(Complete(vocari::api::ClientOpResult()).status(), RequestResult::SUCCESS);
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].status, OK);
  EXPECT_EQ(results_[0].message, "");
}

// The first Interrupt takes the stored callback and reports CANCELLED. The second one and the late
// completion both find it empty, so the result count stays at 1, while the display still gets
// SUCCESS for its request.
TEST_F(WaitModeTest, InterruptCancelsAndTheLateCompletionIsStillAnswered) {
  action_->Interrupt();
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].status, CANCELLED);
  action_->Interrupt();
  vocari::api::ClientOpResult result;
  result.mutable_response_code()->set_code(vocari::api::ResponseCode::OK);
  EXPECT_EQ(Complete(result).status(), RequestResult::SUCCESS);
  EXPECT_EQ(results_.size(), 1u);
}

// The callback handed to the delegate holds only a weak pointer, so completing after the reset
// must neither touch the freed action nor report a result.
TEST_F(WaitModeTest, ADestroyedActionIgnoresItsCompletion) {
  action_.reset();
  EXPECT_EQ(Complete(vocari::api::ClientOpResult()).status(), RequestResult::SUCCESS);
  EXPECT_TRUE(results_.empty());
}

// The display registers an operation in wait mode; a service response naming it runs
// through the real processor and queue, and the display's completion ends the queue.
TEST_F(DisplayForwardingModuleTest, EndToEndThroughTheProcessorAndQueue) {
  std::unique_ptr<ActionProcessor> processor = ActionProcessor::Create(&metrics_);
  // The module has no operations yet at this point. They arrive with the capabilities request
  // below, so the processor has to pick up ones added after registration.
  processor->RegisterModule(module());

  DisplayRequest capabilities;
  capabilities.set_request_id("caps");
  *capabilities.mutable_set_capabilities_request()->add_supported_client_ops() =
      Op("ui.RENDER", 1, "", "", false);
  // Sent together with the operation and before any interaction is processed, because the action
  // copies the flag when it is created.
  capabilities.mutable_set_capabilities_request()->set_wait_for_completion(true);
  Send(capabilities);
  runner_->RunUntilIdle();

  vocari::api::ConversationDelta delta;
  vocari::api::Interaction* interaction = delta.add_interactions();
  interaction->set_interaction_id(1);
  interaction->mutable_vocari_interaction()->mutable_client_op()->set_name("ui.RENDER");
  base::scoped_refptr<ActionQueue> queue = ActionQueue::Create(delta);
  processor->ProcessInteractions(delta, "source", "extra", "activity", queue.get());
  std::vector<ActionResult> results;
  bool finished = false;
  queue->Start(base::BindOnce(
      [](std::vector<ActionResult>* out, bool* finished, const std::vector<ActionResult>& r) {
        *out = r;
        *finished = true;
      },
      &results, &finished));
  runner_->RunUntilIdle();
  // The queue has started and the runner is idle, but the action is still waiting for the display,
  // so the queue must not have ended.
  EXPECT_FALSE(finished);

  std::vector<VocariEvent> sent = connection_.EventsOf(VocariEvent::kExecuteClientOpEvent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].execute_client_op_event().interaction().vocari_interaction().client_op().name(),
            "ui.RENDER");
  DisplayRequest complete;
  complete.set_request_id("complete");
  // The id comes from the event just sent and ties this completion to the pending execution.
  complete.mutable_complete_execution_request()->set_execution_id(
      sent[0].execute_client_op_event().execution_id());
  auto* code =
      complete.mutable_complete_execution_request()->mutable_client_op_result()->mutable_response_code();
  code->set_code(vocari::api::ResponseCode::INVALID_ARGUMENT);
  code->set_message("display says no");
  Send(complete);
  runner_->RunUntilIdle();
  ASSERT_TRUE(finished);
  ASSERT_EQ(results.size(), 1u);
  // This is the number behind the INVALID_ARGUMENT code set above, passed unchanged from the
  // display through the action to the queue's results.
  EXPECT_EQ(results[0].status, 3);
  EXPECT_EQ(results[0].message, "display says no");
  // Drops the test's reference to the queue while the processor and the module still exist.
  queue = nullptr;
}

}  // namespace
}  // namespace test
}  // namespace vocari_client
