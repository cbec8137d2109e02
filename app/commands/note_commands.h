#pragma once
// The notes view's commands and the helpers the clipboard-history and sync
// settings commands share with them. Every change to a note is a local
// operation on the host's sync hub, followed by the hub's commit_and_push
// (saved, "changed" raised, pushed to the phones with a bound session).
//
// Threads: the bodies run where the dispatcher runs them (the main thread,
// note_save_file on a runtime task as it waits for its dialog). Each takes
// the hub's replica lock only for its own reads and changes.
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/command_bodies.h"
#include "companion/sync/notes.h"
#include "companion/sync/records.h"
#include "host/sync/sync_hub.h"

namespace velkrin::app {

// The running host's sync hub, or t("sync.notStarted").
std::expected<std::shared_ptr<host::SyncHub>, std::string> running_sync_hub(const platform::AppHandle& app);

// The listed note with that id, or t("sync.notStarted") / t("sync.noteGone").
std::expected<companion::sync::NoteItem, std::string> find_note_item(const platform::AppHandle& app,
                                                                     std::string_view id);

// "<title>.md": the trimmed title without control characters and / \ : * ? " < > |,
// at most 80 characters, t("notes.fallbackTitle") when nothing is left.
std::string note_file_name(std::string_view title);
// "# <title>\n\n<body>", or the body alone for an untitled note.
std::string note_markdown(const companion::sync::NoteItem& item);
// 8-4-4-4-12 hexadecimal digits: the only ids used as a folder name.
bool uuid_form(std::string_view id);

// The value note_set writes for a field, or none when the pair does not fit
// (booleans for "pinned"; strings for "title" and "color", cut to 512
// characters; arrays for "tags": their strings, each cut to 64 characters,
// the first 8).
std::optional<companion::sync::FieldValue> note_field_value(std::string_view field, const nlohmann::json& value);

// heads as the command layer checked them: [wall, counter, device] each.
std::vector<companion::sync::Stamp> stamps_of(const nlohmann::json& heads);

Answer sync_notes_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer sync_live_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer note_new_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer note_save_body_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer note_set_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer note_delete_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer note_resolve_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer note_keep_both_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer note_copy_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer note_save_file_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer note_send_file_command(const platform::AppHandle& app, const DecodedArgs& args);
// A link clicked in a note's preview, handed to the system's browser.
Answer open_note_link_command(const platform::AppHandle& app, const DecodedArgs& args);

// The clipboard-history commands.
Answer sync_clips_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer clip_pin_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer clip_delete_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer clip_clear_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer clip_copy_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer clip_send_command(const platform::AppHandle& app, const DecodedArgs& args);

}  // namespace velkrin::app
