/*
 * Turns an election result into periodic Duck datagrams on the winning device and a held audio
 * focus on the losing one. The public calls post to the channel's task runner, where CreateSender
 * or CreateReceiver checks the decision, GetPeers completes the peer addresses and picks the
 * timeout, and a new entry goes into a table keyed by uuid. Entries act in their constructor and
 * destructor, so erasing one from its table is what sends the Unduck or gives the focus back.
 * Incoming messages are routed by uuid to a receiver entry, which then checks the sender's
 * address.
 */
#include "internal/vocari/activity/speech/multi_device_ducking.h"

#include <algorithm>
#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "internal/net/base/address_tracker.h"
#include "internal/sonderclient/proto/arbiter.pb.h"
#include "internal/vocari/audio_output/audio_output_manager.h"
#include "internal/vocari/controller/local_message.pb.h"
#include "shared/utils/log_helpers.h"

namespace vocari_client {

namespace {

std::vector<net::IPEndpoint> Endpoints(const std::vector<net::IPAddress>& addresses) {
  std::vector<net::IPEndpoint> endpoints;
  endpoints.reserve(addresses.size());
  for (const net::IPAddress& address : addresses)
    endpoints.emplace_back(address, GetPeerUdpPort());
  return endpoints;
}

net::IPAddress Mapped(const net::IPAddress& address) {
  return address.IsIPv4() ? ConvertIPv4ToIPv4MappedIPv6(address) : address;
}

// Addresses are personal data.
std::string Printable(const net::IPAddress& address) {
  return vocari::IsPiiLoggingEnabled() ? address.ToString() : "[Redacted PII]";
}

}  // namespace

// --- Sender ----------------------------------------------------------------------

DuckingSenderEntry::DuckingSenderEntry(MultiDeviceDucking* owner, std::string uuid,
                                       std::vector<net::IPAddress> receivers,
                                       LocalMessageChannel* channel, base::TimeDelta timeout)
    : owner_(owner), uuid_(std::move(uuid)), receivers_(std::move(receivers)), channel_(channel) {
  LOG(INFO) << "Start ducking sender for " << uuid_ << ", timeout = " << timeout.InSecondsF()
            << " s";
  timer_.SetTaskRunner(owner_->task_runner());
  // Three ducks per timeout let a receiver survive a lost datagram: with 300 ms they go out every
  // 100 ms, so after one loss the next still arrives about 200 ms after the last one received.
  // Unretained holds because the timer is a member and stops with the entry.
  timer_.Start(FROM_HERE_WITH_EXPLICIT_FUNCTION("DuckingSenderEntry"),
               base::Microseconds(timeout.InMicroseconds() / 3),
               base::BindRepeating(&DuckingSenderEntry::SendDuck, base::Unretained(this)));
  // The repeating timer first fires after a whole period, so the first duck is sent here.
  SendDuck();
}

// Erasing the entry is the way to end the ducking. The Unduck goes out once without
// acknowledgement; if it is lost, the receivers' own timeout ends their ducking instead.
DuckingSenderEntry::~DuckingSenderEntry() {
  LOG(INFO) << "Stop ducking sender for " << uuid_;
  GenericLocalMessage message;
  message.mutable_unduck()->set_uuid(uuid_);
  channel_->Send(message, Endpoints(receivers_));
  timer_.Stop();
}

void DuckingSenderEntry::SendDuck() {
  GenericLocalMessage message;
  message.mutable_duck()->set_uuid(uuid_);
  channel_->Send(message, Endpoints(receivers_));
}

// --- Receiver --------------------------------------------------------------------

DuckingReceiverEntry::DuckingReceiverEntry(MultiDeviceDucking* owner, std::string uuid,
                                           const std::vector<net::IPAddress>& senders,
                                           AudioOutputManager* audio_output_manager,
                                           base::TimeDelta timeout)
    : owner_(owner), uuid_(std::move(uuid)), timeout_(timeout) {
  // Mapped once here, so that IsSender can compare directly; incoming addresses must go through
  // Mapped too.
  for (const net::IPAddress& sender : senders)
    senders_.push_back(Mapped(sender));
  LOG(INFO) << "Start ducking receiver for " << uuid_ << ", timeout = " << timeout.InSecondsF()
            << " s";
  // The focus is taken as soon as the decision is handled, without waiting for a first duck; the
  // timer below gives it back if the winner never sends one.
  audio_focus_ = audio_output_manager->RequestFocus(OutputStreamType::TTS);
  timer_.SetTaskRunner(owner_->task_runner());
  timer_.Start(FROM_HERE_WITH_EXPLICIT_FUNCTION("DuckingReceiverEntry"), timeout_,
               base::BindOnce(&DuckingReceiverEntry::OnTimeout, base::Unretained(this)));
}

DuckingReceiverEntry::~DuckingReceiverEntry() {
  LOG(INFO) << "Stop ducking receiver for " << uuid_;
  timer_.Stop();
  audio_focus_.reset();
}

bool DuckingReceiverEntry::IsSender(const net::IPAddress& address) const {
  return std::find(senders_.begin(), senders_.end(), address) != senders_.end();
}

void DuckingReceiverEntry::OnDuck(const net::IPAddress& sender) {
  const net::IPAddress mapped = Mapped(sender);
  if (!IsSender(mapped)) {
    LOG(INFO) << "Ignore 'duck' message for " << uuid_ << " from invalid sender "
              << Printable(sender);
    return;
  }
  // Starting a running timer drops the pending expiry and counts the full timeout again from now.
  // The callback is bound anew because a OnceCallback serves a single start.
  timer_.Start(FROM_HERE_WITH_EXPLICIT_FUNCTION("DuckingReceiverEntry"), timeout_,
               base::BindOnce(&DuckingReceiverEntry::OnTimeout, base::Unretained(this)));
}

void DuckingReceiverEntry::OnUnduck(const net::IPAddress& sender) {
  const net::IPAddress mapped = Mapped(sender);
  if (!IsSender(mapped)) {
    LOG(INFO) << "Ignore 'unduck' message for " << uuid_ << " from invalid sender "
              << Printable(sender);
    return;
  }
  LOG(INFO) << "Got 'unduck' for " << uuid_;
  // Copied because RemoveReceiver takes a reference and destroys this entry, together with uuid_,
  // before it returns. No member may be touched after that call.
  const std::string uuid = uuid_;
  owner_->RemoveReceiver(uuid);  // Destroys this entry.
}

// Reached when a whole timeout has passed without an accepted duck. The timer is destroyed from
// within its own callback, so removal has to stay the last step.
void DuckingReceiverEntry::OnTimeout() {
  LOG(INFO) << "Timed out " << uuid_;
  const std::string uuid = uuid_;
  owner_->RemoveReceiver(uuid);  // Destroys this entry.
}

// --- MultiDeviceDucking ----------------------------------------------------------

MultiDeviceDucking::MultiDeviceDucking(LocalMessageChannel* channel,
                                       net::AddressTracker* address_tracker,
                                       AudioOutputManager* audio_output_manager,
                                       const DuckingSettings& settings)
    : channel_(channel),
      address_tracker_(address_tracker),
      audio_output_manager_(audio_output_manager),
      settings_(settings),
      task_runner_(channel->task_runner()) {
  // Registration is posted because the constructor may run on another thread, while the observer
  // list belongs to the channel's thread. Messages arriving before that task runs do not reach
  // this object.
  task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("MultiDeviceDucking"),
                         base::BindOnce(&MultiDeviceDucking::Register, weak_factory_.GetWeakPtr()));
}

MultiDeviceDucking::~MultiDeviceDucking() {
  // The order matters: first no new messages, then no queued tasks or removal closures, and then
  // the entries go. Senders still use channel_ to send their Unduck, so the channel has to be
  // alive here.
  channel_->RemoveObserver(this);
  weak_factory_.InvalidateWeakPtrs();
  senders_.clear();
  receivers_.clear();
  task_runner_ = nullptr;
}

void MultiDeviceDucking::Register() {
  channel_->AddObserver(this);
}

base::OnceClosure MultiDeviceDucking::CreateDuckingSender(
    const speech::sonder::DeviceSelectionDecision& decision) {
  // The bound task keeps its own copy of the decision, so the caller's may go away once this
  // returns.
  task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("CreateDuckingSender"),
                         base::BindOnce(&MultiDeviceDucking::CreateSender,
                                        weak_factory_.GetWeakPtr(), decision));
  // The closure holds its own reference to the runner, so it can still post after this object is
  // gone; the weak pointer then turns the task into a no-op. It is returned even if CreateSender
  // later rejects the decision, in which case the removal finds nothing.
  return base::BindOnce(
      [](base::scoped_refptr<base::SingleThreadTaskRunner> runner,
         base::WeakPtr<MultiDeviceDucking> ducking, std::string uuid) {
        runner->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("RemoveDuckingSender"),
                         base::BindOnce(&MultiDeviceDucking::RemoveSenders, ducking, uuid));
      },
      task_runner_, weak_factory_.GetWeakPtr(), decision.ducking_id());
}

void MultiDeviceDucking::StartDucking(const speech::sonder::DeviceSelectionDecision& decision) {
  task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("StartDucking"),
                         base::BindOnce(&MultiDeviceDucking::CreateReceiver,
                                        weak_factory_.GetWeakPtr(), decision));
}

MultiDeviceDucking::Peers MultiDeviceDucking::GetPeers(
    const speech::sonder::DeviceSelectionDecision& decision) {
  Peers peers;
  peers.uuid = decision.ducking_id();
  // Read for each decision, so a changed local address is taken into account by the next election.
  const net::IPAddress local = address_tracker_->GetLocalAddress();
  const net::IPAddress netmask = address_tracker_->GetNetmask();
  // A winner needs the devices to duck, a loser the devices it may be ducked by.
  const auto& devices = decision.device_selected() ? decision.receivers() : decision.senders();
  for (const auto& device : devices) {
    net::IPAddress fragment;
    if (fragment.AssignFromIPLiteral(device.host_fragment())) {
      peers.addresses.push_back(CombineHostFragment(fragment, local, netmask));
    } else if (!device.host_fragment().empty()) {
      LOG(INFO) << "Invalid host fragment: " << device.host_fragment();
    }
  }
  peers.timeout = settings_.default_timeout;
  if (decision.has_ducking_timeout_ms()) {
    const base::TimeDelta given = base::Milliseconds(decision.ducking_timeout_ms());
    // Both bounds are included: with the default settings 100 ms and 60000 ms are used as given,
    // while 99 ms and 60001 ms fall back to 1 s.
    if (given >= settings_.min_timeout && given <= settings_.max_timeout) {
      peers.timeout = given;
    } else {
      // 0 would make a sender duck in a busy loop and a huge value would hold the
      // loser's focus for weeks.
      LOG(INFO) << "Ducking timeout of " << decision.ducking_timeout_ms()
                << " ms is out of range; using " << settings_.default_timeout.InMilliseconds()
                << " ms";
    }
  }
  return peers;
}

void MultiDeviceDucking::CreateSender(const speech::sonder::DeviceSelectionDecision& decision) {
  if (!decision.device_selected()) {
    LOG(ERROR) << "Tried to start ducking sender when we lost the election";
    return;
  }
  Peers peers = GetPeers(decision);
  // The uuid is the key by which removal and incoming messages find an entry, so a decision
  // without one is dropped, as is one without peers.
  if (peers.uuid.empty() || peers.addresses.empty()) {
    LOG(INFO) << "Invalid remote ducking message (uuid='" << peers.uuid << "', "
              << peers.addresses.size() << " receivers.";
    return;
  }
  auto entry = std::make_unique<DuckingSenderEntry>(this, peers.uuid, std::move(peers.addresses),
                                                    channel_, peers.timeout);
  // A second sender for a taken uuid is destroyed at once (sending its Unduck).
  senders_.emplace(peers.uuid, std::move(entry));
}

void MultiDeviceDucking::RemoveSenders(const std::string& uuid) {
  // The table holds at most one sender per uuid; an unknown uuid is a no-op.
  senders_.erase(uuid);
}

void MultiDeviceDucking::CreateReceiver(const speech::sonder::DeviceSelectionDecision& decision) {
  if (decision.device_selected()) {
    LOG(ERROR) << "Tried to start ducking when we won the election";
    return;
  }
  Peers peers = GetPeers(decision);
  if (peers.uuid.empty() || peers.addresses.empty()) {
    LOG(INFO) << "Invalid remote ducking message (uuid='" << peers.uuid << "', "
              << peers.addresses.size() << " senders.";
    return;
  }
  auto entry = std::make_unique<DuckingReceiverEntry>(this, peers.uuid, peers.addresses,
                                                      audio_output_manager_, peers.timeout);
  // If the uuid is already taken, the first receiver stays with its timer unchanged, and the new
  // entry is destroyed, giving up the focus it has just requested.
  receivers_.emplace(peers.uuid, std::move(entry));
}

void MultiDeviceDucking::RemoveReceiver(const std::string& uuid) {
  receivers_.erase(uuid);
}

// One message may carry both parts. The duck is handled first, and the unduck looks its receiver
// up afresh, since OnUnduck can erase the entry and invalidate the iterator.
void MultiDeviceDucking::OnLocalMessage(const net::IPAddress& sender,
                                        const GenericLocalMessage& message) {
  if (message.has_duck()) {
    auto it = receivers_.find(message.duck().uuid());
    if (it != receivers_.end())
      it->second->OnDuck(sender);
    else
      LOG(INFO) << "Ignoring 'duck' message for " << message.duck().uuid();
  }
  if (message.has_unduck()) {
    auto it = receivers_.find(message.unduck().uuid());
    if (it != receivers_.end())
      it->second->OnUnduck(sender);
    else
      LOG(INFO) << "Ignoring 'unduck' message for " << message.unduck().uuid();
  }
}

}  // namespace vocari_client
