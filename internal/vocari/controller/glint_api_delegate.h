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

// Filled in by the audio input processor for every change of the echo eraser's
// alignment.
struct EraserAlignmentReport {
  bool aligned = false;
  bool previously_aligned = false;
  float confidence = 0.0f;
  int32_t input_delay_ms = 0;
  int32_t overrun_count = 0;
  int32_t aligner_samples = 0;
};

// A host-side collector of audio-health metrics. The caller uses it until it calls
// Upload and then drops the pointer; it never deletes it.
class MetricsRecorder {
 public:
  // |time_ms|: milliseconds since the Unix epoch.
  virtual void RecordEvent(const std::string& name, int64_t time_ms) = 0;
  // A field of the event recorded last.
  virtual void AddField(const std::string& name, int64_t value) = 0;
  virtual void DeclareHistogram(const std::string& name, int32_t kind, int32_t minimum,
                                int32_t maximum, int32_t bucket_count) = 0;
  virtual void AddHistogramSample(const std::string& name, int32_t sample) = 0;
  virtual void Upload(int32_t flag) = 0;

 protected:
  virtual ~MetricsRecorder() = default;
};

class HostPushDelegate;

// Every operation has a do-nothing default, so a host implements only what it
// serves. The operations keep their fixed slot order, the destructor first.
class GlintApiDelegate {
 public:
  virtual ~GlintApiDelegate() = default;

  // A new recorder, or null.
  virtual MetricsRecorder* CreateMetricsRecorder() { return nullptr; }
  // (name, 0, 0) for an occurrence, (name, 1, value) for a value.
  virtual void RecordMetric(const std::string& name, int32_t kind, int32_t value) {}
  // Microseconds; NaN when there is none.
  virtual void ReportInputDelay(float delay_us) {}
  virtual void ReportEraserAlignment(const EraserAlignmentReport& report) {}
  // The host sends its own log report; |with_audio| when the recorded audio was
  // uploaded too.
  virtual void SendLogReport(const std::string& report_id, bool with_audio) {}
  virtual void AddEvent(const std::string& name, bool has_value, int64_t value) {}
  // Stops the media of a ringing media alarm.
  virtual void StopMediaAlarmPlayback() {}
  // Borrowed |delegate| receives the push token and messages of |application_id|.
  virtual void RegisterPushListener(const std::string& application_id,
                                    const std::string& sender_id, HostPushDelegate* delegate) {}
  // True when the host dropped the registration.
  virtual bool UnregisterPushListener(const std::string& application_id) { return false; }
  virtual void OnConfigUpdate(bool flag) {}
  // A new log, owned by the caller until it calls Upload or Discard.
  virtual GlintMetricsLog* CreateMetricsLog() { return nullptr; }
  // What the registry's GetGlintApiDelegateState answers.
  virtual bool GetState() { return false; }
  // The result of a face enrollment fetch: the serialized reply on success, empty
  // on failure.
  virtual void OnFaceEnrollmentData(bool success, const std::string& user_id,
                                    const std::string& reply) {}
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_GLINT_API_DELEGATE_H_
