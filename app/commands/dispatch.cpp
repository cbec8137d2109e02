/*
 * Turns a command name sent by a page into one answer on the responder that came with the call.
 * dispatch_command looks the name up in a table built on first use, then runs the entry on the
 * calling thread or as a runtime task. Before a body runs, fill checks the window and shared
 * states its entry asks for and decodes the arguments; the first failure becomes the rejection.
 * start_up is the exception to a direct answer: it sends a list of reads back through
 * dispatch_command and gathers their results under a mutex, so its reply may come from another
 * thread after the call has returned.
 */
#include "app/commands/dispatch.h"

#include <algorithm>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>

#include "app/commands/arguments.h"
#include "app/commands/backup_commands.h"
#include "app/commands/browse_commands.h"
#include "app/commands/capture_commands.h"
#include "app/commands/command_bodies.h"
#include "app/commands/edit_commands.h"
#include "app/commands/folder_commands.h"
#include "app/commands/note_commands.h"
#include "app/commands/notify_commands.h"
#include "app/commands/print_commands.h"
#include "app/commands/remote_commands.h"
#include "app/commands/stream_commands.h"
#include "app/commands/update_commands.h"
#include "app/config/application_context.h"
#include "app/outbox/outbox.h"
#include "app/state/app_state.h"
#include "app/state/media_channels.h"
#include "companion/catalog/catalog.h"
#include "core/log/log.h"
#include "host/service/server_info.h"

namespace velkrin::app {

namespace {

using platform::AppHandle;

// What a body gets: its decoded arguments and the calling window's label.
struct CommandCall {
  // Decoded from the specs in the command's table entry, so a key that a body reads has to be
  // listed there too.
  DecodedArgs args;
  std::string window;
};

using Body = std::function<Answer(const AppHandle&, const CommandCall&)>;
// A body that answers through the responder itself, exactly once, perhaps
// later and from another thread; the error it returns instead is the
// rejection, and then it has not answered.
using Later = std::function<std::optional<std::string>(const AppHandle&, const CommandCall&,
                                                       std::shared_ptr<platform::Responder>)>;

// Bit flags, so values are powers of two: window and media together are 1 | 4 = 5. A new source
// needs the next free bit, 8, and its own check in fill.
enum class Uses : unsigned { nothing = 0, window = 1, app_state = 2, media = 4 };
// The result is a plain number, not a Uses, so a third flag cannot be chained on with this
// operator; wrap that one in bits().
constexpr unsigned operator|(Uses a, Uses b) { return static_cast<unsigned>(a) | static_cast<unsigned>(b); }
constexpr unsigned bits(Uses a) { return static_cast<unsigned>(a); }

// One table entry. Either body or later is set, and run looks at later first.
struct Command {
  // The order is the decoding order, so it decides which argument is reported when several are
  // wrong.
  std::vector<ArgSpec> args;
  // Bits of Uses. fill checks just the bits set here, so a body that dereferences a shared state
  // without testing it depends on its bit being present.
  unsigned uses = 0;
  // True runs the call as a runtime task; false runs it on the thread that called
  // dispatch_command.
  bool async = false;
  Body body;
  Later later;  // instead of body
};

// A body that reads only its arguments.
Body with_args(Answer (*body)(const AppHandle&, const DecodedArgs&)) {
  return [body](const AppHandle& app, const CommandCall& call) { return body(app, call.args); };
}

// A body that reads its arguments and the calling window's label.
Body with_window(Answer (*body)(const AppHandle&, const DecodedArgs&, std::string_view)) {
  // The label reaches the body as a view into the call, which ends soon after the body returns; a
  // body that keeps the label for later work must copy it.
  return [body](const AppHandle& app, const CommandCall& call) { return body(app, call.args, call.window); };
}

// ---- Bodies ----------------------------------------------------------------

Answer about(const AppHandle&, const CommandCall&) {
  // ordered_json writes the members in the order they are added, so moving these lines changes the
  // answer's text.
  nlohmann::ordered_json out;
  out["name"] = std::string(kProductName);
  out["version"] = std::string(kVersion);
  out["core_version"] = "0.2.6";
  return out.dump();
}

// Uses AppState without a null test: the state bit in its table entry makes fill reject the call
// first when the state is missing.
Answer server_info(const AppHandle& app, const CommandCall&) {
  // The copy host start-up stored; null until then.
  const auto copy = app.state<AppState>()->server_info_copy.get();
  // An answer is JSON text that goes out as it is, so this is the JSON literal null and not a
  // quoted string.
  if (!copy) return std::string("null");
  std::string out;
  host::serialize_server_info(*copy, out);
  return out;
}

// Mixes stored flags with what the shell reports. If the shell answers "unsupported", autostart
// shows the stored flag and autostart_available is false; after a different error the stored flag
// is shown too, but the switch stays available.
Answer settings(const AppHandle& app, const CommandCall&) {
  const auto s = app.state<AppState>()->app_settings.get();
  // The autostart entry's own state when the shell can tell it.
  const auto entry = app.runtime().autostart_enabled();
  nlohmann::ordered_json out;
  out["clipboard_watch"] = s.clipboard_watch;
  out["clipboard_autocopy"] = s.clipboard_autocopy;
  out["autostart"] = entry ? *entry : s.autostart;
  // Lets the window show the switch off limits, with why, instead of failing.
  out["autostart_available"] = entry || entry.error().kind != platform::ShellErrorKind::unsupported;
  out["open_links_auto"] = s.open_links_auto;
  out["version"] = std::string(kVersion);
  return out.dump();
}

Answer outbox(const AppHandle& app, const CommandCall&) { return outbox_json(app); }

// The id was decoded as u64 before this runs, so -1 or 1.5 has already been rejected. Success has
// no value to report and answers null; a failure passes on the text from retry_send.
Answer retry(const AppHandle& app, const CommandCall& call) {
  if (auto r = retry_send(app, call.args.number("id")); !r) return std::unexpected(r.error());
  return std::string("null");
}

// Same contract as retry: null on success, the text from cancel_send as the rejection.
Answer cancel(const AppHandle& app, const CommandCall& call) {
  if (auto r = cancel_send(app, call.args.number("id")); !r) return std::unexpected(r.error());
  return std::string("null");
}

// ---- Start-up ----------------------------------------------------------------

// What the main window reads as it starts: commands without arguments that
// only read, so that answering them together changes nothing.
constexpr std::string_view kStartUpReads[] = {
    "ui_env",       "browse_view",   "server_info",  "settings",      "capture_settings", "print_jobs",   "captures",
    "update_state", "sync_notes",    "sync_clips",   "sync_settings", "sync_live",        "backup_state", "outbox",
    "peers",        "notifications", "remote_state", "edits",         "stream_list",      "camera_state",
};

// The reads' answers, gathered into one object once the last has come (the
// slow ones come from the runtime): {"<command>": {"ok": result} or
// {"error": text}, …}.
class StartUpAnswers {
 public:
  // The sizes come from names_, not from the parameter, which has been moved from by then; this
  // works because names_ is declared before entries_ and left_. The list must not be empty, since
  // the answer is sent from put alone.
  StartUpAnswers(std::vector<std::string> names, std::shared_ptr<platform::Responder> out)
      : names_(std::move(names)), entries_(names_.size()), left_(names_.size()), out_(std::move(out)) {}

  // Stores one read's entry; the call that fills the last open slot also builds and sends the
  // whole answer. With outbox and peers, left_ goes from 2 to 1 and the first call returns; the
  // second brings it to 0 and sends {"outbox":{"ok":[]},"peers":{"ok":[]}} when both lists are
  // empty.
  void put(std::size_t slot, std::string entry) {
    // Declared outside the locked block so that the finished text outlives the lock.
    std::string whole;
    {
      std::lock_guard lock(mu_);
      // An empty string marks a slot as open, which works because StartUpSlot wraps its text in
      // braces and so cannot pass an empty one. A second answer for a slot is dropped; counting it
      // would bring left_ to 0 while another read was still missing.
      if (slot >= entries_.size() || !entries_[slot].empty()) return;
      entries_[slot] = std::move(entry);
      if (--left_ > 0) return;
      whole = "{";
      for (std::size_t i = 0; i < names_.size(); ++i) {
        if (i > 0) whole += ',';
        // The name is dumped to quote and escape it; the entry is JSON already and is pasted in
        // unchanged.
        whole += nlohmann::json(names_[i]).dump() + ':' + entries_[i];
      }
      whole += '}';
    }
    // Called after the lock is released, so that the responder's own work does not run while mu_
    // is held.
    out_->resolve(std::move(whole));
  }

 private:
  // Reads on the runtime may answer while others answer on the thread that runs start_up, so put
  // can be entered from several threads at once.
  std::mutex mu_;
  // A name's index here is also the slot of its entry.
  const std::vector<std::string> names_;
  std::vector<std::string> entries_;  // guarded by mu_
  // Slots still open. It drops once per slot, so one call alone sees it reach zero.
  std::size_t left_;                  // guarded by mu_
  // Gets a resolve even when some reads were rejected; their errors are inside the object.
  std::shared_ptr<platform::Responder> out_;
};

// The responder handed to a single read. The read runs through the normal path without knowing it
// is part of start_up, and its answer lands in the slot given here.
class StartUpSlot final : public platform::Responder {
 public:
  StartUpSlot(std::shared_ptr<StartUpAnswers> answers, std::size_t slot) : answers_(std::move(answers)), slot_(slot) {}
  // The text is valid JSON already, so wrapping it is enough: [] becomes {"ok":[]}.
  void resolve(std::string json) override { answers_->put(slot_, R"({"ok":)" + json + "}"); }
  // A rejection fills the slot like a result does, so one failing read does not hold back the
  // others.
  void reject(std::string json) override { answers_->put(slot_, R"({"error":)" + json + "}"); }

 private:
  // Shared by the slots, since start_up may return while slow reads are still running; the
  // collector lives until the last slot lets go of it.
  std::shared_ptr<StartUpAnswers> answers_;
  std::size_t slot_;
};

// The main window's start in one call: its pages listen to every event of
// `events` first, so that whatever changes after a read is heard, and then
// every command of `reads` runs as it would alone.
std::optional<std::string> start_up(const AppHandle& app, const CommandCall& call,
                                    std::shared_ptr<platform::Responder> responder) {
  // Both keys are declared as text lists in the table, so a call that lacks one or sends another
  // type has been rejected before this point.
  const auto events = call.args.value<std::vector<std::string>>("events");
  auto reads = call.args.value<std::vector<std::string>>("reads");
  // The whole list is checked before anything is listened to or run, so a refused call has no
  // effect. Names must match exactly: "peers " with a trailing space is refused, and so is
  // start_up itself, which rules out recursion.
  for (const auto& read : reads) {
    if (std::find(std::begin(kStartUpReads), std::end(kStartUpReads), read) == std::end(kStartUpReads)) {
      return "command start_up cannot read " + read;
    }
  }
  // unique drops equal neighbours only, hence the sort: peers, outbox, peers becomes outbox,
  // peers. Without this a repeated read would put the same key into the object twice.
  std::sort(reads.begin(), reads.end());
  reads.erase(std::unique(reads.begin(), reads.end()), reads.end());
  // The first event that cannot be listened to ends the call with its message, before a read has
  // run; the loop does not undo the events before it.
  for (const auto& event : events) {
    if (auto listened = app.runtime().listen(call.window, event); !listened) return listened.error().message;
  }
  // With no reads there is no slot to trigger the answer, so it is given here, after the events
  // are registered.
  if (reads.empty()) {
    responder->resolve("{}");
    return std::nullopt;
  }
  // The names are copied because the loop below still needs them. From here on the collector gives
  // the answer, so no error text may be returned any more.
  auto answers = std::make_shared<StartUpAnswers>(reads, std::move(responder));
  for (std::size_t i = 0; i < reads.size(); ++i) {
    // The reads declare no arguments, so "{}" decodes and no channel lookup is needed. The return
    // value is not looked at: a name added to kStartUpReads must also be in the table, or its slot
    // would stay open and start_up would not answer.
    dispatch_command(app, {reads[i], "{}", call.window, std::make_shared<StartUpSlot>(answers, i), nullptr});
  }
  return std::nullopt;
}

// ---- The table -------------------------------------------------------------

ArgSpec text(std::string_view key) { return {key, ArgType::text, {}}; }
// Leaving the key out and sending null count as the same, as in {} and {"path":null} for reveal.
ArgSpec opt_text(std::string_view key) { return {key, ArgType::opt_text, {}}; }
ArgSpec boolean(std::string_view key) { return {key, ArgType::boolean, {}}; }
ArgSpec opt_bool(std::string_view key) { return {key, ArgType::opt_bool, {}}; }

using Table = std::unordered_map<std::string_view, Command>;

// Built once, on the first call, which the language makes thread-safe for a local static, and
// constant afterwards, so runtime threads can read it without a lock. The keys are views, so names
// must be string literals; a name built at run time would dangle.
const Table& commands() {
  static const Table table = [] {
    Table t;
    const auto nothing = bits(Uses::nothing);
    const auto state = bits(Uses::app_state);
    const auto window = bits(Uses::window);
    auto add = [&](std::string_view name, std::vector<ArgSpec> args, unsigned uses, Body body, bool async = false) {
      // emplace keeps an existing entry, so adding a name a second time has no effect and the
      // first entry stays.
      t.emplace(name, Command{std::move(args), uses, async, std::move(body), {}});
    };

    // General.
    add("about", {}, nothing, about);
    add("send_text", {text("text")}, nothing, with_args(send_text_command));
    add("copy_text", {text("text")}, state, with_args(copy_text_command));
    add("send_clipboard", {}, nothing, with_args(send_clipboard_command));
    // Has the signature of Body already and so needs no wrapper.
    add("server_info", {}, state, server_info);
    add("revoke_peer", {text("deviceId")}, nothing, with_args(revoke_peer_command), true);
    add("third_party_notices", {}, nothing, with_args(third_party_notices_command), true);
    // Streams and the camera.
    add("stream_list", {}, nothing, with_args(stream_list_command));
    add("stream_stop", {text("streamId")}, nothing, with_args(stream_stop_command));
    add("stream_keyframe", {text("streamId")}, nothing, with_args(stream_keyframe_command));
    // Needs two sources, flags 1 | 4 = 5. want is decoded before onMedia, so a call with both
    // wrong reports want.
    add("stream_subscribe", {opt_text("want"), {"onMedia", ArgType::channel, {}}}, Uses::window | Uses::media,
        with_window(stream_subscribe_command));
    add("stream_unsubscribe", {}, Uses::window | Uses::media, with_window(stream_unsubscribe_command));
    add("stream_record", {text("streamId"), boolean("on")}, nothing, with_args(stream_record_command));
    // With all three flags optional, {} is a valid call.
    add("mirror_window_set", {opt_bool("onTop"), opt_bool("fullscreen"), opt_bool("close")}, window,
        with_window(mirror_window_set_command));
    add("set_camera_prefs", {{"prefs", ArgType::stream_prefs, {}}}, nothing, with_args(set_camera_prefs_command));
    add("camera_state", {}, nothing, with_args(camera_state_command));
    add("vcam_install", {}, nothing, with_args(vcam_install_command), true);
    // Settings and pairing.
    add("settings", {}, state, settings);
    add("set_clipboard_watch", {boolean("enabled")}, state, with_args(set_clipboard_watch_command));
    add("set_clipboard_autocopy", {boolean("enabled")}, state, with_args(set_clipboard_autocopy_command));
    add("set_autostart", {boolean("enabled")}, state, with_args(set_autostart_command));
    add("set_open_links_auto", {boolean("enabled")}, state, with_args(set_open_links_auto_command));
    add("open_pairing", {}, nothing, with_args(open_pairing_command));
    add("close_pairing", {}, nothing, with_args(close_pairing_command));
    add("pairing_state", {}, nothing, with_args(pairing_state_command));
    // Devices, files and the language.
    add("peers", {}, state, with_args(peers_command));
    add("set_clipboard_read", {text("deviceId"), boolean("allowed")}, state, with_args(set_clipboard_read_command));
    add("open_logs", {}, state, with_args(open_logs_command));
    add("ui_env", {}, state, with_args(ui_env_command));
    // Added without the helper, which fills body and leaves later empty; this entry needs the
    // reverse. The window bit ensures there is a window to register the events for.
    t.emplace("start_up", Command{{{"events", ArgType::text_list, {}}, {"reads", ArgType::text_list, {}}},
                                  window, false, nullptr, start_up});
    add("pick_files", {}, nothing, with_args(pick_files_command));
    add("reveal", {opt_text("path")}, state, with_args(reveal_command));
    add("set_language", {opt_text("language")}, state, with_args(set_language_command));
    // Backup and editing.
    add("backup_state", {}, nothing, with_args(backup_state_command), true);
    add("set_backup_settings", {{"settings", ArgType::backup_settings, {}}}, nothing,
        with_args(set_backup_settings_command), true);
    add("open_backup_folder", {opt_text("path")}, nothing, with_args(open_backup_folder_command));
    add("pick_backup_folder", {}, nothing, with_args(pick_backup_folder_command), true);
    add("edits", {}, nothing, with_args(edits_command));
    add("stop_edit", {text("id")}, nothing, with_args(stop_edit_command));
    add("reveal_edit", {text("id")}, nothing, with_args(reveal_edit_command));
    // Open-on-PC requests.
    add("open_pending", {text("id")}, nothing, with_args(open_pending_command));
    add("dismiss_open", {text("id")}, nothing, with_args(dismiss_open_command));
    // Updates and problem reports. Reading a whole installer or the logs,
    // writing a report, reading backup markers, writing the trust store and
    // pruning the history take long: these run on the runtime, not the main
    // thread.
    add("update_state", {}, nothing, with_args(update_state_command));
    add("update_fetch", {}, nothing, with_args(update_fetch_command), true);
    add("update_install", {}, nothing, with_args(update_install_command), true);
    add("report_problem", {}, state, with_args(report_problem_command), true);
    add("reveal_report", {text("path")}, nothing, with_args(reveal_report_command));
    // The outbox.
    add("outbox", {}, state, outbox);
    // The decoder accepts ids up to 18446744073709551615; one more, a negative number or a
    // fraction is rejected before retry runs.
    add("retry_send", {{"id", ArgType::u64, {}}}, nothing, retry);
    add("cancel_send", {{"id", ArgType::u64, {}}}, nothing, cancel);
    // Phone notifications.
    add("notifications", {}, nothing, with_args(notifications_command));
    add("set_notify_settings", {{"settings", ArgType::notify_settings, {}}}, nothing,
        with_args(set_notify_settings_command));
    add("mute_app", {text("appId"), boolean("muted")}, nothing, with_args(mute_app_command));
    // uid is 32 bits wide: 4294967295 decodes, 4294967296 is rejected.
    add("notification_action", {{"uid", ArgType::u32, {}}, boolean("positive")}, nothing,
        with_args(notification_action_command));
    add("clear_notifications", {}, nothing, with_args(clear_notifications_command));
    add("retry_notifications", {}, nothing, with_args(retry_notifications_command));
    add("open_bluetooth_settings", {}, nothing, with_args(open_bluetooth_settings_command));
    // Notes and clipboard history.
    // The page reads both lists after every change; with images in the
    // history they are megabytes of text to build: off the main thread.
    add("sync_notes", {}, nothing, with_args(sync_notes_command), true);
    add("sync_clips", {}, nothing, with_args(sync_clips_command), true);
    add("sync_live", {}, nothing, with_args(sync_live_command));
    add("note_new", {}, nothing, with_args(note_new_command));
    add("note_save_body", {text("id"), text("body"), {"heads", ArgType::stamp_list, {}}}, nothing,
        with_args(note_save_body_command));
    // An object such as {"any":[1,null]} passes the decoder, so the body has to judge whether the
    // value suits the field. Leaving the key out is still an error.
    add("note_set", {text("id"), text("field"), {"value", ArgType::json, {}}}, nothing, with_args(note_set_command));
    add("note_delete", {text("id")}, nothing, with_args(note_delete_command));
    add("note_resolve", {text("id"), text("keep")}, nothing, with_args(note_resolve_command));
    add("note_keep_both", {text("id")}, nothing, with_args(note_keep_both_command));
    add("note_copy", {text("id")}, nothing, with_args(note_copy_command));
    // Waits for its dialog, so off the main thread's queue.
    add("note_save_file", {text("id")}, nothing, with_args(note_save_file_command), true);
    add("note_send_file", {text("id")}, nothing, with_args(note_send_file_command), true);
    // The shell may take a moment to start the browser.
    add("open_note_link", {text("url")}, nothing, with_args(open_note_link_command), true);
    add("clip_pin", {text("id"), boolean("pinned")}, nothing, with_args(clip_pin_command));
    add("clip_delete", {text("id")}, nothing, with_args(clip_delete_command));
    add("clip_clear", {}, nothing, with_args(clip_clear_command));
    add("clip_copy", {text("id"), boolean("formatted")}, nothing, with_args(clip_copy_command));
    add("clip_send", {text("id")}, nothing, with_args(clip_send_command));
    add("sync_settings", {}, nothing, with_args(sync_settings_command));
    add("set_sync_settings", {{"settings", ArgType::sync_settings, {}}}, nothing, with_args(set_sync_settings_command),
        true);
    // Shared and watched folders.
    add("browse_view", {}, nothing, with_args(browse_view_command));
    add("share_pick", {}, nothing, with_args(share_pick_command), true);
    add("share_folder", {text("path")}, nothing, with_args(share_folder_command));
    add("unshare_folder", {text("path")}, nothing, with_args(unshare_folder_command));
    add("set_share_hidden", {text("path"), boolean("on")}, nothing, with_args(set_share_hidden_command));
    add("set_watch", {boolean("enabled")}, nothing, with_args(set_watch_command));
    // The words are matched exactly, so "Move" is rejected. The one-key form
    // {"after":{"keep":null}} counts as "keep", but an object with two keys does not decode.
    add("set_watch_after", {{"after", ArgType::word, {"keep", "move", "delete"}}}, nothing,
        with_args(set_watch_after_command));
    add("pick_watch_folder", {}, nothing, with_args(pick_watch_folder_command), true);
    add("open_watch_folder", {}, nothing, with_args(open_watch_folder_command));
    // Remote control.
    add("remote_state", {}, nothing, with_args(remote_state_command));
    add("set_remote_permission", {text("deviceId"), boolean("allowed")}, nothing,
        with_args(set_remote_permission_command));
    add("stop_remote", {text("deviceId")}, nothing, with_args(stop_remote_command));
    // Capture and printing.
    add("capture_request", {text("kind"), opt_text("toFolder")}, nothing, with_args(capture_request_command));
    add("capture_cancel", {{"id", ArgType::u64, {}}}, nothing, with_args(capture_cancel_command));
    add("pick_capture_folder", {}, nothing, with_args(pick_capture_folder_command), true);
    add("captures", {}, nothing, with_args(captures_command));
    add("print_jobs", {}, nothing, with_args(print_jobs_command));
    add("capture_settings", {}, nothing, with_args(capture_settings_command));
    add("set_capture_settings", {{"settings", ArgType::capture_settings, {}}}, nothing,
        with_args(set_capture_settings_command));
    add("reveal_capture", {text("path")}, nothing, with_args(reveal_capture_command));
    return t;
  }();
  return table;
}

// The injected sources first, then the named arguments; the first that
// cannot be filled is the rejection text.
std::expected<CommandCall, std::string> fill(const AppHandle& app, const platform::Invocation& inv,
                                             const Command& command) {
  // Applies just to entries with the window bit; settings, for one, is answered whatever label the
  // call carries.
  if ((command.uses & bits(Uses::window)) && !app.runtime().has_window(inv.window_label)) {
    return std::unexpected("command " + inv.command + " must be called from a web-view window");
  }
  auto unmanaged = [&](std::string_view type) {
    return "state " + std::string(type) + " is not managed for command " + inv.command;
  };
  // This check is what allows bodies to use the state pointer directly. The pointer is not handed
  // on; a body looks the state up again.
  if ((command.uses & bits(Uses::app_state)) && !app.state<AppState>()) return std::unexpected(unmanaged("AppState"));
  if ((command.uses & bits(Uses::media)) && !app.state<MediaChannels>()) {
    return std::unexpected(unmanaged("MediaChannels"));
  }
  // The invocation goes along because a channel argument holds just an id, which has to be
  // resolved to a channel of the calling page.
  auto args = decode_args(inv.command, inv.args_json, command.args, inv);
  if (!args) return std::unexpected(args.error());
  return CommandCall{std::move(*args), inv.window_label};
}

// The body's answer; a body that throws answers the exception's text, so
// that no command can end the program or leave its call unanswered.
Answer answer_of(const AppHandle& app, const platform::Invocation& inv, const Command& command) {
  // fill is inside the try as well, so an exception thrown while decoding becomes a rejection like
  // one thrown by the body.
  try {
    auto call = fill(app, inv, command);
    // An ordinary refusal is returned without a log line; the warnings below are for exceptions.
    if (!call) return std::unexpected(call.error());
    return command.body(app, *call);
  } catch (const std::exception& e) {
    log::warn("command failed", {{"command", inv.command}, {"error", std::string(e.what())}});
    return std::unexpected("command " + inv.command + " failed: " + e.what());
  } catch (...) {
    // Reached by thrown values that do not derive from std::exception; they offer no text, so the
    // name of the command is all there is to report.
    log::warn("command failed", {{"command", inv.command}});
    return std::unexpected("command " + inv.command + " failed");
  }
}

// Errors are plain text and become a JSON string here. With its default handler dump throws on
// invalid UTF-8, and this runs outside the try blocks; replace puts U+FFFD in place of bad bytes,
// so such a text can still be sent.
void reject(const platform::Invocation& inv, const std::string& error) {
  inv.responder->reject(nlohmann::json(error).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// A body that answers later: only its refusal (or what it threw) is
// answered here; the responder takes the first answer only.
void run_later(const AppHandle& app, const platform::Invocation& inv, const Command& command) {
  // Stays empty when the body has accepted the call and will answer through the responder itself.
  std::optional<std::string> refused;
  try {
    if (auto call = fill(app, inv, command))
      refused = command.later(app, *call, inv.responder);
    else
      refused = call.error();
  } catch (const std::exception& e) {
    log::warn("command failed", {{"command", inv.command}, {"error", std::string(e.what())}});
    refused = "command " + inv.command + " failed: " + e.what();
  }
  // Without a text the call is left open on return, as when start_up still waits for slow reads.
  if (refused) reject(inv, *refused);
}

// later is tested first because such an entry has an empty body, and calling an empty
// std::function throws.
void run(const AppHandle& app, const platform::Invocation& inv, const Command& command) {
  if (command.later) return run_later(app, inv, command);
  Answer answer = answer_of(app, inv, command);
  if (answer) {
    // A result is JSON text already and is passed on without quoting, unlike an error.
    inv.responder->resolve(std::move(*answer));
  } else {
    reject(inv, answer.error());
  }
}

}  // namespace

// An unknown name returns before the responder is touched, so the caller can still give its own
// rejection. True means the name was found, not that the answer has been given.
bool dispatch_command(const AppHandle& app, platform::Invocation invocation) {
  const auto it = commands().find(invocation.command);
  if (it == commands().end()) return false;
  // The reference stays valid for the rest of the program's run because the table is static and
  // does not change, so a task may hold it after this function has returned.
  const Command& command = it->second;
  if (command.async) {
    // The invocation is moved into the task, since the parameter ends with this call; the handle
    // is copied for the same reason.
    app.runtime().spawn([app, &command, inv = std::move(invocation)] { run(app, inv, command); });
  } else {
    run(app, invocation, command);
  }
  return true;
}

// The names are views of literals and the specs are copies, so the list does not depend on the
// table. The order follows the hash map and should not be relied on.
std::vector<CommandArgs> command_table() {
  std::vector<CommandArgs> out;
  for (const auto& [name, command] : commands()) out.push_back({name, command.args});
  return out;
}

}  // namespace velkrin::app
