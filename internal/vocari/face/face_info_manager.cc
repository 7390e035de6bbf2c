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
#include "internal/vocari/users/fetch_retry.h"
#include "shared/utils/log_helpers.h"
#include "shared/utils/scrambled_blob/scrambled_blob.h"

namespace vocari_client {

const char kFaceEnrollmentDataFile[] = "face/face_enrollment_data.pb.raw";
const char kFaceModelsFile[] = "face/face_models.pb.raw";
const char kFaceModelsEncryptedFile[] = "face/face_models_encrypted.pb.raw";

class FaceInfoManager::Liveness : public base::RefCountedThreadSafe<Liveness> {
 public:
  bool alive() {
    base::AutoLock hold(lock_);
    return alive_;
  }
  void Kill() {
    base::AutoLock hold(lock_);
    alive_ = false;
  }

 private:
  friend class base::RefCountedThreadSafe<Liveness>;
  ~Liveness() = default;
  base::Lock lock_;
  bool alive_ = true;
};

FaceInfoManager::TestSeams::TestSeams() = default;
FaceInfoManager::TestSeams::TestSeams(TestSeams&&) = default;
FaceInfoManager::TestSeams::~TestSeams() = default;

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
      config_(config),
      liveness_(base::MakeRefCounted<Liveness>()) {
  CHECK(runtime_) << "runtime_";
  if (seams.fetch_runner) {
    fetch_runner_ = seams.fetch_runner;
  } else {
    fetch_thread_ = std::make_unique<base::Thread>("CloudFetcherThread");
    CHECK(fetch_thread_->Start());
    fetch_runner_ = fetch_thread_->task_runner();
  }
  rand_double_ = seams.rand_double ? seams.rand_double : base::BindRepeating(&base::RandDouble);
  transport_factory_ = seams.transport_factory ? std::move(seams.transport_factory)
                                               : vocari::CreateGrpcTransportFactory();
  LOG(INFO) << "Initial Config: " << "Locale (" << config_.locale << ")";
  MigrateFaceModels();
  LoadEnrollmentData();
  base::AutoLock hold(lock_);
  tokens_ = tokens;
  if (tokens_.empty()) {
    auth_error_ = auth_error;
  } else {
    auth_error_ = 0;
    RefreshEnrollmentDataLocked(true);
  }
}

FaceInfoManager::~FaceInfoManager() {
  if (!liveness_) return;
  if (fetch_thread_) {
    fetch_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("~FaceInfoManager"),
                            base::BindOnce(&FaceInfoManager::CancelAllFetchers,
                                           base::Unretained(this)));
    fetch_thread_->Stop();
  } else if (fetch_runner_->RunsTasksInCurrentSequence()) {
    CancelAllFetchers();
  }
  liveness_->Kill();
}

void FaceInfoManager::MigrateFaceModels() {
  base::AutoLock hold(lock_);
  vocari::FileProvider* files = runtime_->GetFileProvider();
  const std::string payload = vocari::UnwrapScrambledBlob(files->ReadFile(kFaceModelsFile));
  if (payload.empty()) return;
  if (!files->WriteSecureFile(kFaceModelsEncryptedFile, vocari::WrapScrambledBlob(payload))) {
    // The legacy file stays, so the next start tries again.
    LOG(ERROR) << "Unable to write " << kFaceModelsEncryptedFile;
    return;
  }
  files->WriteFile(kFaceModelsFile, "");
}

void FaceInfoManager::LoadEnrollmentData() {
  base::AutoLock hold(lock_);
  const std::string content = runtime_->GetFileProvider()->ReadFile(kFaceEnrollmentDataFile);
  const std::string payload = vocari::UnwrapScrambledBlob(content);
  enrollment_data_.Clear();
  // A record that cannot be read leaves the in-memory state empty.
  if ((!content.empty() && payload.empty()) || !enrollment_data_.ParseFromString(payload)) {
    LOG(ERROR) << "Unable to parse " << kFaceEnrollmentDataFile;
    enrollment_data_.Clear();
  }
}

void FaceInfoManager::WriteEnrollmentData() {
  const std::string bytes = enrollment_data_.SerializeAsString();
  runtime_->GetFileProvider()->WriteFile(
      kFaceEnrollmentDataFile, vocari::ScrambledBlobWritesEnabled() && !bytes.empty()
                                   ? vocari::WrapScrambledBlob(bytes)
                                   : bytes);
}

std::vector<std::string> FaceInfoManager::InstanceIdsLocked(const std::string& user_id) {
  auto it = enrollment_data_.enrollment_data().find(user_id);
  if (it == enrollment_data_.enrollment_data().end()) return {};
  return std::vector<std::string>(it->second.instance_ids().begin(),
                                  it->second.instance_ids().end());
}

FaceInfoManager::DoneCallback FaceInfoManager::NotifyCallback(const std::string& user_id) {
  return base::BindOnce(&FaceInfoManager::NotifyFaceEnrollmentData, base::Unretained(this),
                        user_id);
}

void FaceInfoManager::CheckAndFetchData(const std::string& user_id,
                                        const std::string& fetch_key) {
  bool refused = false;
  {
    base::AutoLock hold(lock_);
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
      auto delay_closure = base::MakeRefCounted<DelayClosure>(1, true, on_data_changed_);
      PostFetchTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("CheckAndFetchData"),
                    base::BindOnce(&FaceInfoManager::StartFetch, base::Unretained(this), user_id,
                                   params, NotifyCallback(user_id), delay_closure,
                                   kEnrollmentFetchRetries),
                    base::TimeDelta());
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
  if (!tokens.empty()) {
    base::AutoLock hold(lock_);
    auth_error_ = 0;
  }
  LOG(INFO) << "Updating auth tokens. Count: " << tokens.size();
  base::AutoLock hold(lock_);
  tokens_ = tokens;
  RefreshEnrollmentDataLocked(false);
}

void FaceInfoManager::RefreshEnrollmentDataLocked(bool force) {
  auto has_token = [this](const std::string& id) {
    for (const vocari::AuthToken& token : tokens_) {
      if (token.user_id == id) return true;
    }
    return false;
  };
  bool changed = false;
  for (const std::string& id : known_user_ids_) {
    if (has_token(id)) continue;
    enrollment_data_.mutable_enrollment_data()->erase(id);
    changed = true;
    LOG(INFO) << "Clearing data for signed out user";
  }
  WriteEnrollmentData();
  bool refetch = force;
  for (const vocari::AuthToken& token : tokens_) {
    if (std::find(known_user_ids_.begin(), known_user_ids_.end(), token.user_id) ==
        known_user_ids_.end()) {
      refetch = true;
      changed = true;
    }
  }
  if (!refetch && !changed) return;
  if (!refetch) {
    if (on_data_changed_) on_data_changed_.Run();
    return;
  }
  known_user_ids_.clear();
  for (const vocari::AuthToken& token : tokens_) known_user_ids_.push_back(token.user_id);
  auto delay_closure = base::MakeRefCounted<DelayClosure>(static_cast<int32_t>(tokens_.size()),
                                                          !changed, on_data_changed_);
  for (const vocari::AuthToken& token : tokens_) {
    FaceEnrollmentFetchParams params;
    params.access_token = token.token;
    params.instance_ids = InstanceIdsLocked(token.user_id);
    PostFetchTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("RefreshEnrollmentDataLocked"),
                  base::BindOnce(&FaceInfoManager::StartFetch, base::Unretained(this),
                                 token.user_id, params, NotifyCallback(token.user_id),
                                 delay_closure, kEnrollmentFetchRetries),
                  base::TimeDelta());
  }
}

void FaceInfoManager::PostFetchTask(const base::Location& location, base::OnceClosure task,
                                    base::TimeDelta delay) {
  fetch_runner_->PostDelayedTask(
      location,
      base::BindOnce(
          [](base::scoped_refptr<Liveness> liveness, base::OnceClosure task) {
            if (liveness->alive()) std::move(task).Run();
          },
          liveness_, std::move(task)),
      delay);
}

void FaceInfoManager::StartFetch(const std::string& user_id,
                                 const FaceEnrollmentFetchParams& params, DoneCallback done,
                                 base::scoped_refptr<DelayClosure> delay_closure,
                                 int32_t retries_left) {
  std::unique_ptr<FaceMatchEnrollmentFetcher>& fetcher = fetchers_[user_id];
  if (fetcher) {
    if (vocari::IsPiiLoggingEnabled()) {
      LOG(INFO) << "Previous data fetch in-flight for user " << user_id;
    }
    std::vector<DoneCallback>& queue = queued_callbacks_[user_id];
    queue.push_back(std::move(done));
    LOG(INFO) << queue.size() << " callbacks in queue.";
    delay_closure->CountDown();
    return;
  }
  if (vocari::IsPiiLoggingEnabled()) LOG(INFO) << "Starting enrollment fetcher for user " << user_id;
  fetcher = std::make_unique<FaceMatchEnrollmentFetcher>(
      runtime_, config_, transport_factory_.get(), params,
      base::BindOnce(&FaceInfoManager::HandleFetchEnrollmentResponse, base::Unretained(this),
                     user_id, params, std::move(done), std::move(delay_closure), retries_left));
}

void FaceInfoManager::HandleFetchEnrollmentResponse(
    const std::string& user_id, const FaceEnrollmentFetchParams& params, DoneCallback done,
    base::scoped_refptr<DelayClosure> delay_closure, int32_t retries_left, bool success,
    std::string reply) {
  std::unique_ptr<FaceMatchEnrollmentFetcher> finished = std::move(fetchers_[user_id]);
  if (success) {
    if (vocari::IsPiiLoggingEnabled()) LOG(INFO) << "Got enrollment response for " << user_id;
    StoreEnrollmentData(user_id, reply);
    delay_closure->ReleaseHold();
    delay_closure->CountDown();
    if (done) std::move(done).Run(0, false, reply);
    RunQueuedCallbacks(user_id, 0, false, reply);
    return;
  }
  if (vocari::IsPiiLoggingEnabled()) {
    LOG(ERROR) << "Failed to download enrollment data for user " << user_id;
  } else {
    LOG(ERROR) << "Failed to download enrollment data for user";
  }
  if (retries_left < 1) {
    delay_closure->CountDown();
    if (done) std::move(done).Run(2, true, std::string());
    RunQueuedCallbacks(user_id, 2, true, std::string());
    return;
  }
  const double delay_ms = EnrollmentFetchRetryDelayMs(retries_left, rand_double_.Run());
  LOG(INFO) << "Retrying enrollment data fetch after " << delay_ms
            << " ms. Retries left: " << retries_left;
  PostFetchTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("HandleFetchEnrollmentResponse"),
                base::BindOnce(&FaceInfoManager::StartFetch, base::Unretained(this), user_id,
                               params, std::move(done), delay_closure, retries_left - 1),
                base::Milliseconds(static_cast<int64_t>(delay_ms)));
}

void FaceInfoManager::RunQueuedCallbacks(const std::string& user_id, int32_t error,
                                         bool retryable, const std::string& reply) {
  auto it = queued_callbacks_.find(user_id);
  if (it == queued_callbacks_.end()) return;
  std::vector<DoneCallback> callbacks = std::move(it->second);
  queued_callbacks_.erase(it);
  for (DoneCallback& callback : callbacks) {
    if (callback) std::move(callback).Run(error, retryable, reply);
  }
  LOG(INFO) << "Done running queued callbacks.";
}

void FaceInfoManager::StoreEnrollmentData(const std::string& user_id, const std::string& reply) {
  base::AutoLock hold(lock_);
  speech::sonder::EnrollmentFetcherResponse response;
  if (!response.ParseFromString(reply)) LOG(WARNING) << "Face enrollment reply does not parse";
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

void FaceInfoManager::NotifyFaceEnrollmentData(const std::string& user_id, int32_t error,
                                               bool retryable, const std::string& reply) {
  if (!runtime_->HasGlintApiDelegate()) return;
  runtime_->GetGlintApiDelegate()->OnFaceEnrollmentData(error == 0, user_id, reply);
}

void FaceInfoManager::CancelAllFetchers() {
  for (auto& entry : fetchers_) {
    if (!entry.second) continue;
    entry.second->Cancel();
    entry.second.reset();
  }
}

}  // namespace vocari_client
