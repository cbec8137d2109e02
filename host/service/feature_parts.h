#pragma once
// The Host's feature parts in their least form: each holds what start-up
// gives it and offers the few operations the rest of the host calls today.
// The features themselves (streams, editing, open-on-PC, updates, capture and
// print, sync, photo backup, PC browsing) replace these as they are built;
// until then a part reports nothing and holds nothing live.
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
#include "host/edit/edit_manager.h"
#include "host/events/host_event.h"
#include "host/service/host_config.h"

namespace velkrin::host {

class WeakHostSlot;

// The shell's receiver of stream events (and, later, media frames).
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual void stream_event(const events::StreamEvent& event) = 0;
};

// The virtual camera's receiver of camera frames.
class VcamSink {
 public:
  virtual ~VcamSink() = default;
};

struct LiveStream {
  std::string stream_id;  // hex of the 16-byte id
  std::string kind;       // "mirror" or "camera"
  std::string owner;      // the phone's device id text
};

// Least form of the media stream hub: no stream is ever live yet. Any thread;
// the slots and the table sit behind mutex_.
class StreamHub {
 public:
  StreamHub(std::uint16_t session_port, HostEventSink events)
      : session_port_(session_port), events_(std::move(events)) {}

  void set_stream_sink(std::shared_ptr<StreamSink> sink);
  void set_vcam_sink(std::shared_ptr<VcamSink> sink);
  // To the installed stream sink, under the hub's lock; before the shell
  // installs one, as a "stream" host event.
  void emit_stream_event(const events::StreamEvent& event);
  std::vector<LiveStream> live_streams() const;
  // Ends a stream on the PC's initiative; an unknown id does nothing.
  void stop_stream(std::string_view stream_id);
  // Ends a stream with a reason the phone is told; an unknown id does
  // nothing.
  void end_stream(std::string_view stream_id, std::string_view reason);
  // Empties the stream table (quitting): whatever is left is dropped.
  void reset();
  std::uint16_t session_port() const { return session_port_; }

 private:
  const std::uint16_t session_port_;
  const HostEventSink events_;
  mutable std::mutex mutex_;
  std::shared_ptr<StreamSink> stream_sink_;     // guarded by mutex_
  std::shared_ptr<VcamSink> vcam_sink_;         // guarded by mutex_
  std::map<std::string, LiveStream> streams_;  // guarded by mutex_
};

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
