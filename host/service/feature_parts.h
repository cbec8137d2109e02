#pragma once
// The Host's feature parts that are still in their least form (open-on-PC
// settings, capture and print, the browsing file hooks):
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

#include "host/capture/capture_tool.h"
#include "host/edit/edit_manager.h"
#include "host/events/host_event.h"
#include "host/print/print_tool.h"
#include "host/service/host_config.h"
#include "host/stream/stream_hub.h"
#include "host/sync/sync_hub.h"
#include "host/tools/waiting_requests.h"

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
  // The files both tools wait for, one table shared by them.
  std::shared_ptr<tools::WaitingRequests> waiting = std::make_shared<tools::WaitingRequests>();
};

// The sync store is the sync hub (host/sync).
using SyncStore = SyncHub;

// The two file-system hooks of PC browsing.
struct FileProviders {
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> file_size;
  std::function<std::optional<std::vector<std::uint8_t>>(const std::filesystem::path&, std::size_t max)> small_image;
};

}  // namespace velkrin::host
