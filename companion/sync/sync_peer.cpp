/*
 * Picks the operations a phone still has to be sent and cuts them into numbered batches.
 * ops_for_peer compares each log with peer.sent and advances those counts at once, so a second
 * call does not pick the same operations again. Whatever the in-flight limit holds back stays
 * above the counts for a later call.
 */
#include "companion/sync/sync_peer.h"

#include <algorithm>

#include "companion/sync/apply.h"
#include "companion/sync/op_cbor.h"

namespace velkrin::companion::sync {

namespace {

std::size_t encoded_size(const Op& op, Bytes& scratch) {
  // The buffer moves into the encoder and back, so its memory can be reused for the next
  // operation.
  scratch.clear();
  cbor::Encoder e(std::move(scratch));
  encode_op(op, e);
  scratch = e.take();
  return scratch.size();
}

}  // namespace

std::vector<SyncMessage> ops_for_peer(SyncPeer& peer, const Streams& streams) {
  std::vector<SyncMessage> out;
  if (!peer.ready) return out;
  Bytes scratch;
  for (const auto& ns : peer.namespaces) {
    const auto stream = streams.find(ns);
    if (stream == streams.end()) continue;
    DeviceCounts& known = peer.sent[ns];

    std::vector<const Op*> pending;
    for (const auto& [device, log] : stream->second.logs) {
      const auto k = known.find(device);
      // The count doubles as an index: with 2 known, log[2] is operation 3, the first one missing.
      const std::uint64_t from = k == known.end() ? 0 : k->second;
      for (std::uint64_t pos = from; pos < log.size(); ++pos) pending.push_back(&log[pos]);
    }
    if (pending.empty() || peer.in_flight >= kMaxBatchesInFlight) continue;

    std::size_t next = 0;
    do {
      SyncOps batch;
      batch.s = ns;
      std::size_t bytes = 0;
      while (next < pending.size() && batch.ops.size() < kMaxBatchOps) {
        const std::size_t size = encoded_size(*pending[next], scratch);
        // Without the empty check, an oversized operation would never be taken and only empty
        // batches would follow.
        if (!batch.ops.empty() && bytes + size > kMaxBatchBytes) break;
        bytes += size;
        batch.ops.push_back(*pending[next]);
        ++next;
      }
      for (const Op& op : batch.ops) {
        std::uint64_t& count = known[op.d];
        count = std::max(count, op.n);
      }
      batch.b = peer.next_batch++;
      ++peer.in_flight;
      out.emplace_back(std::move(batch));
    } while (next < pending.size() && peer.in_flight < kMaxBatchesInFlight);
  }
  return out;
}

StreamsSummary streams_summary(const Streams& streams, const std::set<std::string>& namespaces) {
  StreamsSummary out;
  for (const auto& ns : namespaces) out.emplace(ns, stream_summary(streams, ns));
  return out;
}

}  // namespace velkrin::companion::sync
