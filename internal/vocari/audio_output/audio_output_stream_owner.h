// The caller's handle on one playback stream: the stream itself lives and runs on
// the audio output thread; the owner, on the caller's thread, posts Play, Cancel and
// finally the stream's deletion there, in that order. While it exists the owner is
// registered with the manager under its stream type (unless CancelStreams already
// removed it).
//
// Owned by the caller that asked the manager for the stream; the manager must
// outlive it. `StringAudioDataSource` is the source Play builds over the bytes.
#ifndef INTERNAL_VOCARI_AUDIO_OUTPUT_AUDIO_OUTPUT_STREAM_OWNER_H_
#define INTERNAL_VOCARI_AUDIO_OUTPUT_AUDIO_OUTPUT_STREAM_OWNER_H_

#include <cstddef>
#include <memory>
#include <string>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/task/sequenced_task_runner.h"
#include "internal/vocari/audio_output/output_stream_types.h"

namespace vocari_client {

class AudioOutputManager;

class AudioOutputStreamOwner {
 public:
  // Each of |audio_output_manager|, |stream| and |task_runner| must be set; a
  // missing one is a fatal check naming the member (a missing stream means nobody
  // can play the requested encoding: a programming error).
  AudioOutputStreamOwner(AudioOutputManager* audio_output_manager, OutputStreamType type,
                         std::unique_ptr<AudioOutputStream> stream,
                         base::scoped_refptr<base::SequencedTaskRunner> task_runner);
  AudioOutputStreamOwner(const AudioOutputStreamOwner&) = delete;
  AudioOutputStreamOwner& operator=(const AudioOutputStreamOwner&) = delete;
  // Unregisters, then posts the stream's deletion after every task posted so far.
  ~AudioOutputStreamOwner();

  // Plays |audio| (moved into a StringAudioDataSource); |done| runs once, on the
  // audio output thread, with whether playback completed.
  void Play(std::string audio, AudioOutputStream::DoneCallback done);
  void Cancel();

  OutputStreamType type() const { return type_; }

 private:
  AudioOutputManager* const audio_output_manager_;
  const OutputStreamType type_;
  std::unique_ptr<AudioOutputStream> stream_;
  base::scoped_refptr<base::SequencedTaskRunner> audio_output_task_runner_;
};

// Serves reads from bytes held in memory. Read answers before it returns.
class StringAudioDataSource : public AudioDataSource {
 public:
  explicit StringAudioDataSource(std::string data);

  void Read(int size, uint8_t* destination, ReadCallback done) override;
  // Nothing to release early.
  void Close() override;

 private:
  ~StringAudioDataSource() override;

  const std::string data_;
  size_t position_ = 0;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_AUDIO_OUTPUT_AUDIO_OUTPUT_STREAM_OWNER_H_
