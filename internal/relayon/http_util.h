// The stateless pieces of the push client's two HTTP exchanges: the check-in body and
// its reply, the registration form with its Authorization header and its reply, and
// the classification of a registration reply that decides its retries.
//
// Reply bodies carry the login token or a registration token, so nothing here logs a
// body. Free functions; any thread.
#ifndef INTERNAL_RELAYON_HTTP_UTIL_H_
#define INTERNAL_RELAYON_HTTP_UTIL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/relayon/push_http_client.h"
#include "internal/relayon/relayon_error.h"

namespace vocari_client {
namespace relayon {

enum class RegistrationStatus {
  SUCCESS = 0,
  INVALID_PARAMETERS = 1,
  INVALID_SENDER = 2,
  AUTHENTICATION_FAILED = 3,
  PHONE_REGISTRATION_ERROR = 4,
  UNKNOWN_ERROR = 5,
  HTTP_NOT_OK = 6,
  NO_RESPONSE_BODY = 7,
  // Never derived from a reply: the message of the error ending an exhausted request.
  REACHED_MAX_RETRIES = 8,
  RESPONSE_PARSING_FAILED = 9,
  INTERNAL_SERVER_ERROR = 10,
  QUOTA_EXCEEDED = 11,
  TOO_MANY_REGISTRATIONS = 12,
};

// The status's word; "" for a value outside the list.
std::string RegistrationStatusToString(RegistrationStatus status);

namespace http_util {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A serialized TaloraCheckinRequest carrying the credentials (0 and 0 on a first
// check-in, still written). No extra headers are needed; |headers| is cleared.
bool BuildCheckinRequestBody(uint64_t login_id,
                             uint64_t login_token,
                             std::string* body,
                             Headers* headers);

// The login id, login token and string_11 of a check-in reply. False with |*error|
// set when the response carries a transport error (a copy of it) or the body is not
// a complete TaloraCheckinResponse ("RelayonDomain" / "CHECKIN_ERROR").
bool ParseCheckinResponse(const PushHttpClient::Response& response,
                          uint64_t* login_id,
                          uint64_t* login_token,
                          std::string* checkin_string,
                          std::unique_ptr<RelayonError>* error);

// The registration form and its "Authorization: TidLogin id:token" header. Always
// true.
bool BuildRegistrationRequest(uint64_t login_id,
                              uint64_t login_token,
                              const std::string& sender_id,
                              const std::string& app_id,
                              const std::string& cliv,
                              std::string* body,
                              Headers* headers);

// Form encoding of |text| up to its first NUL: unreserved bytes as they are, a blank
// as "+", every other byte as "%XX" in upper-case hex.
std::string EscapeFormComponent(const std::string& text);

// The token of a "token=..." body (everything after the first "="; may be empty).
// False with |*error| set for a transport error (its copy) or any other body
// ("RelayonDomain" / "REGISTRATION_ERROR").
bool ParseRegistrationResponse(const PushHttpClient::Response& response,
                               std::string* token,
                               std::unique_ptr<RelayonError>* error);

// The reply's class for the retry rule; a transport failure (status 0) is HTTP_NOT_OK.
RegistrationStatus ParseRegistrationStatus(const PushHttpClient::Response& response);

}  // namespace http_util
}  // namespace relayon
}  // namespace vocari_client

#endif  // INTERNAL_RELAYON_HTTP_UTIL_H_
