// Advertises the device on the local network so that a setup application can find
// it: one DNS-SD service ("OVDevice", "_ovsetup._udp", port 22) whose TXT record
// carries the device's identity and its number of signed-in users. It registers
// while the connection status is CONNECTED, keeps the TXT record current when the
// user count changes, retries recoverable failures of the platform's responder with
// back-off, and withdraws the service when it is destroyed.
//
// Created by the manager once the first home-device registration attempt is done,
// owned by the manager. The network provider's responder, the auth provider and the
// registry are borrowed and must outlive it. Lives on the manager thread: it is
// built there, the connection-status checker calls it there, SetUserCount is called
// there, and the responder's results (which may arrive on any thread) are posted
// there through a weak pointer, so results that arrive after destruction are
// dropped.
//
// Failures are the responder's: each result is logged and leads to a retry, to the
// DISABLED state (no further attempt) or back to REGISTERED, as the result says.
#ifndef INTERNAL_VOCARI_SETUP_SETUP_MDNS_CONTROLLER_SETUP_MDNS_CONTROLLER_H_
#define INTERNAL_VOCARI_SETUP_SETUP_MDNS_CONTROLLER_SETUP_MDNS_CONTROLLER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "contrib/platform/mdns_responder.h"
#include "internal/net/base/backoff_entry.h"
#include "internal/net/status/connection_status_checker.h"
#include "internal/vocari/config/device_info.h"

namespace base {
class SequencedTaskRunner;
class TickClock;
}  // namespace base

namespace vocari {
class AuthProvider;
class NetworkProvider;
}  // namespace vocari

namespace vocari_client {

class LibvocariRuntime;

class SetupMdnsController : public net::ConnectionStatusChecker::Observer {
 public:
  enum State : int {
    UNREGISTERED = 0,
    REGISTERING = 1,
    REGISTERED = 2,
    UPDATING = 3,
    DISABLED = 4,
  };

  static constexpr char kServiceType[] = "_ovsetup._udp";
  static constexpr char kInstanceName[] = "OVDevice";
  static constexpr uint16_t kPort = 22;
  // The longest TXT entry (key, "=" and value) the record format can carry.
  static constexpr size_t kMaxTxtEntryLength = 255;
  static const net::BackoffEntry::Policy kBackoffPolicy;

  // The state's name; "INVALID" for any other value.
  static const char* StateToString(int state);

  // Appends "key=value" to |txt_record| in DNS-SD form (one length byte, then the
  // entry). An empty value is skipped with a WARNING, an entry longer than 255
  // bytes with an ERROR; the record is then left as it was.
  static void AppendTxtEntry(const std::string& key, const std::string& value,
                             std::string* txt_record);

  // Takes the responder from |network_provider|, registers with the registry's
  // connection-status checker and tries to add the service at once. The back-off
  // reads |tick_clock| (the system's monotonic clock when null); its retries are
  // delayed tasks on |task_runner|.
  SetupMdnsController(vocari::NetworkProvider* network_provider,
                      vocari::AuthProvider* auth_provider, LibvocariRuntime* runtime,
                      const std::string& library_id, const DeviceInfo& device_info,
                      int user_count,
                      base::scoped_refptr<base::SequencedTaskRunner> task_runner,
                      const base::TickClock* tick_clock = nullptr);
  SetupMdnsController(const SetupMdnsController&) = delete;
  SetupMdnsController& operator=(const SetupMdnsController&) = delete;
  // Withdraws the service unless it was never added (UNREGISTERED) or gave up
  // (DISABLED), and leaves the checker's observers.
  ~SetupMdnsController() override;

  // net::ConnectionStatusChecker::Observer. The statuses are not used: the current
  // one is read from the registry.
  void OnConnectionStatusChanged(net::ConnectionStatus old_status,
                                 net::ConnectionStatus new_status) override;

  // The manager's current number of signed-in users; a change updates the record.
  virtual void SetUserCount(int user_count);

  State state() const { return state_; }
  int64_t txt_record_version() const { return txt_record_version_; }

 protected:
  // For test fakes: no responder, no registry, nothing started; the destructor does
  // nothing.
  SetupMdnsController();

 private:
  std::string BuildTxtRecord() const;
  void TryAddService();
  void UpdateTxtRecordIfNeeded(int64_t txt_record_version_in);
  struct ResultContext;
  // A result callback for the responder that carries |txt_record_version|; it may
  // run on any thread and posts the result here (OnResultReceived).
  vocari::MdnsResultCallback MakeResultCallback(int64_t txt_record_version);
  static void OnResultReceived(void* context, int32_t status, const std::string& message);
  void HandleResult(int32_t status, const std::string& message, int64_t txt_record_version);
  void HandleAddServiceResult(int32_t status, const std::string& message,
                              int64_t txt_record_version);
  void HandleUpdateTxtRecordResult(int32_t status, const std::string& message,
                                   int64_t txt_record_version);

  vocari::MdnsResponder* const mdns_responder_ = nullptr;
  vocari::AuthProvider* const auth_provider_ = nullptr;
  LibvocariRuntime* const runtime_ = nullptr;
  const std::string library_id_;
  const DeviceInfo device_info_;
  uint32_t user_count_ = 0;
  int64_t txt_record_version_ = 0;
  net::BackoffEntry backoff_;
  State state_ = UNREGISTERED;
  const base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  base::WeakPtrFactory<SetupMdnsController> weak_factory_{this};  // Last member.
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_SETUP_SETUP_MDNS_CONTROLLER_SETUP_MDNS_CONTROLLER_H_
