/*
 * Exercises InteractionRecord and TaskRecord directly, then a live InteractionTracer fed through a
 * real MetricsManager. A fixture publishes bus events with hand-set creation times, so the reports
 * come out the same on every run. What the tracer makes of them is read back from four places: its
 * own JSON getters, captured log messages, the calls a recording delegate collects, and the client
 * events the EventLogger builds. The tracer and the logger handle events asynchronously, so a test
 * publishes, calls Settle, and then checks. The recorded calls and client events are filled from
 * other threads and sit behind mutexes.
 */
#include "internal/vocari/monitoring/interaction_tracer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/json/json_writer.h"
#include "base/strings/stringprintf.h"
#include "base/test/scoped_log_capture.h"
#include "base/time/time.h"
#include "internal/net/http/testing/scripted_http_connection_factory.h"
#include "internal/vocari/config/internal_config.h"
#include "internal/vocari/controller/glint_api_delegate.h"
#include "internal/vocari/controller/testing/test_libvocari_runtime.h"
#include "internal/vocari/monitoring/event_logger.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "internal/vocari/monitoring/monitoring_event.h"
#include "internal/vocari/monitoring/proto/libvocari_extension.pb.h"
#include "shared/utils/log_helpers.h"
#include "wireless/talora/bazari/tallylog/proto/clientanalytics.pb.h"
#include "wireless/talora/bazari/tallylog/proto/log_event_extension.pb.h"

namespace vocari_client {
namespace {

namespace tallylog = wireless_talora_bazari_tallylog;
using monitoring::SpeechProcessorEvent;

// --- Records and reports -----------------------------------------------------------

// Records every metrics-log call as a line; ends by deleting itself, as a host's log
// may, so a use after Upload or Discard shows under the address sanitizer.
class RecordingLog : public GlintMetricsLog {
 public:
  // Both pointers are borrowed from whoever created the log, so the list and the mutex must
  // outlive it. The mutex is shared with RecordingDelegate, which puts creation and later calls
  // into one ordered list.
  RecordingLog(std::vector<std::string>* calls, std::mutex* lock) : calls_(calls), lock_(lock) {}

  void SetRequestId(const std::string& v) override { Add("SetRequestId " + v); }
  void SetEventId(const std::string& v) override { Add("SetEventId " + v); }
  void SetEventIds(const std::vector<std::string>& v) override {
    // Each id is preceded by a space, so an empty list gives the bare line "SetEventIds" and two
    // ids give "SetEventIds ev-1 ev-2". SecondTurnStartDropsTheFirst searches for the bare form.
    std::string joined;
    for (const auto& id : v) joined += " " + id;
    Add("SetEventIds" + joined);
  }
  void SetConversationKey(const std::string& v) override { Add("SetConversationKey " + v); }
  void SetSpeakerIndex(int v) override { Add("SetSpeakerIndex " + std::to_string(v)); }
  void SetExperimentId(const std::string& v) override { Add("SetExperimentId " + v); }
  void AddMetric(const std::string& name, int64_t v) override {
    Add("AddMetric " + name + " " + std::to_string(v));
  }
  void AddMetricData(const std::string& name, int64_t v) override {
    Add("AddMetricData " + name + " " + std::to_string(v));
  }
  void Upload(bool flag) override {
    Add(flag ? "Upload true" : "Upload false");
    // Must stay the last statement: Add reads members and has released the mutex by the time the
    // object goes away. The caller may not touch the log afterwards.
    delete this;
  }
  void Discard() override {
    Add("Discard");
    delete this;
  }

 private:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> hold(*lock_);
    calls_->push_back(line);
  }
  std::vector<std::string>* const calls_;
  std::mutex* const lock_;
};

// Hands out self-deleting logs that write into its own list, so the delegate has to outlive each
// log it creates. The raw pointer passes to the caller, who ends the log through Upload or
// Discard.
class RecordingDelegate : public GlintApiDelegate {
 public:
  GlintMetricsLog* CreateMetricsLog() override {
    // The mutex is not recursive. This works because the RecordingLog constructor stores pointers
    // without calling Add, which would lock the same mutex again.
    std::lock_guard<std::mutex> hold(lock);
    calls.push_back("CreateMetricsLog");
    ++created;
    return new RecordingLog(&calls, &lock);
  }
  void StopMediaAlarmPlayback() override {}
  // Returns a copy taken under the lock, so a test can iterate over it while the tracer is still
  // adding lines.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> hold(lock);
    return calls;
  }
  std::mutex lock;
  std::vector<std::string> calls;
  // Guarded by lock like the list. It lets the destruction test poll for progress without copying
  // all the calls.
  int created = 0;
};

// A whole number of seconds, so offsets such as 2.5 can be read straight off the expected strings:
// 1700000002.5 in JSON, 2.5000 in text.
const base::Time kT0 = base::Time::FromDoubleT(1700000000.0);
base::Time At(double seconds) { return kT0 + base::Microseconds(static_cast<int64_t>(seconds * 1e6)); }
// Builds the expected metric value in epoch milliseconds as text, the unit AddMetric receives.
// Ms(2.5) gives "1700000002500".
std::string Ms(double seconds) {
  return std::to_string(1700000000000 + static_cast<int64_t>(seconds * 1000));
}

// The three outputs of one record use different time scales: text shows seconds relative to the
// start, JSON shows absolute epoch seconds, and metrics carry absolute epoch milliseconds. The
// constructor stamps the start itself, and its second argument comes out as the data entry behind
// the start metric.
TEST(InteractionRecordTest, StartAndFinishOnly) {
  InteractionRecord record(kT0, 7);
  ASSERT_TRUE(record.SetTime(23, At(2.5)));
  EXPECT_FALSE(record.SetTime(23, At(3)));  // The first time wins.
  TextTraceReport text;
  record.Report(&text);
  EXPECT_EQ(text.text(), "Interaction Start: 1700000000.0000\n  finished interaction: 2.5000");
  base::Value json(base::Value::Type::DICTIONARY);
  JsonTraceReport json_report(&json);
  record.Report(&json_report);
  EXPECT_EQ(base::JSONWriter::Write(json),
            "{\"finished interaction\":1700000002.5,\"interaction start\":1700000000}");
  std::vector<std::string> calls;
  std::mutex lock;
  // Allocated raw because the log deletes itself. UploadMetrics only adds lines and leaves the log
  // open, so the test ends it with Discard; a smart pointer here would delete it twice.
  auto* log = new RecordingLog(&calls, &lock);
  record.UploadMetrics(log);
  log->Discard();
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "AddMetric Glint.Vocari.Conversation.HotwordMillis " + Ms(0),
                       "AddMetricData data 7",
                       "AddMetric Glint.Vocari.Conversation.FinishInteractionMillis " + Ms(2.5),
                       "Discard"}));
}

// Events 12 and 13 are the two ends of one range, and the size hangs on the end event. With both
// ends the text and JSON show a nested block with a duration; with only the start, the range
// shrinks to a single time. Text switches from bytes to KB at 10240 and drops the fraction, so
// 20479 / 1024 = 19.99 prints as 19 KB, while JSON keeps the exact byte count.
TEST(InteractionRecordTest, RangesAndSizes) {
  const struct {
    int size;  // -1: no end value.
    bool has_end;
    std::string text;
    std::string json;
  } cases[] = {
      {10239, true,
       "\n  sonder tts receive:\n    started: 1.0000\n    finished: 1.5000"
       "\n    duration: 0.50000000\n    size: 10239 bytes",
       "{\"duration\":0.5,\"finished\":1700000001.5,\"size\":10239,\"started\":1700000001}"},
      {10240, true, "\n    size: 10 KB", "\"size\":10240"},
      {20479, true, "\n    size: 19 KB", "\"size\":20479"},
      {-1, true, "duration: 0.50000000", "{\"duration\":0.5,\"finished\":1700000001.5,\"started\":"},
      {-1, false, "\n  sonder tts receive: 1.0000", "\"sonder tts receive\":1700000001}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    InteractionRecord record(kT0, 0);
    record.SetTime(12, At(1));
    if (c.has_end) record.SetTime(13, At(1.5));
    if (c.size >= 0) record.SetValue(13, c.size);
    TextTraceReport text;
    record.Report(&text);
    // Substring search, since most rows hold just the fragment that matters for their case.
    EXPECT_NE(text.text().find(c.text), std::string::npos) << text.text();
    // Leaving the value unset must drop the size line altogether, not print it as zero.
    if (c.size < 0) {
      EXPECT_EQ(text.text().find("size"), std::string::npos);
    }
    base::Value json(base::Value::Type::DICTIONARY);
    JsonTraceReport json_report(&json);
    record.Report(&json_report);
    EXPECT_NE(base::JSONWriter::Write(json).find(c.json), std::string::npos)
        << base::JSONWriter::Write(json);
  }
}

// A dot in a task name splits the JSON key into nested dictionaries, whereas the text report keeps
// the name whole. There is no interaction start here, so the text times are absolute epoch seconds
// instead of offsets.
TEST(InteractionRecordTest, DottedTaskNamesNest) {
  TaskRecord task{"ALARM-a.b", At(1), At(3)};
  base::Value json(base::Value::Type::DICTIONARY);
  JsonTraceReport json_report(&json);
  task.Report(&json_report);
  EXPECT_EQ(base::JSONWriter::Write(json),
            "{\"Task ALARM-a\":{\"b\":{\"duration\":2,\"finished\":1700000003,"
            "\"started\":1700000001}}}");
  TextTraceReport text;
  task.Report(&text);
  EXPECT_EQ(text.text(),
            "\n  Task ALARM-a.b:\n    started: 1700000001.0000\n    finished: 1700000003.0000"
            "\n    duration: 2.00000000");
}

// The upload order is fixed and does not follow event numbers: 7 and 8 come before 5 and 6, and 4
// comes after 23. Event 11 is stamped but has no row in the expected list, so it must produce no
// metric. Data lines directly follow the metric they belong to.
TEST(InteractionRecordTest, UploadMetricsOrderAndData) {
  InteractionRecord record(kT0, 3);
  const int stamped[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                         17, 18, 19, 20, 21, 22, 23, 24, 25};
  // Each event gets its own number as its offset in seconds, so a metric paired with the wrong
  // event shows up as a wrong time: event 7 must give 1700000007000.
  for (int event : stamped) record.SetTime(event, At(event));
  // A negative value has to pass through unchanged. Event 25 collects several values through
  // AppendValue, and each becomes its own data line in the order added.
  record.SetValue(19, -5);
  record.AppendValue(25, 111);
  record.AppendValue(25, -222);
  record.AppendValue(25, 333);
  std::vector<std::string> calls;
  std::mutex lock;
  auto* log = new RecordingLog(&calls, &lock);
  record.UploadMetrics(log);
  log->Discard();
  const struct {
    const char* name;
    int event;
  } order[] = {{"HotwordMillis", 0},
               {"HotwordTimeoutMillis", 1},
               {"MultiHotwordElectionLossMillis", 2},
               {"CancelledMillis", 3},
               {"SonderConnectionUpMillis", 7},
               {"SonderConnectionRetryMillis", 8},
               {"SpeechStartMillis", 5},
               {"EndpointMillis", 6},
               {"SonderLastRecognitionChangedMillis", 9},
               {"SonderFinalRecognitionMillis", 10},
               {"SonderTtsReceiveStartMillis", 12},
               {"SonderTtsReceiveEndMillis", 13},
               {"TtsSoundStartMillis", 14},
               {"TtsSoundEndMillis", 15},
               {"SonderUploadRawLogsStartMillis", 17},
               {"SonderUploadRawLogsEndMillis", 18},
               {"SonderErrorMillis", 19},
               {"CommunicationErrorMillis", 20},
               {"TimeoutErrorMillis", 21},
               {"FatalErrorMillis", 22},
               {"FinishInteractionMillis", 23},
               {"CancelledByBargeInMillis", 4},
               {"HotwordMistriggerMillis", 24},
               {"UiClientOpMillis", 25}};
  std::vector<std::string> expected;
  for (const auto& metric : order) {
    expected.push_back(std::string("AddMetric Glint.Vocari.Conversation.") + metric.name + " " +
                       Ms(metric.event));
    // The start metric carries the constructor's second argument, 3. Stamped events without a
    // value, such as 10 here, get no data line.
    if (metric.event == 0) expected.push_back("AddMetricData data 3");
    if (metric.event == 19) expected.push_back("AddMetricData data -5");
    if (metric.event == 25) {
      expected.push_back("AddMetricData data 111");
      expected.push_back("AddMetricData data -222");
      expected.push_back("AddMetricData data 333");
    }
  }
  expected.push_back("Discard");
  EXPECT_EQ(calls, expected);
}

TEST(InteractionRecordTest, DisplayOperationHashIsTheMd5PrefixBigEndian) {
  // MD5("") = d41d8cd98f00b204..., MD5("abc") = 900150983cd24fb0...
  EXPECT_EQ(static_cast<uint64_t>(DisplayOperationHash("")), 0xd41d8cd98f00b204ull);
  EXPECT_EQ(static_cast<uint64_t>(DisplayOperationHash("abc")), 0x900150983cd24fb0ull);
}

// --- The tracer on the real bus ----------------------------------------------------

class InteractionTracerTest : public testing::Test {
 protected:
  // The publishers are made here, but the tracer is left to CreateTracer so that each test decides
  // whether a delegate is present.
  void SetUp() override {
    runtime_.SetMetricsManager(&metrics_);
    runtime_.SetEventLogger(&logger_);
    // The callback keeps a bare pointer to the fixture and appends under events_lock_, because it
    // can run while the test thread is reading. TearDown has to detach it before the fixture's
    // members are destroyed.
    logger_.SetBuiltEventObserverForTesting(base::BindRepeating(
        [](InteractionTracerTest* test, const tallylog::LogEvent& event) {
          std::lock_guard<std::mutex> hold(test->events_lock_);
          test->client_events_.push_back(event);
        },
        this));
    speech_ = metrics_.CreatePublisher<SpeechProcessorEvent>("test");
    time_events_ = metrics_.CreatePublisher<monitoring::TimeEventSchedulerEvent>("test");
    audio_ = metrics_.CreatePublisher<monitoring::AudioStreamingEvent>("test");
    device_actions_ = metrics_.CreatePublisher<monitoring::DeviceActionEvent>("test");
    display_ = metrics_.CreatePublisher<monitoring::DisplayEvent>("test");
  }
  void TearDown() override {
    // The tracer goes first: while it lives it can still queue work for the logger, and the wait
    // further down would then not cover everything.
    tracer_.reset();
    // The logger outlives the fixture's event list: stop the observer, then let the
    // logger thread finish what the tracer queued.
    logger_.SetBuiltEventObserverForTesting(EventLogger::BuiltEventObserver());
    logger_.GetStateForTesting();
    // The switch is set through a free function and not held by the fixture, so it would carry
    // over into later tests. ScriptedTurn expects no "Request id: " line and depends on it being
    // off.
    vocari::SetPiiLoggingEnabled(false);
  }

  // Call once at the start of a test; Settle and the checks dereference tracer_. Passing false
  // leaves the runtime without a delegate, so no metrics log can come from it.
  void CreateTracer(bool with_delegate = true) {
    if (with_delegate) runtime_.SetGlintApiDelegate(&delegate_);
    tracer_ = std::make_unique<InteractionTracer>(&runtime_);
  }

  // The meaning of the three integers depends on the type. For a turn start they are speaker
  // index, flag and request kind; for a turn end the first is the resolution; for TTS_RECEIVE_END
  // it is the size in bytes; for SONDER_ERROR and COMMUNICATION_ERROR it is the error code.
  void Speech(SpeechProcessorEvent::Type type, double at, std::string text = "", int first = 0,
              int second = 1, int third = 0) {
    auto event = std::make_unique<SpeechProcessorEvent>(type, text, "", "", first, second, third, 0);
    // Reports take their times from the event's creation time, so it must be set before
    // publishing; otherwise the wall clock would leak into the expected strings.
    event->set_creation_time_for_testing(At(at));
    speech_->Publish(std::move(event));
  }
  // Recognition events are built from a RecognitionResult instead of a plain string, so they need
  // a separate helper.
  void Recognition(SpeechProcessorEvent::Type type, double at, const std::string& text) {
    vocari::RecognitionResult result;
    result.text = text;
    auto event = std::make_unique<SpeechProcessorEvent>(type, result);
    event->set_creation_time_for_testing(At(at));
    speech_->Publish(std::move(event));
  }
  void TurnStart(double at, const std::string& request_id = "req-1", int speaker = 2) {
    Speech(SpeechProcessorEvent::CONVERSATION_TURN_STARTED, at, request_id, speaker, 0, 0);
  }
  // The resolution decides whether the response text is kept; see ResponseTextRules for 0, 5 and
  // 6.
  void TurnEnd(double at, int resolution = 0) {
    Speech(SpeechProcessorEvent::CONVERSATION_TURN_FINISHED, at, "", resolution);
  }
  void Display(double at, const std::string& text, int type = 0) {
    auto event = std::make_unique<monitoring::DisplayEvent>(type, text);
    event->set_creation_time_for_testing(At(at));
    display_->Publish(std::move(event));
  }
  // The kind is fixed to ALARM, which is why the resulting tasks are named "ALARM-" plus the id.
  // Types 0 and 4 open a task, and type 1 closes it.
  void TimeEvent(int type, const std::string& id, double at) {
    auto event = std::make_unique<monitoring::TimeEventSchedulerEvent>(
        type, TimeEventType::ALARM, id);
    event->set_creation_time_for_testing(At(at));
    time_events_->Publish(std::move(event));
  }
  void Audio(int type, double at) {
    auto event = std::make_unique<monitoring::AudioStreamingEvent>(type);
    event->set_creation_time_for_testing(At(at));
    audio_->Publish(std::move(event));
  }
  // No creation time is set, because the UI event JSON holds only the item and its parsed payload.
  void DeviceAction(const std::string& item, const std::string& json) {
    device_actions_->Publish(std::make_unique<monitoring::DeviceActionEvent>(item, json));
  }
  // Lets the tracer and then the logger handle what was published.
  void Settle() {
    // The order matters: the tracer's work produces the logger's. Waiting on the logger first
    // could find it idle before the tracer had queued anything.
    tracer_->WaitForIdleForTesting();
    logger_.GetStateForTesting();
  }
  // Flattens each client event into one line and empties the list, so a second call returns only
  // what arrived since. An event numbered 8 with error 4 and code 77 becomes "8 error 4 code 77".
  // Call Settle first, or late events will turn up in the next call.
  std::vector<std::string> ClientEvents() {
    std::lock_guard<std::mutex> hold(events_lock_);
    std::vector<std::string> out;
    for (const auto& event : client_events_) {
      const logs::LibvocariExtension& payload =
          event.GetExtension(tallylog::log_event_extension).field_577();
      std::string line = std::to_string(event.field_11());
      if (payload.has_field_4()) line += " input " + std::to_string(payload.field_4().field_1());
      if (payload.has_field_5()) line += " rendering " + std::to_string(payload.field_5().field_1());
      if (payload.has_field_6()) {
        line += " error " + std::to_string(payload.field_6().field_1());
        // Printed only when the field is present, so an error sent without a code can be told
        // apart from one whose code is 0.
        if (payload.field_6().has_field_2()) line += " code " + std::to_string(payload.field_6().field_2());
      }
      out.push_back(line);
    }
    client_events_.clear();
    return out;
  }
  std::vector<std::string> LogLines(const char* prefix) {
    std::vector<std::string> out;
    for (const auto& line : log_.messages()) {
      // rfind with position 0 can match only at the start, which makes this a prefix test. A whole
      // multi-line report is one captured message, so the lines after its header come back with
      // it.
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }

  base::test::ScopedLogCapture log_{false};
  net::test::ScriptedHttpConnectionFactory factory_;
  // Takes the address of factory_, which is declared above it and therefore destroyed after it.
  EventLogger logger_{InternalConfig(), &factory_};
  monitoring::MetricsManager metrics_;
  test::TestLibvocariRuntime runtime_;
  RecordingDelegate delegate_;
  std::unique_ptr<monitoring::EventPublisher> speech_;
  std::unique_ptr<monitoring::EventPublisher> time_events_;
  std::unique_ptr<monitoring::EventPublisher> audio_;
  std::unique_ptr<monitoring::EventPublisher> device_actions_;
  std::unique_ptr<monitoring::EventPublisher> display_;
  std::mutex events_lock_;
  // Declared after logger_, so this list and its mutex are destroyed while the logger still
  // exists.
  std::vector<tallylog::LogEvent> client_events_;
  std::unique_ptr<InteractionTracer> tracer_;
};

// Runs one complete turn and checks each output of it. The same stamps must appear as offsets in
// the text, epoch seconds in JSON and milliseconds in the metrics.
TEST_F(InteractionTracerTest, ScriptedTurn) {
  CreateTracer();
  TurnStart(0);
  Speech(SpeechProcessorEvent::EVENT_ID, 0.1, "ev-1");
  Speech(SpeechProcessorEvent::RECOGNIZING_SPEECH, 0.5);
  Recognition(SpeechProcessorEvent::SPEECH_RECOGNITION, 1.0, "what");
  Recognition(SpeechProcessorEvent::FINAL_SPEECH_RECOGNITION, 1.25, "what time");
  Speech(SpeechProcessorEvent::WAITING_ON_SERVER, 1.5);
  Speech(SpeechProcessorEvent::VOCARI_OUTPUT_RECEIVED, 2.0, "It is noon");
  Speech(SpeechProcessorEvent::TTS_RECEIVE_START, 2.25);
  Speech(SpeechProcessorEvent::TTS_RECEIVE_END, 2.5, "", 20479);
  Speech(SpeechProcessorEvent::RESPONDING, 2.75);
  Speech(SpeechProcessorEvent::FINISHED_RESPONDING, 4.0);
  Speech(SpeechProcessorEvent::EVENT_ID, 4.1, "ev-2");
  TurnEnd(4.5);
  Settle();

  // Lines follow the report's own order, not time: the endpoint at 1.5 is printed before the
  // intermediate recognition at 1.0. Durations are end minus start, as in 4.0 - 2.75 = 1.25.
  EXPECT_EQ(LogLines("Interaction Start: "),
            std::vector<std::string>{"Interaction Start: 1700000000.0000"
                                     "\n  speech started: 0.5000"
                                     "\n  endpoint detected: 1.5000"
                                     "\n  sonder last intermediate recognition: 1.0000"
                                     "\n  sonder final recognition: 1.2500"
                                     "\n  sonder trillo output received: 2.0000"
                                     "\n  sonder tts receive:"
                                     "\n    started: 2.2500"
                                     "\n    finished: 2.5000"
                                     "\n    duration: 0.25000000"
                                     "\n    size: 19 KB"
                                     "\n  tts sound:"
                                     "\n    started: 2.7500"
                                     "\n    finished: 4.0000"
                                     "\n    duration: 1.25000000"
                                     "\n  finished interaction: 4.5000"});
  EXPECT_EQ(tracer_->GetInteractionsJson(),
            "[{\"endpoint detected\":1700000001.5,\"finished interaction\":1700000004.5,"
            "\"interaction start\":1700000000,"
            "\"sonder final recognition\":1700000001.25,"
            "\"sonder last intermediate recognition\":1700000001,"
            "\"sonder trillo output received\":1700000002,"
            "\"sonder tts receive\":{\"duration\":0.25,\"finished\":1700000002.5,\"size\":20479,"
            "\"started\":1700000002.25},"
            "\"speech started\":1700000000.5,"
            "\"tts sound\":{\"duration\":1.25,\"finished\":1700000004,\"started\":1700000002.75}}]");
  const std::string p = "AddMetric Glint.Vocari.Conversation.";
  // Only the first event id goes through SetEventId; the full list follows at the end of the turn,
  // ahead of the metrics. The 9 behind the final recognition is the length of "what time". The
  // output received at 2.0 appears in the reports but has no metric.
  EXPECT_EQ(delegate_.Calls(),
            (std::vector<std::string>{"CreateMetricsLog",
                                      "SetRequestId req-1",
                                      "SetSpeakerIndex 2",
                                      "SetEventId ev-1",
                                      "SetEventIds ev-1 ev-2",
                                      p + "HotwordMillis " + Ms(0),
                                      "AddMetricData data 0",
                                      p + "SpeechStartMillis " + Ms(0.5),
                                      p + "EndpointMillis " + Ms(1.5),
                                      p + "SonderLastRecognitionChangedMillis " + Ms(1.0),
                                      p + "SonderFinalRecognitionMillis " + Ms(1.25),
                                      "AddMetricData data 9",
                                      p + "SonderTtsReceiveStartMillis " + Ms(2.25),
                                      p + "SonderTtsReceiveEndMillis " + Ms(2.5),
                                      "AddMetricData data 20479",
                                      p + "TtsSoundStartMillis " + Ms(2.75),
                                      p + "TtsSoundEndMillis " + Ms(4.0),
                                      p + "FinishInteractionMillis " + Ms(4.5),
                                      "Upload true"}));
  // Event ids, recognitions, the TTS receive events and the turn end send no client event, so
  // thirteen published events give six lines.
  EXPECT_EQ(ClientEvents(), (std::vector<std::string>{"1 input 1", "2", "3", "4", "5",
                                                      "6 rendering 1"}));
  EXPECT_EQ(tracer_->GetResponseText(), "It is noon");
  // Identifiers stay out of the log without the personal-data switch; event ids do not.
  EXPECT_TRUE(LogLines("Request id: ").empty());
  EXPECT_TRUE(LogLines("Speaker index: ").empty());
  EXPECT_EQ(LogLines("Event id: "), (std::vector<std::string>{"Event id: ev-1", "Event id: ev-2"}));
  EXPECT_EQ(logger_.GetStateForTesting().request_id, "req-1");
  // The logger follows the latest event id, unlike the metrics log, whose SetEventId line above
  // kept ev-1.
  EXPECT_EQ(logger_.GetStateForTesting().event_id, "ev-2");
}

// A turn without a metrics log must still be reported in JSON and in the log. The conversation key
// and experiment id are logged under the personal-data switch but do not enter the JSON.
TEST_F(InteractionTracerTest, WithoutDelegateReportsAreStillMade) {
  CreateTracer(/*with_delegate=*/false);
  // Turned on before the first event is published, since the tracer handles events on its own
  // schedule and might otherwise log one under the old setting.
  vocari::SetPiiLoggingEnabled(true);
  TurnStart(0, "req-9", 4);
  Speech(SpeechProcessorEvent::CONVERSATION_KEY, 0.1, "key-1");
  Speech(SpeechProcessorEvent::EXPERIMENT_ID, 0.2, "exp-1");
  TurnEnd(1);
  Settle();
  EXPECT_EQ(delegate_.Calls(), std::vector<std::string>{});
  EXPECT_EQ(tracer_->GetInteractionsJson(),
            "[{\"finished interaction\":1700000001,\"interaction start\":1700000000}]");
  EXPECT_EQ(LogLines("Request id: "), std::vector<std::string>{"Request id: req-9"});
  EXPECT_EQ(LogLines("Speaker index: "), std::vector<std::string>{"Speaker index: 4"});
  EXPECT_EQ(LogLines("Conversation key: "), std::vector<std::string>{"Conversation key: key-1"});
  EXPECT_EQ(LogLines("Experiment id: "), std::vector<std::string>{"Experiment id: exp-1"});
  EXPECT_TRUE(log_.Contains("Interaction Start: "));
}

// Maps each speech event type to its client event. CANCELLED and WAITING_ON_SERVER both give 3,
// while a barge-in cancel gives nothing. The second half covers the input kind sent on turn starts
// and checks that the table's events left no trace in the later interaction.
TEST_F(InteractionTracerTest, ClientEventsPerType) {
  CreateTracer();
  const struct {
    SpeechProcessorEvent::Type type;
    int first;
    std::vector<std::string> events;
  } cases[] = {
      {SpeechProcessorEvent::CANCELLED, 0, {"3"}},
      {SpeechProcessorEvent::CANCELLED_BY_BARGE_IN, 0, {}},
      {SpeechProcessorEvent::HOTWORD_TIMEOUT, 0, {"8 error 5"}},
      {SpeechProcessorEvent::RECOGNIZING_SPEECH, 0, {"2"}},
      {SpeechProcessorEvent::WAITING_ON_SERVER, 0, {"3"}},
      {SpeechProcessorEvent::VOCARI_OUTPUT_RECEIVED, 0, {"4"}},
      {SpeechProcessorEvent::RESPONDING, 0, {"5"}},
      {SpeechProcessorEvent::RESPONDING_WITH_ERROR, 0, {"5"}},
      {SpeechProcessorEvent::FINISHED_RESPONDING, 0, {"6 rendering 1"}},
      {SpeechProcessorEvent::SONDER_ERROR, 77, {"8 error 4 code 77"}},
      {SpeechProcessorEvent::COMMUNICATION_ERROR, -74003, {"8 error 3 code -74003"}},
      {SpeechProcessorEvent::TIMEOUT_ERROR, 0, {"8 error 1"}},
      {SpeechProcessorEvent::AUDIO_CAPTURE_ERROR, 0, {"8 error 2"}},
      {SpeechProcessorEvent::HOTWORD_MISTRIGGER, 0, {"8 error 6"}},
      {SpeechProcessorEvent::STARTED, 0, {}},
      {SpeechProcessorEvent::OPENED_MIC, 0, {}},
      {SpeechProcessorEvent::DEVICE_NOT_SELECTED, 0, {}},
  };
  // Without an open interaction: client events still go out, nothing is stamped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Speech(c.type, 1, "", c.first);
    // Settling in each round ties the client events to the row that caused them, including rows
    // that expect none.
    Settle();
    EXPECT_EQ(ClientEvents(), c.events);
  }
  TurnStart(0, "r", 0);  // Flag clear, request kind 0: A = 0, B = 1.
  Speech(SpeechProcessorEvent::CONVERSATION_TURN_STARTED, 1, "r", 0, 1, 1);  // Flag set, kind 1.
  Speech(SpeechProcessorEvent::CONVERSATION_TURN_STARTED, 2, "r", 0, 0, 7);
  Speech(SpeechProcessorEvent::CONVERSATION_TURN_STARTED, 3, "r", 0, 0, 9);
  Settle();
  // Request kinds 0 and 1 both come out as 1, 7 stays 7, and 9 falls back to 0.
  EXPECT_EQ(ClientEvents(), (std::vector<std::string>{"1 input 1", "1 input 1", "1 input 7",
                                                      "1 input 0"}));
  TurnEnd(4);
  Settle();
  EXPECT_EQ(tracer_->GetInteractionsJson(),
            "[{\"finished interaction\":1700000004,\"interaction start\":1700000003}]");
  const std::vector<std::string> calls = delegate_.Calls();
  // Each of the last three turn starts drops the turn before it, giving three discards for four
  // starts. The fourth turn is finished normally.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Discard"), 3);
}

// The data entry behind the start metric depends on flag and kind together: kind 6 gives 1 with
// the flag clear but 0 with it set. Kind 7 with a clear flag gives 2, kind 1 with a set flag gives
// 3, and the other rows give 0.
TEST_F(InteractionTracerTest, StartValues) {
  CreateTracer();
  const struct {
    int flag;
    int kind;
    int start_value;
  } cases[] = {{1, 1, 3}, {1, 6, 0}, {0, 0, 0}, {0, 5, 0}, {0, 6, 1}, {0, 7, 2}, {0, -1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.flag << "/" << c.kind);
    Speech(SpeechProcessorEvent::CONVERSATION_TURN_STARTED, 0, "r", 0, c.flag, c.kind);
    TurnEnd(1);
    Settle();
    const std::vector<std::string> calls = delegate_.Calls();
    auto hotword = std::find(calls.begin(), calls.end(),
                             "AddMetric Glint.Vocari.Conversation.HotwordMillis " + Ms(0));
    ASSERT_NE(hotword, calls.end());
    EXPECT_EQ(*(hotword + 1), "AddMetricData data " + std::to_string(c.start_value));
    std::lock_guard<std::mutex> hold(delegate_.lock);
    // Each round starts its turn at the same time, so without clearing, find would stop at the
    // first round's identical metric. The guard is taken after Calls has returned, because Calls
    // locks the same mutex.
    delegate_.calls.clear();
  }
}

// Repeated events leave the first stamp in place, so the intermediate time stays 0.5 and the final
// one 1. The "Recognized text" variable behaves differently and follows the newest text, ending as
// "hello there".
TEST_F(InteractionTracerTest, FirstStampWinsAndRecognizedText) {
  CreateTracer();
  TurnStart(0);
  Recognition(SpeechProcessorEvent::SPEECH_RECOGNITION, 0.5, "hel");
  Recognition(SpeechProcessorEvent::SPEECH_RECOGNITION, 0.75, "hello");
  Recognition(SpeechProcessorEvent::FINAL_SPEECH_RECOGNITION, 1, "hello");
  Recognition(SpeechProcessorEvent::FINAL_SPEECH_RECOGNITION, 2, "hello there");
  // Left without its end event, so the range is reported as a single time.
  Speech(SpeechProcessorEvent::TTS_RECEIVE_START, 2.5);
  TurnEnd(3, /*resolution=*/5);
  Settle();
  EXPECT_EQ(tracer_->GetInteractionsJson(),
            "[{\"finished interaction\":1700000003,\"interaction start\":1700000000,"
            "\"sonder final recognition\":1700000001,"
            "\"sonder last intermediate recognition\":1700000000.5,"
            "\"sonder tts receive\":1700000002.5}]");
  const std::vector<std::string> calls = delegate_.Calls();
  const auto final_metric =
      std::find(calls.begin(), calls.end(),
                "AddMetric Glint.Vocari.Conversation.SonderFinalRecognitionMillis " + Ms(1));
  ASSERT_NE(final_metric, calls.end());
  EXPECT_EQ(*(final_metric + 1), "AddMetricData data 5");  // "hello", the first final text.
  std::string variables;
  ASSERT_TRUE(metrics_.GetVariableValuesJson(&variables));
  EXPECT_EQ(variables, "{\"Recognized text\":\"hello there\"}");

  // A recognition equal to the last one neither stamps 9 nor sets the variable; outside
  // an interaction nothing changes either.
  Recognition(SpeechProcessorEvent::SPEECH_RECOGNITION, 3.5, "ignored");
  TurnStart(4);
  Recognition(SpeechProcessorEvent::SPEECH_RECOGNITION, 4.5, "hello there");
  TurnEnd(5);
  Settle();
  ASSERT_TRUE(metrics_.GetVariableValuesJson(&variables));
  EXPECT_EQ(variables, "{\"Recognized text\":\"hello there\"}");
  // The search starts at offset 150 to pass over the first interaction, whose own "last
  // intermediate" key begins at offset 113. A match beyond that would mean the repeated text was
  // stamped in the second interaction.
  EXPECT_EQ(tracer_->GetInteractionsJson().find("last intermediate", 150), std::string::npos);
}

// Resolutions 0 and 6 keep the response text and 5 leaves it empty. The row with 5 comes last on
// purpose of coverage: an "answer" kept by the previous turn must not survive into it.
TEST_F(InteractionTracerTest, ResponseTextRules) {
  CreateTracer();
  const struct {
    int resolution;
    std::string kept;
  } cases[] = {{0, "answer"}, {6, "answer"}, {5, ""}};
  for (const auto& c : cases) {
    TurnStart(0);
    Speech(SpeechProcessorEvent::VOCARI_OUTPUT_RECEIVED, 1, "answer");
    TurnEnd(2, c.resolution);
    Settle();
    EXPECT_EQ(tracer_->GetResponseText(), c.kept) << c.resolution;
  }
}

// Six turns start at 0, 10, 20 and so on, and the oldest report must be pushed out. Asking twice
// without new events must give the same string, and clearing must empty both lists.
TEST_F(InteractionTracerTest, LastFiveReportsCacheAndClear) {
  CreateTracer();
  for (int i = 0; i < 6; ++i) {
    TurnStart(10 * i);
    TurnEnd(10 * i + 1);
  }
  Settle();
  const std::string json = tracer_->GetInteractionsJson();
  // The closing brace belongs to the pattern: keys are sorted, so "interaction start" is the last
  // one in these short reports.
  EXPECT_EQ(json.find("\"interaction start\":1700000000}"), std::string::npos);  // Dropped.
  for (int i = 1; i < 6; ++i) {
    EXPECT_NE(json.find(base::StringPrintf("\"interaction start\":17000000%d0}", i)),
              std::string::npos)
        << i;
  }
  EXPECT_EQ(tracer_->GetInteractionsJson(), json);
  tracer_->ClearTraces();
  EXPECT_EQ(tracer_->GetInteractionsJson(), "[]");
  EXPECT_EQ(tracer_->GetUiEventsJson(), "[]");
}

// A turn start while another turn is open discards the open one's log without any metric and
// leaves no report of it. The event id sent before the first turn belongs to no interaction, so
// the finished turn logs that none was received.
TEST_F(InteractionTracerTest, SecondTurnStartDropsTheFirst) {
  CreateTracer();
  Speech(SpeechProcessorEvent::EVENT_ID, 0, "early");
  TurnStart(1, "first");
  Speech(SpeechProcessorEvent::RECOGNIZING_SPEECH, 1.5);
  TurnStart(2, "second");
  TurnEnd(3);
  Settle();
  EXPECT_EQ(tracer_->GetInteractionsJson(),
            "[{\"finished interaction\":1700000003,\"interaction start\":1700000002}]");
  const std::vector<std::string> calls = delegate_.Calls();
  ASSERT_GE(calls.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 7),
            (std::vector<std::string>{"CreateMetricsLog", "SetRequestId first", "SetSpeakerIndex 2",
                                      "Discard", "CreateMetricsLog", "SetRequestId second",
                                      "SetSpeakerIndex 2"}));
  EXPECT_TRUE(log_.Contains("Did not receive event id for this interaction!"));
  // Finds the bare line that RecordingLog writes for an empty id list, which shows that "early"
  // was not carried over.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "SetEventIds"), calls.end());
}

// A task that ends outside a turn is logged on its own with absolute times. One that ends inside a
// turn is logged at once under that turn's header, with times relative to its start, even though
// the turn is still open. In the JSON both are separate entries with absolute times.
TEST_F(InteractionTracerTest, Tasks) {
  CreateTracer();
  TimeEvent(0, "a.b", 1);
  TimeEvent(4, "a.b", 2);  // The first start wins.
  TimeEvent(1, "a.b", 3);
  TimeEvent(2, "a.b", 4);  // No longer open: ignored.
  Audio(0, 5);
  TurnStart(6);
  Audio(1, 7);
  Settle();
  const std::vector<std::string> texts = LogLines("\n  Task ");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0],
            "\n  Task ALARM-a.b:\n    started: 1700000001.0000\n    finished: 1700000003.0000"
            "\n    duration: 2.00000000");
  // The task began at 5 and the turn at 6, so its start offset is 5 - 6 = -1 and its end is 7 - 6
  // = 1. The task may begin before the interaction it is reported under.
  EXPECT_EQ(LogLines("Interaction Start: 1700000006.0000\n  Task TestAudioStreamingTask:"),
            std::vector<std::string>{"Interaction Start: 1700000006.0000"
                                     "\n  Task TestAudioStreamingTask:"
                                     "\n    started: -1.0000\n    finished: 1.0000"
                                     "\n    duration: 2.00000000"});
  EXPECT_EQ(tracer_->GetInteractionsJson(),
            "[{\"Task ALARM-a\":{\"b\":{\"duration\":2,\"finished\":1700000003,"
            "\"started\":1700000001}}},"
            "{\"Task TestAudioStreamingTask\":{\"duration\":2,\"finished\":1700000007,"
            "\"started\":1700000005}}]");
}

// Only the first display event in the turn sets the time, but each counted one adds the hash of
// its text as data, an empty text included. An event outside a turn is just logged.
TEST_F(InteractionTracerTest, DisplayEvents) {
  CreateTracer();
  Display(0.5, "outside");
  TurnStart(1);
  Display(2, "abc");
  Display(3, "");
  Display(3.5, "not counted", 1);
  TurnEnd(4);
  Settle();
  EXPECT_EQ(log_.CountContaining("Received ui event outside the interaction"), 1);
  EXPECT_NE(tracer_->GetInteractionsJson().find("\"ui events\":1700000002}"), std::string::npos);
  const std::vector<std::string> calls = delegate_.Calls();
  auto ui = std::find(calls.begin(), calls.end(),
                      "AddMetric Glint.Vocari.Conversation.UiClientOpMillis " + Ms(2));
  ASSERT_NE(ui, calls.end());
  // Both data entries are read through this iterator, so the list must reach at least two places
  // past the metric.
  ASSERT_LT(ui + 2, calls.end());
  // Metric data is a signed 64-bit number, so the unsigned hash is cast before printing and
  // appears as a negative decimal.
  EXPECT_EQ(*(ui + 1), "AddMetricData data " +
                           std::to_string(static_cast<int64_t>(0x900150983cd24fb0ull)));
  EXPECT_EQ(*(ui + 2), "AddMetricData data " +
                           std::to_string(static_cast<int64_t>(0xd41d8cd98f00b204ull)));
}

// Six actions go in and the last five stay, so "first" drops out. A payload that does not parse
// still takes a slot, with null as its JSON.
TEST_F(InteractionTracerTest, UiEvents) {
  CreateTracer();
  DeviceAction("first", "{\"x\":1}");
  for (int i = 0; i < 3; ++i) DeviceAction("filler", "[]");
  DeviceAction("invalid", "{not json");
  // Brackets are balanced, so the text is well formed; 150 nested levels are still refused and
  // give null.
  DeviceAction("deep", std::string(150, '[') + std::string(150, ']'));
  Settle();
  EXPECT_EQ(tracer_->GetUiEventsJson(),
            "[{\"item\":\"filler\",\"json\":[]},{\"item\":\"filler\",\"json\":[]},"
            "{\"item\":\"filler\",\"json\":[]},{\"item\":\"invalid\",\"json\":null},"
            "{\"item\":\"deep\",\"json\":null}]");
}

// Destruction while another thread keeps publishing turns and a metrics log is open:
// every log ends exactly once (a second end would be a use after free of the
// self-deleting log), and nothing runs on the freed tracer.
TEST_F(InteractionTracerTest, DestructionWhilePublishing) {
  CreateTracer();
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    for (int i = 0; !stop; ++i) {
      TurnStart(i);
      Speech(SpeechProcessorEvent::EVENT_ID, i + 0.5, "e");
      // Odd turns finish and upload their log, while even ones are left open for the next start to
      // discard. Both ways of ending a log therefore occur during the run.
      if (i % 2) TurnEnd(i + 0.75);
    }
  });
  // The limit keeps the test from hanging if too few logs are ever created. Normally the loop ends
  // as soon as 20 exist.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      // The inner scope releases the lock before the sleep; holding it would block
      // CreateMetricsLog and stall the progress being waited for.
      std::lock_guard<std::mutex> hold(delegate_.lock);
      if (delegate_.created >= 20) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Comes before stop is set, so the publisher is still running during and after the destruction.
  tracer_.reset();
  stop = true;
  // Joined before the counts are read and before the fixture destroys the publishers the thread
  // uses.
  publisher.join();
  const std::vector<std::string> calls = delegate_.Calls();
  const auto created = std::count(calls.begin(), calls.end(), "CreateMetricsLog");
  const auto ended = std::count(calls.begin(), calls.end(), "Discard") +
                     std::count(calls.begin(), calls.end(), "Upload true");
  // Without this check, the equality below would also hold if no log had been created at all.
  EXPECT_GT(created, 0);
  EXPECT_EQ(created, ended);
}

}  // namespace
}  // namespace vocari_client
