/*
 * Writes a queue item as multi-line log text and answers, through Mpg123Handle, whether the MP3
 * library is loaded.
 */
#include "internal/vocari/media/media_manager.h"

#include "internal/vocari/media/mpg123_handle.h"

namespace vocari_client {
namespace media {

std::ostream& operator<<(std::ostream& out, const QueueItem& item) {
  const vocari::MediaMetadata& m = item.metadata;
  out << "item_id: " << item.item_id << "\n"
      << "metadata:" << "\n"
      << "{" << "\n"
      << "  album: \"" << m.album << "\"\n"
      << "  album_art_url: \"" << m.album_art << "\"\n"
      << "  artist: \"" << m.artist << "\"\n"
      << "  title: \"" << m.title << "\"\n";
  // Zero stands for an unknown duration; GetMediaStatus treats it the same way and takes the
  // stream's duration instead.
  if (m.duration_ms != 0) out << "  duration_ms: " << m.duration_ms << "\n";
  return out << "}";
}

bool IsMpegDecoderAvailable() { return Mpg123Handle::Get()->IsLoaded(); }

}  // namespace media
}  // namespace vocari_client
