// The host's Glint API delegate and the metrics logs it creates. The host registers
// its delegate with LibvocariRuntime::SetGlintApiDelegate; the library only calls it
// (components ask LibvocariRuntime::HasGlintApiDelegate first).
//
// A metrics log collects named 64-bit metrics of one interaction. Whoever creates a
// log owns it until it calls Upload or Discard: either ends the caller's ownership
// (the host then keeps, sends or frees the log as it likes), so the caller never
// deletes a log itself and touches it no more afterwards. The tracer calls a log on
// one thread at a time.
#ifndef INTERNAL_VOCARI_CONTROLLER_GLINT_API_DELEGATE_H_
#define INTERNAL_VOCARI_CONTROLLER_GLINT_API_DELEGATE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace vocari_client {

class GlintMetricsLog {
 public:
  virtual void SetRequestId(const std::string& request_id) = 0;
  virtual void SetEventId(const std::string& event_id) = 0;
  virtual void SetEventIds(const std::vector<std::string>& event_ids) = 0;
  virtual void SetConversationKey(const std::string& conversation_key) = 0;
  virtual void SetSpeakerIndex(int speaker_index) = 0;
  virtual void SetExperimentId(const std::string& experiment_id) = 0;
  virtual void AddMetric(const std::string& metric_name, int64_t value) = 0;
  // Attaches to the metric added last.
  virtual void AddMetricData(const std::string& attribute_name, int64_t value) = 0;
  // Uploads the log; the caller's ownership ends.
  virtual void Upload(bool flag) = 0;
  // Drops the log without uploading; the caller's ownership ends.
  virtual void Discard() = 0;

 protected:
  // Only the host frees a log, after Upload or Discard.
  virtual ~GlintMetricsLog() = default;
};

class GlintApiDelegate {
 public:
  // A new log, owned by the caller until it calls Upload or Discard.
  virtual GlintMetricsLog* CreateMetricsLog() = 0;
  // A media alarm stopped ringing on its own (stopped or timed out): the host stops
  // the media it plays for it.
  virtual void StopMediaAlarmPlayback() = 0;

  virtual ~GlintApiDelegate() = default;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_GLINT_API_DELEGATE_H_
