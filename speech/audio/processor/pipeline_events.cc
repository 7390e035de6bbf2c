/*
 * Copies audio into debug event messages and writes messages with a length prefix, so that several
 * can follow one another in one string. Both Make functions go through ToEventAudioBuffer, which
 * interleaves first so that one sample run and one sample type describe the audio. The results own
 * their bytes, and nothing is shared between calls.
 */
#include "speech/audio/processor/pipeline_events.h"

#include <limits>

#include "base/logging.h"
#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "google/protobuf/message_lite.h"

namespace speech {
namespace audio {

void ToEventAudioBuffer(const AudioBuffer& buffer, event::AudioBuffer* out) {
  const std::unique_ptr<AudioBuffer> interleaved = buffer.ToInterleaved();
  out->set_frame_count(interleaved->frame_count());
  out->set_timestamp_us(interleaved->timestamp());
  event::AudioFormat* format = out->mutable_format();
  format->set_channel_count(interleaved->channel_count());
  format->set_sample_rate(interleaved->sample_rate());
  switch (interleaved->sample_format()) {
    case SampleFormat::InterleavedInt16:
      format->set_sample_type(event::INT16);
      break;
    case SampleFormat::InterleavedInt32:
      format->set_sample_type(event::INT32);
      break;
    case SampleFormat::InterleavedFloat32:
      format->set_sample_type(event::FLOAT32);
      break;
    default:
      // Unreachable after interleaving; kept as a guard.
      LOG(ERROR) << "Unknown input buffer format: "
                 << SampleFormatName(interleaved->sample_format());
      break;
  }
  // Widened before multiplying so the product is computed in size_t. For example, 160 stereo
  // 16-bit frames of 4 bytes give 640.
  const size_t size = static_cast<size_t>(interleaved->frame_count()) *
                      interleaved->buffer_format().frame_size();
  out->set_data(reinterpret_cast<const char*>(interleaved->data()), size);
}

std::unique_ptr<event::AudioBuffer> MakeEventAudioBuffer(const AudioBuffer& buffer) {
  auto out = std::make_unique<event::AudioBuffer>();
  ToEventAudioBuffer(buffer, out.get());
  return out;
}

std::unique_ptr<event::PipelineAsrEvent> MakeProcessCallEvent(
    const AudioBuffer* input, const AudioBuffer* reference) {
  auto event = std::make_unique<event::PipelineAsrEvent>();
  event::ProcessCall* call = event->mutable_process_call();
  // The mutable accessor marks the field present, so it is called only for a buffer that was
  // passed.
  if (input) ToEventAudioBuffer(*input, call->mutable_input());
  if (reference) ToEventAudioBuffer(*reference, call->mutable_reference());
  return event;
}

bool SerializeDelimitedToString(const google::protobuf::MessageLite& message,
                                std::string* output) {
  const size_t size = message.ByteSizeLong();
  // Checked before anything is written, so a refused message leaves the output string unchanged.
  if (size > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  google::protobuf::io::StringOutputStream stream(output);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.WriteVarint32(static_cast<uint32_t>(size));
  // Uses the sizes cached by ByteSizeLong above; the message must not change between the two
  // calls.
  message.SerializeWithCachedSizes(&coded);
  return !coded.HadError();
}

}  // namespace audio
}  // namespace speech
