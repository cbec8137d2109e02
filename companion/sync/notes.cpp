/*
 * Turns note edits into local operations and records into the items the user interface shows. Each
 * write packs its fields into one local_op call; what differs is the parents argument, which is an
 * empty list for a first body, the editor's heads for a save and nullopt for an ordinary field. On
 * the reading side note_item_view combines the record's fields with the resolved body, and
 * note_items runs it through visible_items. The heads in an item are meant to come back as
 * base_heads of the next save, which ties the two sides together.
 */
#include "companion/sync/notes.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "companion/sync/note_body.h"
#include "core/crypto/random.h"
#include "core/encoding/encoding.h"

namespace velkrin::companion::sync {

namespace {

// Keeps only success or the reason for refusal; the operation that was made is dropped.
std::expected<void, OpProblem> done(const std::expected<LocalOp, OpProblem>& made) {
  if (!made) return std::unexpected(made.error());
  return {};
}

// Values above INT64_MAX are capped, since a plain cast would turn them negative.
std::int64_t as_ms(std::uint64_t v) { return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX)); }

}  // namespace

std::string new_record_id() {
  std::array<std::uint8_t, 16> b{};
  crypto::random_bytes(b);
  // The high half of byte 6 becomes the version digit 4 (0xAB turns into 0x4B), and the top two
  // bits of byte 8 become binary 10 (0xFF turns into 0xBF). They open the third and fourth groups
  // of the text.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string hex = encoding::hex_encode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::expected<void, OpProblem> new_note(Replica& replica, std::string_view note_id, std::string_view title,
                                        std::string_view body, std::string_view color, std::uint64_t now_ms) {
  Fields f;
  f.emplace(field::kCreated, as_ms(now_ms));
  f.emplace(field::kTitle, std::string(title));
  // A long first body is shortened here, whereas save_note_body passes its text on whole and
  // leaves the refusal to local_op.
  f.emplace(field::kBody, cut_utf8(body, kNewNoteBodyLimit));
  if (!color.empty() && color != "none") f.emplace(field::kColor, std::string(color));
  return done(local_op(replica, kNoteNamespace, note_id, std::move(f), std::vector<Stamp>{}, now_ms));
}

std::expected<void, OpProblem> save_note_body(Replica& replica, std::string_view note_id,
                                              const std::vector<Stamp>& base_heads, std::string_view body,
                                              std::uint64_t now_ms) {
  Fields f;
  f.emplace(field::kBody, std::string(body));
  // base_heads become the parents of the new version. A head missing from them is not replaced, so
  // a save from a stale editor leaves two heads for resolve_body to merge or report.
  return done(local_op(replica, kNoteNamespace, note_id, std::move(f), base_heads, now_ms));
}

std::expected<void, OpProblem> set_note_field(Replica& replica, std::string_view note_id, std::string_view name,
                                              FieldValue value, std::uint64_t now_ms) {
  Fields f;
  f.emplace(std::string(name), std::move(value));
  return done(local_op(replica, kNoteNamespace, note_id, std::move(f), std::nullopt, now_ms));
}

std::expected<void, OpProblem> delete_note(Replica& replica, std::string_view note_id, std::uint64_t now_ms) {
  return delete_record(replica, kNoteNamespace, note_id, now_ms);
}

std::optional<NoteItem> note_item_view(const Record& record) {
  if (is_deleted(record)) return std::nullopt;
  ResolvedBody resolved = resolve_body(record);
  const Stamped* created = find_field(record, field::kCreated);
  if (!resolved.body && created == nullptr) return std::nullopt;

  // Searches every field and every version, superseded ones included, so edited follows any kind
  // of change, such as pinning.
  const Stamp* newest = nullptr;
  for (const auto& [name, value] : record.fields) {
    if (newest == nullptr || *newest < value.t) newest = &value.t;
  }
  for (const auto& v : record.versions) {
    if (newest == nullptr || *newest < v.t) newest = &v.t;
  }

  NoteItem item;
  item.id = record.id;
  item.title = text_field(record.fields, field::kTitle).value_or("");
  item.body = std::move(resolved.body).value_or("");
  item.conflicts = std::move(resolved.conflicts);
  item.pinned = field_is_true(record, field::kPinned);
  item.color = text_field(record.fields, field::kColor).value_or("none");
  if (const Stamped* tags = find_field(record, field::kTags)) {
    // A tags field holding another type than a list is ignored, and the item shows no tags.
    if (const auto* list = std::get_if<TextList>(&tags->v)) item.tags = *list;
  }
  item.edited = newest ? as_ms(newest->wall) : 0;
  const auto created_ms = integer_field(record.fields, field::kCreated);
  // A negative created value is shown as 0; without an integer value the edited time stands in.
  item.created = created_ms ? std::max<std::int64_t>(*created_ms, 0) : item.edited;
  item.heads = head_stamps(record);
  return item;
}

std::vector<NoteItem> note_items(const Streams& streams) {
  return visible_items(streams, kNoteNamespace, note_item_view, [](const NoteItem& n) { return n.edited; });
}

nlohmann::ordered_json note_item_json(const NoteItem& item) {
  nlohmann::ordered_json heads = nlohmann::ordered_json::array();
  for (const auto& s : item.heads) heads.push_back(nlohmann::ordered_json::array({s.wall, s.counter, s.device}));
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // output.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = item.id;
  j["title"] = item.title;
  j["body"] = item.body;
  j["conflicts"] = item.conflicts;
  j["pinned"] = item.pinned;
  j["color"] = item.color;
  j["tags"] = item.tags;
  j["created"] = item.created;
  j["edited"] = item.edited;
  j["heads"] = std::move(heads);
  return j;
}

}  // namespace velkrin::companion::sync
