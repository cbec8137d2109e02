#pragma once
// The clipboard history entry of an item the PC sent: recorded into the sync
// store's replica (the same content again refreshes its entry) and saved.
// Until the sync session runs, the new operations reach the phones with the
// next sync rather than at once.
#include <optional>
#include <string>
#include <string_view>

#include "host/service/feature_parts.h"

namespace velkrin::host {

// Records text (a link as a link) with its HTML under the source device's
// name, from and via, at the current time, and saves the replica when the
// store has a file. Failures are logged, never returned. Takes the store's
// lock for the record and the save; any thread.
void record_history_item(SyncStore& store, std::string_view text, const std::optional<std::string>& html,
                         std::string_view source_device, std::string_view from, std::string_view via);

}  // namespace velkrin::host
