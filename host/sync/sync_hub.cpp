#include "host/sync/sync_hub.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "companion/sync/apply.h"
#include "companion/sync/note_body.h"
#include "companion/sync/sync_messages.h"
#include "core/identity/clock.h"
#include "core/log/log.h"
#include "core/session/send_path.h"

namespace velkrin::host {

namespace sync = companion::sync;

namespace {

constexpr std::uint64_t kDayMs = 86'400'000;
constexpr std::uint64_t kTombstoneDays = 90;

// What an operation the phone holds shrinks to: the fields whose value is
// still in place, with parents only beside a body or a deletion; void when
// none is or its record is gone. nullopt when it stays as it is.
std::optional<sync::Op> compacted(const sync::Op& op, const sync::Record* record) {
  if (op.is_void()) return std::nullopt;
  if (record == nullptr) return sync::void_op(op.d, op.n, op.w, op.c);
  std::size_t current = 0;
  bool keeps_parents = false;
  for (const auto& [name, value] : op.f) {
    if (!sync::field_is_current(*record, name, op.stamp())) continue;
    ++current;
    keeps_parents = keeps_parents || name == sync::field::kBody || name == sync::field::kDeleted;
  }
  if (current == 0) return sync::void_op(op.d, op.n, op.w, op.c);
  if (current == op.f.size() && (keeps_parents || !op.p)) return std::nullopt;
  sync::Op out{.d = op.d, .n = op.n, .w = op.w, .c = op.c, .r = op.r, .f = {}, .p = std::nullopt, .x = op.x};
  for (const auto& [name, value] : op.f) {
    if (sync::field_is_current(*record, name, op.stamp())) out.f.emplace(name, value);
  }
  if (keeps_parents) out.p = op.p;
  return out;
}

}  // namespace

std::uint64_t days_before(std::uint64_t now_ms, std::uint64_t days) {
  // Compared by division so that no product can wrap.
  if (days > now_ms / kDayMs) return 0;
  return now_ms - days * kDayMs;
}

PairedDevicesFn paired_devices_of(std::shared_ptr<session::SharedTrustStore> trust) {
  return [trust = std::move(trust)]() -> std::optional<std::vector<std::string>> {
    if (!trust) return std::nullopt;
    std::lock_guard lock(trust->mutex);
    std::vector<std::string> ids;
    for (const auto& device : trust->store.devices) {
      if (!device.revoked) ids.push_back(device.device_id);
    }
    return ids;
  };
}

SyncHub::SyncHub() : SyncHub(SyncHubParts{}) {}

SyncHub::SyncHub(SyncHubParts parts)
    : replica_path(std::move(parts.replica_path)),
      settings_path(std::move(parts.settings_path)),
      pc_name(std::move(parts.pc_name)),
      replica(std::move(parts.replica)),
      note_bound(parts.note_limits, replica.device),
      settings(std::move(parts.settings)),
      file_(std::move(parts.file)),
      events_(std::move(parts.events)),
      paired_devices_(std::move(parts.paired_devices)),
      now_ms_(std::move(parts.now_ms)) {
  if (!file_) return;
  LatestSaver::Options options;
  options.thread_name = "sync-saver";
  options.on_failure = [events = events_](const std::string& error, std::uint64_t in_a_row) {
    // The replica keeps the change; the next write carries it.
    log::error("sync store save failed: " + error, {{"in_a_row", in_a_row}});
    if (in_a_row == kNotSavedAfter && events && *events) (*events)(HostEvent{events::Sync{std::nullopt, "not_saved"}});
  };
  saver_ = std::make_unique<LatestSaver>(std::move(options));
}

void SyncHub::emit(HostEvent event) const {
  if (events_ && *events_) (*events_)(std::move(event));
}

std::uint64_t SyncHub::now_ms() const { return now_ms_ ? now_ms_() : identity::unix_now_ms(); }

companion::SyncSettings SyncHub::sync_settings_snapshot() {
  std::lock_guard lock(settings_mutex);
  return settings;
}

void SyncHub::replace_settings(const companion::SyncSettings& next) {
  std::lock_guard lock(settings_mutex);
  settings = next;
}

sync::Streams SyncHub::records_snapshot(std::string_view ns) {
  sync::Streams out;
  std::lock_guard lock(mutex);
  if (const auto found = replica.streams.find(std::string(ns)); found != replica.streams.end()) {
    out[found->first].records = found->second.records;
  }
  return out;
}

// The lists copy every text and image they show: after the lock, so that no
// change waits for them.
std::vector<sync::ClipItem> SyncHub::clip_items_snapshot() {
  return sync::clip_items(records_snapshot(sync::kClipNamespace));
}

std::vector<sync::NoteItem> SyncHub::note_items_snapshot() {
  return sync::note_items(records_snapshot(sync::kNoteNamespace));
}

std::pair<sync::Replica, std::uint64_t> SyncHub::snapshot_locked() {
  sync::Replica copy;
  copy.device = replica.device;
  copy.clock = replica.clock;
  // Operations waiting for a predecessor are never stored; leave them behind.
  // The records and operations themselves are shared, not copied (cow.h).
  for (const auto& [ns, stream] : replica.streams) {
    auto& out = copy.streams[ns];
    out.records = stream.records;
    out.logs = stream.logs;
  }
  return {std::move(copy), ++generation_};
}

std::expected<void, std::string> SyncHub::save(const sync::Replica& snapshot, std::uint64_t generation) {
  if (!file_) return {};
  return file_->save(snapshot, generation);
}

void SyncHub::save_later(sync::Replica snapshot, std::uint64_t generation) {
  if (!saver_) return;
  auto copy = std::make_shared<const sync::Replica>(std::move(snapshot));
  // Taken under the replica lock, handed over after it: a newer snapshot
  // may already be waiting, which this older one must not replace.
  std::lock_guard lock(handed_mutex_);
  if (generation <= handed_generation_) return;
  handed_generation_ = generation;
  saver_->submit([file = file_, copy = std::move(copy), generation] { return file->save(*copy, generation); });
}

bool SyncHub::flush_saves(std::chrono::milliseconds limit) { return !saver_ || saver_->flush(limit); }

LatestSaver::Counts SyncHub::save_counts() const { return saver_ ? saver_->counts() : LatestSaver::Counts{}; }

void SyncHub::commit_and_push(std::unique_lock<std::mutex> lock) {
  struct Push {
    std::string device;
    std::shared_ptr<session::SessionHandle> session;
    std::vector<sync::SyncMessage> messages;
  };
  std::vector<Push> pushes;
  for (auto& [device, peer] : peers) {
    auto messages = sync::ops_for_peer(peer.sync, replica.streams);
    if (!messages.empty() && peer.session) pushes.push_back({device, peer.session, std::move(messages)});
  }
  auto [snapshot, generation] = snapshot_locked();
  lock.unlock();

  save_later(std::move(snapshot), generation);
  emit(HostEvent{events::Sync{std::nullopt, "changed"}});

  for (auto& push : pushes) {
    for (const auto& message : push.messages) {
      auto sent = session::send_ext(*push.session, sync::sync_frame_type(message), sync::encode_sync_message(message));
      if (!sent) {
        // The phone's next summary shows what it still lacks.
        log::debug("sync push ended", {{"peer", push.device}, {"error", sent.error().display()}});
        break;
      }
    }
  }
}

void SyncHub::prune_clip_history() {
  const companion::SyncSettings limits = sync_settings_snapshot();
  std::unique_lock lock(mutex);
  prune_clips_locked(limits.max_items, days_before(now_ms(), limits.max_days));
  commit_and_push(std::move(lock));
  compact();
}

std::size_t SyncHub::prune_clips_locked(std::uint64_t max_items, std::uint64_t cutoff) {
  const std::uint64_t now = now_ms();
  std::size_t pruned = 0;
  std::uint64_t position = 0;  // counts unpinned items only
  for (const auto& item : sync::clip_items(replica.streams)) {
    if (item.pinned) continue;
    const std::uint64_t used = item.used > 0 ? static_cast<std::uint64_t>(item.used) : 0;
    const bool prune = position >= max_items || used < cutoff;
    ++position;
    if (!prune) continue;
    sync::Fields fields;
    fields.emplace(std::string(sync::field::kPruned), true);
    if (auto made = sync::local_op(replica, sync::kClipNamespace, item.id, std::move(fields), std::nullopt, now); !made) {
      log::warn("clipboard history: item not pruned",
                {{"id", item.id}, {"reason", sync::op_problem_text(made.error())}});
    } else {
      ++pruned;
    }
  }
  return pruned;
}

void SyncHub::compact() {
  const std::uint64_t cutoff90 = days_before(now_ms(), kTombstoneDays);
  // Read before the replica lock: the trust store has a lock of its own.
  const auto paired = paired_devices_ ? paired_devices_() : std::nullopt;

  std::unique_lock lock(mutex);
  const SyncPeerEntry* only = nullptr;
  std::string only_device;
  for (const auto& [device, peer] : peers) {
    if (!peer.sync.ready) continue;
    if (only) return;  // no single summary speaks for two phones
    only = &peer;
    only_device = device;
  }
  if (!only) return;
  // A paired phone that is not connected may lack what would be dropped.
  if (!paired) return;
  if (std::any_of(paired->begin(), paired->end(), [&](const std::string& d) { return d != only_device; })) return;

  const sync::StreamsSummary reported = only->sync.reported;
  for (const auto& [ns, counts] : reported) {
    const auto found = replica.streams.find(ns);
    if (found == replica.streams.end()) continue;
    sync::Stream& stream = found->second;
    const auto seen = [&counts](const std::string& device) -> std::uint64_t {
      const auto c = counts.find(device);
      return c == counts.end() ? 0 : c->second;
    };

    std::set<std::string> expired;
    for (const auto& [id, record] : stream.records) {
      if (sync::deleted_before(cutoff90, *record)) expired.insert(id);
    }
    for (const auto& [device, log] : stream.logs) {
      for (std::uint64_t k = seen(device); k < log.size(); ++k) expired.erase(log[k].r);
    }
    for (const auto& id : expired) stream.records.erase(id);
    // The trimmed operations hold less: the phones' tallies are worked out again.
    if (ns == sync::kNoteNamespace) note_bound.reset();

    for (auto& [device, log] : stream.logs) {
      const std::uint64_t held = std::min<std::uint64_t>(seen(device), log.size());
      for (std::uint64_t k = 0; k < held; ++k) {
        const auto record = stream.records.find(log[k].r);
        if (auto trimmed = compacted(log[k], record == stream.records.end() ? nullptr : &*record->second)) {
          log.replace(k, std::move(*trimmed));
        }
      }
    }
  }
  auto [snapshot, generation] = snapshot_locked();
  lock.unlock();
  save_later(std::move(snapshot), generation);
}

}  // namespace velkrin::host
