// The ten functions of the C interface. A handle is an opaque pointer to a KilnClient.
#include <stddef.h>

#include <memory>

#include "contrib/internal/kiln/kiln_client.h"
#include "contrib/internal/kiln/vocari_embedder.h"

using vocari_client::kiln::KilnClient;

namespace {

KilnClient* Client(vocari_handle* handle) { return reinterpret_cast<KilnClient*>(handle); }

}  // namespace

extern "C" {

VOCARI_EXPORT vocari_handle* vocari_new(vocari_event_listener event_listener,
                                        const char* model_id, const char* root_path) {
  return reinterpret_cast<vocari_handle*>(
      KilnClient::Create(event_listener, model_id, root_path).release());
}

VOCARI_EXPORT void vocari_free(vocari_handle* handle) { delete Client(handle); }

VOCARI_EXPORT void vocari_start(vocari_handle* handle) { Client(handle)->Start(); }

VOCARI_EXPORT const char* vocari_device_id(vocari_handle* handle) {
  return Client(handle)->device_id();
}

VOCARI_EXPORT void vocari_set_access_token(vocari_handle* handle, const char* token,
                                           size_t length) {
  Client(handle)->SetAccessToken(token, length);
}

VOCARI_EXPORT void vocari_set_mic_mute(vocari_handle* handle, int muted) {
  KilnClient::SetMicMute(muted);
}

VOCARI_EXPORT void vocari_start_conversation(vocari_handle* handle) {
  Client(handle)->StartConversation();
}

VOCARI_EXPORT void vocari_stop_conversation(vocari_handle* handle) {
  Client(handle)->StopConversation();
}

VOCARI_EXPORT void vocari_send_text_query(vocari_handle* handle, const char* text) {
  Client(handle)->SendTextQuery(text);
}

VOCARI_EXPORT const char* vocari_version(void) { return KilnClient::kVersion; }

}  // extern "C"
