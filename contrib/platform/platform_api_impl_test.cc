/*
 * Checks how PlatformApiImpl turns a root path into a configuration text, which providers that
 * text reaches, and the order in which providers are built and destroyed. The first test calls the
 * text builder alone, and the second runs the reference providers under a temporary configuration
 * home. The last test replaces all six providers with recording fakes, passed in through the
 * protected factories, which append to one shared log. The fakes also write to the log from their
 * destructors, so the log has to outlive the platform.
 */
#include "contrib/platform/platform_api_impl.h"

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "contrib/platform/audio/audio_input.h"
#include "contrib/platform/audio/audio_output.h"
#include "contrib/platform/audio/output/audio_output_provider_impl.h"
#include "contrib/platform/auth_provider.h"
#include "contrib/platform/file/file_provider_impl.h"
#include "contrib/platform/net/network_provider_impl.h"
#include "contrib/platform/utils/config_accessor.h"
#include "contrib/platform/utils/system_provider_impl.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vocari {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// XDG_CONFIG_HOME at a fresh directory for the test's life.
class ConfigHome {
 public:
  ConfigHome() {
    std::string tmpl = ::testing::TempDir() + "bundle.XXXXXX";
    // mkdtemp replaces the trailing XXXXXX inside the text it is given, so it needs a writable,
    // NUL-terminated copy.
    std::vector<char> buffer(tmpl.begin(), tmpl.end());
    buffer.push_back('\0');
    path_ = mkdtemp(buffer.data());
    // The old value is copied into a string because the pointer from getenv need not stay valid
    // once setenv changes the variable.
    if (const char* old = getenv("XDG_CONFIG_HOME")) saved_ = old;
    // Kept apart from the saved text so that a variable set to an empty text is restored as empty,
    // while one that was not set is removed again. It has to be read before setenv below, after
    // which the variable is always set.
    had_ = getenv("XDG_CONFIG_HOME") != nullptr;
    setenv("XDG_CONFIG_HOME", path_.c_str(), 1);
  }
  ~ConfigHome() {
    if (had_) {
      setenv("XDG_CONFIG_HOME", saved_.c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
    // Also deletes the probe files that the test writes, since both expected file roots lie below
    // this directory.
    std::filesystem::remove_all(path_);
  }
  const std::string& path() const { return path_; }
  // Computes the expected directory only; nothing is created here.
  std::string config_directory() const { return path_ + "/orvane-vocari-library"; }

 private:
  std::string path_;
  std::string saved_;
  bool had_ = false;
};

// A missing final slash is added, so "/data/vocari" becomes "/data/vocari/", while "/data/" and
// "/" already end in one and stay as they are. Relative, empty and null roots all give an empty
// text, which the providers read as no configuration.
TEST(PlatformApiImplTest, ConfigTextFromTheRootPath) {
  struct Case {
    const char* root;
    const char* text;
  } const kCases[] = {
      {"/data/vocari", R"({"platform_config": {"root_path": "/data/vocari/"}})"},
      {"/data/", R"({"platform_config": {"root_path": "/data/"}})"},
      {"/", R"({"platform_config": {"root_path": "/"}})"},
      {"data/", ""},
      {"", ""},
      {nullptr, ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(PlatformApiImpl::MakePlatformConfigText(c.root), c.text)
        << (c.root ? c.root : "(null)");
  }

  // A quote or backslash in the path is escaped, so the text still reads back whole.
  const std::string text = PlatformApiImpl::MakePlatformConfigText("/a\"b\\c");
  // The text is read back through the parser instead of being compared literally, so the check
  // does not depend on which escape form is used. If the text did not parse, the result would be
  // "none".
  const ConfigAccessor config(text, "platform_config");
  EXPECT_EQ(config.GetString("root_path", "none"), "/a\"b\\c/");
}

// Runs the real providers with an absolute, a relative and a null root. Only the file provider's
// directory may differ between the cases; the relative and null roots both fall back to the
// configuration directory.
TEST(PlatformApiImplTest, OnlyTheFileProviderTakesTheRoot) {
  ConfigHome home;
  // Placed below the temporary home so that it is cleaned up with it. The test never creates this
  // directory itself, so the successful write further down shows that it exists by then.
  const std::string root = home.path() + "/root";
  struct Case {
    const char* root;
    std::string file_root;
  } const kCases[] = {
      {root.c_str(), root + "/"},
      {"data/", home.config_directory() + "/"},
      {nullptr, home.config_directory() + "/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.root ? c.root : "(null)");
    ::testing::internal::CaptureStderr();
    {
      // The platform lives in an inner block, so it is destroyed before the captured stderr is
      // read. Whatever the providers log while being built, used or destroyed is therefore in the
      // captured text.
      PlatformApiImpl platform(c.root);
      // The cast is unchecked and relies on the public constructor building the reference classes.
      // If a reference provider is replaced by another class, the casts in this test have to
      // change with it.
      auto* file = static_cast<FileProviderImpl*>(platform.GetFileProvider());
      EXPECT_EQ(file->root_path(), c.file_root);
      // The others keep their defaults under the configuration directory.
      EXPECT_EQ(static_cast<SystemProviderImpl*>(platform.GetSystemProvider())->mic_state_path(),
                home.config_directory() + "/vocari/mic_state");
      EXPECT_EQ(static_cast<NetworkProviderImpl*>(platform.GetNetworkProvider())
                    ->connection_status_path(),
                home.config_directory() + "/vocari/network_state");
      EXPECT_EQ(static_cast<AudioOutputProviderImpl*>(platform.GetAudioOutputProvider())
                    ->device_name(),
                "default");
      AuthProvider* auth = platform.GetAuthProvider();
      EXPECT_EQ(auth->GetClientId(), "");
      EXPECT_TRUE(auth->GetClientCertificateChain().empty());
      // An assertion rather than an expectation, because the next line calls through this pointer.
      ASSERT_NE(platform.GetAudioInputProvider(), nullptr);
      EXPECT_NE(platform.GetAudioInputProvider()->GetAudioInput(), nullptr);

      EXPECT_TRUE(platform.GetFileProvider()->WriteFile("probe", "1"));
      // The name is appended directly, which works because each expected file root ends in a
      // slash.
      EXPECT_TRUE(std::filesystem::exists(c.file_root + "probe"));
    }
    // There is no sound device here: the capture reports it.
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("Input device could not be opened: default"));
  }
}

// Providers that record their construction (with the text they were given) and
// their destruction.
using Log = std::vector<std::string>;

// Logs "+file " with the received text when built and "-file" when destroyed. The log is borrowed.
// The remaining overrides return fixed values, as the order test never calls them.
class RecordedFile : public FileProvider {
 public:
  RecordedFile(Log* log, const std::string& config) : log_(log) {
    log_->push_back("+file " + config);
  }
  ~RecordedFile() override { log_->push_back("-file"); }
  std::string ReadFile(const std::string&) override { return ""; }
  bool WriteFile(const std::string&, const std::string&) override { return false; }
  std::string ReadSecureFile(const std::string&) override { return ""; }
  bool WriteSecureFile(const std::string&, const std::string&) override { return false; }
  bool GetResource(int, std::string*) override { return false; }
  void DeleteAllData() override {}

 private:
  Log* const log_;
};

class RecordedAudioInput : public AudioInputProvider {
 public:
  RecordedAudioInput(Log* log, const std::string& config) : log_(log) {
    // The brackets make an empty text visible in the log: a provider given no configuration
    // records "+audio input []".
    log_->push_back("+audio input [" + config + "]");
  }
  ~RecordedAudioInput() override { log_->push_back("-audio input"); }
  AudioInput* GetAudioInput() override { return nullptr; }
  int64_t GetCurrentTimeUs() override { return 0; }

 private:
  Log* const log_;
};

// Takes the text only; the platform pointer that the factory also receives is recorded by the
// factory itself.
class RecordedAudioOutput : public AudioOutputProvider {
 public:
  RecordedAudioOutput(Log* log, const std::string& config) : log_(log) {
    log_->push_back("+audio output [" + config + "]");
  }
  ~RecordedAudioOutput() override { log_->push_back("-audio output"); }
  std::unique_ptr<AudioOutput> CreateAudioOutput(OutputStreamType,
                                                 const OutputStreamFormat&) override {
    return nullptr;
  }
  std::vector<OutputStreamEncoding> GetSupportedStreamFormats() override { return {}; }
  AudioInput* GetLoopbackInput() override { return nullptr; }
  bool ReservedQuery() override { return false; }
  VolumeControl* GetVolumeControl() override { return nullptr; }
  void RegisterAudioEmittingStateCallback(EmittingStateCallback) override {}

 private:
  Log* const log_;
};

class RecordedAuth : public AuthProvider {
 public:
  RecordedAuth(Log* log, const std::string& config) : log_(log) {
    log_->push_back("+auth [" + config + "]");
  }
  ~RecordedAuth() override { log_->push_back("-auth"); }
  std::string GetClientId() override { return ""; }
  std::vector<std::string> GetClientCertificateChain() override { return {}; }
  std::string GetLeafCertificateThumbprint() override { return ""; }
  void CreateCredentialAttestationJwt(const std::string&, const std::vector<Claim>&,
                                      AttestationJwtCallback) override {}
  void CreateCredentialAssertionJwt(const std::string&, const std::vector<Claim>&,
                                    JwtCallback) override {}
  void CreateDeviceAttestationJwt(const std::vector<Claim>&, JwtCallback) override {}
  void RemoveCredentialKey(const std::string&) override {}
  void RemoveAllCredentialKeys() override {}

 private:
  Log* const log_;
};

class RecordedNetwork : public NetworkProvider {
 public:
  RecordedNetwork(Log* log, const std::string& config) : log_(log) {
    log_->push_back("+network [" + config + "]");
  }
  ~RecordedNetwork() override { log_->push_back("-network"); }
  ConnectivityState GetConnectivityState() override { return ConnectivityState::UNKNOWN; }
  MdnsResponder* GetMdnsResponder() override { return nullptr; }

 private:
  Log* const log_;
};

class RecordedSystem : public SystemProvider {
 public:
  RecordedSystem(Log* log, const std::string& config) : log_(log) {
    log_->push_back("+system [" + config + "]");
  }
  ~RecordedSystem() override { log_->push_back("-system"); }
  bool IsMicMuted() override { return false; }
  // The callback parameter is destroyed on return, so its data is freed and the callback never
  // runs.
  void RegisterMicStateObserver(PortableCallback<>) override {}
  SystemProviderChild* GetPowerDelegate() override { return nullptr; }
  // Returning false without touching the argument follows the interface's rule for an unknown
  // battery state.
  bool GetBatteryState(BatteryState*) override { return false; }
  void SetTimeZoneAndLocale(const std::string&, const std::string&) override {}
  void ProcessAuthData(int, const std::string&, PortableCallback<const std::string&>) override {}

 private:
  Log* const log_;
};

// Reaches the protected constructor of PlatformApiImpl and supplies all six factories, so no
// reference provider is built and the test needs no sound device or configuration directory.
class RecordedPlatform : public PlatformApiImpl {
 public:
  // |bundles| gets the bundle handed to the audio output and auth providers.
  RecordedPlatform(const char* root, Log* log, std::vector<PlatformApi*>* bundles)
      : PlatformApiImpl(root, Factories(log, bundles)) {}

 private:
  // Static because it is called while the arguments for the base class constructor are being
  // prepared, before this object's own part exists. The lambdas capture the pointers by value, as
  // they are still used after this function has returned.
  static ProviderFactories Factories(Log* log, std::vector<PlatformApi*>* bundles) {
    ProviderFactories f;
    f.file = [log](const std::string& config) {
      return std::make_unique<RecordedFile>(log, config);
    };
    f.audio_input = [log](const std::string& config) {
      return std::make_unique<RecordedAudioInput>(log, config);
    };
    f.audio_output = [log, bundles](const std::string& config, PlatformApi* platform) {
      // Only the address is stored. The platform is still under construction at this point, so its
      // getters must not be called from here.
      bundles->push_back(platform);
      return std::make_unique<RecordedAudioOutput>(log, config);
    };
    f.auth = [log, bundles](const std::string& config, PlatformApi* platform) {
      bundles->push_back(platform);
      return std::make_unique<RecordedAuth>(log, config);
    };
    f.network = [log](const std::string& config) {
      return std::make_unique<RecordedNetwork>(log, config);
    };
    f.system = [log](const std::string& config) {
      return std::make_unique<RecordedSystem>(log, config);
    };
    return f;
  }
};

// Builds and destroys one platform of fakes, then compares the whole log, so a missing, repeated
// or reordered step fails the test.
TEST(PlatformApiImplTest, ProvidersAreBuiltInMemberOrderAndDestroyedInReverse) {
  // Declared outside the inner block because the fakes' destructors still append to it while the
  // platform goes away.
  Log log;
  std::vector<PlatformApi*> bundles;
  {
    RecordedPlatform platform("/data/vocari", &log, &bundles);
    EXPECT_NE(platform.GetSystemProvider(), nullptr);
    // Two entries, one from the audio output factory and one from the auth factory, both the
    // address of this very bundle.
    EXPECT_THAT(bundles, ElementsAre(&platform, &platform));
  }
  // Read after the block has ended, so it holds six "+" entries followed by six "-" entries in the
  // opposite order. Only the file entry carries the root path; the other five show empty brackets.
  EXPECT_THAT(log, ElementsAre(R"(+file {"platform_config": {"root_path": "/data/vocari/"}})",
                               "+audio input []", "+audio output []", "+auth []",
                               "+network []", "+system []", "-system", "-network", "-auth",
                               "-audio output", "-audio input", "-file"));
}

}  // namespace
}  // namespace vocari
