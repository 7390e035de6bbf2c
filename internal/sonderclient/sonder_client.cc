/*
 * Runs one exchange over a transport that the constructor opens. Apart from a header that Start
 * sends alone, outgoing messages go through SendRequest, which merges the header into the first
 * one if it is still due. Audio is cut to one channel where needed, optionally FLAC-encoded, and
 * handed to a packet producer that is created at the first audio call and given the preamble.
 * Responses and errors go to the response handler, whose done state lets a posted CloseIfDone drop
 * the transport. A null transport_ marks a closed exchange.
 */
#include "internal/sonderclient/sonder_client.h"

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/time/clock.h"
#include "base/time/time.h"
#include "internal/sonderclient/audio_request_producer.h"
#include "internal/sonderclient/header_builder.h"
#include "internal/sonderclient/proto/enrollment_fetcher.pb.h"
#include "internal/sonderclient/proto/home_automation.pb.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/saturating_math.h"
#include "internal/sonderclient/proto/synthesizer.pb.h"
#include "internal/sonderclient/proto/update_settings_ui.pb.h"
#include "internal/sonderclient/response_handler.h"
#include "speech/audio/base/audio_buffer.h"
#include "speech/audio/base/flac_encoder.h"

namespace vocari {

namespace {

namespace sonder = speech::sonder;
using speech::audio::AudioBuffer;
using speech::audio::FlacEncoder;

bool WriteBytes(std::vector<uint8_t>* bytes, const uint8_t* data, size_t size) {
  bytes->insert(bytes->end(), data, data + size);
  return true;
}

}  // namespace

SonderClient::SonderClient(base::WeakPtr<Delegate> delegate, TransportFactory* transport_factory,
                           const SonderClientConfig& config,
                           std::unique_ptr<AudioBuffer> preamble)
    : SonderClient(std::move(delegate), transport_factory, config, std::move(preamble),
                   base::DefaultTickClock::GetInstance()) {}

SonderClient::SonderClient(base::WeakPtr<Delegate> delegate, TransportFactory* transport_factory,
                           const SonderClientConfig& config,
                           std::unique_ptr<AudioBuffer> preamble, const base::TickClock* clock)
    : config_(config),
      clock_(clock),
      task_runner_(base::SequencedTaskRunner::GetCurrentDefault()),
      delegate_(std::move(delegate)),
      transport_factory_(transport_factory),
      data_timeout_timer_(clock) {
  // The preamble has to be converted before Start, because SendHeader passes on whether
  // preamble_bytes_ is empty.
  if (preamble) {
    preamble = KeepFirstChannelIfMono(std::move(preamble));
    if (config_.flac_encoding_enabled) {
      // The preamble gets an encoder of its own, finished right here, so preamble_bytes_ holds a
      // complete FLAC stream apart from the one main_audio_flac_encoder_ produces for the turn.
      FlacEncoder preamble_flac_encoder;
      const FlacEncoder::WriteCallback callback = [this](const uint8_t* data, size_t size) {
        return WriteBytes(&preamble_bytes_, data, size);
      };
      std::unique_ptr<AudioBuffer> preamble_data = std::move(preamble);
      CHECK(preamble_flac_encoder.Encode(std::move(preamble_data), callback))
          << "preamble_flac_encoder.Encode(std::move(preamble_data), callback) "
          << preamble_flac_encoder.GetStateString();
      CHECK(preamble_flac_encoder.Finish(callback))
          << "preamble_flac_encoder.Finish(callback) " << preamble_flac_encoder.GetStateString();
    } else {
      std::unique_ptr<std::vector<uint8_t>> bytes = speech::audio::AudioBufferToBytes(preamble.get());
      if (bytes) preamble_bytes_ = std::move(*bytes);
    }
  }
  main_audio_flac_encoder_ = std::make_unique<FlacEncoder>();
  // Until the first response, silence is counted from construction. The clock is checked for null
  // only further down, hence the condition.
  if (clock_) last_data_time_us_ = clock_->NowTicks().ToInternalValue();

  CHECK(config_.is_valid) << "config_.is_valid";
  CHECK(delegate_) << "delegate_";
  CHECK(transport_factory_) << "transport_factory_";
  CHECK(clock_) << "clock_";

  // Must exist before Start, which may run CheckDataTimeout and so ask it for is_done.
  response_handler_ = std::make_unique<ResponseHandler>(delegate_);
  Start();
}

// Turns CloseIfDone tasks still in the queue into no-ops. Destruction does not go through
// CloseTransport, so it asks for no closed notification.
SonderClient::~SonderClient() {
  weak_factory_.InvalidateWeakPtrs();
}

void SonderClient::Start() {
  CHECK(!transport_) << "!transport_";
  const std::string token = config_.access_tokens.empty() ? "" : config_.access_tokens.front();
  transport_ = transport_factory_->Create(this, config_.sonder_grpc_server_uri, token);
  transport_->Start();
  LOG(INFO) << "SonderClient has started";
  if (!config_.owner_watches_data_timeout) CheckDataTimeout();
  if (config_.should_merge_header_and_first_request) {
    LOG(INFO) << "Skipped sending Sonder header in its own request because "
              << "should_merge_header_and_first_request = true";
    return;
  }
  SendHeader(sonder::SonderRequest());
}

void SonderClient::SendHeader(const sonder::SonderRequest& base_request) {
  if (!transport_) {
    LOG(ERROR) << "Header not sent, because transport_ is null";
    return;
  }
  // Works on a copy, so the header fields join whatever the base request carries: nothing when
  // Start calls, the caller's first request in merged mode.
  sonder::SonderRequest request = base_request;
  HeaderBuilder(config_, !preamble_bytes_.empty(), !transport_->IsPlaintext()).Build(&request);
  // Set before Send, because a request made from within that call would otherwise get a second
  // header.
  header_sent_ = true;
  transport_->Send(request);
}

void SonderClient::SendRequest(const sonder::SonderRequest& request) {
  if (!transport_) {
    LOG(ERROR) << "request not sent, because transport_ is null";
    return;
  }
  if (header_sent_) {
    transport_->Send(request);
    return;
  }
  SendHeader(request);
}

std::unique_ptr<AudioBuffer> SonderClient::KeepFirstChannelIfMono(
    std::unique_ptr<AudioBuffer> buffer) const {
  // Converts only if the configuration asks for one channel and the buffer has another count; a
  // null buffer passes through. From a stereo buffer of 160 frames, index 0 keeps the 160 samples
  // of the first channel, with format, rate and timestamp unchanged.
  if (config_.num_channels != 1 || !buffer || buffer->channel_count() == 1) return buffer;
  return AudioBuffer::CreateConverted(buffer->sample_format(), buffer->sample_format(),
                                      buffer->channel_count(), {0}, buffer->sample_rate(),
                                      buffer->frame_count(), buffer->channels(),
                                      buffer->timestamp());
}

void SonderClient::SendAudioBuffer(std::unique_ptr<AudioBuffer> audio_buffer) {
  if (end_of_audio_ || !audio_buffer) return;
  audio_buffer = KeepFirstChannelIfMono(std::move(audio_buffer));
  std::vector<uint8_t> bytes;
  if (config_.flac_encoding_enabled) {
    const FlacEncoder::WriteCallback callback = [&bytes](const uint8_t* data, size_t size) {
      return WriteBytes(&bytes, data, size);
    };
    CHECK(main_audio_flac_encoder_->Encode(std::move(audio_buffer), callback))
        << "main_audio_flac_encoder_->Encode(std::move(audio_buffer), callback) "
        << main_audio_flac_encoder_->GetStateString();
  } else {
    std::unique_ptr<std::vector<uint8_t>> raw = speech::audio::AudioBufferToBytes(audio_buffer.get());
    if (raw) bytes = std::move(*raw);
  }
  // Called even when bytes is empty, for instance when the encoder has written nothing yet: this
  // still creates the producer and sends what it has ready.
  SendAudioBytes(bytes.data(), static_cast<int>(bytes.size()));
}

void SonderClient::SendAudioData(std::unique_ptr<std::string> data) {
  if (!data) return;
  SendAudioBytes(reinterpret_cast<const uint8_t*>(data->data()), static_cast<int>(data->size()));
}

void SonderClient::SendAudioBytes(const uint8_t* data, int size) {
  if (end_of_audio_ || ended_ || !transport_) return;
  // Created on demand, so without any audio call there is no producer and the preamble is not
  // sent.
  if (!audio_request_producer_) {
    audio_request_producer_ =
        std::make_unique<AudioRequestProducer>(config_, preamble_bytes_, clock_);
  }
  if (data && size > 0) audio_request_producer_->AddBytes(data, static_cast<size_t>(size));
  // One request object serves all rounds, and clearing it after each keeps the fields of one
  // packet out of the next. What the producer does not give out now waits for a later call or for
  // Flush in SetEndOfAudio.
  sonder::SonderRequest request;
  // Sending may end the exchange synchronously, so the producer is checked on every
  // round.
  while (audio_request_producer_ && audio_request_producer_->GetNextRequest(&request)) {
    SendRequest(request);
    request.Clear();
  }
}

void SonderClient::SetEndOfAudio() {
  if (end_of_audio_) return;
  if (config_.flac_encoding_enabled) {
    CHECK(main_audio_flac_encoder_) << "main_audio_flac_encoder_"
                                    << "Flac encoder is already reset. "
                                    << "Service used: " << config_.service_name;
    std::vector<uint8_t> bytes;
    CHECK(main_audio_flac_encoder_->Finish(
        [&bytes](const uint8_t* data, size_t size) { return WriteBytes(&bytes, data, size); }))
        << "main_audio_flac_encoder_->Finish( base::BindRepeating(&WriteBytes, &bytes)) "
        << main_audio_flac_encoder_->GetStateString();
    // Must come before end_of_audio_ is set, since SendAudioBytes drops everything after that. It
    // also creates the producer if there was none, so the encoder's last bytes can still go
    // through the flush below.
    SendAudioBytes(bytes.data(), static_cast<int>(bytes.size()));
    main_audio_flac_encoder_.reset();
  }
  if (audio_request_producer_) {
    LOG(INFO) << "Stopping Sonder requests on end of speech";
    sonder::SonderRequest request;
    if (audio_request_producer_->Flush(&request)) SendRequest(request);
    end_of_audio_ = true;
    audio_request_producer_.reset();
  } else {
    // There is no producer because no audio was sent or the transport is closed. Only the flag
    // changes, and no request goes out.
    end_of_audio_ = true;
  }
}

bool SonderClient::IsEndOfAudio() { return end_of_audio_; }

void SonderClient::SendRawAudioLogs(std::unique_ptr<RawAudioLogs> raw_audio_logs) {
  // Raw logs have to be sent before SendEndOfData, which sets ended_; later ones are dropped
  // without a log line.
  if (ended_ || !transport_) return;
  RawLogRequestProducer producer(config_, std::move(raw_audio_logs));
  sonder::SonderRequest request;
  while (producer.GetNextRequest(&request)) {
    SendRequest(request);
    request.Clear();
  }
}

void SonderClient::SendEndOfData() {
  // Only logs. With an open transport the call goes on, and SendRequest merges the header into the
  // end-of-data request.
  if (config_.should_merge_header_and_first_request && !header_sent_) {
    LOG(ERROR) << "Ending client prior to sending the header";
  }
  if (ended_ || !transport_) return;
  // Set first, so audio, raw logs and a second end mark are refused from here on. The transport
  // stays open for the responses still to come.
  ended_ = true;
  sonder::SonderRequest request;
  request.set_end_of_data(true);
  SendRequest(request);
}

void SonderClient::SendSonderRequest(const sonder::SonderRequest& request) {
  SendRequest(request);
}

void SonderClient::SendEnrollmentFetcherRequest() {
  const EnrollmentFetchParams& params = config_.enrollment_fetch;
  sonder::SonderRequest request;
  sonder::EnrollmentFetcherRequest* fetch =
      request.MutableExtension(sonder::enrollment_fetcher_request);
  if (!params.user_id.empty()) fetch->set_request_text(params.user_id);
  fetch->set_flag_5(params.fetch_flag);
  for (int32_t id : params.ids) fetch->add_extra_6(id);
  for (const std::string& name : params.first_names) fetch->add_known_utt_ids(name);
  for (const std::string& name : params.second_names) fetch->add_known_instance_ids(name);
  if (!params.detail.empty()) fetch->set_enrollment_marker(params.detail);
  fetch->set_language_code(config_.locale.empty() ? "en-US" : config_.locale);
  fetch->mutable_surface_type()->set_type(
      vocari::api::core_types::SurfaceType::SURFACE_TYPE_6);
  // The kind is checked before it is cast to the enum. An unknown one is left unset, and the rest
  // of the request is still sent.
  if (sonder::EnrollmentKind_IsValid(params.kind)) {
    fetch->set_enrollment_kind(static_cast<sonder::EnrollmentKind>(params.kind));
  } else {
    LOG(WARNING) << "Enrollment fetch kind " << params.kind << " is not known; not sent";
  }
  SendRequest(request);
}

void SonderClient::SendExplicitAutomationRequest(
    const display::ExplicitAutomationRequest& automation) {
  sonder::SonderRequest request;
  request.MutableExtension(sonder::explicit_automation_request)->CopyFrom(automation);
  SendRequest(request);
}

void SonderClient::SendTtsServiceRequest(const sonder::TtsServiceRequest& tts) {
  sonder::SonderRequest request;
  request.MutableExtension(sonder::tts_service_request)->CopyFrom(tts);
  SendRequest(request);
}

void SonderClient::SendUpdateSettingsUiRequest(bool value) {
  sonder::SonderRequest request;
  // The chain creates each nested message and adds one list entry. The pointer refers into
  // request, so it must not outlive it.
  vocari::ui::VocariDeviceSettingsUpdate* update =
      request.MutableExtension(vocari::ui::update_settings_ui_request)
          ->mutable_update()
          ->mutable_field_6()
          ->add_field_1();
  update->set_field_1(config_.identifier_string);
  // mutable_field_2 makes the nested message present even when value is false.
  update->mutable_field_2()->set_field_7(value);
  SendRequest(request);
}

void SonderClient::Cancel() {
  LOG(INFO) << "SonderClient has been canceled";
  // Stop comes first, so anything the transport reports while it is being closed meets a handler
  // that is already done.
  response_handler_->Stop();
  CloseTransport();
}

bool SonderClient::HasDataTimedOut() {
  if (!transport_) return false;
  return DataTimeoutDueUs() <= clock_->NowTicks().ToInternalValue();
}

int64_t SonderClient::DataTimeoutDueUs() const {
  // With the last data at 5,000,000 us and a time-out of 20,000 ms, the result is 25,000,000 us. A
  // huge time-out sticks at the int64 maximum instead of wrapping to a past time, which would end
  // the exchange at once.
  return SaturatingAdd(last_data_time_us_, SaturatingMul(config_.no_data_timeout_ms, 1000));
}

void SonderClient::CheckDataTimeout() {
  if (!transport_ || response_handler_->is_done()) return;
  const int64_t now = clock_->NowTicks().ToInternalValue();
  const int64_t due = DataTimeoutDueUs();
  // With a 20 s time-out and a response 15 s after the start, the timer fires at 20 s, finds the
  // due time moved to 35 s and starts again for 15 s. Reaching the due time exactly counts as
  // expired. The unretained pointer holds because the timer is a member and drops its task when
  // destroyed.
  if (now < due) {
    // Responses only move the last data time; the timer is started again only here.
    data_timeout_timer_.Start(
        FROM_HERE, base::Microseconds(due - now),
        base::BindOnce(&SonderClient::CheckDataTimeout, base::Unretained(this)));
    return;
  }
  LOG(ERROR) << "No data from the speech service for " << config_.no_data_timeout_ms
             << " ms; ending the exchange";
  HandleCommunicationError("DEADLINE_EXCEEDED", "No data from Sonder");
}

void SonderClient::OnConnectionUp() {
  if (response_handler_->is_done()) return;
  task_runner_->PostTask(FROM_HERE, base::BindOnce(&Delegate::OnConnectionUp, delegate_));
}

void SonderClient::OnConnectionRetry() {
  if (response_handler_->is_done()) return;
  task_runner_->PostTask(FROM_HERE, base::BindOnce(&Delegate::OnConnectionRetry, delegate_));
}

void SonderClient::HandleResponse(const sonder::SonderResponse& response) {
  // Refreshed whatever the response contains, so even a heartbeat counts as a sign of life.
  last_data_time_us_ = clock_->NowTicks().ToInternalValue();
  response_handler_->HandleResponse(response);
  // Closing destroys the transport, which is the caller here, so it is left to a posted task. That
  // task also queues behind the callbacks the handler has just posted, so the closed notification
  // comes after them. The weak pointer covers a client destroyed in between.
  task_runner_->PostTask(FROM_HERE,
                         base::BindOnce(&SonderClient::CloseIfDone, weak_factory_.GetWeakPtr()));
}

void SonderClient::HandleCommunicationError(const std::string& error_code,
                                            const std::string& message) {
  response_handler_->HandleCommunicationError(error_code, message);
  task_runner_->PostTask(FROM_HERE,
                         base::BindOnce(&SonderClient::CloseIfDone, weak_factory_.GetWeakPtr()));
}

void SonderClient::CloseIfDone() {
  if (!response_handler_->is_done()) return;
  CloseTransport();
}

void SonderClient::CloseTransport() {
  data_timeout_timer_.Stop();
  audio_request_producer_.reset();
  if (transport_) {
    // reset clears the pointer before it deletes the object, so calls back into the client during
    // destruction already see a null transport_. The condition above keeps repeated calls from
    // notifying again.
    transport_.reset();
    response_handler_->NotifyOnConnectionClosed();
  }
}

}  // namespace vocari
