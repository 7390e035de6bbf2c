// The part of a speech-service client configuration that every enrollment exchange
// shares (the enrollment clients, the enrollment fetcher and the face fetcher): the
// server, the device and its identity strings, the experiment id, the language and
// the packet settings of an upload. Each exchange then sets its own service name and
// payload items. A plain function; any thread.
#ifndef INTERNAL_VOCARI_USERS_ENROLLMENT_SONDER_CONFIG_H_
#define INTERNAL_VOCARI_USERS_ENROLLMENT_SONDER_CONFIG_H_

#include <string>

namespace vocari {
struct SonderClientConfig;
}  // namespace vocari

namespace vocari_client {

struct InternalConfig;

// Starts |out| from a default record and fills the common items from |config|.
// |access_token| becomes the only token, and only when it is not empty.
void BuildEnrollmentSonderConfig(const InternalConfig& config, const std::string& access_token,
                                 vocari::SonderClientConfig* out);

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_USERS_ENROLLMENT_SONDER_CONFIG_H_
