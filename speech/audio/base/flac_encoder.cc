/*
 * Feeds audio buffers to libFLAC and relays its output to a callback borrowed for the length of
 * one call. The first encodable buffer configures and starts the stream; each buffer is then
 * checked against the recorded shape, turned into 32-bit integers at the stream's bit depth and
 * processed. libFLAC writes back through a static thunk into the object, where the state and the
 * callback pointer decide whether bytes are passed on, dropped or refused.
 */
#include "speech/audio/base/flac_encoder.h"

#include "base/logging.h"

namespace speech {
namespace audio {

namespace {

constexpr uint32_t kCompressionLevel = 5;

// Doubles as the test for supported formats: 0 makes Init refuse the buffer, and never matches a
// started stream, whose depth is 16 or 24.
int BitsPerSampleFor(SampleFormat format) {
  switch (format) {
    case SampleFormat::PlanarInt16:
    case SampleFormat::InterleavedInt16:
      return 16;
    case SampleFormat::PlanarInt32:
    case SampleFormat::InterleavedInt32:
      return 24;
    default:
      return 0;  // Not encodable.
  }
}

}  // namespace

FlacEncoder::FlacEncoder() : encoder_(FLAC__stream_encoder_new()) { CHECK(encoder_); }

FlacEncoder::~FlacEncoder() {
  const State previous = state_;
  // Set before finishing, because finishing flushes pending output through OnWrite, which drops
  // bytes and reports success only in this state.
  state_ = kDestroyed;
  write_callback_ = nullptr;
  if (previous == kInitialized) FLAC__stream_encoder_finish(encoder_);
  FLAC__stream_encoder_delete(encoder_);
}

bool FlacEncoder::Init(const AudioBuffer& buffer) {
  const int bits = BitsPerSampleFor(buffer.sample_format());
  if (bits == 0) return false;
  FLAC__StreamEncoder* encoder = encoder_;
  FLAC__stream_encoder_set_channels(encoder, static_cast<uint32_t>(buffer.channel_count()));
  FLAC__stream_encoder_set_bits_per_sample(encoder, static_cast<uint32_t>(bits));
  FLAC__stream_encoder_set_sample_rate(encoder, static_cast<uint32_t>(buffer.sample_rate()));
  // The stream length is never known up front and the header is never rewritten, so
  // it says "unknown" rather than a count that would be wrong for every stream longer
  // than its first buffer.
  FLAC__stream_encoder_set_total_samples_estimate(encoder, 0);
  FLAC__stream_encoder_set_compression_level(encoder, kCompressionLevel);
  FLAC__stream_encoder_set_verify(encoder, false);
  // This call already writes the stream header through OnWrite, so write_callback_ must be set
  // before Init runs.
  const FLAC__StreamEncoderInitStatus status = FLAC__stream_encoder_init_stream(
      encoder, &FlacEncoder::WriteCallbackThunk, /*seek_callback=*/nullptr, /*tell_callback=*/nullptr,
      /*metadata_callback=*/nullptr, this);
  if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    LOG(ERROR) << "Flac encoder failed to initiate error: " << static_cast<int>(status);
    // A start that failed after libFLAC began (a refused header write) leaves it
    // refusing every later start; a fresh one lets the next buffer start the
    // stream.
    write_callback_ = nullptr;
    FLAC__stream_encoder_delete(encoder_);
    encoder_ = FLAC__stream_encoder_new();
    CHECK(encoder_);
    return false;
  }
  VLOG(2) << "Flac encoder initiated.";
  // Recorded only after a successful start; Encode then checks every buffer against these values,
  // including the first.
  channel_count_ = buffer.channel_count();
  sample_rate_ = buffer.sample_rate();
  bits_per_sample_ = bits;
  state_ = kInitialized;
  return true;
}

// Compares bit depth rather than sample format, so planar and interleaved buffers of one width can
// share a stream.
bool FlacEncoder::Matches(const AudioBuffer& buffer) const {
  return buffer.channel_count() == channel_count_ &&
         buffer.sample_rate() == sample_rate_ &&
         BitsPerSampleFor(buffer.sample_format()) == bits_per_sample_;
}

bool FlacEncoder::Encode(std::unique_ptr<AudioBuffer> buffer,
                         const WriteCallback& callback) {
  if (!buffer || state_ == kFinished || state_ == kDestroyed) return false;
  // Points at the caller's object without copying it, so it must not outlive this call; every path
  // from here reaches the reset below.
  write_callback_ = &callback;
  bool ok = true;
  if (state_ == kNew) ok = Init(*buffer);
  if (ok && !Matches(*buffer)) {
    // libFLAC would read channels the buffer does not have, or mislabel samples.
    LOG(WARNING) << "FLAC stream of " << channel_count_ << " channels, " << sample_rate_
                 << " Hz, " << bits_per_sample_ << " bits refuses "
                 << buffer->buffer_format();
    ok = false;
  }
  if (ok) ok = EncodeSamples(buffer.get());
  write_callback_ = nullptr;
  return ok;
}

bool FlacEncoder::EncodeSamples(AudioBuffer* buffer) {
  FLAC__StreamEncoder* encoder = encoder_;
  const int channels = buffer->channel_count();
  const int frames = buffer->frame_count();
  const uint32_t frame_count = static_cast<uint32_t>(frames);
  switch (buffer->sample_format()) {
    case SampleFormat::PlanarInt16:
    case SampleFormat::InterleavedInt16: {
      const size_t needed = static_cast<size_t>(channels) * frames;
      // Grows but never shrinks, so steady buffer sizes stop allocating. Runs are packed by this
      // call's frame count: with 2 channels of 160 frames, channel 1 starts at index 160.
      if (scratch_.size() < needed) scratch_.resize(needed);
      const FLAC__int32* runs[AudioBuffer::kMaxChannels];
      for (int c = 0; c < channels; ++c) {
        int32_t* run = scratch_.data() + static_cast<size_t>(c) * frames;
        runs[c] = run;
        if (buffer->sample_format() == SampleFormat::PlanarInt16) {
          const int16_t* src = buffer->channel<int16_t>(c);
          for (int i = 0; i < frames; ++i) run[i] = src[i];
        } else {
          // Channel c starts c samples in and steps by the channel count; in stereo, channel 1
          // reads indices 1, 3, 5.
          const int16_t* src = buffer->channel<int16_t>(0) + c;
          for (int i = 0; i < frames; ++i) run[i] = src[static_cast<size_t>(i) * channels];
        }
      }
      return FLAC__stream_encoder_process(encoder, runs, frame_count);
    }
    case SampleFormat::PlanarInt32: {
      const FLAC__int32* runs[AudioBuffer::kMaxChannels];
      for (int c = 0; c < channels; ++c) {
        int32_t* run = buffer->channel<int32_t>(c);
        // libFLAC expects values that fit the stream's bit depth, so the upper 24 bits move down
        // with their sign: 0x12345678 becomes 0x123456 and -256 becomes -1.
        for (int i = 0; i < frames; ++i) run[i] >>= 8;
        runs[c] = run;
      }
      return FLAC__stream_encoder_process(encoder, runs, frame_count);
    }
    case SampleFormat::InterleavedInt32: {
      int32_t* samples = buffer->channel<int32_t>(0);
      const size_t count = static_cast<size_t>(channels) * frames;
      for (size_t i = 0; i < count; ++i) samples[i] >>= 8;
      return FLAC__stream_encoder_process_interleaved(encoder, samples, frame_count);
    }
    default:
      return false;
  }
}

bool FlacEncoder::Finish(const WriteCallback& callback) {
  if (state_ == kNew) {
    state_ = kFinished;
    return true;
  }
  if (state_ == kDestroyed) return false;
  write_callback_ = &callback;
  const bool ok = FLAC__stream_encoder_finish(encoder_);
  write_callback_ = nullptr;
  // Finished even when the flush failed, so Encode refuses more audio and the destructor does not
  // finish again.
  state_ = kFinished;
  return ok;
}

bool FlacEncoder::failed() const {
  // Asked only while initialized, since a libFLAC encoder that is not started, or is already
  // finished, also reports a state other than OK.
  return state_ == kInitialized &&
         FLAC__stream_encoder_get_state(encoder_) != FLAC__STREAM_ENCODER_OK;
}

std::string FlacEncoder::GetStateString() const {
  return FLAC__stream_encoder_get_resolved_state_string(encoder_);
}

// static
FLAC__StreamEncoderWriteStatus FlacEncoder::WriteCallbackThunk(
    const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes, uint32_t samples,
    uint32_t current_frame, void* client_data) {
  auto* self = static_cast<FlacEncoder*>(client_data);
  return self->OnWrite(buffer, bytes, samples, current_frame)
             ? FLAC__STREAM_ENCODER_WRITE_STATUS_OK
             : FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
}

bool FlacEncoder::OnWrite(const uint8_t* data, size_t size, uint32_t samples,
                          uint32_t current_frame) {
  VLOG(2) << "FLAC encoder write callback: bytes=" << size << " samples=" << samples
          << " current_frame=" << current_frame;
  // Tested ahead of the callback, which the destructor has already cleared; the bytes are reported
  // as taken so that finishing can run to its end.
  if (state_ == kDestroyed) {
    LOG(INFO) << "Truncating " << size << " of FLAC output not flushed by "
              << "destructor time.";
    return true;
  }
  if (!write_callback_ || !*write_callback_) return false;
  return (*write_callback_)(data, size);
}

}  // namespace audio
}  // namespace speech
