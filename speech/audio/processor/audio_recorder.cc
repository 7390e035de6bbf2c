/*
 * Keeps one WavWriter for each of the two streams. Write offers the context's input and reference
 * in turn, and WriteBuffer skips a null buffer and creates the stream's writer at its first real
 * one.
 */
#include "speech/audio/processor/audio_recorder.h"

#include "base/logging.h"
#include "speech/audio/processor/processor_context.h"

namespace speech {
namespace audio {

AudioRecorder::AudioRecorder(const std::string& base_name, const std::string& snapshot_name)
    : base_name_(base_name), snapshot_name_(snapshot_name) {}

AudioRecorder::~AudioRecorder() {
  loopback_writer_.reset();
  mic_writer_.reset();
}

void AudioRecorder::Write(const ProcessorContext* context) {
  WriteBuffer(context->input.get(), &mic_writer_, "audio");
  WriteBuffer(context->reference.get(), &loopback_writer_, "loopback");
}

void AudioRecorder::WriteBuffer(const AudioBuffer* buffer,
                                std::unique_ptr<WavWriter>* writer, const char* kind) {
  if (!buffer) return;
  // A writer whose file failed to open still counts as present, so the open is tried and logged
  // only once.
  if (!*writer) {
    const std::string path =
        base_name_ + "-" + snapshot_name_ + "-" + kind + "." + "wav";
    LOG(INFO) << "Starting a new recording at " << path;
    *writer = std::make_unique<WavWriter>(path);
  }
  (*writer)->Write(*buffer);
}

}  // namespace audio
}  // namespace speech
