/*
 * Drives the processor with scripted modules and checks dispatch, the contexts modules receive,
 * the legacy path and the request exports. FakeModule records what it is asked and counts the life
 * of its actions, and the fixture supplies a mock task runner, a log capture and a metrics
 * manager. Whole responses go through Run, which builds a queue, fills it, starts it and drains
 * the runner; single operations go through CreateAction and are executed by hand. Two tests add a
 * real thread, because legacy reports may come from outside the creating sequence.
 */
#include "internal/vocari/action/action_processor.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/test_mock_time_task_runner.h"
#include "base/threading/thread.h"
#include "internal/vocari/action/action_queue.h"
#include "internal/vocari/config/action_context.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "shared/proto/capabilities.pb.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/typed_value.h"
#include "shared/proto/user_profile_params.pb.h"

namespace vocari_client {
namespace {

using vocari::api::ConversationDelta;

// Everything a fake module saw of one operation.
struct Seen {
  std::string name;
  std::string args;  // Serialized arguments.
  std::string param_keys;  // Keys of the conversation params, comma-separated.
  std::string conversation_id;
  int32_t interaction_id = 0;
  std::string source_id;
  std::string profile_1;
  std::string profile_2;
  std::string extra_1;
  std::string extra_2;
  // Stays false in records of CreateAction calls, since a module is not told about TTS there.
  bool has_tts = false;
};

// Copies the fields out at once, because the context may be gone by the time a test looks at them.
Seen Record(const std::string& name, const ActionContext& context, bool has_tts) {
  Seen seen;
  seen.name = name;
  context.SerializeArgs(&seen.args);
  seen.conversation_id = context.GetConversationId();
  seen.interaction_id = context.GetInteractionId();
  seen.source_id = context.GetSourceId();
  seen.profile_1 = context.GetUserProfileFirst();
  seen.profile_2 = context.GetUserProfileSecond();
  seen.extra_1 = context.GetExtraString1();
  seen.extra_2 = context.GetExtraString2();
  seen.has_tts = has_tts;
  return seen;
}

// Kept outside the actions and handles that update it, so the numbers can still be read after
// those objects are destroyed.
struct Counters {
  int started = 0;
  int destroyed = 0;
  int handled = 0;
  int interrupts = 0;
  int runs = 0;
};

// An action that reports |result| when executed and counts its life.
class CountingAction : public Action {
 public:
  CountingAction(ActionResult result, Counters* counters)
      : result_(std::move(result)), counters_(counters) {}
  // Counting in the destructor lets a test see that an action was dropped even if it never
  // started.
  ~CountingAction() override { ++counters_->destroyed; }
  void Start() override { ++counters_->started; }
  void Execute(ActionDoneCallback done) override { done.Run(result_); }

 private:
  const ActionResult result_;
  Counters* const counters_;
};

// Deferred work: Interrupt reports CANCELLED through the module's done callable.
class FakeHandle : public LegacyActionHandle {
 public:
  FakeHandle(ActionDoneCallback done, Counters* counters)
      : done_(std::move(done)), counters_(counters) {}
  void Interrupt() override {
    ++counters_->interrupts;
    done_.Run(ActionResult{CANCELLED, ""});
  }
  // Only counts and reports nothing, so a test decides when the result arrives by running the
  // module's stored done callable itself.
  void Run() override { ++counters_->runs; }

 private:
  ActionDoneCallback done_;
  Counters* const counters_;
};

// A scripted module. Names in |action_names| get a CountingAction from
// CreateAction unless |legacy| is set; legacy operations go through HandleAction,
// which (unless |default_handle|) keeps the callables and returns a FakeHandle.
class FakeModule : public ActionModule {
 public:
  FakeModule(std::string name, std::vector<std::string> action_names, bool legacy = false)
      : name_(std::move(name)), action_names_(std::move(action_names)), legacy_(legacy) {}

  std::string GetName() override { return name_; }
  std::vector<ActionDescriptor> GetSupportedActions() override {
    std::vector<ActionDescriptor> descriptors;
    for (const std::string& action_name : action_names_)
      descriptors.emplace_back(action_name, 1, "", "", false);
    for (const ActionDescriptor& extra : extra_descriptors)
      descriptors.push_back(extra);
    return descriptors;
  }
  std::vector<ModuleContext> GetModuleContexts() override { return contexts; }
  std::unique_ptr<Action> CreateAction(const std::string& action_name,
                                       const ActionContext& context) override {
    // Recorded before the legacy check, so a legacy module's entries here show that CreateAction
    // was asked even though it answered null.
    seen.push_back(Record(action_name, context, false));
    if (legacy_)
      return nullptr;
    // The module's name is the result message, which lets a test tell which module supplied the
    // action.
    return std::make_unique<CountingAction>(ActionResult{OK, name_}, &counters);
  }
  std::unique_ptr<LegacyActionHandle> HandleAction(const std::string& action_name,
                                                   const ActionContext& context,
                                                   bool has_tts,
                                                   ReadyForTtsCallback ready_for_tts,
                                                   ActionDoneCallback done) override {
    ++counters.handled;
    // Recorded before choosing between the default and the fake handle, so both modes leave a
    // trace.
    handled.push_back(Record(action_name, context, has_tts));
    if (default_handle) {
      return ActionModule::HandleAction(action_name, context, has_tts, std::move(ready_for_tts),
                                        std::move(done));
    }
    // Each operation overwrites the stored callables, so they belong to the action started last.
    this->ready_for_tts = ready_for_tts;
    this->done = done;
    return std::make_unique<FakeHandle>(done, &counters);
  }

  // The processor reads the supported list again before dispatching, so this plays a module that
  // withdraws its names after registration.
  void DropNames() { action_names_.clear(); }

  std::vector<ModuleContext> contexts;
  std::vector<ActionDescriptor> extra_descriptors;
  bool default_handle = false;
  std::vector<Seen> seen;     // CreateAction calls.
  std::vector<Seen> handled;  // HandleAction calls.
  ReadyForTtsCallback ready_for_tts;
  ActionDoneCallback done;
  Counters counters;

 private:
  const std::string name_;
  std::vector<std::string> action_names_;
  const bool legacy_;
};

void AddOp(ConversationDelta* delta, int32_t id, const std::string& name) {
  // The name is set even when it is empty, which makes the field present and the operation
  // eligible for dispatch.
  vocari::api::Interaction* interaction = delta->add_interactions();
  interaction->set_interaction_id(id);
  interaction->mutable_vocari_interaction()->mutable_client_op()->set_name(name);
}

std::string ProfileBytes(const std::string& first, const std::string& second) {
  vocari::api::params::UserProfileParams profile;
  profile.set_profile_text_1(first);
  profile.set_profile_text_2(second);
  return profile.SerializeAsString();
}

void AddEntry(ConversationDelta* delta, const std::string& key, const std::string& type_name,
              const std::string& bytes) {
  // Appends without looking for an existing key, so tests can build repeated and conflicting
  // entries.
  vocari::api::ProtobufMapEntry* entry = delta->mutable_conversation_params()->add_entries();
  entry->set_key(key);
  entry->mutable_value()->set_type_name(type_name);
  entry->mutable_value()->set_value(bytes);
}

class ActionProcessorTest : public testing::Test {
 protected:
  // Runs |delta| through the processor and a queue made from it; returns the results.
  std::vector<ActionResult> Run(const ConversationDelta& delta) {
    // The queue is planned from the same response that is then processed, so interactions with an
    // id and an operation find their place in it. The actions are added before Start.
    base::scoped_refptr<ActionQueue> queue = ActionQueue::Create(delta);
    processor_->ProcessInteractions(delta, "source", "extra", "activity", queue.get());
    std::vector<ActionResult> results;
    // The callback writes to the local vector through its address, so the runner must be drained
    // before this method returns. If the queue does not finish by then, the result is empty.
    queue->Start(base::BindOnce(
        [](std::vector<ActionResult>* out, const std::vector<ActionResult>& results) {
          *out = results;
        },
        &results));
    runner_->RunUntilIdle();
    return results;
  }

  std::string LastActionJson() {
    std::string json;
    metrics_.GetVariableValuesJson(&json);
    return json;
  }

  // The order of these members matters. The runner exists before the scope that installs it, and
  // the metrics manager is declared before the processor so that it is destroyed after it, as the
  // processor requires.
  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_ =
      base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  base::TestMockTimeTaskRunner::ScopedContext context_{runner_};
  base::test::ScopedLogCapture log_{false};
  monitoring::MetricsManager metrics_;
  std::unique_ptr<ActionProcessor> processor_ = ActionProcessor::Create(&metrics_);
};

ActionResult Execute(Action* action) {
  // The starting value differs from a real report, so an action that stays silent shows up as -1
  // and "not reported" in the caller's checks.
  ActionResult out{-1, "not reported"};
  action->Execute(base::BindRepeating([](ActionResult* out, const ActionResult& r) { *out = r; },
                                      &out));
  return out;
}

TEST_F(ActionProcessorTest, FirstRegisteredModuleWinsAndShadowingIsLoggedEveryDispatch) {
  FakeModule first("first", {"x.OP"});
  FakeModule second("second", {"x.OP", "y.OP"});
  processor_->RegisterModule(&first);
  processor_->RegisterModule(&second);
  // The loop counter is also the expected number of log lines. Each CreateAction rebuilds the map
  // and logs the conflict once more, giving 1 after the first pass and 2 after the second.
  for (int i = 1; i <= 2; ++i) {
    std::unique_ptr<Action> action =
        processor_->CreateAction("x.OP", ActionContext::Builder().Build());
    EXPECT_EQ(Execute(action.get()).message, "first");
    EXPECT_EQ(log_.CountContaining("Module \"second\" tried to shadow action_path \"x.OP\", "
                                   "but it is already registered by \"first\""),
              i);
  }
  EXPECT_EQ(log_.CountContaining("Dispatching action: x.OP"), 2);
  EXPECT_EQ(first.seen.size(), 2u);
  // The shadowed module is not even asked for an action.
  EXPECT_TRUE(second.seen.empty());
}

TEST_F(ActionProcessorTest, UnownedNamesGiveStatusFiveAndLeaveLastAction) {
  FakeModule module("module", {"x.OP"});
  processor_->RegisterModule(&module);
  // The variable is registered when the processor is created, so it is listed with an empty value
  // before the first dispatch.
  EXPECT_EQ(LastActionJson(), "{\"Last Action\":\"\"}");

  std::unique_ptr<Action> owned = processor_->CreateAction("x.OP", ActionContext::Builder().Build());
  EXPECT_EQ(Execute(owned.get()).status, OK);
  EXPECT_EQ(LastActionJson(), "{\"Last Action\":\"x.OP\"}");

  struct Case {
    const char* label;
    bool drop_first;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"never owned", false, "z.OP"},
      {"dropped by its module", true, "x.OP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // "x.OP" had an owner a moment ago, so this case fails if the map is not cleared before it is
    // rebuilt.
    if (c.drop_first)
      module.DropNames();
    // Drops the messages of earlier dispatches, so the exact comparison of errors below covers
    // only this case.
    log_.Clear();
    std::unique_ptr<Action> action = processor_->CreateAction(c.name, ActionContext::Builder().Build());
    ActionResult result = Execute(action.get());
    EXPECT_EQ(result.status, 5);
    EXPECT_EQ(result.message, "Module not found for action: " + c.name);
    EXPECT_EQ(log_.MessagesAt(base::LOG_ERROR),
              std::vector<std::string>{"Module not found for action: " + c.name});
    // A failed dispatch leaves the variable at the last name that had an owner.
    EXPECT_EQ(LastActionJson(), "{\"Last Action\":\"x.OP\"}");
  }
}

TEST_F(ActionProcessorTest, CreateActionTakesTheLegacyPathWithoutTts) {
  FakeModule legacy("legacy", {"alarm.CREATE_ALARM"}, /*legacy=*/true);
  processor_->RegisterModule(&legacy);
  std::unique_ptr<ActionContext> context =
      ActionContext::Builder().SetSourceId("src").SetExtraString2("act").Build();
  std::unique_ptr<Action> action = processor_->CreateAction("alarm.CREATE_ALARM", std::move(context));
  // Start, not Execute, is what makes the legacy wrapper call HandleAction.
  action->Start();
  ASSERT_EQ(legacy.handled.size(), 1u);
  EXPECT_FALSE(legacy.handled[0].has_tts);
  // The legacy action owns the context for the module's whole run.
  EXPECT_EQ(legacy.handled[0].source_id, "src");
  EXPECT_EQ(legacy.handled[0].extra_2, "act");
}

TEST_F(ActionProcessorTest, HasTtsSeenByLegacyModuleInEitherOrder) {
  FakeModule tts("tts", {"tts.OUTPUT"});
  FakeModule legacy("legacy", {"alarm.CREATE_ALARM"}, /*legacy=*/true);
  // The default handler reports UNIMPLEMENTED at once, which lets the queue finish. The fake
  // handle would stay silent, and Run would return no results.
  legacy.default_handle = true;
  processor_->RegisterModule(&tts);
  processor_->RegisterModule(&legacy);
  struct Case {
    std::vector<std::string> names;
    bool has_tts;
  };
  // The second case is the telling one: the legacy operation comes before tts.OUTPUT, so a single
  // pass over the interactions would hand it false.
  const std::vector<Case> cases = {
      {{"tts.OUTPUT", "alarm.CREATE_ALARM"}, true},
      {{"alarm.CREATE_ALARM", "tts.OUTPUT"}, true},
      {{"alarm.CREATE_ALARM"}, false},
  };
  for (const Case& c : cases) {
    legacy.handled.clear();
    ConversationDelta delta;
    // Ids start at 1 and rise with the position in the list.
    for (size_t i = 0; i < c.names.size(); ++i)
      AddOp(&delta, static_cast<int32_t>(i + 1), c.names[i]);
    std::vector<ActionResult> results = Run(delta);
    ASSERT_EQ(legacy.handled.size(), 1u);
    EXPECT_EQ(legacy.handled[0].has_tts, c.has_tts);
    EXPECT_EQ(results.size(), c.names.size());
  }
}

TEST_F(ActionProcessorTest, ModuleSeesEveryContextField) {
  FakeModule module("module", {"x.OP"});
  processor_->RegisterModule(&module);
  ConversationDelta delta;
  // The explicit length keeps the embedded zero byte: 4 characters, the zero and 2 more make 7.
  // Built from the literal alone, the string would end after "conv".
  delta.set_conversation_key(std::string("conv\0id", 7));
  AddOp(&delta, 9, "x.OP");
  // AddOp sets only the name, so the arguments are added to the finished interaction afterwards.
  vocari::api::ProtobufMapEntry* arg = delta.mutable_interactions(0)
                                           ->mutable_vocari_interaction()
                                           ->mutable_client_op()
                                           ->mutable_args()
                                           ->add_entries();
  arg->set_key("x_args");
  arg->mutable_value()->set_type_name("some.Type");
  arg->mutable_value()->set_value("bytes");
  AddEntry(&delta, "vcri.user_profile.params", "vocari.api.params.UserProfileParams",
           ProfileBytes("alice", "home"));
  // An unrelated entry after the profile shows that the profile reader passes over other keys.
  AddEntry(&delta, "other", "other.Type", "v");

  Run(delta);
  ASSERT_EQ(module.seen.size(), 1u);
  const Seen& seen = module.seen[0];
  // Comparing serialized bytes covers the key, type and value of the arguments in one check.
  EXPECT_EQ(seen.args,
            delta.interactions(0).vocari_interaction().client_op().args().SerializeAsString());
  EXPECT_EQ(seen.conversation_id, std::string("conv\0id", 7));
  EXPECT_EQ(seen.interaction_id, 9);
  EXPECT_EQ(seen.source_id, "source");
  EXPECT_EQ(seen.profile_1, "alice");
  EXPECT_EQ(seen.profile_2, "home");
  EXPECT_EQ(seen.extra_1, "extra");
  EXPECT_EQ(seen.extra_2, "activity");
  EXPECT_EQ(module.counters.started, 1);
}

TEST_F(ActionProcessorTest, ConversationParamsReachTheContext) {
  class ParamModule : public FakeModule {
   public:
    ParamModule() : FakeModule("params", {"x.OP"}) {}
    std::unique_ptr<Action> CreateAction(const std::string& action_name,
                                         const ActionContext& context) override {
      // The lookup happens inside the call because the context is only borrowed there.
      found = context.GetConversationParam("other", "other.Type", &bytes);
      // Hands on to the base class so that the operation still gets an action and the queue can
      // finish.
      return FakeModule::CreateAction(action_name, context);
    }
    bool found = false;
    std::string bytes;
  } module;
  processor_->RegisterModule(&module);
  ConversationDelta delta;
  AddOp(&delta, 1, "x.OP");
  AddEntry(&delta, "other", "other.Type", "v");
  Run(delta);
  EXPECT_TRUE(module.found);
  EXPECT_EQ(module.bytes, "v");
}

TEST_F(ActionProcessorTest, UserProfileLastParsingEntryWins) {
  const std::string kType = "vocari.api.params.UserProfileParams";
  const std::string kKey = "vcri.user_profile.params";
  struct Entry {
    std::string key, type, bytes;
  };
  struct Case {
    const char* label;
    std::vector<Entry> entries;
    std::string first, second;
  };
  // The cases separate two rules: entries with another key or type do not count, and among the
  // rest the last one that parses wins. For example, "a"/"1" followed by unparsable bytes still
  // gives "a" and "1".
  const std::vector<Case> cases = {
      {"none", {}, "", ""},
      {"last wins", {{kKey, kType, ProfileBytes("a", "1")}, {kKey, kType, ProfileBytes("b", "2")}},
       "b", "2"},
      {"bad later entry skipped",
       {{kKey, kType, ProfileBytes("a", "1")}, {kKey, kType, std::string("\x0a\xff", 2)}}, "a", "1"},
      {"wrong type and key ignored",
       {{kKey, kType, ProfileBytes("a", "1")},
        {kKey, "vocari.api.params.Other", ProfileBytes("x", "x")},
        {"vcri.user_profile.params2", kType, ProfileBytes("y", "y")}},
       "a", "1"},
      {"only unparsable", {{kKey, kType, "\x12"}}, "", ""},
  };
  FakeModule module("module", {"x.OP"});
  processor_->RegisterModule(&module);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // One module serves the whole table, so its records are cleared to let each case expect
    // exactly one.
    module.seen.clear();
    ConversationDelta delta;
    AddOp(&delta, 1, "x.OP");
    for (const Entry& e : c.entries)
      AddEntry(&delta, e.key, e.type, e.bytes);
    Run(delta);
    ASSERT_EQ(module.seen.size(), 1u);
    EXPECT_EQ(module.seen[0].profile_1, c.first);
    EXPECT_EQ(module.seen[0].profile_2, c.second);
  }
}

TEST_F(ActionProcessorTest, InteractionWithoutIdAndEmptyName) {
  // The module announces the empty name as well, so the nameless operation finds an owner instead
  // of ending in status 5.
  FakeModule module("module", {"x.OP", ""});
  processor_->RegisterModule(&module);
  ConversationDelta delta;
  vocari::api::Interaction* no_id = delta.add_interactions();
  no_id->mutable_vocari_interaction()->mutable_client_op()->set_name("x.OP");
  AddOp(&delta, 4, "");  // An explicitly empty name still qualifies.
  Run(delta);
  EXPECT_EQ(log_.CountContaining("VC interaction does not have an interaction_id"), 1);
  ASSERT_EQ(module.seen.size(), 2u);
  // The module was asked although the id was missing, and it saw the substitute value -1.
  EXPECT_EQ(module.seen[0].interaction_id, -1);
  EXPECT_EQ(module.seen[1].name, "");
  EXPECT_EQ(module.seen[1].interaction_id, 4);
  // The queue has no block for -1: that action is destroyed unstarted.
  EXPECT_EQ(log_.CountContaining("Interaction -1 has no BasicBlock."), 1);
  // Two actions were made and both are gone after Run, but only the one for interaction 4 was
  // started.
  EXPECT_EQ(module.counters.started, 1);
  EXPECT_EQ(module.counters.destroyed, 2);
}

TEST_F(ActionProcessorTest, InterruptPolicyTable) {
  struct Case {
    const char* name;
    int32_t policy;
  };
  // The near misses mark the edges of the rules: "call.CALLX" shows that exact names are not
  // prefixes, "ui" lacks the dot, and "UI.SHOW_TEXT" differs in case.
  const Case cases[] = {
      {"call.CALL", INTERRUPT_IF_RUNNING},  {"client.RECONNECT", INTERRUPT_OR_SKIP},
      {"tts.OUTPUT", INTERRUPT_OR_SKIP},     {"ui.SHOW_TEXT", INTERRUPT_OR_SKIP},
      {"ui.", INTERRUPT_OR_SKIP},            {"UI.SHOW_TEXT", RUN_TO_COMPLETION},
      {"ui", RUN_TO_COMPLETION},             {"call.CALLX", RUN_TO_COMPLETION},
      {"alarm.CREATE_ALARM", RUN_TO_COMPLETION}, {"", RUN_TO_COMPLETION},
  };
  for (const Case& c : cases)
    EXPECT_EQ(GetInterruptPolicy(c.name), c.policy) << c.name;
}

TEST_F(ActionProcessorTest, ActionRefusedByQueueIsNeverStarted) {
  FakeModule legacy("legacy", {"alarm.CREATE_ALARM"}, /*legacy=*/true);
  processor_->RegisterModule(&legacy);
  // The queue is planned from a response that holds only interaction 1, so the action for
  // interaction 7 below has nowhere to go.
  ConversationDelta planned;
  AddOp(&planned, 1, "other.OP");
  base::scoped_refptr<ActionQueue> queue = ActionQueue::Create(planned);
  ConversationDelta delta;
  AddOp(&delta, 7, "alarm.CREATE_ALARM");
  processor_->ProcessInteractions(delta, "", "", "", queue.get());
  EXPECT_EQ(log_.CountContaining("Interaction 7 has no BasicBlock."), 1);
  EXPECT_EQ(legacy.seen.size(), 1u);
  // CreateAction was asked once, but HandleAction was not called, because the wrapper waits for
  // Start and a refused action does not get one.
  EXPECT_EQ(legacy.counters.handled, 0);
}

TEST_F(ActionProcessorTest, MalformedDeltasAreSkippedOrAnswered) {
  FakeModule module("module", {"x.OP"});
  processor_->RegisterModule(&module);
  struct Case {
    const char* label;
    ConversationDelta delta;
    // Serves as the expected number both of CreateAction calls and of queue results.
    size_t dispatched;
  };
  std::vector<Case> cases;
  {
    Case c{"interaction with neither side", {}, 0};
    c.delta.add_interactions()->set_interaction_id(1);
    cases.push_back(std::move(c));
  }
  {
    Case c{"client op without a name", {}, 0};
    vocari::api::Interaction* interaction = c.delta.add_interactions();
    interaction->set_interaction_id(1);
    // Touching the arguments makes the operation present while its name stays unset, which differs
    // from a name set to the empty string.
    interaction->mutable_vocari_interaction()->mutable_client_op()->mutable_args();
    cases.push_back(std::move(c));
  }
  {
    Case c{"vocari side without a client op", {}, 0};
    vocari::api::Interaction* interaction = c.delta.add_interactions();
    interaction->set_interaction_id(1);
    // Gives the interaction a filled vocari side, so it is the missing client operation that
    // causes the skip.
    interaction->mutable_vocari_interaction()->mutable_speech_output();
    cases.push_back(std::move(c));
  }
  {
    Case c{"argument entries without values", {}, 1};
    AddOp(&c.delta, 1, "x.OP");
    auto* args = c.delta.mutable_interactions(0)->mutable_vocari_interaction()->mutable_client_op()->mutable_args();
    // One entry has a key but no value and the next has neither. Both must pass through the
    // context without stopping the dispatch.
    args->add_entries()->set_key("x_args");
    args->add_entries();
    cases.push_back(std::move(c));
  }
  {
    Case c{"params with wrong type names", {}, 1};
    AddOp(&c.delta, 1, "x.OP");
    AddEntry(&c.delta, "vcri.user_profile.params", "", ProfileBytes("a", "b"));
    // The type name differs from the expected one only in case, so this entry matches only if
    // types are compared without regard to case.
    AddEntry(&c.delta, "vcri.user_profile.params", "vocari.api.params.userprofileparams",
             ProfileBytes("a", "b"));
    // An entry with the right key but no value at all completes the set; none of the three may
    // fill the profile.
    c.delta.mutable_conversation_params()->add_entries()->set_key("vcri.user_profile.params");
    cases.push_back(std::move(c));
  }
  {
    Case c{"unparsable user profile", {}, 1};
    AddOp(&c.delta, 1, "x.OP");
    AddEntry(&c.delta, "vcri.user_profile.params", "vocari.api.params.UserProfileParams",
             std::string("\x0a\x10zz", 4));  // Length runs past the end.
    cases.push_back(std::move(c));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    module.seen.clear();
    std::vector<ActionResult> results = Run(c.delta);
    ASSERT_EQ(module.seen.size(), c.dispatched);
    EXPECT_EQ(results.size(), c.dispatched);
    // Without a dispatch both vectors are empty, so indexing them is left to the cases that expect
    // one.
    if (c.dispatched) {
      EXPECT_EQ(module.seen[0].profile_1, "");
      EXPECT_EQ(results[0].status, OK);
    }
  }
}

// LegacyAction

TEST_F(ActionProcessorTest, DefaultHandleActionReportsUnimplementedAtOnce) {
  FakeModule legacy("legacy", {"alarm.CREATE_ALARM"}, /*legacy=*/true);
  legacy.default_handle = true;
  processor_->RegisterModule(&legacy);
  std::unique_ptr<Action> action =
      processor_->CreateAction("alarm.CREATE_ALARM", ActionContext::Builder().Build());
  // The wrapper has to keep this early result, since nobody is listening until Execute passes in a
  // callable.
  action->Start();  // Reports during Start.
  ActionResult result = Execute(action.get());
  EXPECT_EQ(result.status, UNIMPLEMENTED);
  EXPECT_EQ(result.message, "");
}

TEST_F(ActionProcessorTest, LegacyReportsHopToTheCreatingSequence) {
  FakeModule legacy("legacy", {"alarm.CREATE_ALARM"}, /*legacy=*/true);
  processor_->RegisterModule(&legacy);
  // A real thread is used so that the module's callables run away from the mock runner's sequence.
  base::Thread other("LegacyReporter");
  ASSERT_TRUE(other.Start());

  // Reported from another thread after Execute: arrives through the runner.
  std::unique_ptr<Action> action =
      processor_->CreateAction("alarm.CREATE_ALARM", ActionContext::Builder().Build());
  action->Start();
  std::vector<ActionResult> reports;
  bool on_runner = false;
  // The runner is passed as a bare pointer because the fixture holds a reference to it for the
  // whole test.
  action->Execute(base::BindRepeating(
      [](std::vector<ActionResult>* reports, bool* on_runner,
         base::TestMockTimeTaskRunner* runner, const ActionResult& result) {
        reports->push_back(result);
        *on_runner = runner->RunsTasksInCurrentSequence();
      },
      &reports, &on_runner, base::Unretained(runner_.get())));
  EXPECT_EQ(legacy.counters.runs, 1);  // Execute runs the handle.
  base::WaitableEvent reported;
  other.task_runner()->PostTask(
      FROM_HERE, base::BindOnce(
                     [](ActionDoneCallback done, ReadyForTtsCallback ready,
                        base::WaitableEvent* reported) {
                       // The ready signal is also sent from the other thread, and the single
                       // report expected below shows that it does not count as a result.
                       ready.Run();
                       done.Run(ActionResult{OK, "late"});
                       reported->Signal();
                     },
                     legacy.done, legacy.ready_for_tts, &reported));
  // Waiting here guarantees that the other thread has finished reporting, so the empty vector
  // below means the report was posted and not that it is still to come.
  ASSERT_TRUE(reported.TimedWait(base::TimeDelta::FromSeconds(30)));
  EXPECT_TRUE(reports.empty());
  // Only now does the mock runner carry out the posted report, on the sequence that created the
  // action.
  runner_->RunUntilIdle();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].message, "late");
  EXPECT_TRUE(on_runner);

  // Reported on the sequence before Execute: stored and answered at once.
  std::unique_ptr<Action> early =
      processor_->CreateAction("alarm.CREATE_ALARM", ActionContext::Builder().Build());
  early->Start();
  // Starting the second action replaced the module's stored callables, so this report goes to the
  // second action and not to the first.
  legacy.done.Run(ActionResult{INVALID_ARGUMENT, "early"});
  ActionResult result = Execute(early.get());
  EXPECT_EQ(result.status, INVALID_ARGUMENT);
  EXPECT_EQ(result.message, "early");
  // The count still comes from the first action alone: executing the second one found a result and
  // did not run its handle.
  EXPECT_EQ(legacy.counters.runs, 1);  // No second run once reported.
  other.Stop();
}

TEST_F(ActionProcessorTest, LegacyInterruptReportsCancelledOnce) {
  FakeModule legacy("legacy", {"alarm.CREATE_ALARM"}, /*legacy=*/true);
  processor_->RegisterModule(&legacy);
  std::unique_ptr<Action> action =
      processor_->CreateAction("alarm.CREATE_ALARM", ActionContext::Builder().Build());
  action->Start();
  std::vector<ActionResult> reports;
  action->Execute(base::BindRepeating(
      [](std::vector<ActionResult>* reports, const ActionResult& r) { reports->push_back(r); },
      &reports));
  // The fake handle answers the interrupt by running the module's done callable, and that must
  // reach the caller as exactly one report.
  action->Interrupt();
  // Drains the runner so that a second, posted report would also be counted.
  runner_->RunUntilIdle();
  EXPECT_EQ(legacy.counters.interrupts, 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].status, CANCELLED);
  EXPECT_EQ(reports[0].message, "");
}

TEST_F(ActionProcessorTest, LegacyReportAfterDestructionIsDropped) {
  FakeModule legacy("legacy", {"alarm.CREATE_ALARM"}, /*legacy=*/true);
  processor_->RegisterModule(&legacy);
  base::Thread other("LateReporter");
  ASSERT_TRUE(other.Start());
  // Declared outside the block below, so a report that wrongly got through would still write to a
  // live counter.
  int reports = 0;
  {
    std::unique_ptr<Action> action =
        processor_->CreateAction("alarm.CREATE_ALARM", ActionContext::Builder().Build());
    action->Start();
    action->Execute(base::BindRepeating([](int* reports, const ActionResult&) { ++*reports; },
                                        &reports));
  }
  // The action was destroyed at the end of the block, but the module still holds copies of its
  // callables. Running them must do nothing, first on the creating sequence and then from another
  // thread.
  legacy.done.Run(ActionResult{OK, "on sequence"});
  legacy.ready_for_tts.Run();
  base::WaitableEvent reported;
  other.task_runner()->PostTask(
      FROM_HERE, base::BindOnce(
                     [](ActionDoneCallback done, base::WaitableEvent* reported) {
                       done.Run(ActionResult{OK, "off sequence"});
                       reported->Signal();
                     },
                     legacy.done, &reported));
  ASSERT_TRUE(reported.TimedWait(base::TimeDelta::FromSeconds(30)));
  // Carries out whatever the other thread posted, so the zero below covers that route as well.
  runner_->RunUntilIdle();
  EXPECT_EQ(reports, 0);
  other.Stop();
}

// Exports

TEST_F(ActionProcessorTest, AddSupportedClientOpsInModuleNameOrder) {
  FakeModule zeta("zeta", {"z.ONE"});
  FakeModule alpha("alpha", {"a.ONE"});
  alpha.extra_descriptors.emplace_back("a.TWO", 3, "a.Props", "pv", true);
  // This entry repeats a name that zeta also announces, and it has a value without a type name.
  // The repeat must be kept and the value left out.
  alpha.extra_descriptors.emplace_back("z.ONE", 1, "", "ignored", false);
  // Registered in reverse name order, so the expected list, with alpha's operations first, cannot
  // come from registration order.
  processor_->RegisterModule(&zeta);
  processor_->RegisterModule(&alpha);

  vocari::api::SoftwareCapabilities capabilities;
  processor_->AddSupportedClientOps(&capabilities);

  vocari::api::SoftwareCapabilities expected;
  auto* op = expected.add_supported_client_ops();
  op->set_client_op_name("a.ONE");
  op->set_client_op_version(1);
  op = expected.add_supported_client_ops();
  op->set_client_op_name("a.TWO");
  op->set_client_op_version(3);
  op->mutable_client_op_properties()->set_type_name("a.Props");
  op->mutable_client_op_properties()->set_value("pv");
  op->mutable_supported_execution()->set_field_1(true);
  op = expected.add_supported_client_ops();
  op->set_client_op_name("z.ONE");
  op->set_client_op_version(1);
  op = expected.add_supported_client_ops();
  op->set_client_op_name("z.ONE");
  op->set_client_op_version(1);
  // Comparing serialized bytes also catches fields that are present but empty, which a comparison
  // of values would miss.
  EXPECT_EQ(capabilities.SerializeAsString(), expected.SerializeAsString());
  // Version 1 is on the wire: tag 0x10, value 1.
  EXPECT_NE(capabilities.supported_client_ops(0).SerializeAsString().find(std::string("\x10\x01", 2)),
            std::string::npos);
  // An operation without parameters or the optional mode must not carry empty submessages.
  EXPECT_FALSE(capabilities.supported_client_ops(0).has_client_op_properties());
  EXPECT_FALSE(capabilities.supported_client_ops(0).has_supported_execution());
}

TEST_F(ActionProcessorTest, AddModuleParamsMergesWithoutShadowing) {
  vocari::api::ConversationDelta empty;
  processor_->AddModuleParams(&empty);
  // With no module registered the params message is still created, only without entries.
  EXPECT_TRUE(empty.has_conversation_params());
  EXPECT_EQ(empty.conversation_params().entries_size(), 0);

  FakeModule b("b", {});
  b.contexts = {{"k1", "T", "b1"}, {"k2", "T", "b2"}};
  FakeModule a("a", {});
  a.contexts = {{"k1", "T", "a1"}, {"", "T", "x"}, {"k3", "", "x"}};
  // "b" is registered first, but modules are merged in name order. "a" therefore supplies "k1"
  // with the value "a1", and "b" is the one reported as shadowing.
  processor_->RegisterModule(&b);
  processor_->RegisterModule(&a);
  vocari::api::ConversationDelta delta;
  // An entry already in the request wins over a module's value with the same key, even though its
  // type is different.
  AddEntry(&delta, "k2", "Other", "pre");
  processor_->AddModuleParams(&delta);
  // The two entries are the existing "k2" and the "k1" from "a". The values of "a" without a key
  // or without a type are not added.
  ASSERT_EQ(delta.conversation_params().entries_size(), 2);
  EXPECT_EQ(delta.conversation_params().entries(1).key(), "k1");
  EXPECT_EQ(delta.conversation_params().entries(1).value().value(), "a1");
  EXPECT_EQ(log_.CountContaining(
                "Module \"b\" tried to shadow param with key \"k1\", but one already exists."),
            1);
  EXPECT_EQ(log_.CountContaining(
                "Module \"b\" tried to shadow param with key \"k2\", but one already exists."),
            1);
}

TEST_F(ActionProcessorTest, GetModuleContextsInRequestedOrder) {
  FakeModule first("first", {});
  first.contexts = {{"shared", "T", "first"}, {"", "T", "no key"}, {"k", "", "no type"}};
  FakeModule third("third", {});
  third.contexts = {{"shared", "T", "third"}, {"own", "T", "own"}};
  // Registered before "first" but requested after it, so only the requested order can give "first"
  // the shared key.
  processor_->RegisterModule(&third);
  processor_->RegisterModule(&first);
  std::vector<ModuleContext> contexts =
      processor_->GetModuleContexts({"first", "second", "third"});
  // Five values are offered. Two are incomplete and one repeats "shared", which leaves "shared"
  // from the first module and "own" from the third.
  ASSERT_EQ(contexts.size(), 2u);
  EXPECT_EQ(contexts[0].value, "first");
  EXPECT_EQ(contexts[1].value, "own");
  EXPECT_EQ(log_.MessagesAt(base::LOG_WARNING),
            std::vector<std::string>{"ActionProcessor::GetModuleContexts: Module not found: second"});
  EXPECT_EQ(log_.MessagesAt(base::LOG_ERROR),
            std::vector<std::string>{"Module \"third\" returned context with key \"shared\", but a "
                                     "context with that key was already returned."});
}

TEST(ActionProcessorDeathTest, RegisteringANameTwiceIsFatal) {
  monitoring::MetricsManager metrics;
  std::unique_ptr<ActionProcessor> processor = ActionProcessor::Create(&metrics);
  FakeModule one("dup", {});
  FakeModule two("dup", {});
  processor->RegisterModule(&one);
  // The pattern covers both the failed condition and the message after it, so a crash for some
  // other reason does not pass the test.
  EXPECT_DEATH(processor->RegisterModule(&two),
               "insert_pair.second.*Module dup was registered twice.");
}

}  // namespace
}  // namespace vocari_client
