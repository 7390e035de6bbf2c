// The one-line text form in which the audio input processor logs the pipeline
// parameters. Stateless; any thread.
#ifndef SPEECH_AUDIO_PROCESSOR_PIPELINE_PARAMS_TEXT_H_
#define SPEECH_AUDIO_PROCESSOR_PIPELINE_PARAMS_TEXT_H_

#include <string>

namespace speech {
namespace audio {

class PipelineParams;

// "PipelineParams(<name>, input_sample_rate=…, …, AsrParams(, …))": only present
// fields are written (asr_always_on only when true); numbers as a default output
// stream writes them, bools as 1 or 0.
std::string PipelineParamsToString(const PipelineParams& params);

}  // namespace audio
}  // namespace speech

#endif  // SPEECH_AUDIO_PROCESSOR_PIPELINE_PARAMS_TEXT_H_
