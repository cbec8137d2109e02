#pragma once
// The host's handlers of the extension families: one table keyed by the
// family that route_extension gives a frame, held as plain callables by the
// hooks and as handler slots by a session's handle; and the per-session
// admission state of the families that limit their requests (browsing,
// clipboard pulls).
//
// Every handler is called on the session's reader thread with no lock held,
// one frame at a time; one that does long work hands it to a thread of its own.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/bytes.h"
#include "core/families/backup.h"
#include "core/families/browse.h"
#include "core/families/capture.h"
#include "core/families/clip.h"
#include "core/families/edit.h"
#include "core/families/family.h"
#include "core/families/open.h"
#include "core/families/print.h"
#include "core/families/remote.h"
#include "core/families/update.h"
#include "core/stream/stream_control.h"

namespace velkrin::session {

class SessionHandle;
using SessionRef = std::shared_ptr<SessionHandle>;
using Family = families::ExtensionFamily;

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

// Sync frames 0xA0-0xAF, undecoded: called with the frame type and the
// payload, which is borrowed for the call.
using SyncFrameSignature = void(const SessionRef&, std::uint8_t type, ByteView payload);

// The signature of each family's handler.
template <families::ExtensionFamily F>
struct FamilyHandler;
template <>
struct FamilyHandler<families::ExtensionFamily::MediaStream> {
  using Signature = StreamSignature;
};
template <>
struct FamilyHandler<families::ExtensionFamily::Remote> {
  using Signature = RemoteSignature;
};
template <>
struct FamilyHandler<families::ExtensionFamily::Edit> {
  using Signature = EditSignature;
};
template <>
struct FamilyHandler<families::ExtensionFamily::Links> {
  using Signature = SyncFrameSignature;
};
template <>
struct FamilyHandler<families::ExtensionFamily::Browse> {
  using Signature = BrowseSignature;
};
template <>
struct FamilyHandler<families::ExtensionFamily::Open> {
  using Signature = OpenSignature;
};
template <>
struct FamilyHandler<families::ExtensionFamily::Update> {
  using Signature = UpdateSignature;
};
template <>
struct FamilyHandler<families::ExtensionFamily::Capture> {
  using Signature = CaptureSignature;
};
template <>
struct FamilyHandler<families::ExtensionFamily::Print> {
  using Signature = PrintSignature;
};
template <>
struct FamilyHandler<families::ExtensionFamily::Backup> {
  using Signature = BackupSignature;
};
template <>
struct FamilyHandler<families::ExtensionFamily::Clip> {
  using Signature = ClipPullSignature;
};
template <families::ExtensionFamily F>
using FamilySignature = typename FamilyHandler<F>::Signature;

// One holder of each family's handler, found by the family: the hooks hold
// std::function values (FamilyHandlerSet), a session's handle HandlerSlots
// (FamilyHandlerSlots). Every family of 0x80 and above has its place.
template <template <typename> class Holder>
class FamilyTable {
  using Family = families::ExtensionFamily;

 public:
  template <Family F>
  Holder<FamilySignature<F>>& at() {
    return std::get<index_of(F)>(holders_);
  }
  template <Family F>
  const Holder<FamilySignature<F>>& at() const {
    return std::get<index_of(F)>(holders_);
  }

  // Calls fn(mine, theirs) for the holders of each family in turn.
  template <template <typename> class Other, typename Fn>
  void each_with(const FamilyTable<Other>& other, Fn&& fn) {
    each_with(other, fn, std::make_index_sequence<std::tuple_size_v<decltype(holders_)>>{});
  }

 private:
  template <template <typename> class>
  friend class FamilyTable;

  template <template <typename> class Other, typename Fn, std::size_t... I>
  void each_with(const FamilyTable<Other>& other, Fn& fn, std::index_sequence<I...>) {
    (fn(std::get<I>(holders_), std::get<I>(other.holders_)), ...);
  }

  // The families' order in ExtensionFamily, after NotExtension.
  static constexpr std::size_t index_of(Family f) { return static_cast<std::size_t>(f) - 1; }
  std::tuple<Holder<FamilySignature<Family::MediaStream>>, Holder<FamilySignature<Family::Remote>>,
             Holder<FamilySignature<Family::Edit>>, Holder<FamilySignature<Family::Links>>,
             Holder<FamilySignature<Family::Browse>>, Holder<FamilySignature<Family::Open>>,
             Holder<FamilySignature<Family::Update>>, Holder<FamilySignature<Family::Capture>>,
             Holder<FamilySignature<Family::Print>>, Holder<FamilySignature<Family::Backup>>,
             Holder<FamilySignature<Family::Clip>>>
      holders_;
  static_assert(static_cast<std::size_t>(Family::MediaStream) == 1 && index_of(Family::Clip) == 10,
                "one holder per family, in the order of ExtensionFamily");
};

// One handler slot: at most one callable, which the host may fill, replace or
// empty from any thread while the session runs. A caller takes a reference
// under the slot's lock and calls it after releasing the lock, so a call under
// way keeps the callable it took.
template <typename Signature>
class HandlerSlot {
 public:
  using Handler = std::function<Signature>;

  void set(Handler handler) {
    auto shared = handler ? std::make_shared<const Handler>(std::move(handler)) : nullptr;
    std::lock_guard lock(mutex_);
    handler_ = std::move(shared);
  }
  void clear() { set(nullptr); }
  std::shared_ptr<const Handler> get() const {
    std::lock_guard lock(mutex_);
    return handler_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Handler> handler_;  // guarded by mutex_
};

// The handlers a connection's hooks bring, each optional (empty).
using FamilyHandlerSet = FamilyTable<std::function>;
// A session's handlers, which the host may change while the session runs.
using FamilyHandlerSlots = FamilyTable<HandlerSlot>;

// Fills each slot with the set's handler of its family.
inline void install_family_handlers(FamilyHandlerSlots& slots, const FamilyHandlerSet& set) {
  slots.each_with(set, [](auto& slot, const auto& handler) { slot.set(handler); });
}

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
