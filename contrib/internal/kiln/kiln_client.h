// The handle of the C interface: everything a host gets from `vocari_new`. It owns
// the event bridge, the reference platform built from the host's root path and the
// manager, which it reaches only through the exported factory and the function
// tables, as a separate host would. It is also a device-state listener of that
// manager: start-up finishing opens the conversation calls, and mute changes play
// the mute sounds.
//
// Host calls come on the host's threads, or from inside the host's listener on a
// library thread; the device-state calls on the manager thread. The listener may be
// called while the handle is being destroyed (the teardown itself reports the media
// queue going idle, and the library's threads report until they stop), and may call
// the handle from there: every call that reaches the manager is counted in, and once
// the destructor has set |closing_| none gets in and the destructor waits for those
// already inside before the manager goes. Such a call then does nothing, and never
// waits for the teardown.
#ifndef CONTRIB_INTERNAL_KILN_KILN_CLIENT_H_
#define CONTRIB_INTERNAL_KILN_KILN_CLIENT_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "contrib/internal/kiln/cstructs.h"
#include "contrib/internal/kiln/kiln_listeners.h"
#include "contrib/internal/kiln/vocari_embedder.h"

namespace vocari {
class PlatformApi;
}  // namespace vocari

namespace vocari_client {

class VocariManager;
class VocariManagerInternal;
namespace media {
class MediaManager;
}  // namespace media

namespace kiln {

class EventDelegateBridge;

class KilnClient : public DeviceStateListener {
 public:
  // The embedder build number reported to the service and by vocari_version.
  static constexpr char kVersion[] = "190283";
  // Longer access tokens are refused: far above any real one (an HTTP request header
  // of that size is refused by servers long before), and bounded so that a wrong
  // length cannot make the library copy and hand on megabytes.
  static constexpr size_t kMaxAccessTokenLength = 64 * 1024;
  // The configuration takes model ids of 1 to 252 bytes.
  static constexpr size_t kMaxModelIdLength = 252;

  // A new handle, or null with an ERROR line on standard error: a null |listener|; a
  // null or empty model id, one longer than kMaxModelIdLength bytes or one that is not
  // valid UTF-8; a |root_path| that is not valid UTF-8, or that begins with "/" and
  // cannot be created or written; a handle that still lives (nothing is made then);
  // or no manager from the configuration (after destroying what was built).
  // |root_path| may be null.
  static std::unique_ptr<KilnClient> Create(vocari_event_listener listener,
                                            const char* model_id, const char* root_path);
  // The same over the entry points that |new_entrypoint| makes (called with a null
  // context): the library's own factory above, a test's entry point otherwise.
  static std::unique_ptr<KilnClient> Create(vocari_event_listener listener,
                                            const char* model_id, const char* root_path,
                                            NewLibvocariEntrypointFunction new_entrypoint);
  KilnClient(const KilnClient&) = delete;
  KilnClient& operator=(const KilnClient&) = delete;
  // Shuts out further host calls and waits for those inside, then destroys the manager
  // (no listener call follows), the platform and the bridge. Must not run inside the
  // host's listener (see RefusedInListener).
  ~KilnClient() override;

  // True, after an ERROR line naming |function|, when the calling thread is inside a
  // call of the host's listener: freeing or starting there would wait for the very
  // thread that waits in the listener.
  static bool RefusedInListener(const char* function);

  // The manager's blocking Start, then the device id. Once per handle: a repeated
  // call, or one from inside the listener, is refused with an ERROR line.
  void Start();
  // "" (a static text) until Start has read the id, then the id. A pointer handed
  // out stays valid and unchanged until the handle is destroyed: the id is set once
  // and never written again.
  const char* device_id() const { return device_id_text_.load(std::memory_order_acquire); }
  // Refused with an ERROR line: a null |token| with a non-zero |length|, a |length|
  // above kMaxAccessTokenLength, or a token that is not valid UTF-8. A token after
  // Start when none came before it is handed on all the same (the manager refuses
  // it), after a WARNING that says why.
  void SetAccessToken(const char* token, size_t length);
  // Ignored until start-up has finished. A text that is not valid UTF-8 is refused
  // with an ERROR line.
  void StartConversation();
  void StopConversation();
  void SendTextQuery(const char* text);
  // Writes "off" to the mic-state file, or removes it.
  void SetMicMute(int muted);

  // The user configuration of a handle: compact JSON. A non-empty
  // |local_speech_service| (a loopback address) names a local stand-in of the speech
  // service: the speech-service address, plaintext to that loopback address and turns
  // without authentication.
  // A non-empty |log_level| (one of ReadLogLevel's values) sends the library's log
  // lines of that level and above to standard error; empty leaves them nowhere.
  static std::string BuildConfigText(const std::string& model_id, int32_t mic_sensitivity,
                                     const std::string& local_speech_service = std::string(),
                                     const std::string& log_level = std::string());
  // `VOCARI_LOG_LEVEL`: "VERBOSE", "INFO", "WARNING" or "ERROR"; empty when unset or
  // empty. Any other value is ignored with a WARNING.
  static std::string ReadLogLevel();
  // `VOCARI_LOCAL_SPEECH_SERVICE`: the address of a local stand-in of the speech
  // service ("127.0.0.1:port", "[::1]:port" or "localhost:port"); empty when unset. Any
  // other value is ignored with a WARNING, so the real service is never reached
  // without TLS or a token.
  static std::string ReadLocalSpeechService();
  // `VOCARI_MIC_SENSITIVITY` as a base-10 int (leading blanks and a sign accepted,
  // reading stops at the first other character); 0 when unset. A value without digits
  // or outside the 32-bit range is ignored with a WARNING. A non-zero value is
  // announced on standard output.
  static int32_t ReadMicSensitivity();

  bool started() const { return started_.load(); }

  // DeviceStateListener: only these two do something.
  void OnStartFinished() override;
  void OnMicMutedChange(bool muted) override;
  void OnSignedInStateChanged(bool signed_in) override {}
  void OnAlarmStartedRinging() override {}
  void OnAlarmStoppedRinging() override {}
  void OnTimerStartedRinging() override {}
  void OnTimerStoppedRinging() override {}
  void OnNotificationSet() override {}
  void OnNotificationsCleared() override {}
  void OnHoldStarted() override {}
  void OnHoldEnded() override {}
  void OnTtsActivityStarted() override {}
  void OnTtsActivityFinished() override {}
  void OnStopTopInteractionRequested() override {}

 private:
  explicit KilnClient(NewLibvocariEntrypointFunction new_entrypoint);
  // The manager's internal interface, reached through a fresh entry point.
  VocariManagerInternal* Internal();
  // Runs |use| unless the destructor has begun, counted in so that the destructor
  // waits for it.
  template <typename Use>
  void WhileOpen(Use&& use);

  // Makes every entry point the handle uses; constant.
  const NewLibvocariEntrypointFunction new_entrypoint_;

  std::unique_ptr<EventDelegateBridge> event_delegate_;
  std::unique_ptr<vocari::PlatformApi> platform_;
  std::unique_ptr<VocariManager> manager_;
  media::MediaManager* media_manager_ = nullptr;  // Set on the manager thread.
  // Written once by Start, before |device_id_text_| points at it.
  std::string device_id_;
  std::atomic<const char*> device_id_text_{""};
  std::atomic<bool> started_{false};
  std::atomic<bool> start_called_{false};
  std::atomic<bool> token_given_{false};
  std::atomic<bool> token_before_start_{false};
  // Guards |closing_| and |calls_inside_|; |calls_done_| tells the destructor that
  // the last call inside has left.
  std::mutex calls_lock_;
  std::condition_variable calls_done_;
  bool closing_ = false;
  int calls_inside_ = 0;
};

}  // namespace kiln
}  // namespace vocari_client

#endif  // CONTRIB_INTERNAL_KILN_KILN_CLIENT_H_
