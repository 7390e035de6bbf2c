#include "internal/sonderclient/transport/grpc_transport.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "absl/synchronization/mutex.h"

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

// The TLS credentials of every factory alive in the process, as long as the trusted
// roots stay the same. Each credentials object keeps its own copy of the roots' text
// (some 230 KB), and the speech processor, the activity manager and the user-info
// manager each make a factory: one copy serves them all. The last factory to go
// takes the credentials with it.
std::shared_ptr<grpc::ChannelCredentials> SharedTlsCredentials() {
  static std::mutex* lock = new std::mutex;
  static std::weak_ptr<grpc::ChannelCredentials>* shared =
      new std::weak_ptr<grpc::ChannelCredentials>;
  static size_t shared_version = 0;
  std::lock_guard<std::mutex> hold(*lock);
  const size_t version = vocari_client::net::TrustedRootsVersion();
  std::shared_ptr<grpc::ChannelCredentials> credentials = shared->lock();
  if (credentials && shared_version == version) return credentials;
  grpc::SslCredentialsOptions options;
  // No client key or certificate chain; the peer and its name are verified
  // against these roots.
  options.pem_root_certs = vocari_client::net::GetTrustedGrpcRootCertificatesPem();
  credentials = grpc::SslCredentials(options);
  *shared = credentials;
  shared_version = version;
  return credentials;
}

// gRPC's locks are abseil mutexes, and an abseil built without NDEBUG (Debian's is)
// checks every lock taken while another is held against a process-wide graph of
// lock order. That graph is a debugging aid that never gives its memory back, and
// each exchange's channel, call and threads make and drop mutexes by the hundreds: it
// grew by 0.8 MB over 2,000 spoken turns, still some 280 bytes a turn after the
// first 200, with no end in sight (measured; with it off, 44 KiB, and the same CPU
// time). This component is the only one that brings gRPC in, so it turns the check
// off, once, before its first channel (the setting is process-wide).
void TurnOffLockOrderChecks() {
  static std::once_flag once;
  std::call_once(once, [] {
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  });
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
  // Pings find a connection that died silently; they go out also while nothing is
  // sent (the service may be thinking, or not reading), which is when they matter.
  arguments.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS,
                   static_cast<int>(config.settings.keepalive_time.InMilliseconds()));
  arguments.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS,
                   static_cast<int>(config.settings.keepalive_timeout.InMilliseconds()));
  arguments.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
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
      max_queued_request_bytes_(config.settings.max_queued_request_bytes),
      max_unhandled_responses_(std::max(1, config.settings.max_unhandled_responses)),
      channel_(CreateSonderChannel(server_address, config)),
      stub_(orvane::internal::speech::SonderAllgate::NewStub(channel_.channel)),
      context_(std::make_shared<grpc::ClientContext>()),
      network_thread_("gRPCNetworkThread"),
      write_thread_("gRPCWriteThread") {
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
  WakeReader();
  network_thread_.Stop();
  FinishStream();
  StopWriter();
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

  // The user thread serves every other exchange and activity of the process, so the
  // open never waits on it: the write thread opens the call ahead of every write, and
  // the network thread bounds that open by the connect deadline before it reads.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::microseconds(connect_deadline_.InMicroseconds());
  CHECK(network_thread_.Start());
  CHECK(write_thread_.Start());
  started_ = true;
  write_thread_.task_runner()->PostTask(
      FROM_HERE, base::BindOnce(&GrpcTransport::OpenStream, base::Unretained(this)));
  network_thread_.task_runner()->PostTask(
      FROM_HERE, base::BindOnce(&GrpcTransport::BoundOpenThenRead, base::Unretained(this),
                                deadline));
}

// Write thread. Wait-for-ready alone would wait for as long as the service is
// unreachable, through gRPC's reconnect back-off. A connection attempt that fails
// (refused, reset, a failed handshake) ends the open at once: the channel is this
// exchange's own, so its first failure is this service's answer, and the caller hears
// it without waiting. Otherwise the open lasts until the channel is ready and the call
// is made, or until the network thread's deadline (or the user) closes the transport:
// the channel's state is watched in short rounds so that a close is seen soon, and a
// close cancels a call still being made.
void GrpcTransport::OpenStream() {
  grpc_connectivity_state state = channel_.channel->GetState(/*try_to_connect=*/true);
  while (state != GRPC_CHANNEL_READY && state != GRPC_CHANNEL_TRANSIENT_FAILURE &&
         state != GRPC_CHANNEL_SHUTDOWN && !closed_) {
    const auto round_end = std::chrono::system_clock::now() + std::chrono::milliseconds(50);
    if (channel_.channel->WaitForStateChange(state, round_end)) {
      state = channel_.channel->GetState(/*try_to_connect=*/true);
    }
  }
  bool opened = false;
  if (state == GRPC_CHANNEL_READY && !closed_) {
    // Made even when a close comes meanwhile: the close cancels it, its reads and
    // writes then fail at once, and its status is collected as any other.
    stream_ = std::shared_ptr<Stream>(stub_->Vocari(context_.get()));
    opened = true;
  } else if (state != GRPC_CHANNEL_READY && !closed_.exchange(true)) {
    const std::string message = "Could not connect to the speech service";
    LOG(ERROR) << message;
    user_task_runner()->PostTask(
        FROM_HERE, base::BindOnce(&GrpcTransport::HandleGrpcError, weak_this_,
                                  static_cast<int>(grpc::StatusCode::UNAVAILABLE), message));
  }
  // Posted before the reader may start, so the handler hears of the open before
  // any response or failure that the reader posts.
  if (opened && !closed_) {
    user_task_runner()->PostTask(FROM_HERE,
                                 base::BindOnce(&GrpcTransport::OnStreamOpened, weak_this_));
  }
  std::lock_guard<std::mutex> hold(read_lock_);
  open_done_ = true;
  stream_opened_ = opened;
  read_room_.notify_all();
}

void GrpcTransport::OnStreamOpened() {
  CHECK(CalledOnUserThread());
  // A failure reported meanwhile (the deadline passed as the call was made, the
  // requests overflowed) has ended the exchange for the handler.
  if (!error_reported_) OnConnectionUp();
}

// Network thread.
void GrpcTransport::BoundOpenThenRead(std::chrono::steady_clock::time_point deadline) {
  bool opened = false;
  bool in_time = true;
  {
    std::unique_lock<std::mutex> hold(read_lock_);
    in_time = read_room_.wait_until(hold, deadline, [this] { return open_done_ || closed_; });
    opened = open_done_ && stream_opened_;
  }
  if (!in_time && !closed_.exchange(true)) {
    // The open (connecting, or making the call) took too long: cancelling ends a call
    // still being made, and the write thread sees the close within a round.
    context_->TryCancel();
    const std::string message =
        base::StringPrintf("Could not connect to the speech service within %lld ms",
                           static_cast<long long>(connect_deadline_.InMilliseconds()));
    LOG(ERROR) << message;
    user_task_runner()->PostTask(
        FROM_HERE, base::BindOnce(&GrpcTransport::HandleGrpcError, weak_this_,
                                  static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED), message));
  }
  if (in_time && opened && !closed_) RunReadLoop();
  read_loop_done_.Signal();
}

void GrpcTransport::RunReadLoop() {
  SerializedSonderResponse wrapped;
  for (;;) {
    // The next message is read only when the user thread has room for it; until
    // then gRPC's flow control holds the service back.
    WaitForRoomToRead();
    if (!stream_->Read(&wrapped)) break;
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
    {
      std::lock_guard<std::mutex> hold(read_lock_);
      ++unhandled_responses_;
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
}

void GrpcTransport::WaitForRoomToRead() {
  std::unique_lock<std::mutex> hold(read_lock_);
  read_room_.wait(hold,
                  [this] { return unhandled_responses_ < max_unhandled_responses_ || closed_; });
}

void GrpcTransport::WakeReader() {
  // Under the lock, so a reader between its check and its wait still hears it.
  std::lock_guard<std::mutex> hold(read_lock_);
  read_room_.notify_all();
}

bool GrpcTransport::WaitForDownstreamClosedForTesting(base::TimeDelta timeout) {
  return read_loop_done_.TimedWait(timeout);
}

void GrpcTransport::OnReadResponse(const speech::sonder::SonderResponse& response) {
  CHECK(CalledOnUserThread());
  {
    std::lock_guard<std::mutex> hold(read_lock_);
    --unhandled_responses_;
    read_room_.notify_all();
  }
  OnConnectionUp();
  OnResponse(response);
}

void GrpcTransport::DoSend(const speech::sonder::SonderRequest& request, bool is_first,
                           bool is_last) {
  CHECK(CalledOnUserThread());
  // Before the open is over the request waits on the write thread behind it.
  if (closed_ || !started_) {
    FinishStream();
    return;
  }
  auto wrapped = std::make_unique<SerializedSonderRequest>();
  if (!request.SerializeToString(wrapped->mutable_serialized_request())) {
    HandleGrpcError(static_cast<int>(grpc::StatusCode::INVALID_ARGUMENT),
                    "Failed to serialize request.");
    return;
  }
  const size_t size = wrapped->ByteSizeLong();
  const size_t queued = queued_request_bytes_;
  if (queued > 0 && queued + size > max_queued_request_bytes_) {
    LOG(ERROR) << "The speech service has stopped reading: " << queued
               << " bytes of requests wait to be written";
    HandleGrpcError(static_cast<int>(grpc::StatusCode::UNAVAILABLE),
                    "The speech service stopped reading requests.");
    return;
  }
  queued_request_bytes_ += size;
  write_thread_.task_runner()->PostTask(
      FROM_HERE, base::BindOnce(&GrpcTransport::WriteRequest, base::Unretained(this),
                                std::move(wrapped), size));
  // The write side stays open; the service learns the end of audio from the
  // request's end-of-data flag.
  if (is_last) LOG(INFO) << "Client closed upstream.";
}

// Bound to the transport without a weak pointer, as the read loop is: destruction
// joins this thread before the transport's memory goes.
void GrpcTransport::WriteRequest(std::unique_ptr<SerializedSonderRequest> wrapped, size_t size) {
  // Once the call has ended every write fails at once, and a cancel ends one that
  // waits for the service's flow-control window. The result is not reported: a
  // failed write shows as the call's final status. A failed open leaves no stream.
  if (!closed_ && !write_failed_ && stream_ && !stream_->Write(*wrapped)) write_failed_ = true;
  queued_request_bytes_ -= size;
}

void GrpcTransport::StopWriter() { write_thread_.Stop(); }

void GrpcTransport::FinishStream() {
  CHECK(CalledOnUserThread());
  if (!started_ || finished_) return;
  // Finish must not run beside the reader: make sure the open and the read loop are
  // over. A loop that has stopped reading already holds the call's status, which a
  // cancel would turn into CANCELLED; an open still under way, or a loop still
  // reading, is cancelled.
  closed_ = true;
  if (!reading_ended_) context_->TryCancel();
  WakeReader();
  read_loop_done_.Wait();
  // Nor beside the writer, which also runs the open: a call that has ended fails
  // every queued write at once.
  StopWriter();
  finished_ = true;
  if (!stream_) return;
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
  WakeReader();
  if (destroying_ || error_reported_) return;
  error_reported_ = true;
  OnHttpError(GrpcStatusName(code), message);
}

GrpcTransportFactory::GrpcTransportFactory(const GrpcTransportSettings& settings) {
  TurnOffLockOrderChecks();
  config_.settings = settings;
  if (!settings.plaintext_test_target.empty() && !IsLoopbackTarget(settings.plaintext_test_target)) {
    LOG(ERROR) << "Ignoring a plaintext target that is not a loopback address";
    config_.settings.plaintext_test_target.clear();
  }
  config_.tls_credentials = SharedTlsCredentials();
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
