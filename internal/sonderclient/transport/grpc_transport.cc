#include "internal/sonderclient/transport/grpc_transport.h"

#include <chrono>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/strings/stringprintf.h"
#include "internal/net/certificates/cert_reader.h"
#include "internal/sonderclient/proto/sonder.pb.h"

namespace vocari {

namespace {

using orvane::internal::speech::SerializedSonderRequest;
using orvane::internal::speech::SerializedSonderResponse;

std::shared_ptr<grpc::ChannelCredentials> MakeTlsCredentials() {
  grpc::SslCredentialsOptions options;
  // No client key or certificate chain; the peer and its name are verified
  // against these roots.
  options.pem_root_certs = vocari_client::net::GetTrustedGrpcRootCertificatesPem();
  return grpc::SslCredentials(options);
}

}  // namespace

const char* GrpcStatusName(int code) {
  static const char* const kNames[] = {
      "?",          "CANCELLED",       "UNKNOWN",           "INVALID_ARGUMENT",
      "DEADLINE_EXCEEDED", "NOT_FOUND", "ALREADY_EXISTS",   "PERMISSION_DENIED",
      "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED", "OUT_OF_RANGE",
      "UNIMPLEMENTED", "INTERNAL",     "UNAVAILABLE",       "DATA_LOSS",
      "UNAUTHENTICATED",
  };
  if (code < 1 || code >= static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) return "?";
  return kNames[code];
}

bool IsLoopbackTarget(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) return false;
  for (size_t i = colon + 1; i < address.size(); ++i) {
    if (address[i] < '0' || address[i] > '9') return false;
  }
  const std::string host = address.substr(0, colon);
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 as a dotted quad.
  if (host.rfind("127.", 0) != 0) return false;
  int dots = 0;
  int digits = 0;
  for (char c : host) {
    if (c == '.') {
      if (digits == 0) return false;
      ++dots;
      digits = 0;
    } else if (c >= '0' && c <= '9' && digits < 3) {
      ++digits;
    } else {
      return false;
    }
  }
  return dots == 3 && digits > 0;
}

SonderChannel CreateSonderChannel(const std::string& address, const SonderChannelConfig& config) {
  grpc::ChannelArguments arguments;
  arguments.SetMaxReceiveMessageSize(config.settings.max_receive_message_bytes);
  // Each exchange has its own connection, closed with its transport.
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  SonderChannel result;
  result.secure = !(address == config.settings.plaintext_test_target && IsLoopbackTarget(address));
  result.channel = grpc::CreateCustomChannel(
      address, result.secure ? config.tls_credentials : grpc::InsecureChannelCredentials(),
      arguments);
  return result;
}

GrpcTransport::GrpcTransport(StreamHandler* stream_handler, const std::string& server_address,
                             const std::string& access_token, const SonderChannelConfig& config)
    : Transport(stream_handler),
      access_token_(access_token),
      connect_deadline_(config.settings.connect_deadline),
      channel_(CreateSonderChannel(server_address, config)),
      stub_(orvane::internal::speech::SonderAllgate::NewStub(channel_.channel)),
      context_(std::make_shared<grpc::ClientContext>()),
      network_thread_("gRPCNetworkThread") {
  context_->set_wait_for_ready(true);
  weak_this_ = weak_factory_.GetWeakPtr();
}

GrpcTransport::~GrpcTransport() {
  CHECK(CalledOnUserThread());
  // From here on the handler is never called. Cancelling first lets a read that
  // the service would keep blocked return, so the join below cannot hang.
  destroying_ = true;
  closed_ = true;
  context_->TryCancel();
  network_thread_.Stop();
  FinishStream();
  stub_.reset();
  context_.reset();
  channel_.channel.reset();
}

void GrpcTransport::DoStart() {
  CHECK(CalledOnUserThread());
  if (channel_.secure) {
    if (!access_token_.empty()) {
      context_->set_credentials(grpc::AccessTokenCredentials(access_token_));
    }
  } else {
    VLOG(1) << "Plaintext test target: the call carries no access token";
  }

  // Wait-for-ready alone would block this thread for as long as the service is
  // unreachable, through gRPC's reconnect back-off. The open is bounded by the connect
  // deadline, and a connection attempt that fails (refused, reset, a failed
  // handshake) ends it at once: the channel is this exchange's own, so its first
  // failure is this service's answer, and the turn hears it without waiting.
  const auto deadline = std::chrono::system_clock::now() +
                        std::chrono::microseconds(connect_deadline_.InMicroseconds());
  grpc_connectivity_state state = channel_.channel->GetState(/*try_to_connect=*/true);
  while (state != GRPC_CHANNEL_READY && state != GRPC_CHANNEL_TRANSIENT_FAILURE &&
         state != GRPC_CHANNEL_SHUTDOWN) {
    if (!channel_.channel->WaitForStateChange(state, deadline)) break;
    state = channel_.channel->GetState(/*try_to_connect=*/true);
  }
  if (state != GRPC_CHANNEL_READY) {
    closed_ = true;
    const bool refused =
        state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN;
    const std::string message =
        refused ? std::string("Could not connect to the speech service")
                : base::StringPrintf("Could not connect to the speech service within %lld ms",
                                     static_cast<long long>(connect_deadline_.InMilliseconds()));
    LOG(ERROR) << message;
    const grpc::StatusCode code =
        refused ? grpc::StatusCode::UNAVAILABLE : grpc::StatusCode::DEADLINE_EXCEEDED;
    user_task_runner()->PostTask(FROM_HERE,
                                 base::BindOnce(&GrpcTransport::HandleGrpcError, weak_this_,
                                                static_cast<int>(code), message));
    return;
  }

  stream_ = std::shared_ptr<Stream>(stub_->Vocari(context_.get()));
  CHECK(network_thread_.Start());
  read_loop_started_ = true;
  OnConnectionUp();
  network_thread_.task_runner()->PostTask(
      FROM_HERE, base::BindOnce(&GrpcTransport::RunReadLoop, base::Unretained(this)));
}

void GrpcTransport::RunReadLoop() {
  SerializedSonderResponse wrapped;
  while (stream_->Read(&wrapped)) {
    if (closed_) continue;
    speech::sonder::SonderResponse response;
    if (!response.ParseFromString(wrapped.serialized_response())) {
      // The exchange ends here: cancelling lets a later Finish return at once, and
      // this error, not the cancellation, is what the handler hears.
      local_error_ = true;
      context_->TryCancel();
      user_task_runner()->PostTask(
          FROM_HERE, base::BindOnce(&GrpcTransport::HandleGrpcError, weak_this_,
                                    static_cast<int>(grpc::StatusCode::INVALID_ARGUMENT),
                                    std::string("Failed to deserialize response.")));
      break;
    }
    user_task_runner()->PostTask(
        FROM_HERE, base::BindOnce(&GrpcTransport::OnReadResponse, weak_this_, std::move(response)));
  }
  reading_ended_ = true;
  LOG(INFO) << "Client closed downstream.";
  closed_ = true;
  // Collect the final status now: waiting for the next send would leave a caller
  // that has nothing more to send without an answer. Posted before the signal, so
  // a waiter that saw the loop end finds the task queued.
  user_task_runner()->PostTask(FROM_HERE,
                               base::BindOnce(&GrpcTransport::FinishStream, weak_this_));
  read_loop_done_.Signal();
}

bool GrpcTransport::WaitForDownstreamClosedForTesting(base::TimeDelta timeout) {
  return read_loop_done_.TimedWait(timeout);
}

void GrpcTransport::OnReadResponse(const speech::sonder::SonderResponse& response) {
  CHECK(CalledOnUserThread());
  OnConnectionUp();
  OnResponse(response);
}

void GrpcTransport::DoSend(const speech::sonder::SonderRequest& request, bool is_first,
                           bool is_last) {
  CHECK(CalledOnUserThread());
  if (closed_ || !stream_) {
    FinishStream();
    return;
  }
  SerializedSonderRequest wrapped;
  if (!request.SerializeToString(wrapped.mutable_serialized_request())) {
    HandleGrpcError(static_cast<int>(grpc::StatusCode::INVALID_ARGUMENT),
                    "Failed to serialize request.");
    return;
  }
  // The result is not examined: a failed write shows as the call's final status.
  stream_->Write(wrapped);
  // The write side stays open; the service learns the end of audio from the
  // request's end-of-data flag.
  if (is_last) LOG(INFO) << "Client closed upstream.";
}

void GrpcTransport::FinishStream() {
  CHECK(CalledOnUserThread());
  if (!stream_) return;
  // Finish must not run beside the reader: make sure the read loop is over. A loop
  // that has stopped reading already holds the call's status, which a cancel would
  // turn into CANCELLED; only one still reading is cancelled.
  if (read_loop_started_ && !read_loop_done_.IsSignaled()) {
    if (!reading_ended_) context_->TryCancel();
    read_loop_done_.Wait();
  }
  stream_->WritesDone();
  const grpc::Status status = stream_->Finish();
  stream_.reset();
  if (!status.ok() && !local_error_ && !error_reported_) {
    HandleGrpcError(static_cast<int>(status.error_code()), status.error_message());
  }
}

void GrpcTransport::HandleGrpcError(int code, const std::string& message) {
  CHECK(CalledOnUserThread());
  closed_ = true;
  context_->TryCancel();
  if (destroying_ || error_reported_) return;
  error_reported_ = true;
  OnHttpError(GrpcStatusName(code), message);
}

GrpcTransportFactory::GrpcTransportFactory(const GrpcTransportSettings& settings) {
  config_.settings = settings;
  if (!settings.plaintext_test_target.empty() && !IsLoopbackTarget(settings.plaintext_test_target)) {
    LOG(ERROR) << "Ignoring a plaintext target that is not a loopback address";
    config_.settings.plaintext_test_target.clear();
  }
  config_.tls_credentials = MakeTlsCredentials();
}

GrpcTransportFactory::~GrpcTransportFactory() = default;

std::unique_ptr<Transport> GrpcTransportFactory::Create(Transport::StreamHandler* stream_handler,
                                                        const std::string& server_address,
                                                        const std::string& access_token) {
  return std::make_unique<GrpcTransport>(stream_handler, server_address, access_token, config_);
}

std::unique_ptr<TransportFactory> CreateGrpcTransportFactory() {
  return std::make_unique<GrpcTransportFactory>();
}

std::unique_ptr<TransportFactory> CreateGrpcTransportFactory(
    const GrpcTransportSettings& settings) {
  return std::make_unique<GrpcTransportFactory>(settings);
}

}  // namespace vocari
