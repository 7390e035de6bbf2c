// The speaker-id enrollment of one signed-in user, as its owner (the speaker-id
// enrollment activity) sees it, and the factory through which the owner gets one.
#ifndef INTERNAL_VOCARI_USERS_ENROLLMENT_ENROLLMENT_MANAGER_H_
#define INTERNAL_VOCARI_USERS_ENROLLMENT_ENROLLMENT_MANAGER_H_

#include <memory>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/task/sequenced_task_runner.h"
#include "internal/vocari/controller/vocari_manager_internal.h"

namespace vocari_client {

class EnrollmentSonderClientFactory;
class EnrollmentUtteranceDetector;
class LibvocariRuntime;
class UserInfoManager;

class EnrollmentManager {
 public:
  virtual ~EnrollmentManager() = default;
  // Starts the enrollment; its progress goes to the status callback.
  virtual void Start() = 0;
  // Stops every exchange and the recording. From another sequence it waits until
  // that work has run on the manager's sequence.
  virtual void Shutdown() = 0;
};

class EnrollmentManagerFactory {
 public:
  using StatusCallback = base::RepeatingCallback<void(const SpeakerIdEnrollmentStatus&)>;

  EnrollmentManagerFactory() = default;
  EnrollmentManagerFactory(const EnrollmentManagerFactory&) = delete;
  EnrollmentManagerFactory& operator=(const EnrollmentManagerFactory&) = delete;
  virtual ~EnrollmentManagerFactory() = default;

  // A new manager on |task_runner|. The user info manager and the runtime are
  // borrowed and must outlive it. Every argument must be set (fatal checks).
  virtual std::unique_ptr<EnrollmentManager> Create(
      base::scoped_refptr<base::SequencedTaskRunner> task_runner,
      std::unique_ptr<EnrollmentSonderClientFactory> sonderclient_factory,
      base::scoped_refptr<EnrollmentUtteranceDetector> utterance_detector,
      UserInfoManager* user_info_manager, LibvocariRuntime* vocari_runtime,
      const SpeakerIdEnrollmentConfig& config, StatusCallback status_callback);
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_USERS_ENROLLMENT_ENROLLMENT_MANAGER_H_
