/*
 * Packs and unpacks the typed entries that travel in ConversationParams. For a request,
 * ChooseRequestReason settles a name and a number, AddRequestLoggingParams stores both, and
 * AddLegacyRequestParams adds a second entry for one surface type. For a response, PickEventId
 * stops at the first entry with an id, while ReadUserProfile lets the last parsed entry win. The
 * adders append without looking for an earlier entry, so they should run once per request.
 */
#include "shared/proto/request_params_util.h"

#include "base/logging.h"
#include "shared/proto/conversation_params.pb.h"
#include "shared/proto/legacy_request_params.pb.h"
#include "shared/proto/request_logging_params.pb.h"
#include "shared/proto/typed_value.h"
#include "shared/proto/user_profile_params.pb.h"

namespace vocari {

namespace {

// Used in both directions: the request's reason is written under it and the response's event id is
// read from it.
constexpr char kRequestLoggingParamsKey[] = "vcri.request.logging.params";
constexpr char kLegacyRequestParamsKey[] = "vcri.legacy.request.params";
constexpr char kUserProfileParamsKey[] = "vcri.user_profile.params";
constexpr char kLegacySurfaceType[] = "PELMO_ZEPHROS";
constexpr int kEngineeringBackend = 1;

}  // namespace

const std::map<std::string, int>& GetRequestReasonTable() {
  // Allocated once and not deleted, so the returned reference stays usable even while static
  // objects are destroyed at exit.
  static const auto* const table = new std::map<std::string, int>{
      {"UNKNOWN_REQUEST_REASON_ENUM", api::params::UNKNOWN_REQUEST_REASON_ENUM},
      {"REAL_USER", api::params::REAL_USER},
      {"GENERAL_TEST", api::params::GENERAL_TEST},
      {"LOAD_TEST", api::params::LOAD_TEST},
      {"EVAL", api::params::EVAL},
      {"HEALTH_PROBE", api::params::HEALTH_PROBE},
  };
  return *table;
}

namespace {
// Built while the library loads, before any thread asks for it.
const auto& kRequestReasonTableAtLoad = GetRequestReasonTable();
}  // namespace

// An override settles the matter even when it is wrong: "load_test" with backend 1 gives
// GENERAL_TEST with 2, not the 6 that backend 1 gets without an override.
RequestReasonChoice ChooseRequestReason(const std::string& request_reason_override,
                                        int backend_type) {
  if (!request_reason_override.empty()) {
    const auto& table = GetRequestReasonTable();
    auto it = table.find(request_reason_override);
    if (it != table.end()) return {it->first, it->second};
    LOG(WARNING) << "Invalid request reason, using GENERAL_TEST";
    return {"GENERAL_TEST", api::params::GENERAL_TEST};
  }
  // The engineering backend files its requests under a reason of its own.
  if (backend_type == kEngineeringBackend) return {"GENERAL_TEST", 6};
  return {"REAL_USER", api::params::REAL_USER};
}

void AddRequestLoggingParams(const std::string& request_reason_override, int backend_type,
                             api::ConversationParams* params) {
  const RequestReasonChoice reason = ChooseRequestReason(request_reason_override, backend_type);
  api::params::RequestLoggingParams logging;
  logging.set_request_reason_name(reason.name);
  // For the engineering backend name and number part ways: the name says GENERAL_TEST, which the
  // table maps to 2, but the number sent is 6.
  logging.set_request_reason(static_cast<api::params::RequestReason>(reason.value));
  AppendTypedValue(kRequestLoggingParamsKey, logging, params->mutable_entries());
}

bool AddLegacyRequestParams(const std::string& surface_type_string,
                            const std::string& trigger_text, const std::string& user_agent,
                            api::ConversationParams* params) {
  // Tested before anything is written, so a false result means that params is unchanged.
  if (surface_type_string != kLegacySurfaceType) return false;
  api::params::LegacyRequestParams legacy;
  legacy.set_legacy_client(api::params::LEGACY_CLIENT_75);
  // Left unset when empty, so that a reader can tell a missing trigger from a given one. The
  // User-Agent header below is written even when empty.
  if (!trigger_text.empty()) legacy.set_trigger_source(trigger_text);
  (*legacy.mutable_headers())["User-Agent"] = user_agent;
  AppendTypedValue(kLegacyRequestParamsKey, legacy, params->mutable_entries());
  return true;
}

void PickEventId(const api::ConversationParams& response_params, std::string* event_id) {
  // The caller's string carries the state between responses, so it has to be the same one for a
  // whole turn and empty when a new turn starts.
  if (!event_id->empty()) return;
  api::params::RequestLoggingParams logging;
  const bool found = FindFirstProtobufMapValue(
      response_params.entries(), kRequestLoggingParamsKey, &logging,
      [](const google::protobuf::MessageLite& parsed) {
        // The cast fits only because the search parses into the RequestLoggingParams passed above;
        // the two types must change together.
        return !static_cast<const api::params::RequestLoggingParams&>(parsed)
                    .event_id()
                    .empty();
      });
  if (found) *event_id = logging.event_id();
}

UserProfile ReadUserProfile(const api::ConversationParams& response_params) {
  api::params::UserProfileParams profile;
  // The result can be ignored: with no entry that parses, profile keeps its defaults and both
  // texts read as empty.
  GetLastProtobufMapValue(response_params.entries(), kUserProfileParamsKey, &profile);
  return {profile.profile_text_1(), profile.profile_text_2()};
}

}  // namespace vocari
