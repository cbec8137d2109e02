/*
 * Prunes and waits in turn; strong ends with the loop body, before wait is called.
 */
#include "host/sync/prune_schedule.h"

namespace velkrin::host {

void run_prune_schedule(const std::weak_ptr<SyncHub>& hub, const PruneWait& wait) {
  do {
    auto strong = hub.lock();
    if (!strong) return;
    strong->prune_clip_history();
  } while (wait(kPrunePeriod));
}

}  // namespace velkrin::host
