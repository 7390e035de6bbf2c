/*
 * Tests the event logger from outside, through its public calls and test seams. One fixture gives
 * it an address where nothing should be sent and checks its state, log lines and built events; the
 * other runs it against a scripted TLS server and checks requests, retries and shutdown. Calls are
 * posted to the logger's own thread, so a test follows them with GetStateForTesting, which returns
 * only after the earlier tasks ran. Uploads finish later still, so those tests wait until the
 * counting factory has seen the expected number of connections close.
 */
#include "internal/vocari/monitoring/event_logger.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/bind.h"
#include "base/logging.h"
#include "base/test/scoped_log_capture.h"
#include "base/time/time.h"
#include "internal/net/certificates/cert_reader.h"
#include "internal/net/curl/curl_http_connection.h"
#include "internal/net/testing/raw_http_server.h"
#include "internal/net/testing/test_certificate_authority.h"
#include "internal/vocari/config/internal_config.h"
#include "internal/vocari/monitoring/proto/libvocari_extension.pb.h"
#include "shared/utils/log_helpers.h"
#include "shared/utils/power/power_manager.h"
#include "wireless/talora/bazari/tallylog/proto/clientanalytics.pb.h"
#include "wireless/talora/bazari/tallylog/proto/log_event_extension.pb.h"

namespace vocari_client {
namespace {

namespace tallylog = wireless_talora_bazari_tallylog;
using net::test::RawHttpServer;

// Waits, bounded, for something another thread does (a real server answering).
bool WaitUntil(const std::function<bool()>& condition) {
  // The steady clock keeps the limit at 30 seconds even if the wall clock is changed. The
  // condition is tested before the deadline, so one that already holds returns true without
  // sleeping.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The upload test expects the branch and build number joined, "main" and "42" giving "main.42",
// and the model id unchanged.
InternalConfig TestConfig(const std::string& url) {
  InternalConfig config;
  config.sheerlog_url = url;
  config.device_info.device_model_id = "model-x";
  config.device_info.libvocari_branch_name = "main";
  config.device_info.libvocari_build_number = "42";
  return config;
}

// A factory over libcurl that counts connections closed: a one-shot request closes
// its connection right after its completion ran on the logger thread.
class CountingFactory : public net::HttpConnectionFactory {
 public:
  CountingFactory() { inner_.set_allow_plain_http_for_testing(false); }
  // The proxy has to exist first because the inner factory needs it as the delegate. The caller
  // gets the inner connection itself, so its calls go straight to libcurl's connection and only
  // the callbacks pass through the proxy.
  net::HttpConnection* Create(net::HttpConnection::Delegate* delegate) override {
    auto* proxy = new Proxy(delegate, &closed_);
    proxy->connection = inner_.Create(proxy);
    return proxy->connection;
  }
  int closed() const { return closed_.load(); }

 private:
  // Passes each callback on unchanged. It belongs to nobody: it lives until OnConnectionDestroyed,
  // where it deletes itself, so nothing may call it after that.
  struct Proxy : net::HttpConnection::Delegate {
    Proxy(net::HttpConnection::Delegate* d, std::atomic<int>* c) : delegate(d), closed(c) {}
    void OnHeaderResponse(const std::string& h) override { delegate->OnHeaderResponse(h); }
    void OnPartialResponse(const std::string& d) override { delegate->OnPartialResponse(d); }
    void OnCompleteResponse(int s, const std::string& h, const std::string& b) override {
      delegate->OnCompleteResponse(s, h, b);
    }
    void OnNetworkError(int e, const std::string& m) override { delegate->OnNetworkError(e, m); }
    void OnConnectionDestroyed() override {
      // Forwards before counting, so a test that sees the new count knows the delegate has already
      // been told. The deletion comes last because the counter is reached through a member.
      delegate->OnConnectionDestroyed();
      ++*closed;
      delete this;
    }
    net::HttpConnection::Delegate* delegate;
    std::atomic<int>* closed;
    net::HttpConnection* connection = nullptr;
  };

  // Each of these three holds a pointer to the one before it, so the declaration order matters:
  // they are built top down and destroyed bottom up.
  PowerManager power_manager_{nullptr};
  PowerTaskRunnerFactory power_{&power_manager_};
  net::CurlHttpConnectionFactory inner_{&power_};
  // Atomic because connections close on another thread while the test polls the count.
  std::atomic<int> closed_{0};
};

// Fixture for tests that need no server. The factory is declared before the logger that borrows
// it, so it also outlives it.
class EventLoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    // These tests never append to a buffer, so no upload should be tried and the address is only a
    // placeholder.
    logger_ = std::make_unique<EventLogger>(TestConfig("https://127.0.0.1:1/log"), &factory_);
  }
  void TearDown() override {
    // The logger goes first, which ends its thread, so no task of its own is still logging when
    // the process-wide settings below are put back for the next test.
    logger_.reset();
    vocari::SetPiiLoggingEnabled(false);
    base::SetVlogLevel(0);
  }

  base::test::ScopedLogCapture log_{false};
  CountingFactory factory_;
  std::unique_ptr<EventLogger> logger_;
};

// The steps share one logger, so each starts from the state the previous one left and their order
// matters. The first list, even an empty one, gives the empty user an empty token. For a repeated
// user the last token wins: a ends with "t3". A default user named in the new list stays, as b
// does although c comes first; otherwise the first user of the list takes over.
TEST_F(EventLoggerTest, TokensAndDefaultUser) {
  using Tokens = std::map<std::string, std::string>;
  const std::string no_credentials = "New default user has no credentials. Ignoring.";
  struct Step {
    const char* what;
    std::function<void(EventLogger*)> action;
    Tokens tokens;
    std::string default_user;
    // Checked both ways: the warning must appear when true and must be absent when false.
    bool warns;
  } steps[] = {
      {"the empty user before any list", [](EventLogger* l) { l->UpdateDefaultUser(""); }, {}, "",
       true},
      {"an empty list", [](EventLogger* l) { l->OnNewAuthTokens({}); }, {{"", ""}}, "", false},
      {"the empty user now", [](EventLogger* l) { l->UpdateDefaultUser(""); }, {{"", ""}}, "",
       false},
      {"a, b, a",
       [](EventLogger* l) { l->OnNewAuthTokens({{"a", "t1"}, {"b", "t2"}, {"a", "t3"}}); },
       {{"", ""}, {"a", "t3"}, {"b", "t2"}}, "a", false},
      {"b by name", [](EventLogger* l) { l->UpdateDefaultUser("b"); },
       {{"", ""}, {"a", "t3"}, {"b", "t2"}}, "b", false},
      {"Unknown", [](EventLogger* l) { l->UpdateDefaultUser("Unknown"); },
       {{"", ""}, {"a", "t3"}, {"b", "t2"}}, "b", true},
      {"a list that keeps b", [](EventLogger* l) { l->OnNewAuthTokens({{"c", "t4"}, {"b", "t5"}}); },
       {{"", ""}, {"b", "t5"}, {"c", "t4"}}, "b", false},
      {"a list without b", [](EventLogger* l) { l->OnNewAuthTokens({{"Unknown", "t6"}}); },
       {{"", ""}, {"Unknown", "t6"}}, "Unknown", false},
      {"the empty user again", [](EventLogger* l) { l->UpdateDefaultUser(""); },
       {{"", ""}, {"Unknown", "t6"}}, "", false},
      {"a list leaves the empty user to its first", [](EventLogger* l) {
         // The empty user still has its entry in the token map, yet as a default it does not
         // survive a list that names someone: d replaces it.
         l->OnNewAuthTokens({{"d", "t7"}});
       },
       {{"", ""}, {"d", "t7"}}, "d", false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Without this, a warning from an earlier step would count for this one.
    log_.Clear();
    step.action(logger_.get());
    // Also the barrier that lets the step's posted task finish, so the log check below sees the
    // warning if there was one.
    const EventLogger::State state = logger_->GetStateForTesting();
    EXPECT_EQ(state.tokens, step.tokens);
    EXPECT_EQ(state.default_user_id, step.default_user);
    EXPECT_EQ(log_.Contains(no_credentials), step.warns);
  }
}

// The steps build on each other. A new request id clears the event id, as r1 does to e1, while a
// new event id leaves the request id alone and the cookie touches neither.
TEST_F(EventLoggerTest, RequestAndEventIds) {
  const struct {
    std::function<void(EventLogger*)> action;
    const char* request_id;
    const char* event_id;
  } steps[] = {
      {[](EventLogger* l) { l->UpdateEventId("e1"); }, "", "e1"},
      {[](EventLogger* l) { l->UpdateRequestId("r1"); }, "r1", ""},
      {[](EventLogger* l) { l->UpdateEventId("e2"); }, "r1", "e2"},
      {[](EventLogger* l) { l->UpdateRequestId("r2"); }, "r2", ""},
      {[](EventLogger* l) { l->UpdateMarzelCookie("cookie"); }, "r2", ""},
  };
  for (const auto& step : steps) {
    step.action(logger_.get());
    const EventLogger::State state = logger_->GetStateForTesting();
    EXPECT_EQ(state.request_id, step.request_id);
    EXPECT_EQ(state.event_id, step.event_id);
  }
  EXPECT_EQ(logger_->GetStateForTesting().cookie, "cookie");
}

TEST_F(EventLoggerTest, LoggingModeAndFlushLines) {
  log_.Clear();
  logger_->SetLoggingMode(false);  // Unchanged: nothing at all.
  // Waits for the logger thread, so a flush posted by mistake would have written its line before
  // the log is checked.
  logger_->GetStateForTesting();
  EXPECT_TRUE(log_.messages().empty());

  logger_->SetLoggingMode(true);
  logger_->GetStateForTesting();
  // The flush runs on the logger thread, the mode line on this one: in either order.
  std::vector<std::string> lines = log_.messages();
  // Sorting makes the comparison independent of which thread wrote first.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"Flushing sheerlog logs",
                                             "Logging mode is switched to: pseudonymous"}));
  log_.Clear();
  logger_->Flush();
  logger_->GetStateForTesting();
  // The line is written even though there is no buffer to flush.
  EXPECT_EQ(log_.messages(), std::vector<std::string>{"Flushing sheerlog logs"});
}

TEST_F(EventLoggerTest, BuiltEvents) {
  // The lines checked here are logged at verbose level 1 and would not appear at the default
  // level. TearDown sets it back to 0.
  base::SetVlogLevel(1);
  std::mutex lock;
  std::vector<tallylog::LogEvent> built;
  // The observer runs on the logger thread, hence the mutex. It holds plain pointers to two
  // locals, so no event may be logged once this test body has ended.
  logger_->SetBuiltEventObserverForTesting(base::BindRepeating(
      [](std::mutex* lock, std::vector<tallylog::LogEvent>* out, const tallylog::LogEvent& e) {
        std::lock_guard<std::mutex> hold(*lock);
        out->push_back(e);
      },
      &lock, &built));

  auto client_error = std::make_unique<logs::LibvocariExtension>();
  client_error->mutable_field_6()->set_field_1(logs::ClientErrorDetail::CLIENT_ERROR_DETAIL_FIELD1_3);
  auto enrollment = std::make_unique<logs::LibvocariExtension>();
  // This payload sets field_7 and leaves field_6 unset. Its value 2 must not show up as the error
  // code, which is expected to be 0.
  enrollment->mutable_field_7()->set_field_1(
      logs::EnrollmentFetcherDetail::ENROLLMENT_FETCHER_DETAIL_FIELD1_2);
  struct Case {
    int type;
    std::unique_ptr<logs::LibvocariExtension> payload;
    std::string line;
  };
  std::vector<Case> cases;
  // The first case takes its code, 3, from field_6. Type 8 without that field gives 0, with or
  // without a payload, while type 1 without a payload gives -1.
  cases.push_back({8, std::move(client_error), "LogLibvocariEvent(8) ErrorCode = 3"});
  cases.push_back({8, std::move(enrollment), "LogLibvocariEvent(8) ErrorCode = 0"});
  cases.push_back({1, nullptr, "LogLibvocariEvent(1) ErrorCode = -1"});
  cases.push_back({8, nullptr, "LogLibvocariEvent(8) ErrorCode = 0"});
  std::vector<std::string> expected_lines;
  std::vector<std::string> expected_payloads;
  for (Case& c : cases) {
    expected_lines.push_back(c.line);
    // The payload has to be serialized here because the call below moves it away. A null payload
    // is expected to arrive as an empty message, which serializes to an empty string.
    expected_payloads.push_back(c.payload ? c.payload->SerializeAsString() : "");
    log_.Clear();
    logger_->LogLibvocariEvent(c.type, std::move(c.payload));
    logger_->GetStateForTesting();
    EXPECT_EQ(log_.messages(), std::vector<std::string>{c.line});
  }
  log_.Clear();
  // Two control bytes and six letters make the 8 bytes. The log shows them in base64, while the
  // built event must hold them raw.
  logger_->LogVisualElement(std::string("\x01\x02visual", 8), std::string("user"));
  logger_->GetStateForTesting();
  EXPECT_EQ(log_.messages(), std::vector<std::string>{"LogVisualElement(" +
                                                      base::Base64Encode(std::string(
                                                          "\x01\x02visual", 8)) +
                                                      ")"});

  std::lock_guard<std::mutex> hold(lock);
  // One event for each case, in the order logged, plus the visual element at the end.
  ASSERT_EQ(built.size(), cases.size() + 1);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(built[i].field_11(), cases[i].type);
    ASSERT_TRUE(built[i].HasExtension(tallylog::log_event_extension));
    const tallylog::LogEventExtension& extension =
        built[i].GetExtension(tallylog::log_event_extension);
    ASSERT_TRUE(extension.has_field_577());  // Present even without a payload.
    EXPECT_EQ(extension.field_577().SerializeAsString(), expected_payloads[i]);
  }
  EXPECT_EQ(built.back().field_11(), 11);
  EXPECT_EQ(built.back().field_18(), std::string("\x01\x02visual", 8));
  EXPECT_FALSE(built.back().HasExtension(tallylog::log_event_extension));
}

// Upload tests talk to a scripted HTTPS server on loopback that trusts a test CA.
class EventLoggerUploadTest : public testing::Test {
 protected:
  // What the server does with one attempt: answer 500 with failure_body_, answer 204 without a
  // body, or close without answering. The logger retries after a 204 too, although it is a success
  // status.
  enum Failure { k500, k204, kDrop };

  // The authority and the server certificate are made once and shared by the suite's tests. The
  // raw static pointer owns the authority until TearDownTestSuite deletes it.
  static void SetUpTestSuite() {
    std::string error;
    authority_ = net::test::TestCertificateAuthority::Create(net::test::TestKeyType::kEcP256,
                                                              "Vocari Test CA", &error)
                     .release();
    ASSERT_TRUE(authority_) << error;
    ASSERT_TRUE(authority_->IssueServerCertificate({"127.0.0.1"}, net::test::TestKeyType::kEcP256,
                                                   &certificate_, &error))
        << error;
  }
  static void TearDownTestSuite() {
    delete authority_;
    authority_ = nullptr;
  }

  void SetUp() override {
    // The test root has to be in place before a logger connects, or the server's certificate would
    // not be accepted.
    net::CertReader::SetRootCertificatesForTesting(authority_->certificate_pem());
    std::string error;
    server_ = RawHttpServer::StartTls(
        certificate_.certificate_path, certificate_.key_path,
        [this](const RawHttpServer::Request&, const RawHttpServer::Writer& write) {
          Answer(write);
        },
        &error);
    ASSERT_TRUE(server_) << error;
  }
  void TearDown() override {
    // The logger goes first, so no upload or retry is running when the server stops. Both are
    // reset here by hand because their callbacks use lock_ and the script, which are declared
    // after them and would otherwise be destroyed before them.
    logger_.reset();
    server_.reset();
    net::CertReader::ClearRootCertificatesForTesting();
    vocari::SetPiiLoggingEnabled(false);
  }

  // Plays the script: attempt n, counted from 0, gets failures_[n], and attempts past its end get
  // 200. With {k500, kDrop}, attempts 0 and 1 fail and attempt 2 succeeds.
  void Answer(const RawHttpServer::Writer& write) {
    std::string failure_body;
    Failure failure = k500;
    bool fail = false;
    {
      // The lock covers only the copying of this attempt's entry; the writes below work on the
      // copies.
      std::lock_guard<std::mutex> hold(lock_);
      const size_t attempt = answered_++;
      if (attempt < failures_.size()) {
        fail = true;
        failure = failures_[attempt];
        failure_body = failure_body_;
      }
    }
    if (!fail) {
      write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    } else if (failure == k500) {
      write("HTTP/1.1 500 Internal Server Error\r\nContent-Length: " +
            std::to_string(failure_body.size()) + "\r\nConnection: close\r\n\r\n" + failure_body);
    } else if (failure == k204) {
      write("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    }
    // For kDrop this is the only write, so the client sees the connection end without a status
    // line.
    write("");  // Closes the connection (at once, for a dropped one).
  }

  // The delay replaces the logger's own first retry delay. With the default 0 retries follow at
  // once; a large value keeps a retry pending.
  void CreateLogger(int64_t initial_delay_ms = 0) {
    logger_ = std::make_unique<EventLogger>(TestConfig(server_->Url("/log")), &factory_);
    logger_->SetUploadParametersHookForTesting(base::BindRepeating(
        [](EventLoggerUploadTest* test, int64_t delay, EventLogger::UploadParameters* p) {
          {
            std::lock_guard<std::mutex> hold(test->lock_);
            // Recorded before the changes below, so the tests see the values the logger chose and
            // not the ones used to speed up the run.
            test->seen_parameters_.push_back(*p);
          }
          // No waiting between attempts; the delays are the retrier's own tested
          // behaviour.
          p->policy.initial_delay_ms = static_cast<int>(delay);
          p->policy.jitter_factor = 0;
        },
        this, initial_delay_ms));
  }

  // The requests that arrived; the server also records the end of each connection as
  // an empty, incomplete one.
  std::vector<RawHttpServer::Request> Requests() const {
    std::vector<RawHttpServer::Request> out;
    for (auto& request : server_->requests()) {
      if (!request.method.empty()) out.push_back(request);
    }
    return out;
  }

  static std::unique_ptr<tallylog::LogEvent> Event(int type) {
    auto event = std::make_unique<tallylog::LogEvent>();
    event->set_field_11(type);
    return event;
  }

  static net::test::TestCertificateAuthority* authority_;
  static net::test::TestCertificate certificate_;
  base::test::ScopedLogCapture log_{false};
  CountingFactory factory_;
  std::unique_ptr<RawHttpServer> server_;
  std::unique_ptr<EventLogger> logger_;
  // Guards the script, its position and the recorded parameters, which the server's handler, the
  // logger thread and the test share.
  std::mutex lock_;
  std::vector<Failure> failures_;
  std::string failure_body_;
  size_t answered_ = 0;
  std::vector<EventLogger::UploadParameters> seen_parameters_;
};

net::test::TestCertificateAuthority* EventLoggerUploadTest::authority_ = nullptr;
net::test::TestCertificate EventLoggerUploadTest::certificate_;

// Runs the logger's operations with a signed-in user, including a mode change and a new token list
// that each flush.
TEST_F(EventLoggerUploadTest, NothingIsUploadedByDefault) {
  CreateLogger();
  logger_->OnNewAuthTokens({{"a", "token-a"}});
  logger_->UpdateDefaultUser("a");
  logger_->LogLibvocariEvent(1, nullptr);
  logger_->LogEvent(tallylog::LogEvent(), true, std::string("a"));
  logger_->LogVisualElement("bytes", std::string("a"));
  logger_->UpdateRequestId("r");
  logger_->UpdateEventId("e");
  logger_->UpdateMarzelCookie("c");
  logger_->SetLoggingMode(true);
  logger_->Flush();
  logger_->OnNewAuthTokens({});
  // Destruction flushes once more and then stops the thread, so the checks below cover that flush
  // too and can read seen_parameters_ without the lock.
  logger_.reset();
  EXPECT_EQ(server_->connections(), 0);
  EXPECT_TRUE(seen_parameters_.empty());
}

// An upload gets one first attempt and up to three retries. A failure that is followed by a
// success logs nothing; only when the fourth attempt fails is there a line, and it describes that
// last attempt. So {k500, kDrop, k500, k204} reports 204, and the response text is redacted unless
// PII logging is on.
TEST_F(EventLoggerUploadTest, UploadsWithRetries) {
  const std::string failure_line = "Failed to send sheerlog logs: response code ";
  struct Case {
    std::vector<Failure> failures;
    bool pii;
    std::string user;
    std::string cookie;
    // One more than the number of scripted failures, but at most 4: three failures give 4 attempts
    // with the last one succeeding, and four failures also give 4.
    size_t attempts;
    std::string logged;  // The failure line, or empty.
  } cases[] = {
      {{}, false, "a", "", 1, ""},
      {{k500}, false, "a", "cookie-1", 2, ""},
      {{k500, kDrop}, false, "", "", 3, ""},
      {{k500, kDrop, k204}, false, "a", "", 4, ""},
      {{k500, kDrop, k500, k204}, false, "a", "", 4, failure_line + "0:204 - [Redacted PII]"},
      {{kDrop, k204, kDrop, k500}, true, "a", "", 4, failure_line + "0:500 - server said no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.failures.size() << " failures, user '" << c.user
                                      << "'");
    {
      std::lock_guard<std::mutex> hold(lock_);
      failures_ = c.failures;
      failure_body_ = "server said no";
      answered_ = 0;
      seen_parameters_.clear();
    }
    vocari::SetPiiLoggingEnabled(c.pii);
    // The server and the factory live through the whole loop, so each case is measured from the
    // counts at its start.
    const size_t requests_before = Requests().size();
    const int closed_before = factory_.closed();
    log_.Clear();
    CreateLogger();
    // Has to come before the flush, because events of a user without a token are not uploaded. The
    // list also gives the empty user its entry, which lets the third case upload.
    logger_->OnNewAuthTokens({{"a", "token-a"}});
    logger_->UpdateMarzelCookie(c.cookie);
    logger_->AppendEventForTesting(c.user, Event(1));
    logger_->AppendEventForTesting(c.user, Event(6));
    logger_->AppendEventForTesting(c.user, Event(8));
    // Taken just before the flush, and again after the last attempt, to bracket the time in
    // milliseconds that the request carries in field_4.
    const int64_t before_ms = base::Time::Now().ToJavaTime();
    logger_->Flush();
    // Every attempt's completion has run once its connection is closed.
    ASSERT_TRUE(WaitUntil([&] {
      return factory_.closed() - closed_before == static_cast<int>(c.attempts);
    }));
    // The close is counted while the logger thread is still inside a task. This round trip lets
    // that task end, so a final failure line is in the log before it is checked.
    logger_->GetStateForTesting();
    const int64_t after_ms = base::Time::Now().ToJavaTime();
    // The flush above already emptied the buffer, so the one in the destructor must not send
    // anything; an extra request would break the count below.
    logger_.reset();

    const std::vector<RawHttpServer::Request> all = Requests();
    ASSERT_EQ(all.size() - requests_before, c.attempts);
    // Retries are checked like the first attempt: each request, even one that got no answer, must
    // carry the full body and the headers.
    for (size_t i = requests_before; i < all.size(); ++i) {
      const RawHttpServer::Request& request = all[i];
      EXPECT_EQ(request.method, "POST");
      EXPECT_EQ(request.target, "/log");
      EXPECT_EQ(RawHttpServer::HeaderValue(request.head, "content-type"),
                "text/plain; charset=utf-8");
      EXPECT_EQ(RawHttpServer::HeaderValue(request.head, "authorization"),
                c.user.empty() ? "" : "bearer token-a");
      tallylog::LogRequest sent;
      ASSERT_TRUE(sent.ParseFromString(request.body));
      EXPECT_EQ(sent.field_1().field_1(), 13);
      EXPECT_EQ(sent.field_1().field_16().field_1(), "model-x");
      EXPECT_EQ(sent.field_1().field_16().field_2(), "main.42");
      EXPECT_EQ(static_cast<int>(sent.field_2()), 603);
      // The three appended events travel in a single request, in the order they were added.
      ASSERT_EQ(sent.field_3_size(), 3);
      EXPECT_EQ(sent.field_3(0).field_11(), 1);
      EXPECT_EQ(sent.field_3(1).field_11(), 6);
      EXPECT_EQ(sent.field_3(2).field_11(), 8);
      EXPECT_GE(sent.field_4(), before_ms);
      EXPECT_LE(sent.field_4(), after_ms);
      // An empty cookie must leave the field unset, not set to an empty string.
      EXPECT_EQ(sent.has_field_7(), !c.cookie.empty());
      EXPECT_EQ(sent.field_7(), c.cookie);
    }
    const std::vector<std::string> warnings = log_.MessagesAt(base::LOG_WARNING);
    if (c.logged.empty()) {
      EXPECT_EQ(log_.CountContaining(failure_line), 0);
    } else {
      // Comparing the whole list shows that the three earlier failures gave no warnings of their
      // own.
      EXPECT_EQ(warnings, std::vector<std::string>{c.logged});
    }
    // What the upload was handed: the fixed policy, the token even when empty, 3.
    std::lock_guard<std::mutex> hold(lock_);
    // The hook runs once for an upload, not once for each attempt.
    ASSERT_EQ(seen_parameters_.size(), 1u);
    const EventLogger::UploadParameters& p = seen_parameters_[0];
    EXPECT_EQ(p.policy.num_errors_to_ignore, 0);
    EXPECT_EQ(p.policy.initial_delay_ms, 1000);
    EXPECT_EQ(p.policy.multiply_factor, 2.0);
    EXPECT_EQ(p.policy.jitter_factor, 0.1);
    EXPECT_EQ(p.policy.maximum_backoff_ms, 60000);
    EXPECT_EQ(p.policy.entry_lifetime_ms, -1);
    EXPECT_FALSE(p.policy.always_use_initial_delay);
    EXPECT_EQ(p.bearer_token, std::optional<std::string>(c.user.empty() ? "" : "token-a"));
    EXPECT_EQ(p.max_retries, std::optional<int>(3));
  }
}

// Events of a user without a token are dropped with a warning. The user's emptied buffer stays
// until a new token list removes it.
TEST_F(EventLoggerUploadTest, UsersWithoutTokensAreNotUploaded) {
  CreateLogger();
  logger_->OnNewAuthTokens({{"a", "token-a"}});
  logger_->AppendEventForTesting("nobody", Event(1));
  logger_->Flush();
  logger_->GetStateForTesting();
  EXPECT_EQ(log_.MessagesAt(base::LOG_WARNING),
            std::vector<std::string>{"No OAuth token available, not uploading logs to Sheerlog."});
  EXPECT_EQ(logger_->GetStateForTesting().buffered_users, std::vector<std::string>{"nobody"});

  // A new token list flushes and drops the buffers of users it does not name.
  log_.Clear();
  logger_->AppendEventForTesting("b", Event(2));
  logger_->AppendEventForTesting("a", Event(3));
  // Only b has events to lose here. The event of a stays buffered, not uploaded, because a is
  // still in the list.
  logger_->OnNewAuthTokens({{"a", "token-a2"}});
  const EventLogger::State state = logger_->GetStateForTesting();
  EXPECT_EQ(state.buffered_users, std::vector<std::string>{"a"});
  // b's events go with the warning; nobody's buffer was already empty.
  EXPECT_EQ(log_.CountContaining("No OAuth token available"), 1);
  // The last list names nobody but the empty user: a's buffer goes the same way, so
  // destruction has nothing left to upload.
  logger_->OnNewAuthTokens({});
  EXPECT_TRUE(logger_->GetStateForTesting().buffered_users.empty());
  EXPECT_EQ(log_.CountContaining("No OAuth token available"), 2);
  logger_.reset();
  EXPECT_TRUE(seen_parameters_.empty());
  EXPECT_EQ(server_->connections(), 0);
}

TEST_F(EventLoggerUploadTest, DestructionWithARetryPendingRunsNoCompletion) {
  // Enough failures for the first attempt and its three retries, so no attempt could succeed. Set
  // without the lock because no logger exists yet to send a request.
  failures_ = {k500, k500, k500, k500};
  CreateLogger(/*initial_delay_ms=*/60000);
  logger_->OnNewAuthTokens({{"a", "token-a"}});
  logger_->AppendEventForTesting("a", Event(1));
  logger_->Flush();
  // The wait gives up after 30 seconds, before the retry is due at 60, so a second attempt cannot
  // slip in.
  ASSERT_TRUE(WaitUntil([&] { return factory_.closed() == 1; }));
  // The first attempt failed and a retry waits a minute; destruction drops it.
  logger_.reset();
  EXPECT_EQ(Requests().size(), 1u);
  // That line belongs to an upload whose completion ran. Dropping the retry ends the upload
  // without one.
  EXPECT_EQ(log_.CountContaining("Failed to send sheerlog logs"), 0);
}

}  // namespace
}  // namespace vocari_client
