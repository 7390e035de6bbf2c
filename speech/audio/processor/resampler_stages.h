// The pipeline's resampler stages. `Resampler` converts the microphone audio to the
// pipeline's output rate; `LoopbackResampler` converts the loopback audio to 16000
// Hz. Each channel runs through its own engine; input buffers are queued, not
// copied, until every channel has read them, and output is stamped from the input's
// timestamps.
//
// Owned by their chain and run on the processing thread. The engines' read callbacks
// point back into the stage, which owns them.
#ifndef SPEECH_AUDIO_PROCESSOR_RESAMPLER_STAGES_H_
#define SPEECH_AUDIO_PROCESSOR_RESAMPLER_STAGES_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "speech/audio/processor/processor_context.h"
#include "speech/audio/processor/processor_stage.h"
#include "speech/audio/processor/resampler_engine.h"

namespace speech {
namespace audio {

class Resampler : public ProcessorStage {
 public:
  Resampler(int output_rate, std::vector<std::unique_ptr<ResamplerEngineFactory>> factories);
  ~Resampler() override;

  // Replaces the context's input by its resampled form, which may be absent while
  // the engines wait for more input.
  void Process(ProcessorContext* context) override;

  // One block in, the output (planar float, one channel per engine) or null out. A
  // buffer already at the output rate is returned as it is.
  std::unique_ptr<AudioBuffer> Resample(std::unique_ptr<AudioBuffer> buffer);

  // Drops buffered audio and rebuilds the engines for the current layout.
  void Reset();

  size_t pending_buffer_count() const { return pending_.size(); }

 private:
  void Reinit(int channel_count, int input_rate);
  void ReadChannel(int channel, int frames, float* destination);

  const int output_rate_;
  std::vector<std::unique_ptr<ResamplerEngineFactory>> factories_;
  int input_rate_ = 0;
  int channel_count_ = 0;
  std::vector<std::unique_ptr<ResamplerEngine>> engines_;
  std::deque<std::unique_ptr<AudioBuffer>> pending_;
  int available_frames_ = 0;
  int consumed_frames_ = 0;
  std::vector<int> buffer_index_;
  std::vector<int> frame_offset_;
  int64_t front_timestamp_ = 0;
};

class LoopbackResampler : public ProcessorStage {
 public:
  static constexpr int kOutputRate = 16000;

  LoopbackResampler();
  ~LoopbackResampler() override;

  // Resamples the context's reference, rebuilding on a loopback rate change.
  void Process(ProcessorContext* context) override;
  void Reset();

  // Null until the first loopback block.
  const Resampler* resampler() const { return resampler_.get(); }

 private:
  std::unique_ptr<Resampler> resampler_;
  int sample_rate_ = 0;
};

}  // namespace audio
}  // namespace speech

#endif  // SPEECH_AUDIO_PROCESSOR_RESAMPLER_STAGES_H_
