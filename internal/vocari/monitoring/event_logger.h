// The library's client for the client-log service (Sheerlog). It keeps a description
// of the device, the OAuth access token of every signed-in user, a default user, a
// pseudonymous cookie and the current request and event ids, and per-user buffers of
// client-log events that it turns into upload requests (LogRequest) and POSTs to the
// configured client-log URL with the user's bearer token.
//
// Library events and visual elements become complete client-log events that are
// written to the verbose log and then discarded; LogEvent does nothing. No operation
// fills a buffer, so Flush and OnNewAuthTokens find nothing to upload: the buffer and
// upload path is reached only through the test seams below.
//
// Threads: the logger owns "EventLoggerThread". Every operation except the
// constructor, the destructor and SetLoggingMode runs there: called from another
// thread it posts itself with copies of its arguments and returns at once, in order.
// SetLoggingMode runs on the caller's thread (the manager thread) and touches only
// the mode. Uploads retry on the logger thread. The destructor flushes, then stops
// the thread (queued tasks run, later posts are refused, pending retries are dropped)
// before any member goes, so no task or upload completion reaches a destroyed logger.
//
// Owned by the manager implementation and registered in the runtime's event-logger
// slot; the connection factory is borrowed and must outlive the logger.
#ifndef INTERNAL_VOCARI_MONITORING_EVENT_LOGGER_H_
#define INTERNAL_VOCARI_MONITORING_EVENT_LOGGER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/callback.h"
#include "base/threading/thread.h"
#include "internal/net/base/backoff_entry.h"
#include "shared/auth/auth_types.h"
#include "shared/utils/net/http_connection_utils.h"

namespace wireless_talora_bazari_tallylog {
class ClientInfo;
class LogEvent;
}  // namespace wireless_talora_bazari_tallylog

namespace vocari_client {

namespace logs {
class LibvocariExtension;
}  // namespace logs

struct InternalConfig;

namespace net {
class HttpConnectionFactory;
}  // namespace net

// The pending events of one user (defined with the logger).
class UserLogBuffer;

class EventLogger {
 public:
  // What one upload is sent with.
  struct UploadParameters {
    net::BackoffEntry::Policy policy;
    std::optional<std::string> bearer_token;
    std::optional<int> max_retries;
  };

  // What the logger holds, for tests.
  struct State {
    std::map<std::string, std::string> tokens;
    std::vector<std::string> buffered_users;
    std::string default_user_id;
    std::string request_id;
    std::string event_id;
    std::string cookie;
  };

  EventLogger(const InternalConfig& config, net::HttpConnectionFactory* http_connection_factory);
  EventLogger(const EventLogger&) = delete;
  EventLogger& operator=(const EventLogger&) = delete;
  ~EventLogger();

  // Builds a library event of |event_type| carrying |payload| (an empty payload when
  // null), logs it at verbose level 1 and discards it.
  void LogLibvocariEvent(int32_t event_type,
                         std::unique_ptr<logs::LibvocariExtension> payload);
  // No effect: the event stays with the caller.
  void LogEvent(const wireless_talora_bazari_tallylog::LogEvent& event, bool flag,
                const std::optional<std::string>& user_id = std::nullopt);
  // Builds a visual-element event, logs it (base64) at verbose level 1, discards it.
  void LogVisualElement(const std::string& bytes,
                        const std::optional<std::string>& user_id = std::nullopt);
  // Uploads every user buffer.
  void Flush();
  // Makes |user_id| the default user when it has a token.
  void UpdateDefaultUser(const std::string& user_id);
  // On a change: Flush, log the new mode, store it. Runs on the caller's thread.
  void SetLoggingMode(bool pseudonymous);
  // Stores the id and clears the event id.
  void UpdateRequestId(const std::string& request_id);
  void UpdateEventId(const std::string& event_id);
  void UpdateMarzelCookie(const std::string& cookie);
  // Rebuilds the token map from |tokens| and drops the buffers of users without one.
  void OnNewAuthTokens(const std::vector<vocari::AuthToken>& tokens);

  // Called by a buffer on the logger thread: uploads one serialized request.
  void SendLogRequest(const std::string& user_id, std::string serialized_request);
  const std::string& pseudonymous_cookie() const { return cookie_; }

  // Test seams, never used in production.
  // Appends |event| to the buffer of |user_id|, creating it (on the logger thread).
  void AppendEventForTesting(const std::string& user_id,
                             std::unique_ptr<wireless_talora_bazari_tallylog::LogEvent> event);
  // Sees every event LogLibvocariEvent and LogVisualElement build, on the logger
  // thread, before it is discarded.
  using BuiltEventObserver =
      base::RepeatingCallback<void(const wireless_talora_bazari_tallylog::LogEvent&)>;
  void SetBuiltEventObserverForTesting(BuiltEventObserver observer);
  // Sees (and may change) what each upload is sent with, on the logger thread.
  using UploadParametersHook = base::RepeatingCallback<void(UploadParameters*)>;
  void SetUploadParametersHookForTesting(UploadParametersHook hook);
  // The state, read on the logger thread after every task posted before.
  State GetStateForTesting();

 private:
  // Runs |task| on the logger thread: at once when already there, else posted.
  void RunOnLoggerThread(base::OnceClosure task);
  bool OnLoggerThread() const;

  void LogLibvocariEventOnThread(int32_t event_type,
                                 std::unique_ptr<logs::LibvocariExtension> payload);
  void LogVisualElementOnThread(const std::string& bytes);
  void FlushOnThread();
  void UpdateDefaultUserOnThread(const std::string& user_id);
  void OnNewAuthTokensOnThread(const std::vector<vocari::AuthToken>& tokens);
  void OnLogsSent(vocari::HttpResponse response);
  void DiscardBuiltEvent(std::unique_ptr<wireless_talora_bazari_tallylog::LogEvent> event);

  std::unique_ptr<wireless_talora_bazari_tallylog::ClientInfo> client_info_;
  net::HttpConnectionFactory* const http_connection_factory_;
  base::Thread thread_;
  std::map<std::string, std::string> tokens_;
  std::map<std::string, std::unique_ptr<UserLogBuffer>> buffers_;
  std::string default_user_id_;
  const std::string upload_url_;
  std::string request_id_;
  std::string event_id_;
  std::string cookie_;
  // The only member of the caller's thread.
  bool pseudonymous_ = false;

  BuiltEventObserver built_event_observer_;
  UploadParametersHook upload_parameters_hook_;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_MONITORING_EVENT_LOGGER_H_
