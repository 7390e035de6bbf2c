/*
 * Forwards construction to the network layer's back-off entry, which does the computing; no state
 * of its own is added here.
 */
#include "internal/relayon/relayon_backoff_entry.h"

namespace vocari_client {
namespace relayon {

RelayonBackoffEntry::RelayonBackoffEntry(const Policy* policy) : net::BackoffEntry(policy) {}

RelayonBackoffEntry::RelayonBackoffEntry(const Policy* policy, const base::TickClock* clock)
    : net::BackoffEntry(policy, clock) {}

RelayonBackoffEntry::~RelayonBackoffEntry() = default;

}  // namespace relayon
}  // namespace vocari_client
