// The fan-out of the audio sent for recognition to the observers the host registers
// through the manager. The manager creates it in its constructor, on the manager
// thread, and destroys it there.
//
// Only the operation the manager calls is declared so far; the class itself is
// filled in here later.
#ifndef INTERNAL_VOCARI_SPEECH_ASR_AUDIO_INPUT_H_
#define INTERNAL_VOCARI_SPEECH_ASR_AUDIO_INPUT_H_

#include "contrib/platform/audio/audio_input.h"

namespace vocari_client {

class AsrAudioInput {
 public:
  virtual ~AsrAudioInput() = default;

  // Any thread; borrowed. The observer receives the recognition audio on the
  // input's own thread.
  virtual void AddObserver(vocari::AudioInput::Observer* observer) = 0;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_SPEECH_ASR_AUDIO_INPUT_H_
