/*
 * Measures how far the local clock is from the source's with pairs of requests and responses.
 * Start opens the socket and sends the first request; SendDelayRequest then rearms itself through
 * the timer, at a pace set by the error of the current estimate. OnReceive checks a response,
 * works out the offset and half the round trip, and feeds them to the estimator, whose result
 * GetEstimate reads. lock_ covers the use of the estimator; the timer, the socket and
 * last_receive_time_ are used without it.
 */
#include "internal/vocari/action/common_clock/time_sync_requester.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "internal/net/base/net_errors_posix.h"
#include "internal/net/socket/udp_socket_wrapper.h"
#include "internal/vocari/action/common_clock/time_sync_packet.h"

namespace vocari_client {

TimeSyncRequester::TimeSyncRequester(const net::IPEndpoint& source, Clock clock)
    : source_(source),
      clock_(std::move(clock)),
      pool_(base::MakeRefCounted<net::IOBufferPool>(static_cast<int>(kTimeSyncPacketSize))),
      socket_(std::make_unique<net::UdpSocketWrapper>(pool_)),
      estimator_(std::make_unique<TimeSyncEstimator>(clock_)) {}

// Leaves socket_, pool_ and estimator_ null, so a fake must override Start, which uses them
// unchecked.
TimeSyncRequester::TimeSyncRequester() : source_(), clock_() {}

TimeSyncRequester::~TimeSyncRequester() {
  // The timer stops first because its task holds an unretained pointer to this object.
  timer_.Stop();
  response_callback_.Reset();
  {
    std::lock_guard<std::mutex> hold(lock_);
    estimator_.reset();
  }
  socket_.reset();
}

bool TimeSyncRequester::Start() {
  if (socket_->Open(source_.GetFamily()) != net::OK) {
    LOG(ERROR) << "Failed to open UDP socket";
    return false;
  }
  if (socket_->SetDscp(kTimeSyncDscp) != net::OK)
    LOG(WARNING) << "Failed to set DSCP";
  last_receive_time_ = std::numeric_limits<int64_t>::min();
  socket_->StartReceiving(
      base::BindRepeating(&TimeSyncRequester::OnReceive, base::Unretained(this)),
      base::OnceCallback<void(int)>());
  SendDelayRequest();
  return true;
}

void TimeSyncRequester::SetResponseCallback(ResponseCallback callback) {
  response_callback_ = std::move(callback);
}

bool TimeSyncRequester::GetEstimate(int64_t* offset, double* error) {
  std::lock_guard<std::mutex> hold(lock_);
  return estimator_ && estimator_->GetEstimate(offset, error);
}

// static
int TimeSyncRequester::RequestIntervalMs(bool has_estimate, double error) {
  // Written as !(error > 0) so that NaN is treated like zero and below: 5000 ms with an estimate,
  // 1000 ms without.
  if (!has_estimate || !(error > 0))
    return has_estimate ? kMaxRequestIntervalMs : kMinRequestIntervalMs;
  // An error of 200 µs gives 2500 ms; 50 µs gives 10000, cut to 5000; 1000 µs gives 500, raised to
  // 1000.
  const double interval = 5000.0 * 100.0 / error;
  return static_cast<int>(std::min<double>(
      kMaxRequestIntervalMs, std::max<double>(kMinRequestIntervalMs, std::trunc(interval))));
}

void TimeSyncRequester::SendDelayRequest() {
  TimeSyncPacket request;
  request.type = TimeSyncPacket::kDelayRequest;
  request.request_time = clock_.Run();
  base::scoped_refptr<net::IOBuffer> buffer = pool_->Get();
  if (buffer && request.Write(buffer->data(), kTimeSyncPacketSize))
    socket_->SendTo(buffer, static_cast<int>(kTimeSyncPacketSize), source_);

  int64_t offset = 0;
  double error = 0;
  bool has_estimate = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    has_estimate = estimator_->GetEstimate(&offset, &error);
  }
  timer_.Start(FROM_HERE_WITH_EXPLICIT_FUNCTION("SendDelayRequest"),
               base::Milliseconds(RequestIntervalMs(has_estimate, error)),
               base::BindOnce(&TimeSyncRequester::SendDelayRequest, base::Unretained(this)));
}

void TimeSyncRequester::OnReceive(base::scoped_refptr<net::IOBuffer> buffer, int length,
                                  const net::IPEndpoint& sender) {
  if (!(sender.address() == source_.address()))
    return;
  TimeSyncPacket response;
  if (!response.Read(buffer->data(), static_cast<size_t>(std::max(length, 0)))) {
    LOG(WARNING) << "Invalid time sync packet";
    return;
  }
  if (response.type != TimeSyncPacket::kDelayResponse) {
    LOG(WARNING) << "Unhandled time sync packet";
    return;
  }
  const int64_t t1 = response.request_time;
  // Answers a request sent before the last accepted response arrived.
  if (t1 < last_receive_time_)
    return;
  const int64_t t3 = clock_.Run();
  const int64_t t2 = response.response_time;
  // The peer's times are outside input: a round trip below zero (no request of ours
  // gives one) or arithmetic that would overflow is refused.
  int64_t round_trip = 0;
  int64_t sum = 0;
  int64_t twice_t2 = 0;
  int64_t difference = 0;
  // With t1 = 1000, t2 = 700 and t3 = 1400 the round trip is 400, the difference 2400 - 1400 =
  // 1000 and the offset 500: the local midpoint 1200 minus 700.
  if (__builtin_sub_overflow(t3, t1, &round_trip) || round_trip < 0 ||
      __builtin_add_overflow(t1, t3, &sum) || __builtin_mul_overflow(t2, 2, &twice_t2) ||
      __builtin_sub_overflow(sum, twice_t2, &difference)) {
    LOG(WARNING) << "Invalid time sync packet";
    return;
  }
  const int64_t half = round_trip / 2;
  const int64_t offset = difference / 2;
  // Only the overflow result matters: offset plus half and offset minus half must both fit in 64
  // bits.
  int64_t bound = 0;
  if (__builtin_add_overflow(offset, half, &bound) || __builtin_sub_overflow(offset, half, &bound)) {
    LOG(WARNING) << "Invalid time sync packet";
    return;
  }
  // Moved on only after the checks, so a refused packet cannot make later responses look stale.
  last_receive_time_ = t3;
  {
    // The lock is released before the callback runs, so the callback may call GetEstimate; the
    // mutex is not recursive.
    std::lock_guard<std::mutex> hold(lock_);
    estimator_->AddMeasurement(offset, half, t3);
  }
  if (response_callback_)
    response_callback_.Run(round_trip);
}

}  // namespace vocari_client
