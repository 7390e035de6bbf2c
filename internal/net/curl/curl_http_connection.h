// The library's own HttpConnection over libcurl, and its factory.
//
// Each connection runs its transfer on a worker thread of its own ("cURLThread"),
// started by Start. Once started, only the worker touches the libcurl handle: it
// drives the transfer through a multi handle and waits in curl_multi_poll, and the
// user thread's Pause, Resume, UploadData and Close only set flags under the mutex
// and wake the worker, which then unpauses the transfer outside the mutex. So no
// libcurl call crosses threads, a callback never meets its own caller's lock, and
// new upload data is picked up at once.
//
// Threading and ownership follow internal/net/http/http_connection.h: results of a
// started transfer reach the delegate on the worker; failures in the constructor,
// AddHeader and Start reach it on the caller's thread; OnConnectionDestroyed runs
// inside Close after the worker has been joined.
//
// Every transfer is bounded by the factory's CurlTransferSettings (connect, stall
// and its rate floor, keep-alive, body, header and pending-upload sizes), which a
// connection's own Limits may replace; a bound that trips ends the exchange with
// OnNetworkError: libcurl's time-out code for the time bounds, -1 with a text of
// its own for the size bounds.
#ifndef INTERNAL_NET_CURL_CURL_HTTP_CONNECTION_H_
#define INTERNAL_NET_CURL_CURL_HTTP_CONNECTION_H_

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "base/memory/ref_counted.h"
#include "base/task/sequenced_task_runner.h"
#include "base/threading/thread.h"
#include "internal/net/curl/curl_handle_wrapper.h"
#include "internal/net/http/http_connection.h"

namespace vocari_client {
class PowerTaskRunnerFactory;
}  // namespace vocari_client

namespace vocari_client {
namespace net {

// The user agent of every request of the library.
extern const char kUserAgentStr[];

class CurlHttpConnectionFactory : public HttpConnectionFactory {
 public:
  // Initialises libcurl once per process and logs its version. |task_runner_factory|
  // (borrowed, may be null) wraps each connection's worker runner.
  explicit CurlHttpConnectionFactory(
      vocari_client::PowerTaskRunnerFactory* task_runner_factory,
      const CurlTransferSettings& settings = CurlTransferSettings());
  ~CurlHttpConnectionFactory() override;

  // Lets connections use plain "http" besides "https". Only tests set it.
  void set_allow_plain_http_for_testing(bool allow) { allow_plain_http_ = allow; }

  // HttpConnectionFactory:
  HttpConnection* Create(HttpConnection::Delegate* delegate) override;

 private:
  vocari_client::PowerTaskRunnerFactory* const task_runner_factory_;
  const CurlTransferSettings settings_;
  bool allow_plain_http_ = false;
};

class CurlHttpConnection : public HttpConnection {
 public:
  enum class State { NEW = 0, RUNNING = 1, DONE = 2 };

  CurlHttpConnection(Delegate* delegate, vocari_client::PowerTaskRunnerFactory* task_runner_factory,
                     bool allow_plain_http = false,
                     const CurlTransferSettings& settings = CurlTransferSettings());
  CurlHttpConnection(const CurlHttpConnection&) = delete;
  CurlHttpConnection& operator=(const CurlHttpConnection&) = delete;

  // HttpConnection:
  void SetRequest(const std::string& url, Method method) override;
  void AddHeader(const std::string& name, const std::string& value) override;
  void SetUploadContent(const std::string& content, const std::string& content_type) override;
  void SetChunkedUploadContentType(const std::string& content_type) override;
  void EnableHeaderResponse() override;
  void EnablePartialResponse() override;
  void SetLimits(const Limits& limits) override;
  void Start() override;
  void Pause() override;
  void Resume() override;
  void Close() override;
  void UploadData(const std::string& data, bool is_last_chunk) override;

  // libcurl callbacks (worker thread).
  static size_t HeaderFunction(char* data, size_t size, size_t count, void* connection);
  static size_t WriteFunction(char* data, size_t size, size_t count, void* connection);
  static size_t ReadFunction(char* buffer, size_t size, size_t count, void* connection);
  static int ProgressFunction(void* connection, curl_off_t download_total, curl_off_t downloaded,
                              curl_off_t upload_total, curl_off_t uploaded);

 private:
  enum class HeaderState { kCollecting = 0, kComplete = 1, kParsed = 2 };

  ~CurlHttpConnection() override;

  // False for a connection already DONE through a setup failure (its calls then
  // do nothing); a call after Start is a programming error.
  bool CheckNew();
  // Ends a failed set-up: DONE and OnNetworkError(-1, |message|).
  void FailSetup(const std::string& message);
  void Transfer();
  // Wakes the worker to unpause the transfer.
  void RequestUnpause();
  // Parses the collected header text once (worker thread).
  bool ParseHeadersOnce();
  // Ends the running exchange with OnNetworkError(-1, |message|) (any thread);
  // the first failure wins.
  void FailTransfer(const std::string& message);

  Delegate* const delegate_;
  std::unique_ptr<CurlHandleWrapper> handle_;
  CURL* curl_ = nullptr;
  CURLM* multi_ = nullptr;
  base::Thread thread_;
  base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  vocari_client::PowerTaskRunnerFactory* const task_runner_factory_;

  std::mutex mutex_;
  // Guarded by |mutex_|:
  State state_ = State::NEW;
  bool setup_failed_ = false;
  std::string pending_upload_;
  bool last_chunk_received_ = false;
  bool waiting_for_upload_data_ = false;
  bool paused_ = false;
  bool closed_ = false;
  bool unpause_requested_ = false;
  // Set by FailTransfer: the worker aborts and reports it.
  std::string local_failure_;

  // Worker thread only, once started:
  std::string header_text_;
  std::string body_;
  HeaderState header_state_ = HeaderState::kCollecting;

  std::string url_;
  Method method_ = GET;
  curl_slist* curl_headers_ = nullptr;
  std::string upload_data_;
  std::string content_type_;
  bool chunked_upload_ = false;
  bool partial_response_enabled_ = false;
  bool header_response_enabled_ = false;
  const CurlTransferSettings settings_;
  size_t max_body_bytes_;
  base::TimeDelta total_timeout_;
  base::TimeDelta stall_timeout_;
  size_t min_bytes_per_second_ = 0;
};

}  // namespace net
}  // namespace vocari_client

#endif  // INTERNAL_NET_CURL_CURL_HTTP_CONNECTION_H_
