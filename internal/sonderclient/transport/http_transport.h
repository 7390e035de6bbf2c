// HttpTransport carries one speech-service exchange over plain HTTP: two long-lived
// POST requests per attempt, an uplink ("up") that streams the framed requests as
// a chunked upload and a downlink ("down") with an empty body, joined on the
// service side by a shared pair id in their query. Responses arrive as a framed
// byte stream (see payload_framing.h) on whichever link the service chooses.
//
// The transport retries once, from scratch with a new pair id, when the service
// answers HTTP 400 before sending any response data (an error body is not
// response data). It adds no authorization: the access token handed to the
// factory is not used. Requests already uploaded are kept for that retry only up
// to a bound; past it the retry is given up and they are freed.
//
// Threading: everything runs on the user thread (the thread that constructed the
// transport): the connection wrapper relays every callback of the HTTP client's
// own thread there, and the transport's follow-up tasks are bound to its weak
// pointer, so nothing runs after destruction.
//
// Failures reach the handler once as HandleCommunicationError: the service's code
// from "x-speech-sonder-res-code" (or empty) for an HTTP error, whatever the body
// of the error response; empty for a network error, an unserializable request, a
// malformed, oversized or truncated frame, or both links ending without the
// exchange having completed.
#ifndef INTERNAL_SONDERCLIENT_TRANSPORT_HTTP_TRANSPORT_H_
#define INTERNAL_SONDERCLIENT_TRANSPORT_HTTP_TRANSPORT_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/memory/weak_ptr.h"
#include "base/time/clock.h"
#include "base/time/time.h"
#include "internal/sonderclient/transport/payload_framing.h"
#include "internal/sonderclient/transport/transport.h"
#include "shared/utils/net/http_connection_wrapper.h"

namespace vocari_client {
namespace net {
class HttpConnectionFactory;
}  // namespace net
}  // namespace vocari_client

namespace vocari {

struct HttpTransportSettings {
  // URLs that contain this host name carry the staging key as `sky`.
  std::string sandbox_host = "sonder-sandbox.vocari.com";
  // The staging access key (three letters, "_", four groups of four hex digits).
  std::string staging_key = "stg_0000-0000-0000-0000";
  // The longest response frame accepted.
  int max_frame_bytes = kDefaultMaxSonderFrameBytes;
  // Uploaded request bytes kept for the retry on HTTP 400; more gives the retry up.
  size_t max_retained_upload_bytes = 1024 * 1024;
  // The downlink may stay silent while the uplink carries a long upload (a video
  // clip over a slow link): its stall bound is this, not the HTTP client's. A
  // dead connection still shows on the uplink within the client's own bound.
  base::TimeDelta downlink_stall_timeout = base::Minutes(10);
  // Wall clock of the pair id's time half; null means the default clock.
  const base::Clock* clock = nullptr;
};

// The 10 bytes that open every attempt's upload.
extern const char kSonderStreamPreamble[10];

class HttpTransport : public Transport, public HttpConnectionWrapper::Delegate {
 public:
  // |connection_factory| is borrowed and must outlive the transport.
  HttpTransport(StreamHandler* stream_handler,
                vocari_client::net::HttpConnectionFactory* connection_factory,
                const std::string& server_address,
                const HttpTransportSettings& settings = HttpTransportSettings());
  ~HttpTransport() override;

  // An "http://" address is the plaintext loopback target: no access token goes to it.
  bool IsPlaintext() const override;

  // The current attempt's pair id.
  const std::string& pair_id() const { return pair_id_; }

 private:
  struct PendingPayload {
    std::string bytes;
    bool is_last = false;
  };

  // Transport:
  void DoStart() override;
  void DoSend(const speech::sonder::SonderRequest& request, bool is_first, bool is_last) override;

  // HttpConnectionWrapper::Delegate:
  void OnHeaderResponse(HttpConnectionWrapper* link, const std::string& headers) override;
  void OnPartialResponse(HttpConnectionWrapper* link, const std::string& data) override;
  void OnCompleteResponse(HttpConnectionWrapper* link, int http_status,
                          const std::string& headers, const std::string& body) override;
  void OnNetworkError(HttpConnectionWrapper* link, int error_code,
                      const std::string& message) override;

  std::unique_ptr<HttpConnectionWrapper> CreateLink(int id, const std::string& link_type);
  std::string LinkUrl(const std::string& link_type, bool for_log) const;
  const char* LinkName(int link_id) const;
  void DoSendNextRequest(int link_id);
  void ProcessResponseData(const std::string& data, int link_id);
  // Reports "Malformed Sonder response" and drops what is buffered.
  void ReportMalformed();
  // Applies the retry rule; true when a retry was started.
  bool MaybeRetry(int http_status);
  // Frees the bytes of payloads already uploaded once no retry can resend them.
  void ReleaseUploadedPayloads();
  // 0 for the current uplink, 1 for the current downlink.
  int LinkIndex(int link_id) const { return link_id == downlink_id_ ? 1 : 0; }

  vocari_client::net::HttpConnectionFactory* const connection_factory_;
  const std::string server_address_;
  const HttpTransportSettings settings_;
  const base::Clock* const clock_;
  std::string pair_id_;
  int uplink_id_ = 0;
  int downlink_id_ = 1;
  int response_link_id_ = -1;
  std::unique_ptr<HttpConnectionWrapper> uplink_;
  std::unique_ptr<HttpConnectionWrapper> downlink_;
  std::vector<PendingPayload> pending_payloads_;
  int next_pending_index_ = 0;
  int attempt_count_ = 0;
  // Bytes of uploaded payloads still kept for a retry.
  size_t retained_upload_bytes_ = 0;
  // Per link of the current attempt (see LinkIndex): the status its headers
  // announced (0 until they came), and whether it ended with 200.
  int link_status_[2] = {0, 0};
  bool link_ended_ok_[2] = {false, false};
  bool stream_broken_ = false;  // A malformed frame was reported.
  PayloadUnpacker unpacker_;
  base::WeakPtrFactory<HttpTransport> weak_factory_{this};  // Last member.
};

class HttpTransportFactory : public TransportFactory {
 public:
  // |connection_factory| is borrowed and must outlive every transport made.
  explicit HttpTransportFactory(vocari_client::net::HttpConnectionFactory* connection_factory,
                                const HttpTransportSettings& settings = HttpTransportSettings());
  ~HttpTransportFactory() override;

  // |access_token| is not used.
  std::unique_ptr<Transport> Create(Transport::StreamHandler* stream_handler,
                                    const std::string& server_address,
                                    const std::string& access_token) override;

  const HttpTransportSettings& settings() const { return settings_; }

 private:
  vocari_client::net::HttpConnectionFactory* const connection_factory_;
  const HttpTransportSettings settings_;
};

}  // namespace vocari

#endif  // INTERNAL_SONDERCLIENT_TRANSPORT_HTTP_TRANSPORT_H_
