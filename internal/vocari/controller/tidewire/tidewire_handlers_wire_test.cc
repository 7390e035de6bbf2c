// The handlers' requests over the real wire: a TLS stand-in on loopback (certificate
// from a test CA that the HTTP layer trusts while the test runs) answers the
// device-group endpoint and the play queue.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "internal/net/certificates/cert_reader.h"
#include "internal/net/curl/curl_http_connection.h"
#include "internal/net/testing/closing_count_factory.h"
#include "internal/net/testing/raw_http_server.h"
#include "internal/net/testing/test_certificate_authority.h"
#include "internal/vocari/audio_output/testing/fake_audio_output.h"
#include "internal/vocari/controller/testing/fake_vocari_manager_internal.h"
#include "internal/vocari/controller/testing/test_libvocari_runtime.h"
#include "internal/vocari/controller/tidewire/ha_tidewire_handler.h"
#include "internal/vocari/controller/tidewire/testing/handler_test_support.h"
#include "internal/vocari/controller/tidewire/vocari_tidewire_handler.h"
#include "internal/vocari/media/media_manager_impl.h"

namespace vocari_client {
namespace {

using net::test::RawHttpServer;

// The same id goes to the fake manager, to the push handler and into the "devices" list of the
// EXECUTE message below, so that the command is addressed to the device under test.
constexpr char kDevice[] = "0123456789abcdef0123456789abcdef";

using net::test::ClosingCountFactory;

// Holds what both tests share, while each test builds its handler as a local, so the handler is
// gone before any member here. The raw pointers set the member order: counting_ points at
// factory_, and runtime_ points at counting_, so each is declared after what it uses and destroyed
// before it.
class TidewireWireTest : public ::testing::Test {
 protected:
  // The steps depend on each other: the authority issues the certificate, the server starts with
  // it, and the root is installed before a client connects. A failed ASSERT leaves SetUp early;
  // gtest then skips the test body but still runs TearDown, which copes with a null server_.
  void SetUp() override {
    std::string error;
    authority_ = net::test::TestCertificateAuthority::Create(net::test::TestKeyType::kEcP256,
                                                             "Vocari Push Test CA", &error);
    ASSERT_TRUE(authority_) << error;
    net::test::TestCertificate certificate;
    // The certificate names the loopback address because the client checks it against the host in
    // the URL. A certificate for another name would fail the handshake before any request arrived.
    ASSERT_TRUE(authority_->IssueServerCertificate({"127.0.0.1"}, net::test::TestKeyType::kEcP256,
                                                   &certificate, &error))
        << error;
    server_ = RawHttpServer::StartTls(
        certificate.certificate_path, certificate.key_path,
        [](const RawHttpServer::Request& request, const RawHttpServer::Writer& write) {
          // Only this exact target gets a notification key; the play queue's requests get an empty
          // JSON object. Content-Length is computed from the body, 25 bytes for the first reply
          // and 2 for the second, and must match it or the client would wait for more or cut the
          // reply short.
          const std::string body = request.target == "/tidewire/groups"
                                       ? R"({"notification_key":"nk"})"
                                       : "{}";
          write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        },
        &error);
    ASSERT_TRUE(server_) << error;
    net::CertReader::SetRootCertificatesForTesting(authority_->certificate_pem());
    factory_ = std::make_unique<net::CurlHttpConnectionFactory>(nullptr);
    counting_ = std::make_unique<ClosingCountFactory>(factory_.get());
    runtime_.SetHttpConnectionFactory(counting_.get());
    runtime_.SetVocariManagerInternal(&internal_);
    runtime_.SetVocariManager(&manager_);
  }
  void TearDown() override {
    // The server goes first, then the test root. The root is set through a static call, so leaving
    // it in place would let later tests in the same process trust this authority.
    server_.reset();
    net::CertReader::ClearRootCertificatesForTesting();
  }

  // The requests that arrived (a connection the client closed leaves an empty record).
  std::vector<RawHttpServer::Request> Received() {
    std::vector<RawHttpServer::Request> received;
    for (const RawHttpServer::Request& r : server_->requests()) {
      if (!r.method.empty()) received.push_back(r);
    }
    return received;
  }

  // Real transfers finish on their own time, so a single RunUntilIdle could return before the
  // reply has been posted. This keeps running the queued tasks and testing the condition every 2
  // ms, for up to 20 seconds. The condition is evaluated on the test's own thread.
  bool WaitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      env_.RunUntilIdle();
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last look, for a condition that became true during the final sleep.
    return condition();
  }

  // Declared first and so destroyed last: a handler takes the current sequence's task runner in
  // its constructor, and that needs a live environment.
  base::test::TaskEnvironment env_;
  std::unique_ptr<net::test::TestCertificateAuthority> authority_;
  std::unique_ptr<RawHttpServer> server_;
  std::unique_ptr<net::CurlHttpConnectionFactory> factory_;
  std::unique_ptr<ClosingCountFactory> counting_;
  test::TestLibvocariRuntime runtime_;
  test::FakeVocariManagerInternal internal_;
  test::FakeVocariManager manager_{kDevice};
  test::RecordingDispatcher dispatcher_;
};

TEST_F(TidewireWireTest, DeviceGroupRequest) {
  base::test::ScopedLogCapture log(false);
  UserConfig::PushServerOverrides overrides;
  overrides.device_group_base_url.Set(server_->Url(""));
  VocariTidewireHandler handler(&runtime_, &dispatcher_, kDevice, overrides);
  // Tokens alone send nothing, because the handler has no iid token yet. The next call supplies it
  // and sends one request for the one user, which is why exactly one is expected below.
  handler.UpdateAuthTokens({{"u1", "access-1"}});
  handler.OnIidTokenReceived("T");
  // The success line is logged only after the reply has been read and its notification_key found,
  // so waiting for it covers the whole round trip.
  ASSERT_TRUE(WaitFor([&] {
    return log.Contains("Successfully registered iid_token to the notification group.");
  }));
  const std::vector<RawHttpServer::Request> requests = Received();
  ASSERT_EQ(requests.size(), 1u);
  const RawHttpServer::Request request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/tidewire/groups");
  EXPECT_EQ(RawHttpServer::HeaderValue(request.head, "authorization"), "bearer access-1");
  EXPECT_EQ(RawHttpServer::HeaderValue(request.head, "project_id"), "749708704966");
  EXPECT_EQ(RawHttpServer::HeaderValue(request.head, "content-type"), "application/json");
  EXPECT_EQ(request.body,
            R"({"notification_key_name":"com.orvane.vocari.tidewire","operation":"add",)"
            R"("registration_ids":["T"]})");
  // The access token belongs in the request header only and must not show up in any log line.
  EXPECT_FALSE(log.Contains("access-1"));
}

TEST_F(TidewireWireTest, HomeAutomationStartsThePlayQueue) {
  vocari_client::test::FakeAudioOutputProvider platform;
  media::MediaManagerEntrypoint media(&platform, factory_.get());
  media::MediaServiceOptions options;
  options.music_queue_base_url = server_->Url("/musicqueue/v1.0");
  options.music_queue_api_key = "key";
  // The handler is given pointers to media and to the dispatcher. As the last of these locals it
  // is destroyed first, then media, then the platform that media uses.
  HaTidewireHandler handler(&runtime_, &dispatcher_, &media, options);
  // One EXECUTE intent with two InitiateMedia commands. Each mediaDescription is a JSON document
  // inside a JSON string, so its quotes carry backslashes, which the raw literals keep as written.
  // The itemId and glintToken of each command come back in the matching window request.
  const std::string request =
      std::string(R"({"inputs":[{"intent":"action.devices.EXECUTE","payload":{"commands":[)") +
      R"({"devices":[{"id":")" + kDevice + R"("}],"execution":[)" +
      R"({"command":"action.devices.commands.InitiateMedia","params":{"mediaDescription":)" +
      R"("{\"item\":{\"itemId\":\"q1\"},\"glintToken\":\"g1\"}"}},)" +
      R"({"command":"action.devices.commands.InitiateMedia","params":{"mediaDescription":)" +
      R"("{\"item\":{\"itemId\":\"q2\"},\"glintToken\":\"g2\"}"}}]}]}}]})";
  handler.OnMessageReceived(HaTidewireHandler::kAppId, HaTidewireHandler::kSenderId,
                            {{"request", request}}, "");
  ASSERT_TRUE(server_->WaitForRequests(
      [](const std::vector<RawHttpServer::Request>& requests) {
        int windows = 0;
        // Adds 1 for each item window request that has arrived in full and 0 for anything else, so
        // other requests and half-read ones do not end the wait.
        for (const auto& r : requests) windows += r.complete && r.target.find("/itemWindow?") != std::string::npos;
        return windows == 2;
      },
      base::Seconds(20)));
  std::vector<std::string> windows;
  for (const RawHttpServer::Request& r : Received()) {
    if (r.target.find("/itemWindow?") == std::string::npos) continue;
    // Target and authorization are joined into one string, so that a token sent with the wrong
    // item, such as q1 with g2, fails the comparison.
    windows.push_back(r.target + " " + RawHttpServer::HeaderValue(r.head, "authorization"));
  }
  // Each play queue asks from its own provider's thread: either may arrive first.
  std::sort(windows.begin(), windows.end());
  EXPECT_EQ(windows,
            (std::vector<std::string>{
                "/musicqueue/v1.0/itemWindow?key=key&itemId=q1&isExplicit=false&"
                "previousWindowSize=1&upcomingWindowSize=1 playon=g1",
                "/musicqueue/v1.0/itemWindow?key=key&itemId=q2&isExplicit=false&"
                "previousWindowSize=1&upcomingWindowSize=1 playon=g2"}));
  // Every request of both providers (two polls, two windows) has ended before the
  // factory goes.
  ASSERT_TRUE(WaitFor([&] { return counting_->closed() == 4; }));
  media.GetMediaManager()->StopAndClearPlaylist();
}

}  // namespace
}  // namespace vocari_client
