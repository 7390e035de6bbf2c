/*
 * Turns messages pushed for one app id into refreshes, voiceless requests and actions on the
 * manager, and registers the device's iid token with a notification group for each signed-in user.
 * A message first goes to the registered data-key callbacks, is then scanned key by key, and
 * finally leads to at most one of a notification, an async event or a stopped interaction. Group
 * registration needs both the iid token and the access tokens; whichever comes second triggers the
 * requests. State is touched without locks on the sequence the handler was built on, and the calls
 * that may come from elsewhere post themselves back to it through a weak pointer.
 */
#include "internal/vocari/controller/tidewire/vocari_tidewire_handler.h"

#include <cstdlib>
#include <optional>
#include <utility>

#include "base/base64.h"
#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/threading/sequenced_task_runner_handle.h"
#include "contrib/platform/portable_callback.h"
#include "internal/vocari/config/action_context.h"
#include "internal/vocari/config/build_info.h"
#include "internal/vocari/controller/libvocari_runtime.h"
#include "internal/vocari/controller/tidewire/notification_group_connection.h"
#include "internal/vocari/controller/vocari_manager.h"
#include "internal/vocari/controller/vocari_manager_internal.h"
#include "internal/vocari/utils/hotword_utils.h"
#include "shared/proto/async_event_util.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/hold_args.pb.h"
#include "shared/proto/libvocari_filter_device_args.pb.h"
#include "shared/proto/lite_wrappers.pb.h"
#include "shared/proto/notification_args.pb.h"
#include "shared/proto/notification_input.pb.h"
#include "shared/proto/typed_value.h"
#include "shared/utils/log_helpers.h"
#include "shared/utils/voiceless_options.h"

namespace vocari_client {
namespace {

// OnMessageReceived compares these whole and case-sensitively. An entry with any other key still
// reaches the data-key callbacks but has no effect of its own.
constexpr char kFilterKey[] = "tidewire.notification.filter_device";
constexpr char kNotificationKey[] = "tidewire.notification.set_notification_args";
constexpr char kClientInputKey[] = "tidewire.notification.client_input";
constexpr char kAsyncEventKey[] = "tidewire.notification.vocari_async_event";
constexpr char kVersionKey[] = "tidewire.notification.version_info";
constexpr char kSpeakerKey[] = "tidewire.notification.update_speaker_id";
constexpr char kFaceKey[] = "tidewire.notification.update_face_match";
constexpr char kSettingsKey[] = "tidewire.notification.settings_updated";
constexpr char kHijackKey[] = "tidewire.notification.action_hijack";

// An interaction whose client interaction holds |input|.
std::string SerializeInteraction(const vocari::api::ClientInput& input) {
  vocari::api::Interaction interaction;
  *interaction.mutable_client_interaction()->mutable_client_input() = input;
  return interaction.SerializeAsString();
}

// The common way out for settings queries, notifications and async events. The input is serialized
// here, so callers can pass a local.
void SendVoiceless(LibvocariRuntime* runtime, const vocari::api::ClientInput& input,
                   const std::string& description, const vocari::VoicelessOptions& options) {
  // The outcome is not looked at.
  runtime->GetVocariManagerInternal()->SendVoicelessInteraction(
      SerializeInteraction(input), description, options, vocari::PortableCallback<bool>());
}

// The leading decimal digits of |text| (with an optional sign), 0 without any.
int32_t LeadingInt(const std::string& text) {
  // strtol stops at the first character that is not a digit, so "123abc" gives 123 and "dev" gives
  // 0. The number has to fit 32 bits for the cast to keep its value.
  return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

}  // namespace

// Registration passes both values and removal only the app id. OnMessageReceived does not compare
// them itself and relies on the registration to choose its messages.
const char VocariTidewireHandler::kAppId[] = "com.orvane.vocari.tidewire";
const char VocariTidewireHandler::kSenderId[] = "749708704966";

// Must run on a sequence that has a task runner, because that sequence becomes the handler's home.
// The runtime and the dispatcher are kept as raw pointers and have to outlive the handler.
VocariTidewireHandler::VocariTidewireHandler(
    LibvocariRuntime* runtime, TidewireDispatcher* dispatcher, const std::string& libvocari_id,
    const UserConfig::PushServerOverrides& push_server_overrides)
    : runtime_(runtime),
      dispatcher_(dispatcher),
      libvocari_id_(libvocari_id),
      push_server_overrides_(push_server_overrides),
      task_runner_(base::SequencedTaskRunnerHandle::Get()) {
  // Comes last, when the members are set, because the dispatcher may deliver messages as soon as
  // it knows the listener.
  dispatcher_->RegisterListener(kAppId, kSenderId, this);
}

// Leaves the handler without runtime, dispatcher and task runner, and unregistered.
// OnIidTokenReceived, QuerySettings and OnMessageReceived use the task runner at once, so they
// must not run on an object built this way unless a subclass overrides them.
VocariTidewireHandler::VocariTidewireHandler()
    : runtime_(nullptr), dispatcher_(nullptr), task_runner_(nullptr) {}

VocariTidewireHandler::~VocariTidewireHandler() {
  // Null after the default constructor, which never registered. Otherwise the dispatcher must drop
  // its raw pointer before the object goes.
  if (dispatcher_) dispatcher_->UnregisterListener(kAppId);
}

void VocariTidewireHandler::OnIidTokenReceived(const std::string& token) {
  if (!task_runner_->RunsTasksInCurrentSequence()) {
    // The token is copied into the task. The weak pointer drops the task if the handler has gone
    // by the time it runs, and since that check happens on the home sequence, the handler has to
    // be destroyed there too.
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnIidTokenReceived"),
                           base::BindOnce(&VocariTidewireHandler::OnIidTokenReceived,
                                          weak_factory_.GetWeakPtr(), token));
    return;
  }
  if (vocari::IsPiiLoggingEnabled()) LOG(INFO) << "iid_token: " << token;
  iid_token_ = token;
  // An empty token is stored as well but sends nothing, and it keeps later UpdateAuthTokens calls
  // silent until a real one arrives.
  if (!access_tokens_.empty() && !iid_token_.empty()) SendDeviceGroupRequests();
}

// Has no hop to the home sequence, so it must be called there: it rewrites the list that
// SendDeviceGroupRequests walks.
void VocariTidewireHandler::UpdateAuthTokens(const std::vector<vocari::AuthToken>& tokens) {
  LOG(INFO) << "Updating auth tokens.";
  access_tokens_.clear();
  // Only the token text is kept, in the order given, which is also the order of the requests. The
  // list replaces the old one whole, and any call with an iid token present sends again for every
  // entry, changed or not.
  for (const vocari::AuthToken& token : tokens) access_tokens_.push_back(token.token);
  if (!iid_token_.empty()) SendDeviceGroupRequests();
}

void VocariTidewireHandler::SendDeviceGroupRequests() {
  // Each user's access token gets its own request with the same iid token: users with "access-1"
  // and "access-2" and the token "T" make two requests, both registering "T". With no users the
  // loop sends nothing.
  for (const std::string& access_token : access_tokens_) {
    SendNotificationGroupRequest(runtime_->GetHttpConnectionFactory(), access_token, iid_token_,
                                 push_server_overrides_);
  }
}

void VocariTidewireHandler::AddDataKeyCallback(const std::string& owner_id,
                                               const std::string& key, DataKeyCallback callback) {
  // Stops at the faulty registration; a null callback would otherwise fail only later, when a
  // message with that key arrives.
  CHECK(!callback.is_null()) << "callback";
  // Filing the same owner and key again replaces the earlier callback, while different owners can
  // watch the same key and are all called.
  data_key_callbacks_[owner_id][key] = std::move(callback);
}

void VocariTidewireHandler::RemoveDataKeyCallbacks(const std::string& owner_id) {
  // An unknown owner is fine, as erasing a missing key does nothing. A message being delivered
  // works on its own copy of the map, so callbacks removed in the middle of it may still run for
  // that message.
  data_key_callbacks_.erase(owner_id);
}

void VocariTidewireHandler::QuerySettings() {
  if (!task_runner_->RunsTasksInCurrentSequence()) {
    task_runner_->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("QuerySettings"),
        base::BindOnce(&VocariTidewireHandler::QuerySettings, weak_factory_.GetWeakPtr()));
    return;
  }
  // A query asked for locally has no pushed state to pass on; the settings key below passes its
  // value instead.
  SendSettingsQuery(std::string());
}

// Works in two passes: the loop notes which keys are present and what they hold, and the code
// after it acts. That makes the outcome of most keys independent of their order in the message.
// The filter and settings keys can end the handling from inside the loop.
void VocariTidewireHandler::OnMessageReceived(const std::string& app_id, const std::string& from,
                                              const TidewireDispatcher::AppData& app_data,
                                              const std::string& raw_data) {
  if (!task_runner_->RunsTasksInCurrentSequence()) {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnMessageReceived"),
                           base::BindOnce(&VocariTidewireHandler::OnMessageReceived,
                                          weak_factory_.GetWeakPtr(), app_id, from, app_data,
                                          raw_data));
    return;
  }
  // Registered callbacks come first, whatever the message targets. A copy, so that a
  // callback may change the registrations.
  const auto callbacks = data_key_callbacks_;
  for (const auto& pair : app_data) {
    for (const auto& owner : callbacks) {
      auto it = owner.second.find(pair.first);
      if (it != owner.second.end()) it->second.Run(pair.first, pair.second);
    }
  }

  // Presence is kept apart from the value, because an empty value still counts: a hijack entry
  // with "" stops the interaction. The version has no flag, since it only matters together with
  // the speaker key.
  std::string notification, input_name, event, version;
  bool notify = false, async = false, speaker = false, hijack = false;
  for (const auto& pair : app_data) {
    const std::string& key = pair.first;
    const std::string& value = pair.second;
    VLOG(4) << "key: " << key;
    // The key is logged as it is, while the value may hold user data and is replaced unless PII
    // logging is on.
    VLOG(4) << "data: " << (vocari::IsPiiLoggingEnabled() ? value : "[Redacted PII]");
    if (key == kFilterKey) {
      if (!IsTargetingThisDevice(value)) {
        LOG(INFO) << "The tidewire message was not targeting this device, ignoring.";
        return;
      }
    } else if (key == kNotificationKey) {
      notification = value;
      notify = true;
    } else if (key == kClientInputKey) {
      // An input name alone also selects the notification branch. HandleNotification then finds no
      // args and sends nothing, and an async event or hijack in the same message is skipped as
      // well.
      input_name = value;
      notify = true;
    } else if (key == kAsyncEventKey) {
      event = value;
      async = true;
    } else if (key == kVersionKey) {
      version = value;
    } else if (key == kSpeakerKey) {
      speaker = true;
    } else if (key == kFaceKey) {
      // Takes effect during the loop, unlike the flags, so it stands even if a later entry ends
      // the handling.
      runtime_->RefreshFaceEnrollmentData();
    } else if (key == kSettingsKey) {
      // A settings push replaces everything else noted so far. With a notification in the same
      // message, before or after this key, only the query is sent.
      SendSettingsQuery(value);
      return;
    } else if (key == kHijackKey) {
      hijack = true;
    }
  }
  // Waits for the end of the loop because the version may come after the speaker key. Speaker with
  // version "v7" refreshes with "v7", and without a version entry with an empty string. It does
  // not take part in the choice below.
  if (speaker) runtime_->RefreshEnrollmentData(version);
  // The first flag that is set wins, in the order notification, async event, hijack. Presence
  // decides, not success: a notification that cannot be decoded still keeps the async event from
  // running.
  if (notify) {
    HandleNotification(notification, input_name);
  } else if (async) {
    HandleAsyncEvent(event);
  } else if (hijack) {
    runtime_->GetVocariManager()->StopVocariInteraction();
  }
}

// A filter that is empty, not base64 or not parseable counts as a match, so only a readable filter
// can hold a message back. HandleNotification does the opposite and drops what it cannot read.
bool VocariTidewireHandler::IsTargetingThisDevice(const std::string& text) const {
  std::string bytes;
  if (text.empty() || !base::Base64Decode(text, &bytes)) {
    LOG(WARNING) << "LibvocariFilterDeviceArgs not properly encoded.";
    return true;
  }
  vocari::api::client_op::LibvocariFilterDeviceArgs args;
  if (!args.ParseFromString(bytes)) {
    LOG(WARNING) << "Unable to parse LibvocariFilterDeviceArgs.";
    return true;
  }
  return vocari::MatchesThisDevice(args.device_ids(), libvocari_id_);
}

void VocariTidewireHandler::SendSettingsQuery(const std::string& settings) {
  vocari::api::ClientInput input;
  google::protobuf::Int32Value build_number;
  int32_t number = LeadingInt(GetBuildNumber());
  // 999999 is sent as 0, the same value that a build number without leading digits gives.
  if (number == 999999) number = 0;
  build_number.set_value(number);
  vocari::AddClientInputParam("query_settings.build_number", build_number, &input);
  google::protobuf::Int32Value micro_version;
  micro_version.set_value(vocari::GetMicroVersion());
  vocari::AddClientInputParam("query_settings.micro_version", micro_version, &input);
  google::protobuf::StringValue device_type;
  device_type.set_value("default");
  vocari::AddClientInputParam("query_settings.device_type", device_type, &input);
  input.set_input_name("configuration.QUERY_SETTINGS");
  LOG(INFO) << "Querying Vocari Server for updated settings.";
  vocari::VoicelessOptions options;
  // Either the value of the settings entry or, from QuerySettings, an empty string.
  options.conversation_state = settings;
  SendVoiceless(runtime_, input, "query_settings", options);
}

void VocariTidewireHandler::HandleNotification(const std::string& notification,
                                               const std::string& input_name) {
  if (!input_name.empty()) LOG(INFO) << "client_input_name=" << input_name;
  std::string bytes;
  if (notification.empty() || !base::Base64Decode(notification, &bytes)) {
    LOG(INFO) << "Notification not properly encoded.";
    return;
  }
  vocari::api::client_op::NotificationArgs args;
  if (!args.ParseFromString(bytes)) {
    LOG(WARNING) << "Unable to parse NotificationArgs.";
    return;
  }
  LOG(INFO) << "Got NotificationArgs: type=" << args.type();
  // A second check besides the filter key: the args carry their own target list, and both have to
  // let the message through.
  if (!vocari::MatchesThisDevice(args.target_device_ids(), libvocari_id_)) {
    LOG(INFO) << "Notification was not targeting this device.";
    return;
  }
  // The request and the hold below are independent. Without an input name nothing is sent, yet
  // args of type STOP_HOLD still stop the hold; with both, the request goes first.
  if (!input_name.empty()) {
    vocari::api::ClientInput input;
    input.set_input_name(input_name);
    // Only these two input names carry the extra parameter. It copies field_6 to field_1 and
    // field_7 to field_2, so "six" and "seven" arrive as fields 1 and 2.
    if (input_name == "notification.TRIGGER" || input_name == "notification.notification_request") {
      vocari::api::client_input::NotificationRequestParam param;
      param.set_field_1(args.field_6());
      param.set_field_2(args.field_7());
      vocari::AddClientInputParam("notification_request_params", param, &input);
    }
    vocari::VoicelessOptions options;
    // The user the request runs for instead of the identified speaker.
    if (!args.user_id().empty()) options.extra_text2 = args.user_id();
    SendVoiceless(runtime_, input, "notification", options);
  }
  if (args.type() == vocari::api::client_op::NotificationArgs::STOP_HOLD) StopHold(args.payload());
}

void VocariTidewireHandler::HandleAsyncEvent(const std::string& event) {
  vocari::api::ClientInput input;
  std::optional<std::string> user_id;
  // The device id goes in so that the reader can judge the event's target too. When it returns
  // false the event is dropped here, and the hijack key is not tried in its place.
  if (!vocari::ReadVocariAsyncEvent(event, libvocari_id_, &input, &user_id)) return;
  vocari::VoicelessOptions options;
  if (user_id) options.extra_text2 = *user_id;
  SendVoiceless(runtime_, input, "client_input_request", options);
}

// The payload is wrapped as it came, without being parsed, and travels as the action argument
// "hold_args". The context is freed when this returns.
void VocariTidewireHandler::StopHold(const std::string& hold_bytes) {
  vocari::api::client_op::HoldArgs args;
  args.set_payload(hold_bytes);
  std::unique_ptr<ActionContext> context =
      ActionContext::Builder().AddArg("hold_args", args).Build();
  // The callback is a static method bound without the handler, so a result that comes after the
  // handler has gone touches no freed object.
  runtime_->GetVocariManagerInternal()->ExecuteAction(
      "hold.STOP_HOLD", *context, base::BindRepeating(&VocariTidewireHandler::OnStopHoldActionResult));
}

// static
void VocariTidewireHandler::OnStopHoldActionResult(const ActionResult& result) {
  if (result.status != OK) {
    LOG(ERROR) << "OnStopHoldActionResult, error_message=" << result.message;
  } else {
    VLOG(2) << "OnStopHoldActionResult, result=OK";
  }
}

}  // namespace vocari_client
