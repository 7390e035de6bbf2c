/*
 * Turns auth codes and stored refresh tokens into a list of users with current access tokens, and
 * keeps the token store file and the platform's credential keys in step with it. At start the file
 * is read, passed through ProcessAuthData and decoded, and a refresher starts for each stored
 * user. A sign-in runs fetcher, store edit, queued write, then refresher; a sign-out drops the
 * refresher, edits the store and queues a write. Edits happen in memory first, and each queued
 * write carries its own snapshot. An old credential key is removed only after a file that no
 * longer names it has been written. State is touched on one task runner, so calls and answers from
 * elsewhere are posted there first.
 */
#include "shared/auth/auth_manager.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "base/bind.h"
#include "base/callback_helpers.h"
#include "base/location.h"
#include "base/logging.h"
#include "shared/auth/token_store.pb.h"
#include "shared/auth/token_store_decoder.h"
#include "shared/utils/log_helpers.h"
#include "shared/utils/power/power_manager.h"

namespace vocari {

namespace {

using vocari_client::auth::TokenStore;
using vocari_client::auth::UserInfo;

// Passed to ProcessAuthData with bytes just read from the file, before they are decoded;
// kStoreBeforeWrite goes with serialized bytes on their way to the file.
constexpr int kStoreAfterRead = 2;
constexpr int kStoreBeforeWrite = 1;

std::string UserIdForLog(const std::string& user_id) {
  return IsPiiLoggingEnabled() ? user_id : std::string("[Redacted PII]");
}

// Carries a ProcessAuthData answer back to the manager's runner; deleted there.
struct StorageRelay {
  // The relay holds its own reference, so the runner stays usable for an answer that arrives after
  // the manager is gone.
  base::scoped_refptr<base::SequencedTaskRunner> task_runner;
  // A once-callback: the first answer moves it out, so one relay serves one ProcessAuthData call.
  base::OnceCallback<void(const std::string&)> deliver;
};

// Packs a runner and a callback behind a plain data pointer with two captureless functions, one to
// deliver and one to clean up. The answer may come on whatever thread the platform uses; the
// callback itself runs on the given runner.
PortableCallback<const std::string&> MakeStorageRelay(
    base::scoped_refptr<base::SequencedTaskRunner> task_runner,
    base::OnceCallback<void(const std::string&)> deliver) {
  return PortableCallback<const std::string&>(
      new StorageRelay{std::move(task_runner), std::move(deliver)},
      [](void* data, const std::string& bytes) {
        auto* relay = static_cast<StorageRelay*>(data);
        // Binding copies the bytes into the task, so they need not outlive this call. The
        // callbacks passed in are bound to a weak pointer, so a late answer does nothing once the
        // manager has torn down.
        relay->task_runner->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("ProcessAuthData"),
                                     base::BindOnce(std::move(relay->deliver), bytes));
      },
      [](void* data) {
        auto* relay = static_cast<StorageRelay*>(data);
        // Take a separate reference first: the relay owns one too, and it may be deleted on the
        // runner's thread while DeleteSoon is still returning here.
        base::scoped_refptr<base::SequencedTaskRunner> runner = relay->task_runner;
        runner->DeleteSoon(FROM_HERE, relay);
      });
}

}  // namespace


AuthManager::AuthManager(AuthProvider* auth_provider,
                         vocari_client::net::HttpConnectionFactory* factory,
                         FileProvider* file_provider, SystemProvider* system_provider,
                         AuthDelegate* delegate,
                         vocari_client::PowerTaskRunnerFactory* task_runner_factory,
                         const base::TickClock* clock)
    : auth_provider_(auth_provider),
      factory_(factory),
      file_provider_(file_provider),
      system_provider_(system_provider),
      delegate_(delegate),
      clock_(clock),
      store_(std::make_unique<TokenStore>()),
      thread_("AuthManager"),
      weak_this_(weak_factory_.GetWeakPtr()) {
  // The thread must be running before its task runner can be fetched, and nothing here works
  // without one, so failure to start ends the process.
  CHECK(thread_.Start());
  task_runner_ = thread_.task_runner();
  if (task_runner_factory) {
    task_runner_ = task_runner_factory->CreateTaskRunner(
        task_runner_, vocari_client::PowerTaskRunnerFactory::kPowerManaged, "AuthManager",
        base::Milliseconds(100));
  }
  // Posted from the constructor, so the load is queued ahead of any public call, which can only be
  // made once construction is finished.
  task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("AuthManager"),
                         base::BindOnce(&AuthManager::Initialize, weak_this_));
}

AuthManager::~AuthManager() {
  if (task_runner_->RunsTasksInCurrentSequence()) {
    Teardown();
  } else {
    // Everything below the manager lives on its thread and ends there; Stop lets
    // this task run first.
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("~AuthManager"),
                           base::BindOnce(&AuthManager::Teardown, base::Unretained(this)));
  }
  // Joins the thread, so no manager task is still running when the members are destroyed after
  // this body.
  thread_.Stop();
}

// Runs on the manager's sequence, where the weak pointers are used and so must be invalidated.
// That comes first, so tasks and answers still pending turn into no-ops. Refreshers and fetchers
// go before the unstored keys, so nothing is left using a key when it is removed. Keys in
// keys_awaiting_write_ that a file has named stay, because the file on disk may still name them.
void AuthManager::Teardown() {
  weak_factory_.InvalidateWeakPtrs();
  refreshers_.clear();
  // Abandoned exchanges: their callbacks are dropped, and their fetchers remove
  // any credential key they still own.
  exchanges_.clear();
  write_queue_.clear();
  write_done_.Reset();
  for (const std::string& key_id : unstored_keys_) auth_provider_->RemoveCredentialKey(key_id);
  unstored_keys_.clear();
}

void AuthManager::Initialize() { LoadTokenStore(); }

void AuthManager::LoadTokenStore() {
  const std::string bytes = file_provider_->ReadSecureFile(kTokenStorePath);
  system_provider_->ProcessAuthData(
      kStoreAfterRead, bytes,
      MakeStorageRelay(task_runner_,
                       base::BindOnce(&AuthManager::StartAccessTokenFetchersForCurrentUsers,
                                      weak_this_)));
}

void AuthManager::StartAccessTokenFetchersForCurrentUsers(const std::string& bytes) {
  // A decoding failure is logged and does not stop the start-up: the code goes on with whatever
  // users the store then holds.
  if (!DecodeTokenStore(bytes, store_.get())) {
    LOG(ERROR) << "Failed to load tokens from storage. Invalid stored data";
  }
  // With nobody stored, no refresher will ever report, so the empty list is sent now to tell the
  // delegate that loading is over.
  if (store_->users_size() == 0) {
    PostNotifyAuthDelegate();
    return;
  }
  delegate_->OnStoredUsersLoaded();
  // Copies: a refresher never edits the store, but keep the loop independent of it.
  const std::vector<UserInfo> users(store_->users().begin(), store_->users().end());
  for (const UserInfo& user : users) {
    // The store keeps no access token, so there is no challenge to pass on and no remaining
    // validity to wait out: the first delay is 0.
    StartAccessTokenRefresher(user.user_id(), user.credential_key_id(), user.refresh_token(),
                              std::string(), 0);
  }
}

// Serializes the store now, not when the write starts, so the bytes, the key ids and |done| all
// describe the same state. Later edits queue their own snapshots, written in order. |done| does
// not run inside this call, since the ProcessAuthData answer comes back as a posted task.
void AuthManager::QueueTokenStoreWrite(base::OnceCallback<void(bool)> done) {
  QueuedWrite write;
  write.bytes = store_->SerializeAsString();
  for (const UserInfo& user : store_->users()) write.key_ids.insert(user.credential_key_id());
  write.done = std::move(done);
  write_queue_.push_back(std::move(write));
  WriteNextTokenStore();
}

void AuthManager::WriteNextTokenStore() {
  // One write at a time: write_done_ and write_key_ids_ have room for a single write, and
  // overlapping answers could put an older snapshot on disk last.
  if (write_in_flight_ || write_queue_.empty()) return;
  write_in_flight_ = true;
  QueuedWrite write = std::move(write_queue_.front());
  write_queue_.erase(write_queue_.begin());
  write_done_ = std::move(write.done);
  write_key_ids_ = std::move(write.key_ids);
  system_provider_->ProcessAuthData(
      kStoreBeforeWrite, write.bytes,
      MakeStorageRelay(task_runner_,
                       base::BindOnce(&AuthManager::WriteTokenStoreFile, weak_this_)));
}

void AuthManager::WriteTokenStoreFile(const std::string& bytes) {
  // An empty store leaves no file behind: the file helper removes the target
  // for empty data, and a missing file reads as no users.
  const bool success = file_provider_->WriteSecureFile(kTokenStorePath, bytes);
  // Cleared before |done| runs, so that a write queued from inside it can start at once; the call
  // at the end then finds the flag set again and returns.
  write_in_flight_ = false;
  if (success) {
    // Keys named by the file are now in use after a restart, so Teardown must no longer remove
    // them.
    for (const std::string& key_id : write_key_ids_) unstored_keys_.erase(key_id);
    RemoveKeysNoLongerStored(write_key_ids_);
  } else {
    LOG(ERROR) << "Failed to write tokens to storage";
  }
  // Both slots are emptied before |done| runs, because a callback that removes a user, for
  // example, may start the next write and fill them again.
  write_key_ids_.clear();
  base::OnceCallback<void(bool)> done = std::move(write_done_);
  if (done) std::move(done).Run(success);
  WriteNextTokenStore();
}

// Checks against the written snapshot, not the current store, because an older queued snapshot can
// still name a key that memory has dropped. With k1 and k2 waiting and a file naming k2 and k3, k1
// is removed and k2 waits on.
void AuthManager::RemoveKeysNoLongerStored(const std::set<std::string>& stored_key_ids) {
  std::vector<std::string> still_named;
  for (const std::string& key_id : keys_awaiting_write_) {
    if (stored_key_ids.count(key_id)) {
      still_named.push_back(key_id);
    } else {
      // Forget the key here as well, or Teardown would remove it a second time.
      unstored_keys_.erase(key_id);
      auth_provider_->RemoveCredentialKey(key_id);
    }
  }
  keys_awaiting_write_.swap(still_named);
}

// Called from a write's completion. That snapshot was taken after the key left the store, so a
// successful write means the file no longer names it.
void AuthManager::RemoveKeyAfterWrite(const std::string& key_id, bool write_succeeded) {
  if (write_succeeded) {
    unstored_keys_.erase(key_id);
    auth_provider_->RemoveCredentialKey(key_id);
  } else if (!key_id.empty()) {
    // The file on disk may still name this key: removing it now would leave that
    // user unable to sign an assertion after a restart.
    keys_awaiting_write_.push_back(key_id);
  }
}

// The result points into store_ and must not be kept: RemoveStoredUser replaces the whole store.
UserInfo* AuthManager::FindUser(const std::string& user_id) {
  for (UserInfo& user : *store_->mutable_users()) {
    if (user.user_id() == user_id) return &user;
  }
  return nullptr;
}

std::string AuthManager::InsertOrUpdateUser(const std::string& user_id,
                                            const std::string& refresh_token,
                                            const std::string& credential_key_id) {
  UserInfo* user = FindUser(user_id);
  if (!user) user = store_->add_users();
  // Copied before the setters below overwrite it; the caller needs it to remove the old key once
  // the new file is written.
  std::string previous_key_id = user->credential_key_id();
  user->set_user_id(user_id);
  user->set_refresh_token(refresh_token);
  user->set_credential_key_id(credential_key_id);
  return previous_key_id;
}

void AuthManager::UpdateRefreshToken(const std::string& user_id,
                                     const std::string& refresh_token) {
  UserInfo* user = FindUser(user_id);
  // This runs as a posted task, so the user may have been removed since; adding an entry here
  // would sign them in again.
  if (!user) return;
  user->set_refresh_token(refresh_token);
  QueueTokenStoreWrite(base::DoNothing());
}

// Builds a new store from the other entries and swaps it in, which invalidates pointers and
// references into the old one. An unknown user leaves the contents unchanged.
std::string AuthManager::RemoveStoredUser(const std::string& user_id) {
  auto kept = std::make_unique<TokenStore>();
  std::string removed_key_id;
  for (const UserInfo& user : store_->users()) {
    if (user.user_id() == user_id) {
      removed_key_id = user.credential_key_id();
    } else {
      *kept->add_users() = user;
    }
  }
  store_ = std::move(kept);
  return removed_key_id;
}

void AuthManager::AddUser(const std::string& user_id, const std::string& auth_code,
                          AddUserCallback callback) {
  // Off the runner, the call re-posts itself with copies of its arguments. The weak pointer drops
  // the task, and the callback with it, if the manager ends first.
  if (!task_runner_->RunsTasksInCurrentSequence()) {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("AddUser"),
                           base::BindOnce(&AuthManager::AddUser, weak_this_, user_id, auth_code,
                                          std::move(callback)));
    return;
  }
  PendingExchange& exchange = exchanges_[user_id];
  // An earlier exchange of this user is abandoned: its callback is dropped and
  // its fetcher (destroyed here) removes any key it made.
  exchange.fetcher.reset();
  // Ids start at 1 and are not reused, so OnRefreshToken can tell a late result from the current
  // one. If a second AddUser for a user raises the id from 1 to 2, a result carrying 1 no longer
  // matches.
  exchange.id = ++next_exchange_id_;
  exchange.callback = std::move(callback);
  exchange.fetcher = std::make_unique<RefreshTokenFetcher>(
      delegate_, task_runner_, factory_, auth_provider_, auth_code,
      base::BindOnce(&AuthManager::OnRefreshToken, weak_this_, user_id, exchange.id), clock_);
}

void AuthManager::RemoveUser(const std::string& user_id) {
  RemoveUserWithCallback(user_id, base::OnceClosure());
}

void AuthManager::RemoveUserWithCallback(const std::string& user_id,
                                         base::OnceClosure callback) {
  if (!task_runner_->RunsTasksInCurrentSequence()) {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("RemoveUserWithCallback"),
                           base::BindOnce(&AuthManager::RemoveUserWithCallback, weak_this_,
                                          user_id, std::move(callback)));
    return;
  }
  // Stop refreshing first, so that no new access token is requested for a user who is leaving. The
  // user stays in users_ until the write has finished.
  refreshers_.erase(user_id);
  const std::string key_id = RemoveStoredUser(user_id);
  // Queued even when the user was not in the store, so the callback still gets its answer.
  QueueTokenStoreWrite(base::BindOnce(&AuthManager::OnRemoveUserWithCallbackFileWritten,
                                      weak_this_, user_id, key_id, std::move(callback)));
}

void AuthManager::OnRefreshToken(const std::string& user_id, uint64_t exchange_id,
                                 IdentityError error, const std::string& credential_key_id,
                                 const std::string& refresh_token, const std::string& challenge,
                                 const std::string& access_token, int32_t validity_seconds) {
  if (!task_runner_->RunsTasksInCurrentSequence()) {
    task_runner_->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("OnRefreshToken"),
        base::BindOnce(&AuthManager::OnRefreshToken, weak_this_, user_id, exchange_id, error,
                       credential_key_id, refresh_token, challenge, access_token,
                       validity_seconds));
    return;
  }
  auto it = exchanges_.find(user_id);
  if (it == exchanges_.end() || it->second.id != exchange_id) {
    // A result that was already on its way when a newer AddUser replaced its
    // exchange: nobody waits for it, and its key is nobody's.
    if (error == IdentityError::NO_ERROR) auth_provider_->RemoveCredentialKey(credential_key_id);
    return;
  }
  // Moved out of the map before the erase, so the callback and fetcher survive it and a new
  // AddUser for this user starts from a clean entry.
  PendingExchange exchange = std::move(it->second);
  exchanges_.erase(it);
  // The fetcher may still be on the call stack.
  task_runner_->DeleteSoon(FROM_HERE, std::move(exchange.fetcher));
  // A failed exchange leaves the store and refreshers alone, so a user who was already signed in
  // keeps the earlier credentials.
  if (error != IdentityError::NO_ERROR) {
    if (exchange.callback) std::move(exchange.callback).Run(AddUserResult::BAD_AUTH_CODE);
    return;
  }
  // Recorded before the write is queued: if the manager ends before the file names this key,
  // Teardown removes it.
  unstored_keys_.insert(credential_key_id);
  const std::string previous_key_id =
      InsertOrUpdateUser(user_id, refresh_token, credential_key_id);
  QueueTokenStoreWrite(base::BindOnce(&AuthManager::OnRefreshTokenStored, weak_this_, user_id,
                                      credential_key_id, refresh_token, challenge, access_token,
                                      validity_seconds, previous_key_id,
                                      std::move(exchange.callback)));
}

// Completes a sign-in whether or not the write succeeded. The caller is answered first; the
// delegate hears of the token later, through a posted task.
void AuthManager::OnRefreshTokenStored(const std::string& user_id,
                                       const std::string& credential_key_id,
                                       const std::string& refresh_token,
                                       const std::string& challenge,
                                       const std::string& access_token, int32_t validity_seconds,
                                       const std::string& previous_key_id,
                                       AddUserCallback callback, bool success) {
  if (!previous_key_id.empty()) {
    if (success) LOG(INFO) << "Removing old credential key since a new one was generated.";
    RemoveKeyAfterWrite(previous_key_id, success);
  }
  // A failed write changes no result: memory holds the new state, and the next
  // successful write persists it.
  if (callback) std::move(callback).Run(AddUserResult::SUCCESS);
  // The refresh token is passed empty because the store already holds it; a non-empty one would
  // queue another write.
  OnAccessToken(user_id, true, access_token, std::string());
  // The exchange already gave an access token, so the first refresh waits for half its validity:
  // 3600 seconds gives 1800, and an odd value rounds down.
  StartAccessTokenRefresher(user_id, credential_key_id, refresh_token, challenge,
                            validity_seconds / 2);
}

void AuthManager::StartAccessTokenRefresher(const std::string& user_id,
                                            const std::string& credential_key_id,
                                            const std::string& refresh_token,
                                            const std::string& challenge,
                                            int64_t first_delay_seconds) {
  LOG(INFO) << "Starting token refresher for user_id: " << UserIdForLog(user_id);
  std::unique_ptr<AccessTokenRefresher>& slot = refreshers_[user_id];
  // Destroy the old refresher before building the new one; assignment alone would construct the
  // new one first and leave two alive for the same user.
  slot.reset();
  slot = std::make_unique<AccessTokenRefresher>(
      delegate_, task_runner_, factory_, auth_provider_, credential_key_id, refresh_token,
      challenge, first_delay_seconds,
      base::BindRepeating(&AuthManager::OnAccessToken, weak_this_, user_id), clock_);
}

// Receives each refresher's results as well as the first token of a new sign-in. An invalid result
// leads to removal; a valid one updates the in-memory list, and only a new refresh token leads to
// a store write.
void AuthManager::OnAccessToken(const std::string& user_id, bool valid,
                                const std::string& access_token,
                                const std::string& refresh_token) {
  if (!task_runner_->RunsTasksInCurrentSequence()) {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnAccessToken"),
                           base::BindOnce(&AuthManager::OnAccessToken, weak_this_, user_id,
                                          valid, access_token, refresh_token));
    return;
  }
  if (!valid) {
    // The grant was revoked: sign the user out.
    RemoveUserWithCallback(user_id, base::OnceClosure());
    return;
  }
  if (!refresh_token.empty()) {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("UpdateRefreshToken"),
                           base::BindOnce(&AuthManager::UpdateRefreshToken, weak_this_, user_id,
                                          refresh_token));
  }
  bool found = false;
  for (AuthToken& token : users_) {
    if (token.user_id == user_id) {
      // Updated in place, which keeps one entry per user; the removal loop relies on that when it
      // stops at the first match.
      token.token = access_token;
      found = true;
      break;
    }
  }
  if (!found) users_.push_back({user_id, access_token});
  PostNotifyAuthDelegate();
}

// Posting keeps the delegate out of the current call stack. The list is read when the task runs,
// so two quick changes may deliver the same final list twice.
void AuthManager::PostNotifyAuthDelegate() {
  task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("NotifyAuthDelegate"),
                         base::BindOnce(&AuthManager::NotifyAuthDelegate, weak_this_));
}

void AuthManager::NotifyAuthDelegate() {
  if (!task_runner_->RunsTasksInCurrentSequence()) {
    PostNotifyAuthDelegate();
    return;
  }
  delegate_->UpdateTokens(users_);
}

void AuthManager::OnRemoveUserWithCallbackFileWritten(const std::string& user_id,
                                                      const std::string& credential_key_id,
                                                      base::OnceClosure callback,
                                                      bool success) {
  RemoveKeyAfterWrite(credential_key_id, success);
  // An empty list is still reported, for instance when the only user is removed before any access
  // token arrived. If others are listed and this user is not, the delegate's view has not changed
  // and nothing is sent.
  if (users_.empty()) {
    PostNotifyAuthDelegate();
  } else {
    for (auto it = users_.begin(); it != users_.end(); ++it) {
      if (it->user_id == user_id) {
        users_.erase(it);
        PostNotifyAuthDelegate();
        // The erase invalidated the iterator, so the loop must end here.
        break;
      }
    }
  }
  // Runs after a failed write too, and the closure carries no result: the user is already gone
  // from memory. It runs before the delegate sees the new list, which is sent from a later task.
  if (callback) std::move(callback).Run();
}

}  // namespace vocari
