// End to end: the Kestrel stand-in pushes a product notification and a
// home-automation command through the real dispatcher and its own push client to the
// two handlers; the recording manager receives the voiceless interaction and the
// play-queue stand-in the new provider's requests. Everything over TLS on loopback.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/test/task_environment.h"
#include "contrib/platform/file/file_provider_impl.h"
#include "contrib/platform/net/network_provider_impl.h"
#include "contrib/platform/platform_api.h"
#include "internal/net/certificates/cert_reader.h"
#include "internal/net/curl/curl_http_connection.h"
#include "internal/net/testing/closing_count_factory.h"
#include "internal/net/testing/raw_http_server.h"
#include "internal/net/testing/test_certificate_authority.h"
#include "internal/relayon/testing/kestrel_test_server.h"
#include "internal/relayon/testing/push_service_stand_in.h"
#include "internal/tidewire/relayon_dispatcher_impl.h"
#include "internal/vocari/audio_output/testing/fake_audio_output.h"
#include "internal/vocari/controller/testing/fake_vocari_manager_internal.h"
#include "internal/vocari/controller/testing/test_libvocari_runtime.h"
#include "internal/vocari/controller/tidewire/ha_tidewire_handler.h"
#include "internal/vocari/controller/tidewire/testing/handler_test_support.h"
#include "internal/vocari/controller/tidewire/vocari_tidewire_handler.h"
#include "internal/vocari/media/media_manager_impl.h"
#include "shared/proto/notification_args.pb.h"
#include "shared/utils/scrambled_blob/scrambled_blob.h"

namespace vocari_client {
namespace {

namespace fs = std::filesystem;
using net::test::RawHttpServer;
using relayon::test::KestrelService;
using relayon::test::PushServiceStandIn;

constexpr char kDevice[] = "0123456789abcdef0123456789abcdef";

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

using net::test::ClosingCountFactory;

TEST(TidewireEndToEndTest, PushedNotificationAndMediaCommand) {
  if (!vocari::ScrambledBlobKey::IsSet()) vocari::ScrambledBlobKey::Set("end to end key");
  std::string error;
  auto ca = net::test::TestCertificateAuthority::Create(net::test::TestKeyType::kEcP256,
                                                        "End To End CA", &error);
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
  auto play_queue = RawHttpServer::StartTls(
      cert.certificate_path, cert.key_path,
      [](const RawHttpServer::Request&, const RawHttpServer::Writer& write) {
        write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
      },
      &error);
  ASSERT_TRUE(play_queue) << error;

  std::string pattern = (fs::temp_directory_path() / "tidewire_e2e_XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::string dir = pattern;
  std::ofstream(dir + "/network_state") << "CONNECTED\n";
  {
    base::test::TaskEnvironment env;
    auto wait = [&](const std::function<bool()>& condition) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < deadline) {
        env.RunUntilIdle();
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return condition();
    };
    FilesAndNetworkPlatform platform(dir);
    Checker checker;
    net::CurlHttpConnectionFactory curl(nullptr);
    ClosingCountFactory http(&curl);
    test::TestLibvocariRuntime runtime;
    test::FakeVocariManagerInternal internal;
    test::FakeVocariManager manager(kDevice);
    runtime.SetConnectionStatusChecker(&checker);
    runtime.SetHttpConnectionFactory(&http);
    runtime.SetVocariManagerInternal(&internal);
    runtime.SetVocariManager(&manager);
    vocari_client::test::FakeAudioOutputProvider outputs;
    media::MediaManagerEntrypoint media(&outputs, &http);
    media::MediaServiceOptions options;
    options.music_queue_base_url = play_queue->Url("/musicqueue/v1.0");
    UserConfig::PushServerOverrides overrides;
    overrides.checkin_url.Set(push_service->checkin_url());
    overrides.registration_url.Set(push_service->registration_url());
    overrides.kestrel_host.Set("127.0.0.1");
    overrides.kestrel_port.Set(kestrel->port());

    RelayonDispatcherImpl dispatcher(&platform, &runtime, 4, &curl, UserConfig::InternalSection(),
                                     overrides);
    {
      VocariTidewireHandler product(&runtime, &dispatcher, kDevice, overrides);
      HaTidewireHandler home(&runtime, &dispatcher, &media, options);
      ASSERT_TRUE(wait([&] { return push_service->registrations().size() == 2; }));

      vocari::api::client_op::NotificationArgs args;
      args.set_type(vocari::api::client_op::NotificationArgs::TYPE_1);
      args.set_field_6("six");
      const uint64_t login = push_service->login_id();
      kestrel->PushWithAppData(
          login, "n1", VocariTidewireHandler::kSenderId, VocariTidewireHandler::kAppId,
          {{"tidewire.notification.set_notification_args",
            base::Base64Encode(args.SerializeAsString())},
           {"tidewire.notification.client_input", "notification.TRIGGER"}},
          "");
      const std::string command =
          std::string(R"({"inputs":[{"intent":"action.devices.EXECUTE","payload":{"commands":[)") +
          R"({"devices":[{"id":")" + kDevice + R"("}],"execution":[)" +
          R"({"command":"action.devices.commands.InitiateMedia","params":{"mediaDescription":)" +
          R"("{\"item\":{\"itemId\":\"q1\"},\"glintToken\":\"g1\"}"}}]}]}}]})";
      kestrel->PushWithAppData(login, "h1", HaTidewireHandler::kSenderId,
                               HaTidewireHandler::kAppId, {{"request", command}}, "");

      ASSERT_TRUE(wait([&] { return internal.voiceless().size() == 1; }));
      EXPECT_EQ(internal.voiceless_names(),
                (std::vector<std::string>{"notification.TRIGGER(notification)"}));
      // The command reaches the handler through this thread's loop: keep it running.
      ASSERT_TRUE(wait([&] {
        for (const auto& r : play_queue->requests()) {
          if (r.complete && r.target.find("/itemWindow?") != std::string::npos) return true;
        }
        return false;
      }));
      bool found = false;
      for (const auto& r : play_queue->requests()) {
        if (r.target.find("/itemWindow?") == std::string::npos) continue;
        found = true;
        EXPECT_NE(r.target.find("itemId=q1&"), std::string::npos) << r.target;
        EXPECT_EQ(RawHttpServer::HeaderValue(r.head, "authorization"), "playon=g1");
      }
      EXPECT_TRUE(found);
      // The provider's poll and window requests end before anything goes.
      ASSERT_TRUE(wait([&] { return http.closed() >= 2; }));
      media.GetMediaManager()->StopAndClearPlaylist();
    }
    env.RunUntilIdle();
  }
  play_queue.reset();
  kestrel.reset();
  push_service.reset();
  net::CertReader::ClearRootCertificatesForTesting();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vocari_client
