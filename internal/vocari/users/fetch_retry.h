// The retry rule shared by the user info and face info managers: a failed
// enrollment fetch is tried again after about 2, 8 and 32 seconds (3, 2 and 1
// retries left), each wait shortened by up to 10 % at random.
#ifndef INTERNAL_VOCARI_USERS_FETCH_RETRY_H_
#define INTERNAL_VOCARI_USERS_FETCH_RETRY_H_

#include <cstdint>

namespace vocari_client {

constexpr int32_t kEnrollmentFetchRetries = 3;

// The wait in milliseconds before the retry made with |retries_left| (1 to 3) left;
// |r| is uniform in [0, 1).
inline double EnrollmentFetchRetryDelayMs(int32_t retries_left, double r) {
  constexpr double kBaseMs[] = {2000, 8000, 32000};
  int index = kEnrollmentFetchRetries - retries_left;
  if (index < 0) index = 0;
  if (index > 2) index = 2;
  // The jitter factor is a single-precision 0.1 widened to double.
  return kBaseMs[index] * (1.0 - static_cast<double>(0.1f) * r);
}

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_USERS_FETCH_RETRY_H_
