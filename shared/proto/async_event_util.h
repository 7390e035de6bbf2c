// The device targeting of pushed items and the reading of a pushed
// `VocariAsyncEvent`, shared by the push handlers.
//
// Free functions without state; any thread may call them.
#ifndef SHARED_PROTO_ASYNC_EVENT_UTIL_H_
#define SHARED_PROTO_ASYNC_EVENT_UTIL_H_

#include <optional>
#include <string>

namespace google {
namespace protobuf {
template <typename Element>
class RepeatedPtrField;
}  // namespace protobuf
}  // namespace google

namespace vocari {
namespace api {
class ClientInput;
namespace core_types {
class DeviceId;
}  // namespace core_types
}  // namespace api

// Whether a pushed item with |device_ids| is meant for the device |device_id| (the
// installation id): an empty list targets every device; otherwise some entry must
// have field 9 (`libvocari_id`) present and equal, or, that failing, field 1
// (`glint_device_id`) present and equal, byte for byte.
bool MatchesThisDevice(
    const google::protobuf::RepeatedPtrField<api::core_types::DeviceId>& device_ids,
    const std::string& device_id);

// Reads one pushed event, |event_text| being the serialized event in standard
// base64. Stops with a WARNING when the text is empty ("vocari_async_event_serialized_proto
// is empty."), is not base64 ("Unable to decode the
// vocari_async_event_serialized_proto."), does not parse ("Unable to parse the
// intended VocariAsyncEvent.") or holds no client input ("VocariAsyncEvent does not
// contain ClientInput."), and with the INFO "The VocariAsyncEvent is not targeting
// this device." when it is meant for others. On success |input| is a copy of the
// event's input (cleared, then merged, so every field and unknown field comes
// along) and |user_id| holds the event's user when it names one.
bool ReadVocariAsyncEvent(const std::string& event_text, const std::string& device_id,
                          api::ClientInput* input, std::optional<std::string>* user_id);

}  // namespace vocari

#endif  // SHARED_PROTO_ASYNC_EVENT_UTIL_H_
