#pragma once
// The Host's feature parts that are still in their least form (open-on-PC
// settings, capture and print, the sync store, the browsing file hooks):
// each holds what start-up gives it and offers the few operations the rest
// of the host calls today; the built features have their own folders.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "companion/settings/sync_settings.h"
#include "companion/sync/records.h"
#include "companion/sync/replica_store.h"
#include "host/capture/capture_tool.h"
#include "host/edit/edit_manager.h"
#include "host/events/host_event.h"
#include "host/print/print_tool.h"
#include "host/service/host_config.h"
#include "host/stream/stream_hub.h"

namespace velkrin::host {

class WeakHostSlot;

// The edit-session manager (host/edit).
using EditManager = edit::EditManager;

// Least form of the open-on-PC manager.
struct OpenManager {
  std::shared_ptr<OpenerHook> opener;
  std::shared_ptr<WeakHostSlot> host;
  std::mutex mutex;
  bool open_links_auto = true;  // guarded by mutex; the shell's setting updates it
};

// Least form of the capture and print manager.
struct ToolsManager {
  std::filesystem::path captures_dir;
  std::filesystem::path print_spool_dir;
  std::shared_ptr<PrinterHook> printer;
  std::shared_ptr<WeakHostSlot> host;
  // The capture half: requests to the phones and the Captures folder.
  std::shared_ptr<capture::CaptureTool> capture;
  std::shared_ptr<print::PrintTool> print;  // the print tool; made at start-up
};

// Least form of the sync store: where its files live and what start-up
// read from them, and the replica the PC's sends are recorded into.
struct SyncStore {
  std::filesystem::path replica_path;   // sync/replica.json
  std::filesystem::path settings_path;  // sync/settings.json
  std::mutex mutex;
  companion::sync::Replica replica = companion::sync::fresh_replica();  // guarded by mutex once the Host is shared
  companion::SyncSettings settings;
  bool keep_existing = false;  // replica.json could not be read and stays in place
  // The writer of replica.json; null when the replica is kept in memory only
  // (no protection for the current user, or a host built by a test).
  std::shared_ptr<companion::sync::ReplicaFile> file;
};

// The two file-system hooks of PC browsing.
struct FileProviders {
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> file_size;
  std::function<std::optional<std::vector<std::uint8_t>>(const std::filesystem::path&, std::size_t max)> small_image;
};

}  // namespace velkrin::host
