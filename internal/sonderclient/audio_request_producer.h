// The two pulled producers of the speech-service client's requests.
//
// AudioRequestProducer paces the audio of one turn: first the encoded preamble (the
// audio captured before the turn, e.g. the hotword), then the live audio in packets
// of `packet_duration_ms`, each at most `max_packet_bytes` long. RawLogRequestProducer
// uploads the raw audio logs of a turn (a preamble part and an utterance part) as
// log-stream requests.
//
// Both are pulled: the client calls GetNextRequest with an empty request, sends it
// when the call returns true, clears it and calls again until it returns false.
// Neither sends anything itself. Owned by the client and used on its thread only.
#ifndef INTERNAL_SONDERCLIENT_AUDIO_REQUEST_PRODUCER_H_
#define INTERNAL_SONDERCLIENT_AUDIO_REQUEST_PRODUCER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/sonderclient/sonder_client_config.h"

namespace base {
class TickClock;
}  // namespace base

namespace speech {
namespace audio {
class AudioBufferQueue;
}  // namespace audio
namespace sonder {
class SonderRequest;
}  // namespace sonder
}  // namespace speech

namespace vocari {

class AudioRequestProducer {
 public:
  // |clock| (borrowed, not null) paces the packets; the first packet is due one
  // interval after construction.
  AudioRequestProducer(const SonderClientConfig& config, std::vector<uint8_t> preamble_bytes,
                       const base::TickClock* clock);
  AudioRequestProducer(const AudioRequestProducer&) = delete;
  AudioRequestProducer& operator=(const AudioRequestProducer&) = delete;
  ~AudioRequestProducer();

  // Appends encoded audio to what is pending.
  void AddBytes(const uint8_t* data, size_t size);

  // Fills |request| with the next preamble packet, or else with the next audio
  // packet when one is due: when a whole packet's worth is pending or the packet
  // interval has passed. False when nothing goes out now.
  bool GetNextRequest(speech::sonder::SonderRequest* request);

  // Puts everything pending into one audio packet, whatever the cap. False when
  // nothing is pending. The preamble is left alone.
  bool Flush(speech::sonder::SonderRequest* request);

  size_t pending_bytes() const { return pending_.size(); }

 private:
  bool ProducePreamblePacket(speech::sonder::SonderRequest* request);
  bool ProduceAudioPacket(speech::sonder::SonderRequest* request);

  const SonderClientConfig config_;
  const base::TickClock* const clock_;
  // The packet cap; 0 and negative configured caps mean no limit.
  const size_t max_packet_bytes_;
  bool preamble_done_ = false;
  std::vector<uint8_t> preamble_;
  std::vector<uint8_t> pending_;
  int64_t total_audio_ = 0;
  int64_t total_count_ = 0;
  const int64_t packet_interval_us_;
  int64_t next_packet_time_us_;
};

// The raw audio logs of one turn, as an owner hands them to the client. Frame
// counts are in frames of the queues' format.
struct RawAudioLogs {
  RawAudioLogs();
  RawAudioLogs(const RawAudioLogs&) = delete;
  RawAudioLogs& operator=(const RawAudioLogs&) = delete;
  ~RawAudioLogs();

  // Audio of the turn from the start of the preamble on; may be null.
  std::unique_ptr<speech::audio::AudioBufferQueue> preamble_queue;
  // Audio from the utterance start on; when null, the producer splits it off
  // `preamble_queue` once the preamble reaches the utterance start.
  std::unique_ptr<speech::audio::AudioBufferQueue> utterance_queue;
  int32_t chunk_frames = 0;
  int32_t sample_rate_hz = 0;
  int32_t total_frames = 0;
  int32_t utterance_start_frame = 0;
  int32_t preamble_frames = 0;  // May reach past the utterance start.
  int32_t consumed_frames = 0;  // Taken from `preamble_queue` so far.
};

class RawLogRequestProducer {
 public:
  // |raw_logs| must not be null.
  RawLogRequestProducer(const SonderClientConfig& config, std::unique_ptr<RawAudioLogs> raw_logs);
  RawLogRequestProducer(const RawLogRequestProducer&) = delete;
  RawLogRequestProducer& operator=(const RawLogRequestProducer&) = delete;
  ~RawLogRequestProducer();

  // Preamble chunks first, then utterance chunks; false once both are done.
  bool GetNextRequest(speech::sonder::SonderRequest* request);

 private:
  enum State { kPreamble = 0, kUtterance = 1, kFinished = 2 };

  bool ProducePreambleChunk(speech::sonder::SonderRequest* request);
  bool ProduceUtteranceChunk(speech::sonder::SonderRequest* request);
  std::string TakePreambleBytes();
  std::string TakeUtteranceBytes();
  void AddLogChunk(std::string bytes, bool is_preamble, speech::sonder::SonderRequest* request);

  const SonderClientConfig config_;
  std::unique_ptr<RawAudioLogs> raw_logs_;
  State state_ = kPreamble;
};

}  // namespace vocari

#endif  // INTERNAL_SONDERCLIENT_AUDIO_REQUEST_PRODUCER_H_
