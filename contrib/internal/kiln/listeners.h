// The host's listener interfaces that the library calls back. Header-only.
#ifndef CONTRIB_INTERNAL_KILN_LISTENERS_H_
#define CONTRIB_INTERNAL_KILN_LISTENERS_H_

#include "contrib/internal/kiln/media_status.h"

namespace vocari {

// Told of every media playback change, on the sequence from which it was added.
class PlaybackStateListener {
 public:
  virtual void OnPlaybackStateChanged(const MediaStatus& status) = 0;
  virtual ~PlaybackStateListener() = default;
};

}  // namespace vocari

#endif  // CONTRIB_INTERNAL_KILN_LISTENERS_H_
