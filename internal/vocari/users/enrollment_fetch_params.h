// The description of one user's enrollment fetch: what the user info manager hands
// to an EnrollmentFetcher. A plain value, copied into every task that carries it.
#ifndef INTERNAL_VOCARI_USERS_ENROLLMENT_FETCH_PARAMS_H_
#define INTERNAL_VOCARI_USERS_ENROLLMENT_FETCH_PARAMS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace vocari_client {

struct EnrollmentFetchParams {
  // The user's access token; a secret, never logged.
  std::string access_token;
  // Names the material to fetch; empty for the fetches the device starts itself.
  std::string fetch_key;
  bool get_audio = false;
  bool background_refresh = false;
  std::vector<int32_t> int_list;
  // Utterances the device already holds for the user (personal data).
  std::vector<std::string> utterance_ids;
  // What the service returned with its last reply for the user; empty when none.
  std::string data_version;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_USERS_ENROLLMENT_FETCH_PARAMS_H_
