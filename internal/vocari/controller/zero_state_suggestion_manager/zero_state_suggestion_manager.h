// Keeps a persistent display's zero-state information (weather and other
// suggestions) fresh: while the internal configuration enables the persistent
// display, it asks the service for zero-state suggestions through a voiceless
// interaction at once and then every 30 minutes, as long as somebody is signed in.
// The answer comes back like any other response.
//
// Created by the manager's start-up and owned by the manager; the registry and the
// user-info manager are borrowed and outlive it. Lives on the manager thread: every
// method is called there and the timer fires there.
#ifndef INTERNAL_VOCARI_CONTROLLER_ZERO_STATE_SUGGESTION_MANAGER_ZERO_STATE_SUGGESTION_MANAGER_H_
#define INTERNAL_VOCARI_CONTROLLER_ZERO_STATE_SUGGESTION_MANAGER_ZERO_STATE_SUGGESTION_MANAGER_H_

#include <memory>

#include "base/memory/ref_counted.h"
#include "base/time/time.h"

namespace base {
class RepeatingTimer;
class SequencedTaskRunner;
}  // namespace base

namespace vocari_client {

class LibvocariRuntime;
class UserInfoManager;
struct InternalConfig;

class ZeroStateSuggestionManager {
 public:
  // The interval between two polls.
  static constexpr base::TimeDelta kPollingPeriod = base::TimeDelta::FromMicroseconds(1800000000);

  // Polling off, timer idle.
  ZeroStateSuggestionManager(LibvocariRuntime* runtime, UserInfoManager* user_info_manager,
                             base::scoped_refptr<base::SequencedTaskRunner> task_runner);
  ZeroStateSuggestionManager(const ZeroStateSuggestionManager&) = delete;
  ZeroStateSuggestionManager& operator=(const ZeroStateSuggestionManager&) = delete;
  // Logs "Persistent Display Polling Stop" and stops the timer.
  virtual ~ZeroStateSuggestionManager();

  // Starts the timer and polls once at once; a second start only logs a WARNING.
  virtual void StartPersistentInfoPolling();

  // A new internal configuration: the persistent-display switch starts the polling,
  // or stops it (logged also when it was not running).
  virtual void UpdateConfig(const InternalConfig& config);

  bool is_polling() const { return polling_; }

 protected:
  // For test fakes: no registry, no user-info manager, nothing started; the
  // destructor logs nothing.
  ZeroStateSuggestionManager();

 private:
  void StopPolling();
  // One request, when somebody is signed in.
  void Poll();

  LibvocariRuntime* const runtime_ = nullptr;
  UserInfoManager* const user_info_manager_ = nullptr;
  const base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  bool polling_ = false;
  std::unique_ptr<base::RepeatingTimer> timer_;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_ZERO_STATE_SUGGESTION_MANAGER_ZERO_STATE_SUGGESTION_MANAGER_H_
