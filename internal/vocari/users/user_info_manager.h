// The signed-in users' information: their tokens, speaker-id models and enrollment
// data, kept per user. Owned by the manager; others borrow it and call it from any
// thread.
//
// Only the getters other components call so far are declared; the class is filled in
// here later. They stay virtual so tests fake them through the protected constructor.
#ifndef INTERNAL_VOCARI_USERS_USER_INFO_MANAGER_H_
#define INTERNAL_VOCARI_USERS_USER_INFO_MANAGER_H_

#include <string>
#include <vector>

namespace vocari_client {

class UserInfoManager {
 public:
  UserInfoManager(const UserInfoManager&) = delete;
  UserInfoManager& operator=(const UserInfoManager&) = delete;
  virtual ~UserInfoManager() = default;

  // The access tokens of all signed-in users, in user order; empty when nobody is
  // signed in.
  virtual std::vector<std::string> GetAccessTokens() { return {}; }

 protected:
  // Starts nothing.
  UserInfoManager() = default;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_USERS_USER_INFO_MANAGER_H_
