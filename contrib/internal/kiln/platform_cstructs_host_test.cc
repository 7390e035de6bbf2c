// The boundary against real components: a host written in C (testing_c_host.c), the
// reference bundle and a real ALSA capture stream on the test PCMs.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "contrib/internal/kiln/cstruct_convention.h"
#include "contrib/internal/kiln/platform_cstructs.h"
#include "contrib/internal/kiln/testing_c_host.h"
#include "contrib/platform/audio/input/audio_input_provider_impl.h"
#include "contrib/platform/audio/testing/alsa_test_support.h"
#include "contrib/platform/platform_api_impl.h"
#include "gtest/gtest.h"

namespace vocari {
namespace {

TEST(PlatformCStructsHostTest, CAgreesOnTheLayout) {
  for (int n = 0; n < 9; ++n) {
    EXPECT_EQ(static_cast<size_t>(CHostLayoutSlot(n)), 8 + (2 + n) * sizeof(void*)) << n;
  }
  EXPECT_EQ(offsetof(FileProviderCStruct, ReadFile), static_cast<size_t>(CHostLayoutSlot(1)));
}

TEST(PlatformCStructsHostTest, CHostFileProviderAndCallbackThroughTheWrappers) {
  const int allocations_before = CHostAllocations();
  const int frees_before = CHostFrees();
  {
    FileProviderWrapper file(CHostNewFileProvider());
    const std::string content("x\0y", 3);
    EXPECT_TRUE(file.WriteFile("dir/a", content));
    EXPECT_EQ(file.ReadFile("dir/a"), content);
    EXPECT_EQ(file.ReadSecureFile("other"), "");
    std::string resource = "untouched";
    EXPECT_FALSE(file.GetResource(1001, &resource));
    EXPECT_EQ(resource, "untouched");
    EXPECT_TRUE(file.GetResource(1000, &resource));  // The host returns 7: true.
    EXPECT_EQ(resource, "OggS");
    file.DeleteAllData();
    EXPECT_EQ(file.ReadFile("dir/a"), "");
  }
  const int runs_before = CHostCallbackRuns();
  {
    PortableCallback<const std::string&> callback =
        WrapCallbackCStruct<const std::string&>(CHostNewStringCallback());
    callback.RunOnce(std::string("from C++"));
    callback.RunOnce(std::string("again"));  // Spent: nothing.
  }
  EXPECT_EQ(CHostCallbackRuns(), runs_before + 1);
  EXPECT_STREQ(CHostCallbackText(), "from C++");
  {
    // Not taken: dropping it destroys the host's struct once.
    PortableCallback<const std::string&> dropped =
        WrapCallbackCStruct<const std::string&>(CHostNewStringCallback());
  }
  EXPECT_EQ(CHostCallbackRuns(), runs_before + 1);
  // Everything the host allocated was freed by the host, once.
  EXPECT_EQ(CHostAllocations() - allocations_before, CHostFrees() - frees_before);
}

TEST(PlatformCStructsHostTest, CHostDrivesTheReferenceBundle) {
  // A private configuration directory, with the microphone off.
  const std::string home = test::UseAlsaTestHome();
  const std::string config_dir = std::string(getenv("XDG_CONFIG_HOME")) + "/orvane-vocari-library";
  std::filesystem::create_directories(config_dir + "/vocari");
  std::ofstream(config_dir + "/vocari/mic_state") << "off\n";
  const std::string root = home + "/c_host_root";

  const int allocations_before = CHostAllocations();
  const int frees_before = CHostFrees();
  const int runs_before = CHostCallbackRuns();
  {
    PlatformApiImpl platform(root.c_str());
    int context_target = 0;
    EXPECT_EQ(CHostDrivePlatform(MakePlatformApiCStruct(&platform, &context_target),
                                 /*expect_mic_muted=*/1),
              0);
    // The host's file went below the root.
    std::ifstream written(root + "/c_host/file");
    EXPECT_TRUE(written.good());
  }
  EXPECT_EQ(CHostCallbackRuns(), runs_before + 1);
  EXPECT_STREQ(CHostCallbackText(), "sign-in");
  EXPECT_EQ(CHostAllocations() - allocations_before, CHostFrees() - frees_before);
}

// Counts blocks and keeps the first one's bytes.
class CountingObserver : public AudioInput::Observer {
 public:
  void OnAudioData(const AudioInputBuffer& block, int64_t timestamp) override {
    std::lock_guard<std::mutex> lock(mutex_);
    PlatformAudioFormat format{};
    block.GetFormat(&format);
    if (blocks_ == 0) {
      format_ = format;
      first_block_.assign(block.GetData(), block.GetData() + block.GetFrameCount() * 8);
    }
    ++blocks_;
    cv_.notify_all();
  }
  void OnError(int32_t code) override {}
  void OnStopped() override {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    cv_.notify_all();
  }
  bool WaitForBlocks(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return blocks_ >= count; });
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  int blocks_ = 0;
  bool stopped_ = false;
  PlatformAudioFormat format_{};
  std::vector<uint8_t> first_block_;
};

TEST(PlatformCStructsHostTest, RealCaptureStreamAcrossTheBoundary) {
  test::UseAlsaTestHome();
  // Left sample of frame n is n: any block shows 160 consecutive frames.
  constexpr int kBlocks = 50;
  std::vector<uint8_t> bytes(kBlocks * 160 * 8);
  for (int32_t n = 0; n < kBlocks * 160; ++n) {
    const int32_t pair[2] = {n, -n};
    std::memcpy(&bytes[n * 8], pair, 8);
  }
  ASSERT_TRUE(test::WriteTestCaptureInfile(bytes));

  CountingObserver observer;
  {
    // Exported owning the provider, then wrapped: the observer and every block cross
    // the boundary twice.
    AudioInputProviderWrapper provider(MakeAudioInputProviderCStruct(
        new AudioInputProviderImpl(test::DeviceNameConfig(test::kTestCaptureDevice)),
        /*owned=*/true, nullptr));
    AudioInput* input = provider.GetAudioInput();
    ASSERT_NE(input, nullptr);
    input->AddObserver(&observer);
    ASSERT_TRUE(observer.WaitForBlocks(3));
    input->RemoveObserver(&observer);
    std::lock_guard<std::mutex> lock(observer.mutex_);
    EXPECT_TRUE(observer.stopped_);
  }  // The provider struct deletes the provider and its capture thread.
  EXPECT_FALSE(test::HasThread("AudioInputStrea"));
  EXPECT_EQ(observer.format_.sample_rate, 16000);
  EXPECT_EQ(observer.format_.encoding, 1);
  EXPECT_EQ(observer.format_.num_channels, 2);
  ASSERT_EQ(observer.first_block_.size(), 160u * 8);
  int32_t first;
  std::memcpy(&first, observer.first_block_.data(), 4);
  ASSERT_GE(first, 0);
  ASSERT_LT(first, kBlocks * 160);
  EXPECT_EQ(0, std::memcmp(observer.first_block_.data(), &bytes[first * 8], 160 * 8));
}

}  // namespace
}  // namespace vocari
