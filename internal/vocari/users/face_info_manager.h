// The signed-in users' face enrollment data. Created by the manager's start-up when
// face enrollment is on, owned by the manager and called on the manager thread.
//
// Only the operations the manager calls are declared so far; the class itself is
// filled in here later.
#ifndef INTERNAL_VOCARI_USERS_FACE_INFO_MANAGER_H_
#define INTERNAL_VOCARI_USERS_FACE_INFO_MANAGER_H_

#include <string>
#include <vector>

#include "shared/auth/auth_types.h"

namespace vocari_client {

class FaceInfoManager {
 public:
  virtual ~FaceInfoManager() = default;

  virtual void SetAuthTokens(const std::vector<vocari::AuthToken>& tokens) = 0;
  virtual void CheckAndFetchData(const std::string& user_id, const std::string& fetch_key) = 0;
  virtual void RefreshEnrollmentData() = 0;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_USERS_FACE_INFO_MANAGER_H_
