/*
 * Turns audio blocks into level readings in decibels. A block's mean and peak power feed a
 * smoothed average and a decaying maximum, both kept as linear values and converted to dB when a
 * reading is asked for. A snapshot holds two such meters, one for the input and one for the
 * reference, and lends the reference to its meter as the input of a temporary context. Within a
 * snapshot's pass, recording comes first and does not depend on enabling; events go out next, and
 * the finished record is stored last under the full name.
 */
#include "speech/audio/processor/power_evaluator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/logging.h"
#include "speech/audio/base/power_calculator.h"
#include "speech/audio/processor/audio_recorder.h"
#include "speech/audio/processor/pipeline_events.h"

namespace speech {
namespace audio {

namespace {

constexpr double kSnapshotWindowMs = 100.0;

float ToDb(double value) {
  // Exact zero is answered before log10, which has a pole there. The factor is 10 and not 20
  // because the values are powers: 0.25 gives about -6.02 dB.
  if (value == 0.0) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(10.0 * std::log10(value));
}

}  // namespace

PowerEvaluator::PowerEvaluator(const std::vector<int>& channels, double window_size_ms)
    : window_size_ms_(window_size_ms), channels_(channels) {
  CHECK_GT(window_size_ms_, 0.0);
}

PowerEvaluator::~PowerEvaluator() = default;

void PowerEvaluator::Process(ProcessorContext* context) {
  if (!context->input) return;
  const AudioBuffer* measured = context->input.get();
  std::unique_ptr<AudioBuffer> subset;
  if (!channels_.empty()) {
    // Source and target format are the same, so the call serves only to pick channels. The copy is
    // held by subset, which must live as long as measured points into it.
    subset = AudioBuffer::CreateConverted(
        measured->sample_format(), measured->sample_format(), measured->channel_count(),
        channels_, measured->sample_rate(), measured->frame_count(), measured->channels(),
        measured->timestamp());
    measured = subset.get();
  }
  double mean = 0.0;
  double block_peak = 0.0;
  PowerCalculator::ComputePower(*measured, &mean, &block_peak);
  // The share of the old value that is kept depends on elapsed time, not on the number of blocks.
  // A 10 ms block with a 100 ms window gives exp(-0.1), about 0.905, so power 0.25 lifts power_
  // from 0 to about 0.0238.
  const double a = std::exp(-static_cast<double>(measured->duration_ms()) / window_size_ms_);
  power_ += (1.0 - a) * (mean - power_);
  // A louder block raises the peak at once, while a quieter one lets it fall by the same factor:
  // 0.25 followed by 10 ms of silence becomes about 0.226.
  peak_ = std::max(a * peak_, block_peak);
}

float PowerEvaluator::power_db() const { return ToDb(power_); }
float PowerEvaluator::peak_db() const { return ToDb(peak_); }

ProcessorContextSnapshot::ProcessorContextSnapshot(const std::string& name,
                                                   const std::string& suffix)
    : context_name_base_(name),
      name_(suffix.empty() ? name : name + "-" + suffix),
      input_power_({}, kSnapshotWindowMs),
      reference_power_({}, kSnapshotWindowMs) {
  CHECK(!context_name_base_.empty());
}

ProcessorContextSnapshot::~ProcessorContextSnapshot() = default;

bool ProcessorContextSnapshot::Matches(const std::string& name) const {
  return name == context_name_base_ || name == name_;
}

void ProcessorContextSnapshot::RegisterSnapshotCallback(const std::string& name,
                                                        SnapshotCallback callback) {
  if (!Matches(name)) return;
  // Kept as the caller spelled it, base or full, because the header event carries this name.
  registered_name_ = name;
  callback_ = std::move(callback);
  LOG(INFO) << "Registered snapshot callback on: " << name_;
}

void ProcessorContextSnapshot::EnableSnapshotCallback(const std::string& name) {
  if (Matches(name)) enabled_ = true;
}

void ProcessorContextSnapshot::StartRecording(const std::string& base_name,
                                              const std::set<std::string>& names) {
  if (!names.empty() && names.count(context_name_base_) == 0 && names.count(name_) == 0)
    return;
  recorder_ = std::make_unique<AudioRecorder>(base_name, name_);
}

void ProcessorContextSnapshot::StopRecording() { recorder_.reset(); }

void ProcessorContextSnapshot::Process(ProcessorContext* context) {
  if (recorder_) recorder_->Write(context);
  if (!enabled_) return;

  if (callback_) {
    if (!header_sent_) {
      auto header = std::make_unique<event::PipelineAsrEvent>();
      header->mutable_header()->set_name(registered_name_);
      callback_.Run(std::move(header));
      header_sent_ = true;
    }
    callback_.Run(MakeProcessCallEvent(context->input.get(), context->reference.get()));
  }

  // A block without input leaves this meter alone, so the record then repeats the previous input
  // levels.
  input_power_.Process(context);
  PowerRecord record;
  record.input_power_db = input_power_.power_db();
  record.input_peak_db = input_power_.peak_db();

  PipelineSharedState scratch_state(false);
  ProcessorContext reference_context(std::move(context->reference), &scratch_state);
  reference_power_.Process(&reference_context);
  // Moved back before the temporary context is destroyed; otherwise the loopback audio would be
  // freed with it and be gone for later stages.
  context->reference = std::move(reference_context.input);
  record.reference_power_db = reference_power_.power_db();
  record.reference_peak_db = reference_power_.peak_db();

  if (context->state) context->state->powers[name_] = record;
}

PowerRecord LookupPower(PipelineSharedState* state, const std::string& name) {
  return state->powers[name];  // A new entry holds four -100.0 values.
}

}  // namespace audio
}  // namespace speech
