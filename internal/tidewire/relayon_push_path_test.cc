// The whole push path: the push client on the mock-time runner, its HTTP requests
// through the real HTTP adapter to a local push-service stand-in, and its push
// connection through the thread-hop socket and a real RelayonTlsSocket to a local
// Kestrel service stand-in, all over TLS on 127.0.0.1, with the store in a temporary
// directory.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/logging.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/test_mock_time_task_runner.h"
#include "base/threading/thread.h"
#include "contrib/platform/file/file_provider_impl.h"
#include "internal/net/certificates/cert_reader.h"
#include "internal/net/curl/curl_http_connection.h"
#include "internal/net/testing/test_certificate_authority.h"
#include "internal/relayon/relayon_client_impl.h"
#include "internal/relayon/testing/kestrel_test_server.h"
#include "internal/relayon/testing/push_service_stand_in.h"
#include "internal/tidewire/relayon_file_storage.h"
#include "internal/tidewire/relayon_http_client.h"
#include "internal/tidewire/testing/thread_hop_push_socket.h"
#include "shared/utils/scrambled_blob/scrambled_blob.h"

namespace vocari_client {
namespace tidewire {
namespace {

namespace fs = std::filesystem;

using net::test::TestCertificate;
using net::test::TestCertificateAuthority;
using net::test::TestKeyType;
using relayon::PushMessage;
using relayon::RelayonClient;
using relayon::RelayonClientImpl;
using relayon::RelayonError;
using relayon::test::KestrelService;
using relayon::test::PushServiceStandIn;

constexpr char kStoreKey[] = "vocari/relayon_store";

// Registers its app id whenever asked and keeps what reaches it.
class AppListener : public RelayonClient::Listener {
 public:
  AppListener(std::string app_id, std::string sender_id)
      : app_id_(std::move(app_id)), sender_id_(std::move(sender_id)) {}

  void set_client(RelayonClient* client) { client_ = client; }

  void OnMessageRecv(const PushMessage& message) override {
    EXPECT_EQ(message.category, app_id_);
    ids.push_back(message.id);
  }
  void OnError(const RelayonError& error) override { errors.push_back(error.code); }
  void Register() override {
    ++register_calls;
    client_->Register(app_id_, "", sender_id_,
                      base::BindOnce(
                          [](AppListener* self, const std::string& token,
                             const RelayonError* error) {
                            self->token = token;
                            self->token_error = error ? error->code : "";
                            ++self->tokens_received;
                          },
                          base::Unretained(this)));
  }

  std::vector<std::string> ids;
  std::vector<std::string> errors;
  std::string token;
  std::string token_error;
  int tokens_received = 0;
  int register_calls = 0;

 private:
  const std::string app_id_;
  const std::string sender_id_;
  RelayonClient* client_ = nullptr;
};

class RelayonPushPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vocari::ScrambledBlobKey::IsSet())
      vocari::ScrambledBlobKey::Set("push path test key");
    std::string error;
    ca_ = TestCertificateAuthority::Create(TestKeyType::kEcP256, "Push Path CA", &error);
    ASSERT_TRUE(ca_) << error;
    ASSERT_TRUE(ca_->IssueServerCertificate({"127.0.0.1"}, TestKeyType::kEcP256, &server_cert_,
                                            &error))
        << error;
    net::CertReader::SetRootCertificatesForTesting(ca_->certificate_pem());
    push_service_ = PushServiceStandIn::Start(server_cert_.certificate_path,
                                              server_cert_.key_path, &error);
    ASSERT_TRUE(push_service_) << error;
    kestrel_ = KestrelService::Start(server_cert_.certificate_path, server_cert_.key_path,
                                     60000, &error);
    ASSERT_TRUE(kestrel_) << error;
    kestrel_->AddCredentials(push_service_->login_id(), push_service_->login_token());

    std::string pattern = (fs::temp_directory_path() / "relayon_path_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    base_dir_ = pattern;
    file_provider_ = std::make_unique<vocari::FileProviderImpl>(
        "{\"platform_config\":{\"root_path\":\"" + base_dir_ + "/root/\"}}");
    ASSERT_TRUE(io_thread_.StartWithOptions(base::Thread::Options(base::MessagePumpType::IO, 0)));
  }

  void TearDown() override {
    client_.reset();
    runner_->ClearPendingTasks();
    io_thread_.Stop();
    kestrel_.reset();
    push_service_.reset();
    net::CertReader::ClearRootCertificatesForTesting();
    file_provider_.reset();
    if (!base_dir_.empty())
      fs::remove_all(base_dir_);
  }

  void MakeClient() {
    client_.reset();
    relayon::RelayonClientConfig config(relayon::ServerEnvironment::PRODUCTION, kStoreKey, "");
    config.checkin_url = push_service_->checkin_url();
    config.registration_url = push_service_->registration_url();
    config.kestrel_host = "127.0.0.1";
    config.kestrel_port = static_cast<uint16_t>(kestrel_->port());
    auto factory = std::make_unique<test::ThreadHopSocketFactory>(io_thread_.task_runner());
    sockets_ = factory.get();
    client_ = std::make_unique<RelayonClientImpl>(
        config, std::make_unique<RelayonFileStorage>(file_provider_.get()),
        std::make_unique<RelayonHttpClient>(&http_factory_), std::move(factory),
        runner_->GetMockTickClock());
  }

  // Runs what is due on the mock runner, without moving mock time, until |condition|
  // holds or |timeout| of real time passes.
  bool PumpUntil(const std::function<bool()>& condition,
                 base::TimeDelta timeout = base::Seconds(30)) {
    const base::TimeTicks deadline = base::TimeTicks::Now() + timeout;
    for (;;) {
      runner_->RunUntilIdle();
      if (condition())
        return true;
      if (base::TimeTicks::Now() > deadline)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_ =
      base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  base::TestMockTimeTaskRunner::ScopedContext context_{runner_};
  base::Thread io_thread_{"PushPathIO"};
  std::unique_ptr<TestCertificateAuthority> ca_;
  TestCertificate server_cert_;
  std::unique_ptr<PushServiceStandIn> push_service_;
  std::unique_ptr<KestrelService> kestrel_;
  std::string base_dir_;
  std::unique_ptr<vocari::FileProviderImpl> file_provider_;
  net::CurlHttpConnectionFactory http_factory_{nullptr};
  test::ThreadHopSocketFactory* sockets_ = nullptr;
  std::unique_ptr<RelayonClientImpl> client_;
};

TEST_F(RelayonPushPathTest, CheckInRegisterReceiveReconnectAndRestart) {
  base::test::ScopedLogCapture log(false);
  base::SetVlogLevel(2);
  const uint64_t login_id = push_service_->login_id();
  const std::string login_token_text = std::to_string(push_service_->login_token());

  MakeClient();
  AppListener one("com.vocari.one", "sender-1");
  AppListener two("com.vocari.two", "sender-2");
  one.set_client(client_.get());
  two.set_client(client_.get());
  client_->AddListener("com.vocari.one", &one);
  client_->AddListener("com.vocari.two", &two);
  client_->Start();

  // Check-in, login with the issued credentials, both registrations.
  ASSERT_TRUE(PumpUntil([&] { return one.tokens_received == 1 && two.tokens_received == 1; }));
  EXPECT_EQ(one.token, PushServiceStandIn::TokenFor("com.vocari.one"));
  EXPECT_EQ(two.token, PushServiceStandIn::TokenFor("com.vocari.two"));
  EXPECT_EQ(one.token_error, "");
  const auto checkins = push_service_->checkins();
  ASSERT_EQ(checkins.size(), 1u);
  EXPECT_TRUE(checkins[0].parsed);
  EXPECT_EQ(checkins[0].login_id, 0u);
  EXPECT_EQ(checkins[0].login_token, 0u);
  EXPECT_EQ(kestrel_->counts().logins, 1);
  EXPECT_EQ(kestrel_->counts().refused_logins, 0);
  const auto registrations = push_service_->registrations();
  ASSERT_EQ(registrations.size(), 2u);
  std::map<std::string, std::string> senders;
  for (const auto& registration : registrations) {
    EXPECT_TRUE(registration.accepted);
    EXPECT_EQ(registration.authorization,
              "tidlogin " + std::to_string(login_id) + ":" + login_token_text);
    senders[registration.app] = registration.sender;
  }
  EXPECT_EQ(senders["com.vocari.one"], "sender-1");
  EXPECT_EQ(senders["com.vocari.two"], "sender-2");

  // Messages reach the listener of their category only.
  kestrel_->Push(login_id, "m1", "sender-1", "com.vocari.one", "raw-1");
  kestrel_->Push(login_id, "m2", "sender-2", "com.vocari.two", "raw-2");
  kestrel_->Push(login_id, "m3", "sender-1", "com.vocari.one", "raw-3");
  kestrel_->Push(login_id, "lost", "sender-9", "com.vocari.nobody", "raw");
  ASSERT_TRUE(PumpUntil([&] { return kestrel_->queued(login_id) == 0; }));
  EXPECT_EQ(one.ids, (std::vector<std::string>{"m1", "m3"}));
  EXPECT_EQ(two.ids, (std::vector<std::string>{"m2"}));

  // Heartbeats at 60 s of mock time are answered: the second finds the first acked.
  // Mock time moves on only once the client has read the ack.
  runner_->FastForwardBy(base::Seconds(60));
  ASSERT_TRUE(PumpUntil([&] { return kestrel_->counts().heartbeat_acks_read == 1; }));
  runner_->FastForwardBy(base::Seconds(60));
  ASSERT_TRUE(PumpUntil([&] { return kestrel_->counts().heartbeat_acks_read == 2; }));
  EXPECT_EQ(kestrel_->counts().heartbeats, 2);
  EXPECT_TRUE(one.errors.empty());
  EXPECT_EQ(kestrel_->counts().connections, 1);

  // The service drops the connection: no reconnect before 7.5 s, one by 15 s, and
  // what was queued meanwhile arrives once. A reconnect starts with a new socket on
  // the mock runner, so counting sockets shows at once whether one was attempted.
  kestrel_->DropConnection();
  ASSERT_TRUE(PumpUntil([&] { return one.errors.size() == 1; }));
  EXPECT_EQ(two.errors.size(), 1u);
  const int sockets_before = sockets_->sockets_created();
  kestrel_->Push(login_id, "m4", "sender-1", "com.vocari.one", "raw-4");
  kestrel_->Push(login_id, "m5", "sender-2", "com.vocari.two", "raw-5");
  runner_->FastForwardBy(base::Milliseconds(7490));
  EXPECT_EQ(sockets_->sockets_created(), sockets_before);
  runner_->FastForwardBy(base::Milliseconds(7510));
  EXPECT_EQ(sockets_->sockets_created(), sockets_before + 1);
  ASSERT_TRUE(PumpUntil([&] { return kestrel_->counts().logins == 2; }));
  ASSERT_TRUE(PumpUntil([&] { return kestrel_->queued(login_id) == 0; }));
  // After the new login each listener was asked again; the stored tokens answered.
  ASSERT_TRUE(PumpUntil([&] { return one.tokens_received == 2 && two.tokens_received == 2; }));
  EXPECT_EQ(push_service_->registrations().size(), 2u);

  // A frame cut mid-body is delivered once, whole, after the reconnect.
  kestrel_->CutNextMessage();
  kestrel_->Push(login_id, "m6", "sender-1", "com.vocari.one", std::string(3000, 'x'));
  ASSERT_TRUE(PumpUntil([&] { return one.errors.size() == 2; }));
  runner_->FastForwardBy(base::Seconds(30));
  ASSERT_TRUE(PumpUntil([&] { return kestrel_->counts().logins == 3; }));
  ASSERT_TRUE(PumpUntil([&] { return kestrel_->queued(login_id) == 0; }));
  EXPECT_EQ(one.ids, (std::vector<std::string>{"m1", "m3", "m4", "m6"}));
  EXPECT_EQ(two.ids, (std::vector<std::string>{"m2", "m5"}));

  // A new client over the same storage skips check-in and registration.
  client_->Stop();
  MakeClient();
  one.set_client(client_.get());
  two.set_client(client_.get());
  one.tokens_received = two.tokens_received = 0;
  client_->AddListener("com.vocari.one", &one);
  client_->AddListener("com.vocari.two", &two);
  client_->Start();
  ASSERT_TRUE(PumpUntil([&] { return one.tokens_received == 1 && two.tokens_received == 1; }));
  EXPECT_EQ(one.token, PushServiceStandIn::TokenFor("com.vocari.one"));
  EXPECT_EQ(push_service_->checkins().size(), 1u);
  EXPECT_EQ(push_service_->registrations().size(), 2u);
  EXPECT_EQ(kestrel_->counts().logins, 4);
  EXPECT_EQ(kestrel_->counts().refused_logins, 0);
  client_.reset();
  base::SetVlogLevel(0);

  for (const std::string& secret :
       {login_token_text, PushServiceStandIn::TokenFor("com.vocari.one"),
        PushServiceStandIn::TokenFor("com.vocari.two")}) {
    EXPECT_EQ(log.CountContaining(secret), 0) << secret;
  }
}

TEST_F(RelayonPushPathTest, RefusedCredentialsAndRegistrationErrors) {
  // A check-in that issues credentials the push connection does not know: the login is
  // refused and reported; the client keeps trying on its own back-off.
  push_service_->SetCredentials(777, 888);
  push_service_->ScriptRegistrationReply("com.vocari.one", 200, "Error=INVALID_SENDER");
  MakeClient();
  AppListener one("com.vocari.one", "sender-1");
  one.set_client(client_.get());
  client_->AddListener("com.vocari.one", &one);
  client_->Start();
  ASSERT_TRUE(PumpUntil([&] { return kestrel_->counts().refused_logins == 1 && !one.errors.empty(); }));
  EXPECT_EQ(one.register_calls, 0);

  // Once the service knows them, the next attempt logs in; the scripted error word
  // reaches the registration callback at once, without retries.
  kestrel_->AddCredentials(777, 888);
  runner_->FastForwardBy(base::Seconds(30));
  ASSERT_TRUE(PumpUntil([&] { return one.tokens_received == 1; }));
  EXPECT_EQ(one.token, "");
  EXPECT_EQ(one.token_error, "REGISTRATION_ERROR");
  EXPECT_EQ(push_service_->registrations().size(), 1u);
}

}  // namespace
}  // namespace tidewire
}  // namespace vocari_client
