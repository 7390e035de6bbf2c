/*
 * Checks ConversationContext by storing hand-built outputs and reading back what it derives from
 * them: turn numbers, token, state, carried parameters and the microphone answer. Output builds a
 * running or an ended conversation, and AddParam adds parameters to a delta. The table tests make
 * a new context for each row, so rows do not affect one another. The last test shares one context
 * between two threads and, while both run, checks only what holds in whatever order they take
 * turns.
 */
#include "internal/vocari/action/conversation_context.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/scoped_log_capture.h"
#include "base/threading/thread.h"
#include "internal/sonderclient/proto/vocari.pb.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/mic_args.pb.h"
#include "shared/proto/typed_value.h"

namespace vocari_client {
namespace {

using speech::sonder::VocariOutput;
using vocari::api::ConversationDelta;

// Token and state are set even when |finished| is true, so an empty token in a test comes from the
// context and not from missing data.
std::unique_ptr<VocariOutput> Output(bool finished) {
  auto output = std::make_unique<VocariOutput>();
  ConversationDelta* delta = output->mutable_conversation_delta();
  delta->set_conversation_key("token");
  delta->set_server_state("state");
  delta->set_conversation_terminated(finished);
  return output;
}

// Appends without looking for the key, so calling it twice with one key gives two entries.
void AddParam(ConversationDelta* delta, const std::string& key, const std::string& value) {
  vocari::api::ProtobufMapEntry* entry = delta->mutable_conversation_params()->add_entries();
  entry->set_key(key);
  entry->mutable_value()->set_type_name("vocari.api.params.LanguageParams");
  entry->mutable_value()->set_value(value);
}

TEST(ConversationContextTest, TurnNumbering) {
  ConversationContext context;
  EXPECT_TRUE(context.IsConversationFinished());
  EXPECT_EQ(context.NextTurnIndex(), 1);
  EXPECT_EQ(context.NextTurnIndex(), 9);
  context.SetConversationDelta(Output(false));
  EXPECT_FALSE(context.IsConversationFinished());
  EXPECT_EQ(context.NextTurnIndex(), 17);  // An unfinished delta keeps counting.
  // An ended conversation puts the counter back to 0, so the next two numbers are 0 * 8 + 1 = 1
  // and 1 * 8 + 1 = 9.
  context.SetConversationDelta(Output(true));
  EXPECT_TRUE(context.IsConversationFinished());
  EXPECT_EQ(context.NextTurnIndex(), 1);
  EXPECT_EQ(context.NextTurnIndex(), 9);
  context.SetConversationDelta(nullptr);
  EXPECT_EQ(context.NextTurnIndex(), 1);
}

TEST(ConversationContextTest, TokenStateAndCarriedParamsByState) {
  struct Case {
    const char* label;
    bool stored;
    bool finished;
    std::string token;
    std::string state;
    std::vector<std::string> carried;  // Values of the entries appended.
  };
  const std::vector<Case> cases = {
      {"nothing stored", false, false, "", "", {}},
      {"running", true, false, "token", "state", {"en", "de"}},
      {"finished", true, true, "", "state", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ConversationContext context;
    if (c.stored) {
      std::unique_ptr<VocariOutput> output = Output(c.finished);
      ConversationDelta* delta = output->mutable_conversation_delta();
      // Only the exact key is carried: the different key and the longer one that starts the same
      // are left out, and both values under the repeated key go out in stored order.
      AddParam(delta, "vcri.language.params", "en");
      AddParam(delta, "vcri.other.params", "x");
      AddParam(delta, "vcri.language.params.more", "y");
      AddParam(delta, "vcri.language.params", "de");
      context.SetConversationDelta(std::move(output));
    }
    EXPECT_EQ(context.GetConversationToken(), c.token);
    EXPECT_EQ(context.GetConversationState(), c.state);

    ConversationDelta outgoing;
    AddParam(&outgoing, "vcri.language.params", "already");  // Not deduplicated against.
    context.AddConversationParams(&outgoing);
    // The entry already there stays at index 0, so the carried ones start at 1; the running row
    // ends with 1 + 2 = 3 entries.
    ASSERT_EQ(outgoing.conversation_params().entries_size(), 1 + static_cast<int>(c.carried.size()));
    for (size_t i = 0; i < c.carried.size(); ++i) {
      EXPECT_EQ(outgoing.conversation_params().entries(i + 1).key(), "vcri.language.params");
      EXPECT_EQ(outgoing.conversation_params().entries(i + 1).value().value(), c.carried[i]);
    }
  }
  EXPECT_EQ(GetCarriedOverParamKeys(), std::set<std::string>{"vcri.language.params"});
}

TEST(ConversationContextTest, AddConversationParamsCreatesFieldOnlyWhenAppending) {
  ConversationContext context;
  // The stored output is running but has no parameters, so the early return is not what keeps the
  // field absent.
  context.SetConversationDelta(Output(false));
  ConversationDelta outgoing;
  context.AddConversationParams(&outgoing);
  EXPECT_FALSE(outgoing.has_conversation_params());
}

TEST(ConversationContextTest, ShouldOpenMic) {
  struct Case {
    const char* label;
    bool has_op;
    std::string args_bytes;  // Serialized MicBehaviorArgs, or garbage.
    bool expected;
  };
  vocari::api::client_op::MicBehaviorArgs reopen;
  reopen.set_field_3(vocari::api::client_op::MicBehaviorArgs::MIC_FIELD3_1);
  vocari::api::client_op::MicBehaviorArgs other;
  other.set_field_3(vocari::api::client_op::MicBehaviorArgs::MIC_FIELD3_2);
  // Set to show that mic_behavior has no say: field 3 is 2, so the answer stays false.
  other.set_mic_behavior(vocari::api::client_op::MicBehaviorArgs::REOPEN_MIC);
  const std::vector<Case> cases = {
      {"no mic.UPDATE", false, "", false},
      {"field 3 is 1", true, reopen.SerializeAsString(), true},
      {"field 3 is 2", true, other.SerializeAsString(), false},
      {"unparsable arguments", true, std::string("\xff\xff\xff", 3), false},
      {"truncated arguments", true, reopen.SerializeAsString().substr(0, 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ConversationContext context;
    EXPECT_FALSE(context.ShouldOpenMic());  // Nothing stored.
    std::unique_ptr<VocariOutput> output = Output(false);
    vocari::api::Interaction* interaction =
        output->mutable_conversation_delta()->add_interactions();
    interaction->set_interaction_id(1);
    vocari::api::ClientOp* op = interaction->mutable_vocari_interaction()->mutable_client_op();
    // A row without the op still has an interaction with arguments, under another name, so it
    // tests the lookup by name.
    op->set_name(c.has_op ? "mic.UPDATE" : "tts.OUTPUT");
    vocari::api::ProtobufMapEntry* entry = op->mutable_args()->add_entries();
    entry->set_key("mic_behavior_args");
    entry->mutable_value()->set_type_name("vocari.api.client_op.MicBehaviorArgs");
    entry->mutable_value()->set_value(c.args_bytes);
    context.SetConversationDelta(std::move(output));
    EXPECT_EQ(context.ShouldOpenMic(), c.expected);
  }
}

TEST(ConversationContextTest, ResetForgetsEverythingAndLogs) {
  base::test::ScopedLogCapture log(false);
  ConversationContext context;
  context.SetConversationDelta(Output(false));
  // Moves the counter to 1, so the final check fails if Reset does not put it back.
  context.NextTurnIndex();
  context.Reset();
  EXPECT_EQ(log.CountContaining("Reseting ConversationContext."), 1);
  EXPECT_TRUE(context.IsConversationFinished());
  // The state outlives an ended conversation, so an empty one shows that the output itself was
  // dropped.
  EXPECT_EQ(context.GetConversationState(), "");
  EXPECT_EQ(context.GetStoredText(), "");
  EXPECT_EQ(context.NextTurnIndex(), 1);
}

// Turn numbers stay of the form 8n+1 and the stored output is never torn while
// another thread replaces it (run under ThreadSanitizer as well).
TEST(ConversationContextTest, ConcurrentUseStaysConsistent) {
  ConversationContext context;
  base::Thread other("ConversationContextTest");
  ASSERT_TRUE(other.Start());
  base::WaitableEvent writer_done;
  // A constant expression, so the lambda can use it without a capture.
  constexpr int kRounds = 2000;
  other.task_runner()->PostTask(
      FROM_HERE, base::BindOnce(
                     [](ConversationContext* context, base::WaitableEvent* done) {
                       for (int i = 0; i < kRounds; ++i) {
                         // Rounds 0, 3, 6 and so on end the conversation and restart the counter;
                         // the others let it rise.
                         context->SetConversationDelta(Output(i % 3 == 0));
                         context->NextTurnIndex();
                       }
                       done->Signal();
                     },
                     &context, &writer_done));
  for (int i = 0; i < kRounds; ++i) {
    // The exact number depends on how the threads interleave; only its form is fixed.
    int32_t index = context.NextTurnIndex();
    EXPECT_GE(index, 1);
    EXPECT_EQ((index - 1) % 8, 0);
    std::string token = context.GetConversationToken();
    EXPECT_TRUE(token.empty() || token == "token");
  }
  // context and writer_done are locals that the other thread uses by pointer, so the test waits
  // for it before going on.
  ASSERT_TRUE(writer_done.TimedWait(base::TimeDelta::FromSeconds(30)));
  other.Stop();
  context.SetConversationDelta(Output(true));
  EXPECT_EQ(context.NextTurnIndex(), 1);
}

}  // namespace
}  // namespace vocari_client
