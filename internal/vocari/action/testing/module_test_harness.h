// Test helpers for the built-in action modules: a manager-internal interface that
// records every voiceless interaction and parses each client-op result reply back,
// and a runner that takes client operations through the real action processor and
// action queue on a mock-time task runner, as a service response would.
#ifndef INTERNAL_VOCARI_ACTION_TESTING_MODULE_TEST_HARNESS_H_
#define INTERNAL_VOCARI_ACTION_TESTING_MODULE_TEST_HARNESS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/synchronization/lock.h"
#include "base/test/test_mock_time_task_runner.h"
#include "internal/vocari/action/action.h"
#include "internal/vocari/action/action_processor.h"
#include "internal/vocari/action/action_queue.h"
#include "internal/vocari/controller/testing/fake_vocari_manager_internal.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "shared/proto/client_op.pb.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/protobuf.pb.h"
#include "shared/proto/typed_value.h"
#include "shared/utils/voiceless_options.h"

namespace vocari_client {
namespace test {

// One voiceless interaction, parsed back as a client-op result reply.
struct SentReply {
  std::string description;
  bool user_initiated = false;
  std::string user_id;  // The options' user-id text.
  bool had_done = false;
  // The bytes parse as an Interaction whose client interaction is a client-op result.
  bool is_result = false;
  bool has_reply_to = false;
  int32_t reply_to = 0;
  bool has_code = false;
  int32_t code = -1;
  std::vector<vocari::api::ProtobufMapEntry> entries;

  // Parses the value of the only entry as |message|; false unless there is exactly
  // one entry under |key| of |message|'s type.
  bool ReadResult(const std::string& key, google::protobuf::MessageLite* message) const {
    if (entries.size() != 1 || entries[0].key() != key ||
        entries[0].value().type_name() != message->GetTypeName())
      return false;
    return message->ParseFromString(entries[0].value().value());
  }
};

class RecordingManagerInternal : public FakeVocariManagerInternal {
 public:
  void SendVoicelessInteraction(const std::string& interaction, const std::string& description,
                                const vocari::VoicelessOptions& options,
                                vocari::PortableCallback<bool>&& done) override {
    SentReply reply;
    reply.description = description;
    reply.user_initiated = options.user_initiated;
    reply.user_id = options.extra_text2;
    reply.had_done = !done.is_null();
    vocari::api::Interaction parsed;
    if (parsed.ParseFromString(interaction) && parsed.has_client_interaction() &&
        parsed.client_interaction().has_client_op_result()) {
      const vocari::api::ClientOpResult& result = parsed.client_interaction().client_op_result();
      reply.is_result = true;
      reply.has_reply_to = parsed.has_reply_to_interaction_id();
      reply.reply_to = parsed.reply_to_interaction_id();
      reply.has_code = result.has_response_code() && result.response_code().has_code();
      reply.code = result.response_code().code();
      for (const vocari::api::ProtobufMapEntry& entry : result.results().entries())
        reply.entries.push_back(entry);
    }
    {
      base::AutoLock hold(lock_);
      replies_.push_back(std::move(reply));
    }
    FakeVocariManagerInternal::SendVoicelessInteraction(interaction, description, options,
                                                        std::move(done));
  }

  std::vector<SentReply> replies() {
    base::AutoLock hold(lock_);
    return replies_;
  }

 private:
  base::Lock lock_;
  std::vector<SentReply> replies_;
};

// Argument lists of a client operation.
class ArgsBuilder {
 public:
  ArgsBuilder& Add(const std::string& key, const google::protobuf::MessageLite& message) {
    vocari::AppendTypedValue(key, message, args_.mutable_entries());
    return *this;
  }
  // An entry with any type name and bytes (garbage included).
  ArgsBuilder& AddRaw(const std::string& key, const std::string& type_name,
                      const std::string& bytes) {
    vocari::api::ProtobufMapEntry* entry = args_.add_entries();
    entry->set_key(key);
    entry->mutable_value()->set_type_name(type_name);
    entry->mutable_value()->set_value(bytes);
    return *this;
  }
  const vocari::api::ClientOp::Args& args() const { return args_; }

 private:
  vocari::api::ClientOp::Args args_;
};

// Owns the mock-time runner (current while the runner lives), a metrics manager and a
// real action processor. Modules are borrowed and must outlive it.
class ModuleRunner {
 public:
  ModuleRunner()
      : runner_(base::MakeRefCounted<base::TestMockTimeTaskRunner>()),
        scoped_context_(runner_),
        metrics_(std::make_unique<monitoring::MetricsManager>()),
        processor_(ActionProcessor::Create(metrics_.get())) {}
  ~ModuleRunner() {
    runner_->RunUntilIdle();
    processor_.reset();
    runner_->ClearPendingTasks();
  }

  void Register(ActionModule* module) { processor_->RegisterModule(module); }
  // A fresh processor without modules, on the same metrics manager.
  void NewProcessor() {
    processor_.reset();
    processor_ = ActionProcessor::Create(metrics_.get());
  }

  // Runs one operation as the only client operation of a response and returns its
  // result once the queue has finished.
  ActionResult Run(const std::string& name,
                   const vocari::api::ClientOp::Args& args = vocari::api::ClientOp::Args(),
                   int32_t interaction_id = 41, const std::string& source_id = "") {
    vocari::api::ConversationDelta delta;
    vocari::api::Interaction* interaction = delta.add_interactions();
    interaction->set_interaction_id(interaction_id);
    vocari::api::ClientOp* op = interaction->mutable_vocari_interaction()->mutable_client_op();
    op->set_name(name);
    *op->mutable_args() = args;
    base::scoped_refptr<ActionQueue> queue = ActionQueue::Create(delta);
    processor_->ProcessInteractions(delta, source_id, "", "", queue.get());
    std::vector<ActionResult> results;
    bool finished = false;
    queue->Start(base::BindOnce(
        [](std::vector<ActionResult>* out, bool* finished, const std::vector<ActionResult>& r) {
          *out = r;
          *finished = true;
        },
        &results, &finished));
    runner_->RunUntilIdle();
    if (!finished || results.size() != 1)
      return ActionResult{-1, "queue did not finish with one result"};
    return results[0];
  }
  ActionResult Run(const std::string& name, const ArgsBuilder& args, int32_t interaction_id = 41,
                   const std::string& source_id = "") {
    return Run(name, args.args(), interaction_id, source_id);
  }

  base::TestMockTimeTaskRunner* runner() { return runner_.get(); }
  monitoring::MetricsManager* metrics() { return metrics_.get(); }
  ActionProcessor* processor() { return processor_.get(); }

 private:
  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_;
  base::TestMockTimeTaskRunner::ScopedContext scoped_context_;
  std::unique_ptr<monitoring::MetricsManager> metrics_;
  std::unique_ptr<ActionProcessor> processor_;
};

inline std::string Describe(const ActionResult& result) {
  return std::to_string(result.status) + " \"" + result.message + "\"";
}

}  // namespace test
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTION_TESTING_MODULE_TEST_HARNESS_H_
