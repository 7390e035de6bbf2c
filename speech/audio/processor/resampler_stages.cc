/*
 * Queues input blocks and lets one engine per channel pull samples from them through ReadChannel,
 * which keeps a separate cursor for each channel. Resample adds a block, asks the first engine how
 * many frames are possible, stamps the output, runs the engines and then drops the blocks they
 * have read. Channel 0 stands for the others in counts, timestamps and dropping, which relies on
 * every engine reading the same amounts. The loopback stage reuses this path by passing its
 * reference audio through a temporary context as if it were input.
 */
#include "speech/audio/processor/resampler_stages.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/bind.h"
#include "base/logging.h"

namespace speech {
namespace audio {

Resampler::Resampler(int output_rate,
                     std::vector<std::unique_ptr<ResamplerEngineFactory>> factories)
    : output_rate_(output_rate), factories_(std::move(factories)) {}

Resampler::~Resampler() = default;

void Resampler::Process(ProcessorContext* context) {
  if (!context->input) return;
  // ReadChannel copies floats channel by channel, so conversion must come first. It also applies
  // to blocks whose rate already matches.
  context->ConvertInput(SampleFormat::PlanarFloat32);
  context->input = Resample(std::move(context->input));
}

// Before the first block the channel count is 0, so this builds no engines.
void Resampler::Reset() { Reinit(channel_count_, input_rate_); }

void Resampler::Reinit(int channel_count, int input_rate) {
  channel_count_ = channel_count;
  input_rate_ = input_rate;
  engines_.clear();
  pending_.clear();
  available_frames_ = 0;
  consumed_frames_ = 0;
  front_timestamp_ = 0;
  buffer_index_.clear();
  frame_offset_.clear();
  for (int c = 0; c < channel_count; ++c) {
    ResamplerReadCallback read = base::BindRepeating(
        [](Resampler* self, int channel, int frames, float* destination) {
          self->ReadChannel(channel, frames, destination);
        },
        this, c);
    std::unique_ptr<ResamplerEngine> engine;
    // The first factory to accept the rate pair wins, so list order is preference.
    for (const auto& factory : factories_) {
      engine = factory->Create(input_rate, output_rate_, read);
      if (engine) break;
    }
    CHECK(engine) << "no resampler engine for " << input_rate << " -> " << output_rate_;
    engines_.push_back(std::move(engine));
    buffer_index_.push_back(0);
    frame_offset_.push_back(0);
  }
}

void Resampler::ReadChannel(int c, int frames, float* destination) {
  // Counted once per frame, not once per channel.
  if (c == 0) consumed_frames_ += frames;
  while (frames > 0) {
    CHECK_LT(static_cast<size_t>(buffer_index_[c]), pending_.size());
    const AudioBuffer& buffer = *pending_[buffer_index_[c]];
    // A read may span blocks: 64 frames over two 32-frame blocks take two passes.
    const int take = std::min(frames, buffer.frame_count() - frame_offset_[c]);
    std::memcpy(destination, buffer.channel<float>(c) + frame_offset_[c],
                sizeof(float) * take);
    frame_offset_[c] += take;
    if (frame_offset_[c] >= buffer.frame_count()) {
      frame_offset_[c] -= buffer.frame_count();
      ++buffer_index_[c];
    }
    destination += take;
    frames -= take;
  }
}

std::unique_ptr<AudioBuffer> Resampler::Resample(std::unique_ptr<AudioBuffer> buffer) {
  if (buffer->sample_rate() == output_rate_) return buffer;
  // Also true for the first block, when no engines exist yet.
  if (buffer->channel_count() != static_cast<int>(engines_.size()))
    Reinit(buffer->channel_count(), buffer->sample_rate());
  front_timestamp_ = pending_.empty() ? buffer->timestamp() : pending_.front()->timestamp();
  // Saved now because the buffer is moved into the queue below.
  const int sample_rate = buffer->sample_rate();
  available_frames_ += buffer->frame_count();
  pending_.push_back(std::move(buffer));

  const int n = engines_[0]->OutputFramesForInput(available_frames_);
  if (n < 1) return nullptr;

  int64_t timestamp = kUnsetTimestamp;
  if (front_timestamp_ != kUnsetTimestamp) {
    // Frames already read from the front block, less those pulled but still ahead of the next
    // output. At 48000 Hz with offset 0 and 6 pending, that is -125 microseconds. It must be
    // computed before the engines run and change both terms.
    const double offset =
        (frame_offset_[0] - engines_[0]->PendingInputFrames()) * 1000000.0 / sample_rate;
    timestamp = static_cast<int64_t>(static_cast<double>(front_timestamp_) + offset);
  }
  auto output = AudioBuffer::Create(
      BufferFormat(SampleFormat::PlanarFloat32, static_cast<int>(engines_.size()), output_rate_),
      n, timestamp);
  consumed_frames_ = 0;
  for (size_t c = 0; c < engines_.size(); ++c)
    engines_[c]->Resample(available_frames_, n, output->channel<float>(static_cast<int>(c)));
  available_frames_ -= consumed_frames_;
  // Cursors count from the queue's front, so each removal shifts all of them down by one.
  while (buffer_index_[0] >= 1) {
    for (int& index : buffer_index_) --index;
    pending_.pop_front();
  }
  return output;
}

LoopbackResampler::LoopbackResampler() = default;
LoopbackResampler::~LoopbackResampler() = default;

void LoopbackResampler::Process(ProcessorContext* context) {
  if (!context->reference) return;
  if (!resampler_ || context->reference->sample_rate() != sample_rate_) {
    sample_rate_ = context->reference->sample_rate();
    resampler_ = std::make_unique<Resampler>(kOutputRate, CreateResamplerEngineFactories());
  }
  ProcessorContext temporary(std::move(context->reference), context->state);
  resampler_->Process(&temporary);
  // May be null while the engines wait for more input.
  context->reference = std::move(temporary.input);
}

void LoopbackResampler::Reset() {
  if (resampler_) resampler_->Reset();
}

}  // namespace audio
}  // namespace speech
