/*
 * Builds and runs a single-threaded speech pipeline of two processor chains. Init assembles the
 * stages from the parameters, keeping raw pointers to those it must reach later, while the chains
 * own them. Each block of input or reference audio is wrapped in a ProcessorContext that passes
 * through both chains in order, then is converted to InterleavedInt16 and handed back. State that
 * outlives a block, such as the trigger source, gain and mic failure mark, sits in shared_state_,
 * which the contexts point to and the getters read. An optional event callback receives a header,
 * each call's audio, its result and realign requests.
 */
#include "speech/audio/processor/pipeline_asr.h"

#include <utility>

#include "base/logging.h"
#include "speech/audio/processor/hotword_processor.h"
#include "speech/audio/processor/mic_failure_detector.h"
#include "speech/audio/processor/pipeline_events.h"
#include "speech/audio/processor/playout_eraser.h"
#include "speech/audio/processor/power_evaluator.h"
#include "speech/audio/processor/resampler_engine.h"
#include "speech/audio/processor/resampler_stages.h"
#include "speech/audio/processor/signal_stages.h"

namespace speech {
namespace audio {

namespace {

// Serves both as the name that selects the pipeline's own event callback on registration and as
// the name written in the event header.
constexpr char kInputEventName[] = "pipeline_asr";
constexpr double kDefaultRealignPowerThresholdDb = -90.0;

}  // namespace

// One bad index discards the whole selection: {0, 2} with two capture channels returns an empty
// list, which Init treats like no selection at all. Indices are zero-based, so the highest valid
// one is input_channel_count - 1.
std::vector<int> CheckSelectedChannels(const std::vector<int>& selected,
                                       int input_channel_count) {
  for (int index : selected) {
    if (index < 0 || index >= input_channel_count) {
      LOG(ERROR) << "Selected channel " << index << " is outside the " << input_channel_count
                 << " capture channel(s); using all capture channels.";
      return {};
    }
  }
  return selected;
}

// Shared state exists from construction, so the getters have something to read before Init
// replaces it.
PipelineAsr::PipelineAsr()
    : shared_state_(std::make_unique<PipelineSharedState>(true)),
      clock_(std::make_unique<PipelineClock>()) {}

PipelineAsr::PipelineAsr(const base::TickClock* tick_clock)
    : shared_state_(std::make_unique<PipelineSharedState>(true)),
      clock_(std::make_unique<PipelineClock>(tick_clock)) {}

PipelineAsr::~PipelineAsr() {
  if (owns_clock_) clock_.reset();
  params_.reset();
  input_event_callback_ = SnapshotCallback();
  // The set holds plain pointers to snapshots that the chains own, so it is emptied before the
  // chains are destroyed.
  snapshots_.clear();
  chains_.clear();
  shared_state_.reset();
}

// The raw pointer is recorded before ownership moves to the chain. StartRecording and
// StopRecording reach the snapshots through this set, without going through the chains.
void PipelineAsr::AddSnapshot(ProcessorChain* chain, const std::string& name,
                              const std::string& entry_name, bool enabled) {
  auto snapshot = std::make_unique<ProcessorContextSnapshot>(name, "");
  snapshots_.insert(snapshot.get());
  chain->Add(std::move(snapshot), entry_name, enabled);
}

// Stages run in the order they are added, and each snapshot is added right after the stage whose
// result it is to see. Moving one Add call therefore changes both the processing and what the
// named snapshots capture. Init must come before snapshot callbacks are registered, as the chains
// are created here.
void PipelineAsr::Init(const PipelineParams& params) {
  params_ = std::make_unique<PipelineParams>(params);
  const PipelineAsrParams asr =
      params_->has_asr_params() ? params_->asr_params() : PipelineAsrParams();
  input_sample_rate_ = params_->input_sample_rate();
  output_sample_rate_ = params_->output_sample_rate();
  input_channel_count_ = params_->input_channel_count();

  auto first = std::make_unique<ProcessorChain>();
  AddSnapshot(first.get(), "alsa");
  CHECK(input_channel_count_) << "input_channel_count_";

  const std::vector<int> selected = CheckSelectedChannels(
      std::vector<int>(params_->selected_channels().begin(), params_->selected_channels().end()),
      input_channel_count_);
  // Counts what is left after selection, not what was captured: picking {0, 2} out of 4 channels
  // gives 2. The hotword and dynamic gain stages are sized with this number.
  int selected_channel_count = input_channel_count_;
  if (!selected.empty()) {
    first->Add(std::make_unique<ChannelSelector>(selected, SampleFormat::InterleavedInt32), "",
               true);
    selected_channel_count = static_cast<int>(selected.size());
  }
  CHECK(selected_channel_count) << "selected_channel_count";
  AddSnapshot(first.get(), "mics");

  // Placed after the channel selection, so it judges the selected channels: two picked out of four
  // are measured, while four unselected ones are passed on. Replacement is off here, so a failure
  // is only marked and logged.
  auto detector = std::make_unique<MicFailureDetector>("vocari", false, false);
  mic_failure_detector_ = detector.get();
  first->Add(std::move(detector), "", true);
  AddSnapshot(first.get(), "failure_detector");

  // Stays null when the rates match, and RealignEraser then skips it. Clearing it first also drops
  // the pointer from an earlier Init.
  resampler_ = nullptr;
  if (output_sample_rate_ != input_sample_rate_) {
    auto resampler =
        std::make_unique<Resampler>(output_sample_rate_, CreateResamplerEngineFactories());
    resampler_ = resampler.get();
    first->Add(std::move(resampler), "", true);
    AddSnapshot(first.get(), "resampler");
  }

  auto loopback = std::make_unique<LoopbackResampler>();
  loopback_resampler_ = loopback.get();
  first->Add(std::move(loopback), "", true);
  AddSnapshot(first.get(), "loopback_resampler");

  playout_eraser_ = nullptr;
  eraser_present_ = false;
  eraser_enabled_ = false;
  if (asr.reference_channel_count() > 0) {
    std::vector<EraserBand> bands;
    for (const ReferenceChannelBand& band : asr.ref_channel_effective_bands()) {
      bands.push_back({band.start_normalized_frequency(), band.end_normalized_frequency()});
    }
    // With no bands configured, every reference channel gets the full range, so two reference
    // channels yield two bands of 0.0 to 0.5.
    if (bands.empty()) bands.assign(asr.reference_channel_count(), EraserBand{0.0f, 0.5f});
    const double threshold = asr.has_realign_reference_power_threshold()
                                 ? asr.realign_reference_power_threshold()
                                 : kDefaultRealignPowerThresholdDb;
    // The eraser is given the address of the member set, which the AddSnapshot calls below go on
    // filling.
    auto eraser =
        std::make_unique<PlayoutEraser>(&snapshots_, clock_.get(), std::move(bands), threshold);
    playout_eraser_ = eraser.get();
    // A disabled eraser is still put in the chain along with its snapshot, both marked disabled.
    // That is why presence and enablement are kept in separate flags.
    const bool enabled = asr.playout_eraser_enabled();
    first->Add(std::move(eraser), "EraserProcessor", enabled);
    AddSnapshot(first.get(), "eraser", "EraserProcessorCtx", enabled);
    eraser_present_ = true;
    eraser_enabled_ = enabled;
  }

  auto second = std::make_unique<ProcessorChain>();
  if (asr.has_pre_gain_fixed_gain_control_params()) {
    second->Add(std::make_unique<FixedGain>(asr.pre_gain_fixed_gain_control_params()), "", true);
    AddSnapshot(second.get(), "pre_gain");
  }
  if (asr.use_high_pass_filter()) {
    second->Add(HighPassFilter::Create(2, asr.high_pass_filter_cutoff_frequency_hz()), "",
                true);
    AddSnapshot(second.get(), "high_pass");
  }
  if (asr.has_fixed_gain_control_params()) {
    second->Add(std::make_unique<FixedGain>(asr.fixed_gain_control_params()), "", true);
    AddSnapshot(second.get(), "post_gain");
  }
  hotword_processor_ = nullptr;
  // Hotword detection is left out when ASR is always on or no model data is given;
  // hotword_processor_ then stays null and SetStopHotwordEnabled has no effect beyond its log
  // line.
  if (!asr.asr_always_on() && !asr.hotword_data().empty()) {
    std::vector<HotwordSpeakerModel> models;
    for (const SpeakerIdModels& model : asr.speaker_id_models()) {
      models.push_back({model.user_id(), model.speaker_model()});
    }
    auto processor = std::make_unique<HotwordProcessor>(
        asr.hotword_data(), asr.stopword_data(), models, asr.hotword_threshold_override(),
        true, clock_.get(), selected_channel_count, asr.reference_channel_count(),
        asr.enable_hotword_cleaner(), nullptr);
    hotword_processor_ = processor.get();
    second->Add(std::move(processor), "", true);
  }
  dynamic_gain_ = nullptr;
  // Dynamic gain wins if both kinds are configured, and the two are never combined. Only its
  // pointer is kept, because TakePreTriggerAudio needs it to fetch queued audio.
  if (asr.has_asr_dynamic_gain_control_params()) {
    auto gain = std::make_unique<DynamicGain>(params_.get(), selected_channel_count);
    dynamic_gain_ = gain.get();
    second->Add(std::move(gain), "", true);
  } else if (asr.has_auto_gain_control_params()) {
    second->Add(std::make_unique<AutoGainControl>(asr.auto_gain_control_params()), "", true);
  }

  first_chain_ = first.get();
  chains_.clear();
  // Process walks this vector from front to back, so the first chain must be pushed first.
  chains_.push_back(std::move(first));
  chains_.push_back(std::move(second));
  LOG(INFO) << "Running ASR pipeline in single thread mode.";
  // A new state also clears what an earlier run left behind, such as a mic failure mark or a
  // trigger source.
  shared_state_ = std::make_unique<PipelineSharedState>(asr.asr_always_on());
}

PipelineAsr::Output PipelineAsr::ProcessInput(std::unique_ptr<AudioBuffer> input) {
  return Process(std::make_unique<ProcessorContext>(std::move(input), shared_state_.get()));
}

// The context carries no input, so stages have to cope with a null one; MicFailureDetector, for
// example, returns from Update without counting the block.
PipelineAsr::Output PipelineAsr::ProcessReference(std::unique_ptr<AudioBuffer> reference) {
  auto context = std::make_unique<ProcessorContext>(nullptr, shared_state_.get());
  context->reference = std::move(reference);
  return Process(std::move(context));
}

PipelineAsr::Output PipelineAsr::Process(std::unique_ptr<ProcessorContext> context) {
  // Goes ahead of the call event, so that a reader of the stream meets the parameters before the
  // first audio.
  SendHeaderIfDue();
  if (input_event_callback_) {
    input_event_callback_.Run(
        MakeProcessCallEvent(context->input.get(), context->reference.get()));
  }
  for (auto& chain : chains_) chain->Process(context.get());
  context->ConvertInput(SampleFormat::InterleavedInt16);
  context->ConvertAsrOutput(SampleFormat::InterleavedInt16);
  // Acted on once both chains are done, and before the output event is sent, so the event already
  // reports the state that the hotword brought about.
  if (context->hotword_detection_info.detected) {
    shared_state_->StartAsr(AsrTriggerSource::HOTWORD, context->hotword_detection_info);
  }
  // Must precede the return, which moves the input audio out of the context.
  SendOutputEvent(*context);
  // Overwritten on every call, so a detection is visible to stop_hotword_detected() only until the
  // next block is processed.
  shared_state_->stop_hotword_detected = context->stop_hotword_detected;
  return {std::move(context->input), std::move(context->asr_output)};
}

// Sent on the first Process call that finds a callback, not at registration, and header_sent_
// prevents a second one.
void PipelineAsr::SendHeaderIfDue() {
  if (header_sent_ || !input_event_callback_) return;
  auto event = std::make_unique<event::PipelineAsrEvent>();
  if (params_) *event->mutable_header()->mutable_params() = *params_;
  event->mutable_header()->set_name(kInputEventName);
  input_event_callback_.Run(std::move(event));
  header_sent_ = true;
}

void PipelineAsr::SendOutputEvent(const ProcessorContext& context) {
  if (!input_event_callback_) return;
  auto event = std::make_unique<event::PipelineAsrEvent>();
  event::Output* output = event->mutable_output();
  if (context.input) ToEventAudioBuffer(*context.input, output->mutable_output_audio());
  // The event enum is numbered one above State, so a state of 0 goes out as 1. Keep the two in
  // step when adding a state.
  output->set_pipeline_state(
      static_cast<event::OutputPipelineState>(static_cast<int>(shared_state_->state) + 1));
  const AsrTriggerSource source = shared_state_->trigger_source;
  const int value = static_cast<int>(source);
  // Trigger sources share their numbers with the event enum, without the offset used for the
  // state. A value outside 0 to 6 is logged and reported as MICROPHONE_TAP, so the event still
  // goes out.
  if (value >= 0 && value <= 6) {
    output->set_trigger_source(static_cast<event::OutputTriggerSource>(value));
  } else {
    LOG(ERROR) << "Invalid AsrTriggerSource: " << AsrTriggerSourceName(source);
    output->set_trigger_source(event::MICROPHONE_TAP);
  }
  output->set_hotword_power(shared_state_->hotword_detection_info.hotword_power);
  output->set_background_power(shared_state_->hotword_detection_info.background_power);
  output->set_audio_input_delay_ms(shared_state_->audio_input_delay_ms);
  event::AlignmentStats* stats = output->add_alignment_stats();
  stats->set_is_aligned(shared_state_->eraser_stats.aligned);
  stats->set_lag(shared_state_->eraser_stats.lag_samples);
  stats->set_confidence(shared_state_->eraser_stats.confidence);
  input_event_callback_.Run(std::move(event));
}

void PipelineAsr::RegisterSnapshotCallback(const std::string& name, SnapshotCallback callback) {
  if (name == kInputEventName) {
    LOG(INFO) << "Register pipeline input event callback.";
    input_event_callback_ = std::move(callback);
    return;
  }
  LOG(INFO) << "Register pipeline snapshot event callback: " << name;
  // Each chain is handed its own copy of the callback, so it can't be moved as in the branch
  // above. Before Init there are no chains and nothing is registered.
  for (auto& chain : chains_) chain->RegisterSnapshotCallback(name, callback);
}

void PipelineAsr::EnableSnapshotCallback(const std::string& name) {
  LOG(INFO) << "Enable pipeline snapshot event callback: " << name;
  for (auto& chain : chains_) chain->EnableSnapshotCallback(name);
}

void PipelineAsr::StartRecording(const std::string& base_name,
                                 const std::set<std::string>& names) {
  for (ProcessorContextSnapshot* snapshot : snapshots_) snapshot->StartRecording(base_name, names);
}

void PipelineAsr::StopRecording() {
  for (ProcessorContextSnapshot* snapshot : snapshots_) snapshot->StopRecording();
}

void PipelineAsr::RealignEraser() {
  LOG(INFO) << "[ALIGN] Realign eraser";
  // The request is recorded even when the eraser is absent or disabled, since the resamplers are
  // reset regardless.
  if (input_event_callback_) {
    auto event = std::make_unique<event::PipelineAsrEvent>();
    event->mutable_realign_call();
    input_event_callback_.Run(std::move(event));
  }
  if (resampler_) resampler_->Reset();
  if (loopback_resampler_) loopback_resampler_->Reset();
  // Comes after the resets, so realignment begins with both resamplers already restarted.
  if (eraser_enabled_ && playout_eraser_) playout_eraser_->Realign();
}

// MAGIC_MIC and STORYBOOKS start hotword and ASR together, unless ASR is already active, in which
// case the call is dropped. Every other source starts plain ASR. Gain goes back to 1.0 except for
// CONTINUED_CONVERSATION and MAGIC_MIC, which keep the current one; STORYBOOKS resets it even when
// its start is then refused.
void PipelineAsr::SetAsrTriggered(AsrTriggerSource source) {
  if (source != AsrTriggerSource::CONTINUED_CONVERSATION &&
      source != AsrTriggerSource::MAGIC_MIC) {
    shared_state_->asr_gain = 1.0f;
  }
  if (source == AsrTriggerSource::MAGIC_MIC || source == AsrTriggerSource::STORYBOOKS) {
    if (shared_state_->state == State::ASR_ACTIVE) {
      LOG(INFO) << "Cannot transition from HOTWORD_AND_ASR_ACTIVE -> ASR_ACTIVE";
      return;
    }
    shared_state_->StartHotwordAndAsr(source, HotwordDetectionInfo());
    return;
  }
  shared_state_->StartAsr(source, HotwordDetectionInfo());
}

void PipelineAsr::ReturnToHotwording() { shared_state_->ReturnToHotwording(); }

std::unique_ptr<AudioBuffer> PipelineAsr::TakePreTriggerAudio() {
  if (!dynamic_gain_) return nullptr;
  // A context without input, used just to collect the queued audio in asr_output. The conversion
  // gives it the same format as the output of Process.
  ProcessorContext context(nullptr, shared_state_.get());
  dynamic_gain_->TakeQueuedAudio(&context);
  context.ConvertAsrOutput(SampleFormat::InterleavedInt16);
  return std::move(context.asr_output);
}

bool PipelineAsr::GetPower(const std::string& name, PowerRecord* record) {
  *record = LookupPower(shared_state_.get(), name);
  return true;
}

PipelineAsr::State PipelineAsr::state() const { return shared_state_->state; }
AsrTriggerSource PipelineAsr::trigger_source() const { return shared_state_->trigger_source; }
float PipelineAsr::asr_gain() const { return shared_state_->asr_gain; }
int32_t PipelineAsr::audio_input_delay_ms() const { return shared_state_->audio_input_delay_ms; }
int32_t PipelineAsr::alignment_latency_ms() const { return shared_state_->alignment_latency_ms; }
bool PipelineAsr::stop_hotword_detected() const { return shared_state_->stop_hotword_detected; }
HotwordDetectionInfo PipelineAsr::hotword_detection_info() const {
  return shared_state_->hotword_detection_info;
}
EraserStats PipelineAsr::eraser_stats() const { return shared_state_->eraser_stats; }

// Without a detector the report is default-constructed. Otherwise its entries follow the order of
// the selected channels, so entry 0 need not be capture channel 0.
vocari_client::MicHealthReport PipelineAsr::GetMicHealth() const {
  if (!mic_failure_detector_) return vocari_client::MicHealthReport();
  return mic_failure_detector_->GetMicHealth();
}

void PipelineAsr::SetStopHotwordEnabled(bool enabled) {
  LOG(INFO) << "Set Stop hotword enabled state to: " << (enabled ? 1 : 0);
  if (hotword_processor_) hotword_processor_->SetStopHotwordEnabled(enabled);
}

}  // namespace audio
}  // namespace speech
