// Carries out the speech service's multi-device election over local messages. The
// winner becomes a ducking sender: it sends `Duck` to the losers at a steady pace
// while its TTS audio focus is held, and one `Unduck` when that focus is released.
// Each loser becomes a ducking receiver: it holds the TTS audio focus until the
// winner's `Unduck` arrives or the winner's ducks stop coming for a whole timeout.
//
// Ownership: the session factory owns the one instance and deletes it on the
// channel's task runner. The channel, the address tracker and the audio output manager
// are borrowed and outlive it.
//
// Threading: every table, entry and timer lives on the channel's thread
// ("VocariIOThread"). CreateDuckingSender and StartDucking are called on the session's
// thread and only post tasks; the closure CreateDuckingSender returns may run on any
// thread and only posts. Posted tasks reach the object through its weak pointer.
//
// Failures: a call that does not fit the election result, a decision without uuid or
// usable peers, and messages for unknown uuids or from unlisted senders are ignored
// with a log line. The service's timeout is bounded: outside the settings' range the
// default is used.
#ifndef INTERNAL_VOCARI_ACTIVITY_SPEECH_MULTI_DEVICE_DUCKING_H_
#define INTERNAL_VOCARI_ACTIVITY_SPEECH_MULTI_DEVICE_DUCKING_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/single_thread_task_runner.h"
#include "base/time/time.h"
#include "base/timer/timer.h"
#include "internal/net/base/address_util_posix.h"
#include "internal/vocari/controller/local_message_channel.h"

namespace speech {
namespace sonder {
class DeviceSelectionDecision;
}  // namespace sonder
}  // namespace speech

namespace vocari_client {

class AudioFocusHolder;
class AudioOutputManager;
class MultiDeviceDucking;

namespace net {
class AddressTracker;
}  // namespace net

// Bounds of the timeout the service may give; a value outside them, or none, gives
// the default.
struct DuckingSettings {
  base::TimeDelta default_timeout = base::Seconds(1);
  base::TimeDelta min_timeout = base::Milliseconds(100);
  base::TimeDelta max_timeout = base::Seconds(60);
};

// The winner's side of one election: ducks its receivers every timeout / 3.
class DuckingSenderEntry {
 public:
  DuckingSenderEntry(MultiDeviceDucking* owner, std::string uuid,
                     std::vector<net::IPAddress> receivers, LocalMessageChannel* channel,
                     base::TimeDelta timeout);
  DuckingSenderEntry(const DuckingSenderEntry&) = delete;
  DuckingSenderEntry& operator=(const DuckingSenderEntry&) = delete;
  // Sends one Unduck to every receiver.
  ~DuckingSenderEntry();

 private:
  void SendDuck();

  MultiDeviceDucking* const owner_;
  const std::string uuid_;
  const std::vector<net::IPAddress> receivers_;
  LocalMessageChannel* const channel_;
  base::RepeatingTimer timer_;
};

// A loser's side of one election: holds the TTS focus while ducks keep coming.
class DuckingReceiverEntry {
 public:
  // |senders| are stored in their IPv4-mapped form.
  DuckingReceiverEntry(MultiDeviceDucking* owner, std::string uuid,
                       const std::vector<net::IPAddress>& senders,
                       AudioOutputManager* audio_output_manager, base::TimeDelta timeout);
  DuckingReceiverEntry(const DuckingReceiverEntry&) = delete;
  DuckingReceiverEntry& operator=(const DuckingReceiverEntry&) = delete;
  // Releases the focus.
  ~DuckingReceiverEntry();

  // A duck from a listed sender restarts the timeout.
  void OnDuck(const net::IPAddress& sender);
  // An unduck from a listed sender ends the entry (it is destroyed in this call).
  void OnUnduck(const net::IPAddress& sender);

 private:
  bool IsSender(const net::IPAddress& address) const;
  void OnTimeout();

  MultiDeviceDucking* const owner_;
  const std::string uuid_;
  std::vector<net::IPAddress> senders_;
  std::unique_ptr<AudioFocusHolder> audio_focus_;
  const base::TimeDelta timeout_;
  base::OneShotTimer timer_;
};

class MultiDeviceDucking : public LocalMessageChannel::Observer {
 public:
  MultiDeviceDucking(LocalMessageChannel* channel, net::AddressTracker* address_tracker,
                     AudioOutputManager* audio_output_manager,
                     const DuckingSettings& settings = DuckingSettings());
  MultiDeviceDucking(const MultiDeviceDucking&) = delete;
  MultiDeviceDucking& operator=(const MultiDeviceDucking&) = delete;
  // On the channel's thread: unregisters, then destroys every sender (each sends its
  // Unduck) and every receiver (each releases its focus).
  ~MultiDeviceDucking() override;

  // Winner, on any thread. The returned closure, run on any thread, removes the
  // senders of the decision's uuid.
  base::OnceClosure CreateDuckingSender(const speech::sonder::DeviceSelectionDecision& decision);
  // Loser, on any thread.
  void StartDucking(const speech::sonder::DeviceSelectionDecision& decision);

  // LocalMessageChannel::Observer, on the channel's thread.
  void OnLocalMessage(const net::IPAddress& sender, const GenericLocalMessage& message) override;

  const base::scoped_refptr<base::SingleThreadTaskRunner>& task_runner() const {
    return task_runner_;
  }

 private:
  friend class DuckingReceiverEntry;

  struct Peers {
    std::string uuid;
    std::vector<net::IPAddress> addresses;
    base::TimeDelta timeout;
  };

  void Register();
  Peers GetPeers(const speech::sonder::DeviceSelectionDecision& decision);
  void CreateSender(const speech::sonder::DeviceSelectionDecision& decision);
  void RemoveSenders(const std::string& uuid);
  void CreateReceiver(const speech::sonder::DeviceSelectionDecision& decision);
  void RemoveReceiver(const std::string& uuid);

  LocalMessageChannel* const channel_;
  net::AddressTracker* const address_tracker_;
  AudioOutputManager* const audio_output_manager_;
  const DuckingSettings settings_;
  base::scoped_refptr<base::SingleThreadTaskRunner> task_runner_;
  std::map<std::string, std::unique_ptr<DuckingReceiverEntry>> receivers_;
  std::map<std::string, std::unique_ptr<DuckingSenderEntry>> senders_;
  base::WeakPtrFactory<MultiDeviceDucking> weak_factory_{this};  // Last member.
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTIVITY_SPEECH_MULTI_DEVICE_DUCKING_H_
