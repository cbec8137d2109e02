#pragma once
// The clipboard history's regular prune: once when the hub is first there,
// then every kPrunePeriod, for as long as the process runs.
#include <chrono>
#include <functional>
#include <memory>

#include "host/sync/sync_hub.h"

namespace velkrin::host {

inline constexpr std::chrono::seconds kPrunePeriod{21'600};

// Waits for the given time; false when the schedule should end instead.
using PruneWait = std::function<bool(std::chrono::seconds)>;

// Prunes at once, then after every wait, on the calling thread (a thread of
// its own: a prune saves the store). Returns when wait gives false or the
// hub is gone; holds the hub only while it prunes.
void run_prune_schedule(const std::weak_ptr<SyncHub>& hub, const PruneWait& wait);

}  // namespace velkrin::host
