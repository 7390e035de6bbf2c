// End to end: the push service's stand-ins register the device's push token and push
// a credentials message through the real dispatcher and its own push client to the
// home-device registration handler, which registers the device, signs the user in
// through the token endpoint's stand-in with the real auth manager and posts the
// reply to the callback URL. Everything over TLS on loopback; every wait bounded.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "internal/net/curl/curl_http_connection.h"
#include "internal/net/testing/raw_http_server.h"
#include "internal/tidewire/dovecote/device_message.pb.h"
#include "internal/tidewire/dovecote/device_registration.pb.h"
#include "internal/tidewire/dovecote/user_credentials.pb.h"
#include "internal/tidewire/relayon_dispatcher_impl.h"
#include "internal/tidewire/testing/fake_connection_status_checker.h"
#include "internal/tidewire/testing/push_stand_ins.h"
#include "internal/vocari/controller/testing/test_libvocari_runtime.h"
#include "internal/vocari/controller/tidewire/dovecote_tidewire_handler.h"
#include "internal/vocari/controller/tidewire/testing/dovecote_test_support.h"

namespace vocari_client {
namespace {

namespace device = home::dovecote::proto::device;
namespace registration = zephra::dongle::aerolink::api::deviceregistration;
using net::test::RawHttpServer;
using relayon::test::PushServiceStandIn;

constexpr char kClientId[] = "client-e2e";
constexpr char kPrefix[] = "type.dovecote.test";

// The credentials are serialized first and then nested as bytes in the envelope, because the
// handler parses in two steps. For user 21 this gives the auth code "4/MARKER-CODE-21" and the
// message id "m-21"; the fixed marker is what the log check at the end of the test searches for.
std::string SignIn(uint64_t user_id, const std::string& callback_url) {
  device::AddOrReplaceUserCredentials credentials;
  credentials.set_user_id(user_id);
  credentials.set_auth_code("4/MARKER-CODE-" + std::to_string(user_id));
  device::TidewireMessage message;
  // The handler compares the whole type URL, so this prefix must be the one placed in the service
  // settings below, followed by "/" and the full type name.
  message.set_type_url(std::string(kPrefix) +
                       "/home.dovecote.proto.device.AddOrReplaceUserCredentials");
  message.set_message(credentials.SerializeAsString());
  message.set_message_id("m-" + std::to_string(user_id));
  message.set_callback_url(callback_url);
  return message.SerializeAsString();
}

// Runs in two steps: user 21 is signed in by a push from the registered sender, then a push for
// user 22 from another sender must leave the token requests, the users and the callbacks as they
// were.
TEST(DovecoteEndToEndTest, PushedSignInFromTheRegisteredSenderOnly) {
  std::string error;
  auto stand_ins = test::PushStandIns::Start("Dovecote End To End CA", &error);
  ASSERT_TRUE(stand_ins) << error;
  auto tokens = test::TokenStandIn::Start(kClientId, &error);
  ASSERT_TRUE(tokens) << error;
  stand_ins->TrustAlso(tokens->ca_certificate_pem());
  const net::test::TestCertificate& cert = stand_ins->certificate();
  auto service = RawHttpServer::StartTls(
      cert.certificate_path, cert.key_path,
      [](const RawHttpServer::Request&, const RawHttpServer::Writer& write) {
        // Status 200 without a network error is what the handler counts as success; the zero
        // length lets the client finish without waiting for a body.
        write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      },
      &error);
  ASSERT_TRUE(service) << error;
  DovecoteServiceSettings settings;
  settings.first_production_host = "127.0.0.1:" + std::to_string(service->port());
  settings.type_url_prefix = kPrefix;
  // Must be in force before the handler is built and until it is gone, because the settings are
  // read again whenever a URL or type URL is built.
  ScopedDovecoteServiceSettings scoped_settings(settings);
  // Fetches the request list anew on each call, so it can be polled from a wait. Requests not yet
  // complete are left out, since their bodies could not be parsed reliably.
  auto whole_requests = [&](const std::string& target) {
    std::vector<RawHttpServer::Request> found;
    for (const RawHttpServer::Request& request : service->requests()) {
      if (request.complete && request.target == target) found.push_back(request);
    }
    return found;
  };

  {
    // This block ends before the servers and the scoped settings do, so the client side is torn
    // down while they still exist.
    base::test::TaskEnvironment env;
    base::test::ScopedLogCapture log(false);
    auto wait = [&](const std::function<bool()>& condition) {
      return test::RunUntil(env, condition);
    };
    test::FilesAndNetworkPlatform platform(stand_ins->dir());
    net::CurlHttpConnectionFactory curl(nullptr);
    test::Accounts accounts(*tokens, kClientId, &platform, &curl, stand_ins->dir());
    platform.set_auth_provider(&accounts.auth_provider);
    test::FakeConnectionStatusChecker checker;
    test::TestLibvocariRuntime runtime;
    // The handler's constructor takes the checker from the runtime once, so it has to be set
    // before the handler is built.
    runtime.SetConnectionStatusChecker(&checker);
    InternalConfig config;
    config.libvocari_id = "0123456789abcdef0123456789abcdef";
    config.device_info.device_model = "Model One";
    config.device_info.manufacturer = "orvane";
    config.backend_type = ReleaseType::PRODUCTION;
    int first_attempts = 0;

    RelayonDispatcherImpl dispatcher(&platform, &runtime, 4, &curl, UserConfig::InternalSection(),
                                     stand_ins->overrides());
    {
      // The inner scope destroys the handler before the dispatcher, which its destructor still
      // calls to unregister.
      DovecoteTidewireHandler handler(&platform, &runtime, config, &accounts.auth_manager, &curl,
                                      &dispatcher,
                                      base::BindOnce([](int* n) { ++*n; }, &first_attempts));
      // The push token reaches the handler, which registers the device with it.
      ASSERT_TRUE(wait([&] { return log.Contains("Done registering with Dovecote."); }));
      // The handler moves the closure out before running it, so further attempts could not raise
      // this count above 1.
      EXPECT_EQ(first_attempts, 1);
      const auto registrations = whole_requests("/glint/aerolink/deviceregistration/register");
      // Asserted rather than expected, because the next lines index the first element.
      ASSERT_EQ(registrations.size(), 1u);
      registration::RegisterRequest record;
      ASSERT_TRUE(record.ParseFromString(registrations[0].body));
      EXPECT_EQ(record.tidewire_channels().iid_token(),
                PushServiceStandIn::TokenFor(DovecoteTidewireHandler::kAppId));
      EXPECT_EQ(record.device_id().client_id(), kClientId);
      ASSERT_EQ(accounts.auth_provider.GetClientCertificateChain().size(), 2u);
      EXPECT_EQ(record.authentication_info().certificate(),
                accounts.auth_provider.GetClientCertificateChain()[0]);

      const uint64_t login = stand_ins->push_service()->login_id();
      stand_ins->kestrel()->Push(login, "d1", DovecoteTidewireHandler::kSenderId,
                                 DovecoteTidewireHandler::kAppId,
                                 SignIn(21, service->Url("/callback/21")));
      // The reply is posted from the auth manager's completion callback, so its arrival also shows
      // that the code exchange has ended.
      ASSERT_TRUE(wait([&] { return whole_requests("/callback/21").size() == 1; }));
      // The auth manager tells its delegate on a task of its own.
      EXPECT_TRUE(wait([&] { return accounts.delegate.users() == std::vector<std::string>{"21"}; }));
      device::TidewireMessageReply reply;
      ASSERT_TRUE(reply.ParseFromString(whole_requests("/callback/21")[0].body));
      // The id is copied from the pushed message, which ties this answer to user 21's push.
      EXPECT_EQ(reply.message_id(), "m-21");
      device::AddOrReplaceUserCredentialsReply result;
      ASSERT_TRUE(result.ParseFromString(reply.message()));
      EXPECT_EQ(result.result(),
                device::AddOrReplaceUserCredentialsReply::CREDENTIALS_RESULT_SUCCESS);

      // The same message from another sender changes nothing.
      const size_t token_requests = tokens->server()->requests().size();
      // The handler itself does not look at the sender, so this message has to be stopped before
      // it reaches OnMessageReceived.
      stand_ins->kestrel()->Push(login, "d2", "999", DovecoteTidewireHandler::kAppId,
                                 SignIn(22, service->Url("/callback/22")));
      ASSERT_TRUE(wait([&] {
        return log.Contains("Dropped a TIDEWIRE message for app_id: com.orvane.vocari.cloud");
      }));
      // Runs the tasks already queued, so that a message wrongly let through gets a chance to show
      // its effects before the checks below.
      env.RunUntilIdle();
      EXPECT_EQ(tokens->server()->requests().size(), token_requests);
      EXPECT_EQ(accounts.delegate.users(), std::vector<std::string>{"21"});
      EXPECT_TRUE(whole_requests("/callback/22").empty());
      // Both pushed codes contain the marker, so this covers the accepted message as well as the
      // dropped one.
      EXPECT_EQ(log.CountContaining("MARKER-CODE"), 0);
    }
    // Runs what is still queued after the handler's destruction while the dispatcher, the runtime
    // and the platform are alive.
    env.RunUntilIdle();
  }
}

}  // namespace
}  // namespace vocari_client
