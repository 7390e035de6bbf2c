// The context that comes with one client operation when an action runs: its typed
// arguments, the conversation parameters of its interaction, the interaction id and
// a few identifying strings. Immutable once built; made only by Builder, held by
// pointer (moved, or copied with Clone). Read through virtual getters so tests and
// owners may substitute it. Any thread may read a built context.
#ifndef INTERNAL_VOCARI_CONFIG_ACTION_CONTEXT_H_
#define INTERNAL_VOCARI_CONFIG_ACTION_CONTEXT_H_

#include <cstdint>
#include <memory>
#include <string>

#include "shared/proto/client_op.pb.h"
#include "shared/proto/conversation_params.pb.h"

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace vocari_client {

class ActionContext {
 public:
  class Builder;

  ActionContext(const ActionContext&) = delete;
  ActionContext& operator=(const ActionContext&) = delete;
  virtual ~ActionContext();

  // The serialized value of the first argument (among those with key and value)
  // under |key| whose type is |type_name|. False, and |bytes| untouched, otherwise.
  virtual bool GetArg(const std::string& key, const std::string& type_name,
                      std::string* bytes) const;
  // The serialization of every argument; |out| is cleared first.
  virtual bool SerializeArgs(std::string* out) const;
  // As GetArg, over the conversation parameters.
  virtual bool GetConversationParam(const std::string& key, const std::string& type_name,
                                    std::string* bytes) const;
  // -1 when the operation's interaction has none.
  virtual int32_t GetInteractionId() const;
  virtual std::string GetConversationId() const;
  virtual std::string GetSourceId() const;
  virtual std::string GetUserProfileFirst() const;
  virtual std::string GetUserProfileSecond() const;
  virtual std::string GetExtraString1() const;
  // The activity identifier, where an activity started the action.
  virtual std::string GetExtraString2() const;
  virtual int32_t GetExtraValue() const;
  // A separately owned copy of every member.
  virtual std::unique_ptr<ActionContext> Clone() const;

 protected:
  ActionContext();

 private:
  vocari::api::ClientOp::Args args_;
  vocari::api::ConversationParams conversation_params_;
  std::string conversation_id_;
  int32_t interaction_id_ = -1;
  std::string source_id_;
  std::string user_profile_first_;
  std::string user_profile_second_;
  std::string extra_string_1_;
  std::string extra_string_2_;
  // Nothing sets it.
  int32_t extra_value_ = 0;
};

// Owns the context under construction until Build. Every setter returns the builder
// so calls chain; none may be called after Build.
class ActionContext::Builder {
 public:
  Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;
  // Deletes a context that was never built.
  ~Builder();

  Builder& SetArgs(const vocari::api::ClientOp::Args& args);
  // Appends {key, |message| packed with its full type name}; an existing entry with
  // the same key stays and is found first.
  Builder& AddArg(const std::string& key, const google::protobuf::MessageLite& message);
  Builder& SetConversationParams(const vocari::api::ConversationParams& params);
  Builder& SetInteractionId(int32_t interaction_id);
  Builder& SetConversationId(const std::string& conversation_id);
  Builder& SetSourceId(const std::string& source_id);
  Builder& SetUserProfile(const std::string& first, const std::string& second);
  Builder& SetExtraString1(const std::string& value);
  Builder& SetExtraString2(const std::string& value);

  // Hands the context out; the builder is empty afterwards.
  std::unique_ptr<ActionContext> Build();

 private:
  std::unique_ptr<ActionContext> context_;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONFIG_ACTION_CONTEXT_H_
