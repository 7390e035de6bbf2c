/*
 * Exercises ActionContext through its Builder: contexts are built, read back through the getters,
 * cloned and destroyed. Arguments and conversation parameters come out as serialized bytes, so
 * expected values are made by serializing the same messages. Output strings are preloaded with a
 * marker where a failed lookup must leave them alone. Each test makes its own builder and context,
 * so the tests share no state and may run in any order.
 */
#include "internal/vocari/config/action_context.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "shared/proto/client_op.pb.h"
#include "shared/proto/conversation_params.pb.h"
#include "shared/proto/duration_type.pb.h"
#include "shared/proto/mic_args.pb.h"

namespace vocari_client {
namespace {

TEST(ActionContextTest, DefaultBuilder) {
  std::unique_ptr<ActionContext> context = ActionContext::Builder().Build();
  std::string bytes = "untouched";
  EXPECT_FALSE(context->GetArg("k", "vocari.api.Duration", &bytes));
  EXPECT_FALSE(context->GetConversationParam("k", "vocari.api.Duration", &bytes));
  EXPECT_EQ(bytes, "untouched");
  EXPECT_EQ(context->GetInteractionId(), -1);
  EXPECT_EQ(context->GetConversationId(), "");
  EXPECT_EQ(context->GetSourceId(), "");
  EXPECT_EQ(context->GetUserProfileFirst(), "");
  EXPECT_EQ(context->GetUserProfileSecond(), "");
  EXPECT_EQ(context->GetExtraString1(), "");
  EXPECT_EQ(context->GetExtraString2(), "");
  EXPECT_EQ(context->GetExtraValue(), 0);
  // Preloaded so that an empty result proves the output was cleared. Having no arguments is still
  // a success, with zero bytes.
  std::string serialized = "stale";
  EXPECT_TRUE(context->SerializeArgs(&serialized));
  EXPECT_EQ(serialized, "");
}

TEST(ActionContextTest, ArgumentsAreFoundByKeyAndType) {
  vocari::api::Duration first;
  first.set_seconds(1);
  vocari::api::Duration second;
  second.set_seconds(2);
  vocari::api::client_op::MicBehaviorArgs mic;
  mic.set_mic_behavior(vocari::api::client_op::MicBehaviorArgs::REOPEN_MIC);

  // Three entries share one key. The scan stops at the first entry that matches both key and type,
  // so the second Duration can't be reached, while the mic entry is found although a Duration
  // under the same key comes before it.
  std::unique_ptr<ActionContext> context = ActionContext::Builder()
                                               .AddArg("k", first)
                                               .AddArg("k", mic)
                                               .AddArg("k", second)
                                               .Build();
  const std::string duration_type = first.GetTypeName();
  const std::string mic_type = mic.GetTypeName();
  std::string bytes;
  ASSERT_TRUE(context->GetArg("k", duration_type, &bytes));
  EXPECT_EQ(bytes, first.SerializeAsString());  // The first added wins.
  ASSERT_TRUE(context->GetArg("k", mic_type, &bytes));
  EXPECT_EQ(bytes, mic.SerializeAsString());
  bytes = "kept";
  // Each of these lookups has one half right: first the key without the type, then the type
  // without the key. Neither half is enough.
  EXPECT_FALSE(context->GetArg("k", "vocari.api.Timestamp", &bytes));
  EXPECT_FALSE(context->GetArg("other", duration_type, &bytes));
  EXPECT_EQ(bytes, "kept");
}

TEST(ActionContextTest, EntriesWithoutKeyOrValueAreSkipped) {
  vocari::api::Duration duration;
  duration.set_seconds(3);
  vocari::api::ClientOp::Args args;
  vocari::api::ProtobufMapEntry* no_value = args.add_entries();
  no_value->set_key("k");
  vocari::api::ProtobufMapEntry* no_key = args.add_entries();
  // The key is never set and so reads as an empty string. The lookup of an empty key below must
  // still fail, which shows that presence is tested and not just equality.
  no_key->mutable_value()->set_type_name(duration.GetTypeName());
  no_key->mutable_value()->set_value("x");
  vocari::api::ConversationParams params;
  vocari::api::ProtobufMapEntry* param = params.add_entries();
  param->set_key("k");
  param->mutable_value()->set_type_name(duration.GetTypeName());
  param->mutable_value()->set_value(duration.SerializeAsString());

  std::unique_ptr<ActionContext> context =
      ActionContext::Builder().SetArgs(args).SetConversationParams(params).Build();
  std::string bytes;
  EXPECT_FALSE(context->GetArg("k", duration.GetTypeName(), &bytes));
  EXPECT_FALSE(context->GetArg("", duration.GetTypeName(), &bytes));
  ASSERT_TRUE(context->GetConversationParam("k", duration.GetTypeName(), &bytes));
  EXPECT_EQ(bytes, duration.SerializeAsString());
  std::string serialized;
  EXPECT_TRUE(context->SerializeArgs(&serialized));
  // Incomplete entries are passed over by lookups only; serialization keeps them.
  EXPECT_EQ(serialized, args.SerializeAsString());
}

TEST(ActionContextTest, CloneOutlivesTheOriginalAndBuildEmptiesTheBuilder) {
  ActionContext::Builder builder;
  builder.SetInteractionId(7)
      .SetConversationId("conversation")
      .SetSourceId("source")
      .SetUserProfile("first", "second")
      .SetExtraString1("one")
      .SetExtraString2("activity");
  std::unique_ptr<ActionContext> original = builder.Build();
  std::unique_ptr<ActionContext> copy = original->Clone();
  // The original goes away before the copy is read, so the clone must own its strings.
  original.reset();
  EXPECT_EQ(copy->GetInteractionId(), 7);
  EXPECT_EQ(copy->GetConversationId(), "conversation");
  EXPECT_EQ(copy->GetSourceId(), "source");
  EXPECT_EQ(copy->GetUserProfileFirst(), "first");
  EXPECT_EQ(copy->GetUserProfileSecond(), "second");
  EXPECT_EQ(copy->GetExtraString1(), "one");
  EXPECT_EQ(copy->GetExtraString2(), "activity");
  // The first Build handed the context out, so a second must abort. The empty pattern accepts any
  // message.
  EXPECT_DEATH(builder.Build(), "");

  // A builder that never builds frees its context (the leak checker watches).
  ActionContext::Builder unused;
  unused.SetSourceId("dropped");
}

}  // namespace
}  // namespace vocari_client
