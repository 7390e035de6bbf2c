// AddressTracker over the kernel's routing netlink: keeps the device's addresses
// from address and link messages, caches the outbound address and its netmask,
// and tells observers when the address set changes (link changes alone notify
// nobody).
//
// Created once and shared by pointer. Init, message reading and change handling
// run on the I/O thread (the descriptor watch needs its I/O loop); the getters
// and the observer calls may come from any thread. Observers are notified on the
// sequence that added them. Failures to set up the netlink socket are logged and
// leave the tracker without updates. Messages from any sender but the kernel are
// ignored. When the socket overruns (a burst of changes the kernel could not
// queue), the tracker asks for a fresh dump of the addresses and replaces what it
// had with it, so no change lost in the burst leaves the map stale.
#ifndef INTERNAL_NET_BASE_ADDRESS_TRACKER_NETLINK_H_
#define INTERNAL_NET_BASE_ADDRESS_TRACKER_NETLINK_H_

#include <cstddef>
#include <set>

#include "base/memory/ref_counted.h"
#include "base/message_loop/message_pump_for_io.h"
#include "base/observer_list_threadsafe.h"
#include "base/synchronization/lock.h"
#include "internal/net/base/address_tracker.h"
#include "internal/net/base/address_util_posix.h"

namespace vocari_client {
namespace net {

class AddressTrackerLinux : public AddressTracker,
                            public base::MessagePumpForIO::FdWatcher {
 public:
  // Size of one receive; longer messages are cut by the kernel and skipped.
  static constexpr size_t kReadBufferSize = 4096;

  AddressTrackerLinux();
  AddressTrackerLinux(const AddressTrackerLinux&) = delete;
  AddressTrackerLinux& operator=(const AddressTrackerLinux&) = delete;
  // Closes the netlink socket and stops watching it.
  ~AddressTrackerLinux() override;

  // AddressTracker:
  void AddObserver(Observer* observer) override;
  void RemoveObserver(Observer* observer) override;
  void Init() override;
  AddressList GetAddresses() override;
  IPAddress GetLocalAddress() override;
  IPAddress GetNetmask() override;

  // base::MessagePumpForIO::FdWatcher:
  void OnFileCanReadWithoutBlocking(int fd) override;
  void OnFileCanWriteWithoutBlocking(int fd) override {}

  // Applies the netlink messages of one receive of |length| bytes. Every length
  // in the buffer is checked against what remains before use; what does not fit
  // is skipped. Returns false when a done or error message ends the buffer early.
  // Public so that tests can feed synthetic messages.
  bool HandleMessages(const char* buffer, size_t length, bool* address_changed,
                      bool* link_changed);

  // The kernel-chosen port id of the netlink socket, so that a test can send to
  // it as another process would; 0 without a socket.
  uint32_t PortIdForTesting() const;

 private:
  // Receives until nothing is left; the first receive waits. False after a
  // failed or shut-down socket.
  bool ReadMessages(bool* address_changed, bool* link_changed);
  bool SendDumpRequest(int type);
  void CloseSocket();
  void HandleAddressMessage(int type, const char* body, size_t length, bool* address_changed);
  void HandleLinkMessage(int type, const char* body, size_t length, bool* link_changed);
  // With |address_lock_| held.
  void UpdateLocalAddressLocked();
  // After an overrun: asks for a dump whose end drops every address it lacked.
  void StartAddressResync();
  // The dump has ended: what it did not name is gone.
  void FinishAddressResync(bool* address_changed);

  int netlink_fd_ = -1;
  base::MessagePumpForIO::FdWatchController watcher_;

  base::Lock address_lock_;
  AddressMap address_map_;      // Guarded by |address_lock_|.
  IPAddress local_address_;     // Guarded by |address_lock_|.
  IPAddress netmask_;           // Guarded by |address_lock_|.

  // I/O thread only: set while a resync dump runs; the addresses it has named.
  bool resync_pending_ = false;
  bool resync_overran_ = false;  // The socket overran again during the dump.
  std::set<IPAddress> resync_seen_;

  base::Lock link_lock_;
  std::set<int> online_links_;  // Guarded by |link_lock_|.

  const base::scoped_refptr<base::ObserverListThreadSafe<Observer>> observers_;
};

}  // namespace net
}  // namespace vocari_client

#endif  // INTERNAL_NET_BASE_ADDRESS_TRACKER_NETLINK_H_
