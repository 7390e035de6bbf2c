/*
 * Cuts a turn's audio into requests, one per call, for a client that keeps pulling until it gets
 * false. The live producer drains the preamble without pacing, then releases pending bytes when a
 * full packet or the clock allows it, and Flush empties the remainder. The log producer moves one
 * way from preamble to utterance, and an empty chunk is what ends each phase. Its preamble phase
 * also creates the utterance queue when the owner gave none, so the phases must run in that order.
 */
#include "internal/sonderclient/audio_request_producer.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/logging.h"
#include "base/time/clock.h"
#include "base/time/time.h"
#include "internal/sonderclient/proto/audio.pb.h"
#include "internal/sonderclient/proto/recognizer_log.pb.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/saturating_math.h"
#include "speech/audio/base/audio_buffer_queue.h"
#include "speech/audio/base/byte_sink.h"

namespace vocari {

namespace {

namespace sonder = speech::sonder;
using speech::audio::AudioBufferQueue;

// A configured cap of 0 would give empty packets forever, so it means no limit,
// as -1 (and any negative value, read as unsigned) does.
size_t PacketCap(int32_t max_packet_bytes) {
  if (max_packet_bytes == 0) return std::numeric_limits<size_t>::max();
  // -1 becomes 4294967295 and -1000 becomes 4294966296, caps too large to matter in practice.
  return static_cast<uint32_t>(max_packet_bytes);
}

// Appends everything written to a string.
class StringByteSink : public speech::audio::ByteSink {
 public:
  explicit StringByteSink(std::string* out) : out_(out) {}
  bool Write(const void* data, int size) override {
    if (size < 0) return false;
    out_->append(static_cast<const char*>(data), static_cast<size_t>(size));
    return true;
  }
  int size() const override { return static_cast<int>(out_->size()); }

 private:
  std::string* const out_;
};

// Pops up to |frames| frames' worth of |queue| into |out|, stopping when a pop
// takes nothing out of the queue. Returns the frames that left the queue.
int64_t PopFrames(AudioBufferQueue* queue, int64_t frames, std::string* out) {
  // The floor of 1 keeps the byte budget below from being 0 when the format reports no frame size.
  const int64_t frame_size = std::max(1, queue->buffer_format().frame_size());
  StringByteSink sink(out);
  int64_t popped = 0;
  while (popped < frames) {
    const int before = queue->frame_count();
    if (before == 0) break;
    // PopToSink gets a budget in bytes, so frames are converted: 400 frames of 2 bytes ask for
    // 800. If that pop removes 256 frames, the next asks for the other 144, or 288 bytes.
    const int64_t budget = std::min<int64_t>((frames - popped) * frame_size,
                                             std::numeric_limits<int>::max() / 2);
    queue->PopToSink(&sink, static_cast<int>(std::max(budget, frame_size)));
    // Progress is measured by the queue's own frame count, because encoded output has no fixed
    // number of bytes per frame.
    const int left = before - queue->frame_count();
    if (left <= 0) break;
    popped += left;
  }
  return popped;
}

int32_t AddSaturated(int32_t a, int64_t b) {
  // The sum is made in 64 bits and then clamped: 2147483647 plus 5 stays 2147483647 instead of
  // wrapping negative.
  const int64_t sum = static_cast<int64_t>(a) + b;
  return static_cast<int32_t>(std::clamp<int64_t>(sum, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace

// The interval is kept in microseconds, the unit of the tick value, so 100 ms becomes 100000.
// packet_interval_us_ has to stay declared before next_packet_time_us_, whose initializer reads
// it.
AudioRequestProducer::AudioRequestProducer(const SonderClientConfig& config,
                                           std::vector<uint8_t> preamble_bytes,
                                           const base::TickClock* clock)
    : config_(config),
      clock_(clock),
      max_packet_bytes_(PacketCap(config.max_packet_bytes)),
      preamble_(std::move(preamble_bytes)),
      packet_interval_us_(SaturatingMul(config.packet_duration_ms, 1000)),
      next_packet_time_us_(
          SaturatingAdd(clock->NowTicks().ToInternalValue(), packet_interval_us_)) {}

AudioRequestProducer::~AudioRequestProducer() = default;

void AudioRequestProducer::AddBytes(const uint8_t* data, size_t size) {
  if (!data || size == 0) return;
  pending_.insert(pending_.end(), data, data + size);
}

bool AudioRequestProducer::GetNextRequest(sonder::SonderRequest* request) {
  // Preamble packets go out on successive calls whatever the clock says. The call that finds the
  // preamble used up goes straight on to the live audio.
  while (!preamble_done_) {
    if (ProducePreamblePacket(request)) return true;
    LOG(INFO) << "Done with preamble";
    preamble_done_ = true;
  }
  return ProduceAudioPacket(request);
}

bool AudioRequestProducer::ProducePreamblePacket(sonder::SonderRequest* request) {
  // The cap is never 0, so n is 0 only when the preamble is empty. With a cap of 1000, 2500 bytes
  // go out as 1000, 1000 and 500. These bytes are not counted in total_audio_.
  const size_t n = std::min(max_packet_bytes_, preamble_.size());
  if (n == 0) return false;
  LOG(INFO) << "Sending preamble packet, bytes=" << n;
  request->MutableExtension(sonder::preamble_sonder_audio_data)
      ->set_audio_bytes(preamble_.data(), n);
  preamble_.erase(preamble_.begin(), preamble_.begin() + static_cast<ptrdiff_t>(n));
  return true;
}

bool AudioRequestProducer::ProduceAudioPacket(sonder::SonderRequest* request) {
  const int64_t now = clock_->NowTicks().ToInternalValue();
  // Either condition is enough to send. With a cap of 1000 and 2500 bytes pending, two packets
  // leave at once and the last 500 wait for the interval. Without a limit only the clock releases
  // audio.
  if (pending_.size() < max_packet_bytes_ && now < next_packet_time_us_) return false;
  // Counted from now and not from the old due time, so a late pull causes no burst of catch-up
  // packets. It also restarts when nothing is pending, so audio arriving just afterwards can wait
  // a whole interval.
  next_packet_time_us_ = SaturatingAdd(now, packet_interval_us_);
  const size_t n = std::min(max_packet_bytes_, pending_.size());
  if (n == 0) return false;
  total_audio_ += static_cast<int64_t>(n);
  total_count_ += 1;
  VLOG(1) << "Creating Sonder packet: audio_bytes=" << n << ", total_audio=" << total_audio_
          << ", total_count=" << total_count_;
  request->MutableExtension(sonder::sonder_audio_data)->set_audio_bytes(pending_.data(), n);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(n));
  return true;
}

bool AudioRequestProducer::Flush(sonder::SonderRequest* request) {
  if (pending_.empty()) {
    LOG(INFO) << "Sent " << total_audio_ << " bytes of audio in " << total_count_ << " packets";
    return false;
  }
  // The totals are updated before logging so that the closing line includes this last packet.
  total_audio_ += static_cast<int64_t>(pending_.size());
  total_count_ += 1;
  request->MutableExtension(sonder::sonder_audio_data)
      ->set_audio_bytes(pending_.data(), pending_.size());
  pending_.clear();
  LOG(INFO) << "Sent " << total_audio_ << " bytes of audio in " << total_count_ << " packets";
  return true;
}

RawAudioLogs::RawAudioLogs() = default;
RawAudioLogs::~RawAudioLogs() = default;

RawLogRequestProducer::RawLogRequestProducer(const SonderClientConfig& config,
                                             std::unique_ptr<RawAudioLogs> raw_logs)
    : config_(config), raw_logs_(std::move(raw_logs)) {
  CHECK(raw_logs_) << "raw_logs_";
  LOG(INFO) << "Sending log with " << raw_logs_->preamble_frames << " preamble frames and "
            << (static_cast<int64_t>(raw_logs_->total_frames) -
                raw_logs_->utterance_start_frame)
            << " utterance frames";
}

RawLogRequestProducer::~RawLogRequestProducer() = default;

bool RawLogRequestProducer::GetNextRequest(sonder::SonderRequest* request) {
  // Falling through lets the call that ends the preamble return the first utterance chunk, so the
  // caller does not see a false between the phases.
  if (state_ == kPreamble) {
    if (ProducePreambleChunk(request)) return true;
    state_ = kUtterance;
  }
  if (state_ == kUtterance) {
    if (ProduceUtteranceChunk(request)) return true;
    state_ = kFinished;
  }
  return false;
}

bool RawLogRequestProducer::ProducePreambleChunk(sonder::SonderRequest* request) {
  // Returning here also skips the split in TakePreambleBytes, so for these sources utterance
  // chunks come only from an utterance_queue the owner supplied.
  if (static_cast<int32_t>(config_.trigger_source) > 1) {
    LOG(INFO) << "Skipping Sonder preamble logging, asrTriggerSource="
              << vocari_client::AsrTriggerSourceName(config_.trigger_source);
    return false;
  }
  std::string bytes = TakePreambleBytes();
  if (bytes.empty()) {
    LOG(INFO) << "Completed Sonder preamble logging";
    return false;
  }
  AddLogChunk(std::move(bytes), /*is_preamble=*/true, request);
  return true;
}

bool RawLogRequestProducer::ProduceUtteranceChunk(sonder::SonderRequest* request) {
  std::string bytes = TakeUtteranceBytes();
  if (bytes.empty()) {
    LOG(INFO) << "Completed Sonder utterance logging";
    return false;
  }
  AddLogChunk(std::move(bytes), /*is_preamble=*/false, request);
  return true;
}

std::string RawLogRequestProducer::TakePreambleBytes() {
  RawAudioLogs& logs = *raw_logs_;
  std::string bytes;
  if (!logs.preamble_queue) return bytes;
  AudioBufferQueue* queue = logs.preamble_queue.get();
  if (queue->frame_count() > 0) {
    // The first goal is the utterance start; once consumption is past it, the goal becomes the end
    // of the preamble.
    const int64_t target = logs.consumed_frames > logs.utterance_start_frame
                               ? logs.preamble_frames
                               : logs.utterance_start_frame;
    // Takes at least a chunk, and more if the goal is further off. With chunks of 1600, a start at
    // 8000 and nothing consumed, the first call takes 8000 frames in one go. The floor of 1
    // guarantees progress when chunk_frames is 0.
    const int64_t n = std::max<int64_t>(
        std::max<int64_t>(logs.chunk_frames, target - logs.consumed_frames), 1);
    logs.consumed_frames = AddSaturated(logs.consumed_frames, PopFrames(queue, n, &bytes));
    // Runs at most once, and not at all if the owner supplied the utterance queue. If the audio
    // ends before the utterance start, no queue is made and the utterance phase yields nothing.
    if (!logs.utterance_queue && logs.consumed_frames >= logs.utterance_start_frame) {
      // Split off the utterance: it is logged from its own FLAC stream, and the
      // preamble part keeps what it still owes up to `preamble_frames`.
      logs.utterance_queue = std::make_unique<AudioBufferQueue>(queue->buffer_format(), 0);
      queue->MoveTo(logs.utterance_queue.get());
      logs.utterance_queue->SetEncoding(AudioBufferQueue::Encoding::kFlac);
      // With preamble_frames 10000 and a start at 8000, 2000 frames are copied back and so are
      // logged in both parts. With a limit of 0 or less nothing is copied back.
      const int64_t limit =
          static_cast<int64_t>(logs.preamble_frames) - logs.utterance_start_frame;
      if (limit > 0) {
        logs.utterance_queue->CopyTo(
            queue, static_cast<int>(std::min<int64_t>(limit, std::numeric_limits<int>::max())));
      }
    }
    return bytes;
  }
  // No frames are left, so this collects what the encoder still holds. Dropping the queue makes
  // the next call return empty, which ends the phase even if this one returned bytes.
  StringByteSink sink(&bytes);
  queue->FinishEncoding(&sink);
  logs.preamble_queue.reset();
  return bytes;
}

std::string RawLogRequestProducer::TakeUtteranceBytes() {
  RawAudioLogs& logs = *raw_logs_;
  std::string bytes;
  if (!logs.utterance_queue) return bytes;
  AudioBufferQueue* queue = logs.utterance_queue.get();
  if (queue->frame_count() > 0) {
    PopFrames(queue, std::max<int64_t>(logs.chunk_frames, 1), &bytes);
    return bytes;
  }
  // Same ending as for the preamble: the encoder's remainder forms a last chunk, and the reset
  // stops a further one.
  StringByteSink sink(&bytes);
  queue->FinishEncoding(&sink);
  logs.utterance_queue.reset();
  return bytes;
}

void RawLogRequestProducer::AddLogChunk(std::string bytes, bool is_preamble,
                                        sonder::SonderRequest* request) {
  speech::logs::AudioStream* stream =
      request->MutableExtension(sonder::sonder_audio_stream_info)->mutable_audio_stream();
  stream->set_value_3(static_cast<float>(raw_logs_->sample_rate_hz));
  stream->set_stream_kind(speech::logs::AudioStream::STREAM_KIND_2);
  stream->set_audio(std::move(bytes));
  speech::logs::AudioStreamDescriptor* descriptor = stream->mutable_descriptor();
  // This appends, so the request has to be cleared between calls or the entries pile up.
  descriptor->add_repeated_value_3(0);
  using Descriptor = speech::logs::AudioStreamDescriptor;
  if (is_preamble) {
    descriptor->set_preamble_source(
        config_.trigger_source == vocari_client::AsrTriggerSource::HOTWORD
            ? Descriptor::PREAMBLE_SOURCE_1
            : Descriptor::PREAMBLE_SOURCE_2);
  } else {
    descriptor->set_utterance_type(Descriptor::UTTERANCE_TYPE_0);
  }
}

}  // namespace vocari
