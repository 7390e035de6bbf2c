/*
 * Runs one HTTP exchange on its own worker thread through libcurl's multi interface. The user
 * configures a new connection, and Start applies the options and posts Transfer, which loops over
 * perform and poll until the exchange ends. libcurl's callbacks run inside that loop and feed the
 * delegate or the collected body, while Pause, Resume, UploadData and Close only change flags and
 * buffers under mutex_ and wake the loop. Header and body text belong to the worker and need no
 * lock. Close ends the object's life: it stops the worker and then deletes the connection.
 */
#include "internal/net/curl/curl_http_connection.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/strings/string_util.h"
#include "internal/net/curl/curl_util.h"
#include "shared/utils/power/power_manager.h"

namespace vocari_client {
namespace net {

const char kUserAgentStr[] =
    "Libvocari/1.0 OrvaneTrillo/1.0.1 (Linux; Talora/5.0) ORVN/7 AppleWebKit/534.30 "
    "(KHTML, like Gecko)";

namespace {

// How long the worker waits in one poll when nothing happens; wake-ups end the
// wait at once.
constexpr int kPollTimeoutMs = 1000;

}  // namespace

CurlHttpConnectionFactory::CurlHttpConnectionFactory(
    vocari_client::PowerTaskRunnerFactory* task_runner_factory,
    const CurlTransferSettings& settings)
    : task_runner_factory_(task_runner_factory), settings_(settings) {
  static std::once_flag initialized;
  // Global set-up must run once before other libcurl use, however many factories the process
  // creates.
  std::call_once(initialized, [] { curl_global_init(CURL_GLOBAL_ALL); });
  LOG(INFO) << "cURL version: " << curl_version();
}

CurlHttpConnectionFactory::~CurlHttpConnectionFactory() = default;

// The caller holds a raw pointer and gives it up through Close, which deletes the object. If
// set-up fails, the delegate hears of it from inside the constructor, before this call returns.
HttpConnection* CurlHttpConnectionFactory::Create(HttpConnection::Delegate* delegate) {
  return new CurlHttpConnection(delegate, task_runner_factory_, allow_plain_http_, settings_);
}

CurlHttpConnection::CurlHttpConnection(Delegate* delegate,
                                       vocari_client::PowerTaskRunnerFactory* task_runner_factory,
                                       bool allow_plain_http,
                                       const CurlTransferSettings& settings)
    : delegate_(delegate),
      handle_(CurlHandleWrapper::Create(allow_plain_http, settings)),
      thread_("cURLThread"),
      task_runner_factory_(task_runner_factory),
      settings_(settings),
      max_body_bytes_(settings.max_body_bytes) {
  if (!handle_) {
    FailSetup("Failed to init cURL");
    return;
  }
  curl_ = handle_->handle();
}

// Reached from Close after the worker has been joined, so nothing else uses these members. The
// header list could not be freed earlier, because libcurl keeps the pointer rather than a copy.
CurlHttpConnection::~CurlHttpConnection() {
  curl_slist_free_all(curl_headers_);
  delegate_->OnConnectionDestroyed();
  task_runner_ = nullptr;
  // handle_ is a member and so is destroyed after this body; the easy handle therefore outlives
  // the multi handle it was added to.
  if (multi_) curl_multi_cleanup(multi_);
}

bool CurlHttpConnection::CheckNew() {
  std::lock_guard<std::mutex> hold(mutex_);
  // After a set-up failure the user, who has not yet seen the relayed error,
  // goes on configuring and starting: those calls do nothing.
  if (setup_failed_) return false;
  // Configuring or starting a connection a second time is a programming error and ends the
  // process. The set-up failure test has to come first, since FailSetup also moves the state to
  // DONE.
  CHECK(state_ == State::NEW);
  return true;
}

// Ends the connection before any transfer exists. The lock is released before the delegate is
// called, so the delegate may call back into methods that take mutex_.
void CurlHttpConnection::FailSetup(const std::string& message) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    state_ = State::DONE;
    setup_failed_ = true;
  }
  delegate_->OnNetworkError(-1, message);
}

void CurlHttpConnection::SetRequest(const std::string& url, Method method) {
  if (!CheckNew()) return;
  url_ = url;
  method_ = method;
}

void CurlHttpConnection::AddHeader(const std::string& name, const std::string& value) {
  if (!CheckNew()) return;
  // On failure curl_slist_append returns null and leaves the old list intact, so the result goes
  // to a separate variable; assigning it directly would lose the list the destructor frees. An
  // empty value yields "name:", which tells libcurl to leave that header out.
  curl_slist* appended = curl_slist_append(curl_headers_, (name + ":" + value).c_str());
  if (!appended) {
    FailSetup("Failed to add header");
    return;
  }
  curl_headers_ = appended;
}

void CurlHttpConnection::SetUploadContent(const std::string& content,
                                          const std::string& content_type) {
  if (!CheckNew()) return;
  chunked_upload_ = false;
  upload_data_ = content;
  content_type_ = content_type;
}

// Selects an upload whose bytes arrive through UploadData. This and SetUploadContent override each
// other, so the later call decides.
void CurlHttpConnection::SetChunkedUploadContentType(const std::string& content_type) {
  if (!CheckNew()) return;
  chunked_upload_ = true;
  upload_data_.clear();
  content_type_ = content_type;
}

void CurlHttpConnection::EnableHeaderResponse() {
  if (!CheckNew()) return;
  header_response_enabled_ = true;
}

void CurlHttpConnection::EnablePartialResponse() {
  if (!CheckNew()) return;
  partial_response_enabled_ = true;
}

void CurlHttpConnection::SetLimits(const Limits& limits) {
  if (!CheckNew()) return;
  // Zero keeps the limit from the transfer settings. The other three are stored as given, and
  // Start skips those that are not positive, which leaves the handle's own values in force.
  if (limits.max_body_bytes > 0) max_body_bytes_ = limits.max_body_bytes;
  total_timeout_ = limits.total_timeout;
  stall_timeout_ = limits.stall_timeout;
  min_bytes_per_second_ = limits.min_bytes_per_second;
}

void CurlHttpConnection::Start() {
  if (!CheckNew()) return;

// Returns from Start itself on the first option that fails, after FailSetup has told the delegate.
#define VOCARI_SET_OPTION(call)                               \
  do {                                                        \
    const CURLcode code = (call);                             \
    if (code != CURLE_OK) {                                   \
      LOG(WARNING) << #call " failed.";                       \
      FailSetup(curl_easy_strerror(code));                    \
      return;                                                 \
    }                                                         \
  } while (0)

  VOCARI_SET_OPTION(curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str()));
  if (method_ == POST) {
    VOCARI_SET_OPTION(curl_easy_setopt(curl_, CURLOPT_POST, true));
    curl_slist* appended =
        curl_slist_append(curl_headers_, ("Content-Type: " + content_type_).c_str());
    if (!appended) {
      FailSetup("Failed to add header");
      return;
    }
    curl_headers_ = appended;
    if (chunked_upload_) {
      // The total length is unknown here, so no POSTFIELDS is set and libcurl pulls the body from
      // ReadFunction.
      appended = curl_slist_append(curl_headers_, "Transfer-Encoding: chunked");
      if (!appended) {
        FailSetup("Failed to add header");
        return;
      }
      curl_headers_ = appended;
    } else {
      // libcurl does not copy this buffer. upload_data_ must stay unchanged until the transfer
      // ends, which CheckNew ensures by refusing setters after Start. The explicit size keeps a
      // body with zero bytes in it from being cut short.
      VOCARI_SET_OPTION(curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, upload_data_.c_str()));
      VOCARI_SET_OPTION(curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, upload_data_.size()));
    }
  } else if (method_ == HEAD) {
    VOCARI_SET_OPTION(curl_easy_setopt(curl_, CURLOPT_NOBODY, true));
  }
  // Set only after the last append: the first append to an empty list creates its head, so an
  // earlier pointer could be null.
  VOCARI_SET_OPTION(curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, curl_headers_));
  VOCARI_SET_OPTION(curl_easy_setopt(curl_, CURLOPT_READFUNCTION, &CurlHttpConnection::ReadFunction));
  VOCARI_SET_OPTION(curl_easy_setopt(curl_, CURLOPT_READDATA, this));
  VOCARI_SET_OPTION(curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &CurlHttpConnection::WriteFunction));
  VOCARI_SET_OPTION(curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this));
  VOCARI_SET_OPTION(curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &CurlHttpConnection::HeaderFunction));
  VOCARI_SET_OPTION(curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this));
  VOCARI_SET_OPTION(curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &CurlHttpConnection::ProgressFunction));
  VOCARI_SET_OPTION(curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, this));
  // libcurl calls the progress callback only when this is off; without it ProgressFunction could
  // not abort a transfer.
  VOCARI_SET_OPTION(curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0 ));
  VOCARI_SET_OPTION(curl_easy_setopt(curl_, CURLOPT_USERAGENT, kUserAgentStr));
  // Without a total timeout the option stays unset and libcurl applies no overall bound. A
  // positive span below one millisecond becomes 1, because 0 would mean no limit.
  if (total_timeout_ > base::TimeDelta()) {
    VOCARI_SET_OPTION(curl_easy_setopt(
        curl_, CURLOPT_TIMEOUT_MS,
        static_cast<long>(std::max<int64_t>(1, total_timeout_.InMilliseconds()))));
  }
  // Replaces the value set when the handle was created. libcurl counts whole seconds, so 400 ms
  // becomes 1 rather than 0, which would disable the rule.
  if (stall_timeout_ > base::TimeDelta()) {
    VOCARI_SET_OPTION(curl_easy_setopt(
        curl_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<int64_t>(1, stall_timeout_.InSeconds()))));
  }
  if (min_bytes_per_second_ > 0) {
    VOCARI_SET_OPTION(curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT,
                                       CurlLowSpeedLimit(min_bytes_per_second_)));
  }
#undef VOCARI_SET_OPTION

  multi_ = curl_multi_init();
  if (!multi_ || curl_multi_add_handle(multi_, curl_) != CURLM_OK) {
    FailSetup("Failed to init cURL");
    return;
  }
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Set before the thread starts; otherwise a quick Transfer could reach DONE and have it
    // overwritten with RUNNING.
    state_ = State::RUNNING;
  }
  CHECK(thread_.Start());
  task_runner_ = thread_.task_runner();
  if (task_runner_factory_) {
    task_runner_ = task_runner_factory_->CreateTaskRunner(task_runner_, 1, "cURLThread", base::TimeDelta());
  }
  // Unretained: Close joins the thread before the connection goes away.
  task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("Start"),
                         base::BindOnce(&CurlHttpConnection::Transfer, base::Unretained(this)));
}

// Takes effect at the next WriteFunction call; a chunk already being delivered is not held back.
void CurlHttpConnection::Pause() {
  std::lock_guard<std::mutex> hold(mutex_);
  paused_ = true;
}

void CurlHttpConnection::Resume() {
  bool was_paused;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    was_paused = paused_;
    paused_ = false;
  }
  if (was_paused) RequestUnpause();
}

// Queues bytes for ReadFunction. An empty last chunk is valid and just ends the body; anything
// after the last chunk or a failure is dropped.
void CurlHttpConnection::UploadData(const std::string& data, bool is_last_chunk) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (last_chunk_received_) return;  // The body has ended.
    if (!local_failure_.empty()) return;
    // With the default limit of 4194304 and 4194300 bytes waiting, a chunk of 4 is accepted and
    // one of 5 fails the exchange.
    if (pending_upload_.size() + data.size() > settings_.max_pending_upload_bytes) {
      // The peer stopped reading: holding more would let it choose our memory.
      std::string().swap(pending_upload_);
      local_failure_ = "Upload stalled: more than " +
                       std::to_string(settings_.max_pending_upload_bytes) +
                       " bytes wait for the peer";
      wake = true;
    } else {
      pending_upload_.append(data);
    }
    last_chunk_received_ = is_last_chunk;
    // The worker needs waking only if ReadFunction has paused the upload; otherwise libcurl will
    // ask for the new bytes by itself.
    if (waiting_for_upload_data_ && !wake) {
      waiting_for_upload_data_ = false;
      wake = true;
    }
  }
  if (wake) RequestUnpause();
}

// Must not be called from a delegate callback on the worker, since it joins that thread and then
// deletes the object. Setting DONE first makes the callbacks abort and Transfer leave without a
// final report. The lock is dropped before RequestUnpause, which takes it again.
void CurlHttpConnection::Close() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    closed_ = true;
    state_ = State::DONE;
  }
  RequestUnpause();
  thread_.Stop();
  delete this;
}

void CurlHttpConnection::RequestUnpause() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Set before the wake-up so that the woken worker finds it. A wake-up sent while the worker is
    // not polling makes its next poll return at once.
    unpause_requested_ = true;
  }
  // Thread-safe in libcurl: ends the worker's curl_multi_poll at once.
  if (multi_) curl_multi_wakeup(multi_);
}

void CurlHttpConnection::Transfer() {
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    bool unpause;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (closed_) break;
      // Read and cleared under one lock, so a request arriving later stays set for the next round.
      unpause = unpause_requested_;
      unpause_requested_ = false;
    }
    // Outside the mutex: unpausing may run the write callback at once.
    if (unpause) curl_easy_pause(curl_, CURLPAUSE_CONT);
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg == CURLMSG_DONE) {
        // Copied out because the message is no longer valid once the easy handle is removed below.
        result = message->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    curl_multi_poll(multi_, nullptr, 0, kPollTimeoutMs, nullptr);
  }
  curl_multi_remove_handle(multi_, curl_);

  {
    std::lock_guard<std::mutex> hold(mutex_);
    // The state decides who comes first. A Close after this block no longer suppresses the final
    // report but waits for it while joining the thread.
    if (state_ == State::DONE) return;  // Closed meanwhile: nothing more to tell.
    state_ = State::DONE;
  }
  long response_code = 0;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &response_code);
  std::string local_failure;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Taken out under the lock so that the delegate is called without it. A local failure goes
    // before libcurl's result, which would only say that a callback aborted.
    local_failure.swap(local_failure_);
  }
  if (!local_failure.empty()) {
    std::string().swap(body_);
    delegate_->OnNetworkError(-1, local_failure);
  } else if (result == CURLE_OK) {
    // A response without a body, such as one to HEAD, never reaches WriteFunction, so its headers
    // are still unparsed here.
    ParseHeadersOnce();
    delegate_->OnCompleteResponseWithBody(static_cast<int>(response_code),
                                          std::move(header_text_), std::move(body_));
  } else {
    delegate_->OnNetworkError(static_cast<int>(result), curl_easy_strerror(result));
  }
}

// Keeps the first reason only. Callers must not hold mutex_, and they return an abort value so
// that Transfer gets to report the message.
void CurlHttpConnection::FailTransfer(const std::string& message) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (local_failure_.empty()) local_failure_ = message;
}

bool CurlHttpConnection::ParseHeadersOnce() {
  if (header_state_ == HeaderState::kParsed) return !header_text_.empty();
  header_state_ = HeaderState::kParsed;
  return ParseResponseHeaderText(&header_text_);
}

// static
size_t CurlHttpConnection::HeaderFunction(char* data, size_t size, size_t count,
                                          void* connection) {
  auto* self = static_cast<CurlHttpConnection*>(connection);
  const size_t length = size * count;
  // A line after a complete block starts the block of the next response (after
  // an interim or redirect response): only the last one is kept.
  if (self->header_state_ == HeaderState::kComplete) {
    self->header_text_.clear();
    self->header_state_ = HeaderState::kCollecting;
  }
  if (self->header_text_.size() + length > self->settings_.max_header_bytes) {
    self->FailTransfer("Response headers exceed " +
                       std::to_string(self->settings_.max_header_bytes) + " bytes");
    return 0;  // Aborts the transfer.
  }
  const std::string line(data, length);
  // The blank line that ends a block is marked here but still appended below, so the text keeps
  // its terminator.
  if (base::TrimWhitespaceASCII(line, base::TRIM_ALL).empty()) {
    self->header_state_ = HeaderState::kComplete;
  }
  self->header_text_.append(line);
  return length;
}

// static
size_t CurlHttpConnection::WriteFunction(char* data, size_t size, size_t count,
                                         void* connection) {
  auto* self = static_cast<CurlHttpConnection*>(connection);
  const size_t length = size * count;
  {
    // Checked before any byte is used: a paused chunk is delivered again in full, and handling it
    // first would duplicate it. The lock ends before the delegate calls below.
    std::lock_guard<std::mutex> hold(self->mutex_);
    if (self->state_ == State::DONE) return 0;  // Aborts the transfer.
    // libcurl keeps the data and hands it over again once unpaused.
    if (self->paused_) return CURL_WRITEFUNC_PAUSE;
  }
  if (self->header_state_ != HeaderState::kParsed) {
    const bool parsed = self->ParseHeadersOnce();
    if (self->header_response_enabled_ && parsed) {
      self->delegate_->OnHeaderResponse(self->header_text_);
    }
  }
  // Streamed data is not collected, so the body limit does not apply and the final report carries
  // an empty body.
  if (self->partial_response_enabled_) {
    self->delegate_->OnPartialResponse(std::string(data, length));
  } else {
    // Compares against the room left, which cannot overflow as a sum could. With a limit of 100
    // and 90 bytes held, 10 more fit and 11 abort.
    if (length > self->max_body_bytes_ - std::min(self->max_body_bytes_, self->body_.size())) {
      self->FailTransfer("Response body exceeds " + std::to_string(self->max_body_bytes_) +
                         " bytes");
      return 0;  // Aborts the transfer.
    }
    self->body_.append(data, length);
  }
  return length;
}

// static
size_t CurlHttpConnection::ReadFunction(char* buffer, size_t size, size_t count,
                                        void* connection) {
  auto* self = static_cast<CurlHttpConnection*>(connection);
  const size_t capacity = size * count;
  std::lock_guard<std::mutex> hold(self->mutex_);
  if (self->state_ == State::DONE || !self->local_failure_.empty()) return CURL_READFUNC_ABORT;
  if (self->pending_upload_.empty()) {
    if (self->last_chunk_received_) return 0;  // End of the body.
    // Set under the same lock as the emptiness test, so UploadData cannot slip a chunk in between
    // unnoticed. The worker itself does the unpausing, after this call has returned, so it cannot
    // overtake the pause.
    self->waiting_for_upload_data_ = true;
    return CURL_READFUNC_PAUSE;
  }
  // A short read is fine: with 10000 bytes waiting and room for 4096, successive calls give 4096,
  // 4096 and 1808.
  const size_t n = std::min(capacity, self->pending_upload_.size());
  memcpy(buffer, self->pending_upload_.data(), n);
  self->pending_upload_.erase(0, n);
  return n;
}

// static
int CurlHttpConnection::ProgressFunction(void* connection, curl_off_t, curl_off_t, curl_off_t,
                                         curl_off_t) {
  auto* self = static_cast<CurlHttpConnection*>(connection);
  std::lock_guard<std::mutex> hold(self->mutex_);
  // Nonzero aborts the transfer. libcurl calls this even when no data moves, so a close or an
  // upload overflow is noticed on a silent link too.
  return self->closed_ || !self->local_failure_.empty() ? 1 : 0;
}

}  // namespace net
}  // namespace vocari_client
