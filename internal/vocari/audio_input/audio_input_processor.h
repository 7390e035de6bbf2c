// AudioInputProcessor owns the capture side of every conversation: it observes the
// platform microphone stream (and, when echo erasing is configured, the loopback of
// the device's own output), runs every buffer through a PipelineAsr on its processing
// thread "AudioInputProcessesor", follows the pipeline's speech-capture state and
// reports hotword detections, recognition audio, stop-hotword detections, debug events
// and input errors to its event handler. It also keeps the front end observable:
// monitoring variables, eraser and microphone-health statistics, metrics through the
// host's GlintApiDelegate, recording to WAV files and a test microphone.
//
// Threads: constructed and destroyed on the owner's thread (the speech processor's).
// Reconfigure and GetFeedbackAudio may be called on any thread; every other public
// operation may be called on any thread too and re-posts itself to the processing
// thread, bound to the processor's run weak pointer (dropped after a stop). Every event
// is posted to the handler's task runner, bound to the handler's weak pointer, in the
// order the processing thread produced them. Platform threads only run the delegates,
// which post. Audio waiting for the processing thread is bounded, per stream: past two
// seconds of it the oldest blocks are dropped, with a WARNING that counts them.
//
// Ownership: the runtime, the platform API and the erased-audio observers are borrowed
// and must outlive the processor (erased-audio observers are never removed, so the host
// keeps them alive). The delegates registered with the platform streams belong to the
// streams from AddObserver until their OnStopped.
//
// Programming errors are fatal checks naming the condition: null construction inputs,
// a thread that cannot start, "!input_" and "loopback_" in Start, "hotwording_config_"
// and "hotwording_config" in the reconfiguration task.
#ifndef INTERNAL_VOCARI_AUDIO_INPUT_AUDIO_INPUT_PROCESSOR_H_
#define INTERNAL_VOCARI_AUDIO_INPUT_AUDIO_INPUT_PROCESSOR_H_

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/callback.h"
#include "base/memory/weak_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "base/threading/thread.h"
#include "base/time/clock.h"
#include "base/timer/timer.h"
#include "contrib/platform/audio/audio_input.h"
#include "internal/vocari/audio_input/pipeline_state.h"
#include "internal/vocari/config/audio_input_config_internal.h"
#include "speech/audio/base/audio_buffer.h"
#include "speech/audio/processor/pipeline_asr.h"

namespace vocari {
class PlatformApi;
}  // namespace vocari

namespace speech {
namespace audio {
namespace event {
class PipelineAsrEvent;
}  // namespace event
}  // namespace audio
}  // namespace speech

namespace vocari_client {

class LibvocariRuntime;
class MetricsRecorder;

namespace monitoring {
class EventPublisher;
class IntegerVariable;
class StringVariable;
}  // namespace monitoring

// How the processor reports; implemented by the speech processor. Every call arrives
// as a posted task on the handler's task runner.
class AudioInputProcessorEventHandler {
 public:
  virtual ~AudioInputProcessorEventHandler() = default;
  virtual void OnInputError() = 0;
  // |hotword_audio| is the pre-trigger audio released with the change; may be null.
  virtual void OnPipelineStateChanged(PipelineStateChange change,
                                      std::unique_ptr<speech::audio::AudioBuffer> hotword_audio) = 0;
  virtual void OnAsrAudio(std::unique_ptr<speech::audio::AudioBuffer> audio) = 0;
  virtual void OnStopHotwordDetected() = 0;
  virtual void OnPipelineAsrEvent(const std::string& context_name,
                                  std::unique_ptr<speech::audio::event::PipelineAsrEvent> event) = 0;
  virtual void OnMagicMicAsrBargedIn() = 0;
};

// Observes one platform stream for the processor. Each callback posts to the
// processing thread; the stream owns the delegate until it calls OnStopped, which
// deletes it.
class AudioInputDelegate : public vocari::AudioInput::Observer {
 public:
  using DataCallback =
      base::RepeatingCallback<void(std::unique_ptr<speech::audio::AudioBuffer>)>;

  AudioInputDelegate(DataCallback data_callback, base::RepeatingClosure overrun_callback,
                     base::RepeatingClosure error_callback);
  AudioInputDelegate(const AudioInputDelegate&) = delete;
  AudioInputDelegate& operator=(const AudioInputDelegate&) = delete;

  // A timestamp of 0 or less is taken as none.
  void OnAudioData(const vocari::AudioInputBuffer& block, int64_t timestamp) override;
  // Code 1 is an overrun; any other code an error.
  void OnError(int32_t code) override;
  void OnStopped() override;
  ~AudioInputDelegate() override;

 private:
  DataCallback data_callback_;
  base::RepeatingClosure overrun_callback_;
  base::RepeatingClosure error_callback_;
};

class AudioInputProcessor {
 public:
  using PipelineFactory = base::RepeatingCallback<std::unique_ptr<speech::audio::PipelineAsr>()>;

  // Production: starts the processing thread at priority DISPLAY and uses the default
  // clocks and PipelineAsr.
  AudioInputProcessor(const AudioInputSettings& settings,
                      std::unique_ptr<HotwordingConfig> hotwording_config,
                      LibvocariRuntime* vocari_runtime, vocari::PlatformApi* platform_api,
                      base::RepeatingCallback<void(bool)> reconfigure_callback,
                      base::WeakPtr<AudioInputProcessorEventHandler> event_handler,
                      base::scoped_refptr<base::SequencedTaskRunner> event_handler_task_runner);

  // Tests: processes on |processing_runner| (no thread of its own) with the given
  // clocks (not owned) and pipeline factory (null: PipelineAsr over |tick_clock|).
  AudioInputProcessor(const AudioInputSettings& settings,
                      std::unique_ptr<HotwordingConfig> hotwording_config,
                      LibvocariRuntime* vocari_runtime, vocari::PlatformApi* platform_api,
                      base::RepeatingCallback<void(bool)> reconfigure_callback,
                      base::WeakPtr<AudioInputProcessorEventHandler> event_handler,
                      base::scoped_refptr<base::SequencedTaskRunner> event_handler_task_runner,
                      base::scoped_refptr<base::SequencedTaskRunner> processing_runner,
                      const base::TickClock* tick_clock, const base::Clock* clock,
                      PipelineFactory pipeline_factory);

  AudioInputProcessor(const AudioInputProcessor&) = delete;
  AudioInputProcessor& operator=(const AudioInputProcessor&) = delete;
  // Stops capture on the processing thread, stops the thread, then destroys the rest.
  ~AudioInputProcessor();

  void Start(base::OnceClosure done);
  // Any thread. Calls made before the processing thread picks the first one up
  // collapse into one reconfiguration with the last values; every closure runs.
  void Reconfigure(const AudioInputSettings& settings,
                   std::unique_ptr<HotwordingConfig> hotwording_config, bool is_listening,
                   base::OnceClosure done);
  void SetStopwordState(bool enable);
  void EnablePipelineAsrEvents();
  void NotifyEndOfSpeech();
  void SimulateHotwordEvent(SimulatedTrigger trigger);
  // Any thread: moves the feedback window, oldest first, to the end of |out|.
  void GetFeedbackAudio(std::vector<std::unique_ptr<speech::audio::AudioBuffer>>* out);
  void StartRecording(const std::string& base_name, const std::set<std::string>& names);
  void StopRecording();
  void SetAudioInputForTest(vocari::AudioInput* input);
  // The observer must outlive the processor; it is never removed.
  void AddErasedAudioInputObserver(vocari::AudioInput::Observer* observer);

  // For tests, on the processing thread.
  speech::audio::PipelineAsr* pipeline_for_test() const { return pipeline_.get(); }
  bool running_for_test() const { return running_; }
  const std::vector<int>& selected_channels_for_test() const { return selected_channels_; }
  int emitting_state_for_test() const { return emitting_state_; }
  const AudioInputSettings& settings_for_test() const { return settings_; }

 private:
  struct ChannelHealth {
    bool healthy = true;
    float min_power_db = std::numeric_limits<float>::max();
    float max_power_db = -std::numeric_limits<float>::max();
    base::Time last_transition;
    base::Time stats_start;
    base::TimeDelta unhealthy_duration;
    int64_t unhealthy_count = 0;
  };

  void Construct();
  bool OnProcessingThread() const;
  void PostToProcessingThread(const char* name, base::OnceClosure task);

  // Algorithms of the processor (processing thread).
  void StartOnProcessingThread(base::OnceClosure done);
  void BuildPipeline();
  void StopProcessing();
  void ShutdownOnProcessingThread();
  void MakeTimers();
  void ReconfigureOnProcessingThread();
  void SetStopwordStateOnProcessingThread(bool enable);
  void EnablePipelineAsrEventsOnProcessingThread();
  void NotifyEndOfSpeechOnProcessingThread();
  void HandleEndOfSpeechOnProcessingThread();
  void SimulateHotwordEventOnProcessingThread(SimulatedTrigger trigger);
  void UpdateStateOnProcessingThread(bool force,
                                     std::unique_ptr<speech::audio::AudioBuffer> hotword_audio);
  void HandlePipelineAsrEventCallback(const std::string& name,
                                      std::unique_ptr<speech::audio::event::PipelineAsrEvent> event);

  // Capture path.
  void SubscribeToAudioInputs(vocari::AudioInput* input, vocari::AudioInput* loopback);
  void ProcessInputOnProcessingThread(std::unique_ptr<speech::audio::AudioBuffer> buffer);
  void ProcessLoopbackOnProcessingThread(std::unique_ptr<speech::audio::AudioBuffer> buffer);
  void HandleAudioOutputOnProcessingThread(std::unique_ptr<speech::audio::AudioBuffer> audio,
                                           std::unique_ptr<speech::audio::AudioBuffer> hotword_audio);
  void OnInputOverrun();
  void OnInputError();
  void AddToFeedbackWindow(std::unique_ptr<speech::audio::AudioBuffer> buffer);
  void RegisterEmittingStateCallback();
  void OnAudioOutputEmittingStateChanged(int state);
  void AddErasedAudioInputObserverOnProcessingThread(vocari::AudioInput::Observer* observer);

  // Monitoring, metrics, recording and test input.
  void CreateMonitoringVariables();
  void UpdateMonitoringVariables();
  std::string GetAlignmentText();
  void UpdateEraserStats();
  void ReportInputDelay();
  void ResetMicHealth();
  void UpdateMicHealth();
  void UploadMicHealthMetrics();
  void ResetMetricsRecorder();
  void RecordRecorderEvent(const std::string& name, bool reset_after,
                           const std::vector<std::pair<std::string, int64_t>>& fields);
  int64_t NowMsSinceEpoch() const;
  void StartRecordingOnProcessingThread(const std::string& base_name,
                                        const std::set<std::string>& names);
  void StopRecordingOnProcessingThread();
  void SetAudioInputForTestOnProcessingThread(vocari::AudioInput* input);

  // Construction inputs.
  LibvocariRuntime* const vocari_runtime_;
  vocari::PlatformApi* const platform_api_;
  base::RepeatingCallback<void(bool)> reconfigure_callback_;
  base::WeakPtr<AudioInputProcessorEventHandler> event_handler_;
  base::scoped_refptr<base::SequencedTaskRunner> event_handler_task_runner_;
  AudioInputSettings settings_;
  std::unique_ptr<HotwordingConfig> hotwording_config_;

  // Processing thread, or the runner tests give.
  base::Thread processing_thread_{"AudioInputProcessesor"};
  base::scoped_refptr<base::SequencedTaskRunner> runner_;
  const base::TickClock* tick_clock_;
  const base::Clock* clock_;
  PipelineFactory pipeline_factory_;

  vocari::AudioInput* input_ = nullptr;
  vocari::AudioInput* loopback_ = nullptr;
  AudioInputDelegate* input_delegate_ = nullptr;
  AudioInputDelegate* loopback_delegate_ = nullptr;
  std::unique_ptr<speech::audio::PipelineAsr> pipeline_;
  speech::audio::PipelineAsr::State last_state_ = speech::audio::PipelineAsr::State::HOTWORD_ACTIVE;
  std::vector<int> selected_channels_;
  speech::audio::BufferFormat input_format_;
  bool running_ = false;
  bool stopword_in_pipeline_ = false;
  bool pending_stopword_state_ = false;
  bool magic_mic_barged_in_ = false;

  // Pending reconfiguration.
  std::mutex reconfigure_mutex_;
  bool reconfigure_pending_ = false;
  AudioInputSettings pending_settings_;
  std::unique_ptr<HotwordingConfig> pending_hotwording_config_;
  bool pending_is_listening_ = false;
  std::vector<base::OnceClosure> pending_done_;

  // Capture path.
  int64_t last_input_timestamp_ = std::numeric_limits<int64_t>::min();
  int emitting_state_ = 0;  // 0 not reported, 1 emitting, 2 not emitting.
  std::unique_ptr<base::OneShotTimer> emitting_debounce_timer_;
  bool emitting_callback_registered_ = false;
  std::vector<vocari::AudioInput::Observer*> erased_audio_observers_;
  std::mutex feedback_mutex_;
  std::vector<std::unique_ptr<speech::audio::AudioBuffer>> feedback_window_;
  int64_t feedback_window_ms_ = 0;
  unsigned mics_power_log_counter_ = 0;
  unsigned eraser_power_log_counter_ = 0;
  unsigned loopback_power_log_counter_ = 0;

  // Monitoring.
  std::unique_ptr<monitoring::EventPublisher> audio_input_event_publisher_;
  std::unique_ptr<monitoring::StringVariable> pipeline_state_var_;
  std::unique_ptr<monitoring::IntegerVariable> hotword_count_var_;
  std::unique_ptr<monitoring::IntegerVariable> overrun_count_var_;
  std::unique_ptr<monitoring::StringVariable> speaker_id_var_;
  std::unique_ptr<monitoring::StringVariable> mics_volume_var_;
  std::unique_ptr<monitoring::StringVariable> post_eraser_volume_var_;
  std::unique_ptr<monitoring::StringVariable> input_delay_var_;
  std::unique_ptr<monitoring::StringVariable> hotword_latency_var_;
  std::unique_ptr<monitoring::StringVariable> hotword_lag_var_;
  std::unique_ptr<monitoring::StringVariable> hotword_duration_var_;
  std::unique_ptr<monitoring::StringVariable> alignment_var_;
  std::unique_ptr<monitoring::IntegerVariable> alignment_dropped_var_;
  std::unique_ptr<monitoring::IntegerVariable> alignment_probe_channel_var_;
  std::unique_ptr<monitoring::IntegerVariable> alignment_latency_var_;
  int32_t hotword_count_ = 0;
  int32_t latest_hotword_latency_ms_ = 0;
  int32_t latest_hotword_lag_ms_ = 0;
  int32_t latest_hotword_duration_ms_ = 0;

  // Eraser statistics; the mutex guards the next five.
  std::mutex eraser_mutex_;
  EraserStats eraser_stats_;
  bool aligned_ = false;
  int32_t audio_input_delay_ms_ = 0;
  int32_t alignment_latency_ms_ = 0;
  std::string alignment_text_;
  int64_t last_eraser_update_us_ = 0;
  int32_t alignment_dropped_count_ = 0;
  int32_t overrun_count_ = 0;
  float cached_lag_ = std::numeric_limits<float>::quiet_NaN();
  float cached_confidence_ = 0.0f;
  float reported_input_delay_us_ = std::numeric_limits<float>::quiet_NaN();
  unsigned eraser_stats_log_counter_ = 0;

  // Microphone health.
  std::vector<ChannelHealth> mic_health_;
  float min_power_diff_ = std::numeric_limits<float>::max();
  float max_power_diff_ = -std::numeric_limits<float>::max();

  // Metrics.
  MetricsRecorder* metrics_recorder_ = nullptr;
  std::unique_ptr<base::RepeatingTimer> metrics_timer_;
  bool eraser_on_ = false;
  int64_t stop_hotword_start_ms_ = std::numeric_limits<int64_t>::min();

  // Invalidated only on destruction (on the processing thread): what the platform
  // keeps across runs, the emitting-state callback, goes through it.
  base::WeakPtrFactory<AudioInputProcessor> lifetime_weak_factory_{this};
  // Invalidated at every stop: tasks and callbacks of one run.
  base::WeakPtrFactory<AudioInputProcessor> weak_factory_{this};
};

// The value as int32: out-of-range values and infinities saturate; NaN gives 0.
int32_t SaturatingToInt32(double value);

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_AUDIO_INPUT_AUDIO_INPUT_PROCESSOR_H_
