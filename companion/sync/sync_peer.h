#pragma once
// The PC's sync state for one connected phone, and the choice of the
// operations it is sent: everything beyond what it has been sent or is known
// to hold, cut into batches of at most kMaxBatchOps operations and
// kMaxBatchBytes encoded bytes (a single larger operation goes alone), with
// at most kMaxBatchesInFlight batches unanswered.
//
// The hub keeps one SyncPeer per phone next to the phone's session handle;
// every change to it happens under the hub's replica lock.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "companion/sync/records.h"
#include "companion/sync/sync_messages.h"

namespace velkrin::companion::sync {

inline constexpr std::size_t kMaxBatchOps = 400;
inline constexpr std::size_t kMaxBatchBytes = 0x30000;
inline constexpr std::uint64_t kMaxBatchesInFlight = 4;

struct SyncPeer {
  bool ready = false;              // the phone's hello has been handled
  StreamsSummary reported;         // what the phone last said it holds
  std::set<std::string> namespaces;  // synchronised by this session: "clip", "note" or both
  StreamsSummary sent;             // per device, the count up to which the phone has or was sent operations
  std::uint64_t in_flight = 0;     // batches not yet answered by a summary
  std::uint64_t next_batch = 1;    // the b of the next batch
  std::uint64_t session_no = 0;    // which binding created the entry
};

// The batches the phone lacks, in sending order (all SyncOps); advances
// sent, next_batch and in_flight as if they were sent. Nothing while the
// peer is not ready.
std::vector<SyncMessage> ops_for_peer(SyncPeer& peer, const Streams& streams);

// For every namespace given, its stream_summary (an empty entry when the
// replica has no such stream): the streams of a hello or summary.
StreamsSummary streams_summary(const Streams& streams, const std::set<std::string>& namespaces);

}  // namespace velkrin::companion::sync
