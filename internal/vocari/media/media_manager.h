// The media manager as the host sees it: playlist control and the playback-state
// listeners. The manager creates the one media manager at start-up and hands it out
// (owned by the manager) through VocariManager::GetMediaManager.
//
// Any thread may call; listeners are borrowed and must outlive the media manager.
// The operations keep their fixed slot order, the destructor last.
#ifndef INTERNAL_VOCARI_MEDIA_MEDIA_MANAGER_H_
#define INTERNAL_VOCARI_MEDIA_MEDIA_MANAGER_H_

#include "contrib/internal/kiln/media_status.h"

namespace vocari_client {

class PlaybackStateListener;

class MediaManager {
 public:
  virtual void AddListener(PlaybackStateListener* listener) = 0;
  virtual void Next() = 0;
  virtual void Previous() = 0;
  virtual void Resume() = 0;
  virtual void Pause() = 0;
  virtual void PlayPause() = 0;
  virtual void StopAndClearPlaylist() = 0;
  // The state of the host's own player.
  virtual void SetExternalPlaybackState(const vocari::MediaStatus& status) = 0;
  virtual ~MediaManager() = default;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_MEDIA_MEDIA_MANAGER_H_
