/*
 * Turns token changes, refreshes and host requests into fetches, and turns the replies into stored
 * instance ids and host calls. Requests take lock_, put the token and the known ids into fetch
 * params and hand them to fetches_, which builds a fetcher per attempt through CreateFetcher. The
 * result comes back to HandleFetchEnrollmentResponse, which hands a failure to the queue or stores
 * the new ids before answering. lock_ guards the tokens, the error code and the id record; methods
 * ending in Locked, and WriteEnrollmentData, expect it to be held. Host delegate calls must run
 * without it, since the host may ask again from inside one.
 */
#include "internal/vocari/face/face_info_manager.h"

#include <algorithm>
#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "base/rand_util.h"
#include "base/threading/thread.h"
#include "contrib/platform/file_provider.h"
#include "internal/sonderclient/transport/grpc_transport_factory.h"
#include "internal/vocari/controller/glint_api_delegate.h"
#include "internal/vocari/controller/libvocari_runtime.h"
#include "internal/vocari/users/delay_closure.h"
#include "internal/vocari/users/enrollment_fetch_queue.h"
#include "shared/utils/log_helpers.h"
#include "shared/utils/scrambled_blob/scrambled_blob.h"

namespace vocari_client {

const char kFaceEnrollmentDataFile[] = "face/face_enrollment_data.pb.raw";
const char kFaceModelsFile[] = "face/face_models.pb.raw";
const char kFaceModelsEncryptedFile[] = "face/face_models_encrypted.pb.raw";

FaceInfoManager::TestSeams::TestSeams() = default;
FaceInfoManager::TestSeams::TestSeams(TestSeams&&) = default;
FaceInfoManager::TestSeams::~TestSeams() = default;

// Leaves runtime_ and fetches_ null, which is why the destructor tests fetches_ before shutting it
// down.
FaceInfoManager::FaceInfoManager() = default;

FaceInfoManager::FaceInfoManager(LibvocariRuntime* runtime, const InternalConfig& config,
                                 const std::vector<vocari::AuthToken>& tokens,
                                 int32_t auth_error, base::RepeatingClosure on_data_changed)
    : FaceInfoManager(runtime, config, tokens, auth_error, std::move(on_data_changed),
                      TestSeams()) {}

FaceInfoManager::FaceInfoManager(LibvocariRuntime* runtime, const InternalConfig& config,
                                 const std::vector<vocari::AuthToken>& tokens,
                                 int32_t auth_error, base::RepeatingClosure on_data_changed,
                                 TestSeams seams)
    : runtime_(runtime),
      on_data_changed_(std::move(on_data_changed)),
      config_(config) {
  CHECK(runtime_) << "runtime_";
  // A request whose last attempt failed reaches the host as (2, retryable).
  fetches_ = std::make_unique<FetchQueue>();
  // The unretained pointer relies on the destructor calling Shutdown before the members go.
  fetches_->Start(std::move(seams.fetch_runner), std::move(seams.rand_double),
                  base::BindRepeating(&FaceInfoManager::CreateFetcher, base::Unretained(this)),
                  2, true, std::string());
  // Must be set before the refresh at the end of this constructor, because CreateFetcher passes it
  // to the fetchers. A null factory in the seams selects the gRPC one.
  transport_factory_ = seams.transport_factory ? std::move(seams.transport_factory)
                                               : vocari::CreateGrpcTransportFactory();
  LOG(INFO) << "Initial Config: " << "Locale (" << config_.locale << ")";
  MigrateFaceModels();
  LoadEnrollmentData();
  // Taken only now: MigrateFaceModels and LoadEnrollmentData take lock_ themselves, and base::Lock
  // is not recursive.
  base::AutoLock hold(lock_);
  tokens_ = tokens;
  // Tokens win over the error passed in: one token together with error 6 leaves auth_error_ at 0.
  // Without tokens the error is kept and no refresh runs here, so the loaded record is not
  // rewritten.
  if (tokens_.empty()) {
    auth_error_ = auth_error;
  } else {
    auth_error_ = 0;
    RefreshEnrollmentDataLocked(true);
  }
}

FaceInfoManager::~FaceInfoManager() {
  // First, while what the fetchers use is still there.
  if (fetches_) fetches_->Shutdown();
}

void FaceInfoManager::MigrateFaceModels() {
  base::AutoLock hold(lock_);
  vocari::FileProvider* files = runtime_->GetFileProvider();
  const std::string payload = vocari::UnwrapScrambledBlob(files->ReadFile(kFaceModelsFile), files);
  // Nothing to move; neither file is touched.
  if (payload.empty()) return;
  if (!files->WriteSecureFile(kFaceModelsEncryptedFile, vocari::WrapScrambledBlob(payload, files))) {
    // The legacy file stays, so the next start tries again.
    LOG(ERROR) << "Unable to write " << kFaceModelsEncryptedFile;
    return;
  }
  // Blanked only after the secure copy is written. A stop between the two writes leaves both
  // copies, and the next start repeats the move.
  files->WriteFile(kFaceModelsFile, "");
}

void FaceInfoManager::LoadEnrollmentData() {
  base::AutoLock hold(lock_);
  vocari::FileProvider* files = runtime_->GetFileProvider();
  const std::string content = files->ReadFile(kFaceEnrollmentDataFile);
  const std::string payload = vocari::UnwrapScrambledBlob(content, files);
  enrollment_data_.Clear();
  // A record that cannot be read leaves the in-memory state empty.
  if ((!content.empty() && payload.empty()) || !enrollment_data_.ParseFromString(payload)) {
    LOG(ERROR) << "Unable to parse " << kFaceEnrollmentDataFile;
    // A failed parse can leave some fields filled in, so the record is cleared a second time.
    enrollment_data_.Clear();
  }
}

// Rewrites the whole record from memory. The caller holds lock_.
void FaceInfoManager::WriteEnrollmentData() {
  const std::string bytes = enrollment_data_.SerializeAsString();
  vocari::FileProvider* files = runtime_->GetFileProvider();
  // An empty record is written as an empty file even when wrapping is on. Wrapped, it would be
  // content that unwraps to nothing, which LoadEnrollmentData reports as damaged.
  files->WriteFile(kFaceEnrollmentDataFile, vocari::ScrambledBlobWritesEnabled() && !bytes.empty()
                                                ? vocari::WrapScrambledBlob(bytes, files)
                                                : bytes);
}

// Uses find, so asking about an unknown user adds no entry to the record. The result is a copy
// that stays usable after lock_ is released.
std::vector<std::string> FaceInfoManager::InstanceIdsLocked(const std::string& user_id) {
  auto it = enrollment_data_.enrollment_data().find(user_id);
  if (it == enrollment_data_.enrollment_data().end()) return {};
  return std::vector<std::string>(it->second.instance_ids().begin(),
                                  it->second.instance_ids().end());
}

// Binds only the user id; error, retryable and reply are supplied when the queue runs the
// callback.
FaceInfoManager::DoneCallback FaceInfoManager::NotifyCallback(const std::string& user_id) {
  return base::BindOnce(&FaceInfoManager::NotifyFaceEnrollmentData, base::Unretained(this),
                        user_id);
}

// Queues a fetch if the user has a token and auth_error_ is not 6, and otherwise refuses at once.
// With a token for "alice" only, a request for "nobody" finds no match and the host gets a failure
// with an empty reply.
void FaceInfoManager::CheckAndFetchData(const std::string& user_id,
                                        const std::string& fetch_key) {
  bool refused = false;
  {
    base::AutoLock hold(lock_);
    // Points into tokens_, which SetAuthTokens replaces, so it must not be used once this block
    // releases lock_.
    const vocari::AuthToken* match = nullptr;
    for (const vocari::AuthToken& token : tokens_) {
      if (token.user_id == user_id) {
        match = &token;
        break;
      }
    }
    if (auth_error_ == 6 || !match) {
      refused = true;
    } else {
      FaceEnrollmentFetchParams params;
      params.access_token = match->token;
      params.fetch_key = fetch_key;
      params.instance_ids = InstanceIdsLocked(user_id);
      fetches_->Fetch(user_id, std::move(params), NotifyCallback(user_id), on_data_changed_);
    }
  }
  // The host hears of a refusal after the lock is released: it may ask again from
  // inside its delegate call.
  if (refused) NotifyFaceEnrollmentData(user_id, 2, false, std::string());
}

void FaceInfoManager::RefreshEnrollmentData() {
  base::AutoLock hold(lock_);
  RefreshEnrollmentDataLocked(true);
}

void FaceInfoManager::SetAuthTokens(const std::vector<vocari::AuthToken>& tokens) {
  // An empty list leaves auth_error_ as it was, so a stored 6 survives it. This scope must close
  // before lock_ is taken again below.
  if (!tokens.empty()) {
    base::AutoLock hold(lock_);
    auth_error_ = 0;
  }
  LOG(INFO) << "Updating auth tokens. Count: " << tokens.size();
  base::AutoLock hold(lock_);
  tokens_ = tokens;
  // Not forced: when the same users come back with new tokens, the tokens are stored but nothing
  // is fetched.
  RefreshEnrollmentDataLocked(false);
}

// The caller holds lock_. PlanRefreshRound drops users through the lambda, and the record is
// written straight afterwards, so removals reach the disk even when no fetch follows.
void FaceInfoManager::RefreshEnrollmentDataLocked(bool force) {
  const RefreshRoundPlan plan =
      PlanRefreshRound(force, tokens_, &known_user_ids_, [this](const std::string& id) {
        enrollment_data_.mutable_enrollment_data()->erase(id);
      });
  WriteEnrollmentData();
  if (!plan.refetch) {
    // Runs with lock_ held, so the closure must not call back into a method that takes it.
    if (plan.changed && on_data_changed_) on_data_changed_.Run();
    return;
  }
  // The hold is requested when the set of users did not change, as in a forced refresh with the
  // same tokens; a successful fetch releases it. The params lambda reads the record through
  // InstanceIdsLocked and so depends on the lock_ held here. A round leaves fetch_key unset,
  // unlike CheckAndFetchData.
  fetches_->FetchRound(
      tokens_, /*hold=*/!plan.changed, on_data_changed_,
      [this](const vocari::AuthToken& token) {
        FaceEnrollmentFetchParams params;
        params.access_token = token.token;
        params.instance_ids = InstanceIdsLocked(token.user_id);
        return params;
      },
      [this](const std::string& user_id) { return NotifyCallback(user_id); });
}

std::unique_ptr<FaceMatchEnrollmentFetcher> FaceInfoManager::CreateFetcher(FetchAttempt attempt) {
  if (vocari::IsPiiLoggingEnabled())
    LOG(INFO) << "Starting enrollment fetcher for user " << attempt.user_id;
  // Copied first because attempt is moved into the callback within the same call, where the order
  // of evaluating arguments is unspecified.
  const FaceEnrollmentFetchParams params = attempt.params;
  return std::make_unique<FaceMatchEnrollmentFetcher>(
      runtime_, config_, transport_factory_.get(), params,
      base::BindOnce(&FaceInfoManager::HandleFetchEnrollmentResponse, base::Unretained(this),
                     std::move(attempt)));
}

void FaceInfoManager::HandleFetchEnrollmentResponse(FetchAttempt attempt, bool success,
                                                    std::string reply) {
  // The fetcher is destroyed when this returns; it calls nothing after its callback.
  std::unique_ptr<FaceMatchEnrollmentFetcher> finished = fetches_->TakeFetcher(attempt.user_id);
  if (!success) {
    fetches_->Fail(std::move(attempt));
    return;
  }
  if (vocari::IsPiiLoggingEnabled())
    LOG(INFO) << "Got enrollment response for " << attempt.user_id;
  // Stored before the closure and the answers run, so whoever reacts to them finds the new ids.
  // StoreEnrollmentData has released lock_ by then, which lets the host ask again from its
  // delegate call.
  StoreEnrollmentData(attempt.user_id, reply);
  attempt.delay_closure->ReleaseHold();
  attempt.delay_closure->CountDown();
  fetches_->Answer(std::move(attempt), 0, false, reply);
}

void FaceInfoManager::StoreEnrollmentData(const std::string& user_id, const std::string& reply) {
  base::AutoLock hold(lock_);
  speech::sonder::EnrollmentFetcherResponse response;
  if (!response.ParseFromString(reply)) LOG(WARNING) << "Face enrollment reply does not parse";
  // Creates the entry when this is the user's first stored reply.
  face::EnrollmentData& entry = (*enrollment_data_.mutable_enrollment_data())[user_id];
  for (const speech::sonder::EnrollmentImage& image : response.images()) {
    if (vocari::IsPiiLoggingEnabled()) LOG(INFO) << "Storing instance_id: " << image.instance_id();
    // An image fetched again is not stored twice; the list would grow with every
    // refetch and every later request.
    if (std::find(entry.instance_ids().begin(), entry.instance_ids().end(),
                  image.instance_id()) != entry.instance_ids().end()) {
      continue;
    }
    entry.add_instance_ids(image.instance_id());
  }
  WriteEnrollmentData();
}

// The host sees only success or failure: (2, true) after the last attempt and (2, false) for a
// refusal look the same to it. Without a delegate the result is dropped here, but the ids of a
// successful fetch are already stored. Call it without lock_.
void FaceInfoManager::NotifyFaceEnrollmentData(const std::string& user_id, int32_t error,
                                               bool retryable, const std::string& reply) {
  if (!runtime_->HasGlintApiDelegate()) return;
  runtime_->GetGlintApiDelegate()->OnFaceEnrollmentData(error == 0, user_id, reply);
}

}  // namespace vocari_client
