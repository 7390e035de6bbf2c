// The media playback state: what the media manager reports to playback-state
// listeners on every change and what a host hands in as the state of its own player.
// Plain values; copies are independent. A default record is all zero and empty.
#ifndef CONTRIB_INTERNAL_KILN_MEDIA_STATUS_H_
#define CONTRIB_INTERNAL_KILN_MEDIA_STATUS_H_

#include <cstdint>
#include <string>

namespace vocari {

// What a media status reports; 32-bit values.
enum PlaybackState : int32_t {
  IDLE = 0,       // Nothing is queued.
  NEW_TRACK = 1,  // A stream was made for a new item and is about to start.
  PLAYING = 2,
  PAUSED = 3,
  ERROR = 4,  // The provider or a stream failed.
};

// The kind of the current stream; 32-bit values.
enum TrackType : int32_t {
  MEDIA_TRACK_NONE = 0,
  MEDIA_TRACK_TTS = 1,      // Spoken text rendered by the speech service.
  MEDIA_TRACK_CONTENT = 2,  // The media itself.
};

struct MediaMetadata {
  std::string album;
  std::string album_art;  // A URL of the cover image.
  std::string artist;
  std::string title;
  int64_t duration_ms = 0;
};

struct MediaStatus {
  int32_t state = 0;  // The playback state, 0 to 4.
  MediaMetadata metadata;
  int32_t track_type = 0;
  int64_t position_ms = 0;
};

}  // namespace vocari

#endif  // CONTRIB_INTERNAL_KILN_MEDIA_STATUS_H_
