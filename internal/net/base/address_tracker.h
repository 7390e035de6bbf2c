// The device's own addresses, as seen by features that talk to peers on the local
// network: the current address set, the address used for outbound traffic and its
// netmask, and a signal when the set changes. Interfaces only: the netlink
// implementation lives in the net_address_tracker target, so users of this
// header need no socket code.
//
// A tracker is created once and shared by pointer; it outlives its users.
// Init runs on the I/O thread; the getters may be called from any thread;
// observers are notified on the sequence from which they were added.
#ifndef INTERNAL_NET_BASE_ADDRESS_TRACKER_H_
#define INTERNAL_NET_BASE_ADDRESS_TRACKER_H_

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "internal/net/base/address_util_posix.h"

namespace vocari_client {
namespace net {

// What the kernel reports about one address.
struct AddressInfo {
  int32_t family = 0;  // AddressFamily: 1 IPv4, 2 IPv6, 0 otherwise.
  int32_t prefix_length = 0;
  // The kernel's address flags; the deprecated flag (0x20) is also set when the
  // address's preferred lifetime is 0.
  int32_t flags = 0;
  int32_t scope = 0;
  int32_t interface_index = 0;

  bool operator==(const AddressInfo& other) const {
    return family == other.family && prefix_length == other.prefix_length &&
           flags == other.flags && scope == other.scope &&
           interface_index == other.interface_index;
  }
  bool operator!=(const AddressInfo& other) const { return !(*this == other); }
};

// One entry per address, in address order.
using AddressMap = std::map<IPAddress, AddressInfo>;
using AddressList = std::vector<std::pair<IPAddress, AddressInfo>>;

class AddressTracker {
 public:
  class Observer {
   public:
    // The address set changed. Runs on the sequence that added the observer.
    virtual void OnAddressChanged() = 0;

   protected:
    virtual ~Observer() = default;
  };

  // Registers |observer| with the calling sequence's task runner; ignored on a
  // thread without one. Observers are borrowed and removed before they die.
  virtual void AddObserver(Observer* observer) = 0;
  // Unregisters |observer|; a notification already posted to it is dropped.
  virtual void RemoveObserver(Observer* observer) = 0;

  virtual ~AddressTracker() = default;

  // Loads the current addresses and starts watching for changes. On the I/O
  // thread; does nothing the second time.
  virtual void Init() = 0;
  // A copy of the address set, in address order.
  virtual AddressList GetAddresses() = 0;
  // The source address of outbound traffic; empty when it cannot be determined.
  virtual IPAddress GetLocalAddress() = 0;
  // The netmask of the local address; empty when it cannot be determined.
  virtual IPAddress GetNetmask() = 0;
};

}  // namespace net
}  // namespace vocari_client

#endif  // INTERNAL_NET_BASE_ADDRESS_TRACKER_H_
