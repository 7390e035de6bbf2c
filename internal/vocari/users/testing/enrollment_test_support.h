// Test support for the enrollment code: a runtime registry with a real client
// event logger whose built events are recorded, and a Glint API delegate that
// records the metric events and face results it gets. Both may be called from any
// thread. Header-only.
#ifndef INTERNAL_VOCARI_USERS_TESTING_ENROLLMENT_TEST_SUPPORT_H_
#define INTERNAL_VOCARI_USERS_TESTING_ENROLLMENT_TEST_SUPPORT_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bind.h"
#include "internal/vocari/config/internal_config.h"
#include "internal/vocari/controller/glint_api_delegate.h"
#include "internal/vocari/controller/testing/test_libvocari_runtime.h"
#include "internal/vocari/monitoring/event_logger.h"
#include "internal/vocari/monitoring/proto/libvocari_extension.pb.h"
#include "wireless/talora/bazari/tallylog/proto/clientanalytics.pb.h"
#include "wireless/talora/bazari/tallylog/proto/log_event_extension.pb.h"

namespace vocari_client {
namespace test {

class RecordingGlintApiDelegate : public GlintApiDelegate {
 public:
  struct Event {
    std::string name;
    bool has_value = false;
    int64_t value = 0;
  };
  struct FaceData {
    bool success = false;
    std::string user_id;
    std::string reply;
  };

  void AddEvent(const std::string& name, bool has_value, int64_t value) override {
    std::lock_guard<std::mutex> hold(lock_);
    events_.push_back({name, has_value, value});
  }
  void OnFaceEnrollmentData(bool success, const std::string& user_id,
                            const std::string& reply) override {
    std::lock_guard<std::mutex> hold(lock_);
    face_data_.push_back({success, user_id, reply});
  }

  std::vector<Event> events() const {
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }
  std::vector<std::string> event_names() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::string> names;
    for (const Event& e : events_) names.push_back(e.name);
    return names;
  }
  std::vector<FaceData> face_data() const {
    std::lock_guard<std::mutex> hold(lock_);
    return face_data_;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    events_.clear();
    face_data_.clear();
  }

 private:
  mutable std::mutex lock_;
  std::vector<Event> events_;
  std::vector<FaceData> face_data_;
};

// One client-log event as the logger built it.
struct ClientLog {
  int32_t event_type = 0;
  logs::LibvocariExtension extension;
};

// A registry with a client event logger and, unless asked otherwise, a recording
// Glint API delegate.
class EnrollmentTestRuntime : public TestLibvocariRuntime {
 public:
  explicit EnrollmentTestRuntime(bool with_glint_delegate = true)
      : logger_(std::make_unique<EventLogger>(InternalConfig(), nullptr)) {
    logger_->SetBuiltEventObserverForTesting(base::BindRepeating(
        [](EnrollmentTestRuntime* self, const wireless_talora_bazari_tallylog::LogEvent& event) {
          ClientLog log;
          log.event_type = static_cast<int32_t>(event.field_11());
          log.extension = event.GetExtension(wireless_talora_bazari_tallylog::log_event_extension)
                              .field_577();
          std::lock_guard<std::mutex> hold(self->lock_);
          self->logs_.push_back(log);
        },
        base::Unretained(this)));
    SetEventLogger(logger_.get());
    if (with_glint_delegate) SetGlintApiDelegate(&glint_);
  }
  ~EnrollmentTestRuntime() override { logger_.reset(); }

  RecordingGlintApiDelegate& glint() { return glint_; }

  // Every client-log event built so far (waits for the logger's queue first).
  std::vector<ClientLog> client_logs() {
    logger_->GetStateForTesting();
    std::lock_guard<std::mutex> hold(lock_);
    return logs_;
  }
  void ClearClientLogs() {
    logger_->GetStateForTesting();
    std::lock_guard<std::mutex> hold(lock_);
    logs_.clear();
  }

 private:
  RecordingGlintApiDelegate glint_;
  std::mutex lock_;
  std::vector<ClientLog> logs_;
  std::unique_ptr<EventLogger> logger_;
};

}  // namespace test
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_USERS_TESTING_ENROLLMENT_TEST_SUPPORT_H_
