// Plays Opus in Ogg: parses and decodes the bytes ahead of playback, keeps up to
// kMaxDecodedAheadUs of decoded audio in memory (parsing pauses there and resumes as
// the platform takes audio), opens a 16-bit PCM platform output as soon as the Opus
// identification header is known, and answers the platform's fills from the decoded
// audio.
//
// A synchronous request aligns its first audible sample with a shared start time:
// silence before the audio while early; while late, skipped audio, a stream that
// gives up, or unsynchronized playback, as the late-playback strategy says. The
// result (playback id, first-fill delay in ms, status) goes to the request's result
// callback when the stream ends.
//
// Owned by an AudioOutputStreamOwner; lives on the audio output thread, where the
// output owner relays the platform's calls, the parser runs its steps and the
// decoder is called. The platform output is reached through an AudioOutputOwner that
// is stopped (never deleted) when the stream completes.
#ifndef INTERNAL_VOCARI_AUDIO_OUTPUT_OPUS_IN_OGG_AUDIO_OUTPUT_STREAM_H_
#define INTERNAL_VOCARI_AUDIO_OUTPUT_OPUS_IN_OGG_AUDIO_OUTPUT_STREAM_H_

#include <cstdint>
#include <memory>

#include "base/memory/weak_ptr.h"
#include "contrib/platform/audio/audio_output.h"
#include "internal/vocari/audio_output/audio_stream_parser.h"
#include "internal/vocari/audio_output/output_stream_types.h"
#include "internal/vocari/audio_output/vocari_audio_decoder.h"

namespace vocari_client {

class AudioOutputOwner;

class OpusInOggAudioOutputStream : public AudioOutputStream,
                                   public vocari::AudioOutput::Delegate,
                                   public AudioStreamParser::Delegate {
 public:
  // The third value of the result.
  enum SyncStatus : int {
    kSyncNone = 0,          // Not synchronous, no timestamped fill, on time, abandoned.
    kSyncAligned = 1,       // Silence inserted, or late audio skipped.
    kSyncLatePlayed = 2,    // Late, strategy 2: played without synchronization.
    kSyncLateDropped = 3,   // Late beyond the threshold, strategy 1: nothing played.
  };

  // Decoding pauses once this much decoded audio waits; one packet (at most 120 ms)
  // may go past it. A hundred of the reference platform's 10 ms fills.
  static constexpr int64_t kMaxDecodedAheadUs = 1000 * 1000;

  // |provider| is borrowed and outlives the stream.
  OpusInOggAudioOutputStream(OutputStreamOptions options, vocari::AudioOutputProvider* provider);
  OpusInOggAudioOutputStream(const OpusInOggAudioOutputStream&) = delete;
  OpusInOggAudioOutputStream& operator=(const OpusInOggAudioOutputStream&) = delete;
  // Still running: tears down and runs a kept done with false (no result callback).
  ~OpusInOggAudioOutputStream() override;

  // AudioOutputStream:
  void Cancel() override;
  void Play(base::scoped_refptr<AudioDataSource> source,
            AudioOutputStream::DoneCallback done) override;

  // vocari::AudioOutput::Delegate, through the output owner on this thread:
  void FillBuffer(uint8_t* destination, int32_t capacity, int64_t timestamp,
                  vocari::AudioOutput::Delegate::DoneCallback done) override;
  void OnEndOfStream() override;
  void OnError(int32_t code) override;
  void OnStopped() override;

  // AudioStreamParser::Delegate:
  void OnDecoderConfigAvailable(const media::AudioDecoderConfig& config) override;
  void OnDecoderBufferAvailable(base::scoped_refptr<media::DecoderBuffer> buffer) override;
  void OnParserComplete(bool success) override;

  // The decoder, while running (tests and benchmarks read its queue).
  VocariAudioDecoder* decoder() const { return decoder_.get(); }

 private:
  enum class State { NEW, RUNNING, DONE };

  void OnDecodeDone(bool ok);
  void Complete(bool completed);
  void ServiceFill();
  // Runs the pending fill's callback with |bytes| and clears the pending fill.
  void AnswerFill(int32_t bytes);
  // Offset in frames where decoded audio starts in the bus; -1 when the fill was
  // answered here.
  int SynchronizeStart(int requested, media::AudioBus* bus);
  // True when the fill was answered here.
  bool HandleLateStart(int64_t delay_us, int64_t frames);
  void SkipFrames(int64_t frames);
  int64_t DecodedAheadFrames() const;
  // Pauses the parser at the bound, resumes it below.
  void PaceParsing();
  void AnswerNoTimestampSilence(int requested);
  int64_t FramesToMicroseconds(int64_t frames) const;
  int64_t MicrosecondsToFrames(int64_t microseconds) const;
  int FrameSize() const;

  const OutputStreamType type_;
  vocari::AudioOutputProvider* const provider_;
  State state_ = State::NEW;
  bool canceled_ = false;
  AudioOutputOwner* output_ = nullptr;
  vocari::PlatformAudioFormat output_format_{0, 0, 0};
  uint8_t* pending_buffer_ = nullptr;
  int32_t pending_size_ = 0;
  int64_t pending_timestamp_ = 0;
  vocari::AudioOutput::Delegate::DoneCallback pending_callback_;
  vocari::api::client_op::SynchronousPlaybackArgs synchronous_playback_args_;
  OutputStreamOptions::ClockCallback clock_callback_;
  OutputStreamOptions::SyncResultCallback sync_result_callback_;
  int sync_status_ = kSyncNone;
  int first_fill_delay_ms_ = -1;
  bool synchronous_;
  int64_t frames_played_ = 0;
  const int64_t start_time_us_;
  int64_t silence_frames_ = 0;
  AudioOutputStream::DoneCallback done_;
  std::unique_ptr<AudioStreamParser> parser_;
  std::unique_ptr<VocariAudioDecoder> decoder_;
  base::WeakPtrFactory<OpusInOggAudioOutputStream> weak_factory_{this};
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_AUDIO_OUTPUT_OPUS_IN_OGG_AUDIO_OUTPUT_STREAM_H_
