/*
 * Changes the hub's replica under its lock, then moves that lock into commit_and_push, which
 * releases it before saving and sending. Clips go through record_locked, which also holds the
 * history to its limit; note edits first look the record up and make no operation when nothing
 * would change. The unchanged and refused paths commit too, so ready phones are still sent what
 * they lack.
 */
#include "host/sync/hub_updates.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "companion/sync/apply.h"
#include "companion/sync/find_url.h"
#include "companion/sync/note_body.h"
#include "core/log/log.h"

namespace velkrin::host {

namespace sync = companion::sync;

namespace {

std::optional<std::string> record_locked(SyncHub& hub, const sync::ClipCapture& capture, std::string_view src,
                                         std::string_view from, std::string_view via) {
  // Read before the replica lock, since the hub's two locks are never held together.
  const std::uint64_t max_items = hub.sync_settings_snapshot().max_items;
  std::unique_lock lock(hub.mutex);
  auto recorded = sync::record_clip(hub.replica, capture, src, from, via, hub.now_ms());
  if (!recorded) log::warn("clipboard history: item not recorded", {{"via", via}, {"reason", sync::op_problem_text(recorded.error())}});
  // An error and an empty result (nothing to keep) both skip the prune. With the default cutoff of
  // 0 only the count matters, and the prune marks leave in the same commit as the new item.
  if (recorded && *recorded) (void)hub.prune_clips_locked(max_items);
  hub.commit_and_push(std::move(lock));
  return recorded ? *recorded : std::nullopt;
}

// The pointer leads into the replica, so use it only while hub.mutex is held; null means no notes
// stream yet or an unknown id.
const sync::Record* note_record(const sync::Replica& replica, std::string_view note_id) {
  const auto stream = replica.streams.find(std::string(sync::kNoteNamespace));
  if (stream == replica.streams.end()) return nullptr;
  const auto record = stream->second.records.find(std::string(note_id));
  return record == stream->second.records.end() ? nullptr : &*record->second;
}

}  // namespace

void record_history_item(SyncHub& hub, std::string_view text, const std::optional<std::string>& html,
                         std::string_view src, std::string_view from, std::string_view via) {
  (void)record_locked(hub, sync::find_url(text, html), src, from, via);
}

std::optional<std::string> record_pc_copy(SyncHub& hub, const sync::ClipCapture& capture, std::string_view src) {
  return record_locked(hub, capture, src, "pc", "copy");
}

std::expected<std::vector<sync::Stamp>, std::string> hub_note_save_body(SyncHub& hub, std::string_view note_id,
                                                                       std::string_view body,
                                                                       const std::vector<sync::Stamp>& base_heads) {
  std::unique_lock lock(hub.mutex);
  const std::uint64_t now = hub.now_ms();
  // Cut before the comparison below, so that saving an overlong body again matches the cut text
  // already stored.
  std::string text = sync::cut_utf8(body, kNoteBodyLimit);

  if (const sync::Record* record = note_record(hub.replica, note_id)) {
    auto asked = base_heads;
    auto current = sync::head_stamps(*record);
    // Sorted copies, so that the order of the heads does not matter.
    std::sort(asked.begin(), asked.end());
    std::sort(current.begin(), current.end());
    const auto heads = sync::body_heads(*record);
    // All three must hold: on stale heads, or beside a second body head, even an equal text is
    // written as a new version with base_heads as its parents.
    if (asked == current && heads.size() == 1 && heads.front().get().text == text) {
      hub.commit_and_push(std::move(lock));
      return base_heads;
    }
  }

  sync::Fields fields;
  fields.emplace(std::string(sync::field::kBody), std::move(text));
  auto made = sync::local_op(hub.replica, sync::kNoteNamespace, note_id, std::move(fields), base_heads, now);
  if (!made) {
    const std::string reason(sync::op_problem_text(made.error()));
    log::warn("note body not saved", {{"id", note_id}, {"reason", reason}});
    hub.commit_and_push(std::move(lock));
    return std::unexpected(reason);
  }
  std::vector<sync::Stamp> result{made->op.stamp()};
  hub.commit_and_push(std::move(lock));
  return result;
}

std::expected<void, std::string> hub_note_set_field(SyncHub& hub, std::string_view note_id, std::string_view name,
                                                    sync::FieldValue value) {
  std::unique_lock lock(hub.mutex);
  const std::uint64_t now = hub.now_ms();
  const sync::Record* record = note_record(hub.replica, note_id);
  // An unknown note or a field never set gives null, so even a first false is written.
  const sync::Stamped* current = record ? sync::find_field(*record, name) : nullptr;
  // The variant compares kind first, then the value (lists entry by entry).
  if (current && current->v == value) {
    hub.commit_and_push(std::move(lock));
    return {};
  }
  sync::Fields fields;
  fields.emplace(std::string(name), std::move(value));
  auto made = sync::local_op(hub.replica, sync::kNoteNamespace, note_id, std::move(fields), std::nullopt, now);
  hub.commit_and_push(std::move(lock));
  if (!made) {
    const std::string reason(sync::op_problem_text(made.error()));
    log::warn("note field not saved", {{"id", note_id}, {"field", name}, {"reason", reason}});
    return std::unexpected(reason);
  }
  return {};
}

}  // namespace velkrin::host
