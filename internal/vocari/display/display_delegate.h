// The library's side of the host's display client. The host hands the library one
// DisplayConnection; the library answers with one DisplayDelegate, and from then on
// both sides exchange serialized display protocol messages: requests in through
// OnDisplayRequest, events out through DisplayConnection::OnVocariEvent. Components
// of the library also push their state to the display through the delegate (the
// timer module its timer list, the feedback module its reports).
//
// The delegate lives on the task runner it was created with ("ActivityThread");
// operations that may be called from another thread re-post themselves there (each
// says so). The manager owns it through the pointer Create returns, whose deleter
// destroys it on that runner.
#ifndef INTERNAL_VOCARI_DISPLAY_DISPLAY_DELEGATE_H_
#define INTERNAL_VOCARI_DISPLAY_DISPLAY_DELEGATE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/callback.h"
#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "base/task/sequenced_task_runner.h"
#include "contrib/platform/audio/audio_input.h"

namespace vocari {
namespace api {
class ClientOpResult;
class ConversationDelta;
class ConversationParams;
class DeviceCapabilities;
class Interaction;
namespace params {
class DeviceProperties;
}  // namespace params
}  // namespace api
namespace display {
class VocariEvent_AlarmsUpdateEvent;
class VocariEvent_TimersUpdateEvent;
}  // namespace display
}  // namespace vocari

namespace vocari_client {

class DisplayDelegate;
class DisplayForwardingModule;
class LibvocariRuntime;
struct InternalConfig;

// The observer of echo-erased microphone audio that the speech processor feeds: the
// platform's capture observer interface.
using ErasedAudioInputObserver = vocari::AudioInput::Observer;

// Implemented by the host; never owned by the library. OnVocariEvent may be called
// from several threads (the delegate's runner, the host's own calling thread, the
// manager thread).
class DisplayConnection {
 public:
  // Called once, at the end of DisplayDelegate::Create, with the new delegate.
  virtual void SetDelegate(DisplayDelegate* delegate) = 0;
  // One serialized `vocari.display.VocariEvent` per call.
  virtual void OnVocariEvent(const std::string& serialized_event) = 0;

 protected:
  virtual ~DisplayConnection() = default;
};

// Deletes the delegate on its own runner: at once when already there, else posted
// ("operator()").
struct DisplayDelegateDeleter {
  void operator()(DisplayDelegate* delegate) const;
};

class DisplayDelegate {
 public:
  // Receives the display's completion of an execution (ExecuteClientOp).
  using ExecutionCallback = base::OnceCallback<void(const vocari::api::ClientOpResult&)>;
  // One request-log link of a feedback report: its two texts.
  using FeedbackLink = std::pair<std::string, std::string>;

  // Creates the delegate over the borrowed |runtime| and |connection| (both must
  // outlive it), subscribes it to the monitoring bus on |task_runner| and, last,
  // calls |connection|'s SetDelegate. The runtime must hold a metrics manager.
  static std::unique_ptr<DisplayDelegate, DisplayDelegateDeleter> Create(
      base::scoped_refptr<base::SequencedTaskRunner> task_runner, LibvocariRuntime* runtime,
      DisplayConnection* connection);

  // One serialized `vocari.display.DisplayRequest`, from any thread. Every request but
  // an explicit-automation request is answered by exactly one request result.
  virtual void OnDisplayRequest(const std::string& serialized_request) = 0;
  virtual ~DisplayDelegate() = default;
  // Owned by the delegate.
  virtual DisplayForwardingModule* GetForwardingModule() = 0;
  // The speech level reporter, a member of the delegate; fed on the audio thread.
  virtual ErasedAudioInputObserver* GetErasedAudioInputObserver() = 0;
  // The accessors below neither re-post nor lock; the three flags may be read from
  // any thread.
  virtual bool SupportsPlatformFeedback() = 0;
  virtual bool GetCapabilityFlag2() = 0;
  virtual bool IsPersistentDisplayEnabled() = 0;
  // Merge the delegate's entries into |out|; on the delegate's runner.
  virtual void GetDeviceCapabilities(vocari::api::DeviceCapabilities* out) = 0;
  virtual void GetDeviceProperties(vocari::api::params::DeviceProperties* out) = 0;
  // On the delegate's runner. |done| runs there when the display completes the
  // execution; it is dropped unrun when the delegate goes first.
  virtual void ExecuteClientOp(const vocari::api::Interaction& interaction,
                               const vocari::api::ConversationParams& params,
                               ExecutionCallback done) = 0;
  // On the delegate's runner.
  virtual void SendServerResult(const vocari::api::ConversationDelta& delta) = 0;
  // Any thread (re-posts).
  virtual void SendPlatformFeedback(const std::string& uuid, const std::string& description,
                                    const std::vector<FeedbackLink>& log_links,
                                    const std::string& access_token,
                                    const std::string& extra_text,
                                    const std::string& country_code,
                                    const std::vector<std::string>& conversation,
                                    bool upload_to_staging, bool flag,
                                    int32_t interaction_id) = 0;
  // Any thread (re-post).
  virtual void SendTimersUpdate(const vocari::display::VocariEvent_TimersUpdateEvent& event) = 0;
  virtual void SendAlarmsUpdate(const vocari::display::VocariEvent_AlarmsUpdateEvent& event) = 0;
  virtual void SendSpeechLevelEvent(float level_db) = 0;
  // (user id, access token) pairs; the tokens never leave the library.
  virtual void OnNewAuthTokens(
      const std::vector<std::pair<std::string, std::string>>& tokens) = 0;
  // Sends from the caller's thread (the manager thread).
  virtual void SendConfigUpdate(const InternalConfig& config) = 0;

 protected:
  explicit DisplayDelegate(base::scoped_refptr<base::SequencedTaskRunner> task_runner)
      : task_runner_(std::move(task_runner)) {}

  const base::scoped_refptr<base::SequencedTaskRunner> task_runner_;

 private:
  friend struct DisplayDelegateDeleter;
};

inline void DisplayDelegateDeleter::operator()(DisplayDelegate* delegate) const {
  if (!delegate)
    return;
  base::scoped_refptr<base::SequencedTaskRunner> runner = delegate->task_runner_;
  if (!runner || runner->RunsTasksInCurrentSequence()) {
    delete delegate;
    return;
  }
  runner->DeleteSoon(FROM_HERE_WITH_EXPLICIT_FUNCTION("operator()"),
                     std::unique_ptr<DisplayDelegate>(delegate));
}

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_DISPLAY_DISPLAY_DELEGATE_H_
