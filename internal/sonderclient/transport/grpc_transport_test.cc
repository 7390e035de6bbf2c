#include "internal/sonderclient/transport/grpc_transport.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "absl/synchronization/mutex.h"
#include "base/bind.h"
#include "base/test/run_loop.h"
#include "base/test/task_environment.h"
#include "base/test/thread_names.h"
#include "base/threading/sequenced_task_runner_handle.h"
#include "base/time/time.h"
#include "internal/net/certificates/cert_reader.h"
#include "internal/net/testing/local_peer_process.h"
#include "internal/net/testing/test_certificate_authority.h"
#include "internal/sonderclient/testing/grpc_standin.h"
#include "internal/sonderclient/testing/recording_stream_handler.h"

namespace vocari {
namespace {

using speech::sonder::SonderRequest;
using speech::sonder::SonderResponse;
using test::GrpcStandin;
using test::RecordingStreamHandler;
using Step = GrpcStandin::Step;
using vocari_client::net::CertReader;
using vocari_client::net::test::TestCertificate;
using vocari_client::net::test::TestCertificateAuthority;
using vocari_client::net::test::TestKeyType;

SonderRequest Request(const std::string& service, bool end_of_data = false) {
  SonderRequest request;
  request.set_service(service);
  if (end_of_data) request.set_end_of_data(true);
  return request;
}

SonderResponse Response(speech::sonder::SonderStatus status, const std::string& text) {
  SonderResponse response;
  response.set_status(status);
  response.set_response_text(text);
  return response;
}

// A stand-in that keeps a call open holds it for two minutes; a wait for it shows
// as far longer than this, however loaded the machine.
constexpr base::TimeDelta kFarBelowTheStandinsHold = base::Seconds(10);

// Threads of this process named like the transport's network thread.
int NetworkThreadCount() {
  return static_cast<int>(
      base::test::ThreadNames().count(std::string("gRPCNetworkThread").substr(0, 15)));
}

// A loopback TCP relay in front of a server that can go silent: once frozen it
// forwards nothing either way and answers nothing, as a connection whose peer
// vanished without a word (a roam, a rebooted access point) looks to the client.
class FreezingRelay {
 public:
  explicit FreezingRelay(int target_port) : target_port_(target_port) {
    listener_ = vocari_client::net::test::ListenOnLoopback(4, &port_);
    if (listener_ >= 0) thread_ = std::thread([this] { Run(); });
  }
  ~FreezingRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : {listener_, client_, server_}) {
      if (fd >= 0) close(fd);
    }
  }
  int port() const { return port_; }
  void Freeze() { frozen_ = true; }

 private:
  // Forwards one connection until frozen or stopped; polls in short rounds so that
  // both flags are seen.
  void Run() {
    pollfd accept_poll = {listener_, POLLIN, 0};
    while (!stop_ && client_ < 0) {
      if (poll(&accept_poll, 1, 50) > 0) {
        client_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      }
    }
    if (client_ < 0) return;
    server_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(target_port_));
    if (connect(server_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return;
    char buffer[64 * 1024];
    while (!stop_ && !frozen_) {
      pollfd fds[2] = {{client_, POLLIN, 0}, {server_, POLLIN, 0}};
      if (poll(fds, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
          const ssize_t written = write(fds[1 - i].fd, buffer + at, static_cast<size_t>(n - at));
          if (written <= 0) return;
          at += written;
        }
      }
    }
  }

  const int target_port_;
  int listener_ = -1;
  int port_ = 0;
  int client_ = -1;
  int server_ = -1;
  std::atomic<bool> frozen_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class GrpcTransportTest : public testing::Test {
 protected:
  void StartPlaintext() {
    std::string error;
    standin_ = GrpcStandin::Start("", "", &error);
    ASSERT_TRUE(standin_) << error;
    GrpcTransportSettings settings;
    settings.plaintext_test_target = standin_->target();
    settings.connect_deadline = base::Seconds(5);
    factory_ = std::make_unique<GrpcTransportFactory>(settings);
  }

  // A transport whose call is open: the handler has heard "up".
  std::unique_ptr<Transport> Open(const std::string& token = "secret-token") {
    auto transport = factory_->Create(&handler_, standin_->target(), token);
    transport->Start();
    EXPECT_TRUE(WaitForEvents(1));
    return transport;
  }

  static GrpcTransport* AsGrpc(const std::unique_ptr<Transport>& transport) {
    return static_cast<GrpcTransport*>(transport.get());
  }

  bool WaitForEvents(size_t n) {
    return base::test::RunUntil([&] { return handler_.events().size() >= n; });
  }

  base::test::TaskEnvironment task_environment_;
  RecordingStreamHandler handler_;
  std::unique_ptr<GrpcStandin> standin_;
  std::unique_ptr<GrpcTransportFactory> factory_;
};

TEST_F(GrpcTransportTest, ResponsesArriveInOrderAfterConnectionUp) {
  StartPlaintext();
  standin_->AddScript({Step::WaitRequests(2),
                       Step::Send(Response(speech::sonder::SONDER_STATUS_IN_PROGRESS, "one")),
                       Step::Send(Response(speech::sonder::SONDER_STATUS_IN_PROGRESS, "two")),
                       Step::Send(Response(speech::sonder::SONDER_STATUS_DONE_SUCCESS, "three")),
                       Step::Finish(0)});
  auto transport = Open();
  EXPECT_EQ(handler_.events(), std::vector<std::string>{"up"});
  transport->Send(Request("header"));
  transport->Send(Request("audio", /*end_of_data=*/true));
  ASSERT_TRUE(WaitForEvents(4));
  EXPECT_EQ(handler_.events(),
            (std::vector<std::string>{"up", "response:0", "response:0", "response:1"}));
  EXPECT_EQ(handler_.responses()[0].response_text(), "one");
  EXPECT_EQ(handler_.responses()[2].response_text(), "three");

  const GrpcStandin::Exchange exchange = standin_->exchange(0);
  ASSERT_EQ(exchange.requests.size(), 2u);
  EXPECT_EQ(exchange.requests[0].service(), "header");
  EXPECT_TRUE(exchange.end_of_data);
  // The plaintext test target never carries the token.
  EXPECT_FALSE(exchange.has_authorization);
  // A call that ends with OK reports nothing, also at the next send.
  ASSERT_TRUE(AsGrpc(transport)->WaitForDownstreamClosedForTesting(base::Seconds(10)));
  transport->Send(Request("late"));
  base::test::RunLoop().RunUntilIdle();
  EXPECT_EQ(handler_.error_count(), 0);
}

TEST_F(GrpcTransportTest, UndecodableResponseStopsReading) {
  StartPlaintext();
  standin_->AddScript({Step::WaitRequests(1), Step::SendRaw(std::string("\x0a\x05\x01", 3)),
                       Step::Send(Response(speech::sonder::SONDER_STATUS_IN_PROGRESS, "after")),
                       Step::KeepOpen()});
  auto transport = Open();
  transport->Send(Request("header"));
  ASSERT_TRUE(AsGrpc(transport)->WaitForDownstreamClosedForTesting(base::Seconds(10)));
  // A send before the posted error has run finishes the stream at once (the
  // stand-in would keep it open) and adds no error of its own.
  const base::TimeTicks before = base::TimeTicks::Now();
  transport->Send(Request("after the failure"));
  EXPECT_LT(base::TimeTicks::Now() - before, kFarBelowTheStandinsHold);
  base::test::RunLoop().RunUntilIdle();
  EXPECT_EQ(handler_.events(),
            (std::vector<std::string>{"up", "error:INVALID_ARGUMENT|Failed to deserialize response."}));
}

TEST_F(GrpcTransportTest, FinalStatusIsReportedWhenTheServiceCloses) {
  StartPlaintext();
  const std::string big(5 * 1024 * 1024, 'x');
  const struct {
    const char* name;
    GrpcStandin::Script script;
    std::string code;
  } cases[] = {
      {"unavailable", {Step::WaitRequests(1), Step::Finish(14, "down for maintenance")},
       "UNAVAILABLE"},
      {"5 MiB response",
       {Step::WaitRequests(1), Step::Send(Response(speech::sonder::SONDER_STATUS_IN_PROGRESS, big)),
        Step::KeepOpen()},
       "RESOURCE_EXHAUSTED"},
  };
  int exchange = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingStreamHandler handler;
    standin_->AddScript(c.script);
    auto transport = factory_->Create(&handler, standin_->target(), "");
    transport->Start();
    transport->Send(Request("header"));
    ASSERT_TRUE(AsGrpc(transport)->WaitForDownstreamClosedForTesting(base::Seconds(10)));
    // Nothing more is sent: the close alone brings the final status.
    base::test::RunLoop().RunUntilIdle();
    ASSERT_EQ(handler.error_count(), 1);
    EXPECT_EQ(handler.last_error_code(), c.code);
    if (c.code == "UNAVAILABLE") {
      EXPECT_EQ(handler.last_error_message(), "down for maintenance");
    }
    // A send after the close writes nothing and reports nothing more.
    transport->Send(Request("after close"));
    base::test::RunLoop().RunUntilIdle();
    EXPECT_EQ(handler.error_count(), 1);
    EXPECT_EQ(standin_->exchange(exchange).requests.size(), 1u);
    ++exchange;
  }
}

TEST(GrpcStatusNameTest, Table) {
  const char* const expected[] = {"?",
                                  "CANCELLED",
                                  "UNKNOWN",
                                  "INVALID_ARGUMENT",
                                  "DEADLINE_EXCEEDED",
                                  "NOT_FOUND",
                                  "ALREADY_EXISTS",
                                  "PERMISSION_DENIED",
                                  "RESOURCE_EXHAUSTED",
                                  "FAILED_PRECONDITION",
                                  "ABORTED",
                                  "OUT_OF_RANGE",
                                  "UNIMPLEMENTED",
                                  "INTERNAL",
                                  "UNAVAILABLE",
                                  "DATA_LOSS",
                                  "UNAUTHENTICATED",
                                  "?"};
  for (int code = 0; code <= 17; ++code) EXPECT_STREQ(GrpcStatusName(code), expected[code]) << code;
  EXPECT_STREQ(GrpcStatusName(-1), "?");
}

TEST(GrpcLoopbackTargetTest, Table) {
  const struct {
    const char* address;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:443", true},   {"127.1.2.3:1", true},       {"localhost:80", true},
      {"[::1]:8080", true},      {"127.0.0.1", false},        {"10.0.0.1:443", false},
      {"127.0.0.1:", false},     {"127.0.0.1:44x", false},    {"127.0.0.1.example:1", false},
      {"speech.example.com:443", false}, {"1270.0.0.1:1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackTarget(c.address), c.loopback) << c.address;
}

TEST_F(GrpcTransportTest, NonLoopbackPlaintextSettingIsIgnored) {
  GrpcTransportSettings settings;
  settings.plaintext_test_target = "10.1.2.3:80";
  GrpcTransportFactory factory(settings);
  EXPECT_TRUE(factory.channel_config().settings.plaintext_test_target.empty());
  EXPECT_TRUE(CreateSonderChannel("10.1.2.3:80", factory.channel_config()).secure);
}

class GrpcTransportTlsTest : public GrpcTransportTest {
 protected:
  void SetUp() override {
    std::string error;
    ca_ = TestCertificateAuthority::Create(TestKeyType::kEcP256, "Sonder Test Root", &error);
    ASSERT_TRUE(ca_) << error;
    CertReader::SetRootCertificatesForTesting(ca_->certificate_pem());
  }
  void TearDown() override { CertReader::ClearRootCertificatesForTesting(); }

  void StartTls(const TestCertificate& certificate, base::TimeDelta deadline = base::Seconds(5)) {
    std::string error;
    standin_ = GrpcStandin::Start(certificate.certificate_path, certificate.key_path, &error);
    ASSERT_TRUE(standin_) << error;
    GrpcTransportSettings settings;
    settings.connect_deadline = deadline;
    factory_ = std::make_unique<GrpcTransportFactory>(settings);
  }

  // One exchange over TLS with the token "tls-token": a request, the service's answer.
  void ExpectOneAnsweredExchange() {
    standin_->AddScript({Step::WaitRequests(1),
                         Step::Send(Response(speech::sonder::SONDER_STATUS_DONE_SUCCESS, "ok")),
                         Step::Finish(0)});
    auto transport = Open("tls-token");
    transport->Send(Request("header"));
    ASSERT_TRUE(WaitForEvents(2));
    EXPECT_EQ(handler_.events(), (std::vector<std::string>{"up", "response:1"}));
  }

  std::unique_ptr<TestCertificateAuthority> ca_;
};

TEST_F(GrpcTransportTlsTest, TokenTravelsAsBearerOverTls) {
  TestCertificate certificate;
  std::string error;
  ASSERT_TRUE(ca_->IssueServerCertificate({"127.0.0.1", "localhost"}, TestKeyType::kEcP256,
                                          &certificate, &error))
      << error;
  StartTls(certificate);
  ASSERT_NO_FATAL_FAILURE(ExpectOneAnsweredExchange());
  const GrpcStandin::Exchange exchange = standin_->exchange(0);
  EXPECT_TRUE(exchange.has_authorization);
  EXPECT_EQ(exchange.authorization, "Bearer tls-token");
}

TEST_F(GrpcTransportTlsTest, UntrustedPeersGetNoRequest) {
  std::string error;
  TestCertificate wrong_name;
  ASSERT_TRUE(ca_->IssueServerCertificate({"speech.example.com"}, TestKeyType::kEcP256,
                                          &wrong_name, &error))
      << error;
  auto other_ca = TestCertificateAuthority::Create(TestKeyType::kEcP256, "Other Root", &error);
  ASSERT_TRUE(other_ca) << error;
  TestCertificate untrusted;
  ASSERT_TRUE(other_ca->IssueServerCertificate({"127.0.0.1", "localhost"}, TestKeyType::kEcP256,
                                               &untrusted, &error))
      << error;
  const struct {
    const char* name;
    const TestCertificate* certificate;
  } cases[] = {{"certificate for another name", &wrong_name},
               {"certificate from a CA not installed", &untrusted}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A deadline the handshake cannot miss, however loaded the machine: the failed
    // handshake, not the deadline, ends the open.
    StartTls(*c.certificate, base::Seconds(20));
    RecordingStreamHandler handler;
    auto transport = factory_->Create(&handler, standin_->target(), "tls-token");
    transport->Start();
    transport->Send(Request("header"));
    ASSERT_TRUE(base::test::RunUntil([&] { return handler.error_count() == 1; }));
    // The handshake fails: the open ends there, before the deadline.
    EXPECT_EQ(handler.last_error_code(), "UNAVAILABLE");
    EXPECT_EQ(standin_->exchange_count(), 0);
    transport.reset();
    standin_.reset();
  }
}

TEST_F(GrpcTransportTlsTest, FactoriesShareCredentialsUntilTheRootsChange) {
  GrpcTransportFactory first;
  GrpcTransportFactory second;
  EXPECT_EQ(first.channel_config().tls_credentials, second.channel_config().tls_credentials);

  // Other roots while |first| still holds the old credentials: a factory made now
  // trusts the new roots.
  std::string error;
  auto other_ca = TestCertificateAuthority::Create(TestKeyType::kEcP256, "Other Root", &error);
  ASSERT_TRUE(other_ca) << error;
  CertReader::SetRootCertificatesForTesting(other_ca->certificate_pem());
  TestCertificate certificate;
  ASSERT_TRUE(other_ca->IssueServerCertificate({"127.0.0.1", "localhost"}, TestKeyType::kEcP256,
                                               &certificate, &error))
      << error;
  StartTls(certificate);
  EXPECT_NE(factory_->channel_config().tls_credentials, first.channel_config().tls_credentials);
  ASSERT_NO_FATAL_FAILURE(ExpectOneAnsweredExchange());
}

TEST_F(GrpcTransportTest, OpenIsBoundedByTheConnectDeadlineAndARefusalEndsItAtOnce) {
  // A listener whose connections are never accepted nor answered.
  int silent_port = 0;
  const int silent = vocari_client::net::test::ListenOnLoopback(8, &silent_port);
  ASSERT_GE(silent, 0);
  const std::string silent_target = "127.0.0.1:" + std::to_string(silent_port);
  const std::string closed_target =
      "127.0.0.1:" + std::to_string(vocari_client::net::test::PickUnusedLoopbackPort());

  const struct {
    std::string target;
    base::TimeDelta deadline;
    const char* code;
    bool waits_for_the_deadline;
  } cases[] = {
      // Refused: no waiting through gRPC's reconnect back-off, however long the deadline.
      {closed_target, base::Seconds(20), "UNAVAILABLE", false},
      {silent_target, base::Milliseconds(300), "DEADLINE_EXCEEDED", true},
  };
  for (const auto& c : cases) {
    for (bool plaintext : {true, false}) {
      SCOPED_TRACE(c.target + (plaintext ? " plaintext" : " tls"));
      GrpcTransportSettings settings;
      settings.connect_deadline = c.deadline;
      if (plaintext) settings.plaintext_test_target = c.target;
      GrpcTransportFactory factory(settings);
      RecordingStreamHandler handler;
      auto transport = factory.Create(&handler, c.target, "token");
      const base::TimeTicks before = base::TimeTicks::Now();
      transport->Start();
      // The open waits elsewhere: Start returns at once.
      EXPECT_LT(base::TimeTicks::Now() - before, base::Seconds(2));
      ASSERT_TRUE(base::test::RunUntil([&] { return handler.error_count() == 1; }));
      const base::TimeDelta took = base::TimeTicks::Now() - before;
      if (c.waits_for_the_deadline) {
        EXPECT_GE(took, c.deadline - base::Milliseconds(50));
        // Far below gRPC's own connect time-outs (20 s and more), with room for a
        // loaded machine's TLS set-up (the sanitizer build reads the whole root store).
        EXPECT_LT(took, c.deadline + base::Seconds(6));
      } else {
        EXPECT_LT(took, base::Seconds(6));
      }
      EXPECT_EQ(handler.last_error_code(), c.code);
      if (c.waits_for_the_deadline) {
        EXPECT_NE(handler.last_error_message().find("300 ms"), std::string::npos);
      }
      EXPECT_EQ(handler.events().size(), 1u);  // No connection-up either.
    }
  }
  close(silent);
}

// A service that completes the handshake and answers keep-alive pings, but admits no
// call (it allows no stream at all): making the wait-for-ready call would wait for
// ever, and the open ends at the connect deadline all the same.
TEST_F(GrpcTransportTest, ACallTheServiceNeverAdmitsEndsAtTheConnectDeadline) {
  // Its methods would all answer UNIMPLEMENTED, had a call ever been let in.
  orvane::internal::speech::SonderAllgate::Service service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, 0);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  ASSERT_GT(port, 0);
  const std::string target = "127.0.0.1:" + std::to_string(port);
  GrpcTransportSettings settings;
  settings.connect_deadline = base::Milliseconds(500);
  settings.plaintext_test_target = target;
  GrpcTransportFactory factory(settings);
  RecordingStreamHandler handler;
  auto transport = factory.Create(&handler, target, "");
  transport->Start();
  transport->Send(Request("header"));
  ASSERT_TRUE(base::test::RunUntil([&] { return handler.error_count() == 1; }, base::Seconds(10)));
  EXPECT_EQ(handler.events(),
            (std::vector<std::string>{
                "error:DEADLINE_EXCEEDED|Could not connect to the speech service within 500 ms"}));
  const base::TimeTicks before = base::TimeTicks::Now();
  transport.reset();
  EXPECT_LT(base::TimeTicks::Now() - before, base::Seconds(5));
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}

// A service that takes the connection and never completes the handshake holds its
// exchange's open for the connect deadline, and nothing else: a second exchange asked
// for right after it opens and is answered, work posted to the user thread meanwhile
// runs at once, and the waiting exchange can be dropped at once.
TEST_F(GrpcTransportTest, AnOpeningExchangeHoldsNoOtherWorkOnTheUserThread) {
  StartPlaintext();
  int silent_port = 0;
  const int silent = vocari_client::net::test::ListenOnLoopback(8, &silent_port);
  ASSERT_GE(silent, 0);
  const std::string silent_target = "127.0.0.1:" + std::to_string(silent_port);
  GrpcTransportSettings settings;
  // Far longer than the test waits for anything.
  settings.connect_deadline = base::Seconds(30);
  settings.plaintext_test_target = silent_target;
  GrpcTransportFactory silent_factory(settings);

  std::vector<std::string> order;
  RecordingStreamHandler waiting;
  waiting.set_hook([&] { order.push_back("waiting " + waiting.events().back()); });
  handler_.set_hook([&] { order.push_back("second " + handler_.events().back()); });
  standin_->AddScript({Step::WaitRequests(1),
                       Step::Send(Response(speech::sonder::SONDER_STATUS_DONE_SUCCESS, "two")),
                       Step::Finish(0)});
  auto first = silent_factory.Create(&waiting, silent_target, "");
  first->Start();
  base::SequencedTaskRunnerHandle::Get()->PostTask(
      FROM_HERE, base::BindOnce([](std::vector<std::string>* order) { order->push_back("posted"); },
                                &order));
  auto second = factory_->Create(&handler_, standin_->target(), "");
  second->Start();
  second->Send(Request("header"));
  ASSERT_TRUE(base::test::RunUntil([&] { return handler_.responses().size() == 1; }));
  EXPECT_EQ(order, (std::vector<std::string>{"posted", "second up", "second response:1"}));

  const base::TimeTicks before = base::TimeTicks::Now();
  first.reset();
  EXPECT_LT(base::TimeTicks::Now() - before, base::Seconds(5));
  base::test::RunLoop().RunUntilIdle();
  EXPECT_TRUE(waiting.events().empty());
  handler_.set_hook(nullptr);
  close(silent);
}

TEST_F(GrpcTransportTest, DestroyingAnOpenStreamIsPromptAndSilent) {
  StartPlaintext();
  standin_->AddScript({Step::WaitRequests(1),
                       Step::Send(Response(speech::sonder::SONDER_STATUS_IN_PROGRESS, "one")),
                       Step::KeepOpen()});
  auto transport = Open();
  transport->Send(Request("header"));
  ASSERT_TRUE(WaitForEvents(2));
  standin_->AddScript({Step::KeepOpen()});
  const base::TimeTicks before = base::TimeTicks::Now();
  transport.reset();
  EXPECT_LT(base::TimeTicks::Now() - before, kFarBelowTheStandinsHold);
  base::test::RunLoop().RunUntilIdle();
  EXPECT_EQ(handler_.events(), (std::vector<std::string>{"up", "response:0"}));
  EXPECT_TRUE(standin_->WaitFor([](const auto& exchanges) { return exchanges[0].cancelled; }));
}

TEST_F(GrpcTransportTest, AServiceThatStopsReadingNeverBlocksTheUserThread) {
  // Once gRPC's flow-control window is full, requests wait in the transport's
  // queue: its overflow ends the exchange, and short of that the user's own cancel
  // (destroying the transport, as the speech client's watchdog does) ends it at
  // once. Either way the next exchange on the same service works.
  std::string error;
  standin_ = GrpcStandin::Start("", "", &error);
  ASSERT_TRUE(standin_) << error;
  const std::string chunk(64 * 1024, 'a');
  constexpr int kChunks = 256;  // 16 MiB: far more than gRPC's windows hold.
  const struct {
    const char* name;
    size_t queue_cap;
    bool overflows;
  } cases[] = {
      {"the queue overflows", 256 * 1024, true},
      {"the user cancels", 64 * 1024 * 1024, false},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GrpcTransportSettings settings;
    settings.plaintext_test_target = standin_->target();
    settings.connect_deadline = base::Seconds(5);
    settings.max_queued_request_bytes = c.queue_cap;
    GrpcTransportFactory factory(settings);
    standin_->AddScript({Step::WaitRequests(1), Step::StopReading(), Step::KeepOpen()});
    RecordingStreamHandler handler;
    auto transport = factory.Create(&handler, standin_->target(), "");
    transport->Start();
    ASSERT_TRUE(base::test::RunUntil([&] { return handler.events().size() == 1; }));
    transport->Send(Request("header"));
    // Sending starts once the service has stopped reading: until then it reads on,
    // and a loaded machine could let it take more than the request already asked for.
    ASSERT_TRUE(standin_->WaitFor([index](const std::vector<GrpcStandin::Exchange>& exchanges) {
      return static_cast<int>(exchanges.size()) > index && exchanges[index].reading_stopped;
    }));
    const base::TimeTicks before = base::TimeTicks::Now();
    int sent = 0;
    while (sent < kChunks && handler.error_count() == 0) {
      transport->Send(Request(chunk));
      ++sent;
    }
    EXPECT_LT(base::TimeTicks::Now() - before, kFarBelowTheStandinsHold);
    if (c.overflows) {
      EXPECT_LT(sent, kChunks);
      EXPECT_EQ(handler.events(), (std::vector<std::string>{
                                      "up", "error:UNAVAILABLE|The speech service stopped "
                                            "reading requests."}));
    } else {
      EXPECT_EQ(handler.error_count(), 0);
    }
    // The service took the header and at most the one request its last read had asked for.
    EXPECT_LE(standin_->exchange(index).requests.size(), 2u);
    const base::TimeTicks cancel = base::TimeTicks::Now();
    transport.reset();
    EXPECT_LT(base::TimeTicks::Now() - cancel, kFarBelowTheStandinsHold);
    EXPECT_TRUE(standin_->WaitFor([index](const std::vector<GrpcStandin::Exchange>& exchanges) {
      return exchanges[index].cancelled;
    }));
    ++index;
  }
  standin_->AddScript({Step::WaitRequests(1),
                       Step::Send(Response(speech::sonder::SONDER_STATUS_DONE_SUCCESS, "next")),
                       Step::Finish(0)});
  RecordingStreamHandler handler;
  GrpcTransportSettings settings;
  settings.plaintext_test_target = standin_->target();
  GrpcTransportFactory factory(settings);
  auto transport = factory.Create(&handler, standin_->target(), "");
  transport->Start();
  transport->Send(Request("header"));
  ASSERT_TRUE(base::test::RunUntil([&] { return handler.responses().size() == 1; }));
  EXPECT_EQ(handler.responses()[0].response_text(), "next");
}

TEST_F(GrpcTransportTest, KeepAlivePingsEndACallWhoseConnectionWentSilent) {
  StartPlaintext();
  FreezingRelay relay(standin_->port());
  ASSERT_GT(relay.port(), 0);
  const std::string target = "127.0.0.1:" + std::to_string(relay.port());
  GrpcTransportSettings settings;
  settings.plaintext_test_target = target;
  settings.connect_deadline = base::Seconds(5);
  settings.keepalive_time = base::Milliseconds(200);
  settings.keepalive_timeout = base::Milliseconds(500);
  GrpcTransportFactory factory(settings);
  standin_->AddScript({Step::WaitRequests(1),
                       Step::Send(Response(speech::sonder::SONDER_STATUS_IN_PROGRESS, "one")),
                       Step::KeepOpen()});
  auto transport = factory.Create(&handler_, target, "");
  transport->Start();
  transport->Send(Request("header"));
  ASSERT_TRUE(WaitForEvents(2));
  // Pings went back and forth meanwhile without ending anything.
  EXPECT_EQ(handler_.error_count(), 0);
  relay.Freeze();
  const base::TimeTicks frozen = base::TimeTicks::Now();
  // Nothing is sent and nothing arrives: only an unanswered ping ends the call.
  ASSERT_TRUE(base::test::RunUntil([&] { return handler_.error_count() == 1; }));
  EXPECT_LT(base::TimeTicks::Now() - frozen, kFarBelowTheStandinsHold);
  EXPECT_EQ(handler_.last_error_code(), "UNAVAILABLE");
}

TEST(GrpcTransportFactoryTest, TurnsOffAbseilsLockOrderChecks) {
  // With the checks on (an abseil built without NDEBUG), the second order below is
  // reported as a potential deadlock and the process aborts; with them off nothing
  // is recorded, so the graph behind them cannot grow with the exchanges' locks.
  GrpcTransportFactory factory;
  absl::Mutex first;
  absl::Mutex second;
  for (const bool inverted : {false, true}) {
    absl::Mutex* outer = inverted ? &second : &first;
    absl::Mutex* inner = inverted ? &first : &second;
    absl::MutexLock hold_outer(outer);
    absl::MutexLock hold_inner(inner);
  }
}

TEST_F(GrpcTransportTest, OneNetworkThreadPerExchange) {
  StartPlaintext();
  const int before = NetworkThreadCount();
  RecordingStreamHandler second_handler;
  auto first = Open();
  auto second = factory_->Create(&second_handler, standin_->target(), "");
  second->Start();
  EXPECT_EQ(NetworkThreadCount(), before + 2);
  ASSERT_TRUE(standin_->WaitFor([](const auto& exchanges) { return exchanges.size() == 2; }));
  first.reset();
  EXPECT_EQ(NetworkThreadCount(), before + 1);
  second.reset();
  EXPECT_EQ(NetworkThreadCount(), before);
}

}  // namespace
}  // namespace vocari
