/*
 * Runs one exchange over a pair of HTTP POST requests and turns their callbacks into decoded
 * responses or a single kind of error call. Outgoing requests are framed into a list of payloads,
 * which posted tasks upload in order. Incoming bytes pass a status check and a link check, then go
 * through the unpacker to the handler. Link ids tell the current attempt from an earlier one,
 * while the attempt counter decides both whether a retry is allowed and whether uploaded bytes are
 * still kept. Handler calls can destroy the transport, so code that continues after one checks a
 * weak pointer first.
 */
#include "internal/sonderclient/transport/http_transport.h"

#include <cctype>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/rand_util.h"
#include "base/strings/stringprintf.h"
#include "internal/net/http/http_connection.h"
#include "internal/net/http/http_response_headers.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "shared/utils/log_helpers.h"

namespace vocari {

namespace {

constexpr char kContentType[] = "application/octet-stream";
constexpr char kErrorCodeHeader[] = "x-speech-sonder-res-code";
constexpr char kMalformed[] = "Malformed Sonder response";
// Also serves as a marker: setting attempt_count_ to this value rules out a retry even when none
// has taken place.
constexpr int kMaxRetries = 1;

}  // namespace

// The array has no terminator and starts with zero bytes, so its length must come from sizeof; a
// C-string function would see an empty string.
const char kSonderStreamPreamble[10] = {'\x00', '\x00', '\xC5', '\x48', '\x23',
                                        '\x2A', '\xF5', '\xC8', '\x05', '\xFF'};

HttpTransport::HttpTransport(StreamHandler* stream_handler,
                             vocari_client::net::HttpConnectionFactory* connection_factory,
                             const std::string& server_address,
                             const HttpTransportSettings& settings)
    : Transport(stream_handler),
      connection_factory_(connection_factory),
      server_address_(server_address),
      settings_(settings),
      clock_(settings.clock ? settings.clock : base::DefaultClock::GetInstance()),
      unpacker_(settings.max_frame_bytes) {
  CHECK(connection_factory_);
}

bool HttpTransport::IsPlaintext() const {
  static const char kPlain[] = "http://";
  const size_t n = sizeof(kPlain) - 1;
  if (server_address_.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(server_address_[i])) != kPlain[i]) return false;
  }
  return true;
}

HttpTransport::~HttpTransport() {
  CHECK(CalledOnUserThread());
  // The links hold this object as their delegate, so they go before the other members are torn
  // down.
  uplink_.reset();
  downlink_.reset();
}

std::string HttpTransport::LinkUrl(const std::string& link_type, bool for_log) const {
  std::string url = server_address_ + "/" + link_type + "?";
  // The staging key goes only to the sandbox, and never into a log line.
  if (!for_log && !settings_.sandbox_host.empty() &&
      url.find(settings_.sandbox_host) != std::string::npos) {
    url += "sky=" + settings_.staging_key + "&";
  }
  return url + "pair=" + pair_id_;
}

const char* HttpTransport::LinkName(int link_id) const {
  return link_id == downlink_id_ ? "downlink" : "uplink";
}

// Also run by MaybeRetry, so it resets only what belongs to one attempt. The pending payloads,
// attempt_count_ and retained_upload_bytes_ survive; setting next_pending_index_ to 0 is what
// makes the next upload task replay the payloads from the first.
void HttpTransport::DoStart() {
  CHECK(CalledOnUserThread());
  uplink_.reset();
  downlink_.reset();
  next_pending_index_ = 0;
  response_link_id_ = -1;
  unpacker_.Reset();
  stream_broken_ = false;
  link_status_[0] = link_status_[1] = 0;
  link_ended_ok_[0] = link_ended_ok_[1] = false;

  // Two halves of 16 hex digits, random then time, zero-padded to a fixed 32 characters. A clock
  // at 1000 ms gives the second half 00000000000003e8. It must be set before CreateLink, which
  // puts it in both URLs.
  pair_id_ = base::StringPrintf(
      "%016llx%016llx", static_cast<unsigned long long>(base::RandUint64()),
      static_cast<unsigned long long>(clock_->Now().ToUnixMillis()));
  if (IsPiiLoggingEnabled()) LOG(INFO) << "Try " << attempt_count_ << " pair id: " << pair_id_;

  // Attempt 0 uses ids 0 and 1, attempt 1 uses 2 and 3. An id is thus never reused by a retry, and
  // id / 2 gives back the attempt number.
  uplink_id_ = 2 * attempt_count_;
  downlink_id_ = uplink_id_ + 1;
  uplink_ = CreateLink(uplink_id_, "up");
  downlink_ = CreateLink(downlink_id_, "down");
}

std::unique_ptr<HttpConnectionWrapper> HttpTransport::CreateLink(int id,
                                                                  const std::string& link_type) {
  auto link =
      std::make_unique<HttpConnectionWrapper>(id, this, connection_factory_, user_task_runner());
  const std::string url = LinkUrl(link_type, /*for_log=*/false);
  const std::string logged_url = LinkUrl(link_type, /*for_log=*/true);
  if (IsPiiLoggingEnabled()) LOG(INFO) << link_type << " url: " << logged_url;

  vocari_client::net::HttpConnection* connection = link->connection();
  connection->SetRequest(url, vocari_client::net::HttpConnection::POST);
  // Empty values drop the HTTP client's defaults ("Accept: */*" and
  // "Expect: 100-continue", which would stall each upload for a round trip).
  connection->AddHeader("Accept", "");
  connection->AddHeader("Expect", "");
  connection->EnablePartialResponse();
  // The status comes first, so that an error's body is never taken for frames.
  connection->EnableHeaderResponse();
  // The downlink's body is empty and its length known at once. The uplink is chunked because its
  // total size is not known when the request starts.
  if (link_type == "down") {
    connection->AddHeader("Content-Length", "0");
    connection->SetUploadContent("", kContentType);
    vocari_client::net::HttpConnection::Limits limits;
    limits.stall_timeout = settings_.downlink_stall_timeout;
    connection->SetLimits(limits);
  } else {
    connection->SetChunkedUploadContentType(kContentType);
  }
  if (IsPiiLoggingEnabled()) VLOG(2) << "Accessing Sonder at " << logged_url;
  connection->Start();
  return link;
}

void HttpTransport::DoSend(const speech::sonder::SonderRequest& request, bool is_first,
                           bool is_last) {
  CHECK(CalledOnUserThread());
  std::string payload;
  // The preamble is stored as part of the first payload, so a replay sends it again without
  // special handling.
  if (is_first) payload.assign(kSonderStreamPreamble, sizeof(kSonderStreamPreamble));
  PayloadPacker packer(&payload);
  // On failure nothing is queued, and the error call is the last step because the handler may
  // react to it.
  if (!packer.Pack(request)) {
    OnHttpError("", "Unable to serialize Sonder request");
    return;
  }
  pending_payloads_.push_back({std::move(payload), is_last});
  user_task_runner()->PostTask(
      FROM_HERE, base::BindOnce(&HttpTransport::DoSendNextRequest, weak_factory_.GetWeakPtr(),
                                uplink_id_));
}

void HttpTransport::DoSendNextRequest(int link_id) {
  // Drops a task posted for an earlier attempt. The retry posts its own task, which covers all
  // payloads.
  if (link_id != uplink_id_ || !uplink_) return;
  // One task drains everything queued. If three sends come before the first task runs, it uploads
  // all three and the other two tasks find the index already at the end.
  while (next_pending_index_ < static_cast<int>(pending_payloads_.size())) {
    const PendingPayload& payload = pending_payloads_[next_pending_index_];
    uplink_->connection()->UploadData(payload.bytes, payload.is_last);
    // Counted once: a retry uploads the same bytes again.
    if (attempt_count_ == 0) retained_upload_bytes_ += payload.bytes.size();
    ++next_pending_index_;
  }
  // Checked after the upload, so the payload that crosses the bound is still sent. A total equal
  // to the bound keeps the retry; one byte more gives it up.
  if (attempt_count_ < kMaxRetries && retained_upload_bytes_ > settings_.max_retained_upload_bytes) {
    LOG(INFO) << "Keeping no more than " << settings_.max_retained_upload_bytes
              << " uploaded bytes for a retry; Sonder requests will not be retried";
    attempt_count_ = kMaxRetries;
  }
  ReleaseUploadedPayloads();
}

void HttpTransport::ReleaseUploadedPayloads() {
  // Kept only while a retry may still resend them.
  if (attempt_count_ < kMaxRetries) return;
  for (int i = 0; i < next_pending_index_; ++i) {
    // Swapping with a temporary releases the memory, which clear() need not do. The emptied
    // entries stay in the vector so that next_pending_index_ remains valid.
    std::string().swap(pending_payloads_[i].bytes);
  }
  retained_upload_bytes_ = 0;
}

void HttpTransport::OnHeaderResponse(HttpConnectionWrapper* link, const std::string& headers) {
  link_status_[LinkIndex(link->id())] =
      base::MakeRefCounted<vocari_client::net::HttpResponseHeaders>(headers)->response_code();
}

void HttpTransport::OnPartialResponse(HttpConnectionWrapper* link, const std::string& data) {
  VLOG(4) << "OnPartialResponse" << " link_type=" << LinkName(link->id())
          << " response_size=" << data.size();
  const int status = link_status_[LinkIndex(link->id())];
  // Status 0 means no headers were recorded yet for this link; such data is let through.
  if (status != 0 && status != 200) {
    // The body of an HTTP error: the error itself arrives with the completion.
    return;
  }
  // An empty chunk does not use up the retry.
  if (!data.empty()) {
    // Once the service has sent anything, no retry is possible any more.
    attempt_count_ = 1;
    ReleaseUploadedPayloads();
  }
  ProcessResponseData(data, link->id());
}

void HttpTransport::ProcessResponseData(const std::string& data, int link_id) {
  if (data.empty()) return;
  // The first link to deliver data is fixed as the response link until the next DoStart.
  if (response_link_id_ == -1) {
    LOG(INFO) << "Assuming Sonder is sending responses on " << LinkName(link_id);
    response_link_id_ = link_id;
  } else if (link_id != response_link_id_) {
    LOG(WARNING) << "Ignoring Sonder response data from incorrect link_type=" << LinkName(link_id);
    return;
  }
  // After a malformed frame the rest of the stream means nothing.
  if (stream_broken_) return;
  base::WeakPtr<HttpTransport> alive = weak_factory_.GetWeakPtr();
  OnConnectionUp();
  if (!alive) return;
  if (!unpacker_.Append(data.data(), data.size())) {
    ReportMalformed();
    return;
  }
  // A chunk can hold several frames or part of one. With one and a half frames, the first is
  // delivered and the loop returns on kIncomplete, leaving the rest buffered for the next chunk.
  for (;;) {
    speech::sonder::SonderResponse response;
    switch (unpacker_.Unpack(&response)) {
      case PayloadUnpacker::kMessage:
        OnResponse(response);
        // The handler may have ended the exchange and destroyed this transport.
        if (!alive) return;
        break;
      case PayloadUnpacker::kEmpty:
      case PayloadUnpacker::kIncomplete:
        return;
      case PayloadUnpacker::kMalformed:
        ReportMalformed();
        return;
    }
  }
}

void HttpTransport::ReportMalformed() {
  // State is settled before the handler is called, as it may destroy the transport. The emptied
  // buffer also keeps a later 200 completion from reporting a truncated frame.
  stream_broken_ = true;
  unpacker_.Reset();
  OnHttpError("", kMalformed);
}

void HttpTransport::OnCompleteResponse(HttpConnectionWrapper* link, int http_status,
                                       const std::string& headers, const std::string& body) {
  const int link_id = link->id();
  VLOG(4) << "OnCompleteResponse" << " link_type=" << LinkName(link_id)
          << " http_status=" << http_status << " response_size=" << body.size();
  if (http_status == 200) {
    // A response stream that ends inside a frame would otherwise leave the
    // exchange waiting for a time-out.
    if (link_id == response_link_id_ && unpacker_.buffered_bytes() > 0) {
      ReportMalformed();
      return;
    }
    // With both links closed nothing more can come: an exchange still open would
    // wait for ever.
    link_ended_ok_[LinkIndex(link_id)] = true;
    if (link_ended_ok_[0] && link_ended_ok_[1] && state() != COMPLETED) {
      const std::string message = base::StringPrintf(
          "Try %d: Sonder closed both links before the exchange completed", link_id / 2);
      LOG(WARNING) << message;
      OnHttpError("", message);
    }
    return;
  }
  // The number comes from the link id, not attempt_count_, which may already have been raised to 1
  // during the first attempt.
  const std::string message = base::StringPrintf("Try %d: Sonder %s returned HTTP status %d",
                                                 link_id / 2, LinkName(link_id), http_status);
  LOG(INFO) << message;
  // A retry destroys |link|; only |link_id| is used below.
  if (MaybeRetry(http_status)) return;
  // While no link has delivered data, an error on either one counts. Afterwards only the response
  // link's does: a 503 on the uplink is just logged if responses come on the downlink.
  if (response_link_id_ == -1 || response_link_id_ == link_id) {
    std::string code;
    if (!base::MakeRefCounted<vocari_client::net::HttpResponseHeaders>(headers)
             ->GetNormalizedHeader(kErrorCodeHeader, &code)) {
      LOG(WARNING) << "No Sonder error code in http headers.";
      code.clear();
    }
    OnHttpError(code, message);
  } else {
    LOG(INFO) << "Ignoring HTTP error on unused connection.";
  }
}

bool HttpTransport::MaybeRetry(int http_status) {
  if (http_status != 400) {
    LOG(INFO) << "Response code " << http_status << " from Sonder does not qualify for retries";
    return false;
  }
  // The old value is compared: 0 lets the retry go ahead and leaves 1, and 1 refuses it.
  if (attempt_count_++ >= kMaxRetries) {
    LOG(INFO) << "Cannot retry Sonder connection more than " << kMaxRetries << " time(s)";
    return false;
  }
  LOG(INFO) << "Retrying Sonder request.";
  base::WeakPtr<HttpTransport> alive = weak_factory_.GetWeakPtr();
  OnRetry();
  // Returns true although nothing was restarted, so that the caller stops without touching the
  // destroyed object.
  if (!alive) return true;
  DoStart();
  // Nothing else would trigger the replay if no further request is sent. uplink_id_ is read after
  // DoStart, so the task carries the new attempt's id.
  user_task_runner()->PostTask(
      FROM_HERE, base::BindOnce(&HttpTransport::DoSendNextRequest, weak_factory_.GetWeakPtr(),
                                uplink_id_));
  return true;
}

// Neither retried nor filtered by link: a network failure on either one is reported.
void HttpTransport::OnNetworkError(HttpConnectionWrapper* link, int error_code,
                                   const std::string& message) {
  OnHttpError("", base::StringPrintf("Sonder %s request failed with error %d: %s",
                                     LinkName(link->id()), error_code, message.c_str()));
}

HttpTransportFactory::HttpTransportFactory(
    vocari_client::net::HttpConnectionFactory* connection_factory,
    const HttpTransportSettings& settings)
    : connection_factory_(connection_factory), settings_(settings) {}

HttpTransportFactory::~HttpTransportFactory() = default;

std::unique_ptr<Transport> HttpTransportFactory::Create(Transport::StreamHandler* stream_handler,
                                                        const std::string& server_address,
                                                        const std::string& access_token) {
  // Each transport keeps its own copy of the settings, while the connection factory is shared by
  // all of them.
  return std::make_unique<HttpTransport>(stream_handler, connection_factory_, server_address,
                                         settings_);
}

}  // namespace vocari
