/*
 * Works through a request in a fixed order: hop to the requester's thread, check the socket,
 * record the local start, convert it to common time, turn peer fragments into endpoints, send. The
 * order decides what survives a failure. Without a socket nothing is recorded, while a failed
 * clock conversion or a refused send still leaves the local start for GetStartTime. Only the table
 * is shared with other threads, so the lock covers it and nothing else.
 */
#include "internal/vocari/controller/synchronous_playback_requester.h"

#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "internal/net/base/address_tracker.h"
#include "internal/net/base/address_util_posix.h"
#include "internal/vocari/action/common_clock/common_clock_module.h"
#include "internal/vocari/controller/local_message.pb.h"
#include "internal/vocari/controller/local_message_channel.h"
#include "shared/proto/tts_args.pb.h"

namespace vocari_client {

SynchronousPlaybackRequester::SynchronousPlaybackRequester(
    LocalMessageChannel* channel,
    CommonClockModule* common_clock,
    net::AddressTracker* tracker,
    base::scoped_refptr<base::SingleThreadTaskRunner> task_runner)
    : channel_(channel),
      common_clock_(common_clock),
      tracker_(tracker),
      task_runner_(std::move(task_runner)) {}

SynchronousPlaybackRequester::~SynchronousPlaybackRequester() = default;

void SynchronousPlaybackRequester::SendSynchronousPlaybackArgs(
    const vocari::api::client_op::SynchronousPlaybackArgs& args, int64_t local_now) {
  if (!task_runner_->RunsTasksInCurrentSequence()) {
    // The bound weak pointer drops the call if the requester is gone by the time it runs.
    // local_now travels with the call, so time spent in the queue does not move the start.
    task_runner_->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("SendSynchronousPlaybackArgs"),
        base::BindOnce(&SynchronousPlaybackRequester::SendSynchronousPlaybackArgs,
                       weak_factory_.GetWeakPtr(), args, local_now));
    return;
  }
  if (!channel_ || !channel_->has_socket()) {
    LOG(ERROR) << "No UDP socket";
    return;
  }
  // An explicit delay of 0 counts as set and starts at local_now. Otherwise 250 ms on top of
  // 1000000 µs gives 1250000.
  const int64_t delay_ms = args.has_start_delay_ms() ? args.start_delay_ms() : kDefaultStartDelayMs;
  const int64_t local_start = local_now + delay_ms * 1000;
  {
    // Released before the conversion and the send, so a reader on the audio thread waits for a map
    // update at most.
    std::lock_guard<std::mutex> hold(lock_);
    auto it = start_times_.find(args.playback_id());
    if (it == start_times_.end())
      start_times_.emplace(args.playback_id(), local_start);
    else if (local_start < it->second)
      it->second = local_start;
  }
  int64_t common_start = 0;
  int64_t error = 0;
  if (!common_clock_ || !common_clock_->ConvertToCommonTime(local_start, &common_start, &error)) {
    LOG(WARNING) << "Could not convert to common clock timestamp.";
    return;
  }
  GenericLocalMessage message;
  StartOfSynchronousPlayback* start = message.mutable_start_of_synchronous_playback();
  start->set_playback_id(args.playback_id());
  start->set_start_time(static_cast<uint64_t>(common_start));

  const net::IPAddress local = tracker_->GetLocalAddress();
  const net::IPAddress netmask = tracker_->GetNetmask();
  std::vector<net::IPEndpoint> peers;
  for (const std::string& text : args.peer_host_fragments()) {
    net::IPAddress fragment;
    // A peer that is not an IP literal, or does not fit the local network, gets an
    // empty endpoint, which the socket refuses; the others are still reached.
    if (fragment.AssignFromIPLiteral(text) && fragment.size() == local.size() &&
        fragment.size() == netmask.size()) {
      peers.emplace_back(CombineHostFragment(fragment, local, netmask), GetPeerUdpPort());
    } else {
      peers.emplace_back();
    }
  }
  channel_->Send(message, peers);
}

int64_t SynchronousPlaybackRequester::GetStartTime(const std::string& id) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = start_times_.find(id);
  return it == start_times_.end() ? 0 : it->second;
}

}  // namespace vocari_client
