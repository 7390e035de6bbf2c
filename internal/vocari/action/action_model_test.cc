/*
 * Checks the basic action types without a processor or a queue: the module defaults, the
 * fixed-result and callback actions, and typed argument lookup. The actions are run through a
 * helper that gathers their reports in a vector, so a test can tell no report from one or several.
 * No task runner is needed because the reports arrive during the call.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "internal/vocari/action/action.h"
#include "internal/vocari/config/action_context.h"
#include "shared/proto/client_op.pb.h"
#include "shared/proto/duration_type.pb.h"
#include "shared/proto/typed_value.h"

namespace vocari_client {
namespace {

class BareModule : public ActionModule {
 public:
  std::string GetName() override { return "BareModule"; }
  std::vector<ActionDescriptor> GetSupportedActions() override { return {}; }
};

class ContextModule : public BareModule {
 public:
  bool GetContext(std::string* type_name, std::string* value) override {
    *type_name = "vocari.api.Duration";
    *value = "v";
    return true;
  }
};

// The callback holds the address of a local vector, so this suits only actions that report before
// Execute returns. A later report would write to a vector that no longer exists.
std::vector<ActionResult> ExecuteAndCollect(Action* action) {
  std::vector<ActionResult> results;
  action->Execute(base::BindRepeating(
      [](std::vector<ActionResult>* out, const ActionResult& result) { out->push_back(result); },
      &results));
  return results;
}

TEST(ActionModelTest, ModuleDefaults) {
  BareModule bare;
  std::unique_ptr<ActionContext> context = ActionContext::Builder().Build();
  EXPECT_EQ(bare.CreateAction("x.Y", *context), nullptr);
  std::vector<ActionResult> results;
  EXPECT_EQ(bare.HandleAction("x.Y", *context, false, base::BindRepeating([] {}),
                              base::BindRepeating(
                                  [](std::vector<ActionResult>* out, const ActionResult& r) {
                                    out->push_back(r);
                                  },
                                  &results)),
            nullptr);
  // The size check is fatal because the lines below index the first element.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, UNIMPLEMENTED);
  EXPECT_EQ(results[0].message, "");
  EXPECT_TRUE(bare.GetModuleContexts().empty());

  ContextModule with_context;
  std::vector<ModuleContext> contexts = with_context.GetModuleContexts();
  ASSERT_EQ(contexts.size(), 1u);
  // ContextModule inherits GetName, so the key is the base class's name.
  EXPECT_EQ(contexts[0].key, "BareModule");
  EXPECT_EQ(contexts[0].type_name, "vocari.api.Duration");
  EXPECT_EQ(contexts[0].value, "v");
}

TEST(ActionModelTest, StatusAndCallbackActionsReportOnce) {
  std::unique_ptr<Action> status = CreateStatusAction(UNIMPLEMENTED, "Unknown action: x");
  std::vector<ActionResult> results = ExecuteAndCollect(status.get());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, UNIMPLEMENTED);
  EXPECT_EQ(results[0].message, "Unknown action: x");

  int runs = 0;
  std::unique_ptr<Action> callback = CreateCallbackAction(base::BindOnce(
      [](int* runs) {
        ++*runs;
        return ActionResult{OK, "done"};
      },
      &runs));
  results = ExecuteAndCollect(callback.get());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].message, "done");
  // The first Execute moved the callback out, so the second one reports nothing and the run count
  // stays at 1.
  EXPECT_TRUE(ExecuteAndCollect(callback.get()).empty());
  EXPECT_EQ(runs, 1);
  // 5 is outside the named codes and takes the numeric branch.
  EXPECT_EQ(ActionStatusToString(5), "5");
  EXPECT_EQ(ActionStatusToString(IGNORE), "IGNORE");
}

TEST(ActionModelTest, TypedArguments) {
  vocari::api::Duration wanted;
  wanted.set_seconds(9);
  vocari::api::ClientOp::Args args;
  // This entry shares the key "k" but has another type and comes first. The lookup can return 9
  // seconds only if it compares the type as well as the key and moves on past a mismatch.
  vocari::api::ProtobufMapEntry* other = args.add_entries();
  other->set_key("k");
  other->mutable_value()->set_type_name("vocari.api.Timestamp");
  other->mutable_value()->set_value("x");
  vocari::AppendTypedValue("k", wanted, args.mutable_entries());
  std::unique_ptr<ActionContext> context = ActionContext::Builder().SetArgs(args).Build();

  vocari::api::Duration read;
  ASSERT_TRUE(GetActionArgs(*context, "k", &read));
  EXPECT_EQ(read.seconds(), 9);
  // The shared helper and the context must agree on the same arguments, here and in the failing
  // case below.
  EXPECT_TRUE(vocari::GetProtobufMapValue(args, "k", &read));

  // A first match that does not parse decides, although a later one would.
  vocari::api::ClientOp::Args broken;
  vocari::api::ProtobufMapEntry* bad = broken.add_entries();
  bad->set_key("k");
  bad->mutable_value()->set_type_name(wanted.GetTypeName());
  bad->mutable_value()->set_value("\xff");
  // The valid entry comes second, so a lookup that kept searching after the failed parse would
  // succeed and fail the test.
  vocari::AppendTypedValue("k", wanted, broken.mutable_entries());
  EXPECT_FALSE(vocari::GetProtobufMapValue(broken, "k", &read));
  std::unique_ptr<ActionContext> broken_context = ActionContext::Builder().SetArgs(broken).Build();
  EXPECT_FALSE(GetActionArgs(*broken_context, "k", &read));
}

}  // namespace
}  // namespace vocari_client
