/*
 * Builds and reads the bodies of two HTTP exchanges, a protobuf check-in and a form-encoded
 * registration, keeping no state between calls. The builders fill a body and headers for the
 * caller to send; the parsers look at the response's transport error first and at its body only
 * after that. A registration reply can be read in two ways: one function extracts the token, the
 * other only classifies the reply. The classifier searches the body for the words that
 * RegistrationStatusToString returns.
 */
#include "internal/relayon/http_util.h"

#include <cstring>

#include "base/location.h"
#include "base/logging.h"
#include "internal/relayon/checkin.pb.h"

namespace vocari_client {
namespace relayon {

namespace {

constexpr char kRelayonDomain[] = "RelayonDomain";
constexpr char kTokenPrefix[] = "token=";

// A text shorter than the prefix compares as unequal, since compare() clamps the length: "tok"
// does not match "token=". Case matters.
bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

// ParseRegistrationStatus looks for these words in server replies, so changing one also changes
// how replies are classified.
std::string RegistrationStatusToString(RegistrationStatus status) {
  switch (status) {
    case RegistrationStatus::SUCCESS:
      return "SUCCESS";
    case RegistrationStatus::INVALID_PARAMETERS:
      return "INVALID_PARAMETERS";
    case RegistrationStatus::INVALID_SENDER:
      return "INVALID_SENDER";
    case RegistrationStatus::AUTHENTICATION_FAILED:
      return "AUTHENTICATION_FAILED";
    case RegistrationStatus::PHONE_REGISTRATION_ERROR:
      return "PHONE_REGISTRATION_ERROR";
    case RegistrationStatus::UNKNOWN_ERROR:
      return "UNKNOWN_ERROR";
    case RegistrationStatus::HTTP_NOT_OK:
      return "HTTP_NOT_OK";
    case RegistrationStatus::NO_RESPONSE_BODY:
      return "NO_RESPONSE_BODY";
    case RegistrationStatus::REACHED_MAX_RETRIES:
      return "REACHED_MAX_RETRIES";
    case RegistrationStatus::RESPONSE_PARSING_FAILED:
      return "RESPONSE_PARSING_FAILED";
    case RegistrationStatus::INTERNAL_SERVER_ERROR:
      return "INTERNAL_SERVER_ERROR";
    case RegistrationStatus::QUOTA_EXCEEDED:
      return "QUOTA_EXCEEDED";
    case RegistrationStatus::TOO_MANY_REGISTRATIONS:
      return "TOO_MANY_REGISTRATIONS";
  }
  // Reached only by a value cast from outside the enumeration. With no default label above,
  // compilers can warn about an enumerator that has no word.
  return "";
}

namespace http_util {

bool BuildCheckinRequestBody(uint64_t login_id,
                             uint64_t login_token,
                             std::string* body,
                             Headers* headers) {
  VLOG(1) << "Checkin request build body";
  checkin_proto::TaloraCheckinRequest request;
  // The cast keeps all 64 bits: an id of 2^63 or more is stored as a negative number, and
  // ParseCheckinResponse assigns the reply's id back to an unsigned one.
  request.set_login_id(static_cast<int64_t>(login_id));
  request.mutable_talora_checkin()->set_enum_12(checkin_proto::TALORA_CHECKIN_ENUM12_4);
  request.set_login_token(login_token);
  request.set_int32_14(3);
  request.set_int32_22(0);
  // Null is accepted here, whereas BuildRegistrationRequest needs a real vector.
  if (headers)
    headers->clear();
  return request.SerializeToString(body);
}

bool ParseCheckinResponse(const PushHttpClient::Response& response,
                          uint64_t* login_id,
                          uint64_t* login_token,
                          std::string* checkin_string,
                          std::unique_ptr<RelayonError>* error) {
  VLOG(1) << "Response: status: " << response.status_text;
  // Only a transport error counts; the HTTP status is not looked at, so a 404 with a well-formed
  // body is parsed like a 200. The error is cloned because the response is const and keeps its
  // own.
  if (response.error) {
    *error = response.error->Clone();
    return false;
  }
  checkin_proto::TaloraCheckinResponse reply;
  // Parsing also fails when required fields are missing. The outputs are written only after it
  // succeeds, so a failure leaves the caller's values as they were.
  if (!reply.ParseFromString(response.body)) {
    RelayonError::AddTo(error, FROM_HERE, kRelayonDomain, "CHECKIN_ERROR",
                        "Unable to parse the check-in response");
    return false;
  }
  *login_id = reply.login_id();
  *login_token = reply.login_token();
  *checkin_string = reply.string_11();
  return true;
}

bool BuildRegistrationRequest(uint64_t login_id,
                              uint64_t login_token,
                              const std::string& sender_id,
                              const std::string& app_id,
                              const std::string& cliv,
                              std::string* body,
                              Headers* headers) {
  const std::string login_id_text = std::to_string(login_id);
  const std::string login_token_text = std::to_string(login_token);
  headers->clear();
  headers->emplace_back("Authorization",
                        std::string("TidLogin ") + login_id_text + ":" + login_token_text);
  // Holds pointers to avoid copying; login_id_text is a local that lives as long as the array.
  const std::pair<const char*, const std::string*> fields[] = {
      {"app", &app_id}, {"sender", &sender_id}, {"device", &login_id_text}};
  const std::string scope = "RELAYON";
  body->clear();
  // Each of these pairs ends with "&", and cliv is appended last without one. An app of "a b" and
  // a sender of "7" start the body with "app=a+b&sender=7&".
  for (const auto& field : fields) {
    *body += EscapeFormComponent(field.first) + "=" + EscapeFormComponent(*field.second) + "&";
  }
  *body += EscapeFormComponent("X-scope") + "=" + EscapeFormComponent(scope) + "&";
  *body += EscapeFormComponent("cliv") + "=" + EscapeFormComponent(cliv);
  return true;
}

std::string EscapeFormComponent(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // Where char is signed, a byte such as 0xC3 would be negative and the shift below would give
    // an index outside kHex. As unsigned it yields kHex[12] and kHex[3], hence "%C3".
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte == 0)
      break;
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
        byte == '~') {
      out += c;
    } else if (byte == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

bool ParseRegistrationResponse(const PushHttpClient::Response& response,
                               std::string* token,
                               std::unique_ptr<RelayonError>* error) {
  VLOG(1) << "Response: status: " << response.status_text;
  if (response.error) {
    *error = response.error->Clone();
    return false;
  }
  // The first "=" is the prefix's own, so later ones stay in the token: "token=a=b=c" gives
  // "a=b=c". The HTTP status is not checked here.
  if (StartsWith(response.body, kTokenPrefix)) {
    *token = response.body.substr(response.body.find('=') + 1);
    return true;
  }
  RelayonError::AddTo(error, FROM_HERE, kRelayonDomain, "REGISTRATION_ERROR",
                      "REGISTRATION_ERROR");
  return false;
}

RegistrationStatus ParseRegistrationStatus(const PushHttpClient::Response& response) {
  // The status is tested before the body, so a 500 carrying "token=x" is HTTP_NOT_OK and not
  // SUCCESS.
  if (response.status != 200)
    return RegistrationStatus::HTTP_NOT_OK;
  if (response.body.empty())
    return RegistrationStatus::NO_RESPONSE_BODY;
  if (StartsWith(response.body, kTokenPrefix))
    return RegistrationStatus::SUCCESS;
  // The order decides when a body holds several words: the first one in this list wins, not the
  // first in the text, so "INVALID_SENDER AUTHENTICATION_FAILED" gives AUTHENTICATION_FAILED.
  // SUCCESS and REACHED_MAX_RETRIES are left out, so a body with just one of those words ends as
  // UNKNOWN_ERROR.
  static const RegistrationStatus kWords[] = {
      RegistrationStatus::PHONE_REGISTRATION_ERROR, RegistrationStatus::AUTHENTICATION_FAILED,
      RegistrationStatus::INVALID_SENDER,           RegistrationStatus::INVALID_PARAMETERS,
      RegistrationStatus::INTERNAL_SERVER_ERROR,    RegistrationStatus::QUOTA_EXCEEDED,
      RegistrationStatus::TOO_MANY_REGISTRATIONS,   RegistrationStatus::HTTP_NOT_OK,
      RegistrationStatus::NO_RESPONSE_BODY,         RegistrationStatus::RESPONSE_PARSING_FAILED,
  };
  for (const RegistrationStatus status : kWords) {
    // Matches anywhere in the body, so the "Error=" in front needs no parsing of its own.
    if (response.body.find(RegistrationStatusToString(status)) != std::string::npos)
      return status;
  }
  return RegistrationStatus::UNKNOWN_ERROR;
}

}  // namespace http_util
}  // namespace relayon
}  // namespace vocari_client
