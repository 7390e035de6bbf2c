// Starts a playback on several devices of one household at one instant: picks a start
// a little after now, records it per playback id in the local clock, converts it to
// common time and tells every peer over the local message channel.
//
// Lives on the channel's I/O thread: SendSynchronousPlaybackArgs re-posts itself
// there from any other thread. GetStartTime may be called from any thread (the
// audio output's); a mutex guards the table. The channel, the common-clock module
// and the address tracker are borrowed and must outlive the requester.
#ifndef INTERNAL_VOCARI_CONTROLLER_SYNCHRONOUS_PLAYBACK_REQUESTER_H_
#define INTERNAL_VOCARI_CONTROLLER_SYNCHRONOUS_PLAYBACK_REQUESTER_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/single_thread_task_runner.h"

namespace vocari {
namespace api {
namespace client_op {
class SynchronousPlaybackArgs;
}  // namespace client_op
}  // namespace api
}  // namespace vocari

namespace vocari_client {

class CommonClockModule;
class LocalMessageChannel;

namespace net {
class AddressTracker;
}  // namespace net

class SynchronousPlaybackRequester {
 public:
  // The start when the arguments carry no delay.
  static constexpr int kDefaultStartDelayMs = 100;

  SynchronousPlaybackRequester(LocalMessageChannel* channel,
                               CommonClockModule* common_clock,
                               net::AddressTracker* tracker,
                               base::scoped_refptr<base::SingleThreadTaskRunner> task_runner);
  SynchronousPlaybackRequester(const SynchronousPlaybackRequester&) = delete;
  SynchronousPlaybackRequester& operator=(const SynchronousPlaybackRequester&) = delete;
  virtual ~SynchronousPlaybackRequester();

  // |local_now| is the audio timestamp clock's current value, µs. The earliest start
  // requested for an id is kept; peers get the start in common time.
  virtual void SendSynchronousPlaybackArgs(const vocari::api::client_op::SynchronousPlaybackArgs& args,
                                           int64_t local_now);
  // The recorded local start of |id|, or 0 when it is unknown. Any thread.
  virtual int64_t GetStartTime(const std::string& id);

 private:
  LocalMessageChannel* const channel_;
  CommonClockModule* const common_clock_;
  net::AddressTracker* const tracker_;
  const base::scoped_refptr<base::SingleThreadTaskRunner> task_runner_;
  std::mutex lock_;
  std::map<std::string, int64_t> start_times_;
  base::WeakPtrFactory<SynchronousPlaybackRequester> weak_factory_{this};
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_SYNCHRONOUS_PLAYBACK_REQUESTER_H_
