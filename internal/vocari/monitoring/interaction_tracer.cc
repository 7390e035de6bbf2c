/*
 * Turns monitoring events into milestone times for the current conversation turn and into timed
 * spans for tasks, and writes both out when they end. Five subscriptions post to one thread, where
 * the speech handler stores milestones in the open record and for many events also informs the
 * event logger. A turn start replaces the open record and metrics log; a turn finish reads that
 * record once for the JSON list, once for the log text and once for the metrics. Until
 * destruction, the open record, open tasks and event ids are touched on the tracer thread alone,
 * while report lists, cached JSON, response text and metrics log are shared under lock_.
 */
#include "internal/vocari/monitoring/interaction_tracer.h"

#include <utility>

#include "base/bind.h"
#include "base/hash/md5.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/logging.h"
#include "base/strings/stringprintf.h"
#include "base/synchronization/waitable_event.h"
#include "internal/vocari/controller/glint_api_delegate.h"
#include "internal/vocari/controller/libvocari_runtime.h"
#include "internal/vocari/monitoring/event_logger.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "internal/vocari/monitoring/monitoring_event.h"
#include "internal/vocari/monitoring/proto/libvocari_extension.pb.h"
#include "internal/vocari/monitoring/variable_base.h"
#include "shared/utils/log_helpers.h"

namespace vocari_client {

using monitoring::SpeechProcessorEvent;

namespace {

// Milestone numbers.
enum TraceEvent : int {
  // The numbers are keys for the maps inside a record. Reports and metrics carry names instead, so
  // a new milestone shows up in them only once it is also added to InteractionRecord::Report and
  // to kMetrics.
  kStart = 0,
  kHotwordTimeout = 1,
  kHotwordElectionLoss = 2,
  kCancelled = 3,
  kCancelledByBargeIn = 4,
  kSpeechStarted = 5,
  kEndpointDetected = 6,
  kSonderConnectionUp = 7,
  kSonderConnectionRetry = 8,
  kLastIntermediateRecognition = 9,
  kFinalRecognition = 10,
  kOutputReceived = 11,
  kTtsReceiveStart = 12,
  kTtsReceiveEnd = 13,
  kTtsSoundStart = 14,
  kTtsSoundEnd = 15,
  kLoggingStart = 17,
  kLoggingEnd = 18,
  kSonderError = 19,
  kCommunicationError = 20,
  kTimeoutError = 21,
  kAudioCaptureError = 22,
  kFinishedInteraction = 23,
  kHotwordMistrigger = 24,
  kUiEvents = 25,
};

// The cap applies separately to the report list and to the UI event list. Finished turns and
// finished tasks share the report list, so five tasks finishing after a turn push that turn's
// report out.
constexpr size_t kMaxReports = 5;
// Audio streaming events carry no task id here, so start and finish meet under this one key in
// open_tasks_, and at most one such task is open at a time.
constexpr char kAudioStreamingTask[] = "TestAudioStreamingTask";
constexpr char kMetricPrefix[] = "Glint.Vocari.Conversation";

// Pairs a metric name suffix with the milestone whose time it reports. UploadMetric puts
// kMetricPrefix and a full stop in front, giving for example
// "Glint.Vocari.Conversation.HotwordMillis".
struct MetricName {
  const char* name;
  int event;
};

// UploadMetrics walks this table from top to bottom, so its order is the order in which metrics
// are added to the log. A milestone the turn never reached is skipped.
constexpr MetricName kMetrics[] = {
    {"HotwordMillis", kStart},
    {"HotwordTimeoutMillis", kHotwordTimeout},
    {"MultiHotwordElectionLossMillis", kHotwordElectionLoss},
    {"CancelledMillis", kCancelled},
    {"SonderConnectionUpMillis", kSonderConnectionUp},
    {"SonderConnectionRetryMillis", kSonderConnectionRetry},
    {"SpeechStartMillis", kSpeechStarted},
    {"EndpointMillis", kEndpointDetected},
    {"SonderLastRecognitionChangedMillis", kLastIntermediateRecognition},
    {"SonderFinalRecognitionMillis", kFinalRecognition},
    {"SonderTtsReceiveStartMillis", kTtsReceiveStart},
    {"SonderTtsReceiveEndMillis", kTtsReceiveEnd},
    {"TtsSoundStartMillis", kTtsSoundStart},
    {"TtsSoundEndMillis", kTtsSoundEnd},
    {"SonderUploadRawLogsStartMillis", kLoggingStart},
    {"SonderUploadRawLogsEndMillis", kLoggingEnd},
    {"SonderErrorMillis", kSonderError},
    {"CommunicationErrorMillis", kCommunicationError},
    {"TimeoutErrorMillis", kTimeoutError},
    {"FatalErrorMillis", kAudioCaptureError},
    {"FinishInteractionMillis", kFinishedInteraction},
    {"CancelledByBargeInMillis", kCancelledByBargeIn},
    {"HotwordMistriggerMillis", kHotwordMistrigger},
    {"UiClientOpMillis", kUiEvents},
};

// Metrics carry absolute times in whole milliseconds, with any smaller fraction dropped: 1.2345 s
// after the epoch becomes 1234. Reports use TraceSeconds instead, which keeps the fraction.
int64_t EpochMillis(base::Time time) { return (time - base::Time::UnixEpoch()).InMilliseconds(); }

std::unique_ptr<logs::LibvocariExtension> NewPayload() {
  return std::make_unique<logs::LibvocariExtension>();
}

// Each entry is copied into the temporary list, so the stored deque stays intact for the next
// call. Callers hold lock_, because the deque may otherwise change during the loop.
std::string WriteList(const std::deque<base::Value>& entries) {
  base::Value list(base::Value::Type::LIST);
  for (const base::Value& entry : entries) list.Append(base::Value(entry));
  return base::JSONWriter::Write(list);
}

}  // namespace

double TraceSeconds(base::Time time) { return (time - base::Time::UnixEpoch()).InSecondsF(); }

// The cast keeps all 64 bits, so a digest whose first bit is set comes out as a negative number.
int64_t DisplayOperationHash(const std::string& text) {
  return static_cast<int64_t>(base::MD5Prefix64(text));
}

// --- Reports -----------------------------------------------------------------------

TextTraceReport::TextTraceReport() = default;
TextTraceReport::~TextTraceReport() = default;

// Keeps the start as origin_, which later lines subtract. Without this call origin_ stays 0 and
// the following items show absolute seconds.
void TextTraceReport::OnStart(double seconds) {
  base::StringAppendF(&text_, "Interaction Start: %.4f", seconds);
  origin_ = seconds;
}

// With a start at 100.0 and an event at 101.25 the line reads 1.2500.
void TextTraceReport::OnEvent(const std::string& name, double seconds) {
  base::StringAppendF(&text_, "\n  %s: %.4f", name.c_str(), seconds - origin_);
}

// Start and finish are offsets from origin_, but the duration is the plain difference of the two
// times and so does not depend on whether OnStart was called.
void TextTraceReport::OnRange(const std::string& name, int32_t size, double started,
                              double finished) {
  base::StringAppendF(&text_, "\n  %s:", name.c_str());
  base::StringAppendF(&text_, "\n    started: %.4f", started - origin_);
  base::StringAppendF(&text_, "\n    finished: %.4f", finished - origin_);
  base::StringAppendF(&text_, "\n    duration: %.8f", finished - started);
  if (size >= 0) {
    // Sizes below 10240 are printed exactly, larger ones in whole KB rounded down: 10239 gives
    // "10239 bytes", 10240 gives "10 KB" and 20000 gives "19 KB".
    if (size < 10240) {
      base::StringAppendF(&text_, "\n    size: %d bytes", size);
    } else {
      base::StringAppendF(&text_, "\n    size: %d KB", size / 1024);
    }
  }
}

// Only the pointer is kept, so the dictionary must stay in place while the report is in use. The
// tracer passes an element of interaction_reports_ and holds lock_ until the report is written.
JsonTraceReport::JsonTraceReport(base::Value* dictionary) : dictionary_(dictionary) {}
JsonTraceReport::~JsonTraceReport() = default;

void JsonTraceReport::OnStart(double seconds) {
  dictionary_->SetPath("interaction start", base::Value(seconds));
}

void JsonTraceReport::OnEvent(const std::string& name, double seconds) {
  dictionary_->SetPath(name, base::Value(seconds));
}

void JsonTraceReport::OnRange(const std::string& name, int32_t size, double started,
                              double finished) {
  base::Value range(base::Value::Type::DICTIONARY);
  range.SetKey("started", base::Value(started));
  range.SetKey("finished", base::Value(finished));
  range.SetKey("duration", base::Value(finished - started));
  // A negative size means there is none, and the key is then left out rather than written as -1.
  if (size >= 0) range.SetKey("size", base::Value(static_cast<int64_t>(size)));
  dictionary_->SetPath(name, std::move(range));
}

// --- Records -----------------------------------------------------------------------

InteractionRecord::InteractionRecord(base::Time start_time, int32_t start_value)
    : start_time_(start_time) {
  // The start is also stored as an ordinary milestone, so its metric and data value go through the
  // same path as the others. Being set here, it cannot be overwritten by a later SetTime or
  // SetValue.
  event_times_[kStart] = start_time;
  event_values_[kStart] = start_value;
}

InteractionRecord::~InteractionRecord() = default;

// emplace leaves an existing entry alone and reports whether it inserted. RecordEvent relies on
// that result to drop the value of a repeated milestone as well.
bool InteractionRecord::SetTime(int event, base::Time time) {
  return event_times_.emplace(event, time).second;
}

void InteractionRecord::SetValue(int event, int32_t value) { event_values_.emplace(event, value); }

void InteractionRecord::AppendValue(int event, int64_t value) {
  event_value_lists_.emplace(event, value);  // Equal keys keep their insertion order.
}

void InteractionRecord::ReportEvent(const std::string& name, int event,
                                    TraceReportVisitor* visitor) const {
  auto time = event_times_.find(event);
  if (time != event_times_.end()) visitor->OnEvent(name, TraceSeconds(time->second));
}

// A range depends on its start: with no start nothing is reported, even if the end is known. With
// a start but no end it shrinks to a single event under the same name, as when a turn finishes
// while speech is still playing.
void InteractionRecord::ReportRange(const std::string& name, int start_event, int end_event,
                                    TraceReportVisitor* visitor) const {
  auto start = event_times_.find(start_event);
  if (start == event_times_.end()) return;
  auto end = event_times_.find(end_event);
  if (end == event_times_.end()) {
    visitor->OnEvent(name, TraceSeconds(start->second));
    return;
  }
  // The size is the value stored with the end milestone. TTS_RECEIVE_END supplies one; the sound
  // and logging ends are recorded without a value and so yield -1.
  auto size = event_values_.find(end_event);
  visitor->OnRange(name, size == event_values_.end() ? -1 : size->second,
                   TraceSeconds(start->second), TraceSeconds(end->second));
}

// The start has to go first, because the text report measures every later item from it. The
// remaining calls fix the order of lines in the text and do not sort by time, so a late milestone
// can stand above an earlier one.
void InteractionRecord::Report(TraceReportVisitor* visitor) const {
  visitor->OnStart(TraceSeconds(start_time_));
  ReportEvent("hotword timeout", kHotwordTimeout, visitor);
  ReportEvent("hotword mistrigger", kHotwordMistrigger, visitor);
  ReportEvent("sonder connection up", kSonderConnectionUp, visitor);
  ReportEvent("sonder connection retry", kSonderConnectionRetry, visitor);
  ReportEvent("speech started", kSpeechStarted, visitor);
  ReportEvent("endpoint detected", kEndpointDetected, visitor);
  ReportEvent("sonder last intermediate recognition", kLastIntermediateRecognition, visitor);
  ReportEvent("sonder final recognition", kFinalRecognition, visitor);
  ReportEvent("sonder trillo output received", kOutputReceived, visitor);
  ReportRange("sonder tts receive", kTtsReceiveStart, kTtsReceiveEnd, visitor);
  ReportRange("tts sound", kTtsSoundStart, kTtsSoundEnd, visitor);
  ReportRange("sonder logging", kLoggingStart, kLoggingEnd, visitor);
  ReportEvent("hotword election loss", kHotwordElectionLoss, visitor);
  ReportEvent("cancelled", kCancelled, visitor);
  ReportEvent("sonder error", kSonderError, visitor);
  ReportEvent("communication error", kCommunicationError, visitor);
  ReportEvent("timeout error", kTimeoutError, visitor);
  ReportEvent("audio capture error", kAudioCaptureError, visitor);
  ReportEvent("ui events", kUiEvents, visitor);
  ReportEvent("finished interaction", kFinishedInteraction, visitor);
}

// A milestone without a time adds neither metric nor data. The data calls follow directly after
// the AddMetric call for the same milestone, and that order must be kept when metrics are added.
void InteractionRecord::UploadMetric(const std::string& metric_name, int event,
                                     GlintMetricsLog* log) const {
  auto time = event_times_.find(event);
  if (time == event_times_.end()) return;
  log->AddMetric(std::string(kMetricPrefix) + "." + metric_name, EpochMillis(time->second));
  UploadMetricData(event, log);
}

// A single value takes precedence over the list. The list is used for kUiEvents, which never gets
// a single value: three display operations give one metric with three data entries, in arrival
// order.
void InteractionRecord::UploadMetricData(int event, GlintMetricsLog* log) const {
  auto value = event_values_.find(event);
  if (value != event_values_.end()) {
    log->AddMetricData("data", value->second);
    return;
  }
  auto range = event_value_lists_.equal_range(event);
  for (auto it = range.first; it != range.second; ++it) log->AddMetricData("data", it->second);
}

void InteractionRecord::UploadMetrics(GlintMetricsLog* log) const {
  for (const MetricName& metric : kMetrics) UploadMetric(metric.name, metric.event, log);
}

// Tasks have no size, hence -1. The prefix keeps task names apart from milestone names in the
// reports.
void TaskRecord::Report(TraceReportVisitor* visitor) const {
  visitor->OnRange("Task " + name, -1, TraceSeconds(start_time), TraceSeconds(finish_time));
}

// --- Tracer ------------------------------------------------------------------------

InteractionTracer::InteractionTracer(LibvocariRuntime* runtime)
    : runtime_(runtime),
      event_logger_(runtime->GetEventLogger()),
      thread_("KORA uploader thread") {
  // The thread must be running before the subscriptions below, since they deliver to its task
  // runner. A failed start ends the process, as no event could be handled without it.
  CHECK(thread_.Start()) << "thread_.Start()";
  monitoring::MetricsManager* metrics = runtime_->GetMetricsManager();
  const auto runner = thread_.task_runner();
  // Bound without a reference: the thread stops before the tracer goes.
  speech_subscription_ = metrics->Subscribe<monitoring::SpeechProcessorEvent>(
      base::BindRepeating(&InteractionTracer::OnSpeechProcessorEvent, base::Unretained(this)),
      runner);
  time_event_subscription_ = metrics->Subscribe<monitoring::TimeEventSchedulerEvent>(
      base::BindRepeating(&InteractionTracer::OnTimeEventSchedulerEvent, base::Unretained(this)),
      runner);
  audio_streaming_subscription_ = metrics->Subscribe<monitoring::AudioStreamingEvent>(
      base::BindRepeating(&InteractionTracer::OnAudioStreamingEvent, base::Unretained(this)),
      runner);
  device_action_subscription_ = metrics->Subscribe<monitoring::DeviceActionEvent>(
      base::BindRepeating(&InteractionTracer::OnDeviceActionEvent, base::Unretained(this)),
      runner);
  display_subscription_ = metrics->Subscribe<monitoring::DisplayEvent>(
      base::BindRepeating(&InteractionTracer::OnDisplayEvent, base::Unretained(this)), runner);
  recognized_text_variable_ = monitoring::StringVariable::Create(metrics, "Recognized text");
}

InteractionTracer::~InteractionTracer() {
  // The thread may be finishing an interaction with the open log right now; the log
  // is discarded only once the thread is gone, and handlers the stopping thread still
  // runs see the mark and do nothing.
  {
    // The lock is held just for setting the mark. Keeping it across Stop() would deadlock, because
    // Stop() waits for the thread and a handler there may be waiting for the same lock.
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  // Stop() joins the thread, so from here on no handler runs and the members below can be released
  // without the lock.
  thread_.Stop();
  if (metrics_log_) {
    metrics_log_->Discard();
    metrics_log_ = nullptr;
  }
  recognized_text_variable_.reset();
  event_ids_.clear();
  display_subscription_.reset();
  device_action_subscription_.reset();
  audio_streaming_subscription_.reset();
  time_event_subscription_.reset();
  speech_subscription_.reset();
}

// Each bus handler calls this first. The lock is released again on return, so a handler that got
// past the check runs to its end, and the destructor waits for it.
bool InteractionTracer::Stopping() {
  std::lock_guard<std::mutex> hold(lock_);
  return stopping_;
}

// The error numbers passed in are 1 for a timeout, 2 for audio capture, 3 for communication, 4 for
// a Sonder error, 5 for a hotword timeout and 6 for a hotword mistrigger. Without a code the
// second field stays unset, which differs from a code of 0.
void InteractionTracer::LogClientError(int error, std::optional<int32_t> code) {
  auto payload = NewPayload();
  logs::ClientErrorDetail* detail = payload->mutable_field_6();
  detail->set_field_1(static_cast<logs::ClientErrorDetail::Field1>(error));
  if (code) detail->set_field_2(*code);
  event_logger_->LogLibvocariEvent(8, std::move(payload));
}

// Dispatches one speech event on the tracer thread. RecordEvent ignores events outside a turn and
// repeated milestones, but the event logger calls do not depend on it: a second SONDER_ERROR
// leaves the record unchanged and is still logged as a client error.
void InteractionTracer::OnSpeechProcessorEvent(const SpeechProcessorEvent& event) {
  if (Stopping()) return;
  const base::Time t = event.creation_time;
  switch (event.type) {
    case SpeechProcessorEvent::CANCELLED:
      RecordEvent(t, kCancelled);
      event_logger_->LogLibvocariEvent(3, nullptr);
      break;
    case SpeechProcessorEvent::CANCELLED_BY_BARGE_IN:
      RecordEvent(t, kCancelledByBargeIn);
      break;
    case SpeechProcessorEvent::CONVERSATION_TURN_STARTED:
      OnTurnStarted(event);
      break;
    case SpeechProcessorEvent::HOTWORD_TIMEOUT:
      RecordEvent(t, kHotwordTimeout);
      LogClientError(5);
      break;
    case SpeechProcessorEvent::SONDER_CONNECTION_UP:
      RecordEvent(t, kSonderConnectionUp);
      break;
    case SpeechProcessorEvent::SONDER_CONNECTION_RETRY:
      RecordEvent(t, kSonderConnectionRetry);
      break;
    case SpeechProcessorEvent::RECOGNIZING_SPEECH:
      RecordEvent(t, kSpeechStarted);
      event_logger_->LogLibvocariEvent(2, nullptr);
      break;
    case SpeechProcessorEvent::SPEECH_RECOGNITION:
      UpdateRecognizedText(t, event.recognition_result.text);
      break;
    case SpeechProcessorEvent::FINAL_SPEECH_RECOGNITION:
      // The final text takes the same route as partial texts, so the published variable ends up
      // with it even if no partial result came before.
      UpdateRecognizedText(t, event.recognition_result.text);
      // The value is the length of the text in bytes, so a non-ASCII character counts more than
      // once.
      RecordEvent(t, kFinalRecognition,
                  static_cast<int32_t>(event.recognition_result.text.size()));
      break;
    case SpeechProcessorEvent::WAITING_ON_SERVER:
      RecordEvent(t, kEndpointDetected);
      event_logger_->LogLibvocariEvent(3, nullptr);
      break;
    case SpeechProcessorEvent::TTS_RECEIVE_START:
      RecordEvent(t, kTtsReceiveStart);
      break;
    case SpeechProcessorEvent::TTS_RECEIVE_END:
      // The value becomes the size of the "sonder tts receive" range: 20480 appears in the text
      // report as "20 KB".
      RecordEvent(t, kTtsReceiveEnd, event.first_value);
      break;
    case SpeechProcessorEvent::VOCARI_OUTPUT_RECEIVED: {
      RecordEvent(t, kOutputReceived);
      {
        // The inner block releases the lock before the event logger is called.
        std::lock_guard<std::mutex> hold(lock_);
        last_response_text_ = event.text;
      }
      event_logger_->LogLibvocariEvent(4, nullptr);
      break;
    }
    // Both kinds of response share one milestone. If both occur in a turn, the first sets the
    // time, while each one is logged.
    case SpeechProcessorEvent::RESPONDING:
    case SpeechProcessorEvent::RESPONDING_WITH_ERROR:
      RecordEvent(t, kTtsSoundStart);
      event_logger_->LogLibvocariEvent(5, nullptr);
      break;
    case SpeechProcessorEvent::FINISHED_RESPONDING: {
      RecordEvent(t, kTtsSoundEnd);
      auto payload = NewPayload();
      payload->mutable_field_5()->set_field_1(
          static_cast<logs::RenderingFinishedDetail::Field1>(1));
      event_logger_->LogLibvocariEvent(6, std::move(payload));
      break;
    }
    case SpeechProcessorEvent::CONVERSATION_TURN_FINISHED:
      // A finish with value 5 also drops the stored response text, so GetResponseText returns an
      // empty string. The guard must end with this block, because FinishInteraction takes the same
      // non-recursive mutex.
      if (event.first_value == 5) {
        std::lock_guard<std::mutex> hold(lock_);
        last_response_text_.clear();
      }
      // The finish time has to be recorded first, since FinishInteraction reports the record and
      // then deletes it.
      RecordEvent(t, kFinishedInteraction);
      FinishInteraction();
      break;
    case SpeechProcessorEvent::MULTI_HOTWORD_ELECTION_LOSS:
      RecordEvent(t, kHotwordElectionLoss);
      break;
    case SpeechProcessorEvent::RAW_LOGS_SEND_START:
      RecordEvent(t, kLoggingStart);
      break;
    case SpeechProcessorEvent::RAW_LOGS_SEND_END:
      RecordEvent(t, kLoggingEnd);
      break;
    case SpeechProcessorEvent::SONDER_ERROR:
      RecordEvent(t, kSonderError, event.first_value);
      LogClientError(4, event.first_value);
      break;
    case SpeechProcessorEvent::COMMUNICATION_ERROR:
      RecordEvent(t, kCommunicationError, event.first_value);
      LogClientError(3, event.first_value);
      break;
    case SpeechProcessorEvent::TIMEOUT_ERROR:
      RecordEvent(t, kTimeoutError);
      LogClientError(1);
      break;
    case SpeechProcessorEvent::AUDIO_CAPTURE_ERROR:
      RecordEvent(t, kAudioCaptureError);
      LogClientError(2);
      break;
    case SpeechProcessorEvent::CONVERSATION_KEY: {
      if (LOG_IS_ON(INFO) && vocari::IsPiiLoggingEnabled()) {
        LOG(INFO) << "Conversation key: " << event.text;
      }
      std::lock_guard<std::mutex> hold(lock_);
      // With no delegate or no open turn there is no metrics log, and the key is dropped. The
      // experiment id below is treated the same way.
      if (metrics_log_) metrics_log_->SetConversationKey(event.text);
      break;
    }
    case SpeechProcessorEvent::EVENT_ID:
      LOG(INFO) << "Event id: " << event.text;
      event_logger_->UpdateEventId(event.text);
      // Ids collect in arrival order until the next turn starts. FinishInteraction uses the first
      // as the main id and also passes on the whole list.
      event_ids_.push_back(event.text);
      break;
    case SpeechProcessorEvent::EXPERIMENT_ID: {
      if (LOG_IS_ON(INFO) && vocari::IsPiiLoggingEnabled()) {
        LOG(INFO) << "Experiment id: " << event.text;
      }
      std::lock_guard<std::mutex> hold(lock_);
      if (metrics_log_) metrics_log_->SetExperimentId(event.text);
      break;
    }
    case SpeechProcessorEvent::HOTWORD_MISTRIGGER:
      RecordEvent(t, kHotwordMistrigger);
      LogClientError(6);
      break;
    default:
      break;
  }
}

// Opens the turn, then describes it to the event logger and the metrics log. StartInteraction has
// to come before the metrics log setters, because it discards the old log and creates the one they
// write to.
void InteractionTracer::OnTurnStarted(const SpeechProcessorEvent& event) {
  const std::string& request_id = event.text;
  if (LOG_IS_ON(INFO) && vocari::IsPiiLoggingEnabled()) {
    LOG(INFO) << "Request id: " << request_id;
  }
  // Both tables are indexed by the request kind, 0 to 7. Kind 6 gives start value 1 and input kind
  // 2; kind 7 gives 2 and 7.
  static constexpr int32_t kStartValues[] = {0, 0, 0, 0, 0, 0, 1, 2};
  static constexpr int32_t kInputKinds[] = {1, 3, 4, 5, 6, 0, 2, 7};
  const int32_t request_kind = event.third_value;
  int32_t start_value = 0;
  int32_t input_kind = 0;
  // A nonzero second value bypasses the tables: the input kind is 1, and the start value is 3 for
  // request kind 1 and otherwise 0. If it is zero and the kind is outside 0 to 7, both results
  // stay 0, and the range check keeps the index inside the tables.
  if (event.second_value != 0) {
    start_value = request_kind == 1 ? 3 : 0;
    input_kind = 1;
  } else if (request_kind >= 0 && request_kind <= 7) {
    start_value = kStartValues[request_kind];
    input_kind = kInputKinds[request_kind];
  }
  StartInteraction(event.creation_time, start_value);
  // The logger gets the new request id before event 1 is logged, so that event is not reported
  // while the previous turn's id is still set.
  event_logger_->UpdateRequestId(request_id);
  auto payload = NewPayload();
  payload->mutable_field_4()->set_field_1(
      static_cast<logs::InputTriggeredDetail::Field1>(input_kind));
  event_logger_->LogLibvocariEvent(1, std::move(payload));
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (metrics_log_) metrics_log_->SetRequestId(request_id);
  }
  if (LOG_IS_ON(INFO) && vocari::IsPiiLoggingEnabled()) {
    LOG(INFO) << "Speaker index: " << event.first_value;
  }
  std::lock_guard<std::mutex> hold(lock_);
  if (metrics_log_) metrics_log_->SetSpeakerIndex(event.first_value);
}

// A turn still open at this point is replaced without a report, and its metrics log is discarded
// rather than uploaded. Event ids are cleared too, so ids received before the turn start do not
// count towards it.
void InteractionTracer::StartInteraction(base::Time time, int32_t start_value) {
  std::lock_guard<std::mutex> hold(lock_);
  current_interaction_ = std::make_unique<InteractionRecord>(time, start_value);
  event_ids_.clear();
  if (metrics_log_) {
    metrics_log_->Discard();
    metrics_log_ = nullptr;
  }
  // The delegate is looked up for each turn, so one registered later takes effect from the next
  // turn. Without it metrics_log_ stays null, and each use checks for that.
  if (runtime_->HasGlintApiDelegate()) {
    metrics_log_ = runtime_->GetGlintApiDelegate()->CreateMetricsLog();
  }
}

// No lock is needed, as current_interaction_ is used on the tracer thread alone. A value is stored
// only together with a new time: after an error with code 3, a second one with code 7 changes
// neither the time nor the code.
void InteractionTracer::RecordEvent(base::Time time, int event, std::optional<int32_t> value) {
  if (!current_interaction_) return;
  if (!current_interaction_->SetTime(event, time)) return;
  if (value) current_interaction_->SetValue(event, *value);
}

// The time is that of the first occurrence, but the value is appended on every call, even when the
// time was already set.
void InteractionTracer::RecordEventWithData(base::Time time, int event, int64_t value) {
  RecordEvent(time, event);
  if (current_interaction_) current_interaction_->AppendValue(event, value);
}

void InteractionTracer::UpdateRecognizedText(base::Time time, const std::string& text) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!current_interaction_) return;
  // Recognizers may repeat the same text; stopping here avoids setting the variable again when
  // nothing has changed.
  if (text == last_recognized_text_) return;
  current_interaction_->SetTime(kLastIntermediateRecognition, time);
  last_recognized_text_ = text;
  recognized_text_variable_->Set(text);
}

// The new entry goes to the back and trimming takes from the front, so the returned pointer stays
// valid; a sixth entry removes the oldest. Use the pointer only while lock_ is held, since later
// appends can remove the entry.
base::Value* InteractionTracer::AppendCapped(std::deque<base::Value>* list) {
  list->emplace_back(base::Value::Type::DICTIONARY);
  while (list->size() > kMaxReports) list->pop_front();
  return &list->back();
}

// Holds the lock throughout, so a getter cannot see a half-filled report. A finish without an open
// turn does nothing, which also covers a second finish for the same turn.
void InteractionTracer::FinishInteraction() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!current_interaction_) return;
  JsonTraceReport json(AppendCapped(&interaction_reports_));
  current_interaction_->Report(&json);
  // Marks the cached JSON as stale; GetInteractionsJson builds it again on the next request.
  interaction_reports_json_.clear();
  TextTraceReport text;
  current_interaction_->Report(&text);
  LOG(INFO) << text.text();
  if (metrics_log_) {
    if (event_ids_.empty()) {
      LOG(WARNING) << "Did not receive event id for this interaction!";
    } else {
      metrics_log_->SetEventId(event_ids_.front());
    }
    metrics_log_->SetEventIds(event_ids_);
    current_interaction_->UploadMetrics(metrics_log_);
    metrics_log_->Upload(true);
    // The pointer must not be used after Upload, so it is cleared at once; otherwise the next turn
    // start or the destructor would call Discard on it.
    metrics_log_ = nullptr;
  }
  // Milestones that arrive between this point and the next turn start find no record and are
  // ignored.
  current_interaction_.reset();
}

void InteractionTracer::OnTimeEventSchedulerEvent(
    const monitoring::TimeEventSchedulerEvent& event) {
  if (Stopping()) return;
  // Types 0 and 4 open a task and types 1 to 3 close it. Since the first start wins, a type 4
  // event for a task already open does not restart its clock.
  switch (event.type) {
    case 0:
    case 4:
      StartTask(event.id, event.creation_time);
      break;
    case 1:
    case 2:
    case 3:
      FinishTask(event.id, event.creation_time);
      break;
    default:
      break;
  }
}

void InteractionTracer::OnAudioStreamingEvent(const monitoring::AudioStreamingEvent& event) {
  if (Stopping()) return;
  if (event.type == 0) {
    StartTask(kAudioStreamingTask, event.creation_time);
  } else if (event.type == 1 || event.type == 2) {
    FinishTask(kAudioStreamingTask, event.creation_time);
  }
}

// open_tasks_ is used on the tracer thread alone, so no lock is taken. The finish time stays unset
// until FinishTask, which is what reports the record.
void InteractionTracer::StartTask(const std::string& name, base::Time time) {
  if (open_tasks_.count(name)) return;  // The first start wins.
  open_tasks_[name] = std::make_unique<TaskRecord>(TaskRecord{name, time, base::Time()});
}

// A finish without a matching start is ignored. Tasks are independent of turns, so one can start
// in one turn and finish in another or outside any.
void InteractionTracer::FinishTask(const std::string& name, base::Time time) {
  auto task = open_tasks_.find(name);
  if (task == open_tasks_.end()) return;
  task->second->finish_time = time;
  {
    std::lock_guard<std::mutex> hold(lock_);
    JsonTraceReport json(AppendCapped(&interaction_reports_));
    task->second->Report(&json);
    interaction_reports_json_.clear();
    TextTraceReport text;
    // Inside a turn the task's times are shown relative to the turn start, and are negative if the
    // task began before it: start 98.5 with a turn start of 100.0 gives -1.5000. Outside a turn
    // they are absolute.
    if (current_interaction_) text.OnStart(TraceSeconds(current_interaction_->start_time()));
    task->second->Report(&text);
    LOG(INFO) << text.text();
  }
  // Erasing comes last because the report above still reads the record. After it the same name can
  // be started again.
  open_tasks_.erase(task);
}

void InteractionTracer::OnDeviceActionEvent(const monitoring::DeviceActionEvent& event) {
  if (Stopping()) return;
  // A payload that is not JSON, or nests deeper than the reader allows, shows as null.
  std::optional<base::Value> json = base::JSONReader::Read(event.arguments);
  std::lock_guard<std::mutex> hold(lock_);
  base::Value* entry = AppendCapped(&ui_events_);
  entry->SetKey("item", base::Value(event.action_type));
  entry->SetKey("json", json ? std::move(*json) : base::Value());
}

void InteractionTracer::OnDisplayEvent(const monitoring::DisplayEvent& event) {
  if (Stopping()) return;
  // Only type 0 display events count as operations; the others are dropped without a warning.
  if (event.type != 0) return;
  if (!current_interaction_) {
    LOG(WARNING) << "Received ui event outside the interaction";
    return;
  }
  RecordEventWithData(event.creation_time, kUiEvents, DisplayOperationHash(event.text));
}

std::string InteractionTracer::GetInteractionsJson() {
  std::lock_guard<std::mutex> hold(lock_);
  // An empty string means the cache is stale. It cannot be mistaken for a result, since even an
  // empty list is written as "[]".
  if (interaction_reports_json_.empty()) {
    interaction_reports_json_ = WriteList(interaction_reports_);
  }
  return interaction_reports_json_;
}

std::string InteractionTracer::GetResponseText() {
  std::lock_guard<std::mutex> hold(lock_);
  return last_response_text_;
}

// Not cached, unlike the interaction reports: the JSON is written anew on every call.
std::string InteractionTracer::GetUiEventsJson() {
  std::lock_guard<std::mutex> hold(lock_);
  return WriteList(ui_events_);
}

// Tasks on the thread run in posting order, so the signal comes after all events posted earlier.
// The event lives on this stack frame, which stays alive until Wait() returns. Calling this on the
// tracer thread itself would block forever.
void InteractionTracer::WaitForIdleForTesting() {
  base::WaitableEvent done;
  thread_.task_runner()->PostTask(
      FROM_HERE, base::BindOnce(&base::WaitableEvent::Signal, base::Unretained(&done)));
  done.Wait();
}

void InteractionTracer::ClearTraces() {
  std::lock_guard<std::mutex> hold(lock_);
  interaction_reports_.clear();
  // The cache has to go with the list, or GetInteractionsJson would keep returning the cleared
  // reports.
  interaction_reports_json_.clear();
  ui_events_.clear();
}

}  // namespace vocari_client
