/*
 * Drives EnrollmentFetcher against a scripted transport and checks what it sends, what its done
 * callback receives, and what it reports as metric events and client-log records. A fetcher opens
 * its exchange while it is being constructed, so a test makes one first and then takes the
 * transport that the factory created last. Replies, status messages or errors are played through
 * that transport. The tests that wait for an outcome then run the mock-time environment until idle
 * before they check anything. The runtime and the callback record belong to the fixture, so a test
 * that makes several fetchers must allow for what earlier ones left there.
 */
#include "internal/vocari/users/enrollment_fetcher.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/logging.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "internal/sonderclient/proto/enrollment_fetcher.pb.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/testing/response_builders.h"
#include "internal/sonderclient/testing/scripted_transport.h"
#include "internal/vocari/users/testing/enrollment_test_support.h"

namespace vocari_client {
namespace {

namespace sonder = speech::sonder;
using vocari::test::ScriptedTransport;

// What the done callback delivered. The calls field is a counter and not a flag, so a callback
// that runs twice shows up as well as one that does not run.
struct Result {
  int calls = 0;
  bool success = false;
  bool speaker_id_enabled = false;
  std::map<std::string, std::string> samples;
  std::string data_version;
};

// Fetchers are locals of the test bodies, so they are destroyed before the fixture members they
// point to: the runtime, the factory and the result.
class EnrollmentFetcherTest : public testing::Test {
 protected:
  EnrollmentFetcherTest() {
    config_.sonder_grpc_server_uri = "speech.test:443";
    config_.locale = "en-GB";
  }

  // Passes config_ as it stands at the call, so a test sets the locale or backend before calling
  // this. The callback holds a bare pointer to result_ and overwrites its fields on a run, while
  // the count adds up.
  std::unique_ptr<EnrollmentFetcher> MakeFetcher(const EnrollmentFetchParams& params) {
    return std::make_unique<EnrollmentFetcher>(
        &runtime_, config_, &factory_, params,
        base::BindOnce(
            [](Result* out, bool success, bool enabled, std::map<std::string, std::string> samples,
               std::string version) {
              ++out->calls;
              out->success = success;
              out->speaker_id_enabled = enabled;
              out->samples = std::move(samples);
              out->data_version = std::move(version);
            },
            &result_));
  }
  // The newest transport of the factory, so this has to be called after the fetcher is made. In a
  // loop it moves on to the transport of the current pass.
  ScriptedTransport* transport() { return factory_.last(); }

  // Declared first and so destroyed last, after the members whose tasks may still be queued on it.
  base::test::TaskEnvironment env_{base::test::TaskEnvironment::TimeSource::MOCK_TIME};
  test::EnrollmentTestRuntime runtime_;
  vocari::test::ScriptedTransportFactory factory_;
  InternalConfig config_;
  Result result_;
};

// There is no RunUntilIdle here: both messages must already be with the transport when the
// constructor returns. One case fills the parameters and the other leaves everything but get_audio
// at its default.
TEST_F(EnrollmentFetcherTest, RequestAsTheTransportSeesIt) {
  // The two bool expectations are about field presence. An empty key or version must leave its
  // field unset, which differs from sending an empty string.
  struct Case {
    const char* name;
    std::string locale;
    EnrollmentFetchParams params;
    bool expect_key;
    std::string expect_language;
    bool expect_version;
  };
  EnrollmentFetchParams full;
  full.access_token = "token-1";
  full.fetch_key = "key-7";
  full.get_audio = true;
  full.background_refresh = true;
  full.int_list = {5, 6};
  full.utterance_ids = {"utt-a", "utt-b"};
  full.data_version = "v3";
  EnrollmentFetchParams bare;
  bare.get_audio = true;
  const std::vector<Case> cases = {
      {"everything", "de-DE", full, true, "de-DE", true},
      {"nothing, default language", "", bare, false, "en-US", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before MakeFetcher. The empty locale of the second case has to reach the server as
    // "en-US".
    config_.locale = c.locale;
    auto fetcher = MakeFetcher(c.params);
    ASSERT_TRUE(transport());
    EXPECT_EQ(transport()->token(), c.params.access_token);
    const std::vector<ScriptedTransport::Sent> sent = transport()->sent();
    // The header, then the fetch request; no end of data.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].request.service(), "enrollment-fetcher");
    const sonder::EnrollmentFetcherRequest& fetch =
        sent[1].request.GetExtension(sonder::enrollment_fetcher_request);
    EXPECT_EQ(fetch.has_request_text(), c.expect_key);
    if (c.expect_key) {
      EXPECT_EQ(fetch.request_text(), c.params.fetch_key);
    }
    EXPECT_EQ(fetch.language_code(), c.expect_language);
    EXPECT_EQ(fetch.flag_5(), c.params.background_refresh);
    // Copying the repeated field into a vector compares order and count as well as content: {5, 6}
    // in the full case, nothing in the bare one.
    EXPECT_EQ(std::vector<int32_t>(fetch.extra_6().begin(), fetch.extra_6().end()),
              c.params.int_list);
    EXPECT_EQ(std::vector<std::string>(fetch.known_utt_ids().begin(), fetch.known_utt_ids().end()),
              c.params.utterance_ids);
    EXPECT_EQ(fetch.has_enrollment_marker(), c.expect_version);
    if (c.expect_version) {
      EXPECT_EQ(fetch.enrollment_marker(), c.params.data_version);
    }
    // The same values are expected in both cases, so these fields do not follow from the key, the
    // ids or the version.
    EXPECT_EQ(static_cast<int>(fetch.surface_type().type()), 6);
    EXPECT_EQ(static_cast<int>(fetch.enrollment_kind()), 1);
    EXPECT_FALSE(fetch.has_extra_3());
    for (const ScriptedTransport::Sent& s : sent) EXPECT_FALSE(s.request.end_of_data());
  }
}

// One complete reply followed by a done status must give a single successful callback, one metric
// event and one client-log record.
TEST_F(EnrollmentFetcherTest, ReplyWithSamplesVersionAndSetting) {
  auto fetcher = MakeFetcher(EnrollmentFetchParams());
  vocari::test::EnrollmentReplySpec contents;
  // "utt-1" comes twice on purpose. The callback's map keeps the later text, so three samples in
  // the reply become two entries.
  contents.samples = {{"utt-1", "first", 10}, {"utt-2", "second", 20}, {"utt-1", "later", 30}};
  contents.has_data_version = true;
  contents.data_version = "version-9";
  contents.has_speaker_id_enabled = true;
  contents.speaker_id_enabled = true;
  transport()->Respond(vocari::test::EnrollmentFetchResponse(contents));
  transport()->RespondStatus(sonder::SONDER_STATUS_DONE_SUCCESS);
  env_.RunUntilIdle();

  EXPECT_EQ(result_.calls, 1);
  EXPECT_TRUE(result_.success);
  EXPECT_TRUE(result_.speaker_id_enabled);
  EXPECT_EQ(result_.samples,
            (std::map<std::string, std::string>{{"utt-1", "later"}, {"utt-2", "second"}}));
  EXPECT_EQ(result_.data_version, "version-9");

  const auto events = runtime_.glint().events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "Glint.Vocari.EnrollmentFetcher.EnrollFetchSuccess");
  EXPECT_TRUE(events[0].has_value);
  // The metric counts the samples in the reply, 3, and not the 2 entries left after the duplicate
  // is merged.
  EXPECT_EQ(events[0].value, 3);
  const auto logs = runtime_.client_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].event_type, 8);
  ASSERT_TRUE(logs[0].extension.has_field_7());
  EXPECT_EQ(static_cast<int>(logs[0].extension.field_7().field_1()), 4);
  EXPECT_EQ(logs[0].extension.field_7().field_2(), 3);
  // On success the sample count is in field_2 and field_3 stays unset. The failure test expects
  // the reverse.
  EXPECT_FALSE(logs[0].extension.field_7().has_field_3());
}

// Goes through backend values 0 to 4. The line is expected for 1, 2 and 3, and must be missing for
// 0 and 4 on either side of that range.
TEST_F(EnrollmentFetcherTest, DebugLineOnlyForTestBackends) {
  for (int backend = 0; backend <= 4; ++backend) {
    SCOPED_TRACE(backend);
    // A fresh capture for each pass, so a line logged for one backend cannot satisfy the check of
    // the next.
    base::test::ScopedLogCapture log(false);
    config_.backend_type = static_cast<ReleaseType>(backend);
    auto fetcher = MakeFetcher(EnrollmentFetchParams());
    vocari::test::EnrollmentReplySpec contents;
    contents.has_debug_info = true;
    contents.debug_speaker_id_enabled = true;
    contents.debug_error_message = "none";
    // No done status follows: the debug line must come from the reply alone.
    transport()->Respond(vocari::test::EnrollmentFetchResponse(contents));
    env_.RunUntilIdle();
    const bool expected = backend >= 1 && backend <= 3;
    // The text is matched to the letter. True prints as 1, and the fields that the spec leaves at
    // their defaults print as 0.
    EXPECT_EQ(log.Contains("Debug info received: speaker_id_enabled= 1, has_recent_audio= 0, "
                           "has_search_audio= 0, error_message= none, has_has_newer_data= 0, "
                           "has_newer_data= 0"),
              expected);
  }
}

// Each failure must end in one unsuccessful callback, one metric event and one client-log record,
// with the same number in both reports.
TEST_F(EnrollmentFetcherTest, FailuresAndTheirReports) {
  struct Case {
    const char* name;
    std::function<void(ScriptedTransport*)> fail;
    std::string event;
    int64_t value;
    int log_type;
    bool warning;
  };
  // Communication errors carry their code as text, and the leading digits give the number: "14" is
  // 14, "12x" is 12 and "abc" is 0. The last two also log a warning, because the text is not
  // wholly a number. The service error brings its 503 as a number, so nothing is converted.
  const std::vector<Case> cases = {
      {"communication error 14", [](ScriptedTransport* t) { t->Error("14", "unavailable"); },
       "CommunicationError", 14, 1, false},
      {"letters only", [](ScriptedTransport* t) { t->Error("abc", "odd"); }, "CommunicationError",
       0, 1, true},
      {"digits then a letter", [](ScriptedTransport* t) { t->Error("12x", "odd"); },
       "CommunicationError", 12, 1, true},
      {"service error",
       [](ScriptedTransport* t) { t->Respond(vocari::test::StatusResponse(
                                      sonder::SONDER_STATUS_DONE_ERROR, 503)); },
       "SonderError", 503, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::test::ScopedLogCapture log(false);
    // The runtime and result_ outlive a pass. Without these resets the second case would see two
    // events, two records and two calls.
    runtime_.glint().Clear();
    runtime_.ClearClientLogs();
    result_ = Result();
    auto fetcher = MakeFetcher(EnrollmentFetchParams());
    c.fail(transport());
    env_.RunUntilIdle();
    EXPECT_EQ(result_.calls, 1);
    EXPECT_FALSE(result_.success);
    EXPECT_EQ(log.Contains("Cannot convert Sonder error code to int."), c.warning);
    const auto events = runtime_.glint().events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "Glint.Vocari.EnrollmentFetcher." + c.event);
    EXPECT_EQ(events[0].value, c.value);
    const auto logs = runtime_.client_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(static_cast<int>(logs[0].extension.field_7().field_1()), c.log_type);
    // A failure puts its code in field_3 and leaves field_2, the sample count of a success, unset.
    EXPECT_EQ(logs[0].extension.field_7().field_3(), c.value);
    EXPECT_FALSE(logs[0].extension.field_7().has_field_2());
  }
}

// An audio result has no place in this exchange. It must be logged and reported once, but it must
// not end the fetch, so the callback is still due afterwards.
TEST_F(EnrollmentFetcherTest, UnexpectedTtsIsReportedAndTheExchangeGoesOn) {
  base::test::ScopedLogCapture log(false);
  auto fetcher = MakeFetcher(EnrollmentFetchParams());
  transport()->Respond(vocari::test::TtsResponse("ab", true));
  env_.RunUntilIdle();
  EXPECT_TRUE(log.Contains("Received unexpected TTS result"));
  EXPECT_EQ(result_.calls, 0);
  const auto events = runtime_.glint().events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "Glint.Vocari.EnrollmentFetcher.UnexpectedTtsResult");
  // This event has no number to report, unlike the success and error events.
  EXPECT_FALSE(events[0].has_value);
  const auto logs = runtime_.client_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(static_cast<int>(logs[0].extension.field_7().field_1()), 3);

  // The exchange is still open, so this status is what finally runs the callback.
  transport()->RespondStatus(sonder::SONDER_STATUS_DONE_SUCCESS);
  env_.RunUntilIdle();
  EXPECT_EQ(result_.calls, 1);
  // A done without a reply is no success.
  EXPECT_FALSE(result_.success);
}

// Cancelling an open fetch counts as a failure and still answers the owner. The tasks are run
// after each Cancel, so a second callback that was merely posted would be counted too.
TEST_F(EnrollmentFetcherTest, CancelRunsTheCallbackOnce) {
  auto fetcher = MakeFetcher(EnrollmentFetchParams());
  fetcher->Cancel();
  env_.RunUntilIdle();
  EXPECT_EQ(result_.calls, 1);
  EXPECT_FALSE(result_.success);
  // After the end, Cancel finds the callback gone.
  fetcher->Cancel();
  env_.RunUntilIdle();
  EXPECT_EQ(result_.calls, 1);
}

// After running its callback the fetcher must not touch its own members, since the callback may
// already have deleted it.
TEST_F(EnrollmentFetcherTest, OwnerMayDestroyTheFetcherInsideTheCallback) {
  // Declared empty first because the callback binds the address of this pointer, which must exist
  // before the fetcher is made.
  std::unique_ptr<EnrollmentFetcher> fetcher;
  int calls = 0;
  fetcher = std::make_unique<EnrollmentFetcher>(
      &runtime_, config_, &factory_, EnrollmentFetchParams(),
      base::BindOnce(
          [](std::unique_ptr<EnrollmentFetcher>* owner, int* calls, bool, bool,
             std::map<std::string, std::string>, std::string) {
            ++*calls;
            owner->reset();
          },
          &fetcher, &calls));
  transport()->Respond(vocari::test::EnrollmentFetchResponse({}));
  transport()->RespondStatus(sonder::SONDER_STATUS_DONE_SUCCESS);
  env_.RunUntilIdle();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(fetcher, nullptr);
}

// With no delegate to take metric events, the fetch must still finish and write its client-log
// record. The done callback is null as well, so the end of the exchange has to cope with both.
TEST_F(EnrollmentFetcherTest, NoGlintDelegateStillLogsToTheClientLog) {
  // Used in place of the fixture's runtime, which has a delegate. The fetcher is declared after it
  // and so is destroyed first.
  test::EnrollmentTestRuntime runtime(/*with_glint_delegate=*/false);
  EnrollmentFetcher fetcher(&runtime, config_, &factory_, EnrollmentFetchParams(),
                            EnrollmentFetcher::DoneCallback());
  transport()->Respond(vocari::test::EnrollmentFetchResponse({}));
  transport()->RespondStatus(sonder::SONDER_STATUS_DONE_SUCCESS);
  env_.RunUntilIdle();
  EXPECT_EQ(runtime.client_logs().size(), 1u);
}

}  // namespace
}  // namespace vocari_client
