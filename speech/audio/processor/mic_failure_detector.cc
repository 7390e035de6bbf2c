/*
 * Tracks the power of two channels, each through its own PowerEvaluator, and marks one channel
 * unhealthy when the levels differ by enough after enough audio. Process converts the block, lets
 * Update measure it and decide, and then, if asked to, copies a healthy channel over the failed
 * one within that same block. The records in channels_ are made on the first two-channel block.
 * Their healthy flags work as a latch: they start true and are never set back once cleared.
 */
#include "speech/audio/processor/mic_failure_detector.h"

#include <cmath>
#include <cstring>

#include "base/logging.h"

namespace speech {
namespace audio {

namespace {
// As long as kMinElapsedMs, so normal mode decides nothing until a full window of audio has gone
// by.
constexpr double kWindowMs = 60000.0;
constexpr int64_t kMinElapsedMs = 60000;
constexpr float kMinPowerDiffDb = 15.0f;
constexpr int64_t kFastMinElapsedMs = 1000;
constexpr float kFastMinPowerDiffDb = 4.0f;
constexpr int kLogEveryN = 10000;
}  // namespace

MicFailureDetector::ChannelRecord::ChannelRecord(int channel)
    : channel(channel),
      power_evaluator(std::make_unique<PowerEvaluator>(std::vector<int>{channel}, kWindowMs)) {}

MicFailureDetector::MicFailureDetector(const std::string& name, bool fast_mode,
                                       bool replace_failed_channel)
    : name_(name), fast_mode_(fast_mode), replace_failed_channel_(replace_failed_channel) {}

MicFailureDetector::~MicFailureDetector() = default;

bool MicFailureDetector::AllHealthy() const {
  for (const ChannelRecord& record : channels_) {
    if (!record.healthy) return false;
  }
  return true;
}

vocari_client::MicHealthReport MicFailureDetector::GetMicHealth() const {
  vocari_client::MicHealthReport report;
  report.power_diff = power_diff_;
  for (const ChannelRecord& record : channels_) {
    report.healthy.push_back(record.healthy);
    report.power_db.push_back(record.power_db);
  }
  return report;
}

void MicFailureDetector::Update(ProcessorContext* context) {
  const AudioBuffer* input = context->input.get();
  if (!input || input->channel_count() != 2) return;
  while (static_cast<int>(channels_.size()) < input->channel_count())
    channels_.emplace_back(static_cast<int>(channels_.size()));
  for (ChannelRecord& record : channels_) {
    record.power_evaluator->Process(context);
    record.power_db = record.power_evaluator->power_db();
  }
  elapsed_ms_ += input->duration_ms();
  power_diff_ = std::fabs(channels_[0].power_db - channels_[1].power_db);

  // Taken before the decision below, so a summary logged on the failing block still says
  // healthy=1.
  const bool healthy = AllHealthy();
  if (log_counter_++ % kLogEveryN == 0) {
    LOG(INFO) << "MicFailureDetector [" << name_ << "]: healthy=" << healthy
              << ", power0=" << channels_[0].power_db << ", power1=" << channels_[1].power_db
              << ", power_diff=" << power_diff_;
  }
  const int64_t min_elapsed = fast_mode_ ? kFastMinElapsedMs : kMinElapsedMs;
  const float min_diff = fast_mode_ ? kFastMinPowerDiffDb : kMinPowerDiffDb;
  // Two silent channels both measure minus infinity; their difference is NaN, this comparison is
  // false, and neither is failed.
  if (healthy && elapsed_ms_ >= min_elapsed && power_diff_ >= min_diff) {
    ChannelRecord& failed =
        channels_[0].power_db <= channels_[1].power_db ? channels_[1] : channels_[0];
    LOG(ERROR) << "[" << name_ << "] Channel " << failed.channel << " has failed. Powers "
               << channels_[0].power_db << " and " << channels_[1].power_db;
    failed.healthy = false;
    context->set_mic_failure_detected(true);
  }
}

void MicFailureDetector::Process(ProcessorContext* context) {
  context->ConvertInput(SampleFormat::PlanarInt32);
  Update(context);
  if (!context->state || !context->mic_failure_detected()) return;
  AudioBuffer* input = context->input.get();
  if (!replace_failed_channel_ || !input) return;
  // The mark is read from shared state, so this confirms that the failure is in this detector's
  // own records.
  if (AllHealthy()) return;
  const ChannelRecord* source = nullptr;
  for (const ChannelRecord& record : channels_) {
    if (record.healthy) {
      source = &record;
      break;
    }
  }
  if (!source) return;
  // PlanarInt32 keeps each channel contiguous, so one copy covers it: 160 frames are 640 bytes.
  const size_t bytes = static_cast<size_t>(input->frame_count()) * sizeof(int32_t);
  for (const ChannelRecord& record : channels_) {
    if (record.healthy) continue;
    std::memcpy(input->channel<int32_t>(record.channel),
                input->channel<int32_t>(source->channel), bytes);
  }
}

}  // namespace audio
}  // namespace speech
