#pragma once
// Applying operations to a replica. These rules make every replica that sees
// the same operations hold the same records, whatever the arrival order:
// - the operations of one device are merged strictly in sequence order; a
//   repeated one is ignored and an early one waits in the stream's pending
//   queue until its predecessors arrive;
// - an operation that breaks a limit still takes its sequence number, as a
//   void operation that changes nothing;
// - every field keeps the value of the newest stamp; note bodies keep their
//   concurrent versions (note_body.h).
//
// The pending queue is bounded (kMaxPendingOps, kMaxPendingBytes per stream):
// when it is full, the waiting operation furthest from being applied gives
// way, and an operation further away than all of them is dropped (outcome
// dropped). Nothing is lost for good: the sender still holds it and sends it
// again once the summaries show the gap.
//
// Local changes are checked before they are made: an operation that would
// turn void (a text over the limit, say) is refused with the reason and
// changes nothing, so the caller can tell the user instead of losing the edit.
//
// All functions work on data the caller holds exclusively.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "companion/sync/records.h"

namespace velkrin::companion::sync {

// Limits every applied operation satisfies.
inline constexpr std::size_t kMaxDeviceBytes = 64;
inline constexpr std::size_t kMaxRecordIdBytes = 64;
inline constexpr std::size_t kMaxFieldsPerOp = 32;
inline constexpr std::size_t kMaxFieldNameBytes = 32;
inline constexpr std::size_t kMaxTextValueBytes = 0x50000;
inline constexpr std::size_t kMaxListEntries = 64;
inline constexpr std::size_t kMaxListEntryBytes = 256;
inline constexpr std::size_t kMaxParents = 16;

// Bounds of one stream's queue of early operations.
inline constexpr std::size_t kMaxPendingOps = 4096;
inline constexpr std::size_t kMaxPendingBytes = 64u << 20;

enum class ApplyOutcome {
  applied,  // merged, with any waiting successors
  ignored,  // the sequence number was already applied
  pending,  // waits for a missing predecessor
  dropped,  // early, and the pending queue is full of operations closer to being applied
};
std::string_view apply_outcome_name(ApplyOutcome outcome);

// Why an operation is not valid.
enum class OpProblem {
  device,           // d empty or over 64 bytes
  record_id,        // r empty (on a non-void operation) or over 64 bytes
  too_many_fields,  // more than 32
  field_name,       // empty or over 32 bytes
  text_too_long,    // a text value over 0x50000 bytes
  list_too_long,    // more than 64 entries
  list_entry_too_long,  // an entry over 256 bytes
  too_many_parents,     // more than 16
  parent_device,        // a parent's device over 64 bytes
  not_utf8,             // a local text that is not valid UTF-8
  clock_exhausted,      // no newer local stamp exists
};
std::string_view op_problem_text(OpProblem problem);

// nullopt when the operation satisfies every limit.
std::optional<OpProblem> check_op(const Op& op);

// The void operation that takes the place of an invalid one.
Op void_op(std::string_view device, std::uint64_t n, std::uint64_t w, std::uint32_t c);

// Asked, just before a valid operation is merged, whether the store takes
// it. One it does not take is merged as a void operation, like one that
// breaks a limit: it keeps its sequence number, so the device's later
// operations still follow and the sender's summaries move on.
class MergeGate {
 public:
  virtual ~MergeGate() = default;
  // true: the operation is merged as it is now (the gate may count it).
  virtual bool admit(const Stream& stream, const Op& op) = 0;
};

// gate, when given, is asked for this operation and for the waiting ones it
// lets through.
ApplyOutcome apply_op(Stream& stream, Op op, MergeGate* gate = nullptr);

// Validates and merges an operation whose n is the next of its device.
void merge_op(Stream& stream, Op op, MergeGate* gate = nullptr);

struct LocalOp {
  Op op;  // a copy; the replica already holds it
  ApplyOutcome outcome;
};

// Makes and applies one operation of the replica's own device in namespace
// ns. parents are used only when the fields write "body" or set "deleted" to
// true; without them such an operation names the record's current heads.
// Refuses, changing nothing (not even the clock), an operation that would be
// void.
std::expected<LocalOp, OpProblem> local_op(Replica& replica, std::string_view ns, std::string_view record_id,
                                           Fields fields, std::optional<std::vector<Stamp>> parents,
                                           std::uint64_t now_ms);

// local_op writing deleted = true on the record, naming its current heads.
std::expected<void, OpProblem> delete_record(Replica& replica, std::string_view ns, std::string_view record_id,
                                             std::uint64_t now_ms);

// The list a user interface shows of namespace ns: view(record) for every
// record (nullopt leaves it out), pinned items first, then by rank(item),
// larger first, then by id.
template <typename View, typename Rank>
auto visible_items(const Streams& streams, std::string_view ns, View view, Rank rank) {
  using Item = typename std::invoke_result_t<View, const Record&>::value_type;
  std::vector<Item> items;
  const auto stream = streams.find(std::string(ns));
  if (stream == streams.end()) return items;
  for (const auto& [id, record] : stream->second.records) {
    if (auto item = view(*record)) items.push_back(std::move(*item));
  }
  std::stable_sort(items.begin(), items.end(), [&rank](const Item& a, const Item& b) {
    if (a.pinned != b.pinned) return a.pinned;
    if (rank(a) != rank(b)) return rank(a) > rank(b);
    return a.id < b.id;
  });
  return items;
}

// Per device, the number of operations in its log; empty without the stream.
std::map<std::string, std::uint64_t> stream_summary(const Streams& streams, std::string_view ns);

// Whether the value written under stamp is still in place: for "body", a
// version with exactly that stamp; otherwise the field's stamp.
bool field_is_current(const Record& record, std::string_view name, const Stamp& stamp);

// A rough size of an operation in memory, for the pending bound.
std::size_t op_size_estimate(const Op& op);

}  // namespace velkrin::companion::sync
