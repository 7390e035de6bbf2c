// Announces the device on the local network with DNS-SD service records. The
// operations return at once; the work and the single-shot result callback happen
// later on the responder's own thread. A registration is known by its service
// instance id: instance name + "." + service type.
//
// Owned by the network provider that hands it out; operations may be called from any
// thread.
#ifndef CONTRIB_PLATFORM_MDNS_RESPONDER_H_
#define CONTRIB_PLATFORM_MDNS_RESPONDER_H_

#include <cstdint>
#include <string>

#include "contrib/platform/portable_callback.h"

namespace vocari {

// Result statuses of `MdnsResultCallback`.
enum MdnsResultStatus : int32_t {
  kMdnsFailedForGood = 0,
  kMdnsFailedRetry = 1,  // May succeed when retried.
  kMdnsSucceeded = 2,    // The message is empty.
};

// Single-shot: (status, message).
using MdnsResultCallback = PortableCallback<int32_t, const std::string&>;

class MdnsResponder {
 public:
  // |port| in host byte order; |txt_record| already in DNS TXT record form.
  virtual void AddService(const std::string& service_type, const std::string& instance_name,
                          uint16_t port, const std::string& txt_record,
                          MdnsResultCallback done) = 0;
  virtual void RemoveService(const std::string& service_type,
                             const std::string& instance_name) = 0;
  virtual void UpdateTxtRecord(const std::string& service_type,
                               const std::string& instance_name, const std::string& txt_record,
                               MdnsResultCallback done) = 0;
  virtual ~MdnsResponder() = default;
};

}  // namespace vocari

#endif  // CONTRIB_PLATFORM_MDNS_RESPONDER_H_
