// Synchronizes this device's audio timestamp clock to the clock source: sends a
// delay request to the source's time-sync port every 1 to 5 s (more often while the
// estimate is poor), turns each fresh response into a measurement and keeps the
// estimate of the offset (local minus source).
//
// Owned by the common-clock I/O. Lives on the I/O thread, which runs the socket's
// callbacks and the request timer; GetEstimate may be called from any thread (the
// estimator is guarded by a mutex). Datagrams from any host other than the source,
// stale responses and malformed packets never touch the estimate (malformed ones,
// and responses whose times are impossible, with a WARNING line).
#ifndef INTERNAL_VOCARI_ACTION_COMMON_CLOCK_TIME_SYNC_REQUESTER_H_
#define INTERNAL_VOCARI_ACTION_COMMON_CLOCK_TIME_SYNC_REQUESTER_H_

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/timer/timer.h"
#include "internal/net/base/address_util_posix.h"
#include "internal/net/base/io_buffer.h"
#include "internal/vocari/action/common_clock/time_sync_estimator.h"

namespace vocari_client {

namespace net {
class UdpSocketWrapper;
}  // namespace net

class TimeSyncRequester {
 public:
  using Clock = base::RepeatingCallback<int64_t()>;
  // Gets the round-trip time of every accepted response, in µs.
  using ResponseCallback = base::RepeatingCallback<void(int64_t)>;

  static constexpr int kMinRequestIntervalMs = 1000;
  static constexpr int kMaxRequestIntervalMs = 5000;

  // Nothing is sent before Start.
  TimeSyncRequester(const net::IPEndpoint& source, Clock clock);
  TimeSyncRequester(const TimeSyncRequester&) = delete;
  TimeSyncRequester& operator=(const TimeSyncRequester&) = delete;
  virtual ~TimeSyncRequester();

  // Opens the socket (false, with "Failed to open UDP socket", when it cannot),
  // marks it DSCP 48, starts receiving and sends the first request at once.
  virtual bool Start();
  virtual void SetResponseCallback(ResponseCallback callback);
  // Any thread. False while there is no estimate.
  virtual bool GetEstimate(int64_t* offset, double* error);

  // The request interval for an estimate error in µs (none: the minimum).
  static int RequestIntervalMs(bool has_estimate, double error);

 protected:
  // For fakes: no socket, nothing sent.
  TimeSyncRequester();

 private:
  void SendDelayRequest();
  void OnReceive(base::scoped_refptr<net::IOBuffer> buffer, int length,
                 const net::IPEndpoint& sender);

  const net::IPEndpoint source_;
  const Clock clock_;
  base::scoped_refptr<net::IOBufferPool> pool_;
  std::unique_ptr<net::UdpSocketWrapper> socket_;
  std::mutex lock_;
  std::unique_ptr<TimeSyncEstimator> estimator_;
  ResponseCallback response_callback_;
  base::OneShotTimer timer_;
  int64_t last_receive_time_ = std::numeric_limits<int64_t>::min();
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTION_COMMON_CLOCK_TIME_SYNC_REQUESTER_H_
