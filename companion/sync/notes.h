#pragma once
// The notes: namespace "note" of the replica. A note's body is kept as body
// versions (note_body.h) so that edits made apart survive; its other fields
// settle on the newest stamp. Deleting a note names the heads it saw, so an
// edit made elsewhere without knowing of the deletion brings the note back.
//
// The functions run on a replica the caller holds exclusively and make their
// changes as local operations (apply.h); a change that could not be stored
// whole is refused with the reason and writes nothing.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "companion/sync/apply.h"
#include "companion/sync/records.h"

namespace velkrin::companion::sync {

// A new note's body is cut to this many bytes.
inline constexpr std::size_t kNewNoteBodyLimit = 262'144;

// The user interface's view of one note.
struct NoteItem {
  std::string id;
  std::string title;
  std::string body;                    // the resolved body; empty when there is none
  std::vector<std::string> conflicts;  // the unmerged texts, newest first
  bool pinned = false;
  std::string color;  // "none" when not set
  TextList tags;
  std::int64_t created = 0;  // ms
  std::int64_t edited = 0;   // ms: the wall time of the record's newest stamp
  std::vector<Stamp> heads;  // newest first
  bool operator==(const NoteItem&) const = default;
};

// A version-4 UUID from the system's random source, 36 characters.
std::string new_record_id();

// Creates a note: created, title (even empty), body (cut to
// kNewNoteBodyLimit) and color unless it is empty or "none"; the first body
// version names no parents.
std::expected<void, OpProblem> new_note(Replica& replica, std::string_view note_id, std::string_view title,
                                        std::string_view body, std::string_view color, std::uint64_t now_ms);

// Writes a new body version based on the heads the editor started from. A
// body over kMaxTextValueBytes is refused (OpProblem::text_too_long).
std::expected<void, OpProblem> save_note_body(Replica& replica, std::string_view note_id,
                                              const std::vector<Stamp>& base_heads, std::string_view body,
                                              std::uint64_t now_ms);

// Writes one ordinary field (title, color, pinned, tags, ...) of a note.
std::expected<void, OpProblem> set_note_field(Replica& replica, std::string_view note_id, std::string_view name,
                                              FieldValue value, std::uint64_t now_ms);

// Writes deleted = true, naming the note's current heads.
std::expected<void, OpProblem> delete_note(Replica& replica, std::string_view note_id, std::uint64_t now_ms);

// nullopt for a deleted note, or one with neither body nor created field.
std::optional<NoteItem> note_item_view(const Record& record);

// The visible notes: pinned first, then the latest edited, then by id.
std::vector<NoteItem> note_items(const Streams& streams);

// The JSON object the notes list is shown from, keys in NoteItem's order;
// each head is [wall, counter, device].
nlohmann::ordered_json note_item_json(const NoteItem& item);

}  // namespace velkrin::companion::sync
