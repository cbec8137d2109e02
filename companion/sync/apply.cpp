/*
 * Merges numbered operations from several devices into the records of a stream. apply_op compares
 * an operation's number with the length of its device's log: it ignores old ones, merges the next
 * one and lets early ones wait in a bounded queue. merge_op changes the record and then appends to
 * the log, so a log of length n holds operations 1 to n without gaps, and the other functions rely
 * on that. local_op builds this device's own operations and sends them down the same path.
 */
#include "companion/sync/apply.h"

#include <algorithm>
#include <utility>

#include "companion/sync/hybrid_clock.h"
#include "companion/sync/note_body.h"
#include "core/text/utf8.h"

namespace velkrin::companion::sync {

std::string_view apply_outcome_name(ApplyOutcome outcome) {
  switch (outcome) {
    case ApplyOutcome::applied: return "applied";
    case ApplyOutcome::ignored: return "ignored";
    case ApplyOutcome::pending: return "pending";
    case ApplyOutcome::dropped: return "dropped";
  }
  return "unknown";
}

// The limits are spelled out in the texts, while check_op takes them from constants, so a changed
// limit needs its text changed here as well.
std::string_view op_problem_text(OpProblem problem) {
  switch (problem) {
    case OpProblem::device: return "device id must be 1 to 64 bytes";
    case OpProblem::record_id: return "record id must be 1 to 64 bytes";
    case OpProblem::too_many_fields: return "more than 32 fields";
    case OpProblem::field_name: return "field name must be 1 to 32 bytes";
    case OpProblem::text_too_long: return "text longer than 327680 bytes";
    case OpProblem::list_too_long: return "list of more than 64 entries";
    case OpProblem::list_entry_too_long: return "list entry longer than 256 bytes";
    case OpProblem::too_many_parents: return "more than 16 parents";
    case OpProblem::parent_device: return "parent device longer than 64 bytes";
    case OpProblem::not_utf8: return "text is not valid UTF-8";
    case OpProblem::clock_exhausted: return "no newer stamp is left";
  }
  return "invalid operation";
}

std::optional<OpProblem> check_op(const Op& op) {
  // Sizes are counted in bytes, not characters. This test and the three after it apply to void
  // operations too.
  if (op.d.empty() || op.d.size() > kMaxDeviceBytes) return OpProblem::device;
  if (op.r.size() > kMaxRecordIdBytes) return OpProblem::record_id;
  if (op.f.size() > kMaxFieldsPerOp) return OpProblem::too_many_fields;
  if (op.p && op.p->size() > kMaxParents) return OpProblem::too_many_parents;
  // A void operation changes nothing, so its contents need no further check.
  if (op.is_void()) return std::nullopt;
  // An empty record id is allowed up to this point because void_op leaves it empty.
  if (op.r.empty()) return OpProblem::record_id;
  for (const auto& [name, value] : op.f) {
    if (name.empty() || name.size() > kMaxFieldNameBytes) return OpProblem::field_name;
    if (const auto* s = std::get_if<std::string>(&value); s && s->size() > kMaxTextValueBytes) {
      return OpProblem::text_too_long;
    }
    if (const auto* list = std::get_if<TextList>(&value)) {
      if (list->size() > kMaxListEntries) return OpProblem::list_too_long;
      for (const auto& entry : *list) {
        if (entry.size() > kMaxListEntryBytes) return OpProblem::list_entry_too_long;
      }
    }
  }
  if (op.p) {
    for (const auto& s : *op.p) {
      if (s.device.size() > kMaxDeviceBytes) return OpProblem::parent_device;
    }
  }
  return std::nullopt;
}

Op void_op(std::string_view device, std::uint64_t n, std::uint64_t w, std::uint32_t c) {
  // Keeps the device, number and stamp without any contents, so the operation can still fill its
  // place in the log.
  Op op;
  op.d = std::string(device);
  op.n = n;
  op.w = w;
  op.c = c;
  op.x = true;
  return op;
}

std::size_t op_size_estimate(const Op& op) {
  // Must give the same result when an operation enters the queue and when it leaves, because
  // enqueue adds it and take_pending subtracts it. A field "title" with 10 bytes of text adds 64 +
  // 5 + 10 = 79.
  std::size_t size = sizeof(Op) + op.d.size() + op.r.size();
  for (const auto& [name, value] : op.f) {
    size += 64 + name.size();
    if (const auto* s = std::get_if<std::string>(&value)) size += s->size();
    if (const auto* list = std::get_if<TextList>(&value)) {
      for (const auto& entry : *list) size += sizeof(std::string) + entry.size();
    }
  }
  if (op.p) {
    for (const auto& s : *op.p) size += sizeof(Stamp) + s.device.size();
  }
  return size;
}

namespace {

std::size_t log_length(const Stream& stream, const std::string& device) {
  // Looks the device up without creating an empty log for it.
  const auto it = stream.logs.find(device);
  return it == stream.logs.end() ? 0 : it->second.size();
}

// Finds the body that a logged operation wrote under the stamp, so that a
// version dropped earlier can come back when a late head names it as its
// parent. Without this the versions a replica keeps would depend on the
// order in which operations arrived.
std::optional<BodyVersion> logged_version(const Stream& stream, const std::string& record_id, const Stamp& stamp) {
  const auto log = stream.logs.find(stamp.device);
  if (log == stream.logs.end()) return std::nullopt;
  // The stamp's device selects the log, which is searched from the newest operation back, so the
  // cost grows with its length.
  for (auto it = log->second.rbegin(); it != log->second.rend(); ++it) {
    const Op& op = *it;
    if (op.w != stamp.wall || op.c != stamp.counter || op.is_void() || op.r != record_id) continue;
    const auto body = op.f.find(std::string(field::kBody));
    if (body == op.f.end()) continue;
    const auto* text = std::get_if<std::string>(&body->second);
    // A body that is not text becomes an empty text, as in merge_op, so a restored version equals
    // the one first stored.
    return BodyVersion{text ? *text : std::string(), stamp, op.p.value_or(std::vector<Stamp>{})};
  }
  return std::nullopt;
}

// Keeps the heads and their direct parents, in ascending stamp order.
void settle_versions(const Stream& stream, Record& record) {
  // A version is a head when no known operation names it as a parent. If B names A, both stay, B
  // as head and A as its parent; once C names B, the set is B and C, and A is erased.
  std::set<Stamp> keep;
  for (const auto& v : record.versions) {
    if (record.superseded.contains(v.t)) continue;
    keep.insert(v.t);
    keep.insert(v.p.begin(), v.p.end());
  }
  for (const auto& stamp : keep) {
    const bool present = std::any_of(record.versions.begin(), record.versions.end(),
                                     [&](const BodyVersion& v) { return v.t == stamp; });
    if (present) continue;
    // A parent that has not arrived is simply left out. When it comes, merge_op adds it and
    // settles the versions again.
    if (auto restored = logged_version(stream, record.id, stamp)) record.versions.push_back(std::move(*restored));
  }
  std::erase_if(record.versions, [&](const BodyVersion& v) { return !keep.contains(v.t); });
  std::stable_sort(record.versions.begin(), record.versions.end(),
                   [](const BodyVersion& a, const BodyVersion& b) { return a.t < b.t; });
}

// Takes one waiting operation out of the queue, keeping the counters right.
Op take_pending(Stream& stream, PendingOps::iterator device, std::map<std::uint64_t, Op>::iterator entry) {
  stream.pending_count -= 1;
  // Measured before the move below empties the operation. The minimum keeps the unsigned counter
  // from wrapping.
  stream.pending_bytes -= std::min(stream.pending_bytes, op_size_estimate(entry->second));
  Op op = std::move(entry->second);
  device->second.erase(entry);
  // No device may keep an empty map, because enqueue reads the last entry of each one.
  if (device->second.empty()) stream.pending.erase(device);
  return op;
}

ApplyOutcome enqueue(Stream& stream, Op op, std::size_t len) {
  if (auto device = stream.pending.find(op.d); device != stream.pending.end()) {
    // The same early operation again, or a different one under its number:
    // the later one replaces it.
    if (auto entry = device->second.find(op.n); entry != device->second.end()) (void)take_pending(stream, device, entry);
  }
  const std::size_t size = op_size_estimate(op);
  // Larger than the whole budget, it would not fit even in an empty queue, so this is decided
  // before others are evicted. A waiting operation with its number is already gone by now.
  if (size > kMaxPendingBytes) return ApplyOutcome::dropped;
  // With 4 operations logged, number 9 has distance 5. The caller guarantees that the number is
  // above the length, so this cannot wrap.
  const std::uint64_t distance = op.n - len;
  while (stream.pending_count + 1 > kMaxPendingOps || stream.pending_bytes + size > kMaxPendingBytes) {
    // The waiting operation furthest from being applied gives way.
    PendingOps::iterator victim = stream.pending.end();
    std::uint64_t victim_distance = 0;
    for (auto it = stream.pending.begin(); it != stream.pending.end(); ++it) {
      // The highest waiting number of a device is its furthest, so one look per device is enough.
      const std::uint64_t d = it->second.rbegin()->first - log_length(stream, it->first);
      if (victim == stream.pending.end() || d > victim_distance) {
        victim = it;
        victim_distance = d;
      }
    }
    // Only a strictly greater distance gives way: a newcomer at 5 pushes out one at 7, but is
    // dropped when the furthest is also at 5.
    if (victim == stream.pending.end() || victim_distance <= distance) return ApplyOutcome::dropped;
    (void)take_pending(stream, victim, std::prev(victim->second.end()));
  }
  stream.pending_count += 1;
  stream.pending_bytes += size;
  // Number and device are copied out first because the operation is moved into the map.
  const std::uint64_t n = op.n;
  std::string device = op.d;
  stream.pending[std::move(device)].insert_or_assign(n, std::move(op));
  return ApplyOutcome::pending;
}

}  // namespace

void merge_op(Stream& stream, Op op, MergeGate* gate) {
  // A refused operation is logged as void and not left out; otherwise its number would stay open
  // and the device's later operations would wait for it. The gate sees the stream before this
  // operation changes it.
  if (check_op(op) || (gate != nullptr && !op.is_void() && !gate->admit(stream, op))) {
    op = void_op(op.d, op.n, op.w, op.c);
  }
  if (!op.is_void()) {
    auto [it, inserted] = stream.records.try_emplace(op.r);
    Record& record = it->second.write();
    if (inserted) record.id = op.r;
    const Stamp stamp = op.stamp();
    const FieldValue* body = nullptr;
    for (const auto& [name, value] : op.f) {
      // The body is handled after the loop, since it is kept as versions and not as one latest
      // value.
      if (name == field::kBody) {
        body = &value;
        continue;
      }
      auto existing = record.fields.find(name);
      // Equal stamps keep the existing value.
      if (existing != record.fields.end() && existing->second.t >= stamp) continue;
      record.fields.insert_or_assign(name, Stamped{stamp, value});
      // Set only when this write won, so it belongs to the stored value and not to an older write
      // that arrived late.
      if (name == field::kDeleted) record.deleted_seen = op.p;
    }
    if (body != nullptr) {
      const bool known = std::any_of(record.versions.begin(), record.versions.end(),
                                     [&](const BodyVersion& v) { return v.t == stamp; });
      if (!known) {
        const auto* text = std::get_if<std::string>(body);
        record.versions.push_back(
            BodyVersion{text ? *text : std::string(), stamp, op.p.value_or(std::vector<Stamp>{})});
      }
      // Parents are recorded even when they have not arrived, so a late parent is not mistaken for
      // a head. This has to precede settle_versions, which reads the set.
      if (op.p) record.superseded.insert(op.p->begin(), op.p->end());
      settle_versions(stream, record);
    }
  }
  std::string device = op.d;
  // The log grows last, and its new length is what apply_op uses to find the next number.
  stream.logs[std::move(device)].push_back(std::move(op));
}

ApplyOutcome apply_op(Stream& stream, Op op, MergeGate* gate) {
  const std::size_t len = log_length(stream, op.d);
  // Numbers start at 1. With 4 logged, 0 to 4 are ignored, 5 is merged and 6 has to wait.
  if (op.n <= len) return ApplyOutcome::ignored;
  if (op.n > len + 1) return enqueue(stream, std::move(op), len);
  const std::string device = op.d;
  merge_op(stream, std::move(op), gate);
  auto waiting = stream.pending.find(device);
  // Drains the run that the new operation made reachable: with 6 and 7 waiting, merging 5 brings
  // in both and stops at the missing 8.
  while (waiting != stream.pending.end()) {
    auto next = waiting->second.find(log_length(stream, device) + 1);
    if (next == waiting->second.end()) break;
    merge_op(stream, take_pending(stream, waiting, next), gate);  // may erase the device's entry
    waiting = stream.pending.find(device);
  }
  return ApplyOutcome::applied;
}

namespace {

// Complements check_op, which looks at sizes and counts but not at the encoding.
bool op_is_utf8(const Op& op) {
  using text::is_valid_utf8;
  if (!is_valid_utf8(op.d) || !is_valid_utf8(op.r)) return false;
  for (const auto& [name, value] : op.f) {
    if (!is_valid_utf8(name)) return false;
    if (const auto* s = std::get_if<std::string>(&value); s && !is_valid_utf8(*s)) return false;
    if (const auto* list = std::get_if<TextList>(&value)) {
      for (const auto& entry : *list) {
        if (!is_valid_utf8(entry)) return false;
      }
    }
  }
  if (op.p) {
    for (const auto& s : *op.p) {
      if (!is_valid_utf8(s.device)) return false;
    }
  }
  return true;
}

}  // namespace

std::expected<LocalOp, OpProblem> local_op(Replica& replica, std::string_view ns, std::string_view record_id,
                                           Fields fields, std::optional<std::vector<Stamp>> parents,
                                           std::uint64_t now_ms) {
  // The new stamp is only computed here. The replica stays unchanged until all checks have passed,
  // so a refused change uses up neither a stamp nor a number.
  const auto next = next_local_stamp(replica.clock, now_ms);
  if (!next) return std::unexpected(OpProblem::clock_exhausted);

  // Uses find because indexing would leave an empty stream behind after a refusal.
  const auto stream_it = replica.streams.find(std::string(ns));
  const Stream* existing = stream_it == replica.streams.end() ? nullptr : &stream_it->second;

  Op op;
  op.d = replica.device;
  // One past this device's own log, so apply_op merges it at once and does not queue it.
  op.n = (existing ? log_length(*existing, replica.device) : 0) + 1;
  op.w = next->wall;
  op.c = next->counter;
  op.r = std::string(record_id);

  const auto deleted = fields.find(std::string(field::kDeleted));
  // Writing false to the deleted field is not a deletion and gets no parents on its own account.
  const bool deletes = deleted != fields.end() && std::holds_alternative<bool>(deleted->second) &&
                       std::get<bool>(deleted->second);
  if (fields.contains(std::string(field::kBody)) || deletes) {
    if (parents) {
      op.p = std::move(parents);
    } else {
      const Record* record = nullptr;
      if (existing) {
        const auto r = existing->records.find(op.r);
        if (r != existing->records.end()) record = &*r->second;
      }
      // By default the change follows every current head and so supersedes them all. A new record
      // gets an empty list, which differs from having no parents set.
      op.p = record ? head_stamps(*record) : std::vector<Stamp>{};
    }
  }
  op.f = std::move(fields);

  if (auto problem = check_op(op)) return std::unexpected(*problem);
  if (!op_is_utf8(op)) return std::unexpected(OpProblem::not_utf8);

  replica.clock = *next;
  Stream& stream = replica.streams[std::string(ns)];
  // Applies a copy, because the caller gets the operation back together with the outcome.
  const ApplyOutcome outcome = apply_op(stream, op);
  return LocalOp{std::move(op), outcome};
}

std::expected<void, OpProblem> delete_record(Replica& replica, std::string_view ns, std::string_view record_id,
                                             std::uint64_t now_ms) {
  Fields f;
  // No parents are passed, so local_op fills in the current heads as what the deletion has seen.
  f.emplace(field::kDeleted, true);
  auto made = local_op(replica, ns, record_id, std::move(f), std::nullopt, now_ms);
  if (!made) return std::unexpected(made.error());
  return {};
}

std::map<std::string, std::uint64_t> stream_summary(const Streams& streams, std::string_view ns) {
  std::map<std::string, std::uint64_t> out;
  const auto it = streams.find(std::string(ns));
  if (it == streams.end()) return out;
  // Since logs have no gaps, the count is also the highest number applied. Waiting operations are
  // not included.
  for (const auto& [device, log] : it->second.logs) out.emplace(device, log.size());
  return out;
}

bool field_is_current(const Record& record, std::string_view name, const Stamp& stamp) {
  if (name == field::kBody) {
    // For the body any kept version counts, including the parent of a head; other fields must
    // carry exactly this stamp.
    return std::any_of(record.versions.begin(), record.versions.end(),
                       [&](const BodyVersion& v) { return v.t == stamp; });
  }
  const Stamped* f = find_field(record, name);
  return f != nullptr && f->t == stamp;
}

}  // namespace velkrin::companion::sync
