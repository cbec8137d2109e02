#pragma once
// The PC's table of granted media streams: stream id -> grant record with its
// expiry instant. The media-stream feature inserts a record when it grants a
// stream; the stream-socket handshake, the stream runner and the stream end
// look grants up with find_live_stream under the registry's lock.
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/identity/clock.h"
#include "core/identity/trust_store.h"
#include "core/stream/codec.h"
#include "core/stream/stream_control.h"

namespace velkrin::stream {

// One granted stream. Copies of it carry the key: keep them short-lived.
struct StreamGrantRecord {
  std::string peer;  // device id text of the phone that asked
  identity::MonotonicInstant expiry{};  // grant instant plus the time to live
  StreamId stream_id{};
  StreamKey key;
  StreamKind kind = StreamKind::camera;
  Codec video_codec = Codec::h264;
  std::optional<Codec> audio_codec;
};

struct StreamIdHash {
  // Stream ids are random bytes drawn by the PC; their first bytes spread well.
  std::size_t operator()(const StreamId& id) const noexcept;
};

using StreamGrants = std::unordered_map<StreamId, StreamGrantRecord, StreamIdHash>;

// The grant under `id` when its expiry lies strictly after `now` (at the exact
// expiry instant it has gone); nullptr otherwise. Removes nothing. The caller
// holds the registry's lock; the pointer is valid while it holds it and leaves
// the map unchanged.
const StreamGrantRecord* find_live_stream(const StreamGrants& grants, const StreamId& id,
                                          identity::MonotonicInstant now);
StreamGrantRecord* find_live_stream(StreamGrants& grants, const StreamId& id, identity::MonotonicInstant now);

// Whether a phone may still use its grants: a paired device with that device id
// text that is not revoked and whose auto_accept is set. The caller holds the
// trust-store lock.
bool is_stream_peer_trusted(std::span<const identity::TrustedDevice> devices, std::string_view device_id_text);

// Asks the host whether the phone that owns a grant is still trusted. Called
// with no registry lock held; may take the trust-store lock. Any thread.
using StreamPeerCheck = std::function<bool(std::string_view device_id_text)>;

// What the stream-socket handshake copies out of a live grant.
struct LiveGrant {
  std::string peer;
  StreamKey key;
};

// The grants behind one mutex. Shared by reference count between the session
// side (grants, ends) and the stream sockets; every member is thread-safe.
class StreamRegistry {
 public:
  // Holds the registry's lock while alive; several steps (look up, insert,
  // erase, walk) may run under one lock through it.
  class Locked {
   public:
    StreamGrants& grants() { return reg_->grants_; }
    const StreamGrantRecord* find_live(const StreamId& id, identity::MonotonicInstant now) const {
      return find_live_stream(reg_->grants_, id, now);
    }

   private:
    friend class StreamRegistry;
    explicit Locked(StreamRegistry& reg) : reg_(&reg), lock_(reg.mutex_) {}
    StreamRegistry* reg_;
    std::unique_lock<std::mutex> lock_;
  };

  Locked lock() { return Locked(*this); }

  // Stores a grant under its stream id, replacing an earlier one with that id.
  void insert(StreamGrantRecord record);
  // Removes the grant under id; true when there was one.
  bool erase(const StreamId& id);
  // Drops every grant whose expiry is not after now; gives how many.
  std::size_t erase_expired(identity::MonotonicInstant now);

  // The handshake's lookup: under the lock only long enough to find the live
  // grant and copy its peer and key, then the peer check without the lock.
  // nullopt when there is no live grant or its phone is no longer trusted.
  std::optional<LiveGrant> live_grant(const StreamId& id, identity::MonotonicInstant now,
                                      const StreamPeerCheck& peer_trusted);

 private:
  std::mutex mutex_;
  StreamGrants grants_;  // guarded by mutex_
};

}  // namespace velkrin::stream
