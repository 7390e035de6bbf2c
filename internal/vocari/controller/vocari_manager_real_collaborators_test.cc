// The manager over the reference components where it meets them: earcons through the
// real resource and audio output managers into ALSA's file PCM, the boot-up check-in
// driven by the real connection status checker over the reference network provider
// (its state file, and an HTTP poll to a loopback TLS server), the mic-state file of
// the reference system provider, and the device configuration bytes as protoc reads
// them. The rest of the collaborators are the recording fakes.
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "contrib/platform/audio/output/audio_output_provider_impl.h"
#include "contrib/platform/audio/testing/alsa_test_support.h"
#include "contrib/platform/audio/volume_control.h"
#include "contrib/platform/net/network_provider_impl.h"
#include "contrib/platform/utils/file_watcher.h"
#include "contrib/platform/utils/system_provider_impl.h"
#include "gtest/gtest.h"
#include "internal/net/certificates/cert_reader.h"
#include "internal/net/status/connection_status_checker_impl.h"
#include "internal/net/testing/raw_http_server.h"
#include "internal/net/testing/test_certificate_authority.h"
#include "internal/vocari/controller/testing/manager_collaborator_fakes.h"
#include "shared/proto/testing/schema_test_util.h"
#include "speech/audio/base/testing/audio_test_tools.h"

namespace vocari_client {
namespace {

using monitoring::SpeechProcessorEvent;
using test::Log;
using namespace test;  // The fakes.

// Real peers answer in real time: pump the manager's mock runner until |condition|
// holds or |limit| passes.
bool PumpUntil(base::TestMockTimeTaskRunner* runner, const std::function<bool()>& condition,
               base::TimeDelta limit = base::Seconds(30)) {
  const base::TimeTicks end = base::TimeTicks::Now() + limit;
  while (base::TimeTicks::Now() < end) {
    runner->RunUntilIdle();
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  runner->RunUntilIdle();
  return condition();
}

// Replaces |path| the way a daemon does: a new file renamed over the old one.
void WriteAtomically(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ASSERT_EQ(rename(temporary.c_str(), path.c_str()), 0) << path;
}

size_t FileSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in ? static_cast<size_t>(in.tellg()) : 0;
}

std::string PlatformConfig(const std::string& key, const std::string& value) {
  return "{\"platform_config\":{\"" + key + "\":\"" + value + "\"}}";
}

// The volume control of the ALSA provider, recording each focus change.
class FocusRecorder : public vocari::VolumeControl {
 public:
  explicit FocusRecorder(vocari::VolumeControl* real) : real_(real) {}
  void SetAudioFocus(vocari::OutputStreamType type) override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      focus_.push_back(vocari::OutputStreamTypeName(type));
    }
    real_->SetAudioFocus(type);
  }
  float GetSystemVolume() override { return real_->GetSystemVolume(); }
  void SetSystemVolume(float volume, int32_t from) override { real_->SetSystemVolume(volume, from); }
  float GetAlarmVolume() override { return real_->GetAlarmVolume(); }
  void SetAlarmVolume(float volume, int32_t from) override { real_->SetAlarmVolume(volume, from); }
  bool IsSystemMuted() override { return real_->IsSystemMuted(); }
  void SetSystemMuted(bool muted) override { real_->SetSystemMuted(muted); }

  std::vector<std::string> focus() {
    std::lock_guard<std::mutex> hold(lock_);
    return focus_;
  }

 private:
  vocari::VolumeControl* const real_;
  std::mutex lock_;
  std::vector<std::string> focus_;
};

// The reference ALSA playback writing into a file PCM, its focus changes recorded.
class AlsaFileOutput : public vocari::AudioOutputProvider {
 public:
  AlsaFileOutput(const std::string& path, vocari::PlatformApi* platform)
      : alsa_(vocari::test::DeviceNameConfig(vocari::test::FilePlaybackDevice(path)), platform),
        recorder_(alsa_.GetVolumeControl()) {}
  std::unique_ptr<vocari::AudioOutput> CreateAudioOutput(
      vocari::OutputStreamType type, const vocari::OutputStreamFormat& format) override {
    return alsa_.CreateAudioOutput(type, format);
  }
  std::vector<vocari::OutputStreamEncoding> GetSupportedStreamFormats() override {
    return alsa_.GetSupportedStreamFormats();
  }
  vocari::AudioInput* GetLoopbackInput() override { return alsa_.GetLoopbackInput(); }
  bool ReservedQuery() override { return alsa_.ReservedQuery(); }
  vocari::VolumeControl* GetVolumeControl() override { return &recorder_; }
  void RegisterAudioEmittingStateCallback(EmittingStateCallback callback) override {
    alsa_.RegisterAudioEmittingStateCallback(std::move(callback));
  }
  std::vector<std::string> focus() { return recorder_.focus(); }

 private:
  vocari::AudioOutputProviderImpl alsa_;
  FocusRecorder recorder_;
};

class VocariManagerRealCollaboratorsTest : public ManagerWithFakesTest {
 protected:
  VocariManagerRealCollaboratorsTest() { vocari::test::UseAlsaTestHome(); }
  // The reference providers below are members of this fixture, so the manager goes
  // first.
  ~VocariManagerRealCollaboratorsTest() override {
    delete impl_;
    impl_ = nullptr;
    runner_->FastForwardUntilNoTasksRemain();
  }

  std::string Path(const std::string& name) const { return platform_.root() + "/" + name; }

  // The real resource and audio output managers, playing into |file|.
  void UseAlsaFile(const std::string& file) {
    alsa_ = std::make_unique<AlsaFileOutput>(file, &platform_);
    platform_.real_audio_output = alsa_.get();
    const ManagerCollaborators defaults = ManagerCollaborators::Default();
    c_.create_resource_manager = defaults.create_resource_manager;
    c_.create_audio_output_manager = defaults.create_audio_output_manager;
  }

  // The real checker over the reference network provider reading |state_file|, on the
  // manager's mock runner; with |check_host| its HTTP poll uses the manager's real
  // connection factory.
  void UseRealChecker(const std::string& state_file, const std::string& check_host = "") {
    network_ = std::make_unique<vocari::NetworkProviderImpl>(
        PlatformConfig("connection_status_path", state_file),
        std::unique_ptr<vocari::MdnsResponder>());
    platform_.real_network = network_.get();
    if (!check_host.empty())
      c_.create_http_connection_factory = ManagerCollaborators::Default().create_http_connection_factory;
    c_.create_connection_status_checker = base::BindRepeating(
        [](VocariManagerRealCollaboratorsTest* self, const std::string& host,
           net::AddressTracker* tracker, vocari::NetworkProvider* network,
           net::HttpConnectionFactory* factory) -> std::unique_ptr<net::ConnectionStatusChecker> {
          auto checker = std::make_unique<net::ConnectionStatusCheckerImpl>(
              tracker, network, host.empty() ? nullptr : factory,
              host.empty() ? "unused.invalid" : host, self->runner_);
          self->real_checker_ = checker.get();
          return checker;
        },
        this, check_host);
  }

  // One platform poll of the state file.
  void PollStateFile(const std::string& state_file, const std::string& word) {
    WriteAtomically(state_file, word + "\n");
    runner_->FastForwardBy(base::Seconds(net::ConnectionStatusCheckerImpl::kPlatformPollSeconds));
  }

  std::unique_ptr<SpeechProcessorEvent> SpeechEvent(SpeechProcessorEvent::Type type) {
    return std::make_unique<SpeechProcessorEvent>(type, "", "", "", 0, 1, 0, 0);
  }

  std::unique_ptr<AlsaFileOutput> alsa_;
  std::unique_ptr<vocari::NetworkProviderImpl> network_;
  net::ConnectionStatusCheckerImpl* real_checker_ = nullptr;
  std::unique_ptr<vocari::FileWatcher> watcher_;
  std::unique_ptr<vocari::SystemProviderImpl> system_;
};

// --- Earcons.

TEST_F(VocariManagerRealCollaboratorsTest, EarconPlaysDecodedIntoTheFilePcmUnderFocus) {
  const std::string file = Path("earcon.raw");
  UseAlsaFile(file);
  Create();
  StartFully();

  struct Result {
    bool called = false;
    bool ok = false;
  } played, missing;
  auto record = [](Result* result, bool ok) {
    result->called = true;
    result->ok = ok;
  };
  // Clip 4 is one of the built-in clips; focus 2 is the TTS stream type.
  impl_->PlayAudioWithFocus(4, 2, base::BindOnce(record, &played));
  ASSERT_TRUE(PumpUntil(runner_.get(), [&] { return played.called; }, base::Seconds(60)));
  EXPECT_TRUE(played.ok);
  EXPECT_EQ(capture_.CountContaining("Playing resource_id=4"), 1);
  // Focus went to TTS for the earcon and back once it was done.
  ASSERT_TRUE(PumpUntil(runner_.get(), [&] {
    const std::vector<std::string> focus = alsa_->focus();
    return !focus.empty() && focus.back() == "MEDIA";
  }));
  const std::vector<std::string> focus = alsa_->focus();
  ASSERT_GE(focus.size(), 2u);
  EXPECT_EQ(focus[focus.size() - 2], "TTS");
  // The Opus clip arrives as PCM: well over a tenth of a second of 16-bit audio, and
  // not silence.
  std::vector<uint8_t> written;
  ASSERT_TRUE(speech::audio::test::ReadFileBytes(file, &written));
  EXPECT_GT(written.size(), 4000u);
  const size_t nonzero = std::count_if(written.begin(), written.end(),
                                       [](uint8_t byte) { return byte != 0; });
  EXPECT_GT(nonzero, written.size() / 4);

  // A resource nobody has: the line and false, at once, and nothing more plays.
  const size_t focus_changes = alsa_->focus().size();
  impl_->PlayAudioWithFocus(3000, 2, base::BindOnce(record, &missing));
  runner_->RunUntilIdle();
  EXPECT_TRUE(missing.called);
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(capture_.CountContaining("Unable to get resource, resource_id=3000"), 1);
  EXPECT_EQ(alsa_->focus().size(), focus_changes);
}

TEST_F(VocariManagerRealCollaboratorsTest, BeepsFollowTheirFlags) {
  for (const bool beeps : {false, true}) {
    SCOPED_TRACE(beeps);
    const std::string file = Path(beeps ? "beeps_on.raw" : "beeps_off.raw");
    UseAlsaFile(file);
    Create();
    VocariManagerOptionsImpl options;
    options.SetHotwordBeepEnabled(beeps);
    options.SetEndpointBeepEnabled(beeps);
    impl_->SetOptions(options, base::DoNothing());
    StartFully();
    ConversationRecorder listener("l", &log_);
    impl_->AddConversationStateListener(&listener);
    publisher_ = impl_->GetMetricsManager()->CreatePublisher<SpeechProcessorEvent>("test");
    auto turn = SpeechEvent(SpeechProcessorEvent::CONVERSATION_TURN_STARTED);
    turn->origin = 2;
    Publish(std::move(turn), true);
    Publish(SpeechEvent(SpeechProcessorEvent::OPENED_MIC), true);
    log_.clear();
    Publish(SpeechEvent(SpeechProcessorEvent::SPEECH_ENDPOINTED), true);
    // The recognition state is reported whether or not a beep plays.
    ASSERT_FALSE(log_.empty());
    EXPECT_EQ(log_.back(), "l.recognition:2");
    EXPECT_EQ(std::count(log_.begin(), log_.end(), "l.recognition:2"), 1);
    if (beeps) {
      // The hotword earcon (4) and the endpoint earcon (5), each under the focus.
      ASSERT_TRUE(PumpUntil(runner_.get(), [&] {
        const std::vector<std::string> focus = alsa_->focus();
        return std::count(focus.begin(), focus.end(), "TTS") >= 1 && focus.back() == "MEDIA" &&
               capture_.CountContaining("Playing resource_id=5") == 1;
      }, base::Seconds(60)));
      EXPECT_EQ(capture_.CountContaining("Playing resource_id=4"), 1);
    } else {
      runner_->RunUntilIdle();
      EXPECT_EQ(capture_.CountContaining("Playing resource_id="), 0);
      const std::vector<std::string> focus = alsa_->focus();
      EXPECT_EQ(std::count(focus.begin(), focus.end(), "TTS"), 0);
      EXPECT_EQ(FileSize(file), 0u);
    }
    delete impl_;
    impl_ = nullptr;
    publisher_.reset();
    runner_->FastForwardUntilNoTasksRemain();
    platform_.real_audio_output = nullptr;
    alsa_.reset();
    capture_.Clear();
  }
}

// --- Boot-up check-in over the real connection status checker.

TEST_F(VocariManagerRealCollaboratorsTest, CheckInFollowsTheNetworkStateFile) {
  const std::string state = Path("network_state");
  WriteAtomically(state, "CONNECTING\n");
  UseRealChecker(state);
  DeviceRecorder first(&log_), second(&log_);
  Create();
  impl_->AddDeviceStateListener(&first);
  impl_->AddDeviceStateListener(&second);
  impl_->SetAuthTokens({{"u", "t"}});
  StartFully();
  ASSERT_TRUE(real_checker_);
  EXPECT_TRUE(activity_manager_->voiceless.empty());
  EXPECT_TRUE(impl_->bootup_checkin_pending_for_testing());

  // Each row is one platform poll of the file; only CONNECTED sends the check-in.
  // Anything that is not a state word (bytes that are no text included) reads as
  // UNKNOWN, and with no HTTP check that stays UNKNOWN.
  const struct {
    std::string word;
    net::ConnectionStatus status;
  } rows[] = {
      {"WIFI_ERROR", net::ConnectionStatus::WIFI_ERROR},
      {"connected", net::ConnectionStatus::UNKNOWN},
      {std::string("\xff\x00\x01CONNECTED", 12), net::ConnectionStatus::UNKNOWN},
      {"DISCONNECTED_FROM_WIFI", net::ConnectionStatus::DISCONNECTED_FROM_WIFI},
      {"CONNECTING", net::ConnectionStatus::CONNECTING},
  };
  for (const auto& row : rows) {
    PollStateFile(state, row.word);
    EXPECT_EQ(real_checker_->GetConnectionStatus(), row.status) << row.word;
    EXPECT_TRUE(activity_manager_->voiceless.empty()) << row.word;
  }
  PollStateFile(state, "CONNECTED");
  ASSERT_EQ(activity_manager_->voiceless.size(), 1u);
  EXPECT_TRUE(capture_.Contains("ConnectionStatus changed from: CONNECTING to: CONNECTED"));

  // The request, as the activity manager gets it.
  const VoicelessRequest& request = activity_manager_->voiceless[0];
  EXPECT_EQ(request.description, "boot-up check-in");
  vocari::api::Interaction parsed;
  ASSERT_TRUE(parsed.ParseFromString(request.interaction.SerializeAsString()));
  ASSERT_TRUE(parsed.has_client_interaction());
  ASSERT_TRUE(parsed.client_interaction().has_client_input());
  EXPECT_EQ(parsed.client_interaction().client_input().input_name(), "libvocari.BOOTUP");
  EXPECT_EQ(parsed.client_interaction().client_input().params_size(), 0);

  // A failure retries within 450-500 ms, whatever the file says meanwhile.
  std::move(activity_manager_->voiceless.back().done).Run(false);
  runner_->FastForwardBy(base::Milliseconds(449));
  EXPECT_EQ(activity_manager_->voiceless.size(), 1u);
  runner_->FastForwardBy(base::Milliseconds(51));
  ASSERT_EQ(activity_manager_->voiceless.size(), 2u);
  // Success: each listener hears it once, and later changes send nothing.
  std::move(activity_manager_->voiceless.back().done).Run(true);
  runner_->RunUntilIdle();
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "start_finished"), 2);
  PollStateFile(state, "CONNECTING");
  PollStateFile(state, "CONNECTED");
  runner_->FastForwardBy(base::Seconds(600));
  EXPECT_EQ(activity_manager_->voiceless.size(), 2u);
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "start_finished"), 2);
}

TEST_F(VocariManagerRealCollaboratorsTest, CheckInWaitsForTheFirstUser) {
  const std::string state = Path("network_state");
  WriteAtomically(state, "CONNECTED\n");
  UseRealChecker(state);
  Create();
  StartFully();
  ASSERT_TRUE(real_checker_);
  EXPECT_EQ(real_checker_->GetConnectionStatus(), net::ConnectionStatus::CONNECTED);
  // Connected, but nobody signed in.
  EXPECT_TRUE(activity_manager_->voiceless.empty());
  EXPECT_TRUE(impl_->bootup_checkin_pending_for_testing());
  impl_->UpdateTokens({{"u", "t"}});
  runner_->RunUntilIdle();
  ASSERT_EQ(activity_manager_->voiceless.size(), 1u);
  EXPECT_EQ(activity_manager_->voiceless[0].description, "boot-up check-in");
}

TEST_F(VocariManagerRealCollaboratorsTest, CheckInAfterTheHttpPollOfALoopbackServer) {
  std::string error;
  auto authority = net::test::TestCertificateAuthority::Create(net::test::TestKeyType::kEcP256,
                                                              "Check CA", &error);
  ASSERT_TRUE(authority) << error;
  net::test::TestCertificate certificate;
  ASSERT_TRUE(authority->IssueServerCertificate({"localhost"}, net::test::TestKeyType::kEcP256,
                                                &certificate, &error))
      << error;
  auto server = net::test::RawHttpServer::StartTls(
      certificate.certificate_path, certificate.key_path,
      [](const net::test::RawHttpServer::Request&, const net::test::RawHttpServer::Writer& write) {
        write("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
      },
      &error);
  ASSERT_TRUE(server) << error;
  net::CertReader::SetRootCertificatesForTesting(authority->certificate_pem());

  // No state file: the platform cannot tell, so the HTTP check decides.
  UseRealChecker(Path("network_state"), "localhost:" + std::to_string(server->port()));
  Create();
  impl_->SetAuthTokens({{"u", "t"}});
  impl_->Start(base::DoNothing());
  runner_->RunUntilIdle();
  ASSERT_TRUE(speech_processor_);
  speech_processor_->FinishStart();
  ASSERT_TRUE(PumpUntil(runner_.get(), [&] { return !activity_manager_->voiceless.empty(); }));
  EXPECT_EQ(activity_manager_->voiceless[0].description, "boot-up check-in");
  EXPECT_TRUE(capture_.Contains("Global connection is: Up"));
  const std::vector<net::test::RawHttpServer::Request> requests = server->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(requests[0].target, "/generate_204");
  delete impl_;
  impl_ = nullptr;
  runner_->FastForwardUntilNoTasksRemain();
  net::CertReader::ClearRootCertificatesForTesting();
}

// --- The mic-state file of the reference system provider.

TEST_F(VocariManagerRealCollaboratorsTest, MicStateFileMutesAndUnmutes) {
  const std::string mic = Path("mic_state");
  WriteAtomically(mic, "on\n");
  watcher_ = std::make_unique<vocari::FileWatcher>();
  system_ = std::make_unique<vocari::SystemProviderImpl>(PlatformConfig("mic_state_path", mic),
                                                         watcher_.get());
  platform_.real_system = system_.get();
  DeviceRecorder recorder(&log_);
  Create();
  impl_->AddDeviceStateListener(&recorder);
  impl_->EnableListening(true, base::DoNothing());
  StartFully();
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "sp.start:1"), 1);
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "mic_muted:0"), 1);

  // Muted: listening goes off first, then the listeners hear it.
  log_.clear();
  WriteAtomically(mic, "off\n");
  ASSERT_TRUE(PumpUntil(runner_.get(), [&] {
    return std::count(log_.begin(), log_.end(), "mic_muted:1") == 1;
  }));
  const auto reconfigured = std::find(log_.begin(), log_.end(), "sp.reconfigure:0:0");
  const auto heard = std::find(log_.begin(), log_.end(), "mic_muted:1");
  ASSERT_NE(reconfigured, log_.end());
  EXPECT_LT(reconfigured - log_.begin(), heard - log_.begin());

  // Bytes that are not "off" mean not muted; nothing stops.
  log_.clear();
  WriteAtomically(mic, std::string("\x00\xff off", 6));
  ASSERT_TRUE(PumpUntil(runner_.get(), [&] {
    return std::count(log_.begin(), log_.end(), "mic_muted:0") == 1;
  }));
  EXPECT_NE(std::find(log_.begin(), log_.end(), "sp.reconfigure:1:0"), log_.end());
  delete impl_;
  impl_ = nullptr;
  runner_->FastForwardUntilNoTasksRemain();
  platform_.real_system = nullptr;
  system_.reset();
  watcher_.reset();
}

// --- The device configuration handed to the communication entrypoint.

TEST_F(VocariManagerRealCollaboratorsTest, DeviceConfigBytesAsProtocReadsThem) {
  // Fields 9 and 16.1 are filled from the configuration only when the settings leave
  // them out; the settings' own value wins.
  struct Case {
    const char* name;
    bool stored_do_not_disturb;  // A persisted setting for field 9.
    bool a11y_option;
    std::string expected;
  } cases[] = {
      {"defaults", false, false, "9: 1\n16 {\n  1: 0\n}\n"},
      {"accessibility on", false, true, "9: 1\n16 {\n  1: 1\n}\n"},
      {"stored setting", true, false, "9: 0\n16 {\n  1: 0\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stored_do_not_disturb) {
      vocari::api::settings::DeviceConfig stored;
      stored.set_do_not_disturb_1(false);
      ASSERT_TRUE(platform_.GetFileProvider()->WriteFile("vocari/settings",
                                                         stored.SerializeAsString()));
    }
    Communication communication(&log_);
    Create();
    impl_->SetCommunicationEntrypoint(&communication);
    StartFully();
    VocariManagerOptionsImpl options;
    options.SetA11yOption2(c.a11y_option);
    impl_->SetOptions(options, base::DoNothing());
    runner_->RunUntilIdle();
    ASSERT_FALSE(communication.device_config.empty());
    const vocari::schema_testing::DecodeRawResult decoded =
        vocari::schema_testing::DecodeRaw(communication.device_config);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.text, c.expected);
    delete impl_;
    impl_ = nullptr;
    runner_->FastForwardUntilNoTasksRemain();
    platform_.GetFileProvider()->WriteFile("vocari/settings", "");
  }
}

}  // namespace
}  // namespace vocari_client
