/*
 * Carries the arguments, conversation parameters, ids and strings that go with an action, filled
 * through a Builder and then read through const getters. The Builder owns a context from its
 * construction, its setters write straight into that context and return the builder for chaining,
 * and Build hands the context over. From then on the builder is spent. Arguments and conversation
 * parameters are kept as protobuf messages and looked up by key together with a type name.
 */
#include "internal/vocari/config/action_context.h"

#include "base/logging.h"
#include "shared/proto/typed_value.h"

namespace vocari_client {

ActionContext::ActionContext() = default;

ActionContext::~ActionContext() = default;

// The value comes back as bytes, so the caller names the type it expects and parses the result
// itself. GetConversationParam works the same way on the other message.
bool ActionContext::GetArg(const std::string& key, const std::string& type_name,
                           std::string* bytes) const {
  return vocari::GetProtobufMapValueBytes(args_.entries(), key, type_name, bytes);
}

bool ActionContext::SerializeArgs(std::string* out) const {
  // Drops earlier content first, so |out| never mixes old bytes with new ones.
  out->clear();
  return args_.SerializeToString(out);
}

bool ActionContext::GetConversationParam(const std::string& key, const std::string& type_name,
                                         std::string* bytes) const {
  return vocari::GetProtobufMapValueBytes(conversation_params_.entries(), key, type_name,
                                          bytes);
}

int32_t ActionContext::GetInteractionId() const {
  return interaction_id_;
}

std::string ActionContext::GetConversationId() const {
  return conversation_id_;
}

std::string ActionContext::GetSourceId() const {
  return source_id_;
}

std::string ActionContext::GetUserProfileFirst() const {
  return user_profile_first_;
}

std::string ActionContext::GetUserProfileSecond() const {
  return user_profile_second_;
}

std::string ActionContext::GetExtraString1() const {
  return extra_string_1_;
}

std::string ActionContext::GetExtraString2() const {
  return extra_string_2_;
}

int32_t ActionContext::GetExtraValue() const {
  return extra_value_;
}

// Copies member by member, so the clone shares no strings or messages with its source. A field
// added to the class must be added here too, or clones will carry its default value.
std::unique_ptr<ActionContext> ActionContext::Clone() const {
  std::unique_ptr<ActionContext> copy(new ActionContext);
  copy->args_ = args_;
  copy->conversation_params_ = conversation_params_;
  copy->conversation_id_ = conversation_id_;
  copy->interaction_id_ = interaction_id_;
  copy->source_id_ = source_id_;
  copy->user_profile_first_ = user_profile_first_;
  copy->user_profile_second_ = user_profile_second_;
  copy->extra_string_1_ = extra_string_1_;
  copy->extra_string_2_ = extra_string_2_;
  copy->extra_value_ = extra_value_;
  return copy;
}

ActionContext::Builder::Builder() : context_(new ActionContext) {}

ActionContext::Builder::~Builder() = default;

// Replaces the whole message: entries added by an earlier AddArg are lost, so call SetArgs first
// when using both.
ActionContext::Builder& ActionContext::Builder::SetArgs(const vocari::api::ClientOp::Args& args) {
  CHECK(context_);
  context_->args_ = args;
  return *this;
}

ActionContext::Builder& ActionContext::Builder::AddArg(
    const std::string& key, const google::protobuf::MessageLite& message) {
  CHECK(context_);
  // Writes into the same entries that GetArg searches and SerializeArgs writes out.
  vocari::AppendTypedValue(key, message, context_->args_.mutable_entries());
  return *this;
}

ActionContext::Builder& ActionContext::Builder::SetConversationParams(
    const vocari::api::ConversationParams& params) {
  CHECK(context_);
  context_->conversation_params_ = params;
  return *this;
}

ActionContext::Builder& ActionContext::Builder::SetInteractionId(int32_t interaction_id) {
  CHECK(context_);
  context_->interaction_id_ = interaction_id;
  return *this;
}

ActionContext::Builder& ActionContext::Builder::SetConversationId(
    const std::string& conversation_id) {
  CHECK(context_);
  context_->conversation_id_ = conversation_id;
  return *this;
}

ActionContext::Builder& ActionContext::Builder::SetSourceId(const std::string& source_id) {
  CHECK(context_);
  context_->source_id_ = source_id;
  return *this;
}

ActionContext::Builder& ActionContext::Builder::SetUserProfile(const std::string& first,
                                                               const std::string& second) {
  CHECK(context_);
  context_->user_profile_first_ = first;
  context_->user_profile_second_ = second;
  return *this;
}

ActionContext::Builder& ActionContext::Builder::SetExtraString1(const std::string& value) {
  CHECK(context_);
  context_->extra_string_1_ = value;
  return *this;
}

ActionContext::Builder& ActionContext::Builder::SetExtraString2(const std::string& value) {
  CHECK(context_);
  context_->extra_string_2_ = value;
  return *this;
}

// Moving out of |context_| leaves it null, so a second Build, or any setter called afterwards,
// stops at its CHECK. The explicit std::move is needed because |context_| is a member, which a
// return statement does not move by itself.
std::unique_ptr<ActionContext> ActionContext::Builder::Build() {
  CHECK(context_);
  return std::move(context_);
}

}  // namespace vocari_client
