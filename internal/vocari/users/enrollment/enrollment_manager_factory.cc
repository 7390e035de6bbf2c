/*
 * Creates the concrete manager behind the EnrollmentManager interface, so an owner can work with
 * the interface header alone; no exchange begins until it calls Start.
 */
#include "internal/vocari/users/enrollment/enrollment_manager.h"

#include <utility>

#include "internal/vocari/users/enrollment/enrollment_manager_impl.h"
#include "internal/vocari/users/enrollment/enrollment_sonder_client_factory.h"

namespace vocari_client {

std::unique_ptr<EnrollmentManager> EnrollmentManagerFactory::Create(
    base::scoped_refptr<base::SequencedTaskRunner> task_runner,
    std::unique_ptr<EnrollmentSonderClientFactory> sonderclient_factory,
    base::scoped_refptr<EnrollmentUtteranceDetector> utterance_detector,
    UserInfoManager* user_info_manager, LibvocariRuntime* vocari_runtime,
    const SpeakerIdEnrollmentConfig& config, StatusCallback status_callback) {
  // The manager takes over the client factory and its own references to runner and detector; the
  // two raw pointers are passed on without ownership.
  return std::make_unique<EnrollmentManagerImpl>(
      std::move(task_runner), std::move(sonderclient_factory), std::move(utterance_detector),
      user_info_manager, vocari_runtime, config, std::move(status_callback));
}

}  // namespace vocari_client
