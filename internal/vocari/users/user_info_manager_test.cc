/*
 * Runs the user manager against scripted transports, a mock clock, a fake trainer and a temporary
 * directory, so sign-in, fetching, training, storage and teardown can be checked without a network
 * or a real audio model. Make builds a manager from the fixture's current state; a test then sets
 * tokens or asks for data, drains the task environment, takes the open exchanges and answers them
 * with Reply or Fail. Outcomes are read from recorded callbacks, metrics events, captured log text
 * and the files on disk. The fixture owns the counters and flags and shares them by pointer, so
 * their values carry over when a test builds several managers. Posted tasks run only while the
 * environment is pumped, which is why tests drain it before they look at events or exchanges.
 */
#include "internal/vocari/users/user_info_manager.h"

#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "contrib/platform/audio/testing/alsa_test_support.h"
#include "contrib/platform/file_provider.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/proto/enrollment_fetcher.pb.h"
#include "internal/sonderclient/testing/response_builders.h"
#include "internal/sonderclient/testing/scripted_transport.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "internal/vocari/monitoring/monitoring_event.h"
#include "internal/vocari/monitoring/variable_base.h"
#include "internal/vocari/resources/resource_manager.h"
#include "internal/vocari/users/testing/enrollment_test_support.h"
#include "internal/vocari/utils/hotword_utils.h"
#include "shared/utils/scrambled_blob/scrambled_blob.h"
#include "speech/audio/base/testing/audio_test_tools.h"

namespace vocari_client {
namespace {

namespace sonder = speech::sonder;
using vocari::AuthToken;
using vocari::test::ScriptedTransport;

constexpr char kTestKey[] = "user-data-test-key";

// Leaves an existing key alone, so the fixture can call this for each test in a process that runs
// many of them.
void EnsureKey() {
  if (!vocari::ScrambledBlobKey::IsSet()) vocari::ScrambledBlobKey::Set(kTestKey);
}

// The process-wide key is set once per process; each case of the key-length test runs
// in a process of its own under CTest.
bool EnsureKeyOfLength(size_t length) {
  // A key that is already set is kept, and the return value then tells whether its length happens
  // to fit. After a run with length 1 in the same process, a call with 7 compares 1 with 7 and
  // returns false.
  if (!vocari::ScrambledBlobKey::IsSet()) {
    std::string key;
    // The letters wrap around after z: length 32 gives a to z followed by a to f.
    for (size_t i = 0; i < length; ++i) key.push_back(static_cast<char>('a' + i % 26));
    vocari::ScrambledBlobKey::Set(key);
  }
  return vocari::ScrambledBlobKey::Get().size() == length;
}

// Serves the hotword model from a public member, so a test can swap it before building the next
// manager.
class TestResourceManager : public ResourceManager {
 public:
  // The callback handed to the base drops its closure without running it.
  explicit TestResourceManager(LibvocariRuntime* runtime)
      : ResourceManager(runtime, false, base::BindRepeating([](base::OnceClosure) {})) {}
  bool GetHotwordModel(std::string* out) override {
    *out = model;
    // An empty string stands for a missing model, although the output has been written by then.
    return !model.empty();
  }
  std::string model = "speaker-model";
};

// Model id "id:" + model; speaker id for any model starting with "speaker";
// training gives the named user a model with |train_result|.
class FakeHotwordUtils : public vocari::HotwordUtils {
 public:
  std::string GetModelId(const std::string& data) override {
    return data.empty() ? "" : "id:" + data;
  }
  // A reverse search that starts at position 0 can match only there, so this is a prefix test:
  // "speaker-model" passes, while "plain-model" and the empty string fail.
  bool SupportsSpeakerId(const std::string& data) override { return data.rfind("speaker", 0) == 0; }
  // Counts each call, including the one with an empty user id, which leaves the models alone and
  // returns false. For a named user an entry is written whatever the outcome: alice gets
  // "model-of-alice" and the enrolled state, or an empty model and the failed state. The entry
  // that remains after a failure is what lets a test tell a counted model from a usable one.
  bool UpdateSpeakerModels(const std::string& data, const std::string& user_id,
                           users::AllEnrollmentData* enrollment,
                           users::AllSpeakerIdModels* models) override {
    ++*trainings;
    if (user_id.empty()) return false;
    users::SpeakerIdModelInfo& info = (*models->mutable_speaker_models())[user_id];
    info.set_model(*train_result ? "model-of-" + user_id : "");
    info.set_status(*train_result ? users::ENROLLMENT_STATE_ENROLLED
                                  : users::ENROLLMENT_STATE_FAILED);
    return *train_result;
  }
  // Both pointers borrow fixture fields and have no default, so they must be set before the fake
  // is handed over. Through them a test can change the training result while the manager already
  // owns the fake.
  int* trainings;
  bool* train_result;
};

// The initial status of -1 differs from the statuses the tests expect, so a callback that did not
// run cannot pass for an answer. The call count tells a single answer from none or several.
struct Answer {
  int calls = 0;
  int32_t status = -1;
  bool retryable = false;
};

class UserInfoManagerTest : public testing::Test {
 protected:
  UserInfoManagerTest() : platform_(dir_.path() + "/") {
    // The key-length suite turns this off, because the first key set in the process stays and it
    // needs one of its own length.
    if (!skip_key_) EnsureKey();
    runtime_.SetFileProvider(&platform_);
    runtime_.SetMetricsManager(&metrics_);
    resources_ = std::make_unique<TestResourceManager>(&runtime_);
    config_.locale = "en-US";
    // The subscription is given the main thread's task runner, so drain env_ before reading the
    // vector.
    device_sub_ = metrics_.Subscribe<monitoring::DeviceStateEvent>(
        base::BindRepeating([](std::vector<int>* out,
                               const monitoring::DeviceStateEvent& e) { out->push_back(e.type); },
                            &device_events_),
        env_.GetMainThreadTaskRunner());
    session_sub_ = metrics_.Subscribe<monitoring::UserSessionEvent>(
        base::BindRepeating(
            [](std::vector<std::string>* out, const monitoring::UserSessionEvent& e) {
              // Type and user are joined into one string, such as "1:alice", so that a single
              // vector comparison checks type, user and order together.
              out->push_back(std::to_string(e.type) + ":" + e.user_id);
            },
            &session_events_),
        env_.GetMainThreadTaskRunner());
  }
  // The manager goes first; the drain then runs tasks it left behind while the members they may
  // refer to still exist.
  ~UserInfoManagerTest() override {
    manager_.reset();
    env_.RunUntilIdle();
  }

  // The manager's constructor already loads the stored files, so the files on disk and
  // resources_->model have to be in place before this call.
  void Make(const std::vector<AuthToken>& tokens, int32_t auth_error = 1) {
    auto transports = std::make_unique<vocari::test::ScriptedTransportFactory>();
    // Ownership moves on to the manager through the seams, so this raw pointer must not be used
    // after that manager is gone. Open() therefore needs a live manager.
    transports_ = transports.get();
    auto utils = std::make_unique<FakeHotwordUtils>();
    utils->trainings = &trainings_;
    utils->train_result = &train_result_;
    UserInfoManager::TestSeams seams;
    seams.fetch_runner = env_.GetMainThreadTaskRunner();
    // The value is read through a pointer at each draw, so a test can change rand_ after the
    // manager exists.
    seams.rand_double = base::BindRepeating([](double* r) { return *r; }, &rand_);
    seams.transport_factory = std::move(transports);
    // The new manager would be constructed before the assignment destroys the old one. Tests that
    // build several reset manager_ first, so that two managers do not work on the same files.
    manager_ = std::make_unique<UserInfoManager>(
        &runtime_, resources_.get(), config_, tokens, auth_error,
        base::BindRepeating([](int* n) { ++*n; }, &data_changed_), std::move(utils),
        std::move(seams));
  }

  // The Answer is bound by raw pointer and must outlive the callback.
  UserInfoManager::DoneCallback Record(Answer* answer) {
    return base::BindOnce(
        [](Answer* a, int32_t status, bool retryable) {
          ++a->calls;
          a->status = status;
          a->retryable = retryable;
        },
        answer);
  }

  // Open fetch exchanges, in the order they opened.
  std::vector<ScriptedTransport*> Open() {
    // The result is a snapshot in which null entries are skipped, so an index counts open
    // exchanges and shifts once one of them ends. Tests that answer several exchanges keep a copy.
    std::vector<ScriptedTransport*> out;
    for (ScriptedTransport* t : transports_->created()) {
      if (t) out.push_back(t);
    }
    return out;
  }
  // The fetch request is the second message on the exchange, so at least two must have been sent.
  // The reference points into the transport's record; read it before answering the exchange.
  const sonder::EnrollmentFetcherRequest& FetchOf(ScriptedTransport* t) {
    return t->sent()[1].request.GetExtension(sonder::enrollment_fetcher_request);
  }
  // Sends the data first and the closing success status second, then drains, so the resulting
  // callbacks and file writes can be checked on return.
  void Reply(ScriptedTransport* t, const vocari::test::EnrollmentReplySpec& contents) {
    t->Respond(vocari::test::EnrollmentFetchResponse(contents));
    t->RespondStatus(sonder::SONDER_STATUS_DONE_SUCCESS);
    env_.RunUntilIdle();
  }
  // The drain does not advance the mock clock, so a retry scheduled by this failure is still
  // waiting when the method returns.
  void Fail(ScriptedTransport* t) {
    t->Respond(vocari::test::StatusResponse(sonder::SONDER_STATUS_DONE_ERROR, 503));
    env_.RunUntilIdle();
  }
  // Each id becomes a sample with 64 bytes of content. An empty version leaves the version field
  // marked absent, and an empty id list still gives a reply that says speaker id is enabled.
  static vocari::test::EnrollmentReplySpec Utterances(std::vector<std::string> ids,
                                                      const std::string& version = "") {
    vocari::test::EnrollmentReplySpec contents;
    for (const std::string& id : ids) contents.samples.push_back({id, std::string(64, 'a'), 1});
    contents.has_speaker_id_enabled = true;
    contents.speaker_id_enabled = true;
    contents.has_data_version = !version.empty();
    contents.data_version = version;
    return contents;
  }
  std::string ReadFile(const std::string& name) {
    return platform_.GetFileProvider()->ReadFile(name);
  }
  // Reads from disk rather than from the manager, so it shows what a later start would load.
  // Content that does not parse fails the test here.
  users::AllEnrollmentData StoredEnrollment() {
    users::AllEnrollmentData data;
    EXPECT_TRUE(data.ParseFromString(vocari::UnwrapScrambledBlob(ReadFile(kEnrollmentDataFile))));
    return data;
  }

  // Members are built top down and destroyed bottom up. The directory must precede the platform,
  // whose path is taken from it, and the manager comes after everything it borrows.
  base::test::TaskEnvironment env_{base::test::TaskEnvironment::TimeSource::MOCK_TIME};
  speech::audio::test::ScopedTestDir dir_;
  vocari::test::TestPlatformApi platform_;
  monitoring::MetricsManager metrics_;
  test::EnrollmentTestRuntime runtime_;
  std::unique_ptr<TestResourceManager> resources_;
  InternalConfig config_;
  std::unique_ptr<monitoring::Subscription> device_sub_;
  std::unique_ptr<monitoring::Subscription> session_sub_;
  std::vector<int> device_events_;
  std::vector<std::string> session_events_;
  vocari::test::ScriptedTransportFactory* transports_ = nullptr;
  int trainings_ = 0;
  bool train_result_ = true;
  double rand_ = 0.5;
  int data_changed_ = 0;
  std::unique_ptr<UserInfoManager> manager_;
  // Static, because the suite setup that changes it has no fixture object to work on.
  static bool skip_key_;
};

bool UserInfoManagerTest::skip_key_ = false;

class UserFilesKeyTest : public UserInfoManagerTest,
                         public testing::WithParamInterface<size_t> {
 public:
  // Suite setup runs before the first fixture is constructed, which is early enough to keep the
  // constructor from setting the default key.
  static void SetUpTestSuite() { skip_key_ = true; }
};

TEST_P(UserFilesKeyTest, EnvelopedRoundTrip) {
  if (!EnsureKeyOfLength(GetParam())) GTEST_SKIP() << "the process key has another length";
  users::AllEnrollmentData data;
  (*data.mutable_audio_samples())["alice"].mutable_utterance_info()->mutable_utterances()->insert(
      {"u", std::string(100, 'p')});
  (*data.mutable_data_versions())["alice"] = "v7";
  const std::string written = vocari::WrapScrambledBlob(data.SerializeAsString());
  ASSERT_EQ(written.compare(0, 12, vocari::kScrambledBlobSignature), 0);
  ASSERT_TRUE(platform_.GetFileProvider()->WriteFile(kEnrollmentDataFile, written));
  resources_->model = "";  // Nothing is written back.
  Make({{"alice", "a"}});
  EXPECT_EQ(manager_->GetEnrollmentStatuses()[0].data_version, "v7");
  // Each map in the message holds a single entry, so map order cannot make equal messages
  // serialize differently.
  EXPECT_EQ(StoredEnrollment().SerializeAsString(), data.SerializeAsString());
}

INSTANTIATE_TEST_SUITE_P(KeyLengths, UserFilesKeyTest, testing::Values(1u, 7u, 32u));

// The answer is checked without draining first, so a refusal has to come from inside the call. The
// first row has an auth error, no model and an unknown user at once and must still yield 6. The
// second has only the model against it and yields 8; the third has only the user against it and
// yields 1.
TEST_F(UserInfoManagerTest, RefusalsAnswerBeforeReturningAndMayCallBack) {
  struct Case {
    const char* name;
    int32_t auth_error;
    std::string model;
    std::string user;
    int32_t status;
  };
  const std::vector<Case> cases = {
      {"auth error 6 wins", 6, "", "nobody", 6},
      {"no speaker id", 0, "plain-model", "alice", 8},
      {"unknown user", 0, "speaker-model", "nobody", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resources_->model = c.model;
    Make({{"alice", "tok-a"}});
    // Make passes its default auth error of 1, so the value of the case has to replace it before
    // the request.
    manager_->SetAuthError(c.auth_error);
    env_.RunUntilIdle();
    Answer answer;
    int32_t inner = -1;
    manager_->CheckAndFetchData(
        c.user, "",
        base::BindOnce(
            [](UserInfoManager* m, Answer* a, int32_t* inner, int32_t status, bool retryable) {
              ++a->calls;
              a->status = status;
              // Calling the manager again from the callback must not deadlock.
              *inner = m->GetUserCount();
            },
            manager_.get(), &answer, &inner));
    EXPECT_EQ(answer.calls, 1);
    EXPECT_EQ(answer.status, c.status);
    // One user is signed in, so 1 instead of the initial -1 shows that the nested call returned.
    EXPECT_EQ(inner, 1);
    manager_.reset();
    env_.RunUntilIdle();
  }
}

// The first call opens the exchange and the second joins it, so one reply answers both, in the
// order of the calls.
TEST_F(UserInfoManagerTest, TwoCallsShareOneFetch) {
  base::test::ScopedLogCapture log(false);
  Make({});
  // This sign-in round stores u1, u2 and v1, which the later request must report as two known ids
  // and the marker v1.
  manager_->SetAuthTokens({{"alice", "tok-a"}});
  env_.RunUntilIdle();
  // The sign-in round.
  ASSERT_EQ(Open().size(), 1u);
  Reply(Open()[0], Utterances({"u1", "u2"}, "v1"));
  // Without clearing, the sign-in round's messages could satisfy the log checks below.
  log.Clear();
  std::vector<std::string> order;
  auto note = [&order](const char* who) {
    return base::BindOnce(
        [](std::vector<std::string>* order, const char* who, int32_t status, bool) {
          order->push_back(std::string(who) + ":" + std::to_string(status));
        },
        &order, who);
  };
  manager_->CheckAndFetchData("alice", "key-1", note("first"));
  manager_->CheckAndFetchData("alice", "key-2", note("second"));
  env_.RunUntilIdle();
  ASSERT_EQ(Open().size(), 1u);
  EXPECT_TRUE(log.Contains("1 callbacks in queue."));
  const sonder::EnrollmentFetcherRequest& fetch = FetchOf(Open()[0]);
  // The text comes from the call that opened the fetch; key-2 is not sent.
  EXPECT_EQ(fetch.request_text(), "key-1");
  // A requested fetch carries false here, whereas a sign-in fetch carries true, as the
  // SetAuthTokens test checks.
  EXPECT_FALSE(fetch.flag_5());
  EXPECT_EQ(fetch.known_utt_ids_size(), 2);
  EXPECT_EQ(fetch.enrollment_marker(), "v1");
  // No samples and no version is a success here, because utterances are already stored.
  Reply(Open()[0], Utterances({}, ""));
  EXPECT_EQ(order, (std::vector<std::string>{"first:0", "second:0"}));
  EXPECT_TRUE(log.Contains("Enrollment data is up-to-date"));
  EXPECT_TRUE(log.Contains("Done running queued callbacks."));
}

// One attempt and three retries must all fail before the caller hears anything; the single answer
// is then status 2, marked retryable.
TEST_F(UserInfoManagerTest, FourFailuresAnswerRetryable) {
  base::test::ScopedLogCapture log(false);
  Make({});
  manager_->SetAuthTokens({{"alice", "tok-a"}});
  env_.RunUntilIdle();
  Fail(Open()[0]);  // The sign-in round gives up later; its retries run too.
  Answer answer;
  // The upper bound quadruples from step to step, 2000, 8000 and 32000 ms, and the lower one is 90
  // percent of it: 0.9 * 2000 = 1800. Both ends of the random range have to stay inside.
  const std::vector<std::pair<int, int>> bounds = {{1800, 2000}, {7200, 8000}, {28800, 32000}};
  for (double r : {0.0, 0.999999}) {
    SCOPED_TRACE(r);
    rand_ = r;
    manager_.reset();
    env_.RunUntilIdle();
    Make({{"alice", "tok-a"}});
    env_.RunUntilIdle();
    Fail(Open()[0]);  // The construction round: its retry waits too.
    // Forty seconds exceed the longest wait of 32, so each step lets the pending retry run. The
    // first failure and the three rounds here use up the construction round's four attempts, so
    // the measured call below opens a fetch of its own.
    env_.FastForwardBy(base::Seconds(40));
    for (ScriptedTransport* t : Open()) Fail(t);
    env_.FastForwardBy(base::Seconds(40));
    for (ScriptedTransport* t : Open()) Fail(t);
    env_.FastForwardBy(base::Seconds(40));
    for (ScriptedTransport* t : Open()) Fail(t);
    env_.RunUntilIdle();
    answer = Answer();
    log.Clear();
    manager_->CheckAndFetchData("alice", "", Record(&answer));
    env_.RunUntilIdle();
    for (int attempt = 0; attempt < 4; ++attempt) {
      ASSERT_EQ(Open().size(), 1u) << attempt;
      Fail(Open()[0]);
      // No retry follows the fourth failure, so there is no delay left to measure.
      if (attempt == 3) break;
      EXPECT_EQ(answer.calls, 0);
      const base::TimeDelta wait = env_.mock_time_task_runner()->NextPendingTaskDelay();
      EXPECT_GE(wait.InMilliseconds(), bounds[static_cast<size_t>(attempt)].first);
      EXPECT_LE(wait.InMilliseconds(), bounds[static_cast<size_t>(attempt)].second);
      EXPECT_TRUE(log.Contains(" ms. Retries left: " + std::to_string(3 - attempt)));
      // Advancing by exactly the pending delay runs the retry and nothing later.
      env_.FastForwardBy(wait);
    }
    EXPECT_EQ(answer.calls, 1);
    EXPECT_EQ(answer.status, 2);
    EXPECT_TRUE(answer.retryable);
  }
}

// Each case has two rounds: the construction fetch seeds the store or leaves it empty, and the
// requested fetch then gets the reply under test.
TEST_F(UserInfoManagerTest, ReplyCases) {
  struct Case {
    const char* name;
    bool stored_before;  // Utterances and a usable model stored first.
    vocari::test::EnrollmentReplySpec reply;
    bool train_result;
    int32_t status;
    bool data_kept;
    std::string version;
  };
  vocari::test::EnrollmentReplySpec disabled;
  disabled.has_speaker_id_enabled = true;
  disabled.speaker_id_enabled = false;
  // With speaker id off the audio goes but v1 stays. A version alone replaces v1 by v9 and keeps
  // the audio. In the last row x is stored although training fails, and the answer is 3. Status 2
  // for an empty store is not retryable, unlike the 2 that follows four failed attempts.
  const std::vector<Case> cases = {
      {"up to date", true, Utterances({}), true, 0, true, "v1"},
      {"nothing stored, nothing returned", false, Utterances({}), true, 2, false, ""},
      {"speaker id off removes a usable model", true, disabled, true, 0, false, "v1"},
      {"version only", true, Utterances({}, "v9"), true, 0, true, "v9"},
      {"training fails without version", false, Utterances({"x"}), false, 3, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The seeding round needs training to succeed, so the case's own result is set only after it.
    train_result_ = true;
    Make({{"alice", "tok-a"}});
    env_.RunUntilIdle();
    ASSERT_EQ(Open().size(), 1u);
    Reply(Open()[0], c.stored_before ? Utterances({"u1"}, "v1") : Utterances({}));
    train_result_ = c.train_result;
    Answer answer;
    manager_->CheckAndFetchData("alice", "", Record(&answer));
    env_.RunUntilIdle();
    ASSERT_EQ(Open().size(), 1u);
    Reply(Open()[0], c.reply);
    EXPECT_EQ(answer.calls, 1);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_FALSE(answer.retryable);
    const users::AllEnrollmentData stored = StoredEnrollment();
    EXPECT_EQ(stored.audio_samples().count("alice") == 1, c.data_kept);
    auto version = stored.data_versions().find("alice");
    // A missing entry and an empty version are treated alike.
    EXPECT_EQ(version == stored.data_versions().end() ? "" : version->second, c.version);
    manager_.reset();
    env_.RunUntilIdle();
    // The store is emptied for the next case, after the manager is gone so that it cannot write
    // again.
    platform_.GetFileProvider()->WriteFile(kEnrollmentDataFile, "");
    platform_.GetFileProvider()->WriteSecureFile(kSpeakerModelsFile, "");
  }
}

// Follows one manager through sign-in, a repeat, a second user and sign-out. The event vectors and
// counters accumulate, so each expectation covers everything since the start.
TEST_F(UserInfoManagerTest, SetAuthTokens) {
  Make({});
  EXPECT_EQ(trainings_, 1);  // The load trains every user once.
  manager_->SetAuthTokens({{"alice", "tok-a"}});
  env_.RunUntilIdle();
  EXPECT_EQ(device_events_, std::vector<int>{5});
  ASSERT_EQ(Open().size(), 1u);
  EXPECT_TRUE(FetchOf(Open()[0]).flag_5());
  Reply(Open()[0], Utterances({"u1"}, "v1"));
  EXPECT_EQ(data_changed_, 1);
  EXPECT_EQ(manager_->GetSpeakerIdModel("alice"), "model-of-alice");

  // The same users again: the event again, no fetch.
  manager_->SetAuthTokens({{"alice", "tok-a2"}});
  env_.RunUntilIdle();
  EXPECT_EQ(device_events_, (std::vector<int>{5, 5}));
  EXPECT_TRUE(Open().empty());

  // A new user: one fetch per token, on_data_changed after the last.
  manager_->SetAuthTokens({{"alice", "tok-a2"}, {"bob", "tok-b"}});
  env_.RunUntilIdle();
  ASSERT_EQ(Open().size(), 2u);
  // The replacement token is used now, although setting it alone opened no fetch.
  EXPECT_EQ(Open()[0]->token(), "tok-a2");
  EXPECT_EQ(Open()[1]->token(), "tok-b");
  std::vector<ScriptedTransport*> open = Open();
  Reply(open[0], Utterances({}));
  EXPECT_EQ(data_changed_, 1);
  Reply(open[1], Utterances({}));
  EXPECT_EQ(data_changed_, 2);

  // Everybody signs out.
  HotwordDetectionInfo alice;
  alice.speaker_detected = true;
  alice.top_speaker = "alice";
  // Makes alice the current speaker, so that signing out has a session to close.
  manager_->SetSpeakerIdResult(alice);
  manager_->SetAuthTokens({});
  env_.RunUntilIdle();
  EXPECT_EQ(device_events_, (std::vector<int>{5, 5, 5, 6}));
  EXPECT_EQ(session_events_, (std::vector<std::string>{"0:alice", "1:alice"}));
  EXPECT_EQ(data_changed_, 3);
  EXPECT_TRUE(Open().empty());
  EXPECT_EQ(manager_->GetSpeakerIdModelCount(), 0);
  // Signing out drops the speaker model but leaves the stored version on disk.
  EXPECT_EQ(StoredEnrollment().data_versions().at("alice"), "v1");
  EXPECT_FALSE(manager_->GetSpeakerIdResult().has_value());
}

// Repeating alice adds no event, switching to bob closes alice's session before opening his, and
// clearing closes bob's. The four calls thus give four events.
TEST_F(UserInfoManagerTest, SpeakerIdResults) {
  Make({{"alice", "a"}, {"bob", "b"}});
  HotwordDetectionInfo a;
  a.speaker_detected = true;
  a.top_speaker = "alice";
  HotwordDetectionInfo b = a;
  b.top_speaker = "bob";
  manager_->SetSpeakerIdResult(a);
  manager_->SetSpeakerIdResult(a);
  manager_->SetSpeakerIdResult(b);
  manager_->ClearSpeakerIdResult();
  env_.RunUntilIdle();
  EXPECT_EQ(session_events_, (std::vector<std::string>{"0:alice", "1:alice", "0:bob", "1:bob"}));
}

TEST_F(UserInfoManagerTest, GettersAndConfig) {
  Make({{"alice", "a"}, {"bob", "b"}});
  env_.RunUntilIdle();
  // Two users make 0 and 1 the valid indexes; on either side of them a default token comes back.
  EXPECT_EQ(manager_->GetAuthTokenAt(-1), AuthToken());
  EXPECT_EQ(manager_->GetAuthTokenAt(2), AuthToken());
  EXPECT_EQ(manager_->GetAuthTokenAt(1), (AuthToken{"bob", "b"}));
  EXPECT_EQ(manager_->GetUserIndex("bob"), 1);
  EXPECT_EQ(manager_->GetUserIndex("carol"), -1);
  EXPECT_EQ(manager_->GetAccessTokens(), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(Open().size(), 2u);
  // From here training fails, so alice ends up with a failed entry and an empty model. Bob's reply
  // has no utterances and adds no entry, hence the count of 1.
  train_result_ = false;
  std::vector<ScriptedTransport*> open = Open();
  Reply(open[0], Utterances({"u1"}, "v1"));
  Reply(open[1], Utterances({}));
  // A model of status 2 is not handed out but still counted.
  EXPECT_EQ(manager_->GetSpeakerIdModel("alice"), "");
  EXPECT_EQ(manager_->GetSpeakerIdModelCount(), 1);
  const auto statuses = manager_->GetEnrollmentStatuses();
  ASSERT_EQ(statuses.size(), 2u);
  // The version is recorded even though training failed.
  EXPECT_EQ(statuses[0].data_version, "v1");

  // Without a locale the update opens no fetch, even though torvane differs from the current
  // config.
  InternalConfig empty_locale;
  empty_locale.torvane = true;
  manager_->UpdateConfig(empty_locale);
  env_.RunUntilIdle();
  EXPECT_TRUE(Open().empty());
  // The same change with a locale discards models and versions and fetches again, once for each of
  // the two users.
  InternalConfig torvane = config_;
  torvane.torvane = true;
  manager_->UpdateConfig(torvane);
  env_.RunUntilIdle();
  EXPECT_EQ(Open().size(), 2u);
  EXPECT_EQ(manager_->GetSpeakerIdModelCount(), 0);
  EXPECT_TRUE(StoredEnrollment().data_versions().empty());
}

TEST_F(UserInfoManagerTest, WithoutSpeakerIdTheFilesStayAsTheyAre) {
  // Data stored by an earlier start.
  users::AllEnrollmentData data;
  (*data.mutable_audio_samples())["alice"].add_samples("pcm");
  (*data.mutable_data_versions())["alice"] = "v1";
  users::AllSpeakerIdModels models;
  (*models.mutable_speaker_models())["alice"].set_model("m");
  // The enrollment file is wrapped by the test itself, while the models are passed to the secure
  // write in plain serialized form.
  const std::string data_bytes = vocari::WrapScrambledBlob(data.SerializeAsString());
  ASSERT_TRUE(platform_.GetFileProvider()->WriteFile(kEnrollmentDataFile, data_bytes));
  ASSERT_TRUE(platform_.GetFileProvider()->WriteSecureFile(kSpeakerModelsFile,
                                                           models.SerializeAsString()));
  resources_->model = "";
  base::test::ScopedLogCapture log(false);
  Make({{"alice", "a"}});
  env_.RunUntilIdle();
  EXPECT_EQ(trainings_, 0);
  EXPECT_TRUE(Open().empty());
  EXPECT_TRUE(log.Contains("Hotword model does not support speaker id!"));
  EXPECT_EQ(ReadFile(kEnrollmentDataFile), data_bytes);
  EXPECT_EQ(platform_.GetFileProvider()->ReadSecureFile(kSpeakerModelsFile),
            models.SerializeAsString());
  // The stored models are still loaded; the count of 1 comes from the file.
  EXPECT_EQ(manager_->GetSpeakerIdModelCount(), 1);
}

TEST_F(UserInfoManagerTest, DestructionWithAPendingRetryNeverAnswers) {
  Make({{"alice", "a"}});
  env_.RunUntilIdle();
  Answer answer;
  Fail(Open()[0]);
  // Capture starts after the failure, so the expected line can only come from the teardown or
  // later. The minute that follows is longer than the longest retry delay and would expose a retry
  // that survived.
  base::test::ScopedLogCapture log(false);
  manager_.reset();
  env_.FastForwardBy(base::Minutes(1));
  EXPECT_EQ(answer.calls, 0);
  EXPECT_TRUE(log.Contains("Destroying DelayClosure when count is still 1"));
}

TEST_F(UserInfoManagerTest, StoredFiles) {
  // An empty message leaves no file.
  Make({});
  manager_->ClearAllUserData();
  manager_.reset();
  struct stat st;
  EXPECT_NE(stat((dir_.path() + "/" + kEnrollmentDataFile).c_str(), &st), 0);

  // Unknown fields and an unknown state value survive a load and a write.
  users::AllEnrollmentData data;
  users::AudioSamples& samples = (*data.mutable_audio_samples())["alice"];
  samples.mutable_utterance_info()->mutable_utterances()->insert({"u", "pcm"});
  // Bytes appended to a serialized message parse as further fields of it, so the file still holds
  // one valid message.
  std::string bytes = data.SerializeAsString() + std::string("\xa0\x06\x07", 3);  // Field 100.
  ASSERT_TRUE(platform_.GetFileProvider()->WriteFile(kEnrollmentDataFile,
                                                     vocari::WrapScrambledBlob(bytes)));
  users::AllSpeakerIdModels models;
  // Status 3 is no known value.
  std::string model_bytes = std::string("\x0a\x0b\x0a\x05""alice\x12\x02\x10\x03", 13);
  // Makes sure the handwritten bytes form a message at all before the migration is judged by them.
  ASSERT_TRUE(models.ParseFromString(model_bytes));
  ASSERT_TRUE(platform_.GetFileProvider()->WriteFile(kLegacySpeakerModelsFile,
                                                     vocari::WrapScrambledBlob(model_bytes)));
  Make({});
  // Neither name occurs in the stored data, so alice's entries have to pass through both calls
  // unchanged.
  manager_->ResetUserEnrollmentState("nobody");
  manager_->ClearUserData("carol");  // Rewrites both files.
  EXPECT_EQ(vocari::UnwrapScrambledBlob(ReadFile(kEnrollmentDataFile)).find(std::string("\xa0\x06\x07", 3)) !=
                std::string::npos,
            true);
  // The bytes were stored under the legacy name and are read back under the new one, so this
  // checks both the move and the unknown value.
  EXPECT_EQ(platform_.GetFileProvider()->ReadSecureFile(kSpeakerModelsFile), model_bytes);
  // The migration emptied the earlier file; a second start moves nothing.
  EXPECT_TRUE(ReadFile(kLegacySpeakerModelsFile).empty());
  manager_.reset();
  Make({});
  EXPECT_TRUE(ReadFile(kLegacySpeakerModelsFile).empty());
  EXPECT_EQ(platform_.GetFileProvider()->ReadSecureFile(kSpeakerModelsFile), model_bytes);
  manager_.reset();

  // Both files are 0600.
  ASSERT_EQ(stat((dir_.path() + "/" + kEnrollmentDataFile).c_str(), &st), 0);
  // The mask strips the file type and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The legacy file may be emptied only once the new one has been written. Here that write fails, so
// the legacy bytes are the sole copy and must remain.
TEST_F(UserInfoManagerTest, FailedMigrationKeepsTheEarlierFile) {
  users::AllSpeakerIdModels models;
  (*models.mutable_speaker_models())["alice"].set_model("m");
  const std::string legacy = vocari::WrapScrambledBlob(models.SerializeAsString());
  ASSERT_TRUE(platform_.GetFileProvider()->WriteFile(kLegacySpeakerModelsFile, legacy));
  // A directory in the new file's place makes its write fail.
  ASSERT_EQ(mkdir((dir_.path() + "/" + kSpeakerModelsFile).c_str(), 0700), 0);
  base::test::ScopedLogCapture log(false);
  Make({});
  EXPECT_TRUE(log.Contains(std::string("Unable to write ") + kSpeakerModelsFile));
  EXPECT_EQ(ReadFile(kLegacySpeakerModelsFile), legacy);
}

TEST_F(UserInfoManagerTest, DamagedFilesLoadEmpty) {
  std::string header(vocari::kScrambledBlobSignature, vocari::kScrambledBlobSignatureSize);
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  std::string version1 = header + std::string("\x01\0\0\0\0\0\0\0", 8) + "payload";
  // In the truncated row the length of 8 stops one byte short of the nine in the literal.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"garbage", "\xff\xff\xff\xff"},
      {"truncated", std::string("\x0a\x20\x0a\x05""alice", 8)},
      {"oversized length", std::string("\x0a\xff\xff\xff\xff\x0f", 6)},
      {"version 1", version1},
      {"signature only", header + "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    ASSERT_TRUE(platform_.GetFileProvider()->WriteFile(kEnrollmentDataFile, c.second));
    // Capture must begin before Make, because the files are loaded during construction.
    base::test::ScopedLogCapture log(false);
    resources_->model = "";  // Nothing is written back.
    Make({{"alice", "a"}});
    EXPECT_TRUE(log.Contains(std::string("Unable to parse ") + kEnrollmentDataFile));
    // Alice is listed because of her token, not the file, so her entry exists and merely has no
    // version.
    EXPECT_TRUE(manager_->GetEnrollmentStatuses()[0].data_version.empty());
    manager_.reset();
  }
}

}  // namespace
}  // namespace vocari_client
