// The built-in action module that plays server-provided speech. For each
// "tts.OUTPUT" operation it creates a `TtsOutputAction`, which pops the next chunk
// from the TTS queue of the activity named by the action context (its second extra
// string) and plays it as one Opus-in-Ogg stream of type TTS. An operation with
// synchronous playback arguments starts in step with the household's other devices
// through the synchronous playback requester, and the synchronized-start outcome
// goes back to the service as the client input "synchronous_playback.RESULT".
// Speech progress goes out on the monitoring bus: RESPONDING and
// FINISHED_RESPONDING (publisher "TtsModule"), and `TtsEndpointEvent`
// PLAYBACK_STARTED / PLAYBACK_FINISHED with the chunk's index and count.
//
// Created by the manager; every collaborator is borrowed and outlives the module,
// and the module outlives its actions. The module and its actions live on the
// action queue's thread ("ActivityThread"). Playback completion and the
// synchronized-start result come from the audio output thread, are re-posted to the
// thread that created the stream and reach the action only through its weak
// reference. Missing required collaborators are programming errors (CHECK naming
// the member).
#ifndef INTERNAL_VOCARI_ACTION_TTS_TTS_MODULE_H_
#define INTERNAL_VOCARI_ACTION_TTS_TTS_MODULE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "internal/vocari/action/action.h"
#include "shared/proto/tts_args.pb.h"

namespace base {
class SingleThreadTaskRunner;
}  // namespace base

namespace vocari {
class AudioInputProvider;
}  // namespace vocari

namespace vocari_client {

class AudioOutputManager;
class AudioOutputStreamOwner;
class CommonClockModule;
class LibvocariRuntime;
class SynchronousPlaybackRequester;
class TtsQueue;
class TtsQueueCache;

namespace monitoring {
class EventPublisher;
}  // namespace monitoring

namespace net {
class AddressTracker;
}  // namespace net

class TtsModule : public ActionModule {
 public:
  static constexpr char kModuleName[] = "TtsModule";
  static constexpr char kOutputAction[] = "tts.OUTPUT";

  // All but |synchronous_playback_requester| must be set. The common-clock module,
  // the address tracker and the I/O runner are only held.
  TtsModule(TtsQueueCache* tts_queue_cache,
            AudioOutputManager* audio_output,
            CommonClockModule* common_clock_module,
            vocari::AudioInputProvider* audio_input_provider,
            net::AddressTracker* address_tracker,
            LibvocariRuntime* vocari_runtime,
            SynchronousPlaybackRequester* synchronous_playback_requester,
            base::scoped_refptr<base::SingleThreadTaskRunner> io_task_runner);
  TtsModule(const TtsModule&) = delete;
  TtsModule& operator=(const TtsModule&) = delete;
  ~TtsModule() override;

  // ActionModule:
  std::vector<ModuleContext> GetModuleContexts() override;
  std::string GetName() override;
  // "tts.OUTPUT", version 1; the execution flag is set only while the platform has
  // an audio clock (time above 0) and a requester is present, asked on every call.
  std::vector<ActionDescriptor> GetSupportedActions() override;
  // A TtsOutputAction for "tts.OUTPUT" when the context's activity has a queue;
  // otherwise null with a WARNING.
  std::unique_ptr<Action> CreateAction(const std::string& action_name,
                                       const ActionContext& context) override;

 private:
  TtsQueueCache* const tts_queue_cache_;
  AudioOutputManager* const audio_output_;
  CommonClockModule* const common_clock_module_;
  vocari::AudioInputProvider* const audio_input_provider_;
  net::AddressTracker* const address_tracker_;
  LibvocariRuntime* const vocari_runtime_;
  SynchronousPlaybackRequester* const synchronous_playback_requester_;
  const base::scoped_refptr<base::SingleThreadTaskRunner> io_task_runner_;
  std::unique_ptr<monitoring::EventPublisher> speech_publisher_;
  std::unique_ptr<monitoring::EventPublisher> endpoint_publisher_;
};

// Plays one chunk of the activity's TTS queue and reports exactly once: CANCELLED
// for a reset queue or an interrupt, otherwise IGNORE, or OK / CANCELLED by how
// playback ended when the operation asked for the outcome.
class TtsOutputAction : public Action {
 public:
  // Everything is borrowed from the module. |synchronous_playback_requester| is
  // null unless the operation carried readable synchronous playback arguments.
  TtsOutputAction(base::WeakPtr<TtsQueue> tts_queue,
                  AudioOutputManager* audio_output,
                  vocari::AudioInputProvider* audio_input_provider,
                  monitoring::EventPublisher* speech_publisher,
                  monitoring::EventPublisher* endpoint_publisher,
                  LibvocariRuntime* vocari_runtime,
                  SynchronousPlaybackRequester* synchronous_playback_requester,
                  vocari::api::client_op::SynchronousPlaybackArgs sync_args,
                  bool report_outcome);
  TtsOutputAction(const TtsOutputAction&) = delete;
  TtsOutputAction& operator=(const TtsOutputAction&) = delete;
  ~TtsOutputAction() override;

  // Action:
  void Execute(ActionDoneCallback done) override;
  void Interrupt() override;

 private:
  void OnTtsChunk(std::string data, int32_t popped, int32_t expected);
  void OnPlaybackDone(bool completed);
  void ReportResult(const ActionResult& result);
  void OnSynchronousPlaybackResult(const std::string& identifier, int value, int code);

  base::WeakPtr<TtsQueue> tts_queue_;
  AudioOutputManager* const audio_output_;
  vocari::AudioInputProvider* const audio_input_provider_;
  monitoring::EventPublisher* const speech_publisher_;
  monitoring::EventPublisher* const endpoint_publisher_;
  LibvocariRuntime* const vocari_runtime_;
  SynchronousPlaybackRequester* const synchronous_playback_requester_;
  // Declared so that destruction drops the done callback, then the arguments copy,
  // then the stream owner.
  std::unique_ptr<AudioOutputStreamOwner> stream_owner_;
  vocari::api::client_op::SynchronousPlaybackArgs sync_args_;
  int32_t index_ = -1;
  int32_t count_ = -1;
  bool is_last_ = false;
  const bool synchronous_;
  const bool report_outcome_;
  ActionDoneCallback done_;
  base::WeakPtrFactory<TtsOutputAction> weak_factory_{this};
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTION_TTS_TTS_MODULE_H_
