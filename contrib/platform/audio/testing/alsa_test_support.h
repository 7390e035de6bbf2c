// Test support for the ALSA-backed audio components.
//
// - An ALSA configuration of the test's own: HOME points at a private directory whose
//   ".asoundrc" defines a capture PCM ("vocari_test_capture", a file PCM over "null"
//   that reads the samples of an infile the test writes). ALSA reads its
//   configuration once per process, so UseAlsaTestHome must run before the first
//   open; it is idempotent. There is no sound hardware: "default" never opens.
// - FakeAlsa: a scripted ALSA function table, for failures a real device never
//   shows on demand.
// - TestPlatformApi: a bundle whose only provider is a real FileProviderImpl over a
//   temporary root.
#ifndef CONTRIB_PLATFORM_AUDIO_TESTING_ALSA_TEST_SUPPORT_H_
#define CONTRIB_PLATFORM_AUDIO_TESTING_ALSA_TEST_SUPPORT_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "contrib/platform/audio/handle/alsa_platform_handle.h"
#include "contrib/platform/platform_api.h"

namespace vocari {

class FileProviderImpl;

namespace test {

// The capture PCM of the test configuration.
extern const char kTestCaptureDevice[];

// Points HOME at the private directory (once per process) and returns that directory.
const std::string& UseAlsaTestHome();
// Path of the infile the test capture PCM reads; write it before opening the PCM.
std::string TestCaptureInfile();
// Writes |bytes| to the capture infile.
bool WriteTestCaptureInfile(const std::vector<uint8_t>& bytes);
// ALSA name of a playback PCM that writes every frame to |path| in |format| ("raw"
// or "wav").
std::string FilePlaybackDevice(const std::string& path, const std::string& format = "raw");

// True when a thread of this process carries |name| (as the kernel keeps it: at most
// 15 bytes).
bool HasThread(const std::string& name);

// A scripted ALSA. Functions() dispatches to the FakeAlsa alive at the time of the
// call (one at a time per process). Results may be changed while a stream runs;
// call counts are safe to read from any thread.
class FakeAlsa {
 public:
  FakeAlsa();
  FakeAlsa(const FakeAlsa&) = delete;
  FakeAlsa& operator=(const FakeAlsa&) = delete;
  ~FakeAlsa();

  AlsaFunctions Functions() const;
  // A handle over Functions().
  std::unique_ptr<AlsaPlatformHandle> NewHandle(AlsaPlatformHandle::Type type) const;

  std::atomic<int> open_result{0};
  std::atomic<int> set_params_result{0};
  std::atomic<int> prepare_result{0};
  std::atomic<int> start_result{0};
  std::atomic<int> recover_result{0};
  // Called for each readi / writei with the frames asked for; the default transfers
  // every frame (reads leave the bytes as they are). Set before a stream starts.
  std::function<long(void* buffer, unsigned long frames)> readi;
  std::function<long(const void* buffer, unsigned long frames)> writei;

  // Calls by name in order: "open", "close", "start", "drop", "prepare",
  // "recover", "set_params", "readi", "writei".
  std::vector<std::string> calls() const;
  int count(const std::string& name) const;
  void Record(const std::string& name);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// A PlatformApi with a real file provider over |root| (which must end with "/");
// every other getter returns null.
class TestPlatformApi : public PlatformApi {
 public:
  explicit TestPlatformApi(const std::string& root);
  ~TestPlatformApi() override;

  AudioInputProvider* GetAudioInputProvider() override { return nullptr; }
  AudioOutputProvider* GetAudioOutputProvider() override { return nullptr; }
  AuthProvider* GetAuthProvider() override { return nullptr; }
  FileProvider* GetFileProvider() override;
  NetworkProvider* GetNetworkProvider() override { return nullptr; }
  SystemProvider* GetSystemProvider() override { return nullptr; }

 private:
  std::unique_ptr<FileProviderImpl> file_provider_;
};

// The platform configuration text that selects |device_name|.
std::string DeviceNameConfig(const std::string& device_name);

}  // namespace test
}  // namespace vocari

#endif  // CONTRIB_PLATFORM_AUDIO_TESTING_ALSA_TEST_SUPPORT_H_
