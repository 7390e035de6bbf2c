// Measures the loudness of the echo-erased microphone audio while the user speaks and
// hands it to the display as a speech level in dB relative to full scale, at most
// once every 25 ms.
//
// A member of the display delegate, which enables it at a reported turn start and
// disables it at the end of speech, at the final recognition result and at the end of
// the turn. OnAudioData runs on the audio-processing thread; Enable and Disable may
// run on any thread (the flag has its own lock). The throttle's last report time is
// touched only on the audio thread. Levels go to the owner's SendSpeechLevelEvent,
// which re-posts itself to the delegate's runner.
#ifndef INTERNAL_VOCARI_DISPLAY_SPEECH_LEVEL_REPORTER_H_
#define INTERNAL_VOCARI_DISPLAY_SPEECH_LEVEL_REPORTER_H_

#include <cstdint>

#include "base/synchronization/lock.h"
#include "base/time/clock.h"
#include "contrib/platform/audio/audio_input.h"

namespace vocari_client {

class DisplayDelegate;

class SpeechLevelReporter : public vocari::AudioInput::Observer {
 public:
  // Both borrowed; |tick_clock| is the monotonic clock of the throttle.
  SpeechLevelReporter(DisplayDelegate* owner, const base::TickClock* tick_clock);
  SpeechLevelReporter(const SpeechLevelReporter&) = delete;
  SpeechLevelReporter& operator=(const SpeechLevelReporter&) = delete;
  ~SpeechLevelReporter() override;

  void Enable();
  void Disable();
  bool IsEnabled();

  // The level of one buffer: 10 log10 of the mean of the squared samples, each scaled
  // to -1..1 (16-bit: negative / 32768, else / 32767; 32-bit integer: times 2^-31;
  // float: as it is). Negative infinity for silence. False, and |level_db| untouched,
  // for a buffer without samples or with a sample format other than 0 to 2.
  static bool ComputeLevel(const vocari::AudioInputBuffer& buffer, float* level_db);

  // vocari::AudioInput::Observer:
  void OnAudioData(const vocari::AudioInputBuffer& buffer, int64_t timestamp) override;
  void OnError(int32_t code) override {}
  void OnStopped() override {}

 private:
  DisplayDelegate* const owner_;
  const base::TickClock* const tick_clock_;
  // Microseconds of |tick_clock_|; audio thread only.
  int64_t last_report_time_us_ = 0;
  base::Lock lock_;
  bool enabled_ = false;  // Guarded by |lock_|.
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_DISPLAY_SPEECH_LEVEL_REPORTER_H_
