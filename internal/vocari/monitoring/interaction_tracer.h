// Times every conversation turn (an interaction) and every task (a span between the
// start and finish notifications of a time event or of the audio-streaming test
// notifications) from the events on the monitoring bus, and reports each finished one
// as a text in the log, as a JSON dictionary among the last five reports for the
// debug interface, and, when the host registered a Glint API delegate, as named
// metrics of a metrics log that is then uploaded. While a turn runs it reports library
// events to the event logger, publishes the latest recognized text as the monitoring
// variable "Recognized text", keeps the last spoken response and the last five
// device-action events.
//
// Times are the creation times of the events that caused them, not the moment the
// tracer handles them.
//
// Threads: the handlers run on the tracer's own thread "KORA uploader thread", one at a
// time. The four getters may be called on any thread; they take the tracer lock. The
// tracer holds plain pointers to the runtime registry and the event logger, which must
// outlive it (the owner destroys the tracer before the logger).
#ifndef INTERNAL_VOCARI_MONITORING_INTERACTION_TRACER_H_
#define INTERNAL_VOCARI_MONITORING_INTERACTION_TRACER_H_

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/threading/thread.h"
#include "base/time/time.h"
#include "base/values.h"

namespace vocari_client {

class EventLogger;
class GlintMetricsLog;
class LibvocariRuntime;

namespace monitoring {
class AudioStreamingEvent;
class DeviceActionEvent;
class DisplayEvent;
class SpeechProcessorEvent;
class StringVariable;
class Subscription;
class TimeEventSchedulerEvent;
}  // namespace monitoring

// Receives the items of one record in report order.
class TraceReportVisitor {
 public:
  virtual ~TraceReportVisitor() = default;
  virtual void OnStart(double seconds) = 0;
  virtual void OnEvent(const std::string& name, double seconds) = 0;
  // |size| is -1 when the range carries none.
  virtual void OnRange(const std::string& name, int32_t size, double started, double finished) = 0;
};

// The text report: the start line in absolute seconds, every further item on a line
// of its own relative to the start.
class TextTraceReport : public TraceReportVisitor {
 public:
  TextTraceReport();
  ~TextTraceReport() override;

  void OnStart(double seconds) override;
  void OnEvent(const std::string& name, double seconds) override;
  void OnRange(const std::string& name, int32_t size, double started, double finished) override;

  const std::string& text() const { return text_; }

 private:
  std::string text_;
  double origin_ = 0;
};

// The JSON report: members of a dictionary it does not own, absolute seconds; a full
// stop inside a name opens a nested dictionary.
class JsonTraceReport : public TraceReportVisitor {
 public:
  explicit JsonTraceReport(base::Value* dictionary);
  ~JsonTraceReport() override;

  void OnStart(double seconds) override;
  void OnEvent(const std::string& name, double seconds) override;
  void OnRange(const std::string& name, int32_t size, double started, double finished) override;

 private:
  base::Value* const dictionary_;
};

// The milestones of one open interaction. The first time and the first value of a
// milestone win; value lists keep every value in arrival order.
class InteractionRecord {
 public:
  InteractionRecord(base::Time start_time, int32_t start_value);
  ~InteractionRecord();

  // False (and nothing stored) when |event| already has a time.
  bool SetTime(int event, base::Time time);
  // Stored only when |event| has no value yet.
  void SetValue(int event, int32_t value);
  void AppendValue(int event, int64_t value);
  bool HasTime(int event) const { return event_times_.count(event) != 0; }

  void Report(TraceReportVisitor* visitor) const;
  void ReportRange(const std::string& name, int start_event, int end_event,
                   TraceReportVisitor* visitor) const;
  void UploadMetrics(GlintMetricsLog* log) const;
  void UploadMetric(const std::string& metric_name, int event, GlintMetricsLog* log) const;
  void UploadMetricData(int event, GlintMetricsLog* log) const;

  base::Time start_time() const { return start_time_; }

 private:
  void ReportEvent(const std::string& name, int event, TraceReportVisitor* visitor) const;

  const base::Time start_time_;
  std::map<int, base::Time> event_times_;
  std::map<int, int32_t> event_values_;
  std::multimap<int, int64_t> event_value_lists_;
};

struct TaskRecord {
  std::string name;
  base::Time start_time;
  base::Time finish_time;

  void Report(TraceReportVisitor* visitor) const;
};

// Seconds since the Unix epoch of |time|.
double TraceSeconds(base::Time time);
// The metric-name hash of a display operation: the first eight bytes of the MD5 digest
// of |text|, big-endian.
int64_t DisplayOperationHash(const std::string& text);

class InteractionTracer {
 public:
  // Takes the event logger, the metrics manager (and, per turn, the Glint API
  // delegate) from |runtime|; starts the thread and subscribes.
  explicit InteractionTracer(LibvocariRuntime* runtime);
  InteractionTracer(const InteractionTracer&) = delete;
  InteractionTracer& operator=(const InteractionTracer&) = delete;
  ~InteractionTracer();

  // The last five reports as a compact JSON list, oldest first; "[]" when none.
  std::string GetInteractionsJson();
  // The last spoken response text.
  std::string GetResponseText();
  // The last five device-action events as a compact JSON list.
  std::string GetUiEventsJson();
  // Empties both lists; the open interaction and tasks stay.
  void ClearTraces();

  // Test seam: returns once the tracer thread has handled every event posted to it
  // before the call.
  void WaitForIdleForTesting();

 private:
  void OnSpeechProcessorEvent(const monitoring::SpeechProcessorEvent& event);
  void OnTimeEventSchedulerEvent(const monitoring::TimeEventSchedulerEvent& event);
  void OnAudioStreamingEvent(const monitoring::AudioStreamingEvent& event);
  void OnDeviceActionEvent(const monitoring::DeviceActionEvent& event);
  void OnDisplayEvent(const monitoring::DisplayEvent& event);

  void OnTurnStarted(const monitoring::SpeechProcessorEvent& event);
  void StartInteraction(base::Time time, int32_t start_value);
  void RecordEvent(base::Time time, int event, std::optional<int32_t> value = std::nullopt);
  void RecordEventWithData(base::Time time, int event, int64_t value);
  void UpdateRecognizedText(base::Time time, const std::string& text);
  void LogClientError(int error, std::optional<int32_t> code = std::nullopt);
  void FinishInteraction();
  void StartTask(const std::string& name, base::Time time);
  void FinishTask(const std::string& name, base::Time time);
  // Appends a dictionary to |list|, keeping the newest five; |lock_| held.
  static base::Value* AppendCapped(std::deque<base::Value>* list);
  // True once destruction began: handlers still run by the stopping thread do nothing.
  bool Stopping();

  LibvocariRuntime* const runtime_;
  EventLogger* const event_logger_;
  base::Thread thread_;
  std::unique_ptr<InteractionRecord> current_interaction_;
  std::map<std::string, std::unique_ptr<TaskRecord>> open_tasks_;
  // Owned until Upload or Discard.
  GlintMetricsLog* metrics_log_ = nullptr;
  std::mutex lock_;
  std::deque<base::Value> interaction_reports_;
  std::deque<base::Value> ui_events_;
  std::string interaction_reports_json_;
  std::string last_recognized_text_;
  std::string last_response_text_;
  bool stopping_ = false;  // Guarded by |lock_|.
  std::unique_ptr<monitoring::Subscription> speech_subscription_;
  std::unique_ptr<monitoring::Subscription> time_event_subscription_;
  std::unique_ptr<monitoring::Subscription> audio_streaming_subscription_;
  std::unique_ptr<monitoring::Subscription> device_action_subscription_;
  std::unique_ptr<monitoring::Subscription> display_subscription_;
  std::vector<std::string> event_ids_;
  std::unique_ptr<monitoring::StringVariable> recognized_text_variable_;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_MONITORING_INTERACTION_TRACER_H_
