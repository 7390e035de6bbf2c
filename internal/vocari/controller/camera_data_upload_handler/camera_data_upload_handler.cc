/*
 * Sends one recorded clip to the speech service through a SonderClient and turns the client's many
 * callbacks into a single true or false for the host. Each operation first moves itself to the
 * handler's sequence, then acts on the client, so the handler needs no locks. CreateSonderClient
 * builds the configuration and the client, and the other sending operations pass bytes, end marks
 * or requests straight to it. The outcome comes back through UploadSessionDelegate, whose Report
 * cuts the client off before it runs the host's callback.
 */
#include "internal/vocari/controller/camera_data_upload_handler/camera_data_upload_handler.h"

#include <utility>

#include "base/bind.h"
#include "base/guid.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/sequenced_task_runner.h"
#include "contrib/platform/audio/audio_input_types.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/sonder_client.h"
#include "internal/sonderclient/sonder_client_config.h"
#include "internal/sonderclient/transport/http_transport.h"
#include "speech/audio/base/audio_buffer.h"

namespace vocari_client {

// Receives the upload client's callbacks on the handler's thread and reports the
// first terminal outcome to the host, once.
class CameraDataUploadHandler::UploadSessionDelegate : public vocari::SonderClient::Delegate {
 public:
  UploadSessionDelegate(base::scoped_refptr<base::SequencedTaskRunner> task_runner,
                        base::OnceCallback<void(bool)> result)
      : task_runner_(std::move(task_runner)), result_(std::move(result)) {}

  // Used only in log lines; empty until CreateSonderClient sets it.
  void set_upload_id(const std::string& upload_id) { upload_id_ = upload_id; }
  // The client holds the delegate only through this pointer, so Report can silence the client
  // without destroying it.
  base::WeakPtr<vocari::SonderClient::Delegate> GetWeakPtr() {
    return weak_factory_.GetWeakPtr();
  }

  // Connection progress and recognition events leave the outcome open, so these overrides do
  // nothing.
  void OnConnectionUp() override {}
  void OnConnectionRetry() override {}
  void OnSonderMessage(const speech::sonder::SonderResponse& response) override {}
  void OnSpeechStart() override {}
  void OnSpeechEnd() override {}
  void OnDeviceSelectionDecision(const speech::sonder::DeviceSelectionDecision& decision) override {
  }
  void OnFinalRecognitionResult(const vocari::RecognitionResult& result) override {}
  void OnIntermediateRecognitionResult(const vocari::RecognitionResult& result) override {}
  void OnPartialTtsResult() override {}
  // Logged but not treated as a failure: the upload goes on and its outcome stays open.
  void OnCompleteTtsResult(const vocari::TtsResult& result) override {
    LOG(WARNING) << "Received unexpected TTS result";
  }
  void OnVocariOutput(const speech::sonder::VocariOutput& output) override {
    LOG(WARNING) << "Received unexpected VocariOutput result";
  }
  // The only path that reports true.
  void OnSonderDoneSuccess() override {
    LOG(INFO) << "Video data has been uploaded successfully (" << upload_id_ << ")";
    Report(true);
  }
  // The code reaches the log only; the host learns just that the upload failed.
  void OnSonderError(int error_code) override {
    LOG(ERROR) << "Sonder error: " << error_code << " (" << upload_id_ << ")";
    Report(false);
  }
  void OnCommunicationError(const std::string& error_code, const std::string& message) override {
    LOG(ERROR) << "Communication error: " << message << ", Sonder error code= " << error_code;
    Report(false);
  }
  // A close counts as a failure only when nothing was reported before it. After a success the weak
  // pointers are already invalid, so the close that follows cannot turn true into false.
  void OnConnectionClosed() override {
    LOG(INFO) << "Sonder connection is closed. (" << upload_id_ << ")";
    Report(false);
  }

 private:
  // No further client callback reaches the delegate, whatever the outcome. The host's
  // callback runs last: it may delete the handler, and this delegate with it.
  void Report(bool success) {
    weak_factory_.InvalidateWeakPtrs();
    // Guards against a terminal callback that arrives by another way than the invalidated
    // pointers, so the host still hears once.
    if (reported_) return;
    reported_ = true;
    // Moved to a local because running it may destroy this object and its members; nothing after
    // the call may touch a member.
    base::OnceCallback<void(bool)> result = std::move(result_);
    if (result) std::move(result).Run(success);
  }

  const base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  // Emptied by the first Report; a null callback is accepted and simply not run.
  base::OnceCallback<void(bool)> result_;
  bool reported_ = false;
  std::string upload_id_;
  base::WeakPtrFactory<UploadSessionDelegate> weak_factory_{this};  // Last member.
};

// Members are initialized in declaration order, so task_runner_ is already set when the delegate
// copies it. The parameter has been moved from by then, which is why the member is passed; moving
// delegate_ above task_runner_ in the class would break this.
CameraDataUploadHandler::CameraDataUploadHandler(
    const InternalConfig& config, net::HttpConnectionFactory* http_connection_factory,
    base::OnceCallback<void(bool)> result,
    base::scoped_refptr<base::SequencedTaskRunner> task_runner)
    : config_(config),
      transport_factory_(std::make_unique<vocari::HttpTransportFactory>(http_connection_factory)),
      task_runner_(std::move(task_runner)),
      delegate_(std::make_unique<UploadSessionDelegate>(task_runner_, std::move(result))) {}

// Leaves task_runner_ null, and the operations here dereference it, so a fake has to override
// those it is asked to run.
CameraDataUploadHandler::CameraDataUploadHandler() : config_(), task_runner_() {}

CameraDataUploadHandler::~CameraDataUploadHandler() {
  // Operations still queued on the runner are bound to these pointers and turn into no-ops.
  weak_factory_.InvalidateWeakPtrs();
  // The client goes first: it borrows the transport factory and calls the delegate.
  sonder_client_.reset();
  delegate_.reset();
  transport_factory_.reset();
}

bool CameraDataUploadHandler::OnHandlerThread() const {
  return task_runner_->RunsTasksInCurrentSequence();
}

bool CameraDataUploadHandler::HasClient(const char* operation) const {
  if (sonder_client_) return true;
  LOG(WARNING) << operation << " called before CreateSonderClient; ignored";
  return false;
}

// On the handler's thread the object is gone when this returns. From another thread the deletion
// is queued behind operations that thread posted earlier, so those still run first; a second
// queued deletion is dropped with the weak pointer.
void CameraDataUploadHandler::DeleteOnThread() {
  if (!OnHandlerThread()) {
    task_runner_->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("DeleteOnThread"),
        base::BindOnce(&CameraDataUploadHandler::DeleteOnThread, weak_factory_.GetWeakPtr()));
    return;
  }
  delete this;
}

// When posted, the arguments are copied into the task, so the caller's references need to last
// only for the call.
void CameraDataUploadHandler::CreateSonderClient(
    base::TimeDelta duration, const vocari::PlatformAudioFormat& audio_format,
    const std::string& first_text, const std::string& second_text, int64_t timestamp_ms,
    const std::string& upload_id, const std::string& third_text, int32_t kind, int32_t flag) {
  if (!OnHandlerThread()) {
    task_runner_->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("CreateSonderClient"),
        base::BindOnce(&CameraDataUploadHandler::CreateSonderClient, weak_factory_.GetWeakPtr(),
                       duration, audio_format, first_text, second_text, timestamp_ms, upload_id,
                       third_text, kind, flag));
    return;
  }
  // A repeated call keeps the first client, its configuration and the upload id used in the logs.
  if (sonder_client_) return;

  vocari::SonderClientConfig config;
  config.sample_rate_hz = audio_format.sample_rate;
  config.num_channels = audio_format.num_channels;
  config.packet_duration_ms = kPacketDurationMs;
  config.max_packet_bytes = kMaxPacketBytes;
  // A fresh id for each client, separate from upload_id, which goes out as the video identifier.
  config.request_id = base::GenerateGUID();
  config.user_agent = kUserAgent;
  config.service_name = kServiceName;
  config.trigger_application_id = config_.trigger_application_id;
  // The device, client and endpoint values a conversation turn takes as well.
  config.backend_type = static_cast<int32_t>(config_.backend_type);
  config.device_info = config_.device_info;
  config.identifier_string = config_.device_id;
  config.locale = config_.locale;
  config.factory_locale = config_.factory_locale;
  config.surface_name = config_.surface_type_string;
  config.server_uri = config_.server_uri;
  // The service answers once the clip is in, which over a slow link takes long: the
  // exchange waits for it as long as its transport's downlink may stay silent.
  config.no_data_timeout_ms =
      transport_factory_->settings().downlink_stall_timeout.InMilliseconds();
  // The client hands this address to its transport factory, and uploads always go
  // over HTTP: it must be the HTTP endpoint, not the gRPC one.
  config.sonder_grpc_server_uri = config_.server_uri;
  // The caller's values; what they mean is the service's.
  config.application_id = first_text;
  // Appended even when the text is empty.
  config.experiment_ids.push_back(second_text);
  config.audio_writer_id = third_text;
  config.video_identifier = upload_id;
  // For example, a timestamp of 10000 and a duration of 2.5 s give 7500. Nothing clamps the
  // result, so a duration longer than the timestamp gives a negative start.
  config.request_trigger_relative_time_ms = timestamp_ms - duration.InMilliseconds();
  // So 8 stays 8, while 9 and -1 both become 0.
  config.request_trigger = (kind >= 1 && kind <= 8) ? kind : 0;
  // A flag of 2 is therefore false, unlike a plain conversion to bool.
  config.speaker_id_flag = flag == 1;
  // The markers of an upload.
  config.video_enabled = true;
  config.is_valid = true;
  config.enable_sonder_request_debugging = false;
  config.has_request_metadata = true;

  // Set before the client exists, so that every callback it makes can log the id.
  delegate_->set_upload_id(upload_id);
  sonder_client_ = std::make_unique<vocari::SonderClient>(
      delegate_->GetWeakPtr(), transport_factory_.get(), config, nullptr);
}

// Ownership of the bytes travels with the call. If the handler is deleted before the posted task
// runs, or no client exists, they are freed unsent.
void CameraDataUploadHandler::SendAudioData(std::unique_ptr<std::string> data) {
  if (!OnHandlerThread()) {
    task_runner_->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("SendAudioData"),
        base::BindOnce(&CameraDataUploadHandler::SendAudioData, weak_factory_.GetWeakPtr(),
                       std::move(data)));
    return;
  }
  if (!HasClient("SendAudioData")) return;
  sonder_client_->SendAudioData(std::move(data));
}

// Only passes the mark on; the client stays alive and the outcome still arrives through the
// delegate.
void CameraDataUploadHandler::SetEndOfAudio() {
  if (!OnHandlerThread()) {
    task_runner_->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("SetEndOfAudio"),
        base::BindOnce(&CameraDataUploadHandler::SetEndOfAudio, weak_factory_.GetWeakPtr()));
    return;
  }
  if (!HasClient("SetEndOfAudio")) return;
  sonder_client_->SetEndOfAudio();
}

void CameraDataUploadHandler::SendEndOfData() {
  if (!OnHandlerThread()) {
    task_runner_->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("SendEndOfData"),
        base::BindOnce(&CameraDataUploadHandler::SendEndOfData, weak_factory_.GetWeakPtr()));
    return;
  }
  if (!HasClient("SendEndOfData")) return;
  sonder_client_->SendEndOfData();
}

// The bytes are copied into the posted task and parsed on the handler's thread, after the client
// check, so nothing is parsed without a client.
void CameraDataUploadHandler::SendSonderRequest(const std::string& serialized_request) {
  if (!OnHandlerThread()) {
    task_runner_->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("SendSonderRequest"),
        base::BindOnce(&CameraDataUploadHandler::SendSonderRequest, weak_factory_.GetWeakPtr(),
                       serialized_request));
    return;
  }
  if (!HasClient("SendSonderRequest")) return;
  speech::sonder::SonderRequest request;
  // What parsed before a failure is sent as it is.
  (void)request.ParseFromString(serialized_request);
  sonder_client_->SendSonderRequest(request);
}

// Does not move to the handler's thread: a creation posted from elsewhere must have run before
// this sees it. The pointer refers into the client and is valid only while the client lives.
const vocari::SonderClientConfig* CameraDataUploadHandler::sonder_client_config_for_testing()
    const {
  return sonder_client_ ? &sonder_client_->config() : nullptr;
}

}  // namespace vocari_client
