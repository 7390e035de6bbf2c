/*
 * Decides whether a pushed item concerns this device and unpacks a pushed event into the caller's
 * input and user id. The read is a chain of checks, each of which logs one line and returns false
 * on failure, with the device match placed right after parsing. The caller's objects are written
 * only once the last check has passed, so a refused read leaves them as they were.
 */
#include "shared/proto/async_event_util.h"

#include "base/base64.h"
#include "base/logging.h"
#include "shared/proto/client_input.pb.h"
#include "shared/proto/device_type.pb.h"
#include "shared/proto/vocari_async_event.pb.h"

namespace vocari {

bool MatchesThisDevice(
    const google::protobuf::RepeatedPtrField<api::core_types::DeviceId>& device_ids,
    const std::string& device_id) {
  if (device_ids.empty()) return true;
  for (const api::core_types::DeviceId& id : device_ids) {
    if (id.has_libvocari_id() && id.libvocari_id() == device_id) return true;
    // Tested even when field 9 is present but differs, so one entry can match through either
    // field.
    if (id.has_glint_device_id() && id.glint_device_id() == device_id) return true;
  }
  return false;
}

bool ReadVocariAsyncEvent(const std::string& event_text, const std::string& device_id,
                          api::ClientInput* input, std::optional<std::string>* user_id) {
  if (event_text.empty()) {
    LOG(WARNING) << "vocari_async_event_serialized_proto is empty.";
    return false;
  }
  std::string bytes;
  if (!base::Base64Decode(event_text, &bytes)) {
    LOG(WARNING) << "Unable to decode the vocari_async_event_serialized_proto.";
    return false;
  }
  api::core_types::VocariAsyncEvent event;
  if (!event.ParseFromString(bytes)) {
    LOG(WARNING) << "Unable to parse the intended VocariAsyncEvent.";
    return false;
  }
  // Comes before the input check, so an event for another device that also lacks input logs the
  // INFO, not a WARNING.
  if (!MatchesThisDevice(event.device_ids(), device_id)) {
    LOG(INFO) << "The VocariAsyncEvent is not targeting this device.";
    return false;
  }
  if (!event.has_client_input()) {
    LOG(WARNING) << "VocariAsyncEvent does not contain ClientInput.";
    return false;
  }
  input->Clear();
  input->MergeFrom(event.client_input());
  if (event.has_user_id())
    *user_id = event.user_id();
  else
    user_id->reset();
  return true;
}

}  // namespace vocari
