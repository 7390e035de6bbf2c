// The display delegate's receiver of the echo-erased microphone audio (it reports the
// speech level to the display). Owned by the display delegate; the manager hands it
// to the speech processor with the other erased-audio observers.
#ifndef INTERNAL_VOCARI_DISPLAY_ERASED_AUDIO_INPUT_OBSERVER_H_
#define INTERNAL_VOCARI_DISPLAY_ERASED_AUDIO_INPUT_OBSERVER_H_

#include "contrib/platform/audio/audio_input.h"

namespace vocari_client {

class ErasedAudioInputObserver : public vocari::AudioInput::Observer {};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_DISPLAY_ERASED_AUDIO_INPUT_OBSERVER_H_
