// Helpers that turn audio buffers into debug event messages, and the delimited
// form in which one event crosses to the host. Stateless; any thread.
#ifndef SPEECH_AUDIO_PROCESSOR_PIPELINE_EVENTS_H_
#define SPEECH_AUDIO_PROCESSOR_PIPELINE_EVENTS_H_

#include <memory>
#include <string>

#include "speech/audio/base/audio_buffer.h"
#include "speech/audio/processor/pipeline_asr_event.pb.h"

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace speech {
namespace audio {

// Fills |out| with an interleaved copy of |buffer|: format, frame count, timestamp
// (an unset one copied as it is) and the little-endian sample bytes.
void ToEventAudioBuffer(const AudioBuffer& buffer, event::AudioBuffer* out);
std::unique_ptr<event::AudioBuffer> MakeEventAudioBuffer(const AudioBuffer& buffer);

// A process-call event carrying whichever of the two buffers is present.
std::unique_ptr<event::PipelineAsrEvent> MakeProcessCallEvent(const AudioBuffer* input,
                                                              const AudioBuffer* reference);

// Appends the message's size as a varint32 and then the message to |output|. False
// when the message cannot be written.
bool SerializeDelimitedToString(const google::protobuf::MessageLite& message,
                                std::string* output);

}  // namespace audio
}  // namespace speech

#endif  // SPEECH_AUDIO_PROCESSOR_PIPELINE_EVENTS_H_
