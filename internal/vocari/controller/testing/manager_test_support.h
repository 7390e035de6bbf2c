// Helpers of the manager facade's tests and benchmark: a platform of a real file
// provider and a real auth provider in a temporary root that records, per thread,
// when the keys and the files are wiped; a logging manager with log files off;
// callback records that count how often they ran and were released; and the kernel
// name of the current thread.
#ifndef INTERNAL_VOCARI_CONTROLLER_TESTING_MANAGER_TEST_SUPPORT_H_
#define INTERNAL_VOCARI_CONTROLLER_TESTING_MANAGER_TEST_SUPPORT_H_

#include <sys/prctl.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/synchronization/waitable_event.h"
#include "contrib/platform/auth/auth_provider_impl.h"
#include "contrib/platform/file/file_provider_impl.h"
#include "contrib/platform/platform_api.h"
#include "contrib/platform/portable_callback.h"
#include "internal/logging/logging_manager.h"
#include "internal/vocari/config/config_string.h"

namespace vocari_client {
namespace test {

// The name the kernel keeps for the calling thread (at most 15 bytes).
inline std::string KernelThreadName() {
  char name[16] = {};
  prctl(PR_GET_NAME, name, 0, 0, 0);
  return name;
}

// Ordered "what@thread" entries, from any thread.
class CallLog {
 public:
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> hold(mutex_);
    entries_.push_back(entry + "@" + KernelThreadName());
  }
  std::vector<std::string> entries() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

class RecordingFileProvider : public vocari::FileProviderImpl {
 public:
  RecordingFileProvider(const std::string& config, CallLog* log)
      : FileProviderImpl(config), log_(log) {}
  void DeleteAllData() override {
    log_->Add("files");
    FileProviderImpl::DeleteAllData();
  }

 private:
  CallLog* const log_;
};

class RecordingAuthProvider : public vocari::AuthProviderImpl {
 public:
  RecordingAuthProvider(vocari::PlatformApi* platform, CallLog* log)
      : AuthProviderImpl("{}", platform), log_(log) {}
  void RemoveAllCredentialKeys() override {
    log_->Add("keys");
    AuthProviderImpl::RemoveAllCredentialKeys();
  }

 private:
  CallLog* const log_;
};

// A temporary root with a real file provider and auth provider below it; no audio,
// network or system provider.
class TestManagerPlatform : public vocari::PlatformApi {
 public:
  TestManagerPlatform() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vocari_manager_XXXXXX").string();
    if (mkdtemp(tmpl.data())) root_ = tmpl;
    files_ = std::make_unique<RecordingFileProvider>(
        "{\"platform_config\":{\"root_path\":\"" + root_ + "\"}}", &log_);
    auth_ = std::make_unique<RecordingAuthProvider>(this, &log_);
  }
  ~TestManagerPlatform() override {
    auth_.reset();
    files_.reset();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  vocari::AudioInputProvider* GetAudioInputProvider() override { return nullptr; }
  vocari::AudioOutputProvider* GetAudioOutputProvider() override { return nullptr; }
  vocari::AuthProvider* GetAuthProvider() override { return auth_.get(); }
  vocari::FileProvider* GetFileProvider() override { return files_.get(); }
  vocari::NetworkProvider* GetNetworkProvider() override { return nullptr; }
  vocari::SystemProvider* GetSystemProvider() override { return nullptr; }

  const std::string& root() const { return root_; }
  // "keys@thread" and "files@thread" in the order the wipes happened.
  std::vector<std::string> wipes() const { return log_.entries(); }
  // Regular files below the root.
  int CountFiles() const {
    int count = 0;
    if (root_.empty() || !std::filesystem::exists(root_)) return 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_))
      if (entry.is_regular_file()) ++count;
    return count;
  }

 private:
  std::string root_;
  CallLog log_;
  std::unique_ptr<RecordingFileProvider> files_;
  std::unique_ptr<RecordingAuthProvider> auth_;
};

// A valid user configuration with log files off; |extra| is appended inside the
// top-level object (with its leading comma).
inline UserConfig TestUserConfig(const std::string& extra = "") {
  return UserConfig(
      R"({"device": {"model_id": "test-model"}, "internal": {"disable_log_files": true,)"
      R"( "logging_vmodule": "entrypoint_runner=1"})" +
      extra + "}");
}

inline std::unique_ptr<LoggingManager> TestLoggingManager(const UserConfig& config) {
  return std::make_unique<LoggingManager>(config.logging(), config.internal(), "libvocari.log");
}

// How often a callback record ran and was released; |released| is signalled at the
// release.
struct RecordCounts {
  std::atomic<int> runs{0};
  std::atomic<int> frees{0};
  std::atomic<bool> last_value{false};
  base::WaitableEvent released{base::WaitableEvent::ResetPolicy::MANUAL,
                               base::WaitableEvent::InitialState::NOT_SIGNALED};
};

template <typename... Args>
vocari::PortableCallback<Args...> CountingRecord(RecordCounts* counts) {
  return vocari::PortableCallback<Args...>(
      counts,
      [](void* data, Args...) { ++static_cast<RecordCounts*>(data)->runs; },
      [](void* data) {
        auto* counts = static_cast<RecordCounts*>(data);
        ++counts->frees;
        counts->released.Signal();
      });
}

inline vocari::PortableCallback<bool> CountingBoolRecord(RecordCounts* counts) {
  return vocari::PortableCallback<bool>(
      counts,
      [](void* data, bool value) {
        auto* counts = static_cast<RecordCounts*>(data);
        counts->last_value = value;
        ++counts->runs;
      },
      [](void* data) {
        auto* counts = static_cast<RecordCounts*>(data);
        ++counts->frees;
        counts->released.Signal();
      });
}

}  // namespace test
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_TESTING_MANAGER_TEST_SUPPORT_H_
