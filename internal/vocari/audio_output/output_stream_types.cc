/*
 * Implements moving for playback requests: plain fields are copied, callbacks are moved and the
 * arguments message is swapped, so a moved-from request keeps its type, format and start time but
 * loses its callbacks and arguments.
 */
#include "internal/vocari/audio_output/output_stream_types.h"

#include <utility>

namespace vocari_client {

OutputStreamOptions::OutputStreamOptions(OutputStreamType type_in, OutputStreamEncoding encoding)
    : type(type_in), format{encoding, 0, 0} {}

OutputStreamOptions::OutputStreamOptions(OutputStreamOptions&& other)
    : type(other.type),
      format(other.format),
      synchronous_playback(other.synchronous_playback),
      start_time_us(other.start_time_us),
      clock_callback(std::move(other.clock_callback)),
      sync_result_callback(std::move(other.sync_result_callback)) {
  synchronous_playback_args.Swap(&other.synchronous_playback_args);
}

OutputStreamOptions& OutputStreamOptions::operator=(OutputStreamOptions&& other) {
  if (this != &other) {
    type = other.type;
    format = other.format;
    synchronous_playback = other.synchronous_playback;
    start_time_us = other.start_time_us;
    // Cleared before the swap, which hands the old contents to |other|: otherwise the moved-from
    // request would end up holding this one's previous playback id.
    synchronous_playback_args.Clear();
    synchronous_playback_args.Swap(&other.synchronous_playback_args);
    clock_callback = std::move(other.clock_callback);
    sync_result_callback = std::move(other.sync_result_callback);
  }
  return *this;
}

OutputStreamOptions::~OutputStreamOptions() = default;

}  // namespace vocari_client
