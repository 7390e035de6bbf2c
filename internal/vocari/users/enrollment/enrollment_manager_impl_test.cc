/*
 * Drives the enrollment manager through its states against a scripted speech service, a fake user
 * info manager and a recording runtime, and checks statuses, exchanges, telemetry and teardown.
 * Most tests share one fixture on mock time: MakeManager builds the manager, Pump alternates
 * between running due tasks and answering newly opened exchanges, and Speak feeds one utterance to
 * the detector and pumps again. Replies come from per-service functions that get a zero-based
 * exchange number, so a test can answer the cloud check and the later poll differently. What
 * happened collects in fixture vectors, which tests that build several managers must clear
 * themselves. Two tests use a real thread instead, to cover Shutdown across sequences.
 */
#include "internal/vocari/users/enrollment/enrollment_manager_impl.h"

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/synchronization/waitable_event.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "base/threading/thread.h"
#include "base/timer/timer.h"
#include "internal/sonderclient/proto/device_info.pb.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/proto/update_settings_ui.pb.h"
#include "internal/sonderclient/testing/response_builders.h"
#include "internal/sonderclient/testing/scripted_transport.h"
#include "internal/vocari/users/enrollment/enrollment_sonder_client_factory.h"
#include "internal/vocari/users/enrollment/enrollment_utterance_detector_impl.h"
#include "internal/vocari/users/testing/enrollment_test_support.h"
#include "internal/vocari/users/user_info_manager.h"
#include "speech/audio/base/audio_buffer.h"

namespace vocari_client {
namespace {

namespace sonder = speech::sonder;
using speech::audio::AudioBuffer;
using speech::audio::BufferFormat;
using speech::audio::SampleFormat;
using vocari::test::ScriptedTransport;
using Replies = std::vector<sonder::SonderResponse>;

// Makes mono 16-bit audio at 16 kHz, which is 16 frames per millisecond: 250 ms gives 4000 frames
// and 600 ms gives 9600. Interleaved data has a single plane, so the address of one data pointer
// serves as the channel array.
std::unique_ptr<AudioBuffer> Buffer(int duration_ms) {
  const int frames = 16 * duration_ms;
  std::vector<int16_t> samples(static_cast<size_t>(frames), 9);
  const void* data = samples.data();
  return AudioBuffer::CreateFromChannelData(BufferFormat(SampleFormat::InterleavedInt16, 1, 16000),
                                            frames, &data, 0);
}

sonder::SonderResponse Done() {
  return vocari::test::StatusResponse(sonder::SONDER_STATUS_DONE_SUCCESS);
}

// A reply listing |count| samples of |age| with the speaker-id setting |enabled|.
Replies CloudReply(int count, bool enabled, int64_t age = 1000) {
  // The setting travels in the debug info, so has_debug_info is set even for a reply with no
  // samples. The closing Done() ends the exchange as a success; without it the reply would leave
  // the exchange open.
  vocari::test::EnrollmentReplySpec contents;
  for (int i = 0; i < count; ++i) contents.samples.push_back({"utt-" + std::to_string(i), "", age});
  contents.has_debug_info = true;
  contents.debug_speaker_id_enabled = enabled;
  return {vocari::test::EnrollmentFetchResponse(contents), Done()};
}

// Stands in for the fetch and training step. It runs |done| inside CheckAndFetchData, so the
// manager gets its completion before its own call has returned.
class FakeUserInfoManager : public UserInfoManager {
 public:
  void CheckAndFetchData(const std::string& user_id, const std::string& fetch_key,
                         DoneCallback done) override {
    // User id and fetch key are joined with a bar, so one string comparison checks both.
    calls.push_back(user_id + "|" + fetch_key);
    if (done) std::move(done).Run(status, false);
  }
  // Read at the time of the call, so a test can set it any time before FETCH. Non-zero makes the
  // enrollment fail.
  int32_t status = 0;
  std::vector<std::string> calls;
};

// One answered exchange, with the requests that had been sent when Pump replied; requests sent
// after that are not recorded.
struct Exchange {
  std::string service;
  std::vector<sonder::SonderRequest> requests;
};

class EnrollmentManagerTest : public testing::Test {
 protected:
  EnrollmentManagerTest() {
    config_.sonder_grpc_server_uri = "speech.test:443";
    config_.device_id = "device-7";
    // The detector's timer runs on the mock clock, so FastForwardBy can trigger its timeout
    // without real waiting. One detector serves each manager a test creates through MakeManager.
    detector_ = base::MakeRefCounted<EnrollmentUtteranceDetectorImpl>(
        env_.GetMainThreadTaskRunner(), std::make_unique<base::OneShotTimer>(env_.GetMockTickClock()));
    // The service, unless a test says otherwise: four samples of the user in the
    // cloud (any age), speaker id on, and every other exchange a success.
    fetcher_reply_ = [](int nth, const sonder::SonderRequest&) { return CloudReply(4, true); };
    upload_reply_ = [](int nth) { return Replies{Done()}; };
    settings_reply_ = [](int nth) { return Replies{vocari::test::SettingsUpdateResponse(true), Done()}; };
  }

  // Builds a manager with a fresh transport factory. counts_, exchanges_ and statuses_ are kept,
  // so a test that creates several managers has to clear them, or the |nth| given to the reply
  // functions continues from the previous manager.
  std::unique_ptr<EnrollmentManager> MakeManager(bool skip_cloud_utterances = false) {
    auto transports = std::make_unique<vocari::test::ScriptedTransportFactory>();
    // Ownership moves on through the client factory to the manager, so this pointer is for use
    // only while that manager exists. Pump must not run after the manager is reset.
    transports_ = transports.get();
    // answered_ holds indexes into the transport list, which starts over with the new factory. Old
    // indexes would make Pump skip the new manager's first exchanges.
    answered_.clear();
    auto factory = std::make_unique<EnrollmentSonderClientFactory>(
        env_.GetMainThreadTaskRunner(), std::move(transports), config_, "user-token",
        env_.GetMockTickClock());
    SpeakerIdEnrollmentConfig config;
    config.user_id = "user-1";
    config.skip_cloud_utterances = skip_cloud_utterances;
    return EnrollmentManagerFactory().Create(
        env_.GetMainThreadTaskRunner(), std::move(factory), detector_, &user_info_, &runtime_,
        config,
        base::BindRepeating(
            [](std::vector<SpeakerIdEnrollmentStatus>* out, const SpeakerIdEnrollmentStatus& s) {
              // Stores each status in arrival order. The pointer to statuses_ stays valid because
              // the fixture outlives the managers its tests hold as locals.
              out->push_back(s);
            },
            &statuses_));
  }

  // Runs what is due and answers every exchange that opened, until nothing moves.
  void Pump() {
    // An answer may lead to another exchange, so rounds repeat until one answers nothing. The
    // limit of 100 keeps a manager that opens exchanges endlessly from hanging the test.
    for (int round = 0; round < 100; ++round) {
      env_.RunUntilIdle();
      bool answered = false;
      // Works on a copy, since a reply may open a new exchange and grow the factory's list during
      // the loop. Such an exchange is picked up in the next round.
      const std::vector<ScriptedTransport*> created = transports_->created();
      for (size_t i = 0; i < created.size(); ++i) {
        ScriptedTransport* t = created[i];
        // Skips null entries, exchanges already handled, and transports on which nothing has been
        // sent yet; the last kind is looked at again in a later round.
        if (!t || answered_.count(i) || t->sent().empty()) continue;
        // Marked before the reply is chosen, so an exchange whose reply function returns an empty
        // list counts as handled and stays open. Tests use this for a service that does not
        // answer.
        answered_.insert(i);
        answered = true;
        Exchange exchange;
        exchange.service = t->sent()[0].request.service();
        for (const auto& s : t->sent()) exchange.requests.push_back(s.request);
        // Numbers exchanges per service from zero: the first enrollment-fetcher exchange gets 0
        // and the second gets 1, whatever other services were used in between.
        const int nth = counts_[exchange.service]++;
        exchanges_.push_back(exchange);
        Replies replies;
        if (exchange.service == "enrollment-fetcher") {
          replies = fetcher_reply_(nth, exchange.requests[0]);
        } else if (exchange.service == "audio-logging") {
          replies = upload_reply_(nth);
        } else if (exchange.service == "vocari-settings") {
          replies = settings_reply_(nth);
        } else {
          // Services without a reply function of their own, such as the arbiter, simply succeed.
          replies = {Done()};
        }
        for (const auto& reply : replies) t->Respond(reply);
      }
      if (!answered) {
        env_.RunUntilIdle();
        return;
      }
    }
  }

  // One utterance: a hotword buffer and a 250 ms recognition buffer.
  void Speak() {
    // The hotword goes in first as the preamble, then the recognition audio. The final Pump
    // carries the manager past PROCESS, into LISTEN for the next utterance or, after the fourth,
    // into UPLOAD and whatever follows.
    std::unique_ptr<AudioBuffer> hotword = Buffer(600);
    detector_->OnAudioBuffer(&hotword);
    std::unique_ptr<AudioBuffer> audio = Buffer(250);
    detector_->HandleAsrAudioData(&audio);
    Pump();
  }

  // Turns the recorded statuses into names, so a failed comparison shows the path taken instead of
  // numbers.
  std::vector<std::string> StateNames() const {
    std::vector<std::string> names;
    for (const auto& s : statuses_) names.push_back(EnrollmentManagerImpl::StateName(s.state));
    return names;
  }
  std::vector<std::string> Services() const {
    std::vector<std::string> out;
    for (const auto& e : exchanges_) out.push_back(e.service);
    return out;
  }
  // Uses find because operator[] cannot be used on a const map; a service that was not contacted
  // counts as 0.
  int Count(const std::string& service) const {
    auto it = counts_.find(service);
    return it == counts_.end() ? 0 : it->second;
  }
  // Collects the speaker-id value written by each settings exchange, in order. {true, false} means
  // the setting was switched on and later switched back.
  std::vector<bool> SettingsValues() const {
    std::vector<bool> out;
    for (const auto& e : exchanges_) {
      if (e.service != "vocari-settings") continue;
      // Index 1 is the update itself, which follows the opening request at index 0. Both must have
      // been sent before Pump records the exchange.
      out.push_back(e.requests[1]
                        .GetExtension(vocari::ui::update_settings_ui_request)
                        .update()
                        .field_6()
                        .field_1(0)
                        .field_2()
                        .field_7());
    }
    return out;
  }

  // Declared first and therefore destroyed last, so the task runner and mock clock outlive the
  // detector and its timer.
  base::test::TaskEnvironment env_{base::test::TaskEnvironment::TimeSource::MOCK_TIME};
  test::EnrollmentTestRuntime runtime_;
  InternalConfig config_;
  base::scoped_refptr<EnrollmentUtteranceDetectorImpl> detector_;
  FakeUserInfoManager user_info_;
  vocari::test::ScriptedTransportFactory* transports_ = nullptr;
  std::set<size_t> answered_;
  // Answered exchanges per service; also the source of the |nth| argument of the reply functions.
  std::map<std::string, int> counts_;
  std::vector<Exchange> exchanges_;
  std::vector<SpeakerIdEnrollmentStatus> statuses_;
  std::function<Replies(int, const sonder::SonderRequest&)> fetcher_reply_;
  std::function<Replies(int)> upload_reply_;
  std::function<Replies(int)> settings_reply_;
};

// Follows one full recording pass and compares every field of every status.
TEST_F(EnrollmentManagerTest, StatusesOfARecordingPass) {
  int fetches = 0;
  fetcher_reply_ = [&fetches](int nth, const sonder::SonderRequest&) {
    ++fetches;
    // The cloud check finds nothing; the fresh-utterance poll finds the four new ones.
    return nth == 0 ? CloudReply(0, true) : CloudReply(4, true, 20);
  };
  auto manager = MakeManager();
  manager->Start();
  Pump();
  for (int i = 0; i < 4; ++i) Speak();
  // Each row is state, error code, total utterances, recorded utterances, reserved. Totals and
  // counts are -1 outside LISTEN and PROCESS. PROCESS still reports the count from before its
  // utterance: the first one gives {3, 0, 4, 0, 0}, and only the next LISTEN shows 1.
  const std::vector<std::vector<int32_t>> expected = {
      {1, 0, -1, -1, 0}, {2, 0, 4, 0, 0}, {3, 0, 4, 0, 0}, {2, 0, 4, 1, 0},
      {3, 0, 4, 1, 0},   {2, 0, 4, 2, 0}, {3, 0, 4, 2, 0}, {2, 0, 4, 3, 0},
      {3, 0, 4, 3, 0},   {4, 0, -1, -1, 0}, {5, 0, -1, -1, 0}, {6, 0, -1, -1, 0}};
  std::vector<std::vector<int32_t>> got;
  for (const auto& s : statuses_) {
    got.push_back({s.state, s.error_code, s.total_utterances, s.recorded_utterances, s.reserved});
  }
  EXPECT_EQ(got, expected);
  // Exactly two fetches: the cloud check and one poll, which succeeds at its first attempt.
  EXPECT_EQ(fetches, 2);
  EXPECT_EQ(Count("audio-logging"), 4);
  EXPECT_EQ(Count("arbiter"), 4);
  EXPECT_EQ(user_info_.calls, std::vector<std::string>{"user-1|"});
  // The poll for fresh utterances comes after the uploads and before the enrollment.
  const std::vector<std::string> services = Services();
  ASSERT_FALSE(services.empty());
  EXPECT_EQ(services.back(), "enrollment-fetcher");
}

// Runs the manager through a table of success and failure paths, comparing the states, the number
// of exchanges per service, the settings written and the calls to the user info manager.
TEST_F(EnrollmentManagerTest, Paths) {
  struct Case {
    const char* name;
    bool skip_cloud;
    std::function<Replies(int, const sonder::SonderRequest&)> fetcher;
    std::function<Replies(int)> upload;
    // Becomes the status the fake user info manager reports; 0 is success.
    int32_t enroll_status;
    int utterances;           // Spoken after the start.
    bool wait_for_timeout;
    std::vector<std::string> states;
    // The full set of expected exchanges; contact with a service missing here fails the case, even
    // if the states match.
    std::map<std::string, int> exchanges;
    std::vector<bool> settings;
    int enroll_calls;
  };
  const auto cloud4 = [](int, const sonder::SonderRequest&) { return CloudReply(4, true); };
  // The device-id check says off; the one without the device id finds enough.
  const auto off_then_enough = [](int nth, const sonder::SonderRequest& header) {
    // The two checks are told apart by the device id in the request header. The first must carry
    // one and the second must not.
    const bool with_device = !header.GetExtension(sonder::device_info).identifier_string().empty();
    EXPECT_EQ(with_device, nth == 0);
    // No samples and the setting off lead to the second check. Its 5 samples meet the required 4,
    // so nothing is recorded, but the setting still has to be switched on.
    return nth == 0 ? CloudReply(0, false) : CloudReply(5, false);
  };
  // The first reply holds 6 samples, more than the required 4, so only the skip flag can explain
  // that the manager goes on to record.
  const auto record = [](int nth, const sonder::SonderRequest&) {
    return nth == 0 ? CloudReply(6, true) : CloudReply(4, true, 300);
  };
  // The poll returns 3 samples where 4 are required, which ends the run in FETCH. Cases that fail
  // before the poll use only the first reply.
  const auto few_fresh = [](int nth, const sonder::SonderRequest&) {
    return nth == 0 ? CloudReply(0, true) : CloudReply(3, true, 10);
  };
  const auto ok = [](int) { return Replies{Done()}; };
  // Shows that a single failed upload is enough: the manager must reach FAILURE although three
  // uploads are still open, and must not start the poll.
  const auto second_fails = [](int nth) {
    // The second upload fails; the others never answer.
    return nth == 1 ? Replies{vocari::test::StatusResponse(sonder::SONDER_STATUS_DONE_ERROR, 404)}
                    : Replies{};
  };
  // The common start of the recording cases: the check, four LISTEN and PROCESS pairs, then
  // UPLOAD.
  const std::vector<std::string> recording = {"CHECK",  "LISTEN",  "PROCESS", "LISTEN",
                                              "PROCESS", "LISTEN", "PROCESS", "LISTEN",
                                              "PROCESS", "UPLOAD"};
  // Takes |a| by value, so appending the ending leaves |recording| unchanged for the other cases.
  auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Compare the settings columns. After a successful run the setting stays on ({true}); after a
  // failed enrollment the manager undoes its own change ({true, false}). When the setting was on
  // from the start, a failure writes nothing.
  const std::vector<Case> cases = {
      {"cloud holds enough", false, cloud4, ok, 0, 0, false, {"CHECK", "FETCH", "DONE"},
       {{"enrollment-fetcher", 1}}, {}, 1},
      {"setting off: second check decides", false, off_then_enough, ok, 0, 0, false,
       {"CHECK", "FETCH", "DONE"}, {{"enrollment-fetcher", 2}, {"vocari-settings", 1}}, {true}, 1},
      {"skip cloud utterances", true, record, ok, 0, 4, false, with(recording, {"FETCH", "DONE"}),
       {{"enrollment-fetcher", 2}, {"audio-logging", 4}, {"arbiter", 4}}, {}, 1},
      {"too few fresh utterances", false, few_fresh, ok, 0, 4, false,
       with(recording, {"FETCH", "FAILURE"}),
       {{"enrollment-fetcher", 2}, {"audio-logging", 4}, {"arbiter", 4}}, {}, 0},
      {"one upload fails", false, few_fresh, second_fails, 0, 4, false,
       with(recording, {"FAILURE"}),
       {{"enrollment-fetcher", 1}, {"audio-logging", 4}, {"arbiter", 4}}, {}, 0},
      {"setting switched on, then enrollment fails", false, off_then_enough, ok, 3, 0, false,
       {"CHECK", "FETCH", "FAILURE"}, {{"enrollment-fetcher", 2}, {"vocari-settings", 2}},
       {true, false}, 1},
      {"enrollment error", false, cloud4, ok, 2, 0, false, {"CHECK", "FETCH", "FAILURE"},
       {{"enrollment-fetcher", 1}}, {}, 1},
      {"detector timeout", false, few_fresh, ok, 0, 0, true, {"CHECK", "LISTEN", "FAILURE"},
       {{"enrollment-fetcher", 1}}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by all cases, so each one starts from empty records. Clearing counts_
    // also matters for the replies: |nth| must be 0 again for the cloud check.
    statuses_.clear();
    exchanges_.clear();
    counts_.clear();
    user_info_.calls.clear();
    user_info_.status = c.enroll_status;
    fetcher_reply_ = c.fetcher;
    upload_reply_ = c.upload;
    auto manager = MakeManager(c.skip_cloud);
    manager->Start();
    Pump();
    for (int i = 0; i < c.utterances; ++i) Speak();
    if (c.wait_for_timeout) {
      // Lets the detector's listening time run out with no utterance spoken, which reaches the
      // manager as a detector error.
      env_.FastForwardBy(base::Seconds(60));
      Pump();
    }
    // Every client freed by the manager is deleted by now (the ASan build checks
    // that no client ran on freed memory).
    env_.RunUntilIdle();
    EXPECT_EQ(StateNames(), c.states);
    std::map<std::string, int> expected = c.exchanges;
    // Makes a missing arbiter entry and a count of 0 compare equal; other services must match the
    // table as written.
    if (!expected.count("arbiter")) expected["arbiter"] = 0;
    std::map<std::string, int> got = counts_;
    if (!got.count("arbiter")) got["arbiter"] = 0;
    EXPECT_EQ(got, expected);
    EXPECT_EQ(SettingsValues(), c.settings);
    EXPECT_EQ(static_cast<int>(user_info_.calls.size()), c.enroll_calls);
    // Ends the case completely before the next one. Moving the clock on after the reset runs
    // leftover timers and delayed tasks now, so they cannot add to the next case's records.
    manager->Shutdown();
    manager.reset();
    env_.FastForwardBy(base::Minutes(5));
  }
}

// Checks that each status has one matching Glint event and one matching client log, in the same
// order, on a run that ends in FAILURE.
TEST_F(EnrollmentManagerTest, Telemetry) {
  fetcher_reply_ = [](int nth, const sonder::SonderRequest&) {
    return nth == 0 ? CloudReply(0, true) : CloudReply(4, true, 20);
  };
  // Makes the enrollment fail after a complete recording, so a single run covers both the
  // recording states and FAILURE.
  user_info_.status = 3;
  auto manager = MakeManager();
  manager->Start();
  Pump();
  for (int i = 0; i < 4; ++i) Speak();
  const std::vector<std::string> expected_names = {
      "CHECK", "LISTEN", "PROCESS", "LISTEN", "PROCESS", "LISTEN", "PROCESS",
      "LISTEN", "PROCESS", "UPLOAD", "FETCH", "FAILURE"};
  ASSERT_EQ(StateNames(), expected_names);
  const auto events = runtime_.glint().events();
  ASSERT_EQ(events.size(), expected_names.size());
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].name, "Glint.Vocari.SpeakerIdEnrollment." + expected_names[i]);
    // Only the FAILURE event carries a value. That value is 0 here, not the 3 returned by the user
    // info manager.
    EXPECT_EQ(events[i].has_value, expected_names[i] == "FAILURE");
    EXPECT_EQ(events[i].value, 0);
  }
  // Keeps only logs with the enrollment extension, so other client logs do not disturb the pairing
  // with statuses_ by index.
  std::vector<test::ClientLog> logs;
  for (const test::ClientLog& log : runtime_.client_logs()) {
    if (log.extension.has_field_8()) logs.push_back(log);
  }
  ASSERT_EQ(logs.size(), expected_names.size());
  for (size_t i = 0; i < logs.size(); ++i) {
    EXPECT_EQ(logs[i].event_type, 14);
    EXPECT_EQ(logs[i].extension.field_8().field_1(), "");
    EXPECT_EQ(logs[i].extension.field_8().field_2(), statuses_[i].state);
    EXPECT_EQ(logs[i].extension.field_8().field_3(), 0);
    // The recorded count is logged exactly as in the status, including the -1 of states outside
    // LISTEN and PROCESS.
    EXPECT_EQ(logs[i].extension.field_8().field_4(), statuses_[i].recorded_utterances);
  }

  // Nothing is reported for a transition whose manager is gone.
  runtime_.glint().Clear();
  runtime_.ClearClientLogs();
  // The first manager still exists but has already reached FAILURE, so an event seen from here on
  // would come from the second.
  auto second = MakeManager();
  second->Start();
  // Destroyed before the task loop runs again, so whatever Start posted finds its manager gone and
  // must do nothing.
  second.reset();
  env_.FastForwardBy(base::Minutes(1));
  EXPECT_TRUE(runtime_.glint().events().empty());
  EXPECT_TRUE(runtime_.client_logs().empty());
}

// Counts the shutdown log line: one for the call before Start and two for the calls after it, 3 in
// all. Start after an early Shutdown is run too, without a check on its result.
TEST_F(EnrollmentManagerTest, ShutdownTwiceOrBeforeStartOnlyLogs) {
  base::test::ScopedLogCapture log(false);
  auto manager = MakeManager();
  manager->Shutdown();
  EXPECT_EQ(log.CountContaining("EnrollmentManagerImpl shutting down ..."), 1);
  manager->Start();
  Pump();
  manager->Shutdown();
  manager->Shutdown();
  EXPECT_EQ(log.CountContaining("EnrollmentManagerImpl shutting down ..."), 3);
  manager.reset();
  // The destructor does not shut down a second time.
  EXPECT_EQ(log.CountContaining("EnrollmentManagerImpl shutting down ..."), 3);
}

// Destroys the manager without Shutdown in several states and checks that no Glint event follows.
// PROCESS is not in the table because Speak pumps past it.
TEST_F(EnrollmentManagerTest, DestroyedInEachStateRunsNothingLater) {
  struct Case {
    const char* name;
    // -1 leaves the cloud check unanswered, which holds the manager in CHECK; 0 or more answers it
    // and then speaks that many utterances.
    int utterances;
    std::function<Replies(int)> upload;
    std::string state;
  };
  // Leaves the uploads open, which holds the manager in UPLOAD. With |ok| the same four utterances
  // carry it on to FETCH, where the unanswered poll holds it.
  const auto never = [](int) { return Replies{}; };
  const auto ok = [](int) { return Replies{Done()}; };
  const std::vector<Case> cases = {
      {"check", -1, ok, "CHECK"},   {"listen", 0, ok, "LISTEN"}, {"listen, half way", 2, ok, "LISTEN"},
      {"upload", 4, never, "UPLOAD"}, {"fetch", 4, ok, "FETCH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statuses_.clear();
    counts_.clear();
    fetcher_reply_ = [](int nth, const sonder::SonderRequest&) {
      // The poll for fresh utterances never answers.
      return nth == 0 ? CloudReply(0, true) : Replies{};
    };
    upload_reply_ = c.upload;
    auto manager = MakeManager();
    manager->Start();
    if (c.utterances >= 0) {
      Pump();
    } else {
      env_.RunUntilIdle();  // The check stays unanswered.
    }
    for (int i = 0; i < c.utterances; ++i) Speak();
    // An assertion, not an expectation, because back() on an empty vector on the next line would
    // be undefined.
    ASSERT_FALSE(statuses_.empty());
    EXPECT_EQ(StateNames().back(), c.state);
    // Drops the events of the normal run, so anything found after the reset must come from work
    // that outlived the manager.
    runtime_.glint().Clear();
    manager.reset();
    env_.FastForwardBy(base::Minutes(5));
    EXPECT_TRUE(runtime_.glint().events().empty());
  }
}

// Calls Shutdown from the test thread while the manager lives on another one with an exchange
// open, and checks that the work is finished when the call returns.
TEST_F(EnrollmentManagerTest, ShutdownFromAnotherThreadWaitsForTheWork) {
  base::Thread thread("EnrollmentTest");
  ASSERT_TRUE(thread.Start());
  auto transports = std::make_unique<vocari::test::ScriptedTransportFactory>();
  // Kept to look at the transports later. The factory itself moves to the manager and goes away
  // with it.
  vocari::test::ScriptedTransportFactory* transports_raw = transports.get();
  std::unique_ptr<EnrollmentManager> manager;
  base::WaitableEvent started;
  // The manager and its clients live on the thread; the cloud check there stays
  // open (nobody answers it).
  thread.task_runner()->PostTask(
      FROM_HERE, base::BindOnce(
                     [](base::Thread* thread, std::unique_ptr<vocari::test::ScriptedTransportFactory> t,
                        const InternalConfig& config, FakeUserInfoManager* user_info,
                        LibvocariRuntime* runtime, std::unique_ptr<EnrollmentManager>* out,
                        base::WaitableEvent* started) {
                       auto detector = base::MakeRefCounted<EnrollmentUtteranceDetectorImpl>(
                           thread->task_runner());
                       auto factory = std::make_unique<EnrollmentSonderClientFactory>(
                           thread->task_runner(), std::move(t), config, "user-token");
                       *out = EnrollmentManagerFactory().Create(
                           thread->task_runner(), std::move(factory), detector, user_info, runtime,
                           SpeakerIdEnrollmentConfig(),
                           base::BindRepeating([](const SpeakerIdEnrollmentStatus&) {}));
                       (*out)->Start();
                       // Signaled last, after |out| is written and Start was called, so the test
                       // thread reads |manager| only once it is set.
                       started->Signal();
                     },
                     &thread, std::move(transports), config_, &user_info_, &runtime_, &manager,
                     &started));
  ASSERT_TRUE(started.TimedWait(base::Seconds(10)));
  // Wait until the check's exchange is open on the thread.
  base::WaitableEvent opened;
  // Start may leave the check to a later task, so its exchange need not be open yet. Looks for it
  // up to 1000 times, waiting at most 10 ms each time, about 10 seconds in all.
  for (int i = 0; i < 1000 && !opened.IsSignaled(); ++i) {
    thread.task_runner()->PostTask(
        FROM_HERE, base::BindOnce(
                       [](vocari::test::ScriptedTransportFactory* t, base::WaitableEvent* opened) {
                         // The transport is looked up on the manager's thread, where it is
                         // created, and not from the test thread.
                         if (t->last()) opened->Signal();
                       },
                       transports_raw, &opened));
    // Returns early once the event is signaled. The event stays signaled after the wait, which the
    // loop condition and the assertion below rely on.
    opened.TimedWait(base::Milliseconds(10));
  }
  ASSERT_TRUE(opened.IsSignaled());

  // Blocks until the shutdown work has run on the manager's thread. That wait is what allows the
  // next check to read the transport list directly from the test thread.
  manager->Shutdown();
  // The shutdown work ran before Shutdown returned: the check's client is gone.
  EXPECT_EQ(transports_raw->last(), nullptr);

  base::WaitableEvent destroyed;
  // The manager is destroyed on the sequence it lives on, as its weak pointers require. Waiting
  // for |destroyed| keeps |manager| and the event on this stack alive until the task is done with
  // them.
  thread.task_runner()->PostTask(
      FROM_HERE, base::BindOnce(
                     [](std::unique_ptr<EnrollmentManager>* m, base::WaitableEvent* done) {
                       m->reset();
                       done->Signal();
                     },
                     &manager, &destroyed));
  ASSERT_TRUE(destroyed.TimedWait(base::Seconds(10)));
  thread.Stop();
  // With the thread stopped, Shutdown can no longer reach it and returns.
}

// Passes by returning: the runner's thread has stopped, so a Shutdown that waited for work posted
// there would hang. No expectation is needed.
TEST_F(EnrollmentManagerTest, ShutdownReturnsWhenItsSequenceIsGone) {
  base::Thread thread("EnrollmentGone");
  ASSERT_TRUE(thread.Start());
  // Taken before Stop, while the thread still has its runner; the reference keeps the runner
  // usable as an argument afterwards.
  auto runner = thread.task_runner();
  thread.Stop();
  auto factory = std::make_unique<EnrollmentSonderClientFactory>(
      runner, std::make_unique<vocari::test::ScriptedTransportFactory>(), config_, "user-token");
  auto manager = EnrollmentManagerFactory().Create(
      runner, std::move(factory), detector_, &user_info_, &runtime_, SpeakerIdEnrollmentConfig(),
      base::BindRepeating([](const SpeakerIdEnrollmentStatus&) {}));
  manager->Shutdown();
}

// Passes one null argument at a time to Create and expects the process to die with a message
// naming the matching member.
TEST(EnrollmentManagerDeathTest, EveryArgumentIsRequired) {
  // The threadsafe style runs each death test in a freshly started process instead of continuing
  // from a fork, which matters when the task environment may have threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  base::test::TaskEnvironment env;
  test::EnrollmentTestRuntime runtime;
  FakeUserInfoManager user_info;
  auto runner = env.GetMainThreadTaskRunner();
  // A function rather than one shared object, because Create takes ownership of the factory and
  // each call needs its own.
  auto make_factory = [runner] {
    return std::make_unique<EnrollmentSonderClientFactory>(
        runner, std::make_unique<vocari::test::ScriptedTransportFactory>(), InternalConfig(), "");
  };
  auto detector = base::MakeRefCounted<EnrollmentUtteranceDetectorImpl>(runner);
  auto status = base::BindRepeating([](const SpeakerIdEnrollmentStatus&) {});
  EXPECT_DEATH(EnrollmentManagerFactory().Create(nullptr, make_factory(), detector, &user_info,
                                                 &runtime, {}, status),
               "task_runner_");
  EXPECT_DEATH(EnrollmentManagerFactory().Create(runner, nullptr, detector, &user_info, &runtime,
                                                 {}, status),
               "sonderclient_factory_");
  EXPECT_DEATH(EnrollmentManagerFactory().Create(runner, make_factory(), nullptr, &user_info,
                                                 &runtime, {}, status),
               "utterance_detector_");
  EXPECT_DEATH(EnrollmentManagerFactory().Create(runner, make_factory(), detector, nullptr,
                                                 &runtime, {}, status),
               "user_info_manager_");
  EXPECT_DEATH(EnrollmentManagerFactory().Create(runner, make_factory(), detector, &user_info,
                                                 nullptr, {}, status),
               "vocari_runtime_");
  // The expected text is a regular expression, so the parentheses of the condition are escaped to
  // match literally.
  EXPECT_DEATH(EnrollmentManagerFactory().Create(runner, make_factory(), detector, &user_info,
                                                 &runtime, {}, EnrollmentManagerFactory::StatusCallback()),
               "!status_callback_.is_null\\(\\)");
}

}  // namespace
}  // namespace vocari_client
