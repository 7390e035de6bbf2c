// A voice call that the host's communication component runs. The activity manager
// keeps it at the call level, so the call takes the foreground from lower activities
// and yields it to higher ones (a conversation turn, a ringing alarm). The activity
// only tells the host's call controller when the call is paused and resumed, and the
// starter when the call first holds the foreground. A stop request does not end it:
// only EndCall does (or Abort, at shutdown).
//
// Owned by the activity manager; lives on the activity thread. The call controller
// is borrowed from the host and may be absent, in which case there is nobody to tell
// about pauses.
#ifndef INTERNAL_VOCARI_ACTIVITY_CALL_ACTIVITY_H_
#define INTERNAL_VOCARI_ACTIVITY_CALL_ACTIVITY_H_

#include "base/callback.h"
#include "internal/vocari/activity/activity.h"

namespace vocari_client {

class CommunicationManager;

class CallActivity : public CallActivityBase {
 public:
  static constexpr char kName[] = "CallActivity";

  // |start_callback| runs the first time the call becomes foreground; may be null.
  CallActivity(CommunicationManager* communication_manager, base::OnceClosure start_callback);
  ~CallActivity() override;

  void Start() override;
  // Logs an ERROR and keeps the call running.
  void Stop(StopReason reason) override;
  void BecomeForeground(AnswerCallback done) override;
  // Pauses the call and asks for the foreground again, so the call resumes when the
  // higher activity ends.
  void Pause(AnswerCallback done) override;
  // Reports done, then runs |done|.
  void EndCall(base::OnceClosure done) override;

 private:
  CommunicationManager* const communication_manager_;
  base::OnceClosure start_callback_;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTIVITY_CALL_ACTIVITY_H_
