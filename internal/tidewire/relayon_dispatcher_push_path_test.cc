// The push dispatcher with the library's own client on its thread, against the
// push-service and Kestrel stand-ins on loopback over TLS: check-in, login,
// registrations, and pushed messages reaching the listeners on the owner thread.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "base/threading/thread_task_runner_handle.h"
#include "contrib/platform/file/file_provider_impl.h"
#include "contrib/platform/net/network_provider_impl.h"
#include "contrib/platform/platform_api.h"
#include "internal/net/certificates/cert_reader.h"
#include "internal/net/curl/curl_http_connection.h"
#include "internal/net/testing/test_certificate_authority.h"
#include "internal/relayon/testing/kestrel_test_server.h"
#include "internal/relayon/testing/push_service_stand_in.h"
#include "internal/tidewire/relayon_dispatcher_impl.h"
#include "internal/vocari/controller/testing/test_libvocari_runtime.h"
#include "shared/utils/scrambled_blob/scrambled_blob.h"

namespace vocari_client {
namespace {

namespace fs = std::filesystem;
using relayon::test::KestrelService;
using relayon::test::PushServiceStandIn;

class FilesAndNetworkPlatform : public vocari::PlatformApi {
 public:
  explicit FilesAndNetworkPlatform(const std::string& dir)
      : files_(R"({"platform_config":{"root_path":")" + dir + R"(/root/"}})"),
        network_(R"({"platform_config": {"connection_status_path": ")" + dir +
                     R"(/network_state"}})",
                 nullptr) {}
  vocari::AudioInputProvider* GetAudioInputProvider() override { return nullptr; }
  vocari::AudioOutputProvider* GetAudioOutputProvider() override { return nullptr; }
  vocari::AuthProvider* GetAuthProvider() override { return nullptr; }
  vocari::FileProvider* GetFileProvider() override { return &files_; }
  vocari::NetworkProvider* GetNetworkProvider() override { return &network_; }
  vocari::SystemProvider* GetSystemProvider() override { return nullptr; }

 private:
  vocari::FileProviderImpl files_;
  vocari::NetworkProviderImpl network_;
};

class Checker : public net::ConnectionStatusChecker {
 public:
  net::ConnectionStatus GetConnectionStatus() override { return net::ConnectionStatus::CONNECTED; }
  void AddObserver(Observer* observer) override {}
  void RemoveObserver(Observer* observer) override {}
  void CheckNow() override {}
};

class Listener : public TidewireDispatcher::Listener {
 public:
  void OnMessageReceived(const std::string& app_id, const std::string& from,
                         const TidewireDispatcher::AppData& app_data,
                         const std::string& raw_data) override {
    EXPECT_TRUE(runner->RunsTasksInCurrentSequence());
    messages.push_back(app_id + " " + from + " " + raw_data);
  }
  void OnIidTokenReceived(const std::string& token) override {
    EXPECT_TRUE(runner->RunsTasksInCurrentSequence());
    tokens.push_back(token);
  }
  std::vector<std::string> messages;
  std::vector<std::string> tokens;
  base::scoped_refptr<base::SingleThreadTaskRunner> runner = base::ThreadTaskRunnerHandle::Get();
};

TEST(RelayonDispatcherPushPathTest, RegistersAndRelaysFromTheRegisteredSender) {
  if (!vocari::ScrambledBlobKey::IsSet()) vocari::ScrambledBlobKey::Set("dispatcher test key");
  std::string error;
  auto ca = net::test::TestCertificateAuthority::Create(net::test::TestKeyType::kEcP256,
                                                        "Dispatcher CA", &error);
  ASSERT_TRUE(ca) << error;
  net::test::TestCertificate cert;
  ASSERT_TRUE(ca->IssueServerCertificate({"127.0.0.1"}, net::test::TestKeyType::kEcP256, &cert,
                                         &error))
      << error;
  net::CertReader::SetRootCertificatesForTesting(ca->certificate_pem());
  auto push_service = PushServiceStandIn::Start(cert.certificate_path, cert.key_path, &error);
  ASSERT_TRUE(push_service) << error;
  auto kestrel = KestrelService::Start(cert.certificate_path, cert.key_path, 60000, &error);
  ASSERT_TRUE(kestrel) << error;
  kestrel->AddCredentials(push_service->login_id(), push_service->login_token());

  std::string pattern = (fs::temp_directory_path() / "dispatcher_path_XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::string dir = pattern;
  std::ofstream(dir + "/network_state") << "CONNECTED\n";
  {
    base::test::TaskEnvironment env;
    base::test::ScopedLogCapture log(false);
    FilesAndNetworkPlatform platform(dir);
    Checker checker;
    test::TestLibvocariRuntime runtime;
    runtime.SetConnectionStatusChecker(&checker);
    net::CurlHttpConnectionFactory http(nullptr);
    UserConfig::PushServerOverrides overrides;
    overrides.checkin_url.Set(push_service->checkin_url());
    overrides.registration_url.Set(push_service->registration_url());
    overrides.kestrel_host.Set("127.0.0.1");
    overrides.kestrel_port.Set(kestrel->port());
    Listener one, two;
    {
      RelayonDispatcherImpl dispatcher(&platform, &runtime, 4, &http, UserConfig::InternalSection(),
                                       overrides);
      dispatcher.RegisterListener("com.vocari.one", "111", &one);
      dispatcher.RegisterListener("com.vocari.two", "222", &two);
      auto wait = [&](const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
          env.RunUntilIdle();
          if (condition()) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return condition();
      };
      ASSERT_TRUE(wait([&] { return one.tokens.size() == 1 && two.tokens.size() == 1; }));
      EXPECT_EQ(one.tokens[0], PushServiceStandIn::TokenFor("com.vocari.one"));
      EXPECT_EQ(two.tokens[0], PushServiceStandIn::TokenFor("com.vocari.two"));
      EXPECT_EQ(push_service->checkins().size(), 1u);

      const uint64_t login = push_service->login_id();
      kestrel->Push(login, "m1", "111", "com.vocari.one", "to-one");
      kestrel->Push(login, "m2", "999", "com.vocari.two", "forged");
      kestrel->Push(login, "m3", "222", "com.vocari.two", "to-two");
      ASSERT_TRUE(wait([&] { return one.messages.size() == 1 && two.messages.size() == 1; }));
      EXPECT_EQ(one.messages, (std::vector<std::string>{"com.vocari.one 111 to-one"}));
      EXPECT_EQ(two.messages, (std::vector<std::string>{"com.vocari.two 222 to-two"}));
      EXPECT_EQ(log.CountContaining("Dropped a TIDEWIRE message for app_id: com.vocari.two"), 1);
      EXPECT_EQ(log.CountContaining("Trying start relayon client"), 1);
    }
    env.RunUntilIdle();
    EXPECT_EQ(one.messages.size(), 1u);
  }
  kestrel.reset();
  push_service.reset();
  net::CertReader::ClearRootCertificatesForTesting();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vocari_client
