// The C interface in process, over the reference platform in a private configuration
// directory and root.
#include "contrib/internal/kiln/kiln_client.h"

#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contrib/core/file_utils.h"
#include "contrib/internal/kiln/vocari_embedder.h"
#include "contrib/platform/audio/testing/alsa_test_support.h"

namespace vocari_client {
namespace kiln {
namespace {

std::mutex g_mutex;
std::vector<int>* g_codes = nullptr;

extern "C" void RecordClientEvent(int event_code, char* json) {
  {
    std::lock_guard<std::mutex> hold(g_mutex);
    if (g_codes) g_codes->push_back(event_code);
  }
  free(json);
}

class KilnClientTest : public testing::Test {
 protected:
  void SetUp() override {
    home_ = vocari::test::UseAlsaTestHome();
    std::lock_guard<std::mutex> hold(g_mutex);
    g_codes = &codes_;
  }
  void TearDown() override {
    unsetenv("VOCARI_MIC_SENSITIVITY");
    std::lock_guard<std::mutex> hold(g_mutex);
    g_codes = nullptr;
  }
  std::string Root() const { return home_ + "/kiln_root"; }

  std::string home_;
  std::vector<int> codes_;
};

TEST_F(KilnClientTest, ConfigurationTextHoldsExactlyTheTable) {
  EXPECT_EQ(KilnClient::BuildConfigText("model \"x\"\\", 35),
            R"({"audio_input":{"sources":[{"mic_sensitivity":35}]},)"
            R"("device":{"embedder_build_info":"190283","model_id":"model \"x\"\\",)"
            R"("model_revision":1},"internal":{"disable_log_files":true,)"
            R"("enable_log_timestamps":false},"logging":{"output_type":[]}})");
}

TEST_F(KilnClientTest, MicSensitivityFromTheEnvironment) {
  const std::string announced =
      "Overwriting the default mic sensitivity of 0 with 35.\nTo return to the default "
      "value run:\n\tunset VOCARI_MIC_SENSITIVITY\n\n";
  const struct {
    const char* value;  // null: unset
    int32_t expected;
    bool prints;
    bool warns;
  } cases[] = {
      {nullptr, 0, false, false}, {"0", 0, false, false},       {"35", 35, true, false},
      {" 35abc", 35, true, false}, {"abc", 0, false, true},     {"99999999999", 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv("VOCARI_MIC_SENSITIVITY", c.value, 1);
    } else {
      unsetenv("VOCARI_MIC_SENSITIVITY");
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(KilnClient::ReadMicSensitivity(), c.expected);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, c.prints ? announced : "");
    EXPECT_EQ(err.find("WARNING") != std::string::npos, c.warns) << err;
  }
}

TEST_F(KilnClientTest, HandlesThatCannotBeMadeAreNull) {
  EXPECT_EQ(vocari_new(&RecordClientEvent, nullptr, Root().c_str()), nullptr);
  EXPECT_EQ(vocari_new(&RecordClientEvent, "", Root().c_str()), nullptr);
  EXPECT_EQ(vocari_new(&RecordClientEvent, std::string(253, 'm').c_str(), Root().c_str()),
            nullptr);
  vocari_handle* first = vocari_new(&RecordClientEvent, "test-model", Root().c_str());
  ASSERT_NE(first, nullptr);
  // One handle per process: the second is refused, the first goes on.
  EXPECT_EQ(vocari_new(&RecordClientEvent, "test-model", Root().c_str()), nullptr);
  EXPECT_STREQ(vocari_device_id(first), "");
  vocari_free(first);
  vocari_handle* again = vocari_new(&RecordClientEvent, "test-model", nullptr);
  EXPECT_NE(again, nullptr);
  vocari_free(again);
  vocari_free(nullptr);
  EXPECT_STREQ(vocari_version(), "190283");
}

TEST_F(KilnClientTest, StartGivesTheDeviceIdAndConversationsWaitForStartUp) {
  vocari_handle* handle = vocari_new(&RecordClientEvent, "test-model", Root().c_str());
  ASSERT_NE(handle, nullptr);
  vocari_start(handle);
  EXPECT_EQ(strlen(vocari_device_id(handle)), 32u);
  // No check-in here: start-up never finishes, so these do nothing.
  EXPECT_FALSE(reinterpret_cast<KilnClient*>(handle)->started());
  vocari_start_conversation(handle);
  vocari_stop_conversation(handle);
  vocari_send_text_query(handle, "hello");
  vocari_free(handle);
}

TEST_F(KilnClientTest, MuteWritesAndUnmuteRemovesTheMicStateFile) {
  const std::string path = vocari::core::GetConfigDirectory() + "/vocari/mic_state";
  vocari_set_mic_mute(nullptr, 1);
  EXPECT_EQ(vocari::core::ReadFileToString(path, false), "off");
  vocari_set_mic_mute(nullptr, 1);
  EXPECT_EQ(vocari::core::ReadFileToString(path, false), "off");
  vocari_set_mic_mute(nullptr, 0);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(KilnClientDeathTest, NullListenerIsFatal) {
  EXPECT_DEATH(vocari_new(nullptr, "test-model", nullptr),
               "Failed: event_listener \\|event_listener\\| can not be null\\.");
}

}  // namespace
}  // namespace kiln
}  // namespace vocari_client
