// The device's record of the signed-in users and of what it knows about their
// voices. This declaration carries the operations other components call; each is
// virtual so their tests can put a fake in place, and answers as with nobody
// signed in.
#ifndef INTERNAL_VOCARI_USERS_USER_INFO_MANAGER_H_
#define INTERNAL_VOCARI_USERS_USER_INFO_MANAGER_H_

#include <cstdint>
#include <string>
#include <utility>

#include "base/callback.h"
#include "shared/auth/auth_types.h"

namespace vocari_client {

class UserInfoManager {
 public:
  // (status, retryable): 0 success, 1 the user is not signed in, 2 no utterances
  // (retryable: every download failed), 3 training failed, 6 auth error, 8 no
  // speaker-id support.
  using DoneCallback = base::OnceCallback<void(int32_t, bool)>;

  UserInfoManager(const UserInfoManager&) = delete;
  UserInfoManager& operator=(const UserInfoManager&) = delete;
  virtual ~UserInfoManager() = default;

  // Fetches the user's enrollment data and trains the user's speaker model, or
  // answers at once.
  virtual void CheckAndFetchData(const std::string& user_id, const std::string& fetch_key,
                                 DoneCallback done) {
    if (done) std::move(done).Run(1, false);
  }
  // A copy of the signed-in user at |index|; empty when there is none.
  virtual vocari::AuthToken GetAuthTokenAt(int32_t index) { return vocari::AuthToken(); }

 protected:
  // For test subclasses: starts nothing and reads nothing.
  UserInfoManager() = default;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_USERS_USER_INFO_MANAGER_H_
