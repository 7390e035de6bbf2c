// Creates the SonderSessions of the turns from the collaborators the activity manager
// hands it once, and owns the multi-device ducking component, which exists only when
// a local message channel, an address tracker and the audio output manager are given.
//
// Owned by the activity manager; everything it is given is borrowed and outlives it.
// Runs on "ActivityThread". The ducking component lives on the channel's thread: the
// destructor posts its deletion there.
#ifndef INTERNAL_VOCARI_ACTIVITY_SPEECH_SONDER_SESSION_FACTORY_H_
#define INTERNAL_VOCARI_ACTIVITY_SPEECH_SONDER_SESSION_FACTORY_H_

#include <memory>
#include <string>

#include "internal/vocari/activity/speech/sonder_session.h"

namespace vocari {
class TransportFactory;
}  // namespace vocari

namespace vocari_client {

class ActionProcessor;
class AudioOutputManager;
class ConversationContext;
class LibvocariRuntime;
class LocalMessageChannel;
class MultiDeviceDucking;
class ResourceManager;
class TtsQueue;
class UserInfoManager;

namespace net {
class AddressTracker;
}  // namespace net

class SonderSessionFactory {
 public:
  // |local_message_channel| and |address_tracker| may be null.
  SonderSessionFactory(LibvocariRuntime* runtime, LocalMessageChannel* local_message_channel,
                       net::AddressTracker* address_tracker, ResourceManager* resource_manager,
                       ActionProcessor* action_processor, AudioOutputManager* audio_output_manager,
                       UserInfoManager* user_info_manager, ConversationContext* conversation_context,
                       vocari::TransportFactory* transport_factory);
  SonderSessionFactory(const SonderSessionFactory&) = delete;
  SonderSessionFactory& operator=(const SonderSessionFactory&) = delete;
  ~SonderSessionFactory();

  // The caller owns the session. |tts_queue| null: the interaction may not speak.
  std::unique_ptr<SonderSession> CreateSession(SonderSession::Delegate* delegate,
                                               const std::string& interaction_name,
                                               const std::string& session_name,
                                               TtsQueue* tts_queue, bool error_tts_enabled);

  // Null without a channel.
  MultiDeviceDucking* multi_device_ducking() const { return multi_device_ducking_.get(); }

 private:
  LibvocariRuntime* const runtime_;
  LocalMessageChannel* const local_message_channel_;
  ResourceManager* const resource_manager_;
  ActionProcessor* const action_processor_;
  AudioOutputManager* const audio_output_manager_;
  UserInfoManager* const user_info_manager_;
  ConversationContext* const conversation_context_;
  vocari::TransportFactory* const transport_factory_;
  std::unique_ptr<MultiDeviceDucking> multi_device_ducking_;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTIVITY_SPEECH_SONDER_SESSION_FACTORY_H_
