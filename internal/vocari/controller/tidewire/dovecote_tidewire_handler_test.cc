// The home-device registration handler with a recording dispatcher, scripted HTTP
// connections and a mock-time runner: its registration with the dispatcher, the
// registrar per token, the first-attempt callback, re-posting, the service URLs, and
// what it does with pushes it cannot use.
#include "internal/vocari/controller/tidewire/dovecote_tidewire_handler.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/test_mock_time_task_runner.h"
#include "contrib/platform/platform_api.h"
#include "internal/net/http/testing/scripted_http_connection_factory.h"
#include "internal/tidewire/dovecote/device_message.pb.h"
#include "internal/tidewire/dovecote/device_registration.pb.h"
#include "internal/tidewire/dovecote/user_credentials.pb.h"
#include "internal/tidewire/testing/fake_connection_status_checker.h"
#include "internal/vocari/controller/testing/test_libvocari_runtime.h"
#include "internal/vocari/controller/tidewire/testing/handler_test_support.h"
#include "shared/auth/testing/fake_auth_provider.h"
#include "shared/proto/testing/schema_test_util.h"
#include "shared/utils/log_helpers.h"

namespace vocari_client {
namespace {

namespace device = home::dovecote::proto::device;
namespace registration = zephra::dongle::aerolink::api::deviceregistration;
using net::test::ScriptedHttpConnectionFactory;
using net::test::ScriptedHttpResponse;
using vocari::schema_testing::HexToBytes;

constexpr char kDevice[] = "0123456789abcdef0123456789abcdef";
// Made from the first production host in TestSettings, the fixed service path and "register". It
// holds only for the PRODUCTION backend type the fixture configures.
constexpr char kRegisterUrl[] = "https://dovecote.test/glint/aerolink/deviceregistration/register";
constexpr char kPrefix[] = "type.dovecote.test";

// Supplies an auth provider and nothing else, so a handler that reached for files, audio or the
// network through the platform would get null. The provider's "client-1" is what the register body
// must carry.
class AuthOnlyPlatform : public vocari::PlatformApi {
 public:
  vocari::AudioInputProvider* GetAudioInputProvider() override { return nullptr; }
  vocari::AudioOutputProvider* GetAudioOutputProvider() override { return nullptr; }
  vocari::AuthProvider* GetAuthProvider() override { return &auth_; }
  vocari::FileProvider* GetFileProvider() override { return nullptr; }
  vocari::NetworkProvider* GetNetworkProvider() override { return nullptr; }
  vocari::SystemProvider* GetSystemProvider() override { return nullptr; }

 private:
  vocari::test::FakeAuthProvider auth_{"client-1"};
};

// Notes whether the handler had finished with its registrar when it went.
class WatchingChecker : public test::FakeConnectionStatusChecker {
 public:
  explicit WatchingChecker(base::test::ScopedLogCapture* log) : log_(log) {}
  void RemoveObserver(Observer* observer) override {
    // Noted at the moment of removal, before the base class acts. True means that the completion
    // line was already in the log when the registrar stopped observing; a registrar dropped early
    // leaves false.
    removed_after_done.push_back(log_->Contains("Done registering with Dovecote."));
    FakeConnectionStatusChecker::RemoveObserver(observer);
  }
  std::vector<bool> removed_after_done;

 private:
  base::test::ScopedLogCapture* const log_;
};

// Each host is different, so a URL shows which setting it was built from.
DovecoteServiceSettings TestSettings() {
  DovecoteServiceSettings settings;
  settings.first_production_host = "dovecote.test";
  settings.staging_host = "staging.dovecote.test";
  settings.second_production_host = "beta.dovecote.test";
  settings.type_url_prefix = kPrefix;
  return settings;
}

// Tasks run only when a test drives the mock-time runner, which lets the tests stop between a
// request, its answer and the completion that follows.
class DovecoteTidewireHandlerTest : public testing::Test {
 protected:
  DovecoteTidewireHandlerTest() {
    runtime_.SetConnectionStatusChecker(&checker_);
    config_.libvocari_id = kDevice;
    config_.device_info.device_model = "Model One";
    config_.device_info.manufacturer = "orvane";
    config_.backend_type = ReleaseType::PRODUCTION;
  }
  // The handler goes first, then the tasks it left are discarded without running. Personal-data
  // logging is switched through a global setter, so it is turned off again for later tests.
  ~DovecoteTidewireHandlerTest() override {
    handler_.reset();
    runner_->ClearPendingTasks();
    vocari::SetPiiLoggingEnabled(false);
  }

  // The auth manager is null, as registration needs only the platform's auth provider. The closure
  // counts its runs in first_attempts_, so a test can tell zero, one and repeated runs apart.
  void MakeHandler() {
    handler_ = std::make_unique<DovecoteTidewireHandler>(
        &platform_, &runtime_, config_, nullptr, &factory_, &dispatcher_,
        base::BindOnce([](int* n) { ++*n; }, &first_attempts_));
  }

  // Counts from the start of the fixture and is not reset between cases, so loops compare it with
  // an earlier value.
  size_t sent() const { return factory_.requests().size(); }

  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_ =
      base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  // Makes the runner current for this thread. It must come after runner_ and before the members
  // that may look up the current runner.
  base::TestMockTimeTaskRunner::ScopedContext context_{runner_};
  base::test::ScopedLogCapture log_{false};
  ScopedDovecoteServiceSettings settings_{TestSettings()};
  // Keeps a pointer to log_, which therefore has to be declared earlier.
  WatchingChecker checker_{&log_};
  test::TestLibvocariRuntime runtime_;
  AuthOnlyPlatform platform_;
  ScriptedHttpConnectionFactory factory_;
  test::RecordingDispatcher dispatcher_;
  InternalConfig config_;
  int first_attempts_ = 0;
  std::unique_ptr<DovecoteTidewireHandler> handler_;
};

// Registration happens in the constructor and removal in the destructor, with no task run in
// between. Being constructed sends nothing; a request needs a token first.
TEST_F(DovecoteTidewireHandlerTest, RegistersWithTheDispatcherForItsLife) {
  MakeHandler();
  EXPECT_EQ(dispatcher_.calls,
            (std::vector<std::string>{"register com.orvane.vocari.cloud 749708704966"}));
  EXPECT_EQ(dispatcher_.listeners["com.orvane.vocari.cloud"], handler_.get());
  handler_.reset();
  EXPECT_EQ(dispatcher_.calls.back(), "unregister com.orvane.vocari.cloud");
  EXPECT_EQ(sent(), 0u);
}

TEST_F(DovecoteTidewireHandlerTest, BaseUrlPerBackendType) {
  const struct {
    int backend_type;
    const char* url;
  } kCases[] = {
      {0, "https://dovecote.test/glint/aerolink/deviceregistration/"},
      {1, "https://staging.dovecote.test/glint/aerolink/deviceregistration/"},
      {2, "https://beta.dovecote.test/glint/aerolink/deviceregistration/"},
      {3, "https://beta.dovecote.test/glint/aerolink/deviceregistration/"},
      {4, "https://dovecote.test/glint/aerolink/deviceregistration/"},
      {9, "https:///glint/aerolink/deviceregistration/"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(DovecoteTidewireHandler::GetDovecoteBaseUrl(static_cast<ReleaseType>(c.backend_type)),
              c.url)
        << c.backend_type;
  }
}

TEST_F(DovecoteTidewireHandlerTest, TokenStartsARegistrarThatIsReleasedWhenDone) {
  // The token may appear in the log only while personal-data logging is on: no line when off,
  // exactly one when on.
  const struct {
    bool personal_data;
    int token_lines;
  } kCases[] = {{false, 0}, {true, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.personal_data);
    log_.Clear();
    vocari::SetPiiLoggingEnabled(c.personal_data);
    first_attempts_ = 0;
    checker_.removed_after_done.clear();
    const size_t before = sent();
    // Queued before the token is handed over, because the request goes out inside
    // OnIidTokenReceived.
    factory_.AddResponse(ScriptedHttpResponse::Complete(200));
    MakeHandler();
    handler_->OnIidTokenReceived("token-1");
    ASSERT_EQ(sent(), before + 1);
    const net::test::RecordedHttpRequest request = factory_.requests()[before];
    EXPECT_EQ(request.url, kRegisterUrl);
    registration::RegisterRequest body;
    ASSERT_TRUE(body.ParseFromString(request.upload_content));
    EXPECT_EQ(body.device_id().id(), kDevice);
    EXPECT_EQ(body.device_id().client_id(), "client-1");
    EXPECT_EQ(body.device_info().device_model(), "Model One");
    EXPECT_EQ(body.device_info().manufacturer(), "orvane");
    EXPECT_EQ(body.tidewire_channels().iid_token(), "token-1");
    // The registrar observes the connection status while it is at work. The same count drops to
    // zero once it has been released.
    EXPECT_EQ(checker_.observer_count(), 1u);
    EXPECT_EQ(log_.CountContaining("iid_token: token-1"), c.token_lines);

    runner_->RunUntilIdle();
    EXPECT_EQ(first_attempts_, 1);
    EXPECT_EQ(log_.CountContaining("Done registering with Dovecote."), 1);
    EXPECT_EQ(checker_.observer_count(), 0u);
    // Comparing the whole vector checks two things: there was exactly one removal, and it came
    // after the completion line.
    EXPECT_EQ(checker_.removed_after_done, std::vector<bool>{true});
    // Assigning the next handler over this one would construct it first, and the old one's
    // unregister would then reach the dispatcher after the new one's register.
    handler_.reset();
  }
}

TEST_F(DovecoteTidewireHandlerTest, FirstAttemptCallbackSurvivesAReplacedRegistrar) {
  // The first request takes this entry and stays open; later ones fall back to the default 500.
  // The first registrar is thus still unfinished when it is replaced.
  factory_.AddResponse(ScriptedHttpResponse::NoAnswer());
  factory_.set_default_response(ScriptedHttpResponse::Complete(500));
  MakeHandler();
  handler_->OnIidTokenReceived("token-1");
  ASSERT_EQ(sent(), 1u);
  runner_->RunUntilIdle();
  EXPECT_EQ(first_attempts_, 0);

  // A new token before the first attempt ended: the first registrar and its request go.
  handler_->OnIidTokenReceived("token-2");
  ASSERT_EQ(sent(), 2u);
  // Replacing the registrar must close its open request and remove its observer, which is why the
  // count below is one and not two.
  EXPECT_TRUE(factory_.requests()[0].closed);
  EXPECT_EQ(checker_.observer_count(), 1u);
  runner_->RunUntilIdle();
  // The callback marks the end of the first attempt, not its success: this one ended with a 500.
  // It also had to pass from the dropped registrar to the new one without being lost.
  EXPECT_EQ(first_attempts_, 1);

  // Later registrars find it run.
  handler_->OnIidTokenReceived("token-3");
  // Moves mock time on so that delayed retries fall due. The three tokens account for three
  // requests, so a fourth proves that a retry took place.
  runner_->FastForwardBy(base::Minutes(5));
  EXPECT_EQ(first_attempts_, 1);
  EXPECT_GE(sent(), 4u);
}

// Covers a completion that arrives late: the first registrar has succeeded, but a second has taken
// its place before the handler hears of it. Acting on the stale completion would release the wrong
// registrar.
TEST_F(DovecoteTidewireHandlerTest, SuccessOfAReplacedRegistrarLeavesItsSuccessorRunning) {
  factory_.AddResponse(ScriptedHttpResponse::Complete(200));
  // The second request is left open, so its registrar has to be alive at the end for the checks
  // below to hold.
  factory_.set_default_response(ScriptedHttpResponse::NoAnswer());
  MakeHandler();
  handler_->OnIidTokenReceived("token-1");
  // The second token arrives after the first registrar took its answer and before
  // its completion ran.
  runner_->PostTask(FROM_HERE, base::BindOnce(&DovecoteTidewireHandler::OnIidTokenReceived,
                                              base::Unretained(handler_.get()), "token-2"));
  runner_->RunUntilIdle();
  EXPECT_EQ(log_.CountContaining("Registered with DOVECOTE."), 1);
  ASSERT_EQ(sent(), 2u);
  // The first registrar logged its success, yet the handler must not report being done, since the
  // current registrar is still waiting for its answer.
  EXPECT_EQ(log_.CountContaining("Done registering with Dovecote."), 0);
  EXPECT_EQ(checker_.observer_count(), 1u);
  EXPECT_FALSE(factory_.requests()[1].closed);
  EXPECT_EQ(first_attempts_, 1);
}

TEST_F(DovecoteTidewireHandlerTest, CallsFromOtherThreadsArePostedAndDroppedOnceGone) {
  factory_.set_default_response(ScriptedHttpResponse::NoAnswer());
  MakeHandler();
  // Joining at once means both calls have returned before the checks, so what remains is only what
  // they posted to the runner.
  std::thread([&] {
    handler_->OnIidTokenReceived("token-1");
    // The byte is not a complete message. It makes the push leave a log line, which shows that
    // this entry point was posted as well.
    handler_->OnMessageReceived(DovecoteTidewireHandler::kAppId, "749708704966", {}, "\xff");
  }).join();
  EXPECT_EQ(sent(), 0u);
  runner_->RunUntilIdle();
  EXPECT_EQ(sent(), 1u);
  EXPECT_EQ(log_.CountContaining("Could not parse TidewireMessage proto for app_id: "
                                 "com.orvane.vocari.cloud"),
            1);

  std::thread([&] { handler_->OnIidTokenReceived("token-2"); }).join();
  // The token's task is still queued when the handler goes. Running it must neither touch the
  // destroyed handler nor send anything, so the request count stays at one.
  handler_.reset();
  runner_->RunUntilIdle();
  EXPECT_EQ(sent(), 1u);
}

// A null payload leaves the message field out altogether, which is not the same as setting it to
// an empty string. The default callback URL gives every push an address, so a missing reply in
// these tests is not for want of one.
std::string Envelope(const std::string& type_url, const std::string* payload,
                     const std::string& callback_url = "https://callback.test/reply") {
  device::TidewireMessage message;
  message.set_type_url(type_url);
  if (payload) message.set_message(*payload);
  message.set_message_id("id-1");
  message.set_callback_url(callback_url);
  return message.SerializeAsString();
}

// Each bad push must cost one warning and nothing more. All cases go through the same handler, so
// a push that upset its state would show in the cases after it.
TEST_F(DovecoteTidewireHandlerTest, PushesItCannotUseAreLoggedAndDropped) {
  const std::string add_type = std::string(kPrefix) + "/home.dovecote.proto.device.AddOrReplaceUserCredentials";
  const std::string remove_type = std::string(kPrefix) + "/home.dovecote.proto.device.RemoveUserCredentials";
  device::AddOrReplaceUserCredentials credentials;
  credentials.set_user_id(7);
  credentials.set_auth_code("code");
  const std::string good = credentials.SerializeAsString();
  const std::string truncated = HexToBytes("12");
  // The declared length is far beyond the data that follows it, so the parse must fail on the
  // missing bytes.
  const std::string huge_length = HexToBytes("1A F0 FF FF FF 07 61");
  // The nesting goes far past protobuf's recursion limit, so parsing has to stop with an error
  // instead of using up the stack.
  const std::string deep_groups(100000, '\x4b');  // Start-group tags of field 9, never closed.
  const std::string garbage = HexToBytes("FF FF FF FF");

  constexpr char kParseEnvelope[] =
      "Could not parse TidewireMessage proto for app_id: com.orvane.vocari.cloud";
  constexpr char kNoMessage[] =
      "TidewireMessage has no message field for app_id: com.orvane.vocari.cloud";
  constexpr char kParseAdd[] =
      "Could not parse AddOrReplaceUserCredentials proto for app_id: com.orvane.vocari.cloud";
  constexpr char kParseRemove[] =
      "Could not parse RemoveUserCredentials proto for app_id: com.orvane.vocari.cloud";
  // The type must match with its prefix included. The bare message name is refused although the
  // payload behind it is good.
  const std::string unsupported_bare =
      "Unsupported Relayon message type: home.dovecote.proto.device."
      "AddOrReplaceUserCredentials for app_id: com.orvane.vocari.cloud";
  const std::string unsupported_other = "Unsupported Relayon message type: " +
                                        std::string(kPrefix) +
                                        "/home.dovecote.proto.device.Other for app_id: "
                                        "com.orvane.vocari.cloud";
  const struct {
    const char* what;
    std::string raw_data;
    std::string warning;
  } kCases[] = {
      {"bare type name",
       Envelope("home.dovecote.proto.device.AddOrReplaceUserCredentials", &good),
       unsupported_bare},
      {"unknown type URL", Envelope(std::string(kPrefix) + "/home.dovecote.proto.device.Other", &good),
       unsupported_other},
      {"prefix with a trailing character", Envelope(add_type + "x", &good),
       "Unsupported Relayon message type: " + add_type + "x"},
      {"truncated envelope", Envelope(add_type, &good).substr(0, 10), kParseEnvelope},
      {"garbage envelope", garbage, kParseEnvelope},
      {"envelope declaring a huge length", HexToBytes("0A F0 FF FF FF 07 61"), kParseEnvelope},
      {"deeply nested envelope", deep_groups, kParseEnvelope},
      {"no message field", Envelope(add_type, nullptr), kNoMessage},
      {"truncated sign-in payload", Envelope(add_type, &truncated), kParseAdd},
      {"sign-in payload with a huge length", Envelope(add_type, &huge_length), kParseAdd},
      {"deeply nested sign-in payload", Envelope(add_type, &deep_groups), kParseAdd},
      {"garbage sign-out payload", Envelope(remove_type, &garbage), kParseRemove},
      {"truncated sign-out payload", Envelope(remove_type, &truncated), kParseRemove},
  };
  MakeHandler();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // The total line count below covers the whole capture, so each case starts from an empty one.
    log_.Clear();
    handler_->OnMessageReceived(DovecoteTidewireHandler::kAppId, "749708704966", {}, c.raw_data);
    runner_->RunUntilIdle();
    EXPECT_EQ(log_.CountContaining(c.warning), 1);
    // Together with the check above, this allows the expected warning and no other line, so a push
    // refused at one stage can't also be reported by a later one.
    EXPECT_EQ(log_.lines().size(), 1u);
    EXPECT_EQ(sent(), 0u);
  }
}

}  // namespace
}  // namespace vocari_client
