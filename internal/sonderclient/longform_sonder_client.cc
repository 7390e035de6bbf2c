/*
 * Stretches one long recognition over a chain of SonderClient connections, while the delegate sees
 * a single session. Incoming audio goes to the current client and into a cache, which is trimmed
 * as final results come in. A timer and the service's responses trigger a check that ends a
 * connection which is slow, silent or too old; the replacement starts only when OnConnectionClosed
 * arrives, and gets the cached audio first. The state decides which callbacks are passed on and
 * whether a close leads to a new connection or to the end. Times are in microseconds, counted from
 * the start of the current connection.
 */
#include "internal/sonderclient/longform_sonder_client.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/time/clock.h"
#include "base/time/time.h"
#include "internal/sonderclient/proto/lumo_recognizer.pb.h"
#include "internal/sonderclient/proto/recognizer.pb.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/proto/vocari.pb.h"
#include "internal/sonderclient/saturating_math.h"
#include "shared/proto/storybooks_params.pb.h"
#include "shared/proto/storybooks_perform_operation_args.pb.h"
#include "shared/proto/typed_value.h"
#include "speech/audio/base/audio_buffer.h"
#include "speech/audio/base/audio_buffer_queue.h"
#include "speech/audio/base/byte_sink.h"

namespace vocari {

namespace {

namespace sonder = speech::sonder;
using speech::audio::AudioBuffer;
using speech::audio::AudioBufferQueue;
using Delegate = SonderClient::Delegate;

constexpr int64_t kMicrosecondsPerSecond = 1'000'000;
// The check runs every 2 seconds, so a limit can be overrun by about that much before it is
// noticed, unless a response triggers the check earlier.
constexpr base::TimeDelta kReconnectCheckInterval = base::Microseconds(2'000'000);
constexpr char kStorybooksKey[] = "storybooks";
constexpr char kPerformOperation[] = "storybooks.PERFORM_OPERATION";
constexpr char kPerformOperationArgsKey[] = "storybooks_perform_operation_args";

// Takes whatever it is given and keeps nothing.
class DiscardingByteSink : public speech::audio::ByteSink {
 public:
  // Only counts the bytes, which lets the cache be shortened through its sink interface without a
  // buffer to copy into.
  bool Write(const void* data, int size) override {
    written_ += size;
    return true;
  }
  int size() const override { return written_; }

 private:
  int written_ = 0;
};

// A tunable from the service in seconds, as microseconds; only positive values
// count, since 0 or a negative limit would reconnect on every check.
void SetSecondsIfPositive(bool present, int32_t seconds, int64_t* target) {
  // For example, 30 becomes 30,000,000. An absent, zero or negative value leaves the earlier limit
  // in force.
  if (present && seconds > 0) *target = SaturatingMul(seconds, kMicrosecondsPerSecond);
}

// Same rule for values that need no conversion: the target changes only when a positive number was
// sent.
void SetIfPositive(bool present, int32_t value, int32_t* target) {
  if (present && value > 0) *target = value;
}

}  // namespace

LongformSonderClient::LongformSonderClient(base::WeakPtr<Delegate> delegate,
                                           TransportFactory* transport_factory,
                                           const SonderClientConfig& config,
                                           std::unique_ptr<AudioBuffer> preamble)
    : LongformSonderClient(std::move(delegate), transport_factory, config, std::move(preamble),
                           base::DefaultTickClock::GetInstance()) {}

// Must run on a sequence that has a task runner, as the current one is captured for the delegate's
// callbacks. A null clock is replaced by the default one; a null transport factory, a dead
// delegate or an invalid config aborts.
LongformSonderClient::LongformSonderClient(base::WeakPtr<Delegate> delegate,
                                           TransportFactory* transport_factory,
                                           const SonderClientConfig& config,
                                           std::unique_ptr<AudioBuffer> preamble,
                                           const base::TickClock* clock)
    : config_(config),
      delegate_(std::move(delegate)),
      transport_factory_(transport_factory),
      preamble_(std::move(preamble)),
      clock_(clock ? clock : base::DefaultTickClock::GetInstance()),
      task_runner_(base::SequencedTaskRunner::GetCurrentDefault()) {
  CHECK(config_.is_valid) << "sonderclient_config_.is_valid";
  CHECK(delegate_) << "delegate_";
  CHECK(transport_factory_) << "transport_factory_";
  // Has to come before StartNewClient, which hands config_ to the client; written later, the
  // status would miss the first connection.
  WriteProgressStatus(api::core_types::v4k::ReadingProgress::INITIAL_CONNECTION);
  StartNewClient();
  // Responses also trigger the check, but a connection that has gone quiet sends none. Without the
  // timer that silence would go unnoticed.
  reconnect_timer_.Start(FROM_HERE, kReconnectCheckInterval, this,
                         &LongformSonderClient::CheckReconnect);
}

LongformSonderClient::~LongformSonderClient() = default;

// The callback runs in a later task on the creating sequence, not inside the caller. The callers
// bind the weak delegate pointer, so a callback whose delegate has gone by then does nothing.
// State is tested when posting, not again when the callback runs.
void LongformSonderClient::Post(base::OnceClosure callback) {
  task_runner_->PostTask(FROM_HERE, std::move(callback));
}

// Restarts near zero with every new client, so values from two connections cannot be compared.
int64_t LongformSonderClient::ConnectionTime() const {
  return SaturatingSub(clock_->NowTicks().ToInternalValue(), connection_start_);
}

// Whole seconds and the remainder are converted separately, which keeps the multiplication small.
// At 16000 Hz, 24000 frames give 1 * 1,000,000 + 8000 * 1,000,000 / 16000 = 1,500,000. Without a
// cache there is no known rate and the result is 0.
int64_t LongformSonderClient::FramesToMicroseconds(int64_t frames) const {
  const int64_t rate = audio_cache_ ? audio_cache_->buffer_format().sample_rate() : 0;
  if (rate <= 0) return 0;
  return SaturatingMul(frames / rate, kMicrosecondsPerSecond) +
         (frames % rate) * kMicrosecondsPerSecond / rate;
}

// --- The "storybooks" entry ------------------------------------------------------

void LongformSonderClient::UpdateStorybooksParams(
    const std::function<void(api::params::StorybooksParams*)>& update) {
  // Reads, changes and writes back the entry inside config_. The running client was already
  // created, so a change reaches the service through the config given to the next one.
  api::ConversationParams* list =
      config_.vocari_input.mutable_conversation_delta()->mutable_conversation_params();
  // Stays empty when the entry is missing, so the first update creates it.
  api::params::StorybooksParams params;
  bool parsed = false;
  if (GetKeyedEntryValue(list->entries(), kStorybooksKey, &params, &parsed)) {
    if (parsed) {
      LOG(INFO) << "Parsed StorybooksParams from sonderclient config.";
    } else {
      // The reader left |params| empty: a half-parsed message must not reach the
      // next header.
      LOG(ERROR) << "Cannot parse StorybooksParams from sonderclient config.";
    }
  }
  update(&params);
  // Written back even after a failed parse; the entry then holds just what the update put in.
  SetKeyedEntryValue(kStorybooksKey, params, list->mutable_entries());
}

// Touches only the reason, so reading progress stored earlier from the service stays as it is.
void LongformSonderClient::WriteProgressStatus(int status) {
  UpdateStorybooksParams([status](api::params::StorybooksParams* params) {
    params->mutable_reading_progress()->set_connection_reason(
        static_cast<api::core_types::v4k::ReadingProgress::ConnectionReason>(status));
  });
}

// --- Connections -----------------------------------------------------------------

void LongformSonderClient::StartNewClient() {
  // Lets SendAudioBuffer and SendSonderRequest reach the client again; while this is true, audio
  // is only cached.
  reconnecting_ = false;
  connection_start_ = clock_->NowTicks().ToInternalValue();
  // Boundaries and arrival times refer to one connection's timeline. Old values would make the new
  // connection look slow or far advanced at its first check.
  final_boundary_ = final_arrival_ = partial_boundary_ = partial_arrival_ = 0;
  // The previous client goes only after the new one exists, as it is replaced.
  std::unique_ptr<SonderClientInterface> previous = std::move(client_);
  // The preamble is moved out, so the first client gets it and later ones receive null. The copy
  // of config_ made at this point carries the latest storybooks entry.
  client_ = std::make_unique<SonderClient>(weak_factory_.GetWeakPtr(), transport_factory_,
                                           config_, std::move(preamble_), clock_);
  previous.reset();
  // Comes last because it sends through client_, which must already be the new one.
  ResendCache();
}

void LongformSonderClient::ResendCache() {
  // No audio has arrived yet, which is also the case for the very first client.
  if (!audio_cache_) return;
  const int64_t frames_cached = audio_cache_->frame_count();
  // The frames resent here leave the cache, so the next frame to be cached lies this far into the
  // new connection's audio. With 24000 frames at 16000 Hz that is 1,500,000.
  cache_start_ = FramesToMicroseconds(frames_cached);
  LOG(INFO) << "Flushing audio cached from previous connection of length: "
            << static_cast<double>(cache_start_) / kMicrosecondsPerSecond << " s";
  const speech::audio::BufferFormat& format = audio_cache_->buffer_format();
  const int frame_size = format.frame_size();
  // At least one frame per chunk, since a chunk of zero would keep the loop from making progress.
  const int chunk_frames = std::max(1, params_.flush_chunk_frames);
  std::vector<uint8_t> bytes;
  while (audio_cache_->frame_count() > 0) {
    // The last chunk takes what is left: 2500 frames in chunks of 1000 go out as 1000, 1000 and
    // 500.
    const int frames = std::min(audio_cache_->frame_count(), chunk_frames);
    const int wanted = frames * frame_size;
    bytes.resize(static_cast<size_t>(wanted));
    const int got = audio_cache_->PopBytes(bytes.data(), wanted);
    if (got < wanted) {
      LOG(ERROR) << "Not able to dequeue all the audio cache.";
      // Nothing came out although frames are still counted. Clearing and leaving is what keeps the
      // loop from running forever.
      if (got <= 0) {
        audio_cache_->Clear();
        break;
      }
    }
    const int got_frames = got / frame_size;
    // Less than one complete frame cannot be sent; those bytes are skipped.
    if (got_frames <= 0) continue;
    // Raw pops of planar audio come channel after channel.
    std::vector<const void*> channels;
    if (speech::audio::IsInterleaved(format.sample_format())) {
      channels.push_back(bytes.data());
    } else {
      // Length of one channel's block, used as the step between channel pointers. With 1000 frames
      // of 2-byte samples, channel 1 starts at byte 2000.
      const int channel_bytes = got_frames * speech::audio::BytesPerSample(format.sample_format());
      for (int c = 0; c < format.channel_count(); ++c) {
        channels.push_back(bytes.data() + static_cast<size_t>(c) * channel_bytes);
      }
    }
    // Goes straight to the client. This class's own SendAudioBuffer would put the frames back into
    // the cache that is being emptied.
    client_->SendAudioBuffer(AudioBuffer::CreateFromChannelData(
        format, got_frames, channels.data(), speech::audio::kUnsetTimestamp));
  }
}

// --- SonderClientInterface ------------------------------------------------------

void LongformSonderClient::Cancel() {
  if (state_ == kClosed) return;
  // Set before the client is cancelled, so that callbacks it makes from now on meet the closed
  // state. OnConnectionClosed is still passed to the delegate in that state.
  state_ = kClosed;
  client_->Cancel();
  reconnect_timer_.Stop();
}

bool LongformSonderClient::HasDataTimedOut() {
  if (state_ == kClosed) return false;
  return client_->HasDataTimedOut();
}

// Every non-null buffer is cached first and then sent, so that audio without a final result is at
// hand for a new connection.
void LongformSonderClient::SendAudioBuffer(std::unique_ptr<AudioBuffer> audio_buffer) {
  if (state_ == kClosed) {
    LOG(WARNING) << "LongformSonderClient::SendAudioBuffer is called after cancelled.";
    return;
  }
  if (!audio_buffer) return;
  // Created with the first buffer, since only then is the format known. The capacity is read from
  // the tunables at this moment.
  if (!audio_cache_) {
    const int capacity = params_.audio_cache_bytes;
    audio_cache_ = std::make_unique<AudioBufferQueue>(audio_buffer->buffer_format(), capacity);
    cache_start_ = 0;
    bytes_per_second_ = static_cast<int64_t>(audio_buffer->sample_rate()) *
                        audio_buffer->buffer_format().frame_size();
  }
  const int before = audio_cache_->frame_count();
  // The cache gets a clone, because the original is given away to the client at the end.
  audio_cache_->Push(audio_buffer->Clone());
  const int64_t grown = static_cast<int64_t>(audio_cache_->frame_count()) - before;
  // Frames by which the cache grew less than the buffer is long, in other words what did not fit.
  // If 900 frames are held, 300 are pushed and 1000 remain, then 200 are lost and the start moves
  // on by their duration, 12,500 at 16000 Hz.
  const int64_t lost = audio_buffer->frame_count() - grown;
  if (lost > 0) {
    LOG(WARNING) << "Audio cache overflow: " << lost << " frames.";
    cache_start_ = SaturatingAdd(cache_start_, FramesToMicroseconds(lost));
  }
  // During a reconnect the buffer stays in the cache, and ResendCache delivers it to the next
  // client.
  if (reconnecting_ || client_->IsEndOfAudio()) return;
  client_->SendAudioBuffer(std::move(audio_buffer));
}

void LongformSonderClient::SetEndOfAudio() {
  if (end_of_audio_) return;
  // Recorded even when the session is already closed, so IsEndOfAudio reports the caller's wish. A
  // second call does nothing.
  end_of_audio_ = true;
  if (state_ == kClosed) return;
  // From here on no reconnect is started, and final results and the speech end reach the delegate.
  state_ = kEnding;
  client_->SetEndOfAudio();
}

bool LongformSonderClient::IsEndOfAudio() { return end_of_audio_; }

void LongformSonderClient::SendRawAudioLogs(std::unique_ptr<RawAudioLogs> raw_audio_logs) {}

void LongformSonderClient::SendEndOfData() {
  if (state_ == kClosed) return;
  state_ = kEnding;
  client_->SendEndOfData();
  // No replacement follows in the ending state; the flag is used here to keep later audio and
  // requests away from the client.
  reconnecting_ = true;
}

void LongformSonderClient::SendSonderRequest(const sonder::SonderRequest& request) {
  if (state_ == kClosed) {
    LOG(WARNING) << "LongformSonderClient::SendSonderRequest is called after cancelled";
    return;
  }
  // Unlike audio, a request made during a reconnect is not kept for the next client.
  if (reconnecting_) return;
  client_->SendSonderRequest(request);
}

// --- Recognition tracking and reconnection ----------------------------------------

void LongformSonderClient::TrackRecognition(const sonder::SonderResponse& response) {
  // Before the first audio there is nothing to trim, and ShouldReconnect does not look at the
  // times either.
  if (!audio_cache_) return;
  if (!response.HasExtension(sonder::recognizer_event)) return;
  const sonder::RecognizerEvent& event = response.GetExtension(sonder::recognizer_event);
  if (!event.has_recognition_event()) return;
  const lumo::RecognitionEvent& recognition = event.recognition_event();

  bool found = false;
  int64_t boundary = 0;
  // The final result takes precedence over the combined one, and both over a partial. Only the
  // first one found with an end time is used.
  if (recognition.result().has_end_time_usec()) {
    boundary = recognition.result().end_time_usec();
    found = true;
    VLOG(2) << "Get recognition_event.result(). end_time_usec = " << boundary;
  } else if (recognition.combined_result().has_end_time_usec()) {
    boundary = recognition.combined_result().end_time_usec();
    found = true;
    VLOG(2) << "Get recognition_event.combined_result(). end_time_usec = " << boundary;
  }
  if (found) {
    final_boundary_ = boundary;
    // The boundary says how far into the audio the result reaches, the arrival when it came.
    // ShouldReconnect takes the difference as the delay of recognition.
    final_arrival_ = ConnectionTime();
    // Drop the cached audio the service has recognized for good. The arithmetic
    // saturates, and never drops more than the cache holds.
    const int64_t span = SaturatingSub(boundary, cache_start_);
    const int64_t rate = audio_cache_->buffer_format().sample_rate();
    const int64_t frame_size = std::max(1, audio_cache_->buffer_format().frame_size());
    int64_t frames = 0;
    if (span > 0 && rate > 0) {
      // With a boundary of 3,500,000, a cache start of 1,000,000 and 16000 Hz, the span is
      // 2,500,000, which gives 2 * 16000 + 500,000 * 16000 / 1,000,000 = 40,000 frames.
      frames = SaturatingAdd(SaturatingMul(span / kMicrosecondsPerSecond, rate),
                             (span % kMicrosecondsPerSecond) * rate / kMicrosecondsPerSecond);
    }
    // The boundary lies in audio that was resent and has left the cache. The start stays where it
    // is, but the times recorded above still count for the reconnect check.
    if (frames < 1) {
      LOG(INFO) << "Recognition boundary timestamp is smaller than the "
                   "start of cached audio. This can be because the "
                   "recognition boundary happens in the cached audio in "
                   "the previous connection and the cache has been "
                   "flushed after reconnection.";
      return;
    }
    frames = std::min<int64_t>(frames, audio_cache_->frame_count());
    if (frames > 0) {
      DiscardingByteSink sink;
      audio_cache_->PopToSink(&sink, static_cast<int>(frames * frame_size));
    }
    // Uses the boundary itself rather than adding up the popped frames, whose count was rounded
    // down; the error of one result is not carried into the next.
    cache_start_ = boundary;
    return;
  }
  // A partial result can still change, so it only updates the times and removes nothing from the
  // cache.
  if (recognition.partial().has_end_time_usec()) {
    partial_boundary_ = recognition.partial().end_time_usec();
    partial_arrival_ = ConnectionTime();
    VLOG(2) << "Get recognition_event.partial(). end_time_usec = " << partial_boundary_;
    return;
  }
  VLOG(2) << "Get non interesting recognition_event.";
}

// Returns 0 to stay connected, or the number of the first test that applies, in the order slow,
// silent, connection limit, force cutoff. CheckReconnect chooses the way of ending by this number,
// so the two must be changed together.
int LongformSonderClient::ShouldReconnect() {
  if (!audio_cache_) return 0;
  const int64_t elapsed = ConnectionTime();
  // A final covering audio up to 9 s that arrives at 12 s gives a lag of 3 s. The worse of the
  // final and the partial lag counts.
  const int64_t lag = std::max(SaturatingSub(final_arrival_, final_boundary_),
                               SaturatingSub(partial_arrival_, partial_boundary_));
  if (lag > params_.recognition_slowdown_limit) {
    LOG(INFO) << "Should reconnect: recognition slows down by " << lag / kMicrosecondsPerSecond
              << " seconds.";
    return 1;
  }
  const int64_t last = std::max(final_arrival_, partial_arrival_);
  int64_t limit = params_.no_recognition_limit;
  // Nothing has been recognized on this connection yet, so it gets 2 more seconds to deliver its
  // first result.
  if (last <= 0) limit = SaturatingAdd(limit, 2'000'000);
  const int64_t silence = SaturatingSub(elapsed, last);
  if (silence > limit) {
    LOG(INFO) << "Should reconnect: no recognition in last " << silence / kMicrosecondsPerSecond
              << " seconds.";
    return 2;
  }
  // After a trimming final the cache starts at that result's boundary, so the connection can be
  // cut here without splitting recognized audio from what is still to come.
  if (cache_start_ > params_.single_connection_limit) {
    LOG(INFO) << "Should reconnect: recognition boundary reached single "
                 "connection limit.";
    return 3;
  }
  // Measures against the last final only. A connection that keeps sending partials passes the
  // silence test, but is still ended here when no final follows.
  if (SaturatingSub(elapsed, final_boundary_) > params_.force_cutoff_limit) {
    LOG(INFO) << "Should reconnect: reached force cutoff limit.";
    return 4;
  }
  return 0;
}

// Only ends the current connection; the new client is created in OnConnectionClosed. Until then
// reconnecting_ keeps the timer and further responses from ending it a second time.
void LongformSonderClient::CheckReconnect() {
  if (reconnecting_ || state_ == kEnding || state_ == kClosed) return;
  const int reason = ShouldReconnect();
  if (reason == 0) return;
  if (reason == 3) {
    WriteProgressStatus(api::core_types::v4k::ReadingProgress::CONNECTION_LIMIT_REACHED);
    LOG(INFO) << "Reconnecting: half close the exising SonderClient...";
    // Closes only the sending side, so results for audio already sent can still arrive and trim
    // the cache. What is left in it is resent to the next client.
    client_->SetEndOfAudio();
    client_->SendEndOfData();
    reconnecting_ = true;
    return;
  }
  // Reasons 1, 2 and 4 give statuses 2, 3 and 5.
  WriteProgressStatus(reason == 1   ? api::core_types::v4k::ReadingProgress::RECOGNITION_SLOW
                      : reason == 2 ? api::core_types::v4k::ReadingProgress::NO_RECOGNITION
                                    : api::core_types::v4k::ReadingProgress::FORCE_CUTOFF);
  LOG(INFO) << "Reconnecting: cancel the exising SonderClient due to "
               "recognition status: "
            << reason;
  client_->Cancel();
  LOG(INFO) << "Reconnecting due to recognition performance downgrade, no "
               "recognition event, or force cutoff. "
               "Recognition status: "
            << reason << ". Cleaning audio cache...";
  // The duration must be taken before Clear, as it is computed from the frames still held. Audio
  // cached up to now is given up in this branch; only what arrives during the reconnect is sent to
  // the next client.
  cache_start_ = SaturatingAdd(cache_start_, FramesToMicroseconds(audio_cache_->frame_count()));
  audio_cache_->Clear();
  reconnecting_ = true;
}

// --- Callbacks of the current client ----------------------------------------------

void LongformSonderClient::OnConnectionUp() {
  // Later connections are an internal matter, so the delegate hears of the first one only.
  if (state_ != kFirstConnection) return;
  Post(base::BindOnce(&Delegate::OnConnectionUp, delegate_));
}

void LongformSonderClient::OnConnectionRetry() {
  if (state_ == kClosed) return;
  Post(base::BindOnce(&Delegate::OnConnectionRetry, delegate_));
}

void LongformSonderClient::OnSonderMessage(const sonder::SonderResponse& response) {
  if (state_ == kClosed) return;
  // The limit is on errors in a row; one response from the service starts the count again.
  consecutive_errors_ = 0;
  Post(base::BindOnce(&Delegate::OnSonderMessage, delegate_, response));
  // Must precede the check, which then judges the connection with this response's times instead of
  // outdated ones.
  TrackRecognition(response);
  CheckReconnect();
}

void LongformSonderClient::OnSpeechStart() {
  // The flag survives reconnects, so the delegate gets one speech start for the whole session.
  if (state_ == kClosed || speech_start_reported_) return;
  LOG(INFO) << "LongformSonderClient: OnSpeechStart";
  speech_start_reported_ = true;
  Post(base::BindOnce(&Delegate::OnSpeechStart, delegate_));
}

void LongformSonderClient::OnSpeechEnd() {
  LOG(INFO) << "LongformSonderClient: OnSpeechEnd";
  // A connection ended for a reconnect can report a speech end too. Only in the ending state does
  // it mean the end of the whole session.
  if (state_ != kEnding) return;
  Post(base::BindOnce(&Delegate::OnSpeechEnd, delegate_));
}

void LongformSonderClient::OnDeviceSelectionDecision(
    const sonder::DeviceSelectionDecision& decision) {
  // Dropped once a replacement connection has started or the session is ending.
  if (state_ != kFirstConnection) return;
  Post(base::BindOnce(&Delegate::OnDeviceSelectionDecision, delegate_, decision));
}

void LongformSonderClient::OnFinalRecognitionResult(const RecognitionResult& result) {
  // Finals of connections that are not the ending one stay inside.
  if (state_ != kEnding) return;
  Post(base::BindOnce(&Delegate::OnFinalRecognitionResult, delegate_, result));
}

void LongformSonderClient::OnIntermediateRecognitionResult(const RecognitionResult& result) {
  // Passed on from any connection while the session is open, in contrast to final results.
  if (state_ == kClosed) return;
  Post(base::BindOnce(&Delegate::OnIntermediateRecognitionResult, delegate_, result));
}

void LongformSonderClient::OnPartialTtsResult() {
  if (state_ == kClosed) return;
  Post(base::BindOnce(&Delegate::OnPartialTtsResult, delegate_));
}

void LongformSonderClient::OnCompleteTtsResult(const TtsResult& result) {
  if (state_ == kClosed) return;
  Post(base::BindOnce(&Delegate::OnCompleteTtsResult, delegate_, result));
}

void LongformSonderClient::OnVocariOutput(const sonder::VocariOutput& output) {
  if (state_ == kClosed) return;
  HandleStorybookOperations(output);
  // The last output ends the session even if the caller has not ended the audio: no reconnect
  // follows, and the next close is reported to the delegate.
  if (!output.has_more_output()) state_ = kEnding;
  Post(base::BindOnce(&Delegate::OnVocariOutput, delegate_, output));
}

// Picks the storybook operations out of the interactions and skips everything else. Arguments that
// cannot be parsed are logged and skipped too, so one bad operation does not hold up those after
// it.
void LongformSonderClient::HandleStorybookOperations(const sonder::VocariOutput& output) {
  for (const api::Interaction& interaction : output.conversation_delta().interactions()) {
    if (!interaction.has_vocari_interaction()) continue;
    const api::ClientOp& op = interaction.vocari_interaction().client_op();
    if (op.name() != kPerformOperation) continue;
    api::client_op::StorybooksPerformOperationArgs args;
    if (!GetProtobufMapValue(op.args(), kPerformOperationArgsKey, &args)) {
      LOG(ERROR) << "Cannot parse StorybooksPerformOperationArgs from "
                    "client_op";
      continue;
    }
    const auto& update = args.update();
    if (update.has_reading_progress()) {
      LOG(INFO) << "Has storybooks reading progress update.";
      // Replaces the stored progress as a whole, including the connection reason, until
      // WriteProgressStatus sets that again. It goes out with the next connection's config.
      UpdateStorybooksParams([&update](api::params::StorybooksParams* params) {
        *params->mutable_reading_progress() = update.reading_progress();
      });
    }
    if (update.has_client_config()) {
      // Values from the service: non-positive ones are ignored, as they would stop
      // the cache resend or reconnect on every check.
      const auto& config = update.client_config();
      SetIfPositive(config.has_audio_cache_bytes(), config.audio_cache_bytes(),
                    &params_.audio_cache_bytes);
      // ShouldReconnect reads the limits anew each time, so the four time limits apply to the
      // current connection from its next check on.
      SetSecondsIfPositive(config.has_single_connection_limit_sec(),
                           config.single_connection_limit_sec(),
                           &params_.single_connection_limit);
      SetSecondsIfPositive(config.has_force_cutoff_sec(), config.force_cutoff_sec(),
                           &params_.force_cutoff_limit);
      SetSecondsIfPositive(config.has_recognition_slowdown_limit_sec(),
                           config.recognition_slowdown_limit_sec(),
                           &params_.recognition_slowdown_limit);
      SetSecondsIfPositive(config.has_no_recognition_timeout_sec(),
                           config.no_recognition_timeout_sec(), &params_.no_recognition_limit);
      SetIfPositive(config.has_max_ignored_errors(), config.max_ignored_errors(),
                    &params_.max_ignored_errors);
      // Used by the next ResendCache, hence from the following reconnect on.
      SetIfPositive(config.has_audio_flush_chunk_frames(), config.audio_flush_chunk_frames(),
                    &params_.flush_chunk_frames);
    }
  }
}

void LongformSonderClient::OnSonderDoneSuccess() {
  // A connection that was half closed for a reconnect finishes normally as well. The delegate must
  // not take that for the end, and the new client waits for OnConnectionClosed.
  if (state_ != kEnding) {
    LOG(INFO) << "Reconnecting: the exising SonderClient receives OnSonderDone signal.";
    return;
  }
  consecutive_errors_ = 0;
  LOG(INFO) << "LongformSonderClient: OnSonderDoneSuccess";
  Post(base::BindOnce(&Delegate::OnSonderDoneSuccess, delegate_));
}

// Returns true only when the delegate has to be told, which also closes the session. With a limit
// of 3, the first three errors in a row see counts 0, 1 and 2 and are ignored; the fourth sees 3
// and is reported.
bool LongformSonderClient::CountError(const char* ignore_line) {
  // Holds audio back in the cache until a new client exists.
  reconnecting_ = true;
  const int32_t already_counted = consecutive_errors_;
  // Stops at the largest value, because an overflow to a negative count would make errors
  // ignorable again.
  if (consecutive_errors_ < std::numeric_limits<int32_t>::max()) ++consecutive_errors_;
  if (already_counted < params_.max_ignored_errors) {
    LOG(INFO) << ignore_line;
    return false;
  }
  // Already closed, by Cancel or by an earlier reported error, so nothing more is announced.
  if (state_ == kClosed) return false;
  state_ = kClosed;
  reconnect_timer_.Stop();
  return true;
}

void LongformSonderClient::OnSonderError(int error_code) {
  LOG(ERROR) << "LongformSonderClient: OnSonderError, error code: " << error_code;
  // An ignored error starts no client itself; the replacement follows when the connection reports
  // that it is closed.
  if (CountError("Ignore the sonder error. Will reconnect.")) {
    Post(base::BindOnce(&Delegate::OnSonderError, delegate_, error_code));
  }
}

void LongformSonderClient::OnCommunicationError(const std::string& error_code,
                                                const std::string& message) {
  LOG(ERROR) << "LongformSonderClient: OnCommunicationError, error code: " << error_code
             << ", msg: " << message;
  if (CountError("Ignore the connection error. Will reconnect.")) {
    Post(base::BindOnce(&Delegate::OnCommunicationError, delegate_, error_code, message));
  }
}

void LongformSonderClient::OnConnectionClosed() {
  // The session is over, so the close is passed on. Coming from kEnding it also stops the timer;
  // in kClosed that has been done already.
  if (state_ == kEnding || state_ == kClosed) {
    LOG(INFO) << "LongformSonderClient: OnConnectionClosed";
    if (state_ == kEnding) {
      state_ = kClosed;
      reconnect_timer_.Stop();
    }
    Post(base::BindOnce(&Delegate::OnConnectionClosed, delegate_));
    return;
  }
  LOG(INFO) << "Reconnecting: the exising SonderClient is closed and starting "
               "a new SonderClient.";
  // Leaves kFirstConnection, so that the connection-up callback and device decisions of the new
  // client are not repeated to the delegate.
  state_ = kLaterConnection;
  StartNewClient();
}

}  // namespace vocari
