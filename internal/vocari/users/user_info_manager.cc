/*
 * Holds the signed-in users' tokens, voice samples, speaker models and last identified speaker,
 * and keeps the stored copies and the server's data in step with them. State is guarded by lock_;
 * the Locked methods and the private helpers for loading, writing and training expect it to be
 * held already. Refreshes and single requests go to the fetch queue, which calls back to
 * CreateFetcher for an attempt. The fetcher's outcome arrives in HandleFetchEnrollmentResponse,
 * which stores it, retrains and answers, or hands a failure back to the queue. A change to the
 * samples or models is written to disk before the lock is released.
 */
#include "internal/vocari/users/user_info_manager.h"

#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "base/rand_util.h"
#include "base/threading/thread.h"
#include "contrib/platform/file_provider.h"
#include "internal/sonderclient/transport/grpc_transport_factory.h"
#include "internal/vocari/controller/libvocari_runtime.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "internal/vocari/monitoring/monitoring_event.h"
#include "internal/vocari/monitoring/variable_base.h"
#include "internal/vocari/resources/resource_manager.h"
#include "internal/vocari/users/delay_closure.h"
#include "internal/vocari/users/enrollment_fetch_queue.h"
#include "internal/vocari/users/enrollment_fetcher.h"
#include "internal/vocari/users/speaker_id_helpers.h"
#include "internal/vocari/utils/hotword_utils.h"
#include "shared/utils/log_helpers.h"
#include "shared/utils/scrambled_blob/scrambled_blob.h"

namespace vocari_client {

// The enrollment data and the legacy models file go through the ordinary file calls,
// kSpeakerModelsFile through the secure ones. The legacy file is read by MigrateSpeakerModels
// alone, which empties it once its content has been moved.
const char kEnrollmentDataFile[] = "users/enrollment_data.pb.raw";
const char kSpeakerModelsFile[] = "users/speaker_models_encrypted.pb.raw";
const char kLegacySpeakerModelsFile[] = "users/speaker_models.pb.raw";

namespace {

constexpr int32_t kDeviceStateSignedIn = 5;
constexpr int32_t kDeviceStateSignedOut = 6;
// A model with any other status is withheld by GetSpeakerIdModel, and is not removed when the
// server says that speaker id is off.
constexpr int32_t kEnrolled = users::ENROLLMENT_STATE_ENROLLED;

const char* Bool(bool value) { return value ? "1" : "0"; }

// The stored payload of |content|; false when the content is not empty but holds no
// readable payload (an envelope header cut short).
bool Decode(const std::string& content, vocari::FileProvider* files, std::string* payload) {
  *payload = vocari::UnwrapScrambledBlob(content, files);
  return content.empty() || !payload->empty();
}

template <typename Message>
void ParseStored(const std::string& name, const std::string& content,
                 vocari::FileProvider* files, Message* message) {
  std::string payload;
  message->Clear();
  // A record that cannot be read leaves the in-memory state empty.
  if (!Decode(content, files, &payload) || !message->ParseFromString(payload)) {
    LOG(ERROR) << "Unable to parse " << name;
    // A failed parse can leave the fields it had read so far in the message, so it is cleared a
    // second time.
    message->Clear();
  }
}

// An empty payload stays an empty file, which Decode accepts as an empty record. With scrambled
// writes turned off the payload is stored as it is.
std::string Wrap(const std::string& payload, vocari::FileProvider* files) {
  if (payload.empty() || !vocari::ScrambledBlobWritesEnabled()) return payload;
  return vocari::WrapScrambledBlob(payload, files);
}

}  // namespace

UserInfoManager::TestSeams::TestSeams() = default;
UserInfoManager::TestSeams::TestSeams(TestSeams&&) = default;
UserInfoManager::TestSeams::~TestSeams() = default;

// Sets up no runtime and no fetch queue, which is why the destructor tests fetches_ before using
// it.
UserInfoManager::UserInfoManager() = default;

UserInfoManager::UserInfoManager(LibvocariRuntime* runtime, ResourceManager* resource_manager,
                                 const InternalConfig& config,
                                 const std::vector<vocari::AuthToken>& tokens,
                                 int32_t auth_error, base::RepeatingClosure on_data_changed)
    : UserInfoManager(runtime, resource_manager, config, tokens, auth_error,
                      std::move(on_data_changed), std::make_unique<vocari::HotwordUtils>()) {}

// Passes empty seams, so the real transport factory is created and the queue gets no runner or
// random source from outside.
UserInfoManager::UserInfoManager(LibvocariRuntime* runtime, ResourceManager* resource_manager,
                                 const InternalConfig& config,
                                 const std::vector<vocari::AuthToken>& tokens,
                                 int32_t auth_error, base::RepeatingClosure on_data_changed,
                                 std::unique_ptr<vocari::HotwordUtils> hotword_utils)
    : UserInfoManager(runtime, resource_manager, config, tokens, auth_error,
                      std::move(on_data_changed), std::move(hotword_utils), TestSeams()) {}

// The constructor that the others lead to. The queue, variables, publishers and transport factory
// must all be in place before Construct, which may already start a fetch round.
UserInfoManager::UserInfoManager(LibvocariRuntime* runtime, ResourceManager* resource_manager,
                                 const InternalConfig& config,
                                 const std::vector<vocari::AuthToken>& tokens,
                                 int32_t auth_error, base::RepeatingClosure on_data_changed,
                                 std::unique_ptr<vocari::HotwordUtils> hotword_utils,
                                 TestSeams seams)
    : runtime_(runtime),
      resource_manager_(resource_manager),
      on_data_changed_(std::move(on_data_changed)),
      config_(config),
      hotword_utils_(std::move(hotword_utils)) {
  CHECK(runtime_) << "runtime_";
  CHECK(resource_manager_) << "resource_manager_";
  CHECK(hotword_utils_) << "hotword_utils_";
  // 2. The fetch thread, unless a test runs fetches on its own runner. A request
  // whose last attempt failed gets (2, retryable).
  fetches_ = std::make_unique<FetchQueue>();
  // The queue keeps a bare pointer to this object for making fetchers, so it has to be shut down
  // before any other member goes.
  fetches_->Start(std::move(seams.fetch_runner), std::move(seams.rand_double),
                  base::BindRepeating(&UserInfoManager::CreateFetcher, base::Unretained(this)),
                  2, true);
  // 3, 4.
  monitoring::MetricsManager* metrics = runtime_->GetMetricsManager();
  user_count_variable_ = monitoring::IntegerVariable::Create(metrics, "User count");
  user_count_variable_->Set(0);
  signed_in_variable_ = monitoring::StringVariable::Create(metrics, "Signed In");
  // Stays "unknown" until the first SetAuthTokens, even when the constructor is given tokens.
  signed_in_variable_->Set("unknown");
  device_state_publisher_ =
      metrics->CreatePublisher<monitoring::DeviceStateEvent>("UserInfoManagerDeviceState");
  user_session_publisher_ =
      metrics->CreatePublisher<monitoring::UserSessionEvent>("UserInfoManagerUserSession");
  // 5.
  transport_factory_ = seams.transport_factory ? std::move(seams.transport_factory)
                                               : vocari::CreateGrpcTransportFactory();
  Construct(tokens, auth_error);
}

// The order matters. The model facts come first because the training step of LoadUserData runs
// only when speaker_id_supported_ is set. The legacy models are moved before the load that reads
// them from their new place. The refresh is last because its requests name the utterances and
// versions just loaded.
void UserInfoManager::Construct(const std::vector<vocari::AuthToken>& tokens,
                                int32_t auth_error) {
  base::AutoLock hold(lock_);
  // 6, 7.
  UpdateHotwordModelInfo();
  LOG(INFO) << "Initial Config: " << "Locale (" << config_.locale << "), " << "torvane ("
            << Bool(config_.torvane) << "), " << "hotword_model_id (" << hotword_model_id_ << ")";
  // 8.
  MigrateSpeakerModels();
  LoadUserData();
  // 9, 10.
  tokens_ = tokens;
  user_count_variable_->Set(static_cast<int32_t>(tokens_.size()));
  if (tokens_.empty()) {
    // An error is kept only while nobody is signed in; having tokens means error 0, as in
    // SetAuthTokens.
    auth_error_ = auth_error;
  } else {
    auth_error_ = 0;
    RefreshEnrollmentDataLocked(true, "");
  }
}

UserInfoManager::~UserInfoManager() {
  // First, while what the fetchers use is still there.
  if (fetches_) fetches_->Shutdown();
}

// Takes the id and the support flag from the same model string so that the two agree. The caller
// holds lock_.
void UserInfoManager::UpdateHotwordModelInfo() {
  std::string model;
  resource_manager_->GetHotwordModel(&model);
  hotword_model_id_ = hotword_utils_->GetModelId(model);
  speaker_id_supported_ = hotword_utils_->SupportsSpeakerId(model);
}

// Moves the legacy speaker models into the secure file, replacing what that file held. Once the
// legacy file has been emptied, a later start finds no payload and returns early, so the move
// takes effect once.
void UserInfoManager::MigrateSpeakerModels() {
  vocari::FileProvider* files = runtime_->GetFileProvider();
  const std::string content = files->ReadFile(kLegacySpeakerModelsFile);
  std::string payload;
  // Covers a file that cannot be read as well as one with nothing in it; in both cases the secure
  // file is left alone.
  if (!Decode(content, files, &payload) || payload.empty()) return;
  // This write wraps the payload while WriteDataToDisk stores the models plain. LoadUserData
  // passes either form through Decode.
  if (!files->WriteSecureFile(kSpeakerModelsFile, vocari::WrapScrambledBlob(payload, files))) {
    // The earlier file stays as it is, so the next start tries again.
    LOG(ERROR) << "Unable to write " << kSpeakerModelsFile;
    return;
  }
  // Emptied only after the new file has been written, so a stop between the two steps leaves the
  // models in at least one place.
  files->WriteFile(kLegacySpeakerModelsFile, "");
}

void UserInfoManager::LoadUserData() {
  vocari::FileProvider* files = runtime_->GetFileProvider();
  ParseStored(kEnrollmentDataFile, files->ReadFile(kEnrollmentDataFile), files,
              &enrollment_data_);
  ParseStored(kSpeakerModelsFile, files->ReadSecureFile(kSpeakerModelsFile), files,
              &speaker_models_);
  // Runs the model update over the loaded records without naming a user. When speaker id is
  // supported this also writes both files back.
  EnrollUtterances("");
}

// Writes both records in full. The caller holds lock_, so the two files come from the same state.
// A failed secure write is logged and the models in memory stay in use.
void UserInfoManager::WriteDataToDisk() {
  vocari::FileProvider* files = runtime_->GetFileProvider();
  files->WriteFile(kEnrollmentDataFile, Wrap(enrollment_data_.SerializeAsString(), files));
  // The models go in the plain form; the platform's secure write protects them.
  if (!files->WriteSecureFile(kSpeakerModelsFile, speaker_models_.SerializeAsString())) {
    LOG(ERROR) << "Unable to write " << kSpeakerModelsFile;
  }
}

// Updates the speaker models from the stored samples and returns whether that succeeded. It is
// also false when the hotword model lacks speaker id support, and then neither the records nor the
// files are touched.
bool UserInfoManager::EnrollUtterances(const std::string& user_id) {
  if (!speaker_id_supported_) {
    // Training without a usable model would wipe every user's data.
    LOG(WARNING) << "Hotword model does not support speaker id!";
    return false;
  }
  std::string model;
  resource_manager_->GetHotwordModel(&model);
  const bool result =
      hotword_utils_->UpdateSpeakerModels(model, user_id, &enrollment_data_, &speaker_models_);
  // Written whatever the result, because the update is given both records by pointer and may have
  // changed them before it failed.
  WriteDataToDisk();
  return result;
}

bool UserInfoManager::HasTokenLocked(const std::string& user_id) {
  for (const vocari::AuthToken& token : tokens_) {
    if (token.user_id == user_id) return true;
  }
  return false;
}

// Empty for a user without a stored version, and the fetcher leaves an empty version out of its
// request.
std::string UserInfoManager::DataVersionLocked(const std::string& user_id) {
  auto it = enrollment_data_.data_versions().find(user_id);
  return it == enrollment_data_.data_versions().end() ? std::string() : it->second;
}

// The ids go into the request as the utterances this device already has.
// HandleFetchEnrollmentResponse later uses the same list to tell "nothing newer" from "nothing at
// all".
std::vector<std::string> UserInfoManager::GetUtteranceIds(const std::string& user_id) {
  std::vector<std::string> ids;
  auto it = enrollment_data_.audio_samples().find(user_id);
  if (it == enrollment_data_.audio_samples().end() || !it->second.has_utterance_info()) return ids;
  for (const auto& entry : it->second.utterance_info().utterances()) ids.push_back(entry.first);
  return ids;
}

void UserInfoManager::SetAuthTokens(const std::vector<vocari::AuthToken>& tokens) {
  // Signing in clears the last auth error. An empty list leaves it, so GetAuthError can still tell
  // why nobody is signed in.
  if (!tokens.empty()) {
    base::AutoLock hold(lock_);
    auth_error_ = 0;
  }
  LOG(INFO) << "Updating auth tokens. Count: " << tokens.size();
  base::AutoLock hold(lock_);
  signed_in_variable_->Set(tokens.empty() ? "false" : "true");
  tokens_ = tokens;
  user_count_variable_->Set(static_cast<int32_t>(tokens_.size()));
  device_state_publisher_->Publish(std::make_unique<monitoring::DeviceStateEvent>(
      tokens_.empty() ? kDeviceStateSignedOut : kDeviceStateSignedIn));
  // Comes after tokens_ is replaced, because the question is whether the speaker is in the new
  // list. With "b" identified and only "a" signed in now, the result is cleared and its event
  // published.
  if (HasIdentifiedSpeaker(speaker_id_result_) &&
      !HasTokenLocked(GetIdentifiedSpeaker(speaker_id_result_))) {
    ClearSpeakerIdResultLocked();
  }
  // Not forced, so the plan decides from the known users whether this token list needs a fetch.
  RefreshEnrollmentDataLocked(false, "");
}

// Plans a round from the tokens and the known users, dropping the samples and model of each id
// that the plan hands to the callback. Then either a fetch round starts and takes on_data_changed_
// with it, or a change is announced directly. The caller holds lock_.
void UserInfoManager::RefreshEnrollmentDataLocked(bool force, const std::string& fetch_key) {
  const RefreshRoundPlan plan =
      PlanRefreshRound(force, tokens_, &known_user_ids_, [this](const std::string& id) {
        enrollment_data_.mutable_audio_samples()->erase(id);
        speaker_models_.mutable_speaker_models()->erase(id);
      });
  // Comes before the round so that the files no longer hold the users just dropped, whether or not
  // a fetch follows.
  WriteDataToDisk();
  if (plan.refetch && speaker_id_supported_ && !tokens_.empty()) {
    // The hold is set when the plan changed nothing; a reply that alters stored data lifts it
    // through ReleaseHold. The parameter callback refers to fetch_key and to state guarded by
    // lock_, so it has to be used before this function returns. Users of a round get a null done
    // callback, as nobody waits for a single answer.
    fetches_->FetchRound(
        tokens_, /*hold=*/!plan.changed, on_data_changed_,
        [this, &fetch_key](const vocari::AuthToken& token) {
          EnrollmentFetchParams params;
          params.access_token = token.token;
          params.fetch_key = fetch_key;
          params.get_audio = true;
          params.background_refresh = true;
          params.utterance_ids = GetUtteranceIds(token.user_id);
          params.data_version = DataVersionLocked(token.user_id);
          return params;
        },
        [](const std::string&) { return DoneCallback(); });
    return;
  }
  // Reached when no round was started, so nothing else would announce the change. It runs with
  // lock_ held, so the callback must not call a method here that takes the lock.
  if (plan.changed && on_data_changed_) on_data_changed_.Run();
}

void UserInfoManager::SetAuthError(int32_t code) {
  base::AutoLock hold(lock_);
  // Code 6 makes CheckAndFetchData refuse requests until another code is set or a non-empty token
  // list arrives.
  auth_error_ = code;
}

int32_t UserInfoManager::GetAuthError() {
  base::AutoLock hold(lock_);
  return auth_error_;
}

std::vector<std::string> UserInfoManager::GetAccessTokens() {
  base::AutoLock hold(lock_);
  std::vector<std::string> out;
  for (const vocari::AuthToken& token : tokens_) out.push_back(token.token);
  return out;
}

// In the same order as GetAccessTokens and GetUserIndex, so positions agree between them as long
// as the tokens are not replaced in between.
std::vector<std::string> UserInfoManager::GetUserIds() {
  base::AutoLock hold(lock_);
  std::vector<std::string> out;
  for (const vocari::AuthToken& token : tokens_) out.push_back(token.user_id);
  return out;
}

int32_t UserInfoManager::GetUserIndex(const std::string& user_id) {
  base::AutoLock hold(lock_);
  for (size_t i = 0; i < tokens_.size(); ++i) {
    if (tokens_[i].user_id == user_id) return static_cast<int32_t>(i);
  }
  return -1;
}

// An index outside the list gives a default token, so the -1 that GetUserIndex returns for an
// unknown user can be passed straight in.
vocari::AuthToken UserInfoManager::GetAuthTokenAt(int32_t index) {
  base::AutoLock hold(lock_);
  if (index < 0 || static_cast<size_t>(index) >= tokens_.size()) return vocari::AuthToken();
  return tokens_[static_cast<size_t>(index)];
}

int32_t UserInfoManager::GetUserCount() {
  base::AutoLock hold(lock_);
  return static_cast<int32_t>(tokens_.size());
}

bool UserInfoManager::HasUsers() {
  base::AutoLock hold(lock_);
  return !tokens_.empty();
}

bool UserInfoManager::IsSpeakerIdSupported() {
  base::AutoLock hold(lock_);
  return speaker_id_supported_;
}

// Empty for an unknown user and also for one whose model exists but is not in the enrolled state.
std::string UserInfoManager::GetSpeakerIdModel(const std::string& user_id) {
  base::AutoLock hold(lock_);
  auto it = speaker_models_.speaker_models().find(user_id);
  if (it == speaker_models_.speaker_models().end() || it->second.status() != kEnrolled) {
    return std::string();
  }
  return it->second.model();
}

// Counts every stored entry whatever its status, so it can be higher than the number of users for
// whom GetSpeakerIdModel returns a model.
int32_t UserInfoManager::GetSpeakerIdModelCount() {
  base::AutoLock hold(lock_);
  return static_cast<int32_t>(speaker_models_.speaker_models_size());
}

// One entry for each token and in token order. A user without stored samples still gets an entry,
// with no statuses, so positions match GetUserIds.
std::vector<UserInfoManager::EnrollmentStatus> UserInfoManager::GetEnrollmentStatuses() {
  base::AutoLock hold(lock_);
  std::vector<EnrollmentStatus> out;
  for (const vocari::AuthToken& token : tokens_) {
    EnrollmentStatus status;
    auto it = enrollment_data_.audio_samples().find(token.user_id);
    if (it != enrollment_data_.audio_samples().end() && it->second.has_utterance_info()) {
      for (const auto& entry : it->second.utterance_info().utterance_statuses()) {
        status.utterance_statuses[entry.first] = entry.second;
      }
    }
    status.data_version = DataVersionLocked(token.user_id);
    out.push_back(std::move(status));
  }
  return out;
}

// Starts a fetch for one signed-in user or refuses at once. Refusals are 6 for the auth error, 8
// for a model without speaker id and 1 for a user without a token, tested in that order. A started
// fetch answers later with 0, 2 or 3 from HandleFetchEnrollmentResponse, or with 2 and the
// retryable flag when its last attempt has failed.
void UserInfoManager::CheckAndFetchData(const std::string& user_id, const std::string& fetch_key,
                                        DoneCallback done) {
  int32_t auth_error;
  {
    base::AutoLock hold(lock_);
    auth_error = auth_error_;
  }
  // Refusals answer after the lock is released (the caller may ask again from
  // inside its callback), on the caller's thread, before the call returns.
  int32_t refusal = -1;
  {
    base::AutoLock hold(lock_);
    if (auth_error == 6) {
      refusal = 6;
    } else if (!speaker_id_supported_) {
      LOG(WARNING) << "Hotword model does not support speaker id!";
      refusal = 8;
    } else {
      // Points into tokens_, so it is good only while lock_ is held; the token is copied into the
      // parameters within the same scope.
      const vocari::AuthToken* match = nullptr;
      for (const vocari::AuthToken& token : tokens_) {
        if (token.user_id == user_id) {
          match = &token;
          break;
        }
      }
      if (!match) {
        refusal = 1;
      } else {
        EnrollmentFetchParams params;
        params.access_token = match->token;
        params.fetch_key = fetch_key;
        params.get_audio = true;
        // Someone is waiting for this answer, unlike the rounds of RefreshEnrollmentDataLocked,
        // which set the flag to true.
        params.background_refresh = false;
        params.utterance_ids = GetUtteranceIds(user_id);
        params.data_version = DataVersionLocked(user_id);
        fetches_->Fetch(user_id, std::move(params), std::move(done), on_data_changed_);
      }
    }
  }
  // When a fetch was started refusal is still -1, so |done|, which has been moved to the queue, is
  // not looked at here.
  if (refusal >= 0 && done) std::move(done).Run(refusal, false);
}

// Forces a round for the signed-in users, and the same key goes into each user's request.
void UserInfoManager::RefreshEnrollmentData(const std::string& fetch_key) {
  base::AutoLock hold(lock_);
  RefreshEnrollmentDataLocked(true, fetch_key);
}

void UserInfoManager::UpdateConfig(const InternalConfig& config) {
  // A configuration without a locale is ignored as a whole, and the one in use stays.
  if (config.locale.empty()) return;
  base::AutoLock hold(lock_);
  // The old values are saved first because the assignment and UpdateHotwordModelInfo overwrite the
  // members they are compared with.
  const std::string old_locale = config_.locale;
  const bool old_torvane = config_.torvane;
  const std::string old_model_id = hotword_model_id_;
  config_ = config;
  UpdateHotwordModelInfo();
  // Other changed settings are taken over without a refetch; fetchers made from now on get them
  // through config_.
  if (old_locale == config_.locale && old_torvane == config_.torvane &&
      old_model_id == hotword_model_id_) {
    return;
  }
  LOG(INFO) << "Fetching new enrollment data::(old/new)" << "Locale (" << old_locale << "/"
            << config_.locale << "), " << "torvane (" << Bool(old_torvane) << "/"
            << Bool(config_.torvane) << "), " << "hotword_model_id (" << old_model_id << "/"
            << hotword_model_id_ << ")";
  // Clears the stored data versions along with the samples and models. The forced round then names
  // no known utterances and no version, so the server is not told that this device already has
  // data.
  enrollment_data_.Clear();
  speaker_models_.Clear();
  WriteDataToDisk();
  RefreshEnrollmentDataLocked(true, "");
}

void UserInfoManager::ResetUserEnrollmentState(const std::string& user_id) {
  base::AutoLock hold(lock_);
  // The map access that follows creates an entry when there is none, so an id without a token must
  // not get that far.
  if (!HasTokenLocked(user_id)) return;
  (*enrollment_data_.mutable_audio_samples())[user_id].set_model_up_to_date(false);
  WriteDataToDisk();
}

void UserInfoManager::ClearUserData(const std::string& user_id) {
  base::AutoLock hold(lock_);
  ClearUserDataLocked(user_id);
}

// For callers that already hold lock_, such as the handling of a reply that says speaker id is
// off.
void UserInfoManager::ClearUserDataLocked(const std::string& user_id) {
  enrollment_data_.mutable_audio_samples()->erase(user_id);
  speaker_models_.mutable_speaker_models()->erase(user_id);
  WriteDataToDisk();
}

// Drops the data of all users, also of those not signed in. The tokens stay and no fetch is
// started.
void UserInfoManager::ClearAllUserData() {
  base::AutoLock hold(lock_);
  enrollment_data_.Clear();
  speaker_models_.Clear();
  WriteDataToDisk();
}

void UserInfoManager::SetSpeakerIdResult(const std::optional<HotwordDetectionInfo>& result) {
  base::AutoLock hold(lock_);
  // Events follow the identified speaker, not each new record. Going from "a" to "b" publishes the
  // clearing of "a" and then the identification of "b"; a second record for "b" publishes nothing.
  if (!IsSameIdentifiedSpeaker(speaker_id_result_, result)) {
    ClearSpeakerIdResultLocked();
    user_session_publisher_->Publish(std::make_unique<monitoring::UserSessionEvent>(
        monitoring::UserSessionEvent::SPEAKER_IDENTIFIED, GetIdentifiedSpeaker(result)));
  }
  // Stored even when the speaker is the same, so the newest scores and details replace the old
  // ones.
  speaker_id_result_ = result;
}

std::optional<HotwordDetectionInfo> UserInfoManager::GetSpeakerIdResult() {
  base::AutoLock hold(lock_);
  return speaker_id_result_;
}

void UserInfoManager::ClearSpeakerIdResult() {
  base::AutoLock hold(lock_);
  ClearSpeakerIdResultLocked();
}

void UserInfoManager::ClearSpeakerIdResultLocked() {
  // Clearing when there is no result publishes nothing. The event is made before the reset because
  // it carries the old speaker's name.
  if (speaker_id_result_) {
    user_session_publisher_->Publish(std::make_unique<monitoring::UserSessionEvent>(
        monitoring::UserSessionEvent::SPEAKER_CLEARED, GetIdentifiedSpeaker(speaker_id_result_)));
  }
  speaker_id_result_.reset();
}

// Called by the fetch queue to make the fetcher of one attempt. The attempt travels inside the
// fetcher's callback and so comes back to HandleFetchEnrollmentResponse together with the result.
std::unique_ptr<EnrollmentFetcher> UserInfoManager::CreateFetcher(FetchAttempt attempt) {
  if (vocari::IsPiiLoggingEnabled()) {
    LOG(INFO) << "Starting enrollment fetcher for user " << attempt.user_id
              << " with get_audio: " << Bool(attempt.params.get_audio);
  }
  // Copied because the attempt is moved into the callback within the same argument list. The order
  // in which arguments are evaluated is not fixed, so reading attempt.params there could find it
  // already moved from.
  const EnrollmentFetchParams params = attempt.params;
  return std::make_unique<EnrollmentFetcher>(
      runtime_, config_, transport_factory_.get(), params,
      base::BindOnce(&UserInfoManager::HandleFetchEnrollmentResponse, base::Unretained(this),
                     std::move(attempt)));
}

// Takes the outcome of one attempt. A success ends in exactly one answer: 0 when something was
// stored or is up to date, or when speaker id is off; 2 when there is no data; 3 when new samples
// could not be used.
void UserInfoManager::HandleFetchEnrollmentResponse(
    FetchAttempt attempt, bool success, bool speaker_id_enabled,
    std::map<std::string, std::string> utterances, std::string data_version) {
  // Copied because the attempt is moved away on each path while the id is still needed.
  const std::string user_id = attempt.user_id;
  // The fetcher is destroyed when this returns; it calls nothing after its callback.
  std::unique_ptr<EnrollmentFetcher> finished = fetches_->TakeFetcher(user_id);
  if (!success) {
    // The queue takes the attempt back and decides between another try and the final answer. The
    // delay closure is not counted down here, since the attempt carries it along.
    fetches_->Fail(std::move(attempt));
    return;
  }
  if (vocari::IsPiiLoggingEnabled()) LOG(INFO) << "Got enrollment response for " << user_id;
  // Fetched before the attempt can be moved. Each branch finishes with the closure before it calls
  // answer, which gives the attempt away and may end the closure's life.
  DelayClosure* delay_closure = attempt.delay_closure.get();
  // Moves the attempt out, so it may run once on a path and nothing of the attempt may be read
  // after it.
  auto answer = [&](int32_t status) { fetches_->Answer(std::move(attempt), status, false); };

  if (!speaker_id_enabled) {
    LOG(INFO) << "Speaker id disabled for user";
    bool removed = false;
    {
      // The lock ends with this block, before the answer goes out, because a caller may ask the
      // manager again from inside its callback.
      base::AutoLock hold(lock_);
      auto it = speaker_models_.speaker_models().find(user_id);
      // Data is removed only when there is an enrolled, non-empty model. Otherwise nothing changes
      // and the hold stays on.
      if (it != speaker_models_.speaker_models().end() && it->second.status() == kEnrolled &&
          !it->second.model().empty()) {
        LOG(INFO) << "Removing existing enrollment data for user";
        ClearUserDataLocked(user_id);
        removed = true;
      }
    }
    // The hold is lifted before the count goes down, here and in the other branches, so that a
    // last count already finds it lifted.
    if (removed) delay_closure->ReleaseHold();
    delay_closure->CountDown();
    answer(0);
    return;
  }

  bool stored = false;
  // An empty version means that the reply brought none, and the stored one is kept. A version that
  // did come counts as a stored change even without samples.
  if (!data_version.empty()) {
    base::AutoLock hold(lock_);
    (*enrollment_data_.mutable_data_versions())[user_id] = data_version;
    WriteDataToDisk();
    stored = true;
  }
  if (!utterances.empty()) {
    // Called without lock_, which StoreUtterance takes itself.
    const bool enrolled = StoreUtterance(user_id, utterances);
    // A stored version is enough for status 0. Status 3 is left for a reply that had samples but
    // no version and whose training failed.
    if (stored || enrolled) {
      delay_closure->ReleaseHold();
      delay_closure->CountDown();
      answer(0);
    } else {
      delay_closure->CountDown();
      answer(3);
    }
    return;
  }
  if (stored) delay_closure->ReleaseHold();
  delay_closure->CountDown();
  // The reply had no samples. If the request listed utterances, the server has nothing newer and
  // the status is 0; if it listed none, there is no enrollment for this user and the status is 2.
  // The parameters can still be read because answer has not run yet.
  if (!attempt.params.utterance_ids.empty()) {
    LOG(INFO) << "Enrollment data is up-to-date";
    answer(0);
  } else {
    answer(2);
  }
}

// Replaces the user's samples with those of the reply and trains on them, returning whether the
// training succeeded. The whole change happens under one lock, so no reader sees new samples
// beside old statuses.
bool UserInfoManager::StoreUtterance(const std::string& user_id,
                                     const std::map<std::string, std::string>& utterances) {
  base::AutoLock hold(lock_);
  users::AudioSamples& samples = (*enrollment_data_.mutable_audio_samples())[user_id];
  users::UtteranceInfo* info = samples.mutable_utterance_info();
  info->set_enrollment_state(users::ENROLLMENT_STATE_NONE);
  // The reply is the full set and is not merged: with utt-1 and utt-2 stored, a reply holding just
  // utt-2 leaves only utt-2. The statuses go too, since they belong to the old samples.
  info->mutable_utterances()->clear();
  info->mutable_utterance_statuses()->clear();
  for (const auto& entry : utterances) {
    if (vocari::IsPiiLoggingEnabled()) LOG(INFO) << "Storing utt_id: " << entry.first;
    (*info->mutable_utterances())[entry.first] = entry.second;
  }
  samples.clear_samples();
  samples.set_model_up_to_date(false);
  // EnrollUtterances writes nothing when the hotword model lacks speaker id support, so this write
  // is the one that keeps the new samples in that case.
  WriteDataToDisk();
  return EnrollUtterances(user_id);
}

}  // namespace vocari_client
