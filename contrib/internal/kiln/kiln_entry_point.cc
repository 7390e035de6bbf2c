// The ten functions of the C interface. A handle is an opaque pointer to a KilnClient.
//
// No C++ exception may reach the host: a C caller cannot catch it, and unwinding
// through its frames aborts the process. So the body of every function below runs
// inside Guarded, which is noexcept and catches everything; a caught exception is
// logged and the call does nothing (or returns its refused value).
#include <stddef.h>

#include <exception>
#include <memory>

#include "contrib/core/logging.h"
#include "contrib/internal/kiln/kiln_client.h"
#include "contrib/internal/kiln/vocari_embedder.h"

using vocari_client::kiln::KilnClient;

namespace {

KilnClient* Client(vocari_handle* handle) { return reinterpret_cast<KilnClient*>(handle); }

void LogCaught(const char* function, const char* what) noexcept {
  try {
    CORE_LOG(ERROR) << function << ": refused, it failed inside the library (" << what << ")";
  } catch (...) {
    // Not even the line could be written; the call is refused all the same.
  }
}

// |refused| is what the call returns when |body| throws.
template <typename Result, typename Body>
Result Guarded(const char* function, Result refused, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    LogCaught(function, e.what());
  } catch (...) {
    LogCaught(function, "unknown exception");
  }
  return refused;
}

template <typename Body>
void Guarded(const char* function, Body&& body) noexcept {
  Guarded(function, 0, [&body] {
    body();
    return 0;
  });
}

}  // namespace

extern "C" {

VOCARI_EXPORT vocari_handle* vocari_new(vocari_event_listener event_listener,
                                        const char* model_id, const char* root_path) {
  return Guarded("vocari_new", static_cast<vocari_handle*>(nullptr), [&] {
    return reinterpret_cast<vocari_handle*>(
        KilnClient::Create(event_listener, model_id, root_path).release());
  });
}

VOCARI_EXPORT void vocari_free(vocari_handle* handle) {
  Guarded("vocari_free", [&] {
    if (!handle || KilnClient::RefusedInListener("vocari_free")) return;
    delete Client(handle);
  });
}

VOCARI_EXPORT void vocari_start(vocari_handle* handle) {
  Guarded("vocari_start", [&] {
    if (handle) Client(handle)->Start();
  });
}

VOCARI_EXPORT const char* vocari_device_id(vocari_handle* handle) {
  return Guarded("vocari_device_id", "",
                 [&] { return handle ? Client(handle)->device_id() : ""; });
}

VOCARI_EXPORT void vocari_set_access_token(vocari_handle* handle, const char* token,
                                           size_t length) {
  Guarded("vocari_set_access_token", [&] {
    if (handle) Client(handle)->SetAccessToken(token, length);
  });
}

VOCARI_EXPORT void vocari_set_mic_mute(vocari_handle* handle, int muted) {
  Guarded("vocari_set_mic_mute", [&] {
    if (handle) Client(handle)->SetMicMute(muted);
  });
}

VOCARI_EXPORT void vocari_start_conversation(vocari_handle* handle) {
  Guarded("vocari_start_conversation", [&] {
    if (handle) Client(handle)->StartConversation();
  });
}

VOCARI_EXPORT void vocari_stop_conversation(vocari_handle* handle) {
  Guarded("vocari_stop_conversation", [&] {
    if (handle) Client(handle)->StopConversation();
  });
}

VOCARI_EXPORT void vocari_send_text_query(vocari_handle* handle, const char* text) {
  Guarded("vocari_send_text_query", [&] {
    if (handle) Client(handle)->SendTextQuery(text);
  });
}

VOCARI_EXPORT const char* vocari_version(void) { return KilnClient::kVersion; }

}  // extern "C"
