// A runtime registry for tests: every manager service does nothing and answers
// false, except that settings updates are counted.
#ifndef INTERNAL_VOCARI_CONTROLLER_TESTING_TEST_LIBVOCARI_RUNTIME_H_
#define INTERNAL_VOCARI_CONTROLLER_TESTING_TEST_LIBVOCARI_RUNTIME_H_

#include <atomic>
#include <string>
#include <vector>

#include "internal/vocari/controller/libvocari_runtime.h"

namespace vocari_client {
namespace test {

// Overrides the runtime's operations with stubs that hold no state besides one counter. Queries
// return false and leave their output parameters untouched. A test hands this object to code that
// needs a runtime, then reads settings_updates to learn how many times
// ApplyVocariServerSettingsUpdate was called.
class TestLibvocariRuntime : public LibvocariRuntime {
 public:
  TestLibvocariRuntime() = default;

  void ApplyVocariServerSettingsUpdate() override { ++settings_updates; }
  void DisplayConnectionCapabilitiesChanged() override {}
  void RefreshEnrollmentData(const std::string& user_id) override {}
  void RefreshFaceEnrollmentData() override {}
  void UploadFeedbackAudioData(const std::string& feedback_id) override {}
  void StartVocariInteractionInternal(bool end_user_session) override {}
  void RemoveExtraExperimentIds(const std::vector<std::string>& experiment_ids) override {}
  // The callback arrives by value and is destroyed without being run, so the caller gets neither
  // true nor false.
  void SynthesizeAndPlayTts(const std::string& serialized_request,
                            base::OnceCallback<void(bool)> done) override {}
  void EndUserSession() override {}
  bool ConvertToCommonTime(int64_t local_time, int64_t* common_time,
                           int64_t* error_estimate) override {
    return false;
  }
  bool GetSystemProviderState(uint8_t* state, int32_t* level) override { return false; }
  bool GetGlintApiDelegateState() override { return false; }
  void StopAlarm() override {}
  void StartVocariInteractionInStorybooksMode() override {}
  void PerformSoftReset() override {}

  // Atomic, so one thread can read it while another counts. Nothing here resets it, so a test that
  // reuses the object compares differences.
  std::atomic<int> settings_updates{0};
};

}  // namespace test
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_TESTING_TEST_LIBVOCARI_RUNTIME_H_
