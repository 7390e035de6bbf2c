// The clock source's side of the shared clock.
#ifndef INTERNAL_VOCARI_ACTION_COMMON_CLOCK_TIME_SYNC_RESPONDER_H_
#define INTERNAL_VOCARI_ACTION_COMMON_CLOCK_TIME_SYNC_RESPONDER_H_

#include <cstdint>
#include <memory>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "internal/net/base/address_util_posix.h"
#include "internal/net/base/io_buffer.h"

namespace vocari_client {

namespace net {
class UdpSocketWrapper;
}  // namespace net

// Answers every delay request on the time-sync port with the local clock. Lives on
// the I/O thread; owned by the common-clock I/O.
class TimeSyncResponder {
 public:
  using Clock = base::RepeatingCallback<int64_t()>;

  TimeSyncResponder(const net::IPEndpoint& local, Clock clock);
  TimeSyncResponder(const TimeSyncResponder&) = delete;
  TimeSyncResponder& operator=(const TimeSyncResponder&) = delete;
  virtual ~TimeSyncResponder();

  // Binds (false when it cannot), marks DSCP 48, starts receiving.
  virtual bool Start();

 protected:
  // For fakes.
  TimeSyncResponder();

 private:
  void OnReceive(base::scoped_refptr<net::IOBuffer> buffer, int length,
                 const net::IPEndpoint& sender);

  const net::IPEndpoint local_;
  const Clock clock_;
  base::scoped_refptr<net::IOBufferPool> pool_;
  std::unique_ptr<net::UdpSocketWrapper> socket_;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTION_COMMON_CLOCK_TIME_SYNC_RESPONDER_H_
