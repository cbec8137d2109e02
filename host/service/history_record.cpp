/*
 * Records a sent item in the sync store's clipboard history and saves the replica under the same
 * lock.
 */
#include "host/service/history_record.h"

#include <mutex>

#include "companion/sync/clip_history.h"
#include "companion/sync/find_url.h"
#include "core/identity/clock.h"
#include "core/log/log.h"

namespace velkrin::host {

void record_history_item(SyncStore& store, std::string_view text, const std::optional<std::string>& html,
                         std::string_view source_device, std::string_view from, std::string_view via) {
  namespace sync = companion::sync;
  // Done before the lock is taken, as it needs nothing from the store.
  const sync::ClipCapture capture = sync::find_url(text, html);
  std::lock_guard lock(store.mutex);
  auto recorded = sync::record_clip(store.replica, capture, source_device, from, via, identity::unix_now_ms());
  if (!recorded) {
    log::warn("clipboard history: item not recorded", {{"via", via}});
    return;
  }
  // A false result from record_clip skips the save, as does a store without a file.
  if (!*recorded || !store.file) return;
  if (auto saved = store.file->save(store.replica); !saved) {
    log::warn("clipboard history: store not saved", {{"error", saved.error()}});
  }
}

}  // namespace velkrin::host
