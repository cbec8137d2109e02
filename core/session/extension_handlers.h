#pragma once
// The host's handlers of the extension families, as a session's handle keeps
// them (one HandlerSlot each), and the per-session admission state of the
// families that limit their requests (browsing, clipboard pulls).
//
// Every handler is called on the session's reader thread with no lock held,
// one frame at a time; one that does long work hands it to a thread of its own.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/families/backup.h"
#include "core/families/browse.h"
#include "core/families/capture.h"
#include "core/families/clip.h"
#include "core/families/edit.h"
#include "core/families/open.h"
#include "core/families/print.h"
#include "core/families/remote.h"
#include "core/families/update.h"
#include "core/stream/stream_control.h"

namespace velkrin::session {

class SessionHandle;
using SessionRef = std::shared_ptr<SessionHandle>;

// The phone a remote-control message came from, and whether it may steer.
struct RemotePeer {
  std::string device_id;
  std::string peer_name;
  bool allowed = false;
};

// One browse request as the host receives it.
struct BrowsePeerMessage {
  std::string device_id;
  std::string peer_name;
  families::BrowseMessage message;
};

// One admitted clipboard pull.
struct ClipPullRequest {
  std::string peer_id;  // the phone's device id text
  std::string peer_name;
  std::uint64_t req_id = 0;
};

using RemoteSignature = void(const SessionRef&, RemotePeer, families::RemoteMsg);
using BrowseSignature = void(const SessionRef&, BrowsePeerMessage);
// A stream open (0xB0) or close (0xB3), with the phone's device id text
// (borrowed for the call). The host answers an open with a grant or refusal.
using StreamSignature = void(const SessionRef&, std::string_view device_id, stream::StreamMsg);
using EditSignature = void(const SessionRef&, families::EditMsg);
using OpenSignature = void(const SessionRef&, families::OpenMsg);
using UpdateSignature = void(const SessionRef&, families::UpdateMsg);
using CaptureSignature = void(const SessionRef&, families::CaptureMsg);
using PrintSignature = void(const SessionRef&, families::PrintMsg);
using BackupSignature = void(const SessionRef&, families::BackupMsg);
// Must return at once and see to it that send_clip_content is called once
// with the request's req_id.
using ClipPullSignature = void(const SessionRef&, ClipPullRequest);
// The phone's clipboard-read permission; runs with no lock of the session held.
using ClipPullAllowedSignature = bool(const ClipPullRequest&);

// The file that follows a clipboard answer naming a blob id.
struct ClipFileMeta {
  families::FileId file_id{};  // the blob id of the content frame
  std::string name;            // "clipboard-<ts_ms>.png"
  std::string mime;            // "image/png"
  std::uint64_t size = 0;
};
// Sends the file at path (a private temporary file that the caller deletes
// afterwards) to the phone and returns when the transfer has ended; called on
// the clipboard handler's thread. The file send path plugs in here.
using ClipFileSignature = std::expected<void, wire::ProtocolError>(const SessionRef&, const std::filesystem::path& path,
                                                                  const ClipFileMeta& meta);

using BrowseClock = std::chrono::steady_clock;

// At most kBrowsePerSecond browse requests admitted in any one second, and
// one fetch at a time. Shared by the reader thread (admission) and the host
// (end_fetch).
class BrowseGate {
 public:
  static constexpr std::size_t kBrowsePerSecond = 20;

  // True when the request is admitted (and counted); false means "busy".
  bool admit(bool fetch, BrowseClock::time_point now);
  // The host calls this when the fetch it was handed has ended.
  void end_fetch();
  bool fetch_active() const;

 private:
  mutable std::mutex mutex_;
  std::deque<BrowseClock::time_point> recent_;  // guarded by mutex_
  bool fetch_active_ = false;                   // guarded by mutex_
};

// Clipboard-pull admission: at most kClipPerSecond admitted pulls in any one
// second, and one in flight (until answered, or kClipStale after admission).
struct ClipPullState {
  static constexpr std::size_t kClipPerSecond = 5;
  static constexpr std::chrono::seconds kClipStale{10};

  struct InFlight {
    std::uint64_t req_id = 0;
    BrowseClock::time_point since;
  };
  std::mutex mutex;
  std::deque<BrowseClock::time_point> recent;  // guarded by mutex
  std::optional<InFlight> in_flight;           // guarded by mutex
};

}  // namespace velkrin::session
