// The device's record of who is signed in and of what it knows about their voices:
// the signed-in users with their access tokens (in the order the manager controller
// hands them over), each user's speaker-id enrollment data and trained speaker
// model (two stored files), the latest speaker-identification result of the hotword
// detector, and the host's authentication error code. It fetches a user's enrollment
// utterances from the speech service through an EnrollmentFetcher, trains the
// user's speaker model through HotwordUtils, and publishes monitoring events when
// users sign in or out and when the identified speaker changes.
//
// One instance, owned by the manager controller. Public operations may be called
// from any thread; the state they share sits behind one lock. Fetches, their
// retries and their waits run on the manager's own thread "CloudFetcherThread";
// done callbacks of a fetch run there, without the lock. Immediate refusals of
// CheckAndFetchData run on the caller's thread before the call returns, after the
// lock was released, so a callback may call the manager again.
//
// The public operations are virtual so other components' tests can fake them; the
// protected constructor starts no thread and reads no file.
#ifndef INTERNAL_VOCARI_USERS_USER_INFO_MANAGER_H_
#define INTERNAL_VOCARI_USERS_USER_INFO_MANAGER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/synchronization/lock.h"
#include "base/task/sequenced_task_runner.h"
#include "internal/vocari/audio_input/pipeline_state.h"
#include "internal/vocari/config/internal_config.h"
#include "internal/vocari/users/enrollment_fetch_params.h"
#include "internal/vocari/users/users.pb.h"
#include "shared/auth/auth_types.h"

namespace vocari {
class HotwordUtils;
class TransportFactory;
}  // namespace vocari

namespace vocari_client {

namespace monitoring {
class EventPublisher;
class IntegerVariable;
class StringVariable;
}  // namespace monitoring

class EnrollmentFetcher;
template <typename Params, typename... Results>
struct EnrollmentFetchAttempt;
template <typename Fetcher, typename Params, typename... Results>
class EnrollmentFetchQueue;
class LibvocariRuntime;
class ResourceManager;

// The stored files of the speaker-id data.
extern const char kEnrollmentDataFile[];
extern const char kSpeakerModelsFile[];
extern const char kLegacySpeakerModelsFile[];

class UserInfoManager {
 public:
  // (status, retryable): 0 success, 1 the user is not signed in, 2 no utterances
  // (retryable: every download failed), 3 training failed without a data version,
  // 6 the auth error is 6, 8 no speaker-id support.
  using DoneCallback = base::OnceCallback<void(int32_t, bool)>;

  // One signed-in user's enrollment results.
  struct EnrollmentStatus {
    std::map<std::string, int32_t> utterance_statuses;
    std::string data_version;
  };

  // What tests put in place of the fetch thread, the jitter source and the speech
  // service's transports. Production uses the defaults.
  struct TestSeams {
    base::scoped_refptr<base::SequencedTaskRunner> fetch_runner;
    base::RepeatingCallback<double()> rand_double;
    std::unique_ptr<vocari::TransportFactory> transport_factory;
    TestSeams();
    TestSeams(TestSeams&&);
    ~TestSeams();
  };

  // |runtime| and |resource_manager| are borrowed and must outlive the manager;
  // the runtime must hold the file provider, the metrics manager and the HTTP
  // connection factory. Reads the stored files before it returns.
  UserInfoManager(LibvocariRuntime* runtime, ResourceManager* resource_manager,
                  const InternalConfig& config, const std::vector<vocari::AuthToken>& tokens,
                  int32_t auth_error, base::RepeatingClosure on_data_changed);
  UserInfoManager(LibvocariRuntime* runtime, ResourceManager* resource_manager,
                  const InternalConfig& config, const std::vector<vocari::AuthToken>& tokens,
                  int32_t auth_error, base::RepeatingClosure on_data_changed,
                  std::unique_ptr<vocari::HotwordUtils> hotword_utils);
  UserInfoManager(LibvocariRuntime* runtime, ResourceManager* resource_manager,
                  const InternalConfig& config, const std::vector<vocari::AuthToken>& tokens,
                  int32_t auth_error, base::RepeatingClosure on_data_changed,
                  std::unique_ptr<vocari::HotwordUtils> hotword_utils, TestSeams seams);
  UserInfoManager(const UserInfoManager&) = delete;
  UserInfoManager& operator=(const UserInfoManager&) = delete;
  // Cancels every fetch and stops the fetch thread; pending retries never answer.
  virtual ~UserInfoManager();

  virtual void SetAuthTokens(const std::vector<vocari::AuthToken>& tokens);
  virtual void SetAuthError(int32_t code);
  virtual int32_t GetAuthError();
  virtual std::vector<std::string> GetAccessTokens();
  virtual std::vector<std::string> GetUserIds();
  virtual int32_t GetUserIndex(const std::string& user_id);
  // A copy of the signed-in user at |index|; empty when there is none.
  virtual vocari::AuthToken GetAuthTokenAt(int32_t index);
  virtual int32_t GetUserCount();
  virtual bool HasUsers();
  virtual bool IsSpeakerIdSupported();
  // The user's model when its status is 1; else empty.
  virtual std::string GetSpeakerIdModel(const std::string& user_id);
  virtual int32_t GetSpeakerIdModelCount();
  virtual std::vector<EnrollmentStatus> GetEnrollmentStatuses();
  // Fetches the user's enrollment data and trains the user's speaker model, or
  // answers at once (statuses 6, 8, 1).
  virtual void CheckAndFetchData(const std::string& user_id, const std::string& fetch_key,
                                 DoneCallback done);
  virtual void RefreshEnrollmentData(const std::string& fetch_key);
  // A new configuration; one with an empty locale is ignored.
  virtual void UpdateConfig(const InternalConfig& config);
  virtual void ResetUserEnrollmentState(const std::string& user_id);
  virtual void ClearUserData(const std::string& user_id);
  virtual void ClearAllUserData();
  virtual void SetSpeakerIdResult(const std::optional<HotwordDetectionInfo>& result);
  virtual std::optional<HotwordDetectionInfo> GetSpeakerIdResult();
  virtual void ClearSpeakerIdResult();

 protected:
  // For test subclasses: starts no thread and reads no file.
  UserInfoManager();

 private:
  using FetchAttempt = EnrollmentFetchAttempt<EnrollmentFetchParams, int32_t, bool>;
  using FetchQueue = EnrollmentFetchQueue<EnrollmentFetcher, EnrollmentFetchParams, int32_t, bool>;

  void Construct(const std::vector<vocari::AuthToken>& tokens, int32_t auth_error);
  void UpdateHotwordModelInfo();
  // File routines; the lock is held.
  void MigrateSpeakerModels();
  void LoadUserData();
  void WriteDataToDisk();
  void RefreshEnrollmentDataLocked(bool force, const std::string& fetch_key);
  bool EnrollUtterances(const std::string& user_id);
  bool StoreUtterance(const std::string& user_id,
                      const std::map<std::string, std::string>& utterances);
  void ClearUserDataLocked(const std::string& user_id);
  void ClearSpeakerIdResultLocked();
  std::vector<std::string> GetUtteranceIds(const std::string& user_id);
  std::string DataVersionLocked(const std::string& user_id);
  bool HasTokenLocked(const std::string& user_id);

  // Fetch thread.
  std::unique_ptr<EnrollmentFetcher> CreateFetcher(FetchAttempt attempt);
  void HandleFetchEnrollmentResponse(FetchAttempt attempt, bool success, bool speaker_id_enabled,
                                     std::map<std::string, std::string> utterances,
                                     std::string data_version);

  LibvocariRuntime* const runtime_ = nullptr;
  ResourceManager* const resource_manager_ = nullptr;
  base::RepeatingClosure on_data_changed_;
  InternalConfig config_;
  std::unique_ptr<vocari::TransportFactory> transport_factory_;
  // Null in a test subclass.
  std::unique_ptr<FetchQueue> fetches_;
  base::Lock lock_;
  std::vector<vocari::AuthToken> tokens_;
  std::vector<std::string> known_user_ids_;
  users::AllEnrollmentData enrollment_data_;
  users::AllSpeakerIdModels speaker_models_;
  int32_t auth_error_ = 1;
  bool speaker_id_supported_ = false;
  std::optional<HotwordDetectionInfo> speaker_id_result_;
  std::unique_ptr<monitoring::IntegerVariable> user_count_variable_;
  std::unique_ptr<monitoring::StringVariable> signed_in_variable_;
  std::unique_ptr<monitoring::EventPublisher> device_state_publisher_;
  std::unique_ptr<monitoring::EventPublisher> user_session_publisher_;
  std::string hotword_model_id_;
  std::unique_ptr<vocari::HotwordUtils> hotword_utils_;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_USERS_USER_INFO_MANAGER_H_
