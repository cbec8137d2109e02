#pragma once
// The hub's updates from the PC: an item that travelled between the PC and a
// phone, a history item copied back to the PC's clipboard, and a note edited
// in the PC's notes view. Each makes at most one local operation under the
// hub's replica lock and ends in commit_and_push, so it is saved, the user
// interface hears "changed" and the ready phones get it. Failures of the save
// or of the sends are handled there; the caller is not told.
//
// Any thread; each returns once the phones were sent what they lack.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/sync/clip_history.h"
#include "companion/sync/records.h"
#include "host/sync/sync_hub.h"

namespace velkrin::host {

// A note's body is cut to this many bytes (at a character boundary).
inline constexpr std::size_t kNoteBodyLimit = 262'144;

// Records text (a lone http/https link as a link) with its HTML under src,
// from and via at the current time; the same content again refreshes its
// record. A blank text records nothing.
void record_history_item(SyncHub& hub, std::string_view text, const std::optional<std::string>& html,
                         std::string_view src, std::string_view from, std::string_view via);

// Records a copy made on the PC (from "pc", via "copy"); the clip's id, or
// nullopt when the capture held nothing to keep or could not be stored.
std::optional<std::string> record_pc_copy(SyncHub& hub, const companion::sync::ClipCapture& capture,
                                          std::string_view src);

// Stores the note's body as edited from base_heads (the heads the editor
// started from) and gives the heads to pass with the next save. An unchanged
// body on the current heads writes nothing and gives base_heads back. Fails,
// writing nothing, only when the edit cannot be stored (the reason's text).
std::expected<std::vector<companion::sync::Stamp>, std::string> hub_note_save_body(
    SyncHub& hub, std::string_view note_id, std::string_view body,
    const std::vector<companion::sync::Stamp>& base_heads);

// Sets one ordinary field of a note (the caller has checked the value's
// kind); a value equal in kind and content to the current one writes
// nothing. Fails, writing nothing, only when the value cannot be stored.
std::expected<void, std::string> hub_note_set_field(SyncHub& hub, std::string_view note_id, std::string_view name,
                                                    companion::sync::FieldValue value);

}  // namespace velkrin::host
