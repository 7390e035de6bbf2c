// The built-in audio prompts: complete Ogg streams of one mono Opus track each, made
// by the build from synthesized speech and compiled into the library, so nothing is
// read from disk at run time.
#ifndef CONTRIB_PLATFORM_FILE_BUILTIN_CLIPS_H_
#define CONTRIB_PLATFORM_FILE_BUILTIN_CLIPS_H_

#include <cstddef>

namespace vocari {

struct BuiltinClip {
  const unsigned char* data;
  size_t size;
};

// Positions in kBuiltinClips. The general error has three clips used in turn.
enum BuiltinClipIndex {
  kClipGeneralError1 = 0,
  kClipGeneralError2,
  kClipGeneralError3,
  kClipWifiNeedsSetup,
  kClipWifiNotConnected,
  kClipWifiCannotConnect,
  kClipNetworkCannotReachServer,
  kClipNetworkConnecting,
  kBuiltinClipCount,
};

extern const BuiltinClip kBuiltinClips[kBuiltinClipCount];

}  // namespace vocari

#endif  // CONTRIB_PLATFORM_FILE_BUILTIN_CLIPS_H_
