// The eight sound clips compiled into the library, the resource manager's last resort
// for ids 0 to 7: complete Ogg streams of one Opus track each, made by the build from
// synthesized tones and speech.
#ifndef INTERNAL_VOCARI_RESOURCES_BUILTIN_RESOURCE_CLIPS_H_
#define INTERNAL_VOCARI_RESOURCES_BUILTIN_RESOURCE_CLIPS_H_

#include <cstddef>

namespace vocari_client {

struct BuiltinResourceClip {
  const unsigned char* data;
  size_t size;
};

// Clip 4 plays when the microphone opens, clip 5 when speech is endpointed.
constexpr int kBuiltinResourceClipCount = 8;

// Indexed by resource id.
extern const BuiltinResourceClip kBuiltinResourceClips[kBuiltinResourceClipCount];

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_RESOURCES_BUILTIN_RESOURCE_CLIPS_H_
