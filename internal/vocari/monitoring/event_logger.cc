/*
 * Keeps logging state on a dedicated thread and uploads buffered events in one batch per user.
 * Public calls go through RunOnLoggerThread(), so tokens, ids and buffers are handled in tasks
 * there without a lock. The logging calls build an event and show it to an observer if one is set,
 * while events placed in a user's buffer wait for a flush. A flush serializes each buffer and
 * passes it to SendLogRequest(), which needs a token for that user and leaves repeated attempts to
 * a retrier.
 */
#include "internal/vocari/monitoring/event_logger.h"

#include <utility>

#include "base/base64.h"
#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/synchronization/waitable_event.h"
#include "base/time/time.h"
#include "internal/net/http/http_request_retrier.h"
#include "internal/vocari/config/device_info.h"
#include "internal/vocari/config/internal_config.h"
#include "internal/vocari/monitoring/proto/libvocari_extension.pb.h"
#include "shared/utils/log_helpers.h"
#include "wireless/talora/bazari/tallylog/proto/clientanalytics.pb.h"
#include "wireless/talora/bazari/tallylog/proto/log_event_extension.pb.h"

namespace vocari_client {

namespace tallylog = wireless_talora_bazari_tallylog;

namespace {

constexpr int kLogSource = 603;
constexpr int kClientKind = 13;
constexpr int kVisualElementEventCode = 11;
constexpr int kClientErrorEventType = 8;
constexpr int kMaxUploadRetries = 3;
constexpr char kUploadContentType[] = "text/plain; charset=UTF-8";

// With a factor of 2 the waits grow from 1000 to 2000 to 4000 ms before jitter, so three retries
// stay far below the ceiling.
const net::BackoffEntry::Policy kUploadBackoffPolicy = {
    0,      // Failures ignored before back-off starts.
    1000,   // Initial delay, ms.
    2.0,    // Multiply factor.
    0.1,    // Jitter factor.
    60000,  // Maximum back-off, ms.
    -1,     // Entry lifetime: never expires.
    false,  // Always use the initial delay.
};

}  // namespace

// Holds one user's events until Flush(). The logger owns its buffers, so the raw |owner_| pointer
// stays valid for a buffer's whole life. It has no lock and must be used on the logger thread.
class UserLogBuffer {
 public:
  UserLogBuffer(std::string user_id, const tallylog::ClientInfo& client_info, EventLogger* owner)
      : user_id_(std::move(user_id)), client_info_(client_info), owner_(owner) {}
  UserLogBuffer(const UserLogBuffer&) = delete;
  UserLogBuffer& operator=(const UserLogBuffer&) = delete;

  void Append(std::unique_ptr<tallylog::LogEvent> event) {
    pending_events_.push_back(std::move(event));
  }

  // Moves the pending events into one upload request and hands it to the owner;
  // nothing when no event is pending.
  void Flush() {
    if (pending_events_.empty()) return;
    tallylog::LogRequest request;
    request.set_field_2(static_cast<tallylog::LogRequest::Field2>(kLogSource));
    request.set_field_4(base::Time::Now().ToJavaTime());
    // The cookie is read when the batch is built, not when an event is appended, so the whole
    // batch carries the value current at the flush.
    if (!owner_->pseudonymous_cookie().empty()) request.set_field_7(owner_->pseudonymous_cookie());
    *request.mutable_field_1() = client_info_;
    // Swap takes over each event's content without a copy and leaves an empty message behind,
    // which the clear() below then frees.
    for (auto& event : pending_events_) request.add_field_3()->Swap(event.get());
    pending_events_.clear();
    // The buffer is already empty at this point, so a batch that is dropped or fails to upload
    // does not return to it.
    owner_->SendLogRequest(user_id_, request.SerializeAsString());
  }

 private:
  const std::string user_id_;
  const tallylog::ClientInfo client_info_;
  EventLogger* const owner_;
  std::vector<std::unique_ptr<tallylog::LogEvent>> pending_events_;
};

EventLogger::EventLogger(const InternalConfig& config,
                         net::HttpConnectionFactory* http_connection_factory)
    : client_info_(std::make_unique<tallylog::ClientInfo>()),
      http_connection_factory_(http_connection_factory),
      thread_("EventLoggerThread"),
      upload_url_(config.sheerlog_url) {
  LOG(INFO) << "Initializing the client event logger";
  // The client info is completed before the thread starts, so tasks on that thread can copy it
  // without a lock.
  client_info_->set_field_1(static_cast<tallylog::ClientInfo::Field1>(kClientKind));
  tallylog::OrvaneHearthClientInfo* hearth = client_info_->mutable_field_16();
  hearth->set_field_1(GetSonderDeviceModel(config.device_info));
  hearth->set_field_2(GetSonderAppVersion(config.device_info));
  CHECK(thread_.Start());
}

EventLogger::~EventLogger() {
  // Queued ahead of the stop so that buffered events still get an upload attempt. The destructor
  // must not run on the logger thread, which cannot join itself.
  Flush();
  // Runs what is queued (the flush included), drops pending retries and refuses
  // later posts, so nothing reaches the members released below.
  thread_.Stop();
}

bool EventLogger::OnLoggerThread() const {
  return thread_.task_runner() && thread_.task_runner()->BelongsToCurrentThread();
}

// A call already on the logger thread runs at once, ahead of tasks still in the queue. From other
// threads the task is posted, so calls made by one thread keep their order.
void EventLogger::RunOnLoggerThread(base::OnceClosure task) {
  if (OnLoggerThread()) {
    std::move(task).Run();
    return;
  }
  // Bound without a reference: the thread stops before the logger goes.
  thread_.task_runner()->PostTask(FROM_HERE, std::move(task));
}

void EventLogger::LogLibvocariEvent(int32_t event_type,
                                    std::unique_ptr<logs::LibvocariExtension> payload) {
  RunOnLoggerThread(base::BindOnce(&EventLogger::LogLibvocariEventOnThread,
                                   base::Unretained(this), event_type, std::move(payload)));
}

void EventLogger::LogLibvocariEventOnThread(int32_t event_type,
                                            std::unique_ptr<logs::LibvocariExtension> payload) {
  auto event = std::make_unique<tallylog::LogEvent>();
  tallylog::LogEventExtension* extension =
      event->MutableExtension(tallylog::log_event_extension);
  logs::LibvocariExtension* libvocari = extension->mutable_field_577();
  // The extension exists even for a null |payload|; it is then just empty.
  if (payload) *libvocari = *payload;
  event->set_field_11(event_type);
  if (VLOG_IS_ON(1)) {
    // The code is worked out solely for the verbose log: -1 for an event that is not a client
    // error, 0 for a client error without field_6, otherwise the value inside field_6.
    int code = -1;
    if (event_type == kClientErrorEventType) {
      code = libvocari->has_field_6() ? libvocari->field_6().field_1() : 0;
    }
    VLOG(1) << "LogLibvocariEvent(" << event_type << ") ErrorCode = " << code;
  }
  DiscardBuiltEvent(std::move(event));
}

void EventLogger::LogEvent(const tallylog::LogEvent& event, bool flag,
                           const std::optional<std::string>& user_id) {}

void EventLogger::LogVisualElement(const std::string& bytes,
                                   const std::optional<std::string>& user_id) {
  // Binding copies |bytes|, so the caller's string need not outlive the call.
  RunOnLoggerThread(
      base::BindOnce(&EventLogger::LogVisualElementOnThread, base::Unretained(this), bytes));
}

void EventLogger::LogVisualElementOnThread(const std::string& bytes) {
  // Base64 keeps arbitrary binary readable in the log; the event below stores the raw bytes.
  VLOG(1) << "LogVisualElement(" << base::Base64Encode(bytes) << ")";
  auto event = std::make_unique<tallylog::LogEvent>();
  event->set_field_11(kVisualElementEventCode);
  event->set_field_18(bytes);
  DiscardBuiltEvent(std::move(event));
}

// The event is destroyed on return, so an observer that wants to keep it must copy it during the
// call.
void EventLogger::DiscardBuiltEvent(std::unique_ptr<tallylog::LogEvent> event) {
  if (built_event_observer_) built_event_observer_.Run(*event);
}

// Called from another thread, this returns before anything is sent.
void EventLogger::Flush() {
  RunOnLoggerThread(base::BindOnce(&EventLogger::FlushOnThread, base::Unretained(this)));
}

void EventLogger::FlushOnThread() {
  LOG(INFO) << "Flushing sheerlog logs";
  for (auto& user_and_buffer : buffers_) user_and_buffer.second->Flush();
}

void EventLogger::UpdateDefaultUser(const std::string& user_id) {
  RunOnLoggerThread(
      base::BindOnce(&EventLogger::UpdateDefaultUserOnThread, base::Unretained(this), user_id));
}

void EventLogger::UpdateDefaultUserOnThread(const std::string& user_id) {
  // A user without a token is refused and the previous default stays. After
  // OnNewAuthTokensOnThread() the empty id passes this check, because it has an entry of its own.
  if (tokens_.count(user_id) == 0) {
    LOG(WARNING) << "New default user has no credentials. Ignoring.";
    return;
  }
  default_user_id_ = user_id;
}

void EventLogger::SetLoggingMode(bool pseudonymous) {
  // Setting the current mode again causes no flush. On a real change the flush is requested before
  // the flag moves.
  if (pseudonymous == pseudonymous_) return;
  Flush();
  LOG(INFO) << "Logging mode is switched to: " << (pseudonymous ? "pseudonymous" : "user");
  pseudonymous_ = pseudonymous;
}

void EventLogger::UpdateRequestId(const std::string& request_id) {
  RunOnLoggerThread(base::BindOnce(
      [](EventLogger* logger, const std::string& id) {
        logger->request_id_ = id;
        // An event id belongs to the request it was set under, so a new request id clears it.
        // Callers must therefore set the request id first and the event id second.
        logger->event_id_.clear();
      },
      base::Unretained(this), request_id));
}

void EventLogger::UpdateEventId(const std::string& event_id) {
  RunOnLoggerThread(base::BindOnce(
      [](EventLogger* logger, const std::string& id) { logger->event_id_ = id; },
      base::Unretained(this), event_id));
}

void EventLogger::UpdateMarzelCookie(const std::string& cookie) {
  RunOnLoggerThread(base::BindOnce(
      [](EventLogger* logger, const std::string& value) { logger->cookie_ = value; },
      base::Unretained(this), cookie));
}

void EventLogger::OnNewAuthTokens(const std::vector<vocari::AuthToken>& tokens) {
  RunOnLoggerThread(
      base::BindOnce(&EventLogger::OnNewAuthTokensOnThread, base::Unretained(this), tokens));
}

void EventLogger::OnNewAuthTokensOnThread(const std::vector<vocari::AuthToken>& tokens) {
  // The new list replaces the old one entirely. The default user survives if it is still listed;
  // otherwise the first listed user takes over, or the empty id when the list is empty. With
  // default "u1" and new tokens for "u2" and "u3", the default becomes "u2".
  tokens_.clear();
  for (const vocari::AuthToken& token : tokens) tokens_[token.user_id] = token.token;
  if (tokens_.count(default_user_id_) == 0) {
    default_user_id_ = tokens.empty() ? std::string() : tokens.front().user_id;
  }
  // Added after the default check on purpose: any earlier, an empty default would count as known
  // and the first listed user would not replace it. The entry also keeps the buffer of the empty
  // id from being erased below.
  tokens_[std::string()] = std::string();
  for (auto it = buffers_.begin(); it != buffers_.end();) {
    if (tokens_.count(it->first)) {
      ++it;
      continue;
    }
    // The user has no token: SendLogRequest drops the batch with its warning.
    it->second->Flush();
    // erase() returns the next valid iterator, which is why the loop header does not advance and
    // the kept case does so itself.
    it = buffers_.erase(it);
  }
}

void EventLogger::SendLogRequest(const std::string& user_id, std::string serialized_request) {
  // The empty id finds an empty token here, so its batch goes on to the upload; an id with no
  // entry loses its batch.
  auto token = tokens_.find(user_id);
  if (token == tokens_.end()) {
    LOG(WARNING) << "No OAuth token available, not uploading logs to Sheerlog.";
    return;
  }
  vocari::HttpRequest request;
  request.factory = http_connection_factory_;
  request.url = upload_url_;
  request.method = net::HttpConnection::POST;
  request.content_length = -1;
  request.content_type = kUploadContentType;
  request.body = std::move(serialized_request);

  // The values are copied for this upload, so the hook can change policy, token or retry count
  // without touching the stored token or the constants. It must run before the retrier is created
  // from them.
  UploadParameters parameters{kUploadBackoffPolicy, token->second, kMaxUploadRetries};
  if (upload_parameters_hook_) upload_parameters_hook_.Run(&parameters);
  // The retrier keeps itself alive until its completion has run; a retry still
  // pending when the thread stops is dropped with the thread's queue.
  net::HttpRequestRetrier::Create(
      request, base::BindOnce(&EventLogger::OnLogsSent, base::Unretained(this)),
      parameters.policy, parameters.bearer_token, parameters.max_retries)
      ->Start();
}

void EventLogger::OnLogsSent(vocari::HttpResponse response) {
  // Success means exactly 200 without a network error; a 204, for example, is logged as a failure.
  // The batch is not buffered again.
  if (response.network_error_code == 0 && response.http_status == 200) return;
  LOG(WARNING) << "Failed to send sheerlog logs: response code " << response.network_error_code
               << ":" << response.http_status << " - "
               << (vocari::IsPiiLoggingEnabled() ? response.body : "[Redacted PII]");
}

void EventLogger::AppendEventForTesting(const std::string& user_id,
                                        std::unique_ptr<tallylog::LogEvent> event) {
  RunOnLoggerThread(base::BindOnce(
      [](EventLogger* logger, const std::string& user,
         std::unique_ptr<tallylog::LogEvent> appended) {
        // operator[] creates a null slot on a user's first event, which the next line fills. The
        // user's token is not checked here but when the batch is sent.
        std::unique_ptr<UserLogBuffer>& buffer = logger->buffers_[user];
        if (!buffer) buffer = std::make_unique<UserLogBuffer>(user, *logger->client_info_, logger);
        buffer->Append(std::move(appended));
      },
      base::Unretained(this), user_id, std::move(event)));
}

void EventLogger::SetBuiltEventObserverForTesting(BuiltEventObserver observer) {
  // Takes effect in queue order, so events logged earlier from the same thread do not reach the
  // new observer. The observer runs on the logger thread.
  RunOnLoggerThread(base::BindOnce(
      [](EventLogger* logger, BuiltEventObserver value) {
        logger->built_event_observer_ = std::move(value);
      },
      base::Unretained(this), std::move(observer)));
}

// The hook runs on the logger thread for each upload begun after it is set; uploads already
// started keep their parameters.
void EventLogger::SetUploadParametersHookForTesting(UploadParametersHook hook) {
  RunOnLoggerThread(base::BindOnce(
      [](EventLogger* logger, UploadParametersHook value) {
        logger->upload_parameters_hook_ = std::move(value);
      },
      base::Unretained(this), std::move(hook)));
}

// Blocks until the logger thread has copied its state, so the result includes the calls this
// thread made before. On the logger thread itself the task runs inline and signals before the
// wait, which avoids a deadlock.
EventLogger::State EventLogger::GetStateForTesting() {
  State state;
  base::WaitableEvent done;
  RunOnLoggerThread(base::BindOnce(
      [](EventLogger* logger, State* out, base::WaitableEvent* event) {
        out->tokens = logger->tokens_;
        for (const auto& user_and_buffer : logger->buffers_) {
          out->buffered_users.push_back(user_and_buffer.first);
        }
        out->default_user_id = logger->default_user_id_;
        out->request_id = logger->request_id_;
        out->event_id = logger->event_id_;
        out->cookie = logger->cookie_;
        // Must stay last: once signalled, the waiting caller may return and destroy both |state|
        // and the event on its stack.
        event->Signal();
      },
      base::Unretained(this), &state, &done));
  done.Wait();
  return state;
}

}  // namespace vocari_client
