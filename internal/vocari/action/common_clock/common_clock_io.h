// The network side of the common clock: asks the cloud for a clock source (with this
// device's host fragment) when the device is connected, has user tokens and a
// working audio timestamp clock; answers time-sync requests of other devices; runs a
// time-sync requester against the source once the cloud has named another device;
// and converts local times to common time.
//
// Owned by the common-clock module, which deletes it on the I/O thread. Lives on the
// I/O thread: observer notifications, the watchdog and the posted work run there.
// SetClockSource, ConvertToCommonTime and OnNewAuthTokens may be called from any
// thread. The mutex guarding is-source and the requester is always taken before the
// requester's own.
#ifndef INTERNAL_VOCARI_ACTION_COMMON_CLOCK_COMMON_CLOCK_IO_H_
#define INTERNAL_VOCARI_ACTION_COMMON_CLOCK_COMMON_CLOCK_IO_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/single_thread_task_runner.h"
#include "base/timer/timer.h"
#include "internal/net/base/address_tracker.h"
#include "internal/net/base/address_util_posix.h"
#include "internal/net/status/connection_status_checker.h"
#include "shared/auth/auth_types.h"

namespace vocari_client {

class TimeSyncRequester;
class TimeSyncResponder;

class CommonClockIo : public net::ConnectionStatusChecker::Observer,
                      public net::AddressTracker::Observer {
 public:
  using Clock = base::RepeatingCallback<int64_t()>;
  // Gets the host fragment and the reason: 1 for a new connection, address or
  // tokens, 2 after the watchdog expired.
  using RequestSourceCallback = base::RepeatingCallback<void(const net::IPAddress&, int)>;

  // Makes the time-sync objects; tests substitute fakes.
  class Factory {
   public:
    virtual ~Factory() = default;
    virtual std::unique_ptr<TimeSyncRequester> CreateRequester(const net::IPEndpoint& source,
                                                               Clock clock);
    virtual std::unique_ptr<TimeSyncResponder> CreateResponder(const net::IPEndpoint& local,
                                                               Clock clock);
  };

  static constexpr int kReasonNewConnection = 1;
  static constexpr int kReasonWatchdog = 2;
  static constexpr base::TimeDelta kWatchdogDelay = base::Seconds(30);

  // |checker| and |tracker| are borrowed and must outlive the object; a null
  // |factory| makes the real requester and responder. Initialisation is posted to
  // |io_task_runner| ("CommonClockIo").
  CommonClockIo(net::ConnectionStatusChecker* checker,
                net::AddressTracker* tracker,
                Clock clock,
                base::scoped_refptr<base::SingleThreadTaskRunner> io_task_runner,
                RequestSourceCallback request_source_callback,
                std::unique_ptr<Factory> factory = nullptr);
  CommonClockIo(const CommonClockIo&) = delete;
  CommonClockIo& operator=(const CommonClockIo&) = delete;
  // On the I/O thread.
  ~CommonClockIo() override;

  // net::ConnectionStatusChecker::Observer:
  void OnConnectionStatusChanged(net::ConnectionStatus old_status,
                                 net::ConnectionStatus new_status) override;
  // net::AddressTracker::Observer:
  void OnAddressChanged() override;

  // Any thread: the cloud named the source by its host fragment (empty: none).
  void SetClockSource(const net::IPAddress& fragment);
  // Any thread: |local| in common time, with the error bound; false while no source
  // or no estimate is known.
  bool ConvertToCommonTime(int64_t local, int64_t* common, int64_t* error);
  // Any thread.
  void OnNewAuthTokens(const std::vector<vocari::AuthToken>& tokens);

  bool watchdog_running() const { return watchdog_.IsRunning(); }

 private:
  void Initialize();
  void RecomputeHostFragment();
  void RequestClockSource(int reason);
  void SetClockSourceOnIoThread(const net::IPAddress& fragment);
  void OnWatchdogExpired();
  void OnTimeSyncResponse(int64_t round_trip);
  void StartWatchdog(const char* posted_from);

  net::ConnectionStatusChecker* const checker_;
  net::AddressTracker* const tracker_;
  const Clock clock_;
  const base::scoped_refptr<base::SingleThreadTaskRunner> io_task_runner_;
  const RequestSourceCallback request_source_callback_;
  const std::unique_ptr<Factory> factory_;
  net::ConnectionStatus last_status_ = net::ConnectionStatus::UNKNOWN;
  net::IPAddress local_address_;
  net::IPAddress host_fragment_;
  bool source_requested_ = false;
  bool have_auth_tokens_ = false;
  bool initialized_ = false;
  std::unique_ptr<TimeSyncResponder> responder_;
  std::mutex lock_;
  std::unique_ptr<TimeSyncRequester> requester_;
  bool is_source_ = false;
  base::OneShotTimer watchdog_;
  base::WeakPtrFactory<CommonClockIo> weak_factory_{this};
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTION_COMMON_CLOCK_COMMON_CLOCK_IO_H_
