/*
 * Answers the commands on synced notes and on the clipboard history. Reads work on snapshots taken
 * from the sync hub. Commands that change the replica directly hold the hub's mutex, run the
 * operation, hand the lock to commit_and_push even when the operation failed, and only then turn
 * the result into an answer; saves of a note's body or of one field go through host helpers
 * instead. Answers are JSON text, "null" where there is nothing to tell, and failures are
 * messages.
 */
#include "app/commands/note_commands.h"

#include <algorithm>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/bridge/host_access.h"
#include "app/clipboard/clipboard_access.h"
#include "app/outbox/outbox.h"
#include "app/state/app_state.h"
#include "companion/catalog/catalog.h"
#include "companion/html/sanitize_html.h"
#include "core/crypto/hash.h"
#include "core/fs/atomic_file.h"
#include "core/text/utf8.h"
#include "host/service/host.h"
#include "host/sync/hub_updates.h"
#include "platform/folders.h"
#include "platform/path_text.h"
#include "platform/shell_exec.h"

namespace velkrin::app {

namespace sync = companion::sync;

namespace {

// Limits on what a request can put into a note's fields. Longer texts are cut and surplus tags
// dropped; neither makes the request fail.
constexpr std::size_t kFieldTextChars = 512;
constexpr std::size_t kTagChars = 64;
constexpr std::size_t kMaxTags = 8;
constexpr std::size_t kFileNameChars = 80;

std::string trimmed(std::string_view text) { return std::string(text::trim_white_space(text)); }

Answer null_answer() { return std::string("null"); }

// Compact JSON with non-ASCII text left as it is. The replace handler matters: with the default
// one, a note or clip holding invalid UTF-8 would make dump throw instead of giving an answer.
Answer json_answer(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Call this before the clipboard changes and with exactly the text that will be written, since the
// mark is a digest of that text. Without an AppState it does nothing and the copy goes on
// unmarked.
void mark_as_own_copy(const platform::AppHandle& app, std::string_view text) {
  const auto state = app.state<AppState>();
  if (!state) return;
  const auto d = crypto::sha256(as_bytes(text));
  Digest digest;
  std::copy(d.begin(), d.end(), digest.begin());
  state->mark_own_clipboard_text(digest);
}

std::expected<void, std::string> write_text_file(const std::filesystem::path& path, std::string_view text) {
  if (auto written = fs::write_atomic(path, as_bytes(text)); !written)
    return std::unexpected(written.error().message());
  return {};
}

// The path the user chose in a save dialog, none when cancelled, or the
// dialog's error. Waits for the dialog: not on the main thread's queue.
std::expected<std::optional<std::filesystem::path>, std::string> ask_save_path(const platform::AppHandle& app,
                                                                               platform::FileDialog dialog) {
  using Result = std::expected<std::optional<std::filesystem::path>, std::string>;
  // Shared because the callback needs the promise too and a promise cannot be copied. The calling
  // thread then sleeps in get() until the dialog has answered.
  auto answer = std::make_shared<std::promise<Result>>();
  auto chosen = answer->get_future();
  app.runtime().pick_paths(std::move(dialog), [answer](auto result) {
    if (!result) {
      // Three outcomes are kept apart: an error, a cancelled dialog (no list or an empty one, both
      // nullopt), and a choice, of which the first path counts.
      answer->set_value(std::unexpected(result.error().message));
    } else if (!*result || (*result)->empty()) {
      answer->set_value(std::nullopt);
    } else {
      answer->set_value((*result)->front());
    }
  });
  return chosen.get();
}

// Scans a snapshot and moves the match out of it, so the caller owns the item and needs no lock to
// read it. It does not follow later changes in the hub.
std::expected<sync::ClipItem, std::string> find_clip_item(const platform::AppHandle& app, std::string_view id) {
  const auto hub = running_sync_hub(app);
  if (!hub) return std::unexpected(hub.error());
  for (auto& item : (*hub)->clip_items_snapshot()) {
    if (item.id == id) return std::move(item);
  }
  return std::unexpected(companion::t("sync.clipGone"));
}

// Each stamp becomes an array in the fixed order wall, counter, device: a stamp of 5, 0 and "a"
// gives [5,0,"a"].
nlohmann::ordered_json stamps_json(const std::vector<sync::Stamp>& stamps) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& s : stamps) out.push_back(nlohmann::ordered_json::array({s.wall, s.counter, s.device}));
  return out;
}

}  // namespace

// The shared pointer returned keeps the hub alive for the whole command, even if the host lets go
// of it meanwhile. A host without a hub gives the same error as no host.
std::expected<std::shared_ptr<host::SyncHub>, std::string> running_sync_hub(const platform::AppHandle& app) {
  const auto host = running_host(app);
  if (!host || !host->sync) return std::unexpected(companion::t("sync.notStarted"));
  return host->sync;
}

// Gives an owned copy from a snapshot, as find_clip_item does. Its heads are those of that moment,
// which is why resolve and keep-both pass them on when they save.
std::expected<sync::NoteItem, std::string> find_note_item(const platform::AppHandle& app, std::string_view id) {
  const auto hub = running_sync_hub(app);
  if (!hub) return std::unexpected(hub.error());
  for (auto& item : (*hub)->note_items_snapshot()) {
    if (item.id == id) return std::move(item);
  }
  return std::unexpected(companion::t("sync.noteGone"));
}

std::string note_file_name(std::string_view title) {
  const std::string outer = trimmed(title);
  std::string kept;
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < outer.size() && count < kFileNameChars;) {
    const auto step = text::utf8_next(outer, pos);
    const char32_t c = step.code_point;
    const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    // The ASCII test must come first: cast to char, a character such as U+012F would shrink to
    // 0x2F and be taken for a slash.
    const bool reserved =
        c < 0x80 && std::string_view("/\\:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos;
    if (!control && !reserved) {
      kept.append(outer, pos, step.length);
      ++count;
    }
    // Advances for dropped characters too; otherwise the loop would stay on the first one for
    // ever.
    pos += step.length;
  }
  // Trimmed a second time because dropping characters or stopping at the limit can leave a space
  // at an end: "? a" is " a" at this point.
  std::string name = trimmed(kept);
  if (name.empty()) name = companion::t("notes.fallbackTitle");
  return name + ".md";
}

// Title "Shop" with body "milk" gives "# Shop", an empty line, then "milk". A title of white space
// alone adds no heading, so the body comes back unchanged.
std::string note_markdown(const sync::NoteItem& item) {
  const std::string title = trimmed(item.title);
  if (title.empty()) return item.body;
  return "# " + title + "\n\n" + item.body;
}

// Accepts 32 hex digits in either case with hyphens at 8, 13, 18 and 23, and nothing else. No dot
// or path separator can pass, so an accepted id is a single folder name.
bool uuid_form(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Field and JSON type have to fit together; any other pair gives nullopt, which note_set_command
// reports as an error. A field added here needs its own type check.
std::optional<sync::FieldValue> note_field_value(std::string_view field, const nlohmann::json& value) {
  if (value.is_boolean() && field == "pinned") return sync::FieldValue(value.get<bool>());
  if (value.is_string() && (field == "title" || field == "color")) {
    return sync::FieldValue(text::first_chars(value.get_ref<const std::string&>(), kFieldTextChars));
  }
  if (value.is_array() && field == "tags") {
    sync::TextList tags;
    for (const auto& e : value) {
      // Counts the tags taken, not the elements seen: in ["a", 3, "b"] the number is skipped and
      // uses up none of the limit.
      if (tags.size() == kMaxTags) break;
      if (e.is_string()) tags.push_back(text::first_chars(e.get_ref<const std::string&>(), kTagChars));
    }
    return sync::FieldValue(std::move(tags));
  }
  return std::nullopt;
}

// ---- Notes -----------------------------------------------------------------

Answer sync_notes_command(const platform::AppHandle& app, const DecodedArgs&) {
  auto out = nlohmann::ordered_json::array();
  // Without a hub the answer is an empty list, not an error.
  if (const auto hub = running_sync_hub(app)) {
    for (const auto& item : (*hub)->note_items_snapshot()) out.push_back(sync::note_item_json(item));
  }
  return json_answer(out);
}

// True while the hub has at least one peer. The peers are read under the hub's mutex, and no hub
// counts as not live.
Answer sync_live_command(const platform::AppHandle& app, const DecodedArgs&) {
  const auto hub = running_sync_hub(app);
  if (!hub) return std::string("false");
  std::lock_guard lock((*hub)->mutex);
  return std::string((*hub)->peers.empty() ? "false" : "true");
}

Answer note_new_command(const platform::AppHandle& app, const DecodedArgs&) {
  const std::string id = sync::new_record_id();
  const auto hub = running_sync_hub(app);
  if (!hub) return std::unexpected(hub.error());
  auto& h = **hub;
  std::unique_lock lock(h.mutex);
  auto made = sync::new_note(h.replica, id, "", "", "", h.now_ms());
  // The lock moves into this call, so the replica must not be touched after it. The result was
  // taken before and is looked at afterwards, so success and failure both pass through here.
  h.commit_and_push(std::move(lock));
  if (!made) return std::unexpected(std::string(sync::op_problem_text(made.error())));
  return json_answer(id);
}

// Takes the stamps the caller names as heads and answers with the stamps the save returned. The
// helper gets the hub itself, so no lock is taken here.
Answer note_save_body_command(const platform::AppHandle& app, const DecodedArgs& args) {
  const auto heads = args.value<std::vector<sync::Stamp>>("heads");
  const auto hub = running_sync_hub(app);
  if (!hub) return std::unexpected(hub.error());
  // A body that cannot be stored is reported, never answered as saved: the
  // editor keeps the text and the user sees why.
  auto saved = host::hub_note_save_body(**hub, args.text("id"), args.text("body"), heads);
  if (!saved) return std::unexpected(saved.error());
  return json_answer(stamps_json(*saved));
}

Answer note_set_command(const platform::AppHandle& app, const DecodedArgs& args) {
  const std::string field = args.text("field");
  // A missing value and one of the wrong type end alike: "pinned" with the text "yes" answers
  // "cannot set pinned". This is settled before the hub is looked up.
  const auto* given = args.get<nlohmann::json>("value");
  auto value = given ? note_field_value(field, *given) : std::nullopt;
  if (!value) return std::unexpected("cannot set " + field);
  const auto hub = running_sync_hub(app);
  if (!hub) return std::unexpected(hub.error());
  if (auto set = host::hub_note_set_field(**hub, args.text("id"), field, std::move(*value)); !set) {
    return std::unexpected(set.error());
  }
  return null_answer();
}

Answer note_delete_command(const platform::AppHandle& app, const DecodedArgs& args) {
  const auto hub = running_sync_hub(app);
  if (!hub) return std::unexpected(hub.error());
  auto& h = **hub;
  std::unique_lock lock(h.mutex);
  // Naming the heads it saw: an edit made elsewhere meanwhile brings the note back.
  auto deleted = sync::delete_note(h.replica, args.text("id"), h.now_ms());
  h.commit_and_push(std::move(lock));
  if (!deleted) return std::unexpected(std::string(sync::op_problem_text(deleted.error())));
  return null_answer();
}

// Settles a conflict on the text the user kept, saved against the heads of the note as it was just
// read. That read comes before the lock.
Answer note_resolve_command(const platform::AppHandle& app, const DecodedArgs& args) {
  const auto item = find_note_item(app, args.text("id"));
  if (!item) return std::unexpected(item.error());
  const auto hub = running_sync_hub(app);
  if (!hub) return std::unexpected(hub.error());
  auto& h = **hub;
  std::unique_lock lock(h.mutex);
  const std::string keep = text::cut_utf8(args.text("keep"), host::kNoteBodyLimit);
  auto saved = sync::save_note_body(h.replica, item->id, item->heads, keep, h.now_ms());
  h.commit_and_push(std::move(lock));
  if (!saved) return std::unexpected(std::string(sync::op_problem_text(saved.error())));
  return null_answer();
}

Answer note_keep_both_command(const platform::AppHandle& app, const DecodedArgs& args) {
  const auto item = find_note_item(app, args.text("id"));
  if (!item) return std::unexpected(item.error());
  // Without a conflict there is no second version, so the command stops before it makes a copy.
  if (item->conflicts.empty()) return std::unexpected(companion::t("sync.nothingToKeep"));
  const std::string& other = item->conflicts.front();
  std::string base = trimmed(item->title);
  if (base.empty()) base = companion::t("notes.fallbackTitle");
  std::string title = companion::t_with("sync.otherVersion", {{"title", base}});
  // These invisible direction marks would otherwise become part of the stored title. The search
  // goes on from the same position because erasing moves the rest of the text there.
  for (const std::string_view isolate : {"\xE2\x81\xA8", "\xE2\x81\xA9"}) {  // U+2068, U+2069
    for (auto at = title.find(isolate); at != std::string::npos; at = title.find(isolate, at)) {
      title.erase(at, isolate.size());
    }
  }
  const auto hub = running_sync_hub(app);
  if (!hub) return std::unexpected(hub.error());
  auto& h = **hub;
  std::unique_lock lock(h.mutex);
  const std::uint64_t now = h.now_ms();
  // The other version is kept as a note first; only then does this note
  // settle on its own text, so neither version can be lost between the two.
  auto made = sync::new_note(h.replica, sync::new_record_id(), text::first_chars(title, kFieldTextChars), other,
                             item->color, now);
  // If the copy cannot be made, this note is left as it was, still in conflict, so the user can
  // try again.
  if (!made) {
    h.commit_and_push(std::move(lock));
    return std::unexpected(std::string(sync::op_problem_text(made.error())));
  }
  // Saves the note's own text again, this time against all the heads that were read, which is what
  // settles the conflict.
  auto saved = sync::save_note_body(h.replica, item->id, item->heads, item->body, now);
  h.commit_and_push(std::move(lock));
  if (!saved) return std::unexpected(std::string(sync::op_problem_text(saved.error())));
  return null_answer();
}

Answer note_copy_command(const platform::AppHandle& app, const DecodedArgs& args) {
  const auto item = find_note_item(app, args.text("id"));
  if (!item) return std::unexpected(item.error());
  const std::string text = note_markdown(*item);
  // The mark covers the text with its heading; a digest of the body alone would not match what
  // lands on the clipboard.
  mark_as_own_copy(app, text);
  if (auto written = write_clipboard_html(app_clipboard(app), text, std::nullopt); !written) {
    return std::unexpected(written.error());
  }
  return null_answer();
}

// Blocks until the dialog closes, so it must not run on the main thread. The file gets the note as
// it was read before the dialog opened.
Answer note_save_file_command(const platform::AppHandle& app, const DecodedArgs& args) {
  const auto item = find_note_item(app, args.text("id"));
  if (!item) return std::unexpected(item.error());
  platform::FileDialog dialog;
  dialog.title = companion::t("dialog.saveNote");
  dialog.save = true;
  dialog.file_name = note_file_name(item->title);
  dialog.filters.push_back({companion::t("dialog.markdown"), {"md"}});
  const auto chosen = ask_save_path(app, std::move(dialog));
  if (!chosen) return std::unexpected(chosen.error());
  // Cancelling is no error: it answers null, while a finished save answers the path, so the caller
  // can tell them apart.
  if (!*chosen) return null_answer();
  if (auto written = write_text_file(**chosen, note_markdown(*item)); !written) {
    return std::unexpected(written.error());
  }
  return json_answer(platform::path_utf8(**chosen));
}

Answer note_send_file_command(const platform::AppHandle& app, const DecodedArgs& args) {
  const std::string id = args.text("id");
  const auto item = find_note_item(app, id);
  if (!item) return std::unexpected(item.error());
  // The id becomes a folder name: only the form this program and the phones
  // make is let near the file system.
  if (!uuid_form(id)) return std::unexpected(companion::t("sync.noteGone"));
  const auto temp = platform::known_folder(platform::KnownFolder::temp);
  if (!temp) return std::unexpected(std::string("no temporary folder"));
  // One folder per note lets two notes with the same title be sent without one file replacing the
  // other.
  const auto folder = *temp / "Velkrin" / "notes" / platform::path_from_utf8(id);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  const auto path = folder / platform::path_from_utf8(note_file_name(item->title));
  if (auto written = write_text_file(path, note_markdown(*item)); !written) return std::unexpected(written.error());
  // The file has to be complete by now, since the outbox is given its path and not its contents.
  spawn_delivery(app, OutboxFile{platform::path_utf8(path), true});
  return null_answer();
}

Answer open_note_link_command(const platform::AppHandle&, const DecodedArgs& args) {
  // Links of a note open in the user's own browser or mail program, never
  // inside the program's window; anything but a web or mail link is refused.
  const auto url = args.text("url");
  // Only the opener is chosen here; a refusal comes back from it as an error and is passed on.
  auto opened = platform::is_mail_url(url) ? platform::shell_open_mail_link(url) : platform::shell_open_url(url);
  if (!opened) return std::unexpected(opened.error());
  return null_answer();
}

// ---- Clipboard history ---------------------------------------------------

Answer sync_clips_command(const platform::AppHandle& app, const DecodedArgs&) {
  auto out = nlohmann::ordered_json::array();
  // As with the notes, no hub means an empty history.
  if (const auto hub = running_sync_hub(app)) {
    for (const auto& item : (*hub)->clip_items_snapshot()) out.push_back(sync::clip_item_json(item));
  }
  return json_answer(out);
}

Answer clip_pin_command(const platform::AppHandle& app, const DecodedArgs& args) {
  const auto hub = running_sync_hub(app);
  if (!hub) return std::unexpected(hub.error());
  auto& h = **hub;
  std::unique_lock lock(h.mutex);
  sync::Fields fields;
  // The operation carries the pinned field alone, so the same command pins and unpins according to
  // the flag.
  fields.emplace("pinned", args.flag("pinned"));
  auto made = sync::local_op(h.replica, sync::kClipNamespace, args.text("id"), std::move(fields),
                             std::nullopt, h.now_ms());
  h.commit_and_push(std::move(lock));
  if (!made) return std::unexpected(std::string(sync::op_problem_text(made.error())));
  return null_answer();
}

Answer clip_delete_command(const platform::AppHandle& app, const DecodedArgs& args) {
  const auto hub = running_sync_hub(app);
  if (!hub) return std::unexpected(hub.error());
  auto& h = **hub;
  std::unique_lock lock(h.mutex);
  auto deleted = sync::delete_clip(h.replica, args.text("id"), h.now_ms());
  h.commit_and_push(std::move(lock));
  if (!deleted) return std::unexpected(std::string(sync::op_problem_text(deleted.error())));
  return null_answer();
}

// Empties the history except for pinned clips. With three clips, one of them pinned, it makes two
// deletions and a single commit. One that fails is passed over so that the others still go.
Answer clip_clear_command(const platform::AppHandle& app, const DecodedArgs&) {
  const auto hub = running_sync_hub(app);
  if (!hub) return std::unexpected(hub.error());
  auto& h = **hub;
  std::unique_lock lock(h.mutex);
  const std::uint64_t now = h.now_ms();
  for (const auto& item : sync::clip_items(h.replica.streams)) {
    if (!item.pinned) (void)sync::delete_clip(h.replica, item.id, now);
  }
  h.commit_and_push(std::move(lock));
  return null_answer();
}

Answer clip_copy_command(const platform::AppHandle& app, const DecodedArgs& args) {
  const auto item = find_clip_item(app, args.text("id"));
  if (!item) return std::unexpected(item.error());
  // An image clip is refused before anything is marked or written.
  if (item->kind == "image") return std::unexpected(companion::t("sync.imageCopy"));
  mark_as_own_copy(app, item->text);
  std::optional<std::string> html;
  // Formatting is used only when it was asked for and the clip has some; otherwise the copy is
  // plain text. It goes through sanitize_html before it reaches the clipboard.
  if (args.flag("formatted") && item->html) html = companion::sanitize_html(*item->html);
  if (auto written = write_clipboard_html(app_clipboard(app), item->text, html); !written) {
    return std::unexpected(written.error());
  }
  const auto hub = running_sync_hub(app);
  if (!hub) return std::unexpected(hub.error());
  sync::ClipCapture capture;
  capture.kind = item->kind;
  capture.text = item->text;
  (void)host::record_pc_copy(**hub, capture, (*hub)->pc_name);
  return null_answer();
}

// Sends from the stored clip and leaves the PC's clipboard alone. A null answer means the clip was
// handed to the outbox, not that it arrived.
Answer clip_send_command(const platform::AppHandle& app, const DecodedArgs& args) {
  const auto item = find_clip_item(app, args.text("id"));
  if (!item) return std::unexpected(item.error());
  spawn_delivery(app, OutboxClipboard{item->text, item->html});
  return null_answer();
}

}  // namespace velkrin::app
