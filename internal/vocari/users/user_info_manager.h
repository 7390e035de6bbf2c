// The signed-in users of the device: who is signed in, in which order, with which
// access token, the stored authentication error, the speaker-identification support,
// models and enrollment data, and the latest speaker-identification result of the
// hotword detector.
//
// Only the operations other components call so far are declared; they answer as a
// device with nobody signed in. The class is filled in with the user data it keeps
// later, and its operations stay virtual so that tests can fake the signed-in users
// with a subclass.
//
// Created by the manager's start-up and owned by the manager; borrowed by the sessions,
// the configuration builder and the modules, which it outlives. The setters are called
// on the manager thread; the getters may be called from any thread.
#ifndef INTERNAL_VOCARI_USERS_USER_INFO_MANAGER_H_
#define INTERNAL_VOCARI_USERS_USER_INFO_MANAGER_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/callback.h"
#include "internal/vocari/audio_input/pipeline_state.h"
#include "shared/auth/auth_types.h"

namespace vocari_client {

struct InternalConfig;

class UserInfoManager {
 public:
  // One signed-in user's speaker-id enrollment, in token order: the status of each
  // enrollment utterance by utterance id, and the user's data version text.
  struct EnrollmentStatus {
    std::map<std::string, int32_t> utterance_statuses;
    std::string data_version;
  };

  UserInfoManager(const UserInfoManager&) = delete;
  UserInfoManager& operator=(const UserInfoManager&) = delete;
  virtual ~UserInfoManager() = default;

  virtual void SetAuthTokens(const std::vector<vocari::AuthToken>& /*tokens*/) {}
  virtual void SetAuthError(int32_t /*error*/) {}
  virtual void UpdateConfig(const InternalConfig& /*config*/) {}

  virtual int GetUserCount() { return 0; }
  // Answers (1, false): nobody to fetch for.
  virtual void CheckAndFetchData(const std::string& /*user_id*/, const std::string& /*fetch_key*/,
                                 base::OnceCallback<void(int32_t, bool)> done) {
    std::move(done).Run(1, false);
  }
  virtual void RefreshEnrollmentData(const std::string& /*user_id*/) {}

  // The token record of the signed-in user at |index| (user id and access token);
  // an empty record when |index| is out of range.
  virtual vocari::AuthToken GetAuthTokenAt(int32_t /*index*/) { return vocari::AuthToken(); }
  // The signed-in users' ids, in token order.
  virtual std::vector<std::string> GetUserIds() { return {}; }
  // Position of the first signed-in user with |user_id|; -1 when none.
  virtual int32_t GetUserIndex(const std::string& /*user_id*/) { return -1; }
  // The signed-in users' access tokens, in token order. Secrets: never logged.
  virtual std::vector<std::string> GetAccessTokens() { return {}; }
  // The authentication error the host reported.
  virtual int32_t GetAuthError() { return 0; }
  // The current hotword model can identify speakers.
  virtual bool IsSpeakerIdSupported() { return false; }
  // Number of stored speaker models, whatever their status.
  virtual int32_t GetSpeakerIdModelCount() { return 0; }
  // One record per signed-in user, in token order.
  virtual std::vector<EnrollmentStatus> GetEnrollmentStatuses() { return {}; }
  // A copy of the latest speaker-identification result, if any.
  virtual std::optional<HotwordDetectionInfo> GetSpeakerIdResult() { return std::nullopt; }

 protected:
  // Starts nothing; the fakes of the tests derive from it.
  UserInfoManager() = default;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_USERS_USER_INFO_MANAGER_H_
