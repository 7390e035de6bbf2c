// Whole runs of the two resets and of stored state kept across handles: the manager
// made through the exported factory over the reference platform, real threads
// throughout, every peer on loopback. The factory reset runs against the home-device
// registration service's stand-in with a user signed in through a pushed credentials
// message; the soft reset against a timer ringing on the real scheduler.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/test/scoped_log_capture.h"
#include "contrib/platform/file/file_provider_impl.h"
#include "gtest/gtest.h"
#include "internal/net/testing/raw_http_server.h"
#include "internal/relayon/testing/push_service_stand_in.h"
#include "internal/tidewire/dovecote/device_message.pb.h"
#include "internal/tidewire/dovecote/device_registration.pb.h"
#include "internal/tidewire/dovecote/user_credentials.pb.h"
#include "internal/tidewire/testing/push_stand_ins.h"
#include "internal/vocari/controller/alarm_timer_manager.h"
#include "internal/vocari/controller/alarm_timer_manager_impl.h"
#include "internal/vocari/controller/libvocari_runtime.h"
#include "internal/vocari/controller/manager_collaborators.h"
#include "internal/vocari/controller/testing/whole_run_fixture.h"
#include "internal/vocari/controller/tidewire/dovecote_tidewire_handler.h"
#include "internal/vocari/controller/tidewire/testing/dovecote_test_support.h"
#include "internal/vocari/controller/vocari_manager.h"
#include "internal/vocari/controller/vocari_manager_internal.h"
#include "shared/utils/scrambled_blob/scrambled_blob.h"

namespace vocari_client {
namespace test {
namespace {

namespace device = home::dovecote::proto::device;
namespace registration = zephra::dongle::aerolink::api::deviceregistration;
using net::test::RawHttpServer;

constexpr char kClientId[] = "whole-run-client";
constexpr char kTypeUrlPrefix[] = "type.dovecote.whole-run";
constexpr char kBasePath[] = "/glint/aerolink/deviceregistration/";

// A pushed sign-in of |user_id| whose outcome goes to |callback_url|.
std::string SignIn(uint64_t user_id, const std::string& callback_url) {
  device::AddOrReplaceUserCredentials credentials;
  credentials.set_user_id(user_id);
  credentials.set_auth_code("4/MARKER-CODE-" + std::to_string(user_id));
  device::TidewireMessage message;
  message.set_type_url(std::string(kTypeUrlPrefix) +
                       "/home.dovecote.proto.device.AddOrReplaceUserCredentials");
  message.set_message(credentials.SerializeAsString());
  message.set_message_id("sign-in-" + std::to_string(user_id));
  message.set_callback_url(callback_url);
  return message.SerializeAsString();
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The regular files below |dir|.
std::vector<std::string> FilesBelow(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_regular_file()) files.push_back(it->path().string());
  }
  return files;
}

class VocariManagerWholeRunResetTest : public WholeRunFixture {
 protected:
  VocariManagerInternal* internal() {
    return runtime() ? runtime()->GetVocariManagerInternal() : nullptr;
  }

  // Creates and starts a manager over |root| (empty: the fixture's) and waits for the
  // end of its start-up steps (the journal keeps the steps of every manager of the
  // test).
  void StartManager(const std::string& root = std::string()) {
    const auto started = [this] {
      const std::vector<std::string> journal = Journal();
      return std::count(journal.begin(), journal.end(), "MicStateObserver");
    };
    const auto before = started();
    CreateManager(root);
    ASSERT_TRUE(manager());
    manager()->AddDeviceStateListener(&counter_);
    manager()->Start();
    ASSERT_TRUE(WaitFor([&] { return started() > before; }));
    ASSERT_NE(internal(), nullptr);
  }

  // Declared before the fixture's manager goes (in TearDown), destroyed after it.
  DeviceStateCounter counter_;
};

// A request the registration service received, and whether the manager's teardown
// had begun by then.
struct Received {
  std::string target;
  std::string authorization;
  std::string body;
  bool after_teardown_began = false;
};

TEST_F(VocariManagerWholeRunResetTest, FactoryResetUnregistersFirstThenLeavesNothingBehind) {
  base::test::ScopedLogCapture log(false);
  std::string error;
  auto tokens = TokenStandIn::Start(kClientId, &error);
  ASSERT_TRUE(tokens) << error;
  push()->TrustAlso(tokens->ca_certificate_pem());

  // The registration service: every request answered with an empty success.
  std::mutex lock;
  std::vector<Received> received;
  const net::test::TestCertificate& certificate = push()->certificate();
  auto service = RawHttpServer::StartTls(
      certificate.certificate_path, certificate.key_path,
      [&](const RawHttpServer::Request& request, const RawHttpServer::Writer& write) {
        Received entry{request.target,
                       RawHttpServer::HeaderValue(request.head, "Authorization"), request.body,
                       JournalHas("~SpeechProcessor")};
        {
          std::lock_guard<std::mutex> hold(lock);
          received.push_back(entry);
        }
        write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      },
      &error);
  ASSERT_TRUE(service) << error;
  auto requests_to = [&](const std::string& path) {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<Received> found;
    for (const Received& entry : received)
      if (entry.target == kBasePath + path || entry.target == path) found.push_back(entry);
    return found;
  };
  DovecoteServiceSettings settings;
  const std::string host = "127.0.0.1:" + std::to_string(service->port());
  settings.first_production_host = host;
  settings.staging_host = host;
  settings.second_production_host = host;
  settings.type_url_prefix = kTypeUrlPrefix;
  ScopedDovecoteServiceSettings scoped_settings(settings);
  // However the test ends, the manager goes before the stand-ins it talks to.
  struct AtExit {
    std::function<void()> run;
    ~AtExit() { run(); }
  } manager_first{[this] { DestroyManager(); }};

  // A device with a client id registers itself with the service.
  set_auth_config(tokens->material().ConfigText(kClientId));
  StartManager();
  ASSERT_TRUE(WaitFor([&] { return !requests_to("register").empty(); }));

  // A user signs in through a pushed credentials message.
  push()->kestrel()->Push(push()->push_service()->login_id(), "sign-in",
                          DovecoteTidewireHandler::kSenderId, DovecoteTidewireHandler::kAppId,
                          SignIn(21, service->Url("/callback/21")));
  ASSERT_TRUE(WaitFor([&] { return requests_to("/callback/21").size() == 1; }));
  ASSERT_TRUE(WaitFor([&] { return internal()->GetUserCount() == 1; }));
  EXPECT_FALSE(FilesBelow(root()).empty());
  const std::string first_id = manager()->GetDeviceId();
  ASSERT_EQ(first_id.size(), 32u);

  manager()->ResetAllDataAndShutdown();

  // The unlink of the one user, with that user's token, and the unregistration, both
  // before the first collaborator went.
  const std::vector<Received> unlinks = requests_to("unlinkuser");
  ASSERT_EQ(unlinks.size(), 1u);
  EXPECT_FALSE(unlinks[0].after_teardown_began);
  // The server keeps header values in lower case.
  std::vector<std::string> bearers;
  for (const std::string& secret : tokens->server()->issued_secrets())
    bearers.push_back(Lower("Bearer " + secret));
  EXPECT_NE(std::find(bearers.begin(), bearers.end(), unlinks[0].authorization), bearers.end())
      << unlinks[0].authorization;
  registration::UnlinkUserRequest unlink;
  ASSERT_TRUE(unlink.ParseFromString(unlinks[0].body));
  EXPECT_EQ(unlink.device_id().id(), first_id);
  EXPECT_EQ(unlink.device_id().client_id(), kClientId);

  const std::vector<Received> unregisters = requests_to("unregister");
  ASSERT_EQ(unregisters.size(), 1u);
  EXPECT_FALSE(unregisters[0].after_teardown_began);
  EXPECT_TRUE(unregisters[0].authorization.empty());
  registration::UnregisterRequest unregister;
  ASSERT_TRUE(unregister.ParseFromString(unregisters[0].body));
  EXPECT_EQ(unregister.device_id().id(), first_id);
  EXPECT_EQ(unregister.reason(), registration::REASON_FACTORY_RESET);

  // Then the whole manager went, and after it the keys and the files.
  EXPECT_TRUE(JournalHas("~SpeechProcessor"));
  EXPECT_TRUE(JournalHas("~MetricsManager"));
  EXPECT_TRUE(log.Contains("Completed deletion of data."));
  EXPECT_EQ(FilesBelow(root()), std::vector<std::string>());
  DestroyManager();

  // A new start finds no library id and no user.
  StartManager();
  const std::string second_id = manager()->GetDeviceId();
  EXPECT_EQ(second_id.size(), 32u);
  EXPECT_NE(second_id, first_id);
  EXPECT_EQ(internal()->GetUserCount(), 0);
  DestroyManager();
  EXPECT_EQ(requests_to("unlinkuser").size(), 1u);
}

TEST_F(VocariManagerWholeRunResetTest, SoftResetWhileATimerRingsStopsItAndClearsTheSchedule) {
  base::test::ScopedLogCapture log(false);
  StartManager();
  AlarmTimerManager* timers = internal()->GetAlarmTimerManager();
  ASSERT_NE(timers, nullptr);

  // One timer far off, one that rings after a second.
  timers->CreateTimer(3600, "later");
  timers->CreateTimer(1, "soon");
  ASSERT_TRUE(WaitFor([&] { return counter_.timer_started_ringing.load() == 1; }));
  ASSERT_TRUE(WaitFor([&] { return timers->GetRingingEvent().type == AlarmTimerEventType::TIMER; }));
  EXPECT_EQ(timers->GetRingingEvent().timer.label, "soon");
  EXPECT_EQ(timers->GetAllEvents().size(), 2u);
  EXPECT_EQ(counter_.timer_stopped_ringing.load(), 0);

  // The manager's components ask for the soft reset on the manager thread.
  ASSERT_TRUE(RunOnManagerThread(base::BindOnce(
      [](LibvocariRuntime* runtime) { runtime->PerformSoftReset(); }, runtime())));
  EXPECT_TRUE(WaitFor([&] { return counter_.timer_stopped_ringing.load() == 1; }));
  EXPECT_TRUE(WaitFor([&] { return timers->GetRingingEvent().type == AlarmTimerEventType::NONE; }));
  EXPECT_TRUE(WaitFor([&] { return timers->GetAllEvents().empty(); }));
  EXPECT_EQ(timers->GetNextEvent().type, AlarmTimerEventType::NONE);
  EXPECT_TRUE(WaitFor(
      [&log] { return log.Contains("Attempting reconfigure due to PerformSoftReset."); }));
  EXPECT_EQ(counter_.timer_started_ringing.load(), 1);
  DestroyManager();
}

// Handles made one after the other over two roots each keep their own stored alarms,
// and each root's files are scrambled with the key of its own device id: what a later
// process that opens that root first reads.
TEST_F(VocariManagerWholeRunResetTest, EachRootKeepsItsStoredAlarmsAcrossHandles) {
  struct Root {
    std::string path;
    std::string label;
    std::string device_id;
  } roots[] = {{root() + "/a", "alarm of root a", ""}, {root() + "/b", "alarm of root b", ""}};
  const auto labels = [this] {
    std::vector<std::string> found;
    for (const AlarmTimerEvent& event : internal()->GetAlarmTimerManager()->GetAllEvents())
      found.push_back(event.alarm.label);
    return found;
  };
  for (Root& r : roots) {
    StartManager(r.path);
    internal()->GetAlarmTimerManager()->CreateAlarm(TimeOfDay{7, 0, 0}, Date{2040, 1, 1},
                                                    r.label);
    ASSERT_TRUE(WaitFor([&] { return labels() == std::vector<std::string>{r.label}; }))
        << r.path;
    r.device_id = manager()->GetDeviceId();
    DestroyManager();
  }
  EXPECT_NE(roots[0].device_id, roots[1].device_id);

  // Back to each root in turn: its own alarm, and only that.
  for (const Root& r : roots) {
    StartManager(r.path);
    EXPECT_EQ(manager()->GetDeviceId(), r.device_id);
    EXPECT_TRUE(WaitFor([&] { return labels() == std::vector<std::string>{r.label}; }))
        << r.path;
    DestroyManager();
    vocari::FileProviderImpl files(R"({"platform_config":{"root_path":")" + r.path + R"("}})");
    const std::string stored = vocari::UnwrapScrambledBlob(
        files.ReadSecureFile(AlarmTimerManagerImpl::kAlarmStorePath),
        BuildScramblingKey(r.device_id, ManagerCollaborators::kDefaultScramblingKeyText,
                           ManagerCollaborators::kDefaultScramblingKeyTable));
    vocari::api::params::AlarmParams params;
    EXPECT_TRUE(params.ParseFromString(stored)) << r.path;
    EXPECT_NE(stored.find(r.label), std::string::npos) << r.path;
  }
}

}  // namespace
}  // namespace test
}  // namespace vocari_client
