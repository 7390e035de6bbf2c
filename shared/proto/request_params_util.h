// The request parameters the request builder adds to every speech-service request
// (why the request is made; the legacy client's values), and what the session reads
// back from the service's answers (the turn's event id, the user profile).
//
// Free functions; any thread may call them. The reason table is built once, on first
// use, and is read-only afterwards.
#ifndef SHARED_PROTO_REQUEST_PARAMS_UTIL_H_
#define SHARED_PROTO_REQUEST_PARAMS_UTIL_H_

#include <map>
#include <string>

namespace vocari {
namespace api {
class ConversationParams;
}  // namespace api

// The named request reasons, name to value: "UNKNOWN_REQUEST_REASON_ENUM" 0,
// "REAL_USER" 1, "GENERAL_TEST" 2, "LOAD_TEST" 3, "EVAL" 4, "HEALTH_PROBE" 5.
const std::map<std::string, int>& GetRequestReasonTable();

struct RequestReasonChoice {
  std::string name;
  int value = 0;
};

// The reason of one request: a non-empty |request_reason_override| found in the
// table (exact match) is taken as is; one not found logs the WARNING "Invalid
// request reason, using GENERAL_TEST" and gives ("GENERAL_TEST", 2). Without an
// override, |backend_type| 1 (the engineering backend) gives ("GENERAL_TEST", 6),
// anything else ("REAL_USER", 1).
RequestReasonChoice ChooseRequestReason(const std::string& request_reason_override,
                                        int backend_type);

// Appends the request's `RequestLoggingParams` under "vcri.request.logging.params".
void AddRequestLoggingParams(const std::string& request_reason_override, int backend_type,
                             api::ConversationParams* params);

// Appends `LegacyRequestParams` under "vcri.legacy.request.params" only when
// |surface_type_string| is exactly "PELMO_ZEPHROS": legacy client 75, the trigger
// text when not empty, and the header "User-Agent" = |user_agent|. Returns whether
// it appended.
bool AddLegacyRequestParams(const std::string& surface_type_string,
                            const std::string& trigger_text, const std::string& user_agent,
                            api::ConversationParams* params);

// The turn's event id: while |event_id| is empty, takes the event id of the first
// "vcri.request.logging.params" entry of one response that parses and carries a
// non-empty id. A later response never replaces an id, and one without an id never
// clears it.
void PickEventId(const api::ConversationParams& response_params, std::string* event_id);

// The user profile of one response: every "vcri.user_profile.params" entry of type
// `vocari.api.params.UserProfileParams` is parsed in order and the last that parses
// wins; both texts are empty when none does.
struct UserProfile {
  std::string profile_text_1;
  std::string profile_text_2;
};
UserProfile ReadUserProfile(const api::ConversationParams& response_params);

}  // namespace vocari

#endif  // SHARED_PROTO_REQUEST_PARAMS_UTIL_H_
