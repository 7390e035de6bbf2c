// End to end: the Kestrel stand-in pushes a product notification and a
// home-automation command through the real dispatcher and its own push client to the
// two handlers; the recording manager receives the voiceless interaction and the
// play-queue stand-in the new provider's requests. Everything over TLS on loopback.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/test/task_environment.h"
#include "internal/net/curl/curl_http_connection.h"
#include "internal/net/testing/closing_count_factory.h"
#include "internal/net/testing/raw_http_server.h"
#include "internal/tidewire/relayon_dispatcher_impl.h"
#include "internal/tidewire/testing/fake_connection_status_checker.h"
#include "internal/tidewire/testing/push_stand_ins.h"
#include "internal/vocari/audio_output/testing/fake_audio_output.h"
#include "internal/vocari/controller/testing/fake_vocari_manager_internal.h"
#include "internal/vocari/controller/testing/test_libvocari_runtime.h"
#include "internal/vocari/controller/tidewire/ha_tidewire_handler.h"
#include "internal/vocari/controller/tidewire/testing/handler_test_support.h"
#include "internal/vocari/controller/tidewire/vocari_tidewire_handler.h"
#include "internal/vocari/media/media_manager_impl.h"
#include "shared/proto/notification_args.pb.h"

namespace vocari_client {
namespace {

using net::test::RawHttpServer;
using relayon::test::KestrelService;
using relayon::test::PushServiceStandIn;
using test::FakeConnectionStatusChecker;
using test::FilesAndNetworkPlatform;
using test::PushStandIns;

// Reported by the fake manager and named in the pushed command; the two must agree or the handler
// skips the command.
constexpr char kDevice[] = "0123456789abcdef0123456789abcdef";

using net::test::ClosingCountFactory;

// Waits for both handlers to be registered, pushes one message to each, then checks what reached
// the recording manager and the play queue. The servers are set up outside the inner scope, so
// they outlast the clients that connect to them.
TEST(TidewireEndToEndTest, PushedNotificationAndMediaCommand) {
  std::string error;
  auto stand_ins = PushStandIns::Start("End To End CA", &error);
  ASSERT_TRUE(stand_ins) << error;
  PushServiceStandIn* push_service = stand_ins->push_service();
  KestrelService* kestrel = stand_ins->kestrel();
  const net::test::TestCertificate& cert = stand_ins->certificate();
  auto play_queue = RawHttpServer::StartTls(
      cert.certificate_path, cert.key_path,
      [](const RawHttpServer::Request&, const RawHttpServer::Writer& write) {
        // The same reply serves any request: the length of 2 fits the "{}" body, and each
        // connection is closed afterwards.
        write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
      },
      &error);
  ASSERT_TRUE(play_queue) << error;

  {
    base::test::TaskEnvironment env;
    auto wait = [&](const std::function<bool()>& condition) {
      return test::RunUntil(env, condition);
    };
    FilesAndNetworkPlatform platform(stand_ins->dir());
    FakeConnectionStatusChecker checker;
    net::CurlHttpConnectionFactory curl(nullptr);
    // Wraps curl to count closings. The media manager and the runtime get this wrapper, while the
    // dispatcher is passed curl itself, so connections made through that argument do not add to
    // the count.
    ClosingCountFactory http(&curl);
    test::TestLibvocariRuntime runtime;
    test::FakeVocariManagerInternal internal;
    test::FakeVocariManager manager(kDevice);
    // Set before any message can arrive, because the home handler fetches the manager and the
    // connection factory from the runtime while it handles one.
    runtime.SetConnectionStatusChecker(&checker);
    runtime.SetHttpConnectionFactory(&http);
    runtime.SetVocariManagerInternal(&internal);
    runtime.SetVocariManager(&manager);
    vocari_client::test::FakeAudioOutputProvider outputs;
    media::MediaManagerEntrypoint media(&outputs, &http);
    media::MediaServiceOptions options;
    options.music_queue_base_url = play_queue->Url("/musicqueue/v1.0");
    const UserConfig::PushServerOverrides overrides = stand_ins->overrides();

    RelayonDispatcherImpl dispatcher(&platform, &runtime, 4, &curl, UserConfig::InternalSection(),
                                     overrides);
    {
      // The handlers sit in a scope of their own and go before the dispatcher, which
      // ~HaTidewireHandler still calls to unregister.
      VocariTidewireHandler product(&runtime, &dispatcher, kDevice, overrides);
      HaTidewireHandler home(&runtime, &dispatcher, &media, options);
      // One registration for each handler's application. Pushing earlier could address an
      // application that the service does not know yet.
      ASSERT_TRUE(wait([&] { return push_service->registrations().size() == 2; }));

      // The arguments travel as a serialized protobuf, which is binary, so they are Base64-encoded
      // to fit a text value in the app data.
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
      // The media description is JSON within a JSON string, hence the escaped quotes. Once parsed
      // it gives item q1 and token g1, the values expected in the play-queue request below.
      const std::string command =
          std::string(R"({"inputs":[{"intent":"action.devices.EXECUTE","payload":{"commands":[)") +
          R"({"devices":[{"id":")" + kDevice + R"("}],"execution":[)" +
          R"({"command":"action.devices.commands.InitiateMedia","params":{"mediaDescription":)" +
          R"("{\"item\":{\"itemId\":\"q1\"},\"glintToken\":\"g1\"}"}}]}]}}]})";
      kestrel->PushWithAppData(login, "h1", HaTidewireHandler::kSenderId,
                               HaTidewireHandler::kAppId, {{"request", command}}, "");

      // The two pushes take separate paths, so each has its own wait; this one ends when the
      // product notification has become a voiceless interaction.
      ASSERT_TRUE(wait([&] { return internal.voiceless().size() == 1; }));
      EXPECT_EQ(internal.voiceless_names(),
                (std::vector<std::string>{"notification.TRIGGER(notification)"}));
      // The command reaches the handler through this thread's loop: keep it running.
      ASSERT_TRUE(wait([&] {
        for (const auto& r : play_queue->requests()) {
          // Requires a complete request, so the checks below do not read one that is still coming
          // in.
          if (r.complete && r.target.find("/itemWindow?") != std::string::npos) return true;
        }
        return false;
      }));
      bool found = false;
      for (const auto& r : play_queue->requests()) {
        if (r.target.find("/itemWindow?") == std::string::npos) continue;
        found = true;
        // The closing '&' makes the whole value q1; without it an id such as q10 would pass too.
        EXPECT_NE(r.target.find("itemId=q1&"), std::string::npos) << r.target;
        EXPECT_EQ(RawHttpServer::HeaderValue(r.head, "authorization"), "playon=g1");
      }
      // Without this the test would pass if the loop above had met no window request and so
      // compared nothing.
      EXPECT_TRUE(found);
      // The provider's poll and window requests end before anything goes.
      ASSERT_TRUE(wait([&] { return http.closed() >= 2; }));
      // Clears the playlist while the manager, the handlers and the loop are all still there.
      media.GetMediaManager()->StopAndClearPlaylist();
    }
    // Runs what the handlers' teardown left queued while the dispatcher and the fakes still exist.
    env.RunUntilIdle();
  }
  // Stops the server only after the scope above has destroyed the factories and the media manager
  // that used it.
  play_queue.reset();
}

}  // namespace
}  // namespace vocari_client
