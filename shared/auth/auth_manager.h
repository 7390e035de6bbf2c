// Keeps the device's signed-in users and their OAuth credentials: runs the
// auth-code exchange of AddUser, persists each user's refresh token and
// credential key id in the token store "vocari/auth_data", keeps an
// AccessTokenRefresher running per user, and hands the list of users with their
// current access tokens to its AuthDelegate.
//
// Owned by the manager controller; created and destroyed on the same thread.
// Everything runs on its own thread "AuthManager" (or, through the task-runner
// factory, a power-managed runner over it): the public operations may be called
// from any thread and re-post themselves there. The delegate is called on that
// runner; platform answers (JWTs, ProcessAuthData) are re-posted before they
// touch any state. Destruction drops queued writes and pending callbacks.
//
// Failures: an exchange that fails answers BAD_AUTH_CODE; a failed store write
// logs ERROR "Failed to write tokens to storage" and changes no result, and a
// credential key that the file may still name is kept until a later write
// succeeds. Tokens, auth codes and JWTs are never logged; user ids only with the
// personal-data switch on.
#ifndef SHARED_AUTH_AUTH_MANAGER_H_
#define SHARED_AUTH_AUTH_MANAGER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "base/threading/thread.h"
#include "contrib/platform/auth_provider.h"
#include "contrib/platform/file_provider.h"
#include "contrib/platform/system_provider.h"
#include "shared/auth/access_token_refresher.h"
#include "shared/auth/auth_types.h"
#include "shared/auth/identity_client.h"
#include "shared/auth/refresh_token_fetcher.h"

namespace base {
class TickClock;
}

namespace vocari_client {
class PowerTaskRunnerFactory;
namespace auth {
class TokenStore;
class UserInfo;
}  // namespace auth
}  // namespace vocari_client

namespace vocari {

class AuthManager {
 public:
  using AddUserCallback = base::OnceCallback<void(AddUserResult result)>;

  // The token store's file, relative to the file provider's root.
  static constexpr char kTokenStorePath[] = "vocari/auth_data";

  // Every pointer is borrowed and must outlive the manager. |task_runner_factory|
  // may be null: the manager then runs on its thread's own runner. |clock| (tests)
  // drives the back-offs below the manager; null is the real clock.
  AuthManager(AuthProvider* auth_provider, vocari_client::net::HttpConnectionFactory* factory,
              FileProvider* file_provider, SystemProvider* system_provider,
              AuthDelegate* delegate, vocari_client::PowerTaskRunnerFactory* task_runner_factory,
              const base::TickClock* clock = nullptr);
  AuthManager(const AuthManager&) = delete;
  AuthManager& operator=(const AuthManager&) = delete;
  ~AuthManager();

  // Exchanges |auth_code| for the user's credentials and answers |callback| on the
  // manager's thread: SUCCESS once the store write has completed, BAD_AUTH_CODE
  // when the exchange failed. A second call for the same user abandons the first
  // exchange; the first callback is dropped unrun.
  void AddUser(const std::string& user_id, const std::string& auth_code,
               AddUserCallback callback);
  void RemoveUser(const std::string& user_id);
  // |callback| (may be null) runs on the manager's thread after the store write.
  void RemoveUserWithCallback(const std::string& user_id, base::OnceClosure callback);

 private:
  friend class AuthManagerTestPeer;

  struct PendingExchange {
    uint64_t id = 0;
    std::unique_ptr<RefreshTokenFetcher> fetcher;
    AddUserCallback callback;
  };
  struct QueuedWrite {
    std::string bytes;
    std::set<std::string> key_ids;  // The credential keys this snapshot names.
    base::OnceCallback<void(bool)> done;
  };

  void Initialize();
  void Teardown();

  // Token store: read, decode, and the write queue.
  void LoadTokenStore();
  void StartAccessTokenFetchersForCurrentUsers(const std::string& bytes);
  void QueueTokenStoreWrite(base::OnceCallback<void(bool)> done);
  void WriteNextTokenStore();
  void WriteTokenStoreFile(const std::string& bytes);
  // Removes the waiting keys that the file just written no longer names.
  void RemoveKeysNoLongerStored(const std::set<std::string>& stored_key_ids);
  // Removes |key_id| now when the last write succeeded, else once one does.
  void RemoveKeyAfterWrite(const std::string& key_id, bool write_succeeded);

  // Store edits.
  vocari_client::auth::UserInfo* FindUser(const std::string& user_id);
  // Returns the entry's previous credential key id ("" for a new entry).
  std::string InsertOrUpdateUser(const std::string& user_id, const std::string& refresh_token,
                                 const std::string& credential_key_id);
  void UpdateRefreshToken(const std::string& user_id, const std::string& refresh_token);
  // Returns the removed entry's credential key id ("" when there was none).
  std::string RemoveStoredUser(const std::string& user_id);

  void OnRefreshToken(const std::string& user_id, uint64_t exchange_id, IdentityError error,
                      const std::string& credential_key_id, const std::string& refresh_token,
                      const std::string& challenge, const std::string& access_token,
                      int32_t validity_seconds);
  void OnRefreshTokenStored(const std::string& user_id, const std::string& credential_key_id,
                            const std::string& refresh_token, const std::string& challenge,
                            const std::string& access_token, int32_t validity_seconds,
                            const std::string& previous_key_id, AddUserCallback callback,
                            bool success);
  void StartAccessTokenRefresher(const std::string& user_id,
                                 const std::string& credential_key_id,
                                 const std::string& refresh_token, const std::string& challenge,
                                 int64_t first_delay_seconds);
  void OnAccessToken(const std::string& user_id, bool valid, const std::string& access_token,
                     const std::string& refresh_token);
  void NotifyAuthDelegate();
  void OnRemoveUserWithCallbackFileWritten(const std::string& user_id,
                                           const std::string& credential_key_id,
                                           base::OnceClosure callback, bool success);
  void PostNotifyAuthDelegate();

  AuthProvider* const auth_provider_;
  vocari_client::net::HttpConnectionFactory* const factory_;
  FileProvider* const file_provider_;
  SystemProvider* const system_provider_;
  AuthDelegate* const delegate_;
  const base::TickClock* const clock_;

  // State below lives on |task_runner_|.
  std::vector<AuthToken> users_;
  std::map<std::string, std::unique_ptr<AccessTokenRefresher>> refreshers_;
  std::map<std::string, PendingExchange> exchanges_;
  uint64_t next_exchange_id_ = 0;
  std::unique_ptr<vocari_client::auth::TokenStore> store_;
  std::vector<QueuedWrite> write_queue_;
  bool write_in_flight_ = false;
  // The write in flight: its completion and the keys its snapshot names.
  base::OnceCallback<void(bool)> write_done_;
  std::set<std::string> write_key_ids_;
  // Keys to remove once a successful write no longer names them.
  std::vector<std::string> keys_awaiting_write_;
  // Keys of successful exchanges that no successfully written file has named
  // yet: removed if the manager ends first, since nothing would ever use them.
  std::set<std::string> unstored_keys_;

  base::Thread thread_;
  base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  base::WeakPtrFactory<AuthManager> weak_factory_{this};
  // Made at construction, first used on the manager's thread; copies of it bind
  // every task the manager posts to itself.
  const base::WeakPtr<AuthManager> weak_this_;
};

}  // namespace vocari

#endif  // SHARED_AUTH_AUTH_MANAGER_H_
