/*
 * Plays one Opus-in-Ogg source on a platform audio output. The parser pushes packets into the
 * decoder, whose decoded_buffers queue is drained when the platform asks for a fill. Both sides
 * meet in ServiceFill, run after a decode and after a fill request, while PaceParsing holds the
 * parser back when the queue is long enough. In synchronous mode SynchronizeStart first moves the
 * audio against the clock with silence or skipped frames. A playback that Play accepts ends in
 * Complete or the destructor, where the state becomes DONE before anything is torn down, so late
 * callbacks find nothing to do.
 */
#include "internal/vocari/audio_output/opus_in_ogg_audio_output_stream.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/logging.h"
#include "base/threading/sequenced_task_runner_handle.h"
#include "shared/utils/audio_output_owner.h"

namespace vocari_client {
namespace {

// A target this far ahead is not waited for.
constexpr int64_t kMaxSyncDelayUs = 10 * 1000 * 1000;
// After the start was aligned, drift within this is left alone.
constexpr int64_t kSyncToleranceUs = 10 * 1000;
// Late by less than this plays as it is.
constexpr int64_t kLateToleranceUs = 10001;
// Without playout timestamps: silence in slices of this much, up to the limit.
constexpr int64_t kNoTimestampSilenceUs = 5000;
// At 5 ms a slice this is 200 answers, after which the stream stops being synchronous.
constexpr int64_t kNoTimestampSilenceLimitUs = 1000 * 1000;

// Signed overflow is undefined, so it is caught and clamped. The sign of b tells the direction:
// the largest value minus -1 stays at the largest value.
int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t result;
  if (__builtin_sub_overflow(a, b, &result)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return result;
}

}  // namespace

constexpr int64_t OpusInOggAudioOutputStream::kMaxDecodedAheadUs;

OpusInOggAudioOutputStream::OpusInOggAudioOutputStream(OutputStreamOptions options,
                                                       vocari::AudioOutputProvider* provider)
    : type_(options.type),
      provider_(provider),
      clock_callback_(std::move(options.clock_callback)),
      sync_result_callback_(std::move(options.sync_result_callback)),
      synchronous_(options.synchronous_playback),
      start_time_us_(options.start_time_us) {
  synchronous_playback_args_.Swap(&options.synchronous_playback_args);
}

// Unlike Complete, this reports no synchronization result and drops a pending fill.
OpusInOggAudioOutputStream::~OpusInOggAudioOutputStream() {
  if (state_ == State::RUNNING) {
    state_ = State::DONE;
    decoder_.reset();
    parser_.reset();
    if (output_) {
      AudioOutputOwner* output = output_;
      output_ = nullptr;
      output->Stop();
    }
  }
  pending_callback_.Reset();
  if (done_) std::move(done_).Run(false);
}

void OpusInOggAudioOutputStream::Play(base::scoped_refptr<AudioDataSource> source,
                                      AudioOutputStream::DoneCallback done) {
  // Cancel before Play leaves the state at NEW, so the flag has to be checked separately.
  if (canceled_) {
    std::move(done).Run(false);
    return;
  }
  if (state_ != State::NEW) {
    LOG(WARNING) << "Play stream type(" << type_ << ") failed. Stream state is not new.";
    std::move(done).Run(false);
    return;
  }
  if (synchronous_ && clock_callback_.is_null()) {
    // Nothing to align with: play as an ordinary stream.
    LOG(WARNING) << "Synchronous playback requested without a clock. Playing unsynchronized.";
    synchronous_ = false;
  }
  // State and callback are set before the parser starts, because its delegate calls are ignored
  // unless the state is RUNNING.
  state_ = State::RUNNING;
  done_ = std::move(done);
  parser_ = std::make_unique<AudioStreamParser>(this, std::move(source));
  parser_->Start();
}

void OpusInOggAudioOutputStream::Cancel() {
  canceled_ = true;
  if (state_ == State::RUNNING) Complete(false);
}

void OpusInOggAudioOutputStream::Complete(bool completed) {
  if (state_ == State::RUNNING) {
    state_ = State::DONE;
    // Either may be on the stack (this runs from their callbacks); both are written
    // to touch nothing after calling out.
    decoder_.reset();
    parser_.reset();
    if (output_) {
      // The member is cleared before Stop, so a nested call cannot stop the same output twice.
      AudioOutputOwner* output = output_;
      output_ = nullptr;
      output->Stop();
    }
  }
  if (sync_result_callback_) {
    std::move(sync_result_callback_)
        .Run(synchronous_playback_args_.playback_id(), first_fill_delay_ms_, sync_status_);
  }
  // Runs last, so no member is touched here once the caller has control. Running it moves it out,
  // so a second Complete reports nothing.
  if (done_) std::move(done_).Run(completed);
}

void OpusInOggAudioOutputStream::OnDecoderConfigAvailable(
    const media::AudioDecoderConfig& config) {
  if (state_ != State::RUNNING) return;
  VLOG(2) << "OnDecoderConfigAvailable" << ": " << config.AsHumanReadableString();
  // The weak pointer turns a decode result that arrives after the stream is gone into a no-op.
  decoder_ = VocariAudioDecoder::Create(
      config, base::BindRepeating(&OpusInOggAudioOutputStream::OnDecodeDone,
                                  weak_factory_.GetWeakPtr()));
  if (!decoder_) {
    LOG(ERROR) << "Failed to initialize decoder.";
    Complete(false);
    return;
  }
  // The middle 0 is the encoding. ServiceFill writes int16_t samples, so it must stand for two
  // bytes per sample.
  output_format_ = {config.samples_per_second(), 0, config.channels()};
  std::unique_ptr<vocari::AudioOutput> output =
      provider_->CreateAudioOutput(type_, vocari::ToOutputStreamFormat(output_format_));
  if (!output) {
    // A platform fault: nothing can play, so the stream fails instead of crashing.
    LOG(ERROR) << "Platform returned no AudioOutput for type=" << type_;
    Complete(false);
    return;
  }
  output_ = new AudioOutputOwner(std::move(output), base::SequencedTaskRunnerHandle::Get());
  // Comes after the decoder and format are set, since a fill needs both.
  output_->Start(this);
}

void OpusInOggAudioOutputStream::OnDecoderBufferAvailable(
    base::scoped_refptr<media::DecoderBuffer> buffer) {
  if (state_ != State::RUNNING || !decoder_) return;
  VLOG(2) << "OnDecoderBufferAvailable" << " size=" << buffer->data_size();
  // Last: the decode callback may complete the stream.
  decoder_->Decode(std::move(buffer));
}

void OpusInOggAudioOutputStream::OnParserComplete(bool success) {
  if (state_ != State::RUNNING) return;
  // Parsing is finished but decoded audio may still be queued, so success does not complete the
  // stream. OnEndOfStream does that.
  if (success) {
    VLOG(2) << "AudioStreamParser completed successfully";
    return;
  }
  LOG(ERROR) << "Audio stream parsing failed";
  Complete(false);
}

void OpusInOggAudioOutputStream::OnDecodeDone(bool ok) {
  if (!ok) {
    LOG(ERROR) << "An error occurred when decoding the audio.";
    Complete(false);
    return;
  }
  PaceParsing();
  ServiceFill();
}

int64_t OpusInOggAudioOutputStream::DecodedAheadFrames() const {
  int64_t frames = 0;
  for (const auto& buffer : decoder_->decoded_buffers) {
    if (!buffer->end_of_stream()) frames += buffer->frame_count();
  }
  return frames;
}

void OpusInOggAudioOutputStream::PaceParsing() {
  if (!parser_ || !decoder_) return;
  // Called repeatedly on the same side of the limit, so Pause and Resume must tolerate repeats.
  if (DecodedAheadFrames() >= MicrosecondsToFrames(kMaxDecodedAheadUs)) {
    parser_->Pause();
  } else {
    parser_->Resume();
  }
}

void OpusInOggAudioOutputStream::FillBuffer(uint8_t* destination, int32_t capacity,
                                            int64_t timestamp,
                                            vocari::AudioOutput::Delegate::DoneCallback done) {
  // There is one pending slot. The destination must stay valid until AnswerFill, possibly several
  // decodes later.
  pending_buffer_ = destination;
  pending_size_ = capacity;
  pending_timestamp_ = timestamp;
  pending_callback_ = std::move(done);
  // Measured once, at the first fill with a timestamp; -1 means not yet. A start of 1000000 us and
  // a timestamp of 1250000 give 250 ms.
  if (synchronous_ && timestamp > 0 && first_fill_delay_ms_ == -1) {
    first_fill_delay_ms_ = static_cast<int>(SaturatingSub(timestamp, start_time_us_) / 1000);
  }
  ServiceFill();
}

void OpusInOggAudioOutputStream::OnEndOfStream() { Complete(true); }

void OpusInOggAudioOutputStream::OnError(int32_t code) {
  LOG(ERROR) << "An error occurred when playing audio output";
  Complete(false);
}

void OpusInOggAudioOutputStream::OnStopped() {}

int OpusInOggAudioOutputStream::FrameSize() const {
  return output_format_.num_channels * vocari::BytesPerSample(output_format_.encoding);
}

int64_t OpusInOggAudioOutputStream::FramesToMicroseconds(int64_t frames) const {
  return frames * 1000000 / output_format_.sample_rate;
}

int64_t OpusInOggAudioOutputStream::MicrosecondsToFrames(int64_t microseconds) const {
  // Rounds to the nearest frame, also for negative values: 5000 us at 48 kHz are 240 frames.
  return std::llround(static_cast<double>(microseconds) / 1e6 * output_format_.sample_rate);
}

void OpusInOggAudioOutputStream::AnswerFill(int32_t bytes) {
  // The slot is emptied before the callback runs, because that may bring the next fill at once and
  // clearing afterwards would wipe it.
  vocari::AudioOutput::Delegate::DoneCallback callback = std::move(pending_callback_);
  pending_buffer_ = nullptr;
  pending_size_ = 0;
  pending_timestamp_ = 0;
  callback.RunOnce(bytes);
}

void OpusInOggAudioOutputStream::ServiceFill() {
  if (!pending_buffer_ || pending_callback_.is_null()) return;
  if (!decoder_) {
    AnswerFill(0);
    return;
  }
  std::deque<base::scoped_refptr<media::AudioBuffer>>& queue = decoder_->decoded_buffers;
  if (!queue.empty() && queue.front()->end_of_stream()) {
    // Nothing is left to align: the end is answered as the end. Synchronizing here
    // would take the short last fill for a drift and answer silence (and a status)
    // for audio that does not exist, fill after fill.
    AnswerFill(0);
    return;
  }
  const int frame_size = FrameSize();
  const int requested = frame_size > 0 ? pending_size_ / frame_size : 0;
  media::AudioBus bus(output_format_.num_channels, requested);
  int offset = 0;
  if (synchronous_) {
    if (pending_timestamp_ > 0) {
      offset = SynchronizeStart(requested, &bus);
      // A negative offset means that the fill has already been answered.
      if (offset < 0) return;
    } else {
      AnswerNoTimestampSilence(requested);
      return;
    }
  }
  if (queue.empty()) return;  // The next decoded packet serves it.
  // For 480 frames from buffers of 320, the first is used up and 160 are taken from the second,
  // whose other 160 stay at the front for the next fill.
  while (!queue.empty() && offset < requested) {
    media::AudioBuffer* front = queue.front().get();
    if (front->end_of_stream()) break;
    const int frames = front->frame_count();
    if (offset + frames <= requested) {
      front->ReadFrames(frames, 0, offset, &bus);
      queue.pop_front();
      offset += frames;
      frames_played_ += frames;
    } else {
      const int part = requested - offset;
      front->ReadFrames(part, 0, offset, &bus);
      front->TrimStart(part);
      frames_played_ += part;
      offset = requested;
    }
  }
  // Done before the answer, whose callback may lead back into this object.
  PaceParsing();
  if (offset > 0) {
    std::vector<int16_t> samples(static_cast<size_t>(requested) * bus.channels());
    bus.ToInterleavedInt16(requested, samples.data());
    std::memcpy(pending_buffer_, samples.data(), samples.size() * sizeof(int16_t));
    AnswerFill(offset * frame_size);
    return;
  }
  AnswerFill(0);  // Only the end was queued.
}

void OpusInOggAudioOutputStream::AnswerNoTimestampSilence(int requested) {
  const int frames =
      static_cast<int>(std::min<int64_t>(requested, MicrosecondsToFrames(kNoTimestampSilenceUs)));
  std::memset(pending_buffer_, 0, static_cast<size_t>(frames) * FrameSize());
  silence_frames_ += frames;
  // From the next fill on, audio plays as in an ordinary stream.
  if (FramesToMicroseconds(silence_frames_) >= kNoTimestampSilenceLimitUs) synchronous_ = false;
  AnswerFill(frames * FrameSize());
}

// Returns how many silent frames to put before the audio, or -1 when the fill was answered here.
int OpusInOggAudioOutputStream::SynchronizeStart(int requested, media::AudioBus* bus) {
  // The clock value plus the audio already played is when the next queued frame is due. With a
  // clock of 1000000 us and 48000 frames played at 48 kHz that is 2000000; a fill stamped 1990000
  // is 10000 us early and gets 480 frames of silence.
  const int64_t target = clock_callback_.Run() + FramesToMicroseconds(frames_played_);
  const int64_t delay = SaturatingSub(target, pending_timestamp_);
  if (delay >= kMaxSyncDelayUs) {
    LOG(WARNING) << "Delay is more than " << kMaxSyncDelayUs / 1000000 << " s"
                 << ". Will not attempt to play synchronously.";
    synchronous_ = false;
    return 0;
  }
  const int64_t frames = MicrosecondsToFrames(delay);
  // The first alignment is exact. Later, up to 480 frames of drift at 48 kHz are left, so small
  // clock jitter does not cut into the audio.
  if (sync_status_ != kSyncNone && std::llabs(frames) <= MicrosecondsToFrames(kSyncToleranceUs)) {
    return 0;
  }
  // The whole fill is silence and the status is left alone. With 1200 frames to wait and steady
  // fills of 480, two are silent and the third starts with 240.
  if (frames >= requested) {
    std::memset(pending_buffer_, 0, static_cast<size_t>(requested) * FrameSize());
    silence_frames_ += requested;
    AnswerFill(requested * FrameSize());
    return -1;
  }
  if (frames > 0) {
    bus->ZeroFramesPartial(0, static_cast<int>(frames));
    if (sync_status_ == kSyncNone) sync_status_ = kSyncAligned;
    return static_cast<int>(frames);
  }
  if (frames < 0) {
    // Once aligned, late audio catches up by skipping; a late first start follows the requested
    // strategy instead.
    if (sync_status_ != kSyncNone) {
      SkipFrames(-frames);
    } else if (HandleLateStart(delay, frames)) {
      return -1;
    }
  }
  return 0;
}

// Returns true only if it has answered the fill.
bool OpusInOggAudioOutputStream::HandleLateStart(int64_t delay_us, int64_t frames) {
  switch (static_cast<int>(synchronous_playback_args_.late_playback_strategy())) {
    case 2:
      sync_status_ = kSyncLatePlayed;
      synchronous_ = false;
      return false;
    case 1: {
      // Whole milliseconds, rounded down: 50999 us late counts as 50 and is still accepted with a
      // limit of 50.
      const int64_t lateness_ms = -(delay_us / 1000);
      if (lateness_ms > static_cast<int64_t>(synchronous_playback_args_.max_late_ms())) {
        AnswerFill(0);
        sync_status_ = kSyncLateDropped;
        return true;
      }
      break;
    }
    case 0:
      LOG(WARNING) << "Synchronized playback LatePlaybackStrategy not specified.";
      break;
    default:
      return false;
  }
  // Lateness up to 10000 us returns here with the status unset, so the next fill is judged as a
  // start again.
  if (-delay_us < kLateToleranceUs) return false;
  SkipFrames(-frames);
  sync_status_ = kSyncAligned;
  return false;
}

void OpusInOggAudioOutputStream::SkipFrames(int64_t frames) {
  std::deque<base::scoped_refptr<media::AudioBuffer>>& queue = decoder_->decoded_buffers;
  while (frames > 0 && !queue.empty() && !queue.front()->end_of_stream()) {
    media::AudioBuffer* front = queue.front().get();
    // Strictly greater, so a buffer of exactly the remaining length is removed whole. Skipping 700
    // frames over buffers of 320 removes two and trims 60 from the third.
    if (front->frame_count() > frames) {
      front->TrimStart(static_cast<int>(frames));
      // Skipped frames count as played, or the next target would show the same lateness and skip
      // again.
      frames_played_ += frames;
      break;
    }
    frames_played_ += front->frame_count();
    frames -= front->frame_count();
    queue.pop_front();
  }
  PaceParsing();
}

}  // namespace vocari_client
