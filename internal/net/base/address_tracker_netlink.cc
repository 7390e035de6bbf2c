/*
 * Keeps a live copy of the kernel's IPv4 and IPv6 addresses, and of the links that are online,
 * over a netlink routing socket. Init subscribes to changes, loads the present state with two
 * dumps and then has the I/O thread's message pump call back when data arrives. Dump answers and
 * later changes take the same path: ReadMessages receives datagrams, HandleMessages splits them,
 * and the two handlers update the state and report real differences. address_lock_ guards the
 * addresses and link_lock_ the links. After an overrun, a new address dump shows which held
 * addresses are gone.
 */
#include "internal/net/base/address_tracker_netlink.h"

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/location.h"
#include "base/logging.h"
#include "base/posix/eintr_wrapper.h"
#include "base/task/current_thread.h"
#include "base/threading/sequenced_task_runner_handle.h"
#include "internal/net/util/ip_address_util.h"

namespace vocari_client {
namespace net {
namespace {

// Link changes, IPv4 and IPv6 address changes.
constexpr uint32_t kNetlinkGroups = RTMGRP_LINK | RTMGRP_NOTIFY | RTMGRP_IPV4_IFADDR |
                                    RTMGRP_IPV6_IFADDR;
constexpr int32_t kDeprecatedFlag = IFA_F_DEPRECATED;

// Reads a record of type T from possibly unaligned outside bytes.
template <typename T>
T ReadRecord(const char* p) {
  // Copying avoids a misaligned or type-punned read through a cast pointer. The caller must
  // already have checked that sizeof(T) bytes are there, and T must be trivially copyable.
  T value;
  memcpy(&value, p, sizeof(T));
  return value;
}

// Walks the attributes of |length| bytes at |p|, calling |visit|(type, payload,
// payload length) for each one that fits.
template <typename Visitor>
void ForEachAttribute(const char* p, size_t length, Visitor visit) {
  while (length >= sizeof(rtattr)) {
    const rtattr attribute = ReadRecord<rtattr>(p);
    // A length below the header size would make the payload length wrap around and could stop the
    // walk from advancing; one above what is left would reach past the message.
    if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > length) return;
    visit(attribute.rta_type, p + RTA_LENGTH(0), attribute.rta_len - RTA_LENGTH(0));
    // Attributes start on 4-byte boundaries, but rta_len leaves out the padding: an rta_len of 5
    // means 1 payload byte and a step of 8.
    const size_t step = RTA_ALIGN(attribute.rta_len);
    // The last attribute may come without its padding, so the step can exceed what is left (8
    // against 5); subtracting it would wrap the unsigned length.
    if (step >= length) return;
    p += step;
    length -= step;
  }
}

// The address of an address message, with its header and whether its preferred
// lifetime has run out. False when the message holds no usable address.
bool GetAddress(const char* body, size_t length, IPAddress* address, ifaddrmsg* header,
                bool* preferred_lifetime_zero) {
  if (length < sizeof(ifaddrmsg)) return false;
  *header = ReadRecord<ifaddrmsg>(body);
  // The family decides how many payload bytes make an address, 4 or 16, and the attribute checks
  // below depend on it.
  size_t address_size = 0;
  if (header->ifa_family == AF_INET) {
    address_size = IPAddress::kIPv4AddressSize;
  } else if (header->ifa_family == AF_INET6) {
    address_size = IPAddress::kIPv6AddressSize;
  } else {
    return false;
  }
  const size_t attributes_offset = NLMSG_ALIGN(sizeof(ifaddrmsg));
  if (length < attributes_offset) return false;

  const char* local = nullptr;
  const char* remote = nullptr;
  *preferred_lifetime_zero = false;
  // Attributes come in no assumed order, so candidates are only noted here and the choice is made
  // after the walk. One too short for its type is passed over as if absent.
  ForEachAttribute(body + attributes_offset, length - attributes_offset,
                   [&](unsigned short type, const char* payload, size_t payload_length) {
                     switch (type) {
                       case IFA_LOCAL:
                         if (payload_length >= address_size) local = payload;
                         break;
                       case IFA_ADDRESS:
                         if (payload_length >= address_size) remote = payload;
                         break;
                       case IFA_CACHEINFO:
                         if (payload_length >= sizeof(ifa_cacheinfo)) {
                           *preferred_lifetime_zero =
                               ReadRecord<ifa_cacheinfo>(payload).ifa_prefered == 0;
                         }
                         break;
                       default:
                         break;
                     }
                   });
  // On a point-to-point link IFA_ADDRESS is the peer's; IFA_LOCAL is ours.
  const char* chosen = local ? local : remote;
  if (!chosen) return false;
  *address = IPAddress(reinterpret_cast<const uint8_t*>(chosen), address_size);
  return true;
}

}  // namespace

AddressTrackerLinux::AddressTrackerLinux()
    : watcher_(FROM_HERE_WITH_EXPLICIT_FUNCTION("AddressTrackerLinux")),
      observers_(base::MakeRefCounted<base::ObserverListThreadSafe<Observer>>()) {}

// The descriptor must leave the message pump before this object goes, since the pump holds a
// pointer to it; CloseSocket sees to both.
AddressTrackerLinux::~AddressTrackerLinux() { CloseSocket(); }

void AddressTrackerLinux::AddObserver(Observer* observer) {
  // Notifications are posted to the task runner of the sequence that adds the observer, so without
  // one there is nowhere to deliver them.
  if (!base::SequencedTaskRunnerHandle::IsSet()) return;
  observers_->AddObserver(observer);
}

void AddressTrackerLinux::RemoveObserver(Observer* observer) {
  observers_->RemoveObserver(observer);
}

void AddressTrackerLinux::Init() {
  // An open descriptor marks the tracker as started. The failure paths below bring it back to -1,
  // so a later call can try again.
  if (netlink_fd_ >= 0) return;

  netlink_fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (netlink_fd_ < 0) {
    PLOG(ERROR) << "Could not create NETLINK socket";
    return;
  }

  sockaddr_nl local = {};
  local.nl_family = AF_NETLINK;
  local.nl_pid = 0;  // Chosen by the kernel.
  // Joining the groups before asking for the dumps leaves no gap: a change made while a dump is
  // running is queued on this same socket.
  local.nl_groups = kNetlinkGroups;
  if (bind(netlink_fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) < 0) {
    PLOG(ERROR) << "Could not bind NETLINK socket";
    CloseSocket();
    return;
  }

  // Load what is there now. Changes reported while loading are not news.
  bool address_changed = false;
  bool link_changed = false;
  // One dump is read before the next is requested, because the kernel runs a single dump at a time
  // on a socket. The short-circuit keeps that order and stops at the first failure.
  if (!SendDumpRequest(RTM_GETADDR) || !ReadMessages(&address_changed, &link_changed) ||
      !SendDumpRequest(RTM_GETLINK) || !ReadMessages(&address_changed, &link_changed)) {
    CloseSocket();
    return;
  }

  // Needs the I/O thread's message loop. Being persistent, the watch keeps firing without being
  // set up again after each read.
  if (!base::CurrentIOThread::Get()->WatchFileDescriptor(
          netlink_fd_, /*persistent=*/true, base::MessagePumpForIO::WATCH_READ, &watcher_,
          this)) {
    PLOG(ERROR) << "Could not watch NETLINK socket";
    CloseSocket();
  }
}

bool AddressTrackerLinux::SendDumpRequest(int type) {
  struct {
    nlmsghdr header;
    rtgenmsg body;
  } request = {};
  // Header and a one-byte body: 17 bytes.
  constexpr size_t kRequestLength = sizeof(nlmsghdr) + sizeof(rtgenmsg);
  // The struct's own size would be 20, with padding after the one-byte body; the length sent is
  // that of the header and body alone.
  request.header.nlmsg_len = kRequestLength;
  request.header.nlmsg_type = static_cast<uint16_t>(type);
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 0;
  request.header.nlmsg_pid = static_cast<uint32_t>(getpid());
  // Asks for all families at once; GetAddress later drops those that are neither IPv4 nor IPv6.
  request.body.rtgen_family = AF_UNSPEC;

  sockaddr_nl peer = {};
  peer.nl_family = AF_NETLINK;
  const ssize_t rv =
      HANDLE_EINTR(sendto(netlink_fd_, &request, kRequestLength, 0,
                          reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)));
  if (rv < 0) {
    PLOG(ERROR) << "Could not send NETLINK request";
    return false;
  }
  return true;
}

// Reads until the socket is empty, which is the successful end; false means the socket shut down
// or failed. The two flags are only ever set, never cleared, so they add up over all datagrams
// read and the caller must start them at false.
bool AddressTrackerLinux::ReadMessages(bool* address_changed, bool* link_changed) {
  alignas(nlmsghdr) char buffer[kReadBufferSize];
  bool first_loop = true;
  for (;;) {
    sockaddr_nl sender = {};
    socklen_t sender_length = sizeof(sender);
    // The first read may block, because the answer to a dump request may not have arrived yet.
    // Later ones must not, or the loop would hang once the queue is empty.
    const ssize_t rv = HANDLE_EINTR(recvfrom(netlink_fd_, buffer, sizeof(buffer),
                                             first_loop ? 0 : MSG_DONTWAIT,
                                             reinterpret_cast<sockaddr*>(&sender), &sender_length));
    first_loop = false;
    if (rv == 0) {
      LOG(ERROR) << "Unexpected shutdown of NETLINK socket.";
      return false;
    }
    if (rv < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      if (errno == ENOBUFS) {
        // The kernel dropped messages it could not queue: what is held may be stale.
        LOG(WARNING) << "NETLINK socket overran; reloading the addresses";
        // The answer may be read by this loop or by a later callback, so the progress of the
        // reload is kept in members. Reading goes on meanwhile, as messages still queued remain
        // valid news.
        StartAddressResync();
        continue;
      }
      PLOG(ERROR) << "Failed to recv from netlink socket";
      return false;
    }
    // Only the kernel speaks for the addresses; any process may send here.
    if (sender_length < sizeof(sender) || sender.nl_pid != 0) {
      VLOG(1) << "Ignoring a netlink message from port " << sender.nl_pid;
      continue;
    }
    // A datagram longer than the buffer arrives cut; the length walk skips the
    // message that no longer fits.
    HandleMessages(buffer, static_cast<size_t>(rv), address_changed, link_changed);
  }
}

// Splits one datagram into its messages. False when an end-of-dump or error message stops the
// walk, true when the bytes run out.
bool AddressTrackerLinux::HandleMessages(const char* buffer, size_t length,
                                         bool* address_changed, bool* link_changed) {
  const char* p = buffer;
  size_t remaining = length;
  while (remaining >= sizeof(nlmsghdr)) {
    const nlmsghdr header = ReadRecord<nlmsghdr>(p);
    // This check keeps body_length from wrapping below zero and the handlers from reading past the
    // bytes received.
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > remaining) break;
    const char* body = p + NLMSG_HDRLEN;
    const size_t body_length = header.nlmsg_len - NLMSG_HDRLEN;
    switch (header.nlmsg_type) {
      case NLMSG_DONE:
        // Only when the dump has ended can an address it did not mention be taken as gone.
        if (resync_pending_) FinishAddressResync(address_changed);
        return false;
      case NLMSG_ERROR: {
        // The error message's body starts with the error code; a body too short for it is logged
        // as 0.
        const int error = body_length >= sizeof(int) ? ReadRecord<int>(body) : 0;
        LOG(ERROR) << "Unexpected netlink error " << error << ".";
        return false;
      }
      case RTM_NEWADDR:
      case RTM_DELADDR:
        HandleAddressMessage(header.nlmsg_type, body, body_length, address_changed);
        break;
      case RTM_NEWLINK:
      case RTM_DELLINK:
        HandleLinkMessage(header.nlmsg_type, body, body_length, link_changed);
        break;
      default:
        break;
    }
    // Messages are padded to 4 bytes: one of length 17 takes a step of 20. If it is the last and
    // unpadded, the step passes the end and the walk stops before the subtraction can wrap.
    const size_t step = NLMSG_ALIGN(header.nlmsg_len);
    if (step >= remaining) break;
    p += step;
    remaining -= step;
  }
  return true;
}

// Applies one message to the map and sets the flag only if the map really differs afterwards,
// which is what keeps observers from being woken by repeats.
void AddressTrackerLinux::HandleAddressMessage(int type, const char* body, size_t length,
                                               bool* address_changed) {
  IPAddress address;
  ifaddrmsg header;
  bool preferred_lifetime_zero = false;
  if (!GetAddress(body, length, &address, &header, &preferred_lifetime_zero)) return;

  // Live additions count as seen just like dump entries, so an address added during the reload is
  // not swept away at its end. If it is deleted again before then, the branch below still takes it
  // out of the map.
  if (resync_pending_ && type == RTM_NEWADDR) resync_seen_.insert(address);
  base::AutoLock hold(address_lock_);
  if (type == RTM_NEWADDR) {
    AddressInfo info;
    info.family = header.ifa_family == AF_INET ? ADDRESS_FAMILY_IPV4 : ADDRESS_FAMILY_IPV6;
    info.prefix_length = header.ifa_prefixlen;
    // With a preferred lifetime of 0, kernel flags of 0x80 are stored as 0xA0.
    info.flags = header.ifa_flags;
    // An address past its preferred lifetime is deprecated, whether or not the
    // kernel says so in the flags, so both forms are stored alike.
    if (preferred_lifetime_zero) info.flags |= kDeprecatedFlag;
    info.scope = header.ifa_scope;
    info.interface_index = static_cast<int32_t>(header.ifa_index);
    // The kernel also repeats known addresses, in a reload or when a lifetime is renewed; an entry
    // with equal details is left alone and counts as no change.
    auto it = address_map_.find(address);
    if (it == address_map_.end()) {
      address_map_.emplace(address, info);
      *address_changed = true;
    } else if (it->second != info) {
      it->second = info;
      *address_changed = true;
    }
  } else if (address_map_.erase(address) > 0) {
    *address_changed = true;
  }
}

// Keeps the set of online interface indexes, not their details, so the flag is set only when a
// link enters or leaves that set.
void AddressTrackerLinux::HandleLinkMessage(int type, const char* body, size_t length,
                                            bool* link_changed) {
  if (length < sizeof(ifinfomsg)) return;
  const ifinfomsg header = ReadRecord<ifinfomsg>(body);

  if (type == RTM_NEWLINK) {
    const size_t attributes_offset = NLMSG_ALIGN(sizeof(ifinfomsg));
    bool wireless = false;
    if (length > attributes_offset) {
      ForEachAttribute(body + attributes_offset, length - attributes_offset,
                       [&](unsigned short attribute_type, const char*, size_t) {
                         if (attribute_type == IFLA_WIRELESS) wireless = true;
                       });
    }
    // Wireless extension events repeat the link state without changing it.
    if (wireless && header.ifi_change == 0) {
      VLOG(2) << "Ignoring RTM_NEWLINK message";
      return;
    }
    // The link must be enabled, operational and have a carrier, so all three bits are required.
    // Flags of 0x1003, enabled but with no carrier, leave just 0x1 of the mask 0x10041 and count
    // as offline. Loopback can pass the mask and is excluded separately.
    constexpr unsigned kOnline = IFF_UP | IFF_RUNNING | IFF_LOWER_UP;
    const bool online =
        (header.ifi_flags & kOnline) == kOnline && !(header.ifi_flags & IFF_LOOPBACK);
    base::AutoLock hold(link_lock_);
    if (online) {
      // An insert that finds the index already present reports false, so repeated messages for an
      // online link are not changes.
      if (online_links_.insert(header.ifi_index).second) *link_changed = true;
    } else if (online_links_.erase(header.ifi_index) > 0) {
      *link_changed = true;
    }
  } else {
    base::AutoLock hold(link_lock_);
    if (online_links_.erase(header.ifi_index) > 0) *link_changed = true;
  }
}

void AddressTrackerLinux::OnFileCanReadWithoutBlocking(int fd) {
  bool address_changed = false;
  bool link_changed = false;
  ReadMessages(&address_changed, &link_changed);
  // Link changes alone notify nobody.
  if (!address_changed) return;
  {
    base::AutoLock hold(address_lock_);
    // Done before notifying, so an observer that asks for the local address or netmask in response
    // gets values computed from the new set.
    UpdateLocalAddressLocked();
  }
  observers_->Notify(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnFileCanReadWithoutBlocking"),
                     &Observer::OnAddressChanged);
}

AddressList AddressTrackerLinux::GetAddresses() {
  base::AutoLock hold(address_lock_);
  return AddressList(address_map_.begin(), address_map_.end());
}

IPAddress AddressTrackerLinux::GetLocalAddress() {
  base::AutoLock hold(address_lock_);
  // Empty stands both for not yet computed and for could not be determined, so a failed lookup is
  // tried again at the next call.
  if (local_address_.empty()) UpdateLocalAddressLocked();
  return local_address_;
}

IPAddress AddressTrackerLinux::GetNetmask() {
  base::AutoLock hold(address_lock_);
  // Recomputes the local address too, which keeps the pair matched.
  if (netmask_.empty()) UpdateLocalAddressLocked();
  return netmask_;
}

// The caller holds address_lock_, which covers the map read here and both results. The order
// matters: the netmask is looked up for the address just stored.
void AddressTrackerLinux::UpdateLocalAddressLocked() {
  local_address_ = GetLocalIPAddress();
  netmask_ = GetNetmaskForAddress(local_address_, address_map_);
}

// Called when the socket overran. Additions and updates are applied as the new dump is read;
// removals wait for FinishAddressResync.
void AddressTrackerLinux::StartAddressResync() {
  if (resync_pending_) {
    // The dump itself may have lost parts: it cannot tell what is gone.
    resync_overran_ = true;
    return;
  }
  resync_seen_.clear();
  resync_overran_ = false;
  // If the request cannot be sent, no reload is pending and later messages are handled as ordinary
  // changes.
  resync_pending_ = SendDumpRequest(RTM_GETADDR);
}

void AddressTrackerLinux::FinishAddressResync(bool* address_changed) {
  // Must be cleared before the restart below; otherwise StartAddressResync would merely note
  // another overrun and send nothing.
  resync_pending_ = false;
  if (resync_overran_) {
    // With parts of the dump possibly lost, erasing by it could remove live addresses, so nothing
    // is erased and a new dump decides.
    StartAddressResync();
    return;
  }
  base::AutoLock hold(address_lock_);
  // Removes what the dump did not list: with three addresses held and two seen, the third goes and
  // a change is reported. Erasing returns the next position, since the erased iterator is no
  // longer valid.
  for (auto it = address_map_.begin(); it != address_map_.end();) {
    if (resync_seen_.count(it->first)) {
      ++it;
      continue;
    }
    it = address_map_.erase(it);
    *address_changed = true;
  }
  resync_seen_.clear();
}

uint32_t AddressTrackerLinux::PortIdForTesting() const {
  // The port was left for the kernel to choose at bind, so it has to be asked for; 0 means there
  // is no open socket or the query failed.
  sockaddr_nl local = {};
  socklen_t length = sizeof(local);
  if (netlink_fd_ < 0 ||
      getsockname(netlink_fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return 0;
  }
  return local.nl_pid;
}

// The watch stops first, so the pump never polls a closed descriptor or one whose number has been
// reused. Calling this with no socket open is harmless.
void AddressTrackerLinux::CloseSocket() {
  watcher_.StopWatchingFileDescriptor();
  // On Linux an interrupted close has already released the descriptor, so it is not retried: a
  // second close could hit a descriptor another thread has just opened.
  if (netlink_fd_ >= 0 && IGNORE_EINTR(close(netlink_fd_)) < 0) {
    PLOG(ERROR) << "Could not close NETLINK socket.";
  }
  netlink_fd_ = -1;
}

}  // namespace net
}  // namespace vocari_client
