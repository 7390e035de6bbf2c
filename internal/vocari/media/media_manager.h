// The media layer's public types: the playable item, the provider that chooses items,
// the public media controls, and whether MP3 can be decoded here.
#ifndef INTERNAL_VOCARI_MEDIA_MEDIA_MANAGER_H_
#define INTERNAL_VOCARI_MEDIA_MEDIA_MANAGER_H_

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/callback.h"
#include "contrib/internal/kiln/kiln_listeners.h"
#include "contrib/internal/kiln/media_status.h"
#include "internal/vocari/media/media_types.h"
#include "shared/auth/auth_types.h"

namespace vocari_client {
namespace media {

// One playable item.
struct QueueItem {
  std::string item_id;  // Its identity at its origin.
  std::vector<StreamInfo> streams;  // Played in order.
  vocari::MediaMetadata metadata;
  bool can_skip = true;
  std::string progress_type;  // Full type name of an attached progress message, or "".
  std::string progress_data;  // That message serialized, or "".
};

// The log form: "item_id: <id>\nmetadata:\n{\n  album: \"…\"\n  album_art_url: \"…\"\n
// artist: \"…\"\n  title: \"…\"\n  duration_ms: <n>\n}" (the duration only when not 0).
std::ostream& operator<<(std::ostream& out, const QueueItem& item);

// Chooses the current item of a list and hears how it played. Owned by the media
// manager once installed; every call on the manager's thread.
class MediaProvider {
 public:
  using SourceCallback = base::OnceCallback<void(std::unique_ptr<MediaSource>, const QueueItem&)>;

  virtual ~MediaProvider() = default;
  // Advances; |from_skip| when the user asked. False means refused.
  virtual bool Next(bool from_skip) = 0;
  virtual bool Previous() = 0;
  // Answers |on_source| (a null source: the list has ended) or |on_error| (failed for
  // good), at once or later; at most one request is outstanding.
  virtual void GetCurrentSource(SourceCallback on_source, base::OnceClosure on_error) = 0;
  virtual void SetAuthTokens(const std::vector<vocari::AuthToken>& tokens) = 0;
  // Just before a new item's stream is made; |start_ms| is the previous item's start.
  virtual void OnNewTrack(const QueueItem& item, int64_t start_ms) = 0;
  virtual void ReportTrackEnd(const QueueItem& item, int64_t start_ms, int64_t played_ms,
                              bool completed) = 0;
  // Every status the manager reports, before the listeners see it.
  virtual void OnPlaybackStateChanged(const vocari::MediaStatus& status) = 0;
};

// The public media controls. Listeners are borrowed.
class MediaManager {
 public:
  using Listener = vocari_client::PlaybackStateListener;

  virtual void AddListener(Listener* listener) = 0;
  virtual void Next() = 0;
  virtual void Previous() = 0;
  virtual void Resume() = 0;
  virtual void Pause() = 0;
  virtual void PlayPause() = 0;
  virtual void StopAndClearPlaylist() = 0;
  // For media the host plays itself.
  virtual void SetExternalPlaybackState(const vocari::MediaStatus& status) = 0;
  virtual ~MediaManager() = default;
};

// Whether the MP3 library loaded.
bool IsMpegDecoderAvailable();

}  // namespace media
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_MEDIA_MEDIA_MANAGER_H_
