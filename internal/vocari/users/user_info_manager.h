// The signed-in users: their tokens, speaker-id models and enrollment data. Created by
// the manager's start-up, owned by the manager and called on the manager thread.
//
// Only the operations the manager calls are declared so far; the class itself is
// filled in here later.
#ifndef INTERNAL_VOCARI_USERS_USER_INFO_MANAGER_H_
#define INTERNAL_VOCARI_USERS_USER_INFO_MANAGER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/callback.h"
#include "shared/auth/auth_types.h"

namespace vocari_client {

struct InternalConfig;

class UserInfoManager {
 public:
  virtual ~UserInfoManager() = default;

  virtual void SetAuthTokens(const std::vector<vocari::AuthToken>& tokens) = 0;
  virtual void SetAuthError(int32_t error) = 0;
  virtual void UpdateConfig(const InternalConfig& config) = 0;
  // Any thread.
  virtual int GetUserCount() = 0;
  virtual bool IsSpeakerIdSupported() = 0;
  virtual void CheckAndFetchData(const std::string& user_id, const std::string& fetch_key,
                                 base::OnceCallback<void(int32_t, bool)> done) = 0;
  virtual void RefreshEnrollmentData(const std::string& user_id) = 0;
  // The signed-in users' access tokens, in user order.
  virtual std::vector<std::string> GetAccessTokens() = 0;
  virtual void ClearUserData(const std::string& user_id) = 0;
  virtual void ClearAllUserData() = 0;
  // Any thread.
  virtual bool ResetUserEnrollmentState(const std::string& user_id) = 0;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_USERS_USER_INFO_MANAGER_H_
