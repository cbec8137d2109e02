#pragma once
// The capture tool: the PC asks a connected phone for a photo or a document
// scan, follows the phone's progress, and stores the file the phone sends in
// the Captures folder. Every change of a capture is handed to the emitter
// (the host raises it as the capture event); the Windows side then pastes or
// reveals the stored file.
//
// Threads: one dialog thread per capture (capture_dialog), the session
// reader (on_capture_message), the receive worker (file_arrived,
// file_failed) and the user interface (create_capture, cancel,
// capture_list). The table lock and the waiting-requests lock are never
// held together, and neither is held while the session lister, a send or
// the emitter runs.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/families/capture.h"
#include "core/features/session_entry.h"
#include "core/session/session_handle.h"
#include "host/events/host_event.h"
#include "host/tools/waiting_requests.h"

namespace velkrin::host::capture {

using Clock = std::chrono::steady_clock;

// One phone's session as the capture tool uses it.
class CaptureLink {
 public:
  virtual ~CaptureLink() = default;
  virtual std::uint32_t peer_caps() const = 0;
  // Sends one capture-family record; 100 when the phone lacks the capture
  // capability, else the session's send result.
  virtual std::expected<void, wire::ProtocolError> send(const families::CaptureMsg& msg) = 0;
  // Why a file the phone sent on this session failed, when it was recorded.
  virtual std::optional<features::SessionEntry> file_failure(const wire::FileId& file_id) const = 0;
};

// The link over a live session; the session is kept alive by the link.
std::shared_ptr<CaptureLink> session_capture_link(std::shared_ptr<session::SessionHandle> session);

// One live session: the phone's device id text, its name and its link.
struct PeerSession {
  std::string peer_id;
  std::string peer_name;
  std::shared_ptr<CaptureLink> link;
};

// A snapshot of the live sessions, in the live-session table's order.
using SessionLister = std::function<std::vector<PeerSession>()>;
// Raises the capture event for a changed record; any thread, no tool lock held.
using CaptureEmitter = std::function<void(const events::Capture&)>;

// Time as the dialog sees it; tests inject their own.
class CaptureClock {
 public:
  virtual ~CaptureClock() = default;
  virtual Clock::time_point now() = 0;
  virtual void sleep_for(Clock::duration d) = 0;
};
std::shared_ptr<CaptureClock> steady_capture_clock();

// False for exactly "shown", "asking", "sending", "receiving" and
// "waiting_phone"; true for every other text.
bool capture_state_is_final(std::string_view state);

inline constexpr std::size_t kCapturesKept = 20;
inline constexpr std::chrono::seconds kWaitForPhone{60};
inline constexpr std::chrono::seconds kAskingSilence{10};
inline constexpr std::chrono::seconds kStepSilence{900};

// Request formats as the entry keeps them.
inline constexpr std::uint8_t kFormatJpeg = 0;
inline constexpr std::uint8_t kFormatHeic = 1;
inline constexpr std::uint8_t kFormatPdf = 2;

struct CaptureToolConfig {
  std::filesystem::path captures_dir;
  CaptureEmitter emitter;
  SessionLister sessions;
  std::shared_ptr<CaptureClock> clock;  // null: the steady clock
  std::uint64_t process_id = 0;         // the upper half of every request id
  // The files the tools wait for, shared with the print tool; null: a table
  // of the capture tool's own.
  std::shared_ptr<tools::WaitingRequests> waiting;
};

class CaptureTool {
 public:
  explicit CaptureTool(CaptureToolConfig config);

  const std::filesystem::path& captures_dir() const { return config_.captures_dir; }

  // A new capture in state "asking" (format pdf for a scan; heic or jpeg for
  // a photo as original_photos says). Then, above 20 captures, finished ones
  // are dropped from the oldest on, with the files they still wait for;
  // captures in progress are kept. Returns its id (1, 2, ...).
  std::uint64_t create_capture(bool is_scan, bool original_photos);

  // The body of one capture's thread: finds a capable phone (waiting up to
  // 60 s for one), sends the request and watches the capture until it is
  // final, the phone leaves or falls silent.
  void capture_dialog(std::uint64_t id);

  // A capture-family record from the phone peer_id; never fails.
  void on_capture_message(std::string_view peer_id, const families::CaptureMsg& msg);

  std::optional<std::uint64_t> find_capture_by_request(std::string_view peer_id, std::uint64_t req_id) const;
  // Every record, highest id first.
  std::vector<events::Capture> capture_list() const;
  std::optional<events::Capture> capture(std::uint64_t id) const;
  std::uint64_t request_id(std::uint64_t id) const;

  // The table of files the tools wait for (never null).
  const std::shared_ptr<tools::WaitingRequests>& waiting() const { return config_.waiting; }

  // The file a capture waited for, taken from the waiting requests by the
  // receive worker: moved into the Captures folder under a free name and the
  // capture marked done ("failed" with the reason when it cannot be saved).
  // A capture that has finished meanwhile, or is gone, gets no file: the
  // received file is deleted.
  void file_arrived(std::uint64_t capture_id, const std::filesystem::path& received);
  // The transfer of the file a capture waited for failed; reason is the
  // session's recorded reason word or the error code's name.
  void file_failed(std::uint64_t capture_id, const std::string& reason);

  // Cancels a capture in progress (a cancel record goes to its phone when it
  // has one); false when it is missing or already final.
  bool cancel(std::uint64_t id);

 private:
  struct Entry {
    events::Capture record;
    Clock::time_point updated;
    std::uint64_t req_id = 0;
    std::shared_ptr<CaptureLink> link;
    std::string link_peer;
    std::uint8_t format = kFormatJpeg;
  };
  struct Look {
    std::string state;
    Clock::duration since{};
  };

  // Applies change to a capture that exists and is not final; publishes the
  // record when it changed. Returns whether the entry was there and not final.
  bool update(std::uint64_t id, const std::function<void(Entry&)>& change);
  void publish(const events::Capture& record);
  bool wait_for_phone(std::uint64_t id, PeerSession& chosen);
  void ask_and_watch(std::uint64_t id, const PeerSession& chosen);
  std::optional<Look> look(std::uint64_t id);

  const CaptureToolConfig config_;
  std::atomic<std::uint64_t> next_id_{1};
  mutable std::mutex table_mutex_;
  std::map<std::uint64_t, Entry> table_;  // guarded by table_mutex_
};

}  // namespace velkrin::host::capture
