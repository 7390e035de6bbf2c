/*
 * Drives the manager and its fetchers against scripted transports, with the fetch thread replaced
 * by the test's main-thread runner and a mock clock. A typical test calls Make, lets RunUntilIdle
 * open the first transport, answers it through Reply, and then checks what the delegate recorded,
 * how often the change closure ran, or what Stored reads back from disk. Fetches move only while
 * the test runs the environment, so Open is looked at after RunUntilIdle. Refusals are the
 * exception: they reach the delegate inside the call itself.
 */
#include "internal/vocari/face/face_info_manager.h"

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "contrib/platform/audio/testing/alsa_test_support.h"
#include "contrib/platform/file_provider.h"
#include "internal/sonderclient/proto/enrollment_fetcher.pb.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/testing/response_builders.h"
#include "internal/sonderclient/testing/scripted_transport.h"
#include "internal/vocari/users/testing/enrollment_test_support.h"
#include "shared/utils/scrambled_blob/scrambled_blob.h"
#include "speech/audio/base/testing/audio_test_tools.h"

namespace vocari_client {
namespace {

namespace sonder = speech::sonder;
using vocari::test::ScriptedTransport;

// Records slot 14 and may call back into the manager from inside it.
class FaceDelegate : public GlintApiDelegate {
 public:
  // Folds name and value into one string and ignores has_value, so an event without a value would
  // be recorded with whatever number came along.
  void AddEvent(const std::string& name, bool has_value, int64_t value) override {
    events.push_back(name + "=" + std::to_string(value));
  }
  void OnFaceEnrollmentData(bool success, const std::string& user_id,
                            const std::string& reply) override {
    results.push_back((success ? "ok:" : "fail:") + user_id);
    replies.push_back(reply);
    // Runs after the result was recorded, so results of nested calls are appended after the one
    // that caused them.
    if (hook) hook();
  }
  std::vector<std::string> events;
  std::vector<std::string> results;
  std::vector<std::string> replies;
  std::function<void()> hook;
};

// Builds a reply whose status is still in progress, so it does not end the exchange; the caller
// sends the closing status separately. An empty list still creates the extension, which makes it a
// reply with zero images and not a message the fetcher ignores.
sonder::SonderResponse Images(const std::vector<std::string>& ids) {
  sonder::SonderResponse response;
  response.set_status(sonder::SONDER_STATUS_IN_PROGRESS);
  auto* reply = response.MutableExtension(sonder::enrollment_fetcher_response);
  for (const std::string& id : ids) reply->add_images()->set_instance_id(id);
  return response;
}

class FaceInfoManagerTest : public testing::Test {
 protected:
  FaceInfoManagerTest() : platform_(dir_.path() + "/") {
    // The key is static and outlives a single test, so it is set only when no earlier test in the
    // process has done so.
    if (!vocari::ScrambledBlobKey::IsSet()) vocari::ScrambledBlobKey::Set("face-test-key");
    runtime_.SetFileProvider(&platform_);
  }
  ~FaceInfoManagerTest() override {
    // The manager goes first, while the runtime, the delegate and the task environment it uses
    // still exist. Tasks left behind are then drained.
    manager_.reset();
    env_.RunUntilIdle();
  }

  // Builds the manager under test. A second call in the same test, after manager_.reset(), acts as
  // a new start on the same files and keeps the delegate that was already set.
  void Make(const std::vector<vocari::AuthToken>& tokens, int32_t auth_error = 0) {
    if (use_delegate_ && !runtime_.HasGlintApiDelegate()) runtime_.SetGlintApiDelegate(&delegate_);
    auto transports = std::make_unique<vocari::test::ScriptedTransportFactory>();
    // Kept before ownership moves into the manager, so it is valid only as long as that manager
    // lives.
    transports_ = transports.get();
    FaceInfoManager::TestSeams seams;
    seams.fetch_runner = env_.GetMainThreadTaskRunner();
    // A constant in place of the random source makes the retry delays repeatable.
    seams.rand_double = base::BindRepeating([] { return 0.5; });
    seams.transport_factory = std::move(transports);
    manager_ = std::make_unique<FaceInfoManager>(
        &runtime_, config_, tokens, auth_error,
        base::BindRepeating([](int* n) { ++*n; }, &data_changed_), std::move(seams));
  }
  // Skips the null entries of created(). A finished fetch no longer shows up, which is why the
  // tests can take Open()[0] as the current one.
  std::vector<ScriptedTransport*> Open() {
    std::vector<ScriptedTransport*> out;
    for (ScriptedTransport* t : transports_->created()) {
      if (t) out.push_back(t);
    }
    return out;
  }
  // Plays a whole exchange: the images first, then the status that ends it. The fetcher reports
  // only at the end, and RunUntilIdle carries that report through to the store and the delegate.
  void Reply(ScriptedTransport* t, const std::vector<std::string>& ids) {
    t->Respond(Images(ids));
    t->RespondStatus(sonder::SONDER_STATUS_DONE_SUCCESS);
    env_.RunUntilIdle();
  }
  // Reads the file and not the manager's memory, so it proves that the record was written.
  face::AllEnrollmentData Stored() {
    face::AllEnrollmentData data;
    EXPECT_TRUE(data.ParseFromString(vocari::UnwrapScrambledBlob(
        platform_.GetFileProvider()->ReadFile(kFaceEnrollmentDataFile))));
    return data;
  }

  // Declared first and so destroyed last, after everything that may still post tasks to it. dir_
  // has to precede platform_, which is built from its path.
  base::test::TaskEnvironment env_{base::test::TaskEnvironment::TimeSource::MOCK_TIME};
  speech::audio::test::ScopedTestDir dir_;
  vocari::test::TestPlatformApi platform_;
  test::EnrollmentTestRuntime runtime_{/*with_glint_delegate=*/false};
  FaceDelegate delegate_;
  InternalConfig config_;
  vocari::test::ScriptedTransportFactory* transports_ = nullptr;
  int data_changed_ = 0;
  bool use_delegate_ = true;
  std::unique_ptr<FaceInfoManager> manager_;
};

// The constructor's forced refresh makes the first fetch, without any request from the host. The
// second one comes from CheckAndFetchData and must carry the ids the first one stored.
TEST_F(FaceInfoManagerTest, RequestRepliesAndStoredIds) {
  Make({{"alice", "tok-a"}});
  env_.RunUntilIdle();
  ASSERT_EQ(Open().size(), 1u);
  Reply(Open()[0], {"i1", "i2"});
  EXPECT_EQ(delegate_.results, std::vector<std::string>{"ok:alice"});
  EXPECT_EQ(delegate_.events,
            std::vector<std::string>{"Glint.Vocari.FaceEnrollmentFetcher.EnrollFetchSuccess=2"});
  sonder::EnrollmentFetcherResponse parsed;
  ASSERT_TRUE(parsed.ParseFromString(delegate_.replies[0]));
  EXPECT_EQ(parsed.images_size(), 2);
  EXPECT_EQ(data_changed_, 1);

  manager_->CheckAndFetchData("alice", "key-9");
  env_.RunUntilIdle();
  ASSERT_EQ(Open().size(), 1u);
  ScriptedTransport* t = Open()[0];
  EXPECT_EQ(t->token(), "tok-a");
  // The fetch request is read from the second message sent, at index 1.
  const auto& fetch = t->sent()[1].request.GetExtension(sonder::enrollment_fetcher_request);
  // The fetch key given to CheckAndFetchData arrives as the request text.
  EXPECT_EQ(fetch.request_text(), "key-9");
  EXPECT_EQ(static_cast<int>(fetch.enrollment_kind()), 2);
  EXPECT_EQ(std::vector<std::string>(fetch.known_instance_ids().begin(),
                                     fetch.known_instance_ids().end()),
            (std::vector<std::string>{"i1", "i2"}));
  EXPECT_EQ(fetch.language_code(), "en-US");
  EXPECT_TRUE(fetch.has_flag_5());
  EXPECT_FALSE(fetch.flag_5());
  EXPECT_FALSE(fetch.has_extra_3());
  EXPECT_EQ(fetch.extra_6_size(), 0);
  EXPECT_EQ(fetch.known_utt_ids_size(), 0);
  EXPECT_FALSE(fetch.has_enrollment_marker());
  // The same images again are stored once.
  Reply(t, {"i2", "i3"});
  const face::AllEnrollmentData stored = Stored();
  const auto& ids = stored.enrollment_data().at("alice").instance_ids();
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.end()),
            (std::vector<std::string>{"i1", "i2", "i3"}));
}

// The first reply succeeds so that the constructor's fetch is out of the way, and its result is
// cleared before the failures are counted.
TEST_F(FaceInfoManagerTest, FailuresAndQueuedCallbacks) {
  Make({{"alice", "tok-a"}});
  env_.RunUntilIdle();
  Reply(Open()[0], {"i1"});
  delegate_.results.clear();
  // Two requests share one fetch; each hears the result, in order.
  manager_->CheckAndFetchData("alice", "k1");
  manager_->CheckAndFetchData("alice", "k2");
  env_.RunUntilIdle();
  ASSERT_EQ(Open().size(), 1u);
  // A reply without images is a failure; four in a row end the request.
  for (int attempt = 0; attempt < 4; ++attempt) {
    ASSERT_EQ(Open().size(), 1u) << attempt;
    Reply(Open()[0], {});
    // Forty seconds on the mock clock are enough for the next attempt to open its transport, which
    // the assertion at the top of the loop confirms. After the fourth failure no attempt remains,
    // and both waiting requests hear of it.
    env_.FastForwardBy(base::Seconds(40));
    if (attempt == 0) {
      // The second request joined the first fetch's queue.
      EXPECT_TRUE(delegate_.results.empty());
    }
  }
  EXPECT_EQ(delegate_.results, (std::vector<std::string>{"fail:alice", "fail:alice"}));
}

// Checks that a refusal is delivered with lock_ released: if it were still held, the nested
// request would block on it. No RunUntilIdle is needed, because refusals are synchronous.
TEST_F(FaceInfoManagerTest, RefusalsReachTheHostAfterTheLock) {
  Make({{"alice", "tok-a"}});
  env_.RunUntilIdle();
  Reply(Open()[0], {"i1"});
  delegate_.results.clear();
  int depth = 0;
  delegate_.hook = [&] {
    // A host that asks again from inside its delegate call.
    if (++depth < 3) manager_->CheckAndFetchData("nobody", "");
  };
  manager_->CheckAndFetchData("nobody", "");
  EXPECT_EQ(delegate_.results.size(), 3u);
  delegate_.hook = nullptr;
  delegate_.results.clear();
  manager_.reset();
  // Without tokens the constructor keeps the error 6, so alice is now refused although she was
  // served before.
  Make({}, 6);
  manager_->CheckAndFetchData("alice", "");
  EXPECT_EQ(delegate_.results, std::vector<std::string>{"fail:alice"});
}

// Follows the change counter through token updates: 1 after alice's first fetch, still 1 when only
// her token changes, 2 when she is gone, and still 2 after a refresh with nobody signed in.
TEST_F(FaceInfoManagerTest, TokensAndRefresh) {
  // Starts with no tokens, so the constructor fetches nothing and the first transport comes from
  // SetAuthTokens.
  Make({});
  manager_->SetAuthTokens({{"alice", "a"}});
  env_.RunUntilIdle();
  Reply(Open()[0], {"i1"});
  EXPECT_EQ(data_changed_, 1);
  // The same users: nothing fetched, the closure does not run.
  manager_->SetAuthTokens({{"alice", "a2"}});
  env_.RunUntilIdle();
  EXPECT_TRUE(Open().empty());
  EXPECT_EQ(data_changed_, 1);
  // Everybody gone: the data goes, the closure runs once, nothing is fetched.
  manager_->SetAuthTokens({});
  env_.RunUntilIdle();
  EXPECT_TRUE(Open().empty());
  EXPECT_EQ(data_changed_, 2);
  EXPECT_TRUE(Stored().enrollment_data().empty());
  // Even a forced refresh has nothing to fetch without tokens, and with no user changed the
  // closure stays quiet.
  manager_->RefreshEnrollmentData();
  env_.RunUntilIdle();
  EXPECT_TRUE(Open().empty());
  EXPECT_EQ(data_changed_, 2);
}

// Ids must be stored even when there is no host delegate to tell, since storing comes before the
// notification.
TEST_F(FaceInfoManagerTest, NoDelegateStillStores) {
  use_delegate_ = false;
  Make({{"alice", "a"}});
  env_.RunUntilIdle();
  Reply(Open()[0], {"i1"});
  EXPECT_TRUE(delegate_.results.empty());
  EXPECT_EQ(Stored().enrollment_data().at("alice").instance_ids_size(), 1);
}

TEST_F(FaceInfoManagerTest, MigrationAndDamagedFiles) {
  vocari::FileProvider* files = platform_.GetFileProvider();
  ASSERT_TRUE(files->WriteFile(kFaceModelsFile, vocari::WrapScrambledBlob("opaque-model")));
  // These bytes form no valid record. The manager must log this and start with an empty state
  // instead of failing.
  ASSERT_TRUE(files->WriteFile(kFaceEnrollmentDataFile, "\xff\xff\xff"));
  base::test::ScopedLogCapture log(false);
  Make({});
  EXPECT_TRUE(log.Contains(std::string("Unable to parse ") + kFaceEnrollmentDataFile));
  EXPECT_TRUE(files->ReadFile(kFaceModelsFile).empty());
  // The moved file is wrapped as well as kept in the secure store, so it has to be unwrapped
  // before comparing.
  EXPECT_EQ(vocari::UnwrapScrambledBlob(files->ReadSecureFile(kFaceModelsEncryptedFile)),
            "opaque-model");
  manager_.reset();

  // A failed move keeps the legacy file for the next start.
  ASSERT_TRUE(files->WriteFile(kFaceModelsFile, "legacy"));
  // The empty write clears the path: mkdir returns 0 only if nothing is there. The directory then
  // takes the place of the file, so the manager's secure write fails.
  ASSERT_TRUE(files->WriteSecureFile(kFaceModelsEncryptedFile, ""));
  ASSERT_EQ(mkdir((dir_.path() + "/" + kFaceModelsEncryptedFile).c_str(), 0700), 0);
  Make({});
  EXPECT_TRUE(log.Contains(std::string("Unable to write ") + kFaceModelsEncryptedFile));
  EXPECT_EQ(files->ReadFile(kFaceModelsFile), "legacy");
}

// Runs one exchange per case and checks the event sent to the delegate, two log lines and whether
// a result reached the host. The backend number matters because the fetcher logs debug info only
// for 1 to 3: the same debug message gives no line on 4 and one line on 2.
TEST_F(FaceInfoManagerTest, FetcherEvents) {
  struct Case {
    const char* name;
    int backend;
    // Ends the exchange in the way the case is about.
    std::function<void(ScriptedTransport*)> end;
    std::vector<std::string> events;
    bool debug_line;
    bool warning;
    bool success;
  };
  const std::vector<Case> cases = {
      {"two images, production backend", 4,
       [](ScriptedTransport* t) {
         sonder::SonderResponse r = Images({"a", "b"});
         r.MutableExtension(sonder::enrollment_fetcher_response)
             ->mutable_debug_info()
             ->set_error_message("none");
         t->Respond(r);
         t->RespondStatus(sonder::SONDER_STATUS_DONE_SUCCESS);
       },
       {"EnrollFetchSuccess=2"}, false, false, true},
      {"debug line on a test backend", 2,
       [](ScriptedTransport* t) {
         sonder::SonderResponse r = Images({"a"});
         r.MutableExtension(sonder::enrollment_fetcher_response)
             ->mutable_debug_info()
             ->set_error_message("none");
         t->Respond(r);
         t->RespondStatus(sonder::SONDER_STATUS_DONE_SUCCESS);
       },
       {"EnrollFetchSuccess=1"}, true, false, true},
      {"communication error 14", 4, [](ScriptedTransport* t) { t->Error("14", "down"); },
       {"CommunicationError=14"}, false, false, false},
      {"communication error abc", 4, [](ScriptedTransport* t) { t->Error("abc", "down"); },
       {"CommunicationError=0"}, false, true, false},
      {"service error", 4,
       [](ScriptedTransport* t) {
         t->Respond(vocari::test::StatusResponse(sonder::SONDER_STATUS_DONE_ERROR, 404));
       },
       {"SonderError=404"}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::test::ScopedLogCapture log(false);
    // Has to be set before Make, which passes the config to the manager's constructor.
    config_.backend_type = static_cast<ReleaseType>(c.backend);
    delegate_.events.clear();
    delegate_.results.clear();
    Make({{"alice", "a"}});
    env_.RunUntilIdle();
    ASSERT_EQ(Open().size(), 1u);
    c.end(Open()[0]);
    env_.RunUntilIdle();
    std::vector<std::string> expected;
    // The cases list short event names; the fetcher puts this prefix in front of them.
    for (const std::string& e : c.events) expected.push_back("Glint.Vocari.FaceEnrollmentFetcher." + e);
    EXPECT_EQ(delegate_.events, expected);
    EXPECT_EQ(log.Contains("Debug info received: , error_message= none"), c.debug_line);
    EXPECT_EQ(log.Contains("Cannot convert Sonder error code to int."), c.warning);
    // A failure is retried later; a success reaches the host at once.
    EXPECT_EQ(delegate_.results.size(), c.success ? 1u : 0u);
    // Drops that waiting retry before the next case builds its own manager and transports.
    manager_.reset();
    env_.RunUntilIdle();
  }
}

}  // namespace
}  // namespace vocari_client
