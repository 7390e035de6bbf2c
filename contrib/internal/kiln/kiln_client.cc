/*
 * Builds and runs the single handle a host process may hold. Create checks its arguments, claims a
 * process-wide flag, turns environment variables into a JSON configuration and wires the new
 * manager to the bridge and to the handle itself. Start then blocks in the manager and publishes
 * the device id. Conversation and text calls pass on only after OnStartFinished has set
 * |started_|, while tokens and muting go through earlier. These calls run inside WhileOpen, whose
 * count lets the destructor turn late ones away and wait for the last before it takes the parts
 * down.
 */
#include "contrib/internal/kiln/kiln_client.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <utility>
#include <vector>

#include "base/json/json_writer.h"
#include "base/strings/string_util.h"
#include "base/values.h"
#include "contrib/core/file_utils.h"
#include "contrib/core/logging.h"
#include "contrib/internal/kiln/event_delegate_bridge.h"
#include "contrib/internal/kiln/manager_cstructs.h"
#include "contrib/platform/platform_api_impl.h"
#include "internal/sonderclient/transport/grpc_transport_factory.h"
#include "internal/vocari/config/vocari_manager_options.h"
#include "internal/vocari/controller/vocari_manager.h"
#include "internal/vocari/controller/vocari_manager_internal.h"
#include "internal/vocari/media/media_manager.h"

namespace vocari_client {
namespace kiln {
namespace {

constexpr char kSensitivityVariable[] = "VOCARI_MIC_SENSITIVITY";
constexpr char kDisableMuteTtsVariable[] = "VOCARI_DISABLE_MUTE_TTS";
constexpr char kLocalSpeechServiceVariable[] = "VOCARI_LOCAL_SPEECH_SERVICE";
constexpr char kLogLevelVariable[] = "VOCARI_LOG_LEVEL";
// The configuration's log levels a host may ask for (FATAL lines reach standard
// error whatever the level).
constexpr const char* kLogLevels[] = {"VERBOSE", "INFO", "WARNING", "ERROR"};
// The authentication mode in which turns need no token.
constexpr int kNoAuthenticationMode = 3;
constexpr uint16_t kMutedSound = 2001;
constexpr uint16_t kUnmutedSound = 2002;
constexpr int32_t kTtsFocus = 2;

// One handle per process: the manager's logging is process-wide. Taken by Create
// before it makes anything, given back by the destructor.
std::atomic<bool> g_handle_lives{false};

}  // namespace

KilnClient::KilnClient(NewLibvocariEntrypointFunction new_entrypoint)
    : new_entrypoint_(new_entrypoint) {}

KilnClient::~KilnClient() {
  {
    // |closing_| is set under the same lock WhileOpen checks it with, so a call is either counted
    // before the wait looks at the count or turned away. The wait gives the lock up while it
    // sleeps, which lets the calls inside leave.
    std::unique_lock<std::mutex> hold(calls_lock_);
    closing_ = true;
    calls_done_.wait(hold, [this] { return calls_inside_ == 0; });
  }
  // The device id stays as it was: the listener may still read it until the threads
  // below have stopped, and a pointer handed out earlier must stay valid.
  manager_.reset();
  // The manager was given a plain pointer to the platform, and the bridge as a listener, so both
  // must outlive it.
  platform_.reset();
  event_delegate_.reset();
  // Given back last: a Create on another thread then succeeds only once the manager, the platform
  // and the bridge are gone.
  g_handle_lives = false;
}

// The lock is held to count in and out, not while |use| runs. Calls on several threads can
// therefore overlap, and one made from inside another's |use| gets in without a deadlock: the
// count goes 1, 2, 1, 0.
template <typename Use>
void KilnClient::WhileOpen(Use&& use) {
  {
    std::lock_guard<std::mutex> hold(calls_lock_);
    if (closing_) return;
    ++calls_inside_;
  }
  // Leaves also when |use| throws: the destructor must not wait for ever.
  struct Leave {
    KilnClient* client;
    ~Leave() {
      std::lock_guard<std::mutex> hold(client->calls_lock_);
      // Notified with the lock still held: the destructor cannot come out of its wait, and go on
      // to destroy |calls_done_|, before notify_all has returned.
      if (--client->calls_inside_ == 0) client->calls_done_.notify_all();
    }
  } leave{this};
  use();
}

// static
bool KilnClient::RefusedInListener(const char* function) {
  if (!EventDelegateBridge::InListenerCall()) return false;
  CORE_LOG(ERROR) << function
                  << " called from inside the event listener, on a library thread: refused "
                     "(it would wait for that very thread); the handle stays as it was. "
                     "Call it on a thread of the host's own.";
  return true;
}

namespace {

// Creates |root| (with its parents) unless it exists, and writes and removes a file
// in it: a root the file provider cannot write would give a device that keeps
// nothing (device id, stored records) and says nothing about it.
bool RootIsWritable(const std::string& root) {
  const std::string probe = root + "/.vocari_write_check";
  // Writing an empty text removes the file, as SetMicMute also relies on. The removal is tried
  // only when the first write has worked.
  return vocari::core::WriteFileAtomically(probe, "1", 0600) &&
         vocari::core::WriteFileAtomically(probe, "");
}

}  // namespace

// static
int32_t KilnClient::ReadMicSensitivity() {
  const char* value = getenv(kSensitivityVariable);
  if (!value) return 0;
  char* end = nullptr;
  // strtoll reports an overflow through errno and does not clear it on success, so an older ERANGE
  // would make a good value look out of range.
  errno = 0;
  const long long parsed = strtoll(value, &end, 10);
  // No digits were found, which covers a variable set to the empty string.
  if (end == value) {
    CORE_LOG(WARNING) << "Ignoring " << kSensitivityVariable << "='" << value
                      << "': not a number";
    return 0;
  }
  // ERANGE catches what overflows long long, the comparisons what fits there but not in 32 bits:
  // "99999999999" parses without an error, is above 2147483647 and so gives 0.
  if (errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX) {
    CORE_LOG(WARNING) << "Ignoring " << kSensitivityVariable << "='" << value
                      << "': out of range";
    return 0;
  }
  const int32_t sensitivity = static_cast<int32_t>(parsed);
  if (sensitivity != 0) {
    printf("Overwriting the default mic sensitivity of %d with %d.\nTo return to the default "
           "value run:\n\tunset %s\n\n",
           0, sensitivity, kSensitivityVariable);
    fflush(stdout);
  }
  return sensitivity;
}

// static
std::string KilnClient::ReadLocalSpeechService() {
  const char* value = getenv(kLocalSpeechServiceVariable);
  if (!value || !*value) return std::string();
  if (!vocari::IsLoopbackTarget(value)) {
    CORE_LOG(WARNING) << "Ignoring " << kLocalSpeechServiceVariable << "='" << value
                      << "': not a loopback address with a port";
    return std::string();
  }
  return value;
}

// static
std::string KilnClient::ReadLogLevel() {
  const char* value = getenv(kLogLevelVariable);
  if (!value || !*value) return std::string();
  for (const char* level : kLogLevels) {
    // Compared byte for byte: "warning" is not a level.
    if (strcmp(value, level) == 0) return value;
  }
  CORE_LOG(WARNING) << "Ignoring " << kLogLevelVariable << "='" << value
                    << "': not VERBOSE, INFO, WARNING or ERROR";
  return std::string();
}

// static
std::string KilnClient::BuildConfigText(const std::string& model_id, int32_t mic_sensitivity,
                                        const std::string& local_speech_service,
                                        const std::string& log_level) {
  // The order of the calls below does not show in the text, because a dictionary keeps its keys
  // sorted: "allow_loopback_plaintext" is set after "sonder_grpc_server_uri" and written before
  // it.
  base::Value device(base::Value::Type::DICTIONARY);
  device.SetStringKey("model_id", model_id);
  device.SetIntKey("model_revision", 1);
  device.SetStringKey("embedder_build_info", kVersion);
  base::Value internal(base::Value::Type::DICTIONARY);
  internal.SetBoolKey("disable_log_files", true);
  internal.SetBoolKey("enable_log_timestamps", false);
  // These three keys go in together or not at all, so plaintext and turns without a token are
  // never configured without the local address they are meant for.
  if (!local_speech_service.empty()) {
    internal.SetStringKey("sonder_grpc_server_uri", local_speech_service);
    internal.SetBoolKey("allow_loopback_plaintext", true);
    internal.SetIntKey("authentication_mode", kNoAuthenticationMode);
  }
  base::Value source(base::Value::Type::DICTIONARY);
  source.SetIntKey("mic_sensitivity", mic_sensitivity);
  base::Value sources(base::Value::Type::LIST);
  sources.Append(std::move(source));
  base::Value audio_input(base::Value::Type::DICTIONARY);
  audio_input.SetKey("sources", std::move(sources));
  base::Value logging(base::Value::Type::DICTIONARY);
  base::Value output_type(base::Value::Type::LIST);
  if (!log_level.empty()) {
    output_type.Append(base::Value("SYSTEM_DEBUG"));
    logging.SetStringKey("level", log_level);
  }
  // The key goes in with an empty list too, while "level" appears only beside an output.
  logging.SetKey("output_type", std::move(output_type));
  base::Value config(base::Value::Type::DICTIONARY);
  config.SetKey("audio_input", std::move(audio_input));
  config.SetKey("device", std::move(device));
  config.SetKey("internal", std::move(internal));
  config.SetKey("logging", std::move(logging));
  return base::JSONWriter::Write(config);
}

// static
std::unique_ptr<KilnClient> KilnClient::Create(vocari_event_listener event_listener,
                                               const char* model_id, const char* root_path) {
  return Create(event_listener, model_id, root_path, &NewLibvocariEntrypoint);
}

// static
std::unique_ptr<KilnClient> KilnClient::Create(vocari_event_listener event_listener,
                                               const char* model_id, const char* root_path,
                                               NewLibvocariEntrypointFunction new_entrypoint) {
  // A host's bug must not stop the device's process: each refusal is a line on
  // standard error (whatever the library's own log level) and no handle.
  if (!event_listener) {
    CORE_LOG(ERROR) << "vocari_new: refused, |event_listener| can not be null; no handle";
    return nullptr;
  }
  if (!model_id) {
    CORE_LOG(ERROR) << "|model_id| can not be null.";
    return nullptr;
  }
  // Bytes are counted, not characters, so an id with multi-byte characters reaches the limit
  // sooner.
  const size_t model_id_length = strlen(model_id);
  if (model_id_length == 0 || model_id_length > kMaxModelIdLength) {
    CORE_LOG(ERROR) << "vocari_new: refused, a model id of " << model_id_length
                    << " bytes (1 to " << kMaxModelIdLength << "); no handle";
    return nullptr;
  }
  // The model id and the root path travel in JSON texts, which would replace invalid
  // bytes: the id would be another id, the root another folder than the one checked.
  if (!base::IsStringUTF8(model_id)) {
    CORE_LOG(ERROR) << "vocari_new: refused, the model id is not valid UTF-8; no handle";
    return nullptr;
  }
  if (root_path && !base::IsStringUTF8(root_path)) {
    CORE_LOG(ERROR) << "vocari_new: refused, the root path is not valid UTF-8; no handle";
    return nullptr;
  }
  // exchange takes the flag and tells its old value in one step, so of two threads arriving
  // together one goes on. The argument checks come earlier because they return without giving the
  // flag back; the root is probed later so that a refused second handle leaves the disk alone.
  if (g_handle_lives.exchange(true)) {
    CORE_LOG(ERROR) << "vocari_new: refused, another handle lives (one handle per process: "
                       "free it before making a new one); nothing was made";
    return nullptr;
  }
  // A null or relative root is not probed and goes to the platform as it is.
  if (root_path && root_path[0] == '/' && !RootIsWritable(root_path)) {
    // No client exists yet whose destructor would do this.
    g_handle_lives = false;
    CORE_LOG(ERROR) << "vocari_new: the root path \"" << root_path
                    << "\" cannot be created or written (a file in the way, a read-only "
                       "file system or no permission); no handle";
    return nullptr;
  }
  // From here on the handle's destructor gives the process's one handle back.
  std::unique_ptr<KilnClient> client(new KilnClient(new_entrypoint));
  client->event_delegate_ = std::make_unique<EventDelegateBridge>(event_listener);
  client->platform_ = std::make_unique<vocari::PlatformApiImpl>(root_path);
  const int32_t sensitivity = ReadMicSensitivity();
  const std::string config =
      BuildConfigText(model_id, sensitivity, ReadLocalSpeechService(), ReadLogLevel());
  {
    vocari::EntrypointWrapper entrypoint(new_entrypoint(nullptr));
    client->manager_ = entrypoint.CreateVocariManager(config, client->platform_.get());
  }
  // The platform (with its capture thread) and the bridge go with |client|.
  if (!client->manager_) return nullptr;

  VocariManager* manager = client->manager_.get();
  EventDelegateBridge* bridge = client->event_delegate_.get();
  manager->EnableListening(true);
  // The handle is added before the bridge. With listeners called in the order they were added,
  // |started_| is already true when the bridge tells the host that start-up has finished, so the
  // host can open a conversation from inside that very event.
  manager->AddDeviceStateListener(client.get());
  manager->AddDeviceStateListener(bridge);
  manager->AddConversationStateListener(bridge);
  VocariManagerInternal* internal = client->Internal();
  internal->RegisterActionModule(bridge);
  // The manager takes over the handler, which works through the bridge; the destructor keeps the
  // bridge until the manager is gone.
  manager->RegisterDeviceActionHandler(new KilnDeviceActionHandler(bridge));
  std::unique_ptr<VocariManagerOptions> options = internal->CreateOptions();
  if (options) {
    options->SetProductName("kiln");
    options->SetDeviceModel("linux-arm6");
    internal->SetOptions(*options, vocari::PortableCallback<bool>());
  }
  return client;
}

// Needs a live |manager_|. The entry point ends with this call while the result is used after it,
// so callers fetch the interface anew instead of keeping it in the handle.
VocariManagerInternal* KilnClient::Internal() {
  vocari::EntrypointWrapper entrypoint(new_entrypoint_(nullptr));
  return entrypoint.GetVocariManagerInternal(manager_.get());
}

void KilnClient::Start() {
  if (RefusedInListener("vocari_start")) return;
  // Set before the blocking Start below, so a second call is refused even while the first is still
  // running.
  if (start_called_.exchange(true)) {
    CORE_LOG(ERROR) << "vocari_start: refused, the handle has been started already (a "
                       "handle starts once; free it and make a new one to start again)";
    return;
  }
  // Taken before the manager starts: |token_given_| may turn true later and could then no longer
  // tell whether a token came first.
  token_before_start_ = token_given_.load();
  manager_->Start();
  device_id_ = manager_->GetDeviceId();
  // The release store pairs with the acquire load in device_id(): a thread that sees the new
  // pointer also sees the finished text behind it.
  device_id_text_.store(device_id_.c_str(), std::memory_order_release);
}

// |token| needs no terminating zero, as |length| alone bounds it. A length of 0 hands on an empty
// token without reading |token|, which may then be null. The log lines give lengths and reasons,
// not the token's text.
void KilnClient::SetAccessToken(const char* token, size_t length) {
  if (!token && length) {
    CORE_LOG(ERROR) << "vocari_set_access_token: refused, a null token with a length of "
                    << length;
    return;
  }
  if (length > kMaxAccessTokenLength) {
    CORE_LOG(ERROR) << "vocari_set_access_token: refused, a token of " << length
                    << " bytes (at most " << kMaxAccessTokenLength << ")";
    return;
  }
  if (length && !base::IsStringUTF8(std::string_view(token, length))) {
    CORE_LOG(ERROR) << "vocari_set_access_token: refused, the token is not valid UTF-8";
    return;
  }
  WhileOpen([&] {
    if (start_called_ && !token_before_start_) {
      CORE_LOG(WARNING) << "vocari_set_access_token after a vocari_start without a token: "
                           "the device takes its tokens from its own account manager and "
                           "drops this one. A host that supplies tokens sets the first one "
                           "before vocari_start.";
    }
    token_given_ = true;
    manager_->SetAuthTokens({{"0", length ? std::string(token, length) : std::string()}});
  });
}

void KilnClient::StartConversation() {
  WhileOpen([this] {
    if (started_) manager_->StartVocariInteraction();
  });
}

void KilnClient::StopConversation() {
  WhileOpen([this] {
    if (started_) manager_->StopVocariInteraction();
  });
}

void KilnClient::SendTextQuery(const char* text) {
  // These checks can stand outside WhileOpen: |started_| never goes back to false, and |text| is
  // the caller's.
  if (!started_ || !text) return;
  if (!base::IsStringUTF8(text)) {
    CORE_LOG(ERROR) << "vocari_send_text_query: refused, the text is not valid UTF-8";
    return;
  }
  WhileOpen([&] { Internal()->SendTextQuery(text); });
}

// Tells the manager nothing directly; the change travels through the file, which the platform
// watches. It therefore works before Start too. Any non-zero |muted| counts as muted.
void KilnClient::SetMicMute(int muted) {
  WhileOpen([muted] {
    const std::string path = vocari::core::GetConfigDirectory() + "/vocari/mic_state";
    if (!vocari::core::WriteFileAtomically(path, muted ? "off" : "")) {
      CORE_LOG(ERROR) << "vocari_set_mic_mute: could not write \"" << path
                      << "\"; the mute state is unchanged";
    }
  });
}

void KilnClient::OnStartFinished() {
  WhileOpen([this] {
    // Stays false when the destructor has already begun, since WhileOpen then skips the whole
    // step.
    started_ = true;
    media_manager_ = manager_->GetMediaManager();
    if (media_manager_) media_manager_->AddListener(event_delegate_.get());
  });
}

void KilnClient::OnMicMutedChange(bool muted) {
  if (!started_) return;
  // The variable's presence decides, not its value, so an empty one also silences the sounds. It
  // is read at each change, not once at start-up.
  if (getenv(kDisableMuteTtsVariable)) return;
  WhileOpen([this, muted] {
    manager_->PlayAudioWithFocus(muted ? kMutedSound : kUnmutedSound, kTtsFocus,
                                 vocari::PortableCallback<bool>());
  });
}

}  // namespace kiln
}  // namespace vocari_client
