/*
 * Turns buffers of microphone samples into a loudness in dB and passes it to the owning delegate.
 * A buffer meets the enabled flag, then the throttle, then ComputeLevel, so the costly pass over
 * the samples comes last. Only a buffer that gets through all three moves the throttle and is
 * sent. The flag is shared under a lock, while the last report time has none and relies on
 * OnAudioData staying on one thread.
 */
#include "internal/vocari/display/speech_level_reporter.h"

#include <cmath>
#include <cstring>

#include "internal/vocari/display/display_delegate.h"

namespace vocari_client {
namespace {

constexpr int64_t kMinReportIntervalUs = 25000;

enum SampleFormat : int32_t { kS16 = 0, kS32 = 1, kF32 = 2 };

// Samples are read with memcpy: a platform buffer need not be aligned for its format.
template <typename T>
T ReadSample(const uint8_t* data, size_t index) {
  T value;
  std::memcpy(&value, data + index * sizeof(T), sizeof(T));
  return value;
}

}  // namespace

SpeechLevelReporter::SpeechLevelReporter(DisplayDelegate* owner,
                                         const base::TickClock* tick_clock)
    : owner_(owner), tick_clock_(tick_clock) {}

SpeechLevelReporter::~SpeechLevelReporter() = default;

void SpeechLevelReporter::Enable() {
  base::AutoLock hold(lock_);
  enabled_ = true;
}

void SpeechLevelReporter::Disable() {
  base::AutoLock hold(lock_);
  enabled_ = false;
}

bool SpeechLevelReporter::IsEnabled() {
  base::AutoLock hold(lock_);
  return enabled_;
}

// static
bool SpeechLevelReporter::ComputeLevel(const vocari::AudioInputBuffer& buffer,
                                       float* level_db) {
  vocari::PlatformAudioFormat format{};
  buffer.GetFormat(&format);
  const uint8_t* data = buffer.GetData();
  const int32_t frames = buffer.GetFrameCount();
  if (!data || frames <= 0 || format.num_channels <= 0)
    return false;
  // Refusing other encodings here means the switch below needs no default and the output stays
  // untouched.
  if (format.encoding != kS16 && format.encoding != kS32 && format.encoding != kF32)
    return false;
  // Both factors are widened first, so the product is not computed in 32 bits.
  const size_t n = static_cast<size_t>(frames) * static_cast<size_t>(format.num_channels);

  double sum = 0.0;
  switch (format.encoding) {
    case kS16:
      for (size_t i = 0; i < n; ++i) {
        const int16_t sample = ReadSample<int16_t>(data, i);
        // The 16-bit range is lopsided; two divisors bring -32768 to exactly -1 and 32767 to
        // exactly 1.
        const double scaled = sample < 0 ? sample / 32768.0 : sample / 32767.0;
        sum += scaled * scaled;
      }
      break;
    case kS32:
      for (size_t i = 0; i < n; ++i) {
        const double scaled = ReadSample<int32_t>(data, i) * (1.0 / 2147483648.0);
        sum += scaled * scaled;
      }
      break;
    case kF32:
      for (size_t i = 0; i < n; ++i) {
        const double scaled = ReadSample<float>(data, i);
        sum += scaled * scaled;
      }
      break;
  }
  *level_db = static_cast<float>(10.0 * std::log10(sum / static_cast<double>(n)));
  return true;
}

void SpeechLevelReporter::OnAudioData(const vocari::AudioInputBuffer& buffer,
                                      int64_t timestamp) {
  // The lock is released again before the level is computed, so a Disable from another thread
  // takes effect from the next check, not for a buffer already past it.
  if (!IsEnabled())
    return;
  const int64_t now_us = tick_clock_->NowTicks().since_origin().InMicroseconds();
  if (now_us - last_report_time_us_ < kMinReportIntervalUs)
    return;
  float level_db = 0.0f;
  // A buffer the level cannot be computed for leaves the throttle as it was, so the
  // next good buffer is reported.
  if (!ComputeLevel(buffer, &level_db))
    return;
  last_report_time_us_ = now_us;
  owner_->SendSpeechLevelEvent(level_db);
}

}  // namespace vocari_client
