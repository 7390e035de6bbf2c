// Records the blocks a snapshot stage sees into two WAV files beside a base name:
// "<base>-<snapshot>-audio.wav" for the microphone audio and
// "<base>-<snapshot>-loopback.wav" for the loopback audio. Each file is opened at
// its first buffer, so a point that never sees loopback audio makes no loopback file.
//
// Owned by one snapshot stage on the processing thread. Write failures are logged
// by the WAV writer itself and otherwise ignored: recording is a debugging aid and
// never disturbs the pipeline.
#ifndef SPEECH_AUDIO_PROCESSOR_AUDIO_RECORDER_H_
#define SPEECH_AUDIO_PROCESSOR_AUDIO_RECORDER_H_

#include <memory>
#include <string>

#include "speech/audio/base/audio_buffer.h"
#include "speech/audio/base/wav_writer.h"

namespace speech {
namespace audio {

struct ProcessorContext;

class AudioRecorder {
 public:
  AudioRecorder(const std::string& base_name, const std::string& snapshot_name);
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;
  // Closes the loopback file, then the microphone file.
  ~AudioRecorder();

  // Writes the context's input and reference, where present.
  void Write(const ProcessorContext* context);

 private:
  void WriteBuffer(const AudioBuffer* buffer, std::unique_ptr<WavWriter>* writer,
                   const char* kind);

  const std::string base_name_;
  const std::string snapshot_name_;
  std::unique_ptr<WavWriter> mic_writer_;
  std::unique_ptr<WavWriter> loopback_writer_;
};

}  // namespace audio
}  // namespace speech

#endif  // SPEECH_AUDIO_PROCESSOR_AUDIO_RECORDER_H_
