/*
 * Builds one response that mixes readable speech arguments with broken, foreign and non-speech
 * ones, and checks the exact string collected from it. AddOp appends an interaction with a named
 * operation and AddText hangs a speech argument on it, so the order of calls is the order expected
 * in the result.
 */
#include "shared/proto/speech_output_util.h"

#include <string>

#include "gtest/gtest.h"
#include "shared/proto/client_op.pb.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/protobuf.pb.h"
#include "shared/proto/tts_args.pb.h"
#include "shared/proto/typed_value.h"

namespace vocari {
namespace {

api::ClientOp* AddOp(api::ConversationDelta* delta, const std::string& name) {
  api::ClientOp* op = delta->add_interactions()->mutable_vocari_interaction()->mutable_client_op();
  op->set_name(name);
  return op;
}

void AddText(api::ClientOp* op, const std::string& text) {
  api::client_op::SpeechOutputArgs args;
  args.set_text(text);
  AppendTypedValue("speech_output_args", args, op->mutable_args()->mutable_entries());
}

TEST(SpeechOutputTextTest, EveryParsedTextOfEveryTtsOperation) {
  api::ConversationDelta delta;
  api::ClientOp* first = AddOp(&delta, "tts.OUTPUT");
  AddText(first, "one");
  // Unparseable bytes and a foreign type under the key are skipped.
  api::ProtobufMapEntry* broken = first->mutable_args()->add_entries();
  broken->set_key("speech_output_args");
  broken->mutable_value()->set_type_name("vocari.api.client_op.SpeechOutputArgs");
  // 0x0A announces a length-delimited field 1 and 0x04 a length of four, but one byte follows, so
  // the parse fails.
  broken->mutable_value()->set_value("\x0a\x04x");
  api::ProtobufMapEntry* foreign = first->mutable_args()->add_entries();
  foreign->set_key("speech_output_args");
  // No value bytes are set: the type name alone must rule this entry out.
  foreign->mutable_value()->set_type_name("vocari.api.client_op.SynchronousPlaybackArgs");
  AddText(first, "two");

  AddText(AddOp(&delta, "alarm.RING_ALARM"), "not speech");
  AddText(AddOp(&delta, "tts.output"), "not speech either");
  // A device-side interaction never speaks.
  delta.add_interactions()->mutable_client_interaction();
  // An empty text still adds its newline, hence the second "\n" at the end of the expected string.
  AddText(AddOp(&delta, "tts.OUTPUT"), "");

  EXPECT_EQ(CollectSpeechOutputText(delta), "one\ntwo\n\n");
  EXPECT_EQ(CollectSpeechOutputText(api::ConversationDelta()), "");
}

}  // namespace
}  // namespace vocari
