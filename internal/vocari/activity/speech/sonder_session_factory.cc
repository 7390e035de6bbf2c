/*
 * Keeps one set of borrowed collaborators and passes it to every session it makes, adding the
 * delegate, names, TTS queue and error clip choice of the call. The ducking component is built
 * once, in the constructor, and lent to the sessions as a raw pointer, so they have to be gone
 * before the factory is.
 */
#include "internal/vocari/activity/speech/sonder_session_factory.h"

#include <utility>

#include "base/bind.h"
#include "internal/vocari/activity/speech/multi_device_ducking.h"
#include "internal/vocari/controller/local_message_channel.h"

namespace vocari_client {

SonderSessionFactory::SonderSessionFactory(
    LibvocariRuntime* runtime, LocalMessageChannel* local_message_channel,
    net::AddressTracker* address_tracker, ResourceManager* resource_manager,
    ActionProcessor* action_processor, AudioOutputManager* audio_output_manager,
    UserInfoManager* user_info_manager, ConversationContext* conversation_context,
    vocari::TransportFactory* transport_factory)
    : runtime_(runtime),
      local_message_channel_(local_message_channel),
      resource_manager_(resource_manager),
      action_processor_(action_processor),
      audio_output_manager_(audio_output_manager),
      user_info_manager_(user_info_manager),
      conversation_context_(conversation_context),
      transport_factory_(transport_factory) {
  // The tracker is handed on here and not kept. If one of the three is missing, the pointer stays
  // null for the factory's whole life and CreateSession passes that null on.
  if (local_message_channel_ && address_tracker && audio_output_manager_) {
    multi_device_ducking_ = std::make_unique<MultiDeviceDucking>(
        local_message_channel_, address_tracker, audio_output_manager_);
  }
}

SonderSessionFactory::~SonderSessionFactory() {
  // Deleting the component on this thread could race with work for it on the channel's thread. The
  // move gives ownership to the posted task and leaves the member null.
  if (local_message_channel_ && multi_device_ducking_) {
    local_message_channel_->task_runner()->DeleteSoon(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("~SonderSessionFactory"),
        std::move(multi_device_ducking_));
  }
  multi_device_ducking_.reset();
}

std::unique_ptr<SonderSession> SonderSessionFactory::CreateSession(
    SonderSession::Delegate* delegate, const std::string& interaction_name,
    const std::string& session_name, TtsQueue* tts_queue, bool error_tts_enabled) {
  return std::make_unique<SonderSession>(
      delegate, interaction_name, session_name, runtime_, resource_manager_, action_processor_,
      audio_output_manager_, user_info_manager_, tts_queue, conversation_context_,
      error_tts_enabled, transport_factory_, multi_device_ducking_.get());
}

}  // namespace vocari_client
