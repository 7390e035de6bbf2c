/*
 * Captures microphone and loopback audio, runs it through a speech pipeline and reports the
 * results to an event handler on its own task runner. Platform callbacks push blocks into bounded
 * queues that post to the processing runner, where the pipeline turns them into audio, state
 * changes and stop-hotword detections. Public operations re-post themselves when called off that
 * runner, while pending reconfigure data, the feedback window and eraser stats have mutexes of
 * their own. A restart has a fixed order: stop, which cancels queued work by invalidating weak
 * pointers, then rebuild the pipeline, then subscribe again.
 */
#include "internal/vocari/audio_input/audio_input_processor.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <deque>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/memory/ref_counted.h"
#include "contrib/platform/audio/audio_output.h"
#include "contrib/platform/platform_api.h"
#include "internal/vocari/audio_input/platform_audio_conversions.h"
#include "internal/vocari/controller/glint_api_delegate.h"
#include "internal/vocari/controller/libvocari_runtime.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "internal/vocari/monitoring/monitoring_event.h"
#include "internal/vocari/monitoring/variable_base.h"
#include "shared/utils/bind_to_task_runner.h"
#include "shared/utils/log_helpers.h"
#include "speech/audio/processor/pipeline_asr_event.pb.h"
#include "speech/audio/processor/pipeline_params_text.h"

namespace vocari_client {

using speech::audio::AudioBuffer;
using speech::audio::PipelineAsr;
using State = speech::audio::PipelineAsr::State;

namespace {

// Marks a time that has not been set. The lowest int64 is used rather than 0 or -1, so code must
// compare against it before subtracting: a positive time minus this value overflows.
constexpr int64_t kUnset = std::numeric_limits<int64_t>::min();
// A forward jump between two microphone timestamps larger than this makes
// ProcessInputOnProcessingThread rebuild the pipeline.
constexpr int64_t kMaxTimestampGapUs = 1000000;
// Limits how often unforced state updates fetch eraser stats. With 10 ms microphone blocks alone,
// that is about one fetch in 25 blocks.
constexpr int64_t kEraserStatsIntervalUs = 250000;
// Output must stay silent this long before the loopback stream may be skipped, so short pauses in
// playback do not switch the eraser off and on.
constexpr base::TimeDelta kEmittingDebounce = base::TimeDelta::FromSeconds(10);
constexpr base::TimeDelta kMetricsInterval = base::TimeDelta::FromSeconds(300);
constexpr unsigned kPowerLogEvery = 100000;
constexpr unsigned kEraserStatsLogEvery = 100000;
// Capture audio waiting for the processing thread, per stream: well past any pause of
// a healthy thread (a pipeline rebuild included), small in memory.
constexpr int64_t kMaxPendingCaptureUs = 2000000;
// One WARNING per this many drops: about one a second while 10 ms blocks drop.
constexpr unsigned kDropLogEvery = 100;

const char kMicPowerDifferenceHistogram[] = "Glint.Vocari.Audio.MicPowerDifferenceDb";
const char kSuppressionHistogram[] = "Glint.Vocari.Audio.EraserSuppressionLevelDb";

// The result is empty for a value outside the three cases; UpdateMonitoringVariables then leaves
// the previously shown text in place.
std::string StateText(State state) {
  switch (state) {
    case State::HOTWORD_ACTIVE:
      return "Waiting for \"Ok, Orvane\"";
    case State::ASR_ACTIVE:
      return "Listening to user query";
    case State::HOTWORD_AND_ASR_ACTIVE:
      return "Listening to user query and ready for \"Ok, Orvane\"";
  }
  return std::string();
}

// Rounds to two decimals, so -42.567 gives "-42.57". Even the largest finite float, with 39 digits
// before the point, fits in the buffer.
std::string Fixed2(float value) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.2f", value);
  return text;
}

// The format must consume exactly one 32-bit integer, since a single int32_t is passed whatever
// the string says. Any such value in plain decimal takes at most 11 characters.
std::string Printf(const char* format, int32_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

// Both states count because the user's query is being heard in each; the combined one merely keeps
// the hotword detector on as well.
bool IsAsr(State state) {
  return state == State::ASR_ACTIVE || state == State::HOTWORD_AND_ASR_ACTIVE;
}

// Capture blocks on their way from a platform thread to the processing thread, one
// posted task per block. A processing thread that falls behind real time, or a device
// that delivers faster than real time, would queue audio until memory runs out; past
// kMaxPendingCaptureUs the oldest blocks are dropped instead (nothing is posted for
// the new block then, and each task takes the oldest block left, if any).
class PendingCapture : public base::RefCountedThreadSafe<PendingCapture> {
 public:
  // The stream name is kept as a bare pointer and read whenever a drop is logged, so it must
  // outlive this object. The callers here pass string literals.
  PendingCapture(const char* stream, base::scoped_refptr<base::SequencedTaskRunner> runner,
                 AudioInputDelegate::DataCallback process)
      : stream_(stream), runner_(std::move(runner)), process_(std::move(process)) {}
  PendingCapture(const PendingCapture&) = delete;
  PendingCapture& operator=(const PendingCapture&) = delete;

  // Any thread.
  void Push(std::unique_ptr<AudioBuffer> block) {
    // Measured before the lock is taken, while the block is still owned here; after the move into
    // the deque another thread could already have taken it.
    const int64_t duration = DurationUs(*block);
    int dropped_now = 0;
    bool log = false;
    int64_t dropped_blocks = 0;
    int64_t dropped_ms = 0;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // Makes room before adding. With 10 ms blocks the limit holds 200 of them, so the 201st
      // pushes out one. The empty check ends the loop for a single block longer than the whole
      // limit, which is then queued alone.
      while (!blocks_.empty() && pending_us_ + duration > kMaxPendingCaptureUs) {
        const int64_t oldest = DurationUs(*blocks_.front());
        blocks_.pop_front();
        pending_us_ -= oldest;
        dropped_us_ += oldest;
        ++dropped_blocks_;
        ++dropped_now;
      }
      blocks_.push_back(std::move(block));
      pending_us_ += duration;
      if (dropped_now > 0) {
        // The counter is changed by whichever thread pushes, so it is advanced under the mutex.
        // The totals are copied out here too, which lets the log line be written after the lock is
        // released.
        log = vocari::ShouldLogEveryN(&drop_log_counter_, kDropLogEvery);
        dropped_blocks = dropped_blocks_;
        dropped_ms = dropped_us_ / 1000;
      }
    }
    LOG_IF(WARNING, log) << "Audio processing is behind: dropped the oldest " << stream_
                         << " audio (" << dropped_blocks << " blocks, " << dropped_ms
                         << " ms so far)";
    // A dropped block leaves its posted task behind, and that task serves the new block. One drop
    // keeps tasks and blocks even; two drops for one longer block leave a spare task, which finds
    // the deque empty in ProcessOldest. Posting here as well would let tasks pile up without
    // bound.
    if (dropped_now > 0) return;
    // The task holds a reference, so the queue outlives the delegate that pushed into it until the
    // last posted task has run or been destroyed.
    runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("RunRepeating"),
                      base::BindOnce(&PendingCapture::ProcessOldest,
                                     base::scoped_refptr<PendingCapture>(this)));
  }

 private:
  friend class base::RefCountedThreadSafe<PendingCapture>;
  ~PendingCapture() = default;

  // A block whose rate says nothing counts as a usual 10 ms block, so the bound
  // holds whatever the platform reports.
  static int64_t DurationUs(const AudioBuffer& block) {
    if (block.sample_rate() <= 0) return 10000;
    // 480 frames at 48000 Hz give 480 * 1000000 / 48000 = 10000 us. The count is widened first
    // because a 32-bit product would overflow from 2148 frames on.
    return int64_t{block.frame_count()} * 1000000 / block.sample_rate();
  }

  // Takes whatever block is oldest now, which need not be the one this task was posted for.
  // Arrival order is kept as long as the runner is sequenced.
  void ProcessOldest() {
    std::unique_ptr<AudioBuffer> block;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (blocks_.empty()) return;
      block = std::move(blocks_.front());
      blocks_.pop_front();
      // Must use the same duration function as Push, so that the total stays equal to the sum over
      // the blocks still queued.
      pending_us_ -= DurationUs(*block);
    }
    // Run after the lock is released: processing a block can take long, and a platform thread
    // calling Push would otherwise wait for it.
    process_.Run(std::move(block));
  }

  const char* const stream_;
  const base::scoped_refptr<base::SequencedTaskRunner> runner_;
  const AudioInputDelegate::DataCallback process_;
  // Guards the deque, the totals and the log counter below. The three members above are const and
  // are read without it.
  std::mutex mutex_;
  std::deque<std::unique_ptr<AudioBuffer>> blocks_;
  int64_t pending_us_ = 0;
  int64_t dropped_blocks_ = 0;
  int64_t dropped_us_ = 0;
  unsigned drop_log_counter_ = 0;
};

AudioInputDelegate::DataCallback PendingCaptureCallback(
    const char* stream, base::scoped_refptr<base::SequencedTaskRunner> runner,
    AudioInputDelegate::DataCallback process) {
  // The returned callback owns the first reference to the queue. Each call to this function makes
  // a separate queue, so microphone and loopback have separate limits and drop counts.
  return base::BindRepeating(
      &PendingCapture::Push,
      base::MakeRefCounted<PendingCapture>(stream, std::move(runner), std::move(process)));
}

}  // namespace

// A plain cast of NaN or an out-of-range double to int32_t is undefined behaviour, so those cases
// are settled first: NaN gives 0, 3e9 gives 2147483647 and minus infinity gives the minimum. In
// range, -1.9 becomes -1. The mic health upload relies on this, as its extremes start at the float
// limits.
int32_t SaturatingToInt32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  if (value <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(value);  // Truncates toward zero.
}

// ---------------------------------------------------------------------------
// AudioInputDelegate

AudioInputDelegate::AudioInputDelegate(DataCallback data_callback,
                                       base::RepeatingClosure overrun_callback,
                                       base::RepeatingClosure error_callback)
    : data_callback_(std::move(data_callback)),
      overrun_callback_(std::move(overrun_callback)),
      error_callback_(std::move(error_callback)) {}

AudioInputDelegate::~AudioInputDelegate() = default;

// Converts the platform block into an AudioBuffer and hands it to the data callback on the calling
// thread; with the callbacks made in SubscribeToAudioInputs, that means a push into
// PendingCapture.
void AudioInputDelegate::OnAudioData(const vocari::AudioInputBuffer& block, int64_t timestamp) {
  // Zero and negative times all become the one sentinel, so the gap check in
  // ProcessInputOnProcessingThread has a single value to skip.
  if (timestamp <= 0) timestamp = kUnset;
  data_callback_.Run(ToAudioBuffer(block, timestamp));
}

// An overrun is treated as recoverable and leads to a realignment of the eraser in OnInputOverrun.
// Any other code goes to the error callback, which ends up at the event handler; the code itself
// is not passed on.
void AudioInputDelegate::OnError(int32_t code) {
  if (code == vocari::AudioInput::kErrorOverrun) {
    LOG(WARNING) << "[ALIGN] Input overrun";
    overrun_callback_.Run();
  } else {
    error_callback_.Run();
  }
}

// The delegate owns itself: it must be created with new, and nobody may use a pointer to it once
// this has been called. The processor therefore keeps raw pointers and drops them when it removes
// the observer.
void AudioInputDelegate::OnStopped() { delete this; }

// ---------------------------------------------------------------------------
// Construction and threads

AudioInputProcessor::AudioInputProcessor(
    const AudioInputSettings& settings, std::unique_ptr<HotwordingConfig> hotwording_config,
    LibvocariRuntime* vocari_runtime, vocari::PlatformApi* platform_api,
    base::RepeatingCallback<void(bool)> reconfigure_callback,
    base::WeakPtr<AudioInputProcessorEventHandler> event_handler,
    base::scoped_refptr<base::SequencedTaskRunner> event_handler_task_runner)
    : vocari_runtime_(vocari_runtime),
      platform_api_(platform_api),
      reconfigure_callback_(std::move(reconfigure_callback)),
      event_handler_(std::move(event_handler)),
      event_handler_task_runner_(std::move(event_handler_task_runner)),
      settings_(settings),
      hotwording_config_(std::move(hotwording_config)),
      tick_clock_(base::DefaultTickClock::GetInstance()),
      clock_(base::DefaultClock::GetInstance()) {
  // Checks the arguments before the thread exists, so a bad one stops the process before any audio
  // thread runs.
  Construct();
  base::Thread::Options options;
  options.priority = base::ThreadPriority::DISPLAY;
  CHECK(processing_thread_.StartWithOptions(options))
      << "processing_thread_.StartWithOptions(options)";
  // The thread has a task runner only once it has started, so runner_ cannot be set in the
  // initializer list as the other constructor does.
  runner_ = processing_thread_.task_runner();
}

AudioInputProcessor::AudioInputProcessor(
    const AudioInputSettings& settings, std::unique_ptr<HotwordingConfig> hotwording_config,
    LibvocariRuntime* vocari_runtime, vocari::PlatformApi* platform_api,
    base::RepeatingCallback<void(bool)> reconfigure_callback,
    base::WeakPtr<AudioInputProcessorEventHandler> event_handler,
    base::scoped_refptr<base::SequencedTaskRunner> event_handler_task_runner,
    base::scoped_refptr<base::SequencedTaskRunner> processing_runner,
    const base::TickClock* tick_clock, const base::Clock* clock, PipelineFactory pipeline_factory)
    : vocari_runtime_(vocari_runtime),
      platform_api_(platform_api),
      reconfigure_callback_(std::move(reconfigure_callback)),
      event_handler_(std::move(event_handler)),
      event_handler_task_runner_(std::move(event_handler_task_runner)),
      settings_(settings),
      hotwording_config_(std::move(hotwording_config)),
      runner_(std::move(processing_runner)),
      tick_clock_(tick_clock),
      clock_(clock),
      pipeline_factory_(std::move(pipeline_factory)) {
  // With a runner passed in, processing_thread_ is not started; the destructor uses that to tell
  // the two kinds of construction apart.
  CHECK(runner_);
  Construct();
}

// Shared by both constructors. It reads tick_clock_ and pipeline_factory_, so they must be
// initialized before it is called.
void AudioInputProcessor::Construct() {
  CHECK(vocari_runtime_) << "vocari_runtime_";
  CHECK(platform_api_) << "platform_api_";
  // MaybeValid may be asked from any sequence, unlike a real check of the weak pointer, which
  // belongs on the handler's own sequence. It rejects a pointer already known to be dead.
  CHECK(event_handler_.MaybeValid()) << "event_handler_";
  CHECK(event_handler_task_runner_) << "event_handler_task_runner_";
  CHECK(hotwording_config_) << "hotwording_config_";
  CHECK(reconfigure_callback_) << "reconfigure_callback_";
  if (!pipeline_factory_) {
    const base::TickClock* tick_clock = tick_clock_;
    pipeline_factory_ = base::BindRepeating(
        [](const base::TickClock* clock) { return std::make_unique<PipelineAsr>(clock); },
        tick_clock);
  }
  // Without a metrics manager the publisher stays unset, so code that publishes has to check it.
  if (monitoring::MetricsManager* metrics = vocari_runtime_->GetMetricsManager()) {
    audio_input_event_publisher_ =
        metrics->CreatePublisher<monitoring::AudioInputEvent>("AudioInputProcessor");
  }
}

// Shutdown has to happen on the processing thread because the timers and weak pointers belong
// there. It is posted behind any work already queued, and Stop() returns only after the thread has
// run that work and ended, which is why an unretained pointer is enough. Shutdown also calls into
// vocari_runtime_, so the runtime must outlive the processor.
AudioInputProcessor::~AudioInputProcessor() {
  if (processing_thread_.task_runner()) {
    processing_thread_.task_runner()->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("~AudioInputProcessor"),
        base::BindOnce(&AudioInputProcessor::ShutdownOnProcessingThread, base::Unretained(this)));
    processing_thread_.Stop();
  } else {
    // A test runner: the owner destroys the processor on that runner's sequence.
    ShutdownOnProcessingThread();
  }
}

// Invalidating the lifetime pointers cuts off the output emitting-state callback, which the
// platform may still hold after the processor has gone. StopProcessing alone leaves those pointers
// valid.
void AudioInputProcessor::ShutdownOnProcessingThread() {
  StopProcessing();
  // The timers live on the processing thread: made there, destroyed there.
  emitting_debounce_timer_.reset();
  metrics_timer_.reset();
  lifetime_weak_factory_.InvalidateWeakPtrs();
}

// Creates both timers on first use; metrics_timer_ stands for the pair, so they must be made and
// reset together. Start and the emitting-state handler both call it, whichever comes first.
void AudioInputProcessor::MakeTimers() {
  if (metrics_timer_) return;
  metrics_timer_ = std::make_unique<base::RepeatingTimer>(tick_clock_);
  metrics_timer_->SetTaskRunner(runner_);
  emitting_debounce_timer_ = std::make_unique<base::OneShotTimer>(tick_clock_);
  emitting_debounce_timer_->SetTaskRunner(runner_);
}

bool AudioInputProcessor::OnProcessingThread() const { return runner_->RunsTasksInCurrentSequence(); }

void AudioInputProcessor::PostToProcessingThread(const char* name, base::OnceClosure task) {
  runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION(name), std::move(task));
}

// ---------------------------------------------------------------------------
// Start, stop, reconfigure

void AudioInputProcessor::Start(base::OnceClosure done) {
  // The pattern of the public operations: off the processing sequence they post themselves and
  // return at once, on it they run inline. The task is bound to a weak pointer, so if
  // StopProcessing runs in between, the call is dropped and its closure is destroyed without being
  // run.
  if (!OnProcessingThread()) {
    PostToProcessingThread("Start", base::BindOnce(&AudioInputProcessor::Start,
                                                   weak_factory_.GetWeakPtr(), std::move(done)));
    return;
  }
  StartOnProcessingThread(std::move(done));
}

// Builds a pipeline for the current settings_ and hotwording_config_, then connects the inputs. A
// running processor must pass through StopProcessing first. Captured blocks are posted to this
// same runner, so none is processed until this method has returned.
void AudioInputProcessor::StartOnProcessingThread(base::OnceClosure done) {
  MakeTimers();
  vocari::AudioInputProvider* input_provider = platform_api_->GetAudioInputProvider();
  // With pipeline_switch on, the platform microphone is used and the last timestamp is forgotten,
  // so the first block after a restart is not measured against audio from before it.
  if (settings_.pipeline_switch) {
    last_input_timestamp_ = kUnset;
    input_ = input_provider ? input_provider->GetAudioInput() : nullptr;
  } else {
    // Otherwise input_ comes from SetAudioInputForTest, which has to be called after the start.
    // StopProcessing clears it, so finding one here means the processor was not stopped first.
    CHECK(!input_) << "!input_";
  }
  vocari::PlatformAudioFormat platform_format{0, 0, 0};
  vocari::AudioInput* platform_input = input_provider ? input_provider->GetAudioInput() : nullptr;
  if (platform_input) platform_input->GetFormat(&platform_format);
  input_format_ = ToInterleavedBufferFormat(platform_format);

  std::vector<int> selected(settings_.selected_channels.begin(),
                            settings_.selected_channels.end());
  selected = speech::audio::CheckSelectedChannels(selected, input_format_.channel_count());
  // An empty selection means every channel: for a two-channel microphone the list becomes 0 and 1.
  // The size of this list also fixes how many channels ResetMicHealth tracks.
  if (selected.empty()) {
    for (int c = 0; c < input_format_.channel_count(); ++c) selected.push_back(c);
  }
  selected_channels_ = selected;

  BuildPipeline();
  if (pending_stopword_state_) SetStopwordStateOnProcessingThread(true);
  // Takes the new pipeline's starting state as the baseline, so the handler hears of changes from
  // here on and not of a jump from the old pipeline's last state.
  last_state_ = pipeline_->state();
  // Replaces stats left from the previous pipeline. If that one was aligned and the new one is not
  // yet, the rebuild counts as a dropped alignment.
  UpdateEraserStats();

  // The eraser needs the played sound as a reference, so once it is enabled, or loopback is
  // forced, a platform without a loopback input is a fatal error.
  if (settings_.eraser_enabled || settings_.force_loopback_input) {
    vocari::AudioOutputProvider* output_provider = platform_api_->GetAudioOutputProvider();
    loopback_ = output_provider ? output_provider->GetLoopbackInput() : nullptr;
    CHECK(loopback_) << "loopback_";
  }
  ResetMicHealth();
  CreateMonitoringVariables();
  SubscribeToAudioInputs(input_, loopback_);
  ResetMetricsRecorder();
  // Bound to weak_factory_, whose pointers die at each stop, so the timer task has to be bound
  // afresh on every start.
  metrics_timer_->Start(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("Start"), kMetricsInterval,
      base::BindRepeating(&AudioInputProcessor::UploadMicHealthMetrics, weak_factory_.GetWeakPtr()));
  // The platform callback is bound to the lifetime pointers and keeps working across restarts.
  // Registering once is enough; doing it on each start would deliver every change several times.
  if (!emitting_callback_registered_) {
    emitting_callback_registered_ = true;
    RegisterEmittingStateCallback();
    LOG(INFO) << "Audio output emitting state processing enabled";
  }
  running_ = true;
  std::move(done).Run();
}

// Translates the settings and hotword data into pipeline parameters, then replaces pipeline_.
// StopProcessing does not destroy the old pipeline, so it exists until the assignment here. Init
// comes before the snapshot callbacks are registered on the new object.
void AudioInputProcessor::BuildPipeline() {
  speech::audio::PipelineParams params;
  params.set_name("PipelineAsr");
  params.set_input_sample_rate(input_format_.sample_rate());
  params.set_output_sample_rate(settings_.input_format.sample_rate());
  params.set_input_channel_count(input_format_.channel_count());
  for (int c : selected_channels_) params.add_selected_channels(c);
  speech::audio::PipelineAsrParams* asr = params.mutable_asr_params();
  asr->set_use_high_pass_filter(settings_.use_high_pass_filter);
  asr->mutable_fixed_gain_control_params()->set_gain_multiplier(
      static_cast<float>(settings_.fixed_gain_multiplier));
  if (settings_.enable_asr_dynamic_gain) {
    speech::audio::DynamicSignalScalarParams* gain =
        asr->mutable_asr_dynamic_gain_control_params();
    gain->set_min_gain(1.0f);
    gain->set_target_level(0.1f);
    gain->set_max_gain(512.0f);
  }
  asr->set_playout_eraser_enabled(settings_.eraser_enabled);
  asr->set_reference_channel_count(settings_.loopback_channel_count);
  for (const auto& band : settings_.ref_channel_effective_bands) {
    speech::audio::ReferenceChannelBand* b = asr->add_ref_channel_effective_bands();
    b->set_start_normalized_frequency(band.first);
    b->set_end_normalized_frequency(band.second);
  }
  asr->set_hotword_data(hotwording_config_->hotword_data);
  asr->set_pre_trigger_audio_ms(settings_.pipeline_asr_param_26);
  asr->set_enable_hotword_cleaner(settings_.enable_hotword_cleaner);
  asr->set_realign_reference_power_threshold(settings_.realign_reference_power_threshold);
  for (const SpeakerIdModel& model : hotwording_config_->speaker_id_models) {
    speech::audio::SpeakerIdModels* m = asr->add_speaker_id_models();
    m->set_user_id(model.user_id);
    m->set_speaker_model(model.speaker_model);
  }
  // Records whether this pipeline was given stopword data. SetStopwordStateOnProcessingThread does
  // nothing while it is false, which covers both missing data and a setting that turns the feature
  // off.
  stopword_in_pipeline_ = false;
  if (hotwording_config_->stopword_data.empty()) {
    LOG(INFO) << "Stopword data unavailable, disabling stopword.";
  } else if (settings_.enable_stopword) {
    asr->set_stopword_data(hotwording_config_->stopword_data);
    LOG(INFO) << "Added stopword data to audio pipeline.";
    stopword_in_pipeline_ = true;
  } else {
    LOG(INFO) << "Stopword data available, disabling due to audio config.";
  }
  LOG(INFO) << "Audio pipeline params: " << speech::audio::PipelineParamsToString(params);

  pipeline_ = pipeline_factory_.Run();
  pipeline_->Init(params);
  for (const std::string& name : settings_.pipeline_asr_callback_contexts) {
    // The context name is bound in front of the event, so one handler method serves all contexts.
    // The weak pointer makes callbacks from a pipeline that has been stopped do nothing.
    pipeline_->RegisterSnapshotCallback(
        name, base::BindRepeating(&AudioInputProcessor::HandlePipelineAsrEventCallback,
                                  weak_factory_.GetWeakPtr(), name));
  }
}

// Can be called in any state, even before the first start: each step checks for null, and a second
// call finds nothing left to remove. The emitting debounce timer is left running, since it follows
// the audio output and not the capture being stopped.
void AudioInputProcessor::StopProcessing() {
  running_ = false;
  if (metrics_timer_) metrics_timer_->Stop();
  ResetMetricsRecorder();
  // The observers have to be removed while both pointers are still set. The delegates are not
  // deleted here because they delete themselves in OnStopped.
  if (input_ && input_delegate_) input_->RemoveObserver(input_delegate_);
  if (loopback_ && loopback_delegate_) loopback_->RemoveObserver(loopback_delegate_);
  input_ = nullptr;
  loopback_ = nullptr;
  input_delegate_ = nullptr;
  loopback_delegate_ = nullptr;
  // Cancels what is still queued for the old run: captured blocks, overruns, input errors and
  // posted public calls. Anything bound through weak_factory_ must be bound again after this.
  weak_factory_.InvalidateWeakPtrs();
}

// Calls made before the posted task runs are merged: the last settings, config and listening flag
// win, while every done closure is kept and run. The config must not be null, which is checked
// when the task runs.
void AudioInputProcessor::Reconfigure(const AudioInputSettings& settings,
                                      std::unique_ptr<HotwordingConfig> hotwording_config,
                                      bool is_listening, base::OnceClosure done) {
  std::lock_guard<std::mutex> hold(reconfigure_mutex_);
  pending_settings_ = settings;
  pending_hotwording_config_ = std::move(hotwording_config);
  pending_is_listening_ = is_listening;
  pending_done_.push_back(std::move(done));
  if (reconfigure_pending_) return;
  reconfigure_pending_ = true;
  // Bound to the processor itself: the destructor runs the runner's remaining work
  // before the processor goes away.
  PostToProcessingThread("Reconfigure",
                         base::BindOnce(&AudioInputProcessor::ReconfigureOnProcessingThread,
                                        base::Unretained(this)));
}

void AudioInputProcessor::ReconfigureOnProcessingThread() {
  AudioInputSettings settings;
  std::unique_ptr<HotwordingConfig> hotwording_config;
  bool is_listening;
  std::vector<base::OnceClosure> done;
  {
    std::lock_guard<std::mutex> hold(reconfigure_mutex_);
    // Cleared under the same lock that takes the pending values, so a Reconfigure arriving after
    // this point posts a new task and its values are not lost.
    reconfigure_pending_ = false;
    settings = pending_settings_;
    hotwording_config = std::move(pending_hotwording_config_);
    is_listening = pending_is_listening_;
    done.swap(pending_done_);
  }
  CHECK(hotwording_config) << "hotwording_config";
  CHECK(hotwording_config_) << "hotwording_config_";
  const bool settings_equal = settings == settings_;
  const bool config_equal = *hotwording_config == *hotwording_config_;
  // Compares the request with whether capture is running now, so asking a stopped processor to
  // stay stopped with equal settings changes nothing. A restart is expensive and interrupts a
  // query, hence the early exit when all three match.
  const bool listening_equal = running_ == is_listening;
  LOG(INFO) << "Checking if reconfigure is unnecessary. ProcessingVarsEqual: " << settings_equal
            << " hotwording_config equal: " << config_equal
            << " is_listening equal: " << listening_equal;
  if (settings_equal && config_equal && listening_equal) {
    LOG(INFO) << "Ignoring AudioInputProcessor reconfigure because all relevant settings are "
                 "equal.";
    for (auto& closure : done) std::move(closure).Run();
    return;
  }
  LOG(INFO) << "Beginning AudioInputProcessor reconfigure.";
  StopProcessing();
  settings_ = settings;
  hotwording_config_ = std::move(hotwording_config);
  // Start gets an empty closure because the callers' closures must wait until
  // reconfigure_callback_ has run. When listening is off, the new settings are merely stored for a
  // later start.
  if (is_listening) StartOnProcessingThread(base::BindOnce([] {}));
  reconfigure_callback_.Run(is_listening);
  for (auto& closure : done) std::move(closure).Run();
}

// ---------------------------------------------------------------------------
// Public operations

void AudioInputProcessor::SetStopwordState(bool enable) {
  if (!OnProcessingThread()) {
    PostToProcessingThread("SetStopwordState",
                           base::BindOnce(&AudioInputProcessor::SetStopwordState,
                                          weak_factory_.GetWeakPtr(), enable));
    return;
  }
  SetStopwordStateOnProcessingThread(enable);
}

// Switches the detector in the pipeline first; the rest is bookkeeping for metrics and is skipped
// without a recorder. stop_hotword_start_ms_ is kUnset while no enabled period is being timed.
void AudioInputProcessor::SetStopwordStateOnProcessingThread(bool enable) {
  if (!stopword_in_pipeline_) return;
  if (!pipeline_) {
    pending_stopword_state_ = enable;
    return;
  }
  pipeline_->SetStopHotwordEnabled(enable);
  if (!metrics_recorder_) return;
  const int64_t now = NowMsSinceEpoch();
  if (enable) {
    // A repeated enable keeps the first start time, so the duration reported later covers the
    // whole enabled period.
    if (stop_hotword_start_ms_ != kUnset) {
      LOG(WARNING) << "Stop hotword re-enabled";
      return;
    }
    stop_hotword_start_ms_ = now;
    RecordRecorderEvent("Vocari.Audio.Hotword.StopEnabled", true, {});
  } else {
    if (stop_hotword_start_ms_ == kUnset) {
      LOG(WARNING) << "Trying to re-disable stop hotword.";
      return;
    }
    const int64_t start = stop_hotword_start_ms_;
    // Reset before the event is recorded, with the old value kept in start. Enabled at 1000 ms and
    // disabled at 4500 ms gives a duration of 3500.
    stop_hotword_start_ms_ = kUnset;
    RecordRecorderEvent("Vocari.Audio.Hotword.StopDisabled", true,
                        {{"start_time", start}, {"duration", now - start}});
  }
}

void AudioInputProcessor::EnablePipelineAsrEvents() {
  if (!OnProcessingThread()) {
    PostToProcessingThread("EnablePipelineAsrEvents",
                           base::BindOnce(&AudioInputProcessor::EnablePipelineAsrEvents,
                                          weak_factory_.GetWeakPtr()));
    return;
  }
  EnablePipelineAsrEventsOnProcessingThread();
}

void AudioInputProcessor::EnablePipelineAsrEventsOnProcessingThread() {
  // Before the first start pipeline_ is null, and after a stop it still points to the old
  // pipeline; running_ rules out both cases.
  if (!running_) return;
  for (const std::string& name : settings_.pipeline_asr_callback_contexts) {
    pipeline_->EnableSnapshotCallback(name);
  }
}

void AudioInputProcessor::NotifyEndOfSpeech() {
  if (!OnProcessingThread()) {
    PostToProcessingThread("NotifyEndOfSpeech",
                           base::BindOnce(&AudioInputProcessor::NotifyEndOfSpeech,
                                          weak_factory_.GetWeakPtr()));
    return;
  }
  NotifyEndOfSpeechOnProcessingThread();
}

void AudioInputProcessor::NotifyEndOfSpeechOnProcessingThread() {
  if (!running_) return;
  // After a barge-in, the next end of speech is taken to belong to the interrupted query. It is
  // used up here without touching the pipeline, so the query that barged in keeps being heard; the
  // following one takes effect.
  if (magic_mic_barged_in_) {
    magic_mic_barged_in_ = false;
    return;
  }
  HandleEndOfSpeechOnProcessingThread();
}

// The forced update makes the handler learn of the return to hotwording at once and not with the
// next audio block.
void AudioInputProcessor::HandleEndOfSpeechOnProcessingThread() {
  VLOG(2) << "HandleEndOfSpeechOnProcessingThread";
  pipeline_->ReturnToHotwording();
  UpdateStateOnProcessingThread(true, nullptr);
}

void AudioInputProcessor::SimulateHotwordEvent(SimulatedTrigger trigger) {
  if (!OnProcessingThread()) {
    PostToProcessingThread("SimulateHotwordEvent",
                           base::BindOnce(&AudioInputProcessor::SimulateHotwordEvent,
                                          weak_factory_.GetWeakPtr(), trigger));
    return;
  }
  SimulateHotwordEventOnProcessingThread(trigger);
}

// Acts like a detected hotword without audio to match: the trigger is set first, then the forced
// update publishes the resulting change.
void AudioInputProcessor::SimulateHotwordEventOnProcessingThread(SimulatedTrigger trigger) {
  if (!running_) return;
  pipeline_->SetAsrTriggered(ToAsrTriggerSource(trigger));
  std::unique_ptr<AudioBuffer> pre_trigger = pipeline_->TakePreTriggerAudio();
  // Earlier audio accompanies the state change for a NONINTERRUPTING trigger; for the others it is
  // thrown away and the handler gets a null buffer.
  if (trigger != SimulatedTrigger::NONINTERRUPTING) pre_trigger.reset();
  UpdateStateOnProcessingThread(true, std::move(pre_trigger));
}

void AudioInputProcessor::StartRecording(const std::string& base_name,
                                         const std::set<std::string>& names) {
  if (!OnProcessingThread()) {
    PostToProcessingThread("StartRecording",
                           base::BindOnce(&AudioInputProcessor::StartRecording,
                                          weak_factory_.GetWeakPtr(), base_name, names));
    return;
  }
  StartRecordingOnProcessingThread(base_name, names);
}

void AudioInputProcessor::StartRecordingOnProcessingThread(const std::string& base_name,
                                                           const std::set<std::string>& names) {
  if (!running_) return;
  LOG(INFO) << "Starting recording, base=" << base_name;
  pipeline_->StartRecording(base_name, names);
}

void AudioInputProcessor::StopRecording() {
  if (!OnProcessingThread()) {
    PostToProcessingThread("StopRecording", base::BindOnce(&AudioInputProcessor::StopRecording,
                                                           weak_factory_.GetWeakPtr()));
    return;
  }
  StopRecordingOnProcessingThread();
}

void AudioInputProcessor::StopRecordingOnProcessingThread() {
  if (!running_) return;
  LOG(INFO) << "Stopped recording";
  pipeline_->StopRecording();
}

void AudioInputProcessor::SetAudioInputForTest(vocari::AudioInput* input) {
  if (!OnProcessingThread()) {
    PostToProcessingThread("SetAudioInputForTest",
                           base::BindOnce(&AudioInputProcessor::SetAudioInputForTest,
                                          weak_factory_.GetWeakPtr(), input));
    return;
  }
  SetAudioInputForTestOnProcessingThread(input);
}

void AudioInputProcessor::SetAudioInputForTestOnProcessingThread(vocari::AudioInput* input) {
  if (settings_.pipeline_switch) {
    LOG(INFO) << "Cannot set AudioInput for test while platform audio is enabled.";
    return;
  }
  LOG(INFO) << (input ? "Setting AudioInput for test." : "Removing AudioInput for test.");
  // The old observer goes first, so two inputs do not feed the pipeline at once. A null input ends
  // here in effect, as SubscribeToAudioInputs returns when it has nothing to subscribe to.
  // Loopback stays as it was.
  if (input_ && input_delegate_) input_->RemoveObserver(input_delegate_);
  input_delegate_ = nullptr;
  input_ = input;
  SubscribeToAudioInputs(input_, nullptr);
}

void AudioInputProcessor::AddErasedAudioInputObserver(vocari::AudioInput::Observer* observer) {
  if (!OnProcessingThread()) {
    PostToProcessingThread(
        "AddErasedAudioInputObserver",
        base::BindOnce(&AudioInputProcessor::AddErasedAudioInputObserver,
                       weak_factory_.GetWeakPtr(), observer));
    return;
  }
  AddErasedAudioInputObserverOnProcessingThread(observer);
}

void AudioInputProcessor::AddErasedAudioInputObserverOnProcessingThread(
    vocari::AudioInput::Observer* observer) {
  // A raw pointer is stored and called for each processed block from then on, so the observer must
  // stay alive as long as audio can still arrive.
  erased_audio_observers_.push_back(observer);
}

// Callable from any thread, as the window has its own mutex. The buffers are appended to the
// caller's vector and moved out, so a second call straight afterwards returns nothing new.
void AudioInputProcessor::GetFeedbackAudio(std::vector<std::unique_ptr<AudioBuffer>>* out) {
  std::lock_guard<std::mutex> hold(feedback_mutex_);
  for (auto& buffer : feedback_window_) out->push_back(std::move(buffer));
  feedback_window_.clear();
  feedback_window_ms_ = 0;
}

// ---------------------------------------------------------------------------
// State update and events

void AudioInputProcessor::UpdateStateOnProcessingThread(bool force,
                                                        std::unique_ptr<AudioBuffer> hotword_audio) {
  // Runs after each processed block and after each event that may change the state. It refreshes
  // eraser stats when due, compares the pipeline state with last_state_ and, on a change, updates
  // metrics and posts a PipelineStateChange. The force flag bypasses the stats interval and
  // nothing else: an unchanged state still posts no event.
  const int64_t now_us = tick_clock_->NowTicks().ToInternalValue();
  if (force || last_eraser_update_us_ == 0 ||
      now_us - last_eraser_update_us_ >= kEraserStatsIntervalUs) {
    UpdateEraserStats();
    last_eraser_update_us_ = now_us;
  }
  const State state = pipeline_->state();
  // Monitoring and the input delay are refreshed even without a change. Any hotword audio passed
  // in is destroyed on this path.
  if (state == last_state_) {
    UpdateMonitoringVariables();
    ReportInputDelay();
    return;
  }
  const AsrTriggerSource source = pipeline_->trigger_source();
  // Counts each change into an ASR state unless it continues a conversation, so simulated triggers
  // are counted too, and so is a move from the combined state to ASR alone.
  if (IsAsr(state) && source != AsrTriggerSource::CONTINUED_CONVERSATION) {
    ++hotword_count_;
    if (hotword_count_var_) hotword_count_var_->Set(hotword_count_);
  }
  bool barged_in = false;
  GlintApiDelegate* glint =
      vocari_runtime_->HasGlintApiDelegate() ? vocari_runtime_->GetGlintApiDelegate() : nullptr;
  // Leaving the combined state for ASR alone means a new trigger arrived during a query. The flag
  // makes the next NotifyEndOfSpeech call do nothing to the pipeline, and this notice is posted
  // ahead of the state change below.
  if (state == State::ASR_ACTIVE && last_state_ == State::HOTWORD_AND_ASR_ACTIVE) {
    magic_mic_barged_in_ = true;
    barged_in = true;
    if (glint) glint->RecordMetric("Glint.Vocari.MagicMicAsrBargedIn", 0, 0);
    event_handler_task_runner_->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("UpdateStateOnProcessingThread"),
        base::BindOnce(&AudioInputProcessorEventHandler::OnMagicMicAsrBargedIn, event_handler_));
  }
  if (IsAsr(state)) {
    if (source == AsrTriggerSource::HOTWORD) {
      const HotwordDetectionInfo info = pipeline_->hotword_detection_info();
      if (speaker_id_var_) speaker_id_var_->Set(info.speaker_detected ? info.top_speaker : "Unknown");
      // Latency is the time from the detecting buffer's timestamp to now: 5000000 us and 5180000
      // us give 180 ms. Without a timestamp, latency and lag keep the values of an earlier
      // detection.
      if (info.final_buffer_timestamp_us != kUnsetTimeUs) {
        latest_hotword_latency_ms_ =
            static_cast<int32_t>((now_us - info.final_buffer_timestamp_us) / 1000);
        LOG(INFO) << "Hotword Detection Latency (ms): " << latest_hotword_latency_ms_;
        latest_hotword_lag_ms_ = static_cast<int32_t>(info.final_buffer_lag_us / 1000);
      }
      latest_hotword_duration_ms_ = static_cast<int32_t>(info.hotword_start_to_detected_ms);
    }
    // The pipeline is sent straight back to hotwording, which calls this method again. last_state_
    // has not been changed yet, so if the pipeline is back in its former state the inner call sees
    // no difference and the handler is told nothing.
    if (!settings_.enable_asr_mode) {
      LOG(INFO) << "Recognized hotword, ignoring in ASR-off mode";
      HandleEndOfSpeechOnProcessingThread();
      return;
    }
    if (metrics_recorder_ && source == AsrTriggerSource::HOTWORD) {
      const HotwordDetectionInfo info = pipeline_->hotword_detection_info();
      std::vector<std::pair<std::string, int64_t>> fields;
      for (size_t c = 0; c < info.detected_channels.size(); ++c) {
        fields.push_back({"channel " + std::to_string(c), info.detected_channels[c] ? 1 : 0});
      }
      RecordRecorderEvent("Glint.Vocari.Audio.HotwordDetectedChannels", false, fields);
    }
  }
  if (state == State::ASR_ACTIVE && source == AsrTriggerSource::HOTWORD && glint) {
    glint->RecordMetric("Glint.Vocari.Audio.HotwordCleanerEnabled", 1,
                        settings_.enable_hotword_cleaner ? 1 : 0);
    glint->RecordMetric("Glint.Vocari.Audio.HotwordDetectionLatencyMillis", 1,
                        latest_hotword_latency_ms_);
  }
  LOG(INFO) << "Pipeline state changed from " << last_state_ << " to " << state;
  last_state_ = state;
  UpdateMonitoringVariables();
  ReportInputDelay();

  PipelineStateChangeInputs inputs;
  inputs.state = state;
  inputs.source = source;
  inputs.info = pipeline_->hotword_detection_info();
  inputs.mic_health = pipeline_->GetMicHealth();
  {
    std::lock_guard<std::mutex> hold(eraser_mutex_);
    inputs.eraser_stats = eraser_stats_;
  }
  inputs.fixed_gain_multiplier = settings_.fixed_gain_multiplier;
  inputs.asr_gain = pipeline_->asr_gain();
  inputs.magic_mic_barged_in = barged_in;
  // A borrowed pointer, valid while BuildPipelineStateChange runs; ownership passes to the posted
  // task just afterwards.
  inputs.hotword_audio = hotword_audio.get();
  inputs.hotword_latency_ms = latest_hotword_latency_ms_;
  inputs.hotword_processing_lag_ms = latest_hotword_lag_ms_;
  inputs.hotword_duration_ms = latest_hotword_duration_ms_;
  PipelineStateChange change = BuildPipelineStateChange(std::move(inputs));
  // Bound to the handler's weak pointer, so the event is dropped if the handler is gone by the
  // time the task runs on its sequence.
  event_handler_task_runner_->PostTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("UpdateStateOnProcessingThread"),
      base::BindOnce(&AudioInputProcessorEventHandler::OnPipelineStateChanged, event_handler_,
                     std::move(change), std::move(hotword_audio)));
}

void AudioInputProcessor::HandlePipelineAsrEventCallback(
    const std::string& name, std::unique_ptr<speech::audio::event::PipelineAsrEvent> event) {
  event_handler_task_runner_->PostTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("HandlePipelineAsrEventCallback"),
      base::BindOnce(&AudioInputProcessorEventHandler::OnPipelineAsrEvent, event_handler_, name,
                     std::move(event)));
}

// ---------------------------------------------------------------------------
// Capture path

void AudioInputProcessor::SubscribeToAudioInputs(vocari::AudioInput* input,
                                                 vocari::AudioInput* loopback) {
  if (!input && !loopback) return;
  // Both streams use the restartable weak pointers: after StopProcessing, blocks still queued from
  // the old subscription run into a dead pointer and are discarded.
  base::WeakPtr<AudioInputProcessor> weak = weak_factory_.GetWeakPtr();
  // Errors and overruns are reported on a platform thread, so they are wrapped to run on the
  // processing runner. Audio needs no such wrapper because PendingCapture does its own posting.
  base::RepeatingClosure error = BindToTaskRunner(
      runner_, base::BindRepeating(&AudioInputProcessor::OnInputError, weak));
  base::RepeatingClosure overrun = BindToTaskRunner(
      runner_, base::BindRepeating(&AudioInputProcessor::OnInputOverrun, weak));
  if (input) {
    input_delegate_ = new AudioInputDelegate(
        PendingCaptureCallback("microphone", runner_,
                               base::BindRepeating(
                                   &AudioInputProcessor::ProcessInputOnProcessingThread, weak)),
        overrun, error);
    input->AddObserver(input_delegate_);
  }
  if (loopback) {
    loopback_delegate_ = new AudioInputDelegate(
        PendingCaptureCallback("loopback", runner_,
                               base::BindRepeating(
                                   &AudioInputProcessor::ProcessLoopbackOnProcessingThread, weak)),
        overrun, error);
    loopback->AddObserver(loopback_delegate_);
  }
}

// Feeds one microphone block to the pipeline and passes on what comes out. Blocks without a
// timestamp skip the gap check and leave the last known time untouched.
void AudioInputProcessor::ProcessInputOnProcessingThread(std::unique_ptr<AudioBuffer> buffer) {
  const int64_t timestamp = buffer->timestamp();
  if (timestamp != kUnset) {
    // Times of 5000000 and then 6200000 us are 1.2 s apart and trigger a restart; exactly one
    // second does not, nor does a jump backwards. A long run of blocks dropped by PendingCapture
    // can show up as such a gap too.
    if (last_input_timestamp_ != kUnset && timestamp - last_input_timestamp_ > kMaxTimestampGapUs) {
      LOG(INFO) << "Restarting ASR pipeline due to significant "
                << timestamp - last_input_timestamp_ << "us time gap in audio buffers.";
      StopProcessing();
      base::RepeatingCallback<void(bool)> callback = reconfigure_callback_;
      // The block in hand is still owned here and goes into the new pipeline below. The closure
      // reports listening as true, because capture goes on after the restart.
      StartOnProcessingThread(base::BindOnce([](base::RepeatingCallback<void(bool)> callback) {
        callback.Run(true);
      }, callback));
    }
    last_input_timestamp_ = timestamp;
  }
  PipelineAsr::Output out = pipeline_->ProcessInput(std::move(buffer));
  if (pipeline_->stop_hotword_detected()) {
    event_handler_task_runner_->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("ProcessInputOnProcessingThread"),
        base::BindOnce(&AudioInputProcessorEventHandler::OnStopHotwordDetected, event_handler_));
    if (metrics_recorder_) {
      const int64_t now = NowMsSinceEpoch();
      // If no enable was recorded, the duration is given as 0 instead of subtracting the sentinel,
      // which would overflow.
      RecordRecorderEvent("Vocari.Audio.Hotword.StopDetected", true,
                          {{"start_time", stop_hotword_start_ms_},
                           {"duration", stop_hotword_start_ms_ == kUnset
                                            ? 0
                                            : now - stop_hotword_start_ms_}});
    }
  }
  UpdateMicHealth();
  HandleAudioOutputOnProcessingThread(std::move(out.first), std::move(out.second));
}

// Feeds one loopback block to the pipeline as the reference for the eraser. The result takes the
// same way as microphone output, so this stream can produce state changes as well.
void AudioInputProcessor::ProcessLoopbackOnProcessingThread(std::unique_ptr<AudioBuffer> buffer) {
  // State 2 means the output has been silent for the whole debounce time, so there is nothing to
  // erase and the block is dropped. Forced loopback overrides this. eraser_on_ limits the event to
  // one for each change.
  if (emitting_state_ == 2 && settings_.eraser_toggling_enabled &&
      !settings_.force_loopback_input) {
    if (metrics_recorder_ && eraser_on_) {
      eraser_on_ = false;
      LOG(INFO) << "Eraser turned off";
      RecordRecorderEvent("Vocari.Audio.Eraser.TurnedOff", true, {});
    }
    return;
  }
  if (metrics_recorder_ && !eraser_on_) {
    eraser_on_ = true;
    LOG(INFO) << "Eraser turned on";
    RecordRecorderEvent("Vocari.Audio.Eraser.TurnedOn", true, {});
  }
  PipelineAsr::Output out = pipeline_->ProcessReference(std::move(buffer));
  HandleAudioOutputOnProcessingThread(std::move(out.first), std::move(out.second));
}

// Distributes one pipeline result. The feedback window and the observers work on clones, because
// the original buffer is handed over to the event handler at the end.
void AudioInputProcessor::HandleAudioOutputOnProcessingThread(
    std::unique_ptr<AudioBuffer> audio, std::unique_ptr<AudioBuffer> hotword_audio) {
  if (audio) {
    AddToFeedbackWindow(audio->Clone());
    if (!erased_audio_observers_.empty()) {
      PlatformAudioBufferAdapter adapter(audio->Clone());
      for (vocari::AudioInput::Observer* observer : erased_audio_observers_) {
        observer->OnAudioData(adapter, audio->timestamp());
      }
    }
  }
  // Posted before the audio below, so on its sequence the handler learns that a query has begun
  // before it receives the first audio of it.
  UpdateStateOnProcessingThread(false, std::move(hotword_audio));
  // The state is read again because the update above may have sent the pipeline back to
  // hotwording, as in ASR-off mode; the audio is then withheld.
  if (audio && IsAsr(pipeline_->state())) {
    event_handler_task_runner_->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("HandleAudioOutputOnProcessingThread"),
        base::BindOnce(&AudioInputProcessorEventHandler::OnAsrAudio, event_handler_,
                       std::move(audio)));
  }
  speech::audio::PowerRecord mics;
  speech::audio::PowerRecord eraser;
  if (vocari::ShouldLogEveryN(&mics_power_log_counter_, kPowerLogEvery)) {
    pipeline_->GetPower("mics", &mics);
    LOG(INFO) << "Mics power:" << mics.input_power_db;
  }
  if (vocari::ShouldLogEveryN(&eraser_power_log_counter_, kPowerLogEvery)) {
    pipeline_->GetPower("eraser", &eraser);
    LOG(INFO) << "Post eraser power:" << eraser.input_power_db;
  }
  if (vocari::ShouldLogEveryN(&loopback_power_log_counter_, kPowerLogEvery)) {
    pipeline_->GetPower("mics", &mics);
    LOG(INFO) << "Loopback power:" << mics.reference_power_db;
  }
}

// Either stream can report this. Samples lost in one shift it against the other, so the lag found
// earlier no longer fits and the eraser has to search again.
void AudioInputProcessor::OnInputOverrun() {
  LOG(INFO) << "[ALIGN] Input/loopback stream alignment may have changed. Realigning eraser.";
  ++overrun_count_;
  if (overrun_count_var_) overrun_count_var_->Set(overrun_count_);
  pipeline_->RealignEraser();
  UpdateStateOnProcessingThread(true, nullptr);
}

void AudioInputProcessor::OnInputError() {
  LOG(ERROR) << "Input error";
  event_handler_task_runner_->PostTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("OnInputError"),
      base::BindOnce(&AudioInputProcessorEventHandler::OnInputError, event_handler_));
}

// Keeps the most recent audio up to max_feedback_report_data_ms, where zero or less turns the
// window off. The mutex is needed because GetFeedbackAudio may empty the window from another
// thread.
void AudioInputProcessor::AddToFeedbackWindow(std::unique_ptr<AudioBuffer> buffer) {
  const int64_t max_ms = settings_.max_feedback_report_data_ms;
  if (max_ms <= 0) return;
  std::lock_guard<std::mutex> hold(feedback_mutex_);
  // The new buffer is counted before old ones are removed. With a limit of 1000 ms and 300 ms
  // buffers, the fourth makes 1200, so the oldest goes and 900 remain. A single buffer above the
  // limit is still kept, alone.
  feedback_window_ms_ += buffer->duration_ms();
  while (feedback_window_ms_ > max_ms && !feedback_window_.empty()) {
    feedback_window_ms_ -= feedback_window_.front()->duration_ms();
    feedback_window_.erase(feedback_window_.begin());
  }
  feedback_window_.push_back(std::move(buffer));
}

namespace {

// The state the platform's emitting-state callback carries: where to post and whom
// to reach. The weak pointer is invalidated only when the processor goes away, so the
// callback keeps working across restarts and reconfigurations.
struct EmittingStateTarget {
  base::scoped_refptr<base::SequencedTaskRunner> runner;
  base::RepeatingCallback<void(int)> on_state;
};

}  // namespace

void AudioInputProcessor::RegisterEmittingStateCallback() {
  vocari::AudioOutputProvider* provider = platform_api_->GetAudioOutputProvider();
  if (!provider) return;
  // Allocated on the heap because the platform may hold it longer than the processor lives. The
  // deleter passed with the callback frees it, so nothing here may delete it.
  auto* target = new EmittingStateTarget{
      runner_, base::BindRepeating(&AudioInputProcessor::OnAudioOutputEmittingStateChanged,
                                   lifetime_weak_factory_.GetWeakPtr())};
  vocari::AudioOutputProvider::EmittingStateCallback callback(
      target,
      [](void* data, bool emitting) {
        auto* t = static_cast<EmittingStateTarget*>(data);
        // Does nothing but post, so the state is changed on the processing runner whichever thread
        // the platform calls from. 1 stands for emitting and 2 for silent.
        t->runner->PostTask(
            FROM_HERE_WITH_EXPLICIT_FUNCTION("OnAudioOutputEmittingStateChangedCallback"),
            base::BindOnce(t->on_state, emitting ? 1 : 2));
      },
      [](void* data) { delete static_cast<EmittingStateTarget*>(data); });
  provider->RegisterAudioEmittingStateCallback(std::move(callback));
}

// Sound takes effect at once, silence after the debounce. Output that stops for 4 s and resumes
// has its timer stopped and stays in state 1; each new report of silence starts the 10 s again.
void AudioInputProcessor::OnAudioOutputEmittingStateChanged(int state) {
  MakeTimers();
  if (state == 1) {
    emitting_debounce_timer_->Stop();
    emitting_state_ = 1;
    return;
  }
  emitting_debounce_timer_->Start(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnAudioOutputEmittingStateChanged"),
                                  kEmittingDebounce,
                                  base::BindOnce([](base::WeakPtr<AudioInputProcessor> self) {
                                    if (self) self->emitting_state_ = 2;
                                  }, lifetime_weak_factory_.GetWeakPtr()));
}

// ---------------------------------------------------------------------------
// Monitoring

void AudioInputProcessor::CreateMonitoringVariables() {
  // The variables are made once and survive restarts; this first one stands for the whole set.
  // Without a metrics manager none is made, and the next start tries again.
  if (pipeline_state_var_) return;
  monitoring::MetricsManager* m = vocari_runtime_->GetMetricsManager();
  if (!m) return;
  using monitoring::IntegerVariable;
  using monitoring::StringVariable;
  pipeline_state_var_ = StringVariable::Create(m, "Pipeline state");
  hotword_count_var_ = IntegerVariable::Create(m, "Hotword count");
  overrun_count_var_ = IntegerVariable::Create(m, "Audio capture overrun count");
  speaker_id_var_ = StringVariable::Create(m, "Speaker ID");
  mics_volume_var_ = StringVariable::Create(m, "Mics volume (dBFS)");
  post_eraser_volume_var_ = StringVariable::Create(m, "Post-eraser volume (dBFS)");
  input_delay_var_ = StringVariable::Create(m, "Audio input delay (ms)");
  hotword_latency_var_ = StringVariable::Create(m, "Latest hotword latency (ms)");
  hotword_lag_var_ = StringVariable::Create(m, "Latest hotword processing lag (ms)");
  hotword_duration_var_ = StringVariable::Create(m, "Latest hotword duration (ms)");
  alignment_var_ = StringVariable::Create(m, "Alignment");
  alignment_dropped_var_ = IntegerVariable::Create(m, "Alignment dropped count");
  alignment_probe_channel_var_ = IntegerVariable::Create(m, "Alignment probe channel");
  alignment_latency_var_ = IntegerVariable::Create(m, "Latest alignment latency (ms)");
}

void AudioInputProcessor::UpdateMonitoringVariables() {
  if (!pipeline_state_var_) return;
  const std::string state_text = StateText(pipeline_->state());
  if (!state_text.empty()) pipeline_state_var_->Set(state_text);
  EraserStats stats;
  int32_t delay_ms, latency_ms;
  {
    std::lock_guard<std::mutex> hold(eraser_mutex_);
    // Forgets the text cached by GetAlignmentText once alignment is lost, so the next alignment
    // gets a text with its own lag.
    if (!aligned_) alignment_text_.clear();
    stats = eraser_stats_;
    delay_ms = audio_input_delay_ms_;
    latency_ms = alignment_latency_ms_;
  }
  alignment_probe_channel_var_->Set(stats.probe_channel);
  alignment_latency_var_->Set(latency_ms);
  // Both volumes come from the first entry of each list, and nothing is set if either is missing
  // or NaN. The level after the eraser is the difference: -30 dB with 12 dB of suppression shows
  // -42.00.
  if (!stats.probe_power_db.empty() && !stats.suppression_level_db.empty() &&
      !std::isnan(stats.probe_power_db[0]) && !std::isnan(stats.suppression_level_db[0])) {
    mics_volume_var_->Set(Fixed2(stats.probe_power_db[0]));
    post_eraser_volume_var_->Set(Fixed2(stats.probe_power_db[0] - stats.suppression_level_db[0]));
  }
  alignment_dropped_var_->Set(alignment_dropped_count_);
  input_delay_var_->Set(Printf("%u", delay_ms));
  hotword_latency_var_->Set(Printf("%i", latest_hotword_latency_ms_));
  hotword_lag_var_->Set(Printf("%i", latest_hotword_lag_ms_));
  hotword_duration_var_->Set(Printf("%i", latest_hotword_duration_ms_));
  // GetAlignmentText takes eraser_mutex_ itself, and std::mutex cannot be locked twice by one
  // thread, so the block above must have released it by now.
  alignment_var_->Set(GetAlignmentText());
}

std::string AudioInputProcessor::GetAlignmentText() {
  std::lock_guard<std::mutex> hold(eraser_mutex_);
  // The text is formatted once per alignment and then reused, so later changes of lag or
  // confidence do not alter it. A lag of 480 with confidence 0.75 reads "480 (0.750000)".
  if (!alignment_text_.empty()) return alignment_text_;
  if (!eraser_stats_.aligned) return "Not aligned";
  char text[64];
  std::snprintf(text, sizeof(text), "%i (%f)", eraser_stats_.lag_samples,
                eraser_stats_.confidence);
  alignment_text_ = text;
  return alignment_text_;
}

// Takes fresh stats from the pipeline, compares them with the stored ones, then replaces those.
// The comparison must come first, since it is what detects a lost alignment and triggers the
// report.
void AudioInputProcessor::UpdateEraserStats() {
  if (!pipeline_) return;
  const EraserStats stats = pipeline_->eraser_stats();
  if (metrics_recorder_) {
    for (float level : stats.suppression_level_db) {
      if (std::isnan(level)) continue;
      // Samples are hundredths of a decibel, which keeps two decimals in an integer histogram:
      // 12.5 dB is recorded as 1250.
      metrics_recorder_->AddHistogramSample(kSuppressionHistogram,
                                            SaturatingToInt32(static_cast<double>(level) * 100.0));
    }
  }
  const int32_t delay_ms = pipeline_->audio_input_delay_ms();
  const int32_t latency_ms = pipeline_->alignment_latency_ms();
  std::lock_guard<std::mutex> hold(eraser_mutex_);
  if (eraser_stats_.aligned && !stats.aligned) ++alignment_dropped_count_;
  if (stats.aligned != eraser_stats_.aligned || stats.matching != eraser_stats_.matching) {
    LOG(INFO) << "[ALIGN] is_eraser_aligned state changed from " << eraser_stats_.aligned
              << " to " << stats.aligned;
    if (vocari_runtime_->HasGlintApiDelegate()) {
      EraserAlignmentReport report;
      report.aligned = stats.aligned;
      report.previously_aligned = eraser_stats_.aligned;
      report.confidence = stats.confidence;
      report.input_delay_ms = delay_ms;
      report.overrun_count = overrun_count_;
      report.aligner_samples = static_cast<int32_t>(stats.aligner_sample_count);
      // Called with eraser_mutex_ held, so the delegate must not call back into anything here that
      // takes the same lock.
      vocari_runtime_->GetGlintApiDelegate()->ReportEraserAlignment(report);
    }
  }
  eraser_stats_ = stats;
  aligned_ = stats.aligned;
  audio_input_delay_ms_ = delay_ms;
  alignment_latency_ms_ = latency_ms;
  if (aligned_ && vocari::ShouldLogEveryN(&eraser_stats_log_counter_, kEraserStatsLogEvery)) {
    char text[96];
    std::snprintf(text, sizeof(text), "Eraser stats: lag=%d, confidence=%f,", stats.lag_samples,
                  stats.confidence);
    LOG(INFO) << text;
  }
}

// The delay is worked out once when alignment is found and kept until it is lost; a NaN in
// cached_lag_ means there is none. The current value is reported on each call, even when it is NaN
// for unknown.
void AudioInputProcessor::ReportInputDelay() {
  bool aligned;
  {
    std::lock_guard<std::mutex> hold(eraser_mutex_);
    aligned = aligned_;
  }
  if (!(aligned && !std::isnan(cached_lag_))) {
    EraserStats stats;
    {
      std::lock_guard<std::mutex> hold(eraser_mutex_);
      stats = eraser_stats_;
    }
    if (stats.aligned) {
      cached_lag_ = static_cast<float>(stats.lag_samples);
      cached_confidence_ = stats.confidence;
      const int rate = settings_.input_format.sample_rate();
      // A lag of 160 samples at 16000 Hz is 160 * 1000000 / 16000 = 10000 us. Zero confidence or a
      // missing rate gives NaN, so that an unreliable lag is not reported as a real delay.
      reported_input_delay_us_ =
          stats.confidence != 0.0f && rate > 0
              ? static_cast<float>(static_cast<double>(stats.lag_samples) * 1000000.0 / rate)
              : std::numeric_limits<float>::quiet_NaN();
    } else {
      cached_lag_ = std::numeric_limits<float>::quiet_NaN();
      cached_confidence_ = 0.0f;
      reported_input_delay_us_ = std::numeric_limits<float>::quiet_NaN();
    }
  }
  if (vocari_runtime_->HasGlintApiDelegate()) {
    vocari_runtime_->GetGlintApiDelegate()->ReportInputDelay(reported_input_delay_us_);
  }
}

void AudioInputProcessor::ResetMicHealth() {
  const base::Time now = clock_->Now();
  // One entry per selected channel, so selected_channels_ must be settled before this runs. The
  // power difference limits start reversed, so the first real sample replaces both.
  mic_health_.assign(selected_channels_.size(), ChannelHealth());
  for (ChannelHealth& entry : mic_health_) {
    entry.last_transition = now;
    entry.stats_start = now;
  }
  min_power_diff_ = std::numeric_limits<float>::max();
  max_power_diff_ = -std::numeric_limits<float>::max();
}

void AudioInputProcessor::UpdateMicHealth() {
  const MicHealthReport report = pipeline_->GetMicHealth();
  const base::Time now = clock_->Now();
  // Stops at the shorter of the two lists, and a channel without a health flag counts as healthy,
  // so a report of another size does no harm.
  for (size_t i = 0; i < report.power_db.size() && i < mic_health_.size(); ++i) {
    ChannelHealth& entry = mic_health_[i];
    const float power = report.power_db[i];
    if (!std::isnan(power)) {
      entry.min_power_db = std::min(entry.min_power_db, power);
      entry.max_power_db = std::max(entry.max_power_db, power);
    }
    const bool healthy = i < report.healthy.size() ? report.healthy[i] : true;
    if (healthy != entry.healthy) {
      if (healthy) {
        // Unhealthy time is added when a channel recovers. For one that is still unhealthy,
        // UploadMicHealthMetrics adds the time so far.
        entry.unhealthy_duration += now - entry.last_transition;
      } else {
        ++entry.unhealthy_count;
      }
      entry.healthy = healthy;
      entry.last_transition = now;
    }
  }
  if (!std::isnan(report.power_diff)) {
    min_power_diff_ = std::min(min_power_diff_, report.power_diff);
    max_power_diff_ = std::max(max_power_diff_, report.power_diff);
    if (metrics_recorder_) {
      metrics_recorder_->AddHistogramSample(kMicPowerDifferenceHistogram,
                                            SaturatingToInt32(report.power_diff));
    }
  }
}

void AudioInputProcessor::UploadMicHealthMetrics() {
  if (!metrics_recorder_) return;
  const base::Time now = clock_->Now();
  for (size_t i = 0; i < mic_health_.size(); ++i) {
    ChannelHealth& entry = mic_health_[i];
    const base::TimeDelta stats_duration = now - entry.stats_start;
    // Splits an ongoing fault between periods. Unhealthy since 100 s with an upload at 300 s adds
    // 200 s now and moves the start to 300; recovery at 310 s then adds 10 s to the next period.
    if (!entry.healthy) {
      entry.unhealthy_duration += now - entry.last_transition;
      entry.last_transition = now;
    }
    // Copied before the entry is reset for the next period, as the fields below are filled from
    // the finished one.
    const ChannelHealth taken = entry;
    entry.stats_start = now;
    entry.min_power_db = std::numeric_limits<float>::max();
    entry.max_power_db = -std::numeric_limits<float>::max();
    entry.unhealthy_duration = base::TimeDelta();
    entry.unhealthy_count = 0;
    metrics_recorder_->RecordEvent("Glint.Vocari.Audio.MicrophoneHealth", NowMsSinceEpoch());
    metrics_recorder_->AddField("channel", static_cast<int64_t>(i));
    metrics_recorder_->AddField("stats_duration_ms", stats_duration.InMilliseconds());
    metrics_recorder_->AddField("unhealthy_duration_ms", taken.unhealthy_duration.InMilliseconds());
    metrics_recorder_->AddField("unhealthy_count", taken.unhealthy_count);
    // Sent in hundredths, so -42.5 dB becomes -4250. A period without any valid reading still
    // holds the float limits, which saturate at the ends of int32_t.
    metrics_recorder_->AddField("max_power_db",
                                SaturatingToInt32(static_cast<double>(taken.max_power_db) * 100.0));
    metrics_recorder_->AddField("min_power_db",
                                SaturatingToInt32(static_cast<double>(taken.min_power_db) * 100.0));
    metrics_recorder_->AddField("max_power_diff",
                                SaturatingToInt32(static_cast<double>(max_power_diff_) * 100.0));
    metrics_recorder_->AddField("min_power_diff",
                                SaturatingToInt32(static_cast<double>(min_power_diff_) * 100.0));
  }
  // Reset after the loop and not inside it, because the event of each channel carries the same
  // pair of values.
  min_power_diff_ = std::numeric_limits<float>::max();
  max_power_diff_ = -std::numeric_limits<float>::max();
  ResetMetricsRecorder();
}

// Uploads what the current recorder holds and starts a new one, or leaves none if there is no
// delegate. Callers must therefore check metrics_recorder_ again afterwards. The histograms are
// declared on each new recorder before samples are added.
void AudioInputProcessor::ResetMetricsRecorder() {
  if (metrics_recorder_) {
    LOG(INFO) << "Uploading metrics";
    metrics_recorder_->Upload(0);
    metrics_recorder_ = nullptr;
  }
  if (vocari_runtime_->HasGlintApiDelegate()) {
    metrics_recorder_ = vocari_runtime_->GetGlintApiDelegate()->CreateMetricsRecorder();
  }
  if (metrics_recorder_) {
    metrics_recorder_->DeclareHistogram(kMicPowerDifferenceHistogram, 0, 0, 100, 20);
    metrics_recorder_->DeclareHistogram(kSuppressionHistogram, 0, -2000, 2000, 80);
  }
}

// Does nothing without a recorder. With reset_after the event is uploaded at once, along with all
// else gathered so far; otherwise it waits for the next reset.
void AudioInputProcessor::RecordRecorderEvent(
    const std::string& name, bool reset_after,
    const std::vector<std::pair<std::string, int64_t>>& fields) {
  if (!metrics_recorder_) return;
  metrics_recorder_->RecordEvent(name, NowMsSinceEpoch());
  for (const auto& field : fields) metrics_recorder_->AddField(field.first, field.second);
  if (reset_after) ResetMetricsRecorder();
}

int64_t AudioInputProcessor::NowMsSinceEpoch() const { return clock_->Now().ToUnixMillis(); }

}  // namespace vocari_client
