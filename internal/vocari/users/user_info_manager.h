// The signed-in users of the device: who is signed in, in which order, with which
// access token, speaker-id models and enrollment data.
//
// Only the operations other components call so far are declared; they answer as a
// device with nobody signed in. The class is filled in with the user data it keeps
// later, and its operations stay virtual so that tests can fake the signed-in users
// with a subclass.
//
// Created by the manager's start-up and owned by the manager; borrowed by the sessions
// and modules, which it outlives. The setters are called on the manager thread; the
// getters may be called from any thread.
#ifndef INTERNAL_VOCARI_USERS_USER_INFO_MANAGER_H_
#define INTERNAL_VOCARI_USERS_USER_INFO_MANAGER_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/callback.h"
#include "shared/auth/auth_types.h"

namespace vocari_client {

struct InternalConfig;

class UserInfoManager {
 public:
  UserInfoManager(const UserInfoManager&) = delete;
  UserInfoManager& operator=(const UserInfoManager&) = delete;
  virtual ~UserInfoManager() = default;

  virtual void SetAuthTokens(const std::vector<vocari::AuthToken>& /*tokens*/) {}
  virtual void SetAuthError(int32_t /*error*/) {}
  virtual void UpdateConfig(const InternalConfig& /*config*/) {}

  virtual int GetUserCount() { return 0; }
  virtual bool IsSpeakerIdSupported() { return false; }
  // Answers (1, false): nobody to fetch for.
  virtual void CheckAndFetchData(const std::string& /*user_id*/, const std::string& /*fetch_key*/,
                                 base::OnceCallback<void(int32_t, bool)> done) {
    std::move(done).Run(1, false);
  }
  virtual void RefreshEnrollmentData(const std::string& /*user_id*/) {}

  // The token record of the signed-in user at |index| (user id and access token);
  // an empty record when |index| is out of range.
  virtual vocari::AuthToken GetAuthTokenAt(int32_t /*index*/) { return vocari::AuthToken(); }

  // The access tokens of all signed-in users, in user order; empty when nobody is
  // signed in.
  virtual std::vector<std::string> GetAccessTokens() { return {}; }

 protected:
  // Starts nothing; the fakes of the tests derive from it.
  UserInfoManager() = default;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_USERS_USER_INFO_MANAGER_H_
