// Retry spacing of the push library: HTTP retries and Kestrel reconnects. The
// computation is the network layer's back-off entry; this class only exposes the
// release-time calculation and lets an owner substitute the clock by overriding
// GetTimeTicksNow. Not thread-safe: used on the push client's thread.
#ifndef INTERNAL_RELAYON_RELAYON_BACKOFF_ENTRY_H_
#define INTERNAL_RELAYON_RELAYON_BACKOFF_ENTRY_H_

#include "internal/net/base/backoff_entry.h"

namespace vocari_client {
namespace relayon {

class RelayonBackoffEntry : public net::BackoffEntry {
 public:
  using Policy = net::BackoffEntry::Policy;

  // |policy| is not owned and must outlive the entry.
  explicit RelayonBackoffEntry(const Policy* policy);
  // Reads the time from |clock| when it is not null; it must outlive the entry.
  RelayonBackoffEntry(const Policy* policy, const base::TickClock* clock);
  ~RelayonBackoffEntry() override;

  using net::BackoffEntry::CalculateReleaseTime;
};

}  // namespace relayon
}  // namespace vocari_client

#endif  // INTERNAL_RELAYON_RELAYON_BACKOFF_ENTRY_H_
