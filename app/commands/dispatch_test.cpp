#include "app/commands/dispatch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "app/browse/shared_folders.h"
#include "app/clipboard/clipboard_access.h"
#include "app/state/app_state.h"
#include "app/state/notify_state.h"
#include "app/state/stream_state.h"
#include "app/vcam/camera_support.h"
#include "platform/testing/memory_clipboard.h"
#include "platform/testing/temp_dir.h"
#include "app/testing/fake_app.h"
#include "companion/catalog/catalog.h"
#include "host/service/server_info.h"

namespace velkrin::app {
namespace {

using shell::PageAnswer;
using testing::FakeShell;
using testing::start_fake_app;

// The front end's 96 commands.
constexpr const char* kCommands[] = {
    "about", "send_text", "copy_text", "send_clipboard", "server_info", "revoke_peer", "third_party_notices",
    "stream_list", "stream_stop", "stream_keyframe", "stream_subscribe", "stream_unsubscribe", "stream_record",
    "mirror_window_set", "set_camera_prefs", "camera_state", "vcam_install", "settings", "set_clipboard_watch",
    "set_clipboard_autocopy", "set_autostart", "set_open_links_auto", "open_pairing", "close_pairing",
    "pairing_state", "peers", "set_clipboard_read", "open_logs", "ui_env", "pick_files", "reveal", "set_language",
    "backup_state", "set_backup_settings", "open_backup_folder", "pick_backup_folder", "edits", "stop_edit",
    "reveal_edit", "open_pending", "dismiss_open", "update_state", "update_fetch", "update_install",
    "report_problem", "reveal_report", "outbox", "retry_send", "cancel_send", "notifications", "set_notify_settings", "mute_app",
    "notification_action", "clear_notifications", "retry_notifications", "open_bluetooth_settings", "sync_notes",
    "sync_clips", "sync_live", "note_new", "note_save_body", "note_set", "note_delete", "note_resolve",
    "note_keep_both", "note_copy", "note_save_file", "note_send_file", "clip_pin", "clip_delete", "clip_clear",
    "clip_copy", "clip_send", "sync_settings", "set_sync_settings", "browse_view", "share_pick", "share_folder",
    "unshare_folder", "set_share_hidden", "set_watch", "set_watch_after", "pick_watch_folder", "open_watch_folder",
    "remote_state", "set_remote_permission", "stop_remote", "capture_request", "capture_cancel",
    "pick_capture_folder", "captures", "print_jobs", "capture_settings", "set_capture_settings", "reveal_capture",
    "start_up",
};
static_assert(std::size(kCommands) == 96);

std::string text(std::string_view key) { return nlohmann::json(companion::t(key)).dump(); }

// Counts every answer and notes the thread that gave the first.
class CountingResponder final : public platform::Responder {
 public:
  void resolve(std::string json) override { note(PageAnswer::Kind::resolved, std::move(json)); }
  void reject(std::string json) override { note(PageAnswer::Kind::rejected, std::move(json)); }

  // Waits for the first answer; gives how many came by then.
  int wait_count() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ > 0; });
    return count_;
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  std::thread::id thread() {
    std::lock_guard lock(mu_);
    return thread_;
  }
  std::string json() {
    std::lock_guard lock(mu_);
    return json_;
  }

 private:
  void note(PageAnswer::Kind, std::string json) {
    std::lock_guard lock(mu_);
    if (count_++ == 0) {
      thread_ = std::this_thread::get_id();
      json_ = std::move(json);
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
  std::thread::id thread_;
  std::string json_;
};

platform::Invocation invocation(std::string command, std::string args, std::shared_ptr<CountingResponder> r,
                                std::string window = "main") {
  return platform::Invocation{std::move(command), std::move(args), std::move(window), std::move(r),
                              [](std::uint64_t) { return nullptr; }};
}

// Every known name is answered exactly once, whether its arguments decode
// or not; the asynchronous ones from a runtime thread, the rest at once on
// the calling thread. Names that only look like one are not known.
TEST(Dispatch, EveryCommandAnswersOnceAndOnlyItsOwnNameIsKnown) {
  FakeShell shell;
  auto rt = start_fake_app(shell);
  const auto app = rt->handle();
  const std::set<std::string> async = {"share_pick",         "pick_watch_folder", "pick_capture_folder",
                                       "vcam_install",       "note_save_file",    "revoke_peer",
                                       "third_party_notices", "backup_state",     "set_backup_settings",
                                       "update_fetch",       "update_install",    "report_problem",
                                       "note_send_file",     "set_sync_settings", "sync_notes",
                                       "sync_clips",         "pick_backup_folder"};
  for (const char* name : kCommands) {
    for (const char* args : {"{}", R"({"id":"x","text":1,"settings":[]})", "not json"}) {
      auto r = std::make_shared<CountingResponder>();
      ASSERT_TRUE(dispatch_command(app, invocation(name, args, r))) << name;
      // A folder dialog answers on the main thread, which is this one.
      for (int i = 0; i < 2000 && async.contains(name) && r->count() == 0; ++i) {
        rt->drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_EQ(r->wait_count(), 1) << name << " " << args;
      EXPECT_EQ(r->thread() == std::this_thread::get_id(), !async.contains(name)) << name;
    }
  }
  for (const char* name : {"About", "about ", "abou", "", "plugin:app|version"}) {
    auto r = std::make_shared<CountingResponder>();
    EXPECT_FALSE(dispatch_command(app, invocation(name, "{}", r))) << name;
    EXPECT_EQ(r->thread(), std::thread::id()) << "no answer for an unknown name";
  }
  // Through the shell, its own rejection names the command as it was sent.
  const auto a = rt->invoke("main", "about ");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, PageAnswer::Kind::not_found);
  EXPECT_NE(a->json.find("about "), std::string::npos);
}

TEST(Dispatch, ArgumentsAreDecodedBeforeTheBodyRuns) {
  FakeShell shell;
  auto rt = start_fake_app(shell);
  const auto rejected = PageAnswer::Kind::rejected;
  const auto resolved = PageAnswer::Kind::resolved;
  auto settings = [](std::string record) { return R"({"settings":)" + record + "}"; };
  const std::string backup =
      settings(R"({"enabled":true,"folder":null,"layout":"year_month","naming":"date","sidecars":false})");
  struct Case {
    const char* command;
    std::string args;
    PageAnswer::Kind kind;
    std::string answer_has;  // a part of the answer
  };
  const Case cases[] = {
      // Unrelated members are ignored.
      {"about", R"({"x":1,"name":false})", resolved, R"("name":"Velkrin")"},
      // Wrong types, missing keys and words outside their list never reach a body.
      {"stream_stop", R"({"streamId":5})", rejected, "`streamId` for command `stream_stop`"},
      {"stream_stop", R"({"streamId":"5"})", resolved, "false"},
      {"set_clipboard_watch", "{}", rejected, "set_clipboard_watch missing required key enabled"},
      {"set_clipboard_watch", R"({"enabled":"true"})", rejected, "`enabled`"},
      {"retry_send", R"({"id":-1})", rejected, "`id`"},
      {"retry_send", R"({"id":1.5})", rejected, "`id`"},
      {"retry_send", R"({"id":18446744073709551616})", rejected, "`id`"},
      {"retry_send", R"({"id":18446744073709551615})", rejected, text("error.retryGone")},
      {"cancel_send", R"({"id":-1})", rejected, "`id`"},
      {"cancel_send", R"({"id":18446744073709551615})", rejected, text("error.sendEnded")},
      {"notification_action", R"({"uid":4294967296,"positive":true})", rejected, "`uid`"},
      {"notification_action", R"({"uid":4294967295})", rejected, "missing required key positive"},
      {"set_watch_after", R"({"after":"Move"})", rejected, "`after`"},
      {"set_watch_after", R"({"after":{"keep":null}})", resolved, R"("after":"keep")"},
      {"set_watch_after", R"({"after":{"keep":null,"move":null}})", rejected, "`after`"},
      {"note_save_body", R"({"id":"n","body":"b","heads":["a",1]})", rejected, "`heads`"},
      {"note_set", R"({"id":"n","field":"tags","value":{"any":[1,null]}})", rejected, "cannot set tags"},
      {"note_set", R"({"id":"n","field":"tags"})", rejected, "missing required key value"},
      // Records: every field present and of its type.
      {"set_backup_settings", backup, rejected, text("error.starting")},
      {"set_backup_settings", settings(R"({"enabled":true,"layout":"year_month","naming":"date","sidecars":false})"),
       rejected, text("error.starting")},  // an optional field may be left out
      {"set_backup_settings",
       settings(R"({"enabled":true,"folder":null,"layout":"by_year","naming":"date","sidecars":false})"), rejected,
       "`settings`"},
      {"set_backup_settings", settings(R"({"enabled":true,"folder":null,"layout":"year_month","naming":"date"})"),
       rejected, "missing field `sidecars`"},
      {"set_capture_settings",
       settings(R"({"hotkey":true,"destination":{"mode":"folder"},"original_photos":false,"printing":true})"), rejected,
       "missing field `path`"},
      // Well formed: taken (the defaults, so the shared test home keeps them).
      {"set_capture_settings",
       settings(R"({"hotkey":false,"destination":{"mode":"insert"},"original_photos":false,"printing":true})"),
       resolved, "null"},
      {"set_camera_prefs",
       R"({"prefs":{"camera":true,"mirror":true,"virtual_camera":1,"audio_output":null,"play_audio":false,"mirror_on_top":false}})",
       rejected, "`prefs`"},
      {"set_notify_settings", R"({"settings":{"enabled":true,"toasts":true,"hide_previews":false}})", rejected,
       "missing field `muted_apps`"},
      {"set_sync_settings",
       R"({"settings":{"record_pc_copies":false,"ignore_private":true,"exclude_apps":[],"max_items":-5,"max_days":30,"image_cap_mib":200,"history_hotkey":false}})",
       rejected, "`settings`"},
      // The first argument that fails is the one reported.
      {"stream_subscribe", R"({"want":5,"onMedia":{"__channel":1}})", rejected, "`want`"},
      {"stream_subscribe", R"({"want":"mirror","onMedia":{"__channel":1}})", rejected, "invalid channel `onMedia`"},
      {"stream_subscribe", R"({"want":"mirror","onMedia":"1"})", rejected, "invalid channel `onMedia`"},
      {"stream_subscribe", R"({"want":"mirror"})", rejected, "missing required key onMedia"},
      // A key given twice is refused, at the top and inside a record.
      {"set_clipboard_watch", R"({"enabled":false,"enabled":true})", rejected, "duplicate key `enabled`"},
      {"set_notify_settings",
       R"({"settings":{"enabled":true,"toasts":true,"hide_previews":false,"muted_apps":[],"toasts":false}})",
       rejected, "duplicate key `toasts`"},
      // A mode written as a one-key object is no mode of the record.
      {"set_capture_settings",
       settings(R"({"hotkey":false,"destination":{"mode":{"folder":null}},"original_photos":false,"printing":true})"),
       rejected, "`mode`"},
      {"set_capture_settings",
       settings(R"({"hotkey":false,"destination":{"mode":"folder","path":null},"original_photos":false,"printing":true})"),
       rejected, "`path`"},
      // An optional field left out is the same as null.
      {"set_camera_prefs",
       R"({"prefs":{"camera":true,"mirror":true,"virtual_camera":true,"play_audio":false,"mirror_on_top":false}})",
       resolved, R"("audio_output":null)"},
  };
  for (const auto& c : cases) {
    const auto a = rt->invoke_waiting("main", c.command, c.args);
    ASSERT_TRUE(a) << c.command << " " << c.args;
    EXPECT_EQ(a->kind, c.kind) << c.command << " " << c.args << " -> " << a->json;
    EXPECT_NE(a->json.find(c.answer_has), std::string::npos) << c.command << " " << c.args << " -> " << a->json;
  }
  // The rejected call changed nothing.
  EXPECT_FALSE(rt->handle().state<AppState>()->app_settings.get().clipboard_watch);
}

// A value of each argument's type that decodes: the records hold their
// defaults, so that calls which reach a body leave the test home as it was.
nlohmann::json valid_value(const ArgSpec& spec) {
  using nlohmann::json;
  switch (spec.type) {
    case ArgType::text:
    case ArgType::opt_text:
      return "x";
    case ArgType::boolean:
    case ArgType::opt_bool:
      return false;
    case ArgType::u64:
    case ArgType::u32:
      return 0;
    case ArgType::text_list:
      return json::array({"x"});
    case ArgType::stamp_list:
      return json::parse(R"([[1,2,"d"]])");
    case ArgType::json:
      return json::object();
    case ArgType::word:
      return std::string(spec.words.front());
    case ArgType::channel:
      return json::parse(R"({"__channel":1})");
    case ArgType::stream_prefs:
      return json::parse(
          R"({"camera":true,"mirror":true,"virtual_camera":true,"audio_output":"","play_audio":false,"mirror_on_top":false})");
    case ArgType::backup_settings:
      return json::parse(
          R"({"enabled":true,"folder":null,"layout":"year_month","naming":"original","sidecars":false})");
    case ArgType::sync_settings:
      return json::parse(
          R"({"record_pc_copies":false,"ignore_private":true,"exclude_apps":[],"max_items":500,"max_days":30,"image_cap_mib":200,"history_hotkey":false})");
    case ArgType::notify_settings:
      return json::parse(R"({"enabled":true,"toasts":true,"hide_previews":false,"muted_apps":[]})");
    case ArgType::capture_settings:
      return json::parse(
          R"({"hotkey":false,"destination":{"mode":"insert"},"original_photos":false,"printing":true})");
  }
  return nullptr;
}

// No argument object, however wrong, can end the program: every command of
// the real table gets its arguments with each one (and each field of a
// record) left out and replaced by a value of every other JSON type, null
// included, and each call is answered. A body that read a field the decoder
// let through as absent or mistyped would abort here.
TEST(Dispatch, NoArgumentObjectEndsTheProgram) {
  using nlohmann::json;
  struct NullChannel final : platform::Channel {
    platform::ShellResult<> send(std::span<const std::uint8_t>) override { return {}; }
  };
  FakeShell shell;
  auto rt = start_fake_app(shell);
  // What the bodies save goes to a folder of this test's own.
  platform::testing::TempDir dir("velkrin-dispatch-table");
  rt->use_config_dir(dir.path() / "config");
  with_browse_state(rt->handle(), [&](BrowseState* s) {
    if (s) {
      s->settings_path = dir.path() / "browse-settings.json";
      s->ledger_path = dir.path() / "watch-sent.json";
    }
    return 0;
  });
  if (const auto notify = rt->handle().state<NotifyState>()) notify->settings_path.set(dir.path() / "notify.json");
  auto channel = std::make_shared<NullChannel>();
  const auto channels = [&](std::uint64_t id) -> std::shared_ptr<platform::Channel> {
    return id == 1 ? channel : nullptr;
  };
  const json wrong[] = {nullptr,
                        true,
                        0,
                        -1,
                        1.5,
                        json::parse("18446744073709551616"),
                        "",
                        "folder",
                        json::array(),
                        json::array({1, "a", nullptr}),
                        json::object(),
                        json::parse(R"({"folder":null})"),
                        json::parse(R"({"mode":{"folder":null},"path":null})")};
  // Every variant of one argument object: each member left out, then each
  // replaced by every wrong value; for a record, the same for its fields.
  const auto variants = [&](const json& whole, const std::string& key, const std::vector<RecordField>& fields) {
    std::vector<json> out;
    json without = whole;
    without.erase(key);
    out.push_back(std::move(without));
    for (const auto& w : wrong) {
      json v = whole;
      v[key] = w;
      out.push_back(std::move(v));
    }
    for (const auto& f : fields) {
      const std::string name(f.name);
      json v = whole;
      v[key].erase(name);
      out.push_back(v);
      for (const auto& w : wrong) {
        v = whole;
        v[key][name] = w;
        out.push_back(std::move(v));
      }
    }
    return out;
  };
  std::set<std::string> seen;
  for (const auto& [name, specs] : command_table()) {
    seen.emplace(name);
    json base = json::object();
    for (const auto& spec : specs) base[std::string(spec.key)] = valid_value(spec);
    std::vector<json> cases = {base, json::object(), json::array(), nullptr};
    for (const auto& spec : specs) {
      for (auto& v : variants(base, std::string(spec.key), record_fields(spec.type))) cases.push_back(std::move(v));
    }
    for (const auto& args : cases) {
      const auto box = rt->call("main", std::string(name), args.dump(), channels);
      // A dialog or a post answers on the main thread, which is this one.
      for (int i = 0; i < 2000 && !box->peek(); ++i) {
        rt->drain();
        (void)box->wait(std::chrono::milliseconds(5));
      }
      const auto a = box->peek();
      ASSERT_TRUE(a) << name << " " << args.dump() << ": no answer";
      EXPECT_TRUE(a->kind == PageAnswer::Kind::resolved || a->kind == PageAnswer::Kind::rejected)
          << name << " " << args.dump() << " -> " << a->json;
    }
  }
  for (const char* name : kCommands) EXPECT_TRUE(seen.contains(name)) << name << " is not in the table";
  companion::set_locale("en");  // set_language was called with made-up languages
}

TEST(Dispatch, NullAndAbsentOptionalArgumentsAreTheSame) {
  FakeShell shell;
  auto rt = start_fake_app(shell);
  for (const auto& [command, with_nulls] :
       {std::pair{"reveal", R"({"path":null})"},
        std::pair{"mirror_window_set", R"({"onTop":null,"fullscreen":null,"close":null})"}}) {
    const auto a = rt->invoke("main", command, "{}");
    const auto b = rt->invoke("main", command, with_nulls);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->kind, b->kind) << command;
    EXPECT_EQ(a->json, b->json) << command;
  }
}

// A channel the calling page made fills a channel argument; the body then runs.
TEST(Dispatch, ChannelArgumentsComeFromTheCallingPage) {
  struct NullChannel final : platform::Channel {
    platform::ShellResult<> send(std::span<const std::uint8_t>) override { return {}; }
  };
  FakeShell shell;
  auto rt = start_fake_app(shell);
  auto channel = std::make_shared<NullChannel>();
  const auto box = rt->call("main", "stream_subscribe", R"({"onMedia":{"__channel":7}})",
                            [&](std::uint64_t id) -> std::shared_ptr<platform::Channel> {
                              return id == 7 ? channel : nullptr;
                            });
  const auto a = box->wait();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->json.find("channel"), std::string::npos) << a->json;
}

TEST(Dispatch, CommandsOfAWindowNeedACallingWebViewWindow) {
  FakeShell shell;
  auto rt = start_fake_app(shell);
  auto r = std::make_shared<CountingResponder>();
  ASSERT_TRUE(dispatch_command(rt->handle(), invocation("mirror_window_set", "{}", r, "no-such-window")));
  EXPECT_EQ(r->wait_count(), 1);
  EXPECT_NE(r->json().find("web-view window"), std::string::npos) << r->json();
  // Through the shell the same call from the main window passes that check.
  const auto a = rt->invoke("main", "mirror_window_set", "{}");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->json.find("web-view window"), std::string::npos);
}

TEST(Dispatch, BeforeTheHostRunsTheStartUpReadsAnswer) {
  FakeShell shell;
  auto rt = start_fake_app(shell);
  const std::pair<const char*, PageAnswer> cases[] = {
      {"server_info", {PageAnswer::Kind::resolved, "null"}},
      {"settings",
       {PageAnswer::Kind::resolved,
        R"({"clipboard_watch":false,"clipboard_autocopy":true,"autostart":false,"autostart_available":true,"open_links_auto":true,"version":"1.0.0"})"}},
      {"outbox", {PageAnswer::Kind::resolved, "[]"}},
      {"peers", {PageAnswer::Kind::resolved, "[]"}},
      {"edits", {PageAnswer::Kind::resolved, "[]"}},
      {"about", {PageAnswer::Kind::resolved, R"({"name":"Velkrin","version":"1.0.0","core_version":"0.2.6"})"}},
      {"backup_state", {PageAnswer::Kind::rejected, text("error.starting")}},
      {"open_pairing", {PageAnswer::Kind::rejected, text("error.starting")}},
      {"open_pending", {PageAnswer::Kind::rejected, text("error.notRunning")}},
      {"pairing_state", {PageAnswer::Kind::resolved, "null"}},
      {"close_pairing", {PageAnswer::Kind::resolved, "null"}},
  };
  for (const auto& [name, expected] : cases) {
    const auto a = rt->invoke_waiting("main", name, R"({"id":"x"})");
    ASSERT_TRUE(a) << name;
    EXPECT_EQ(a->kind, expected.kind) << name;
    EXPECT_EQ(a->json, expected.json) << name;
  }
  EXPECT_NE(text("error.starting"), "\"error.starting\"");  // a translated text, not the key
  // The camera status needs no host: the preferences and what this PC
  // offers (no virtual cameras here, so no build and not supported).
  const auto state = rt->invoke("main", "camera_state", R"({"id":"x"})");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->kind, PageAnswer::Kind::resolved);
  const auto status = nlohmann::ordered_json::parse(state->json);
  std::vector<std::string> keys;
  for (const auto& [k, v] : status.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"prefs", "vcam_supported", "vcam_installed", "vcam_running", "vcam_bundled",
                                            "vcam_error", "os_build"}));
  EXPECT_EQ(status["prefs"].dump(),
            R"({"camera":true,"mirror":true,"virtual_camera":true,"audio_output":"","play_audio":false,"mirror_on_top":false})");
  EXPECT_EQ(status["vcam_supported"], false);
  EXPECT_EQ(status["vcam_running"], false);
  EXPECT_TRUE(status["vcam_error"].is_null());
  EXPECT_EQ(status["os_build"], windows_build_number());  // 0 on Linux
  // The asynchronous ones answer from their task: here, no camera for this system.
  const auto vcam = rt->call("main", "vcam_install")->wait();
  ASSERT_TRUE(vcam);
  EXPECT_EQ(vcam->json, text("camera.needsWin11"));
}

// What the main window reads as it starts.
constexpr const char* kStartUpReads[] = {
    "ui_env",       "browse_view",   "server_info",  "settings",      "capture_settings", "print_jobs",   "captures",
    "update_state", "sync_notes",    "sync_clips",   "sync_settings", "sync_live",        "backup_state", "outbox",
    "peers",        "notifications", "remote_state", "edits",         "stream_list",      "camera_state",
};

// start_up answers each read as the read answers alone (the slow ones from
// the runtime too), and the window listens to its events before any read.
TEST(Dispatch, StartUpAnswersEveryReadAsItAnswersAlone) {
  FakeShell shell;
  auto rt = start_fake_app(shell);
  // An event kept for the window while it does not listen goes to it with the listening.
  ASSERT_TRUE(rt->emit_to("main", "velkrin://server", R"({"name":"Desk"})"));
  ASSERT_TRUE(rt->window_model("main")->unheard.contains("velkrin://server"));
  nlohmann::json args = {{"events", {"velkrin://server", "velkrin://backup"}}, {"reads", kStartUpReads}};
  const auto a = rt->invoke_waiting("main", "start_up", args.dump());
  ASSERT_TRUE(a);
  ASSERT_EQ(a->kind, PageAnswer::Kind::resolved) << a->json;
  const auto window = rt->window_model("main");
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->listening.contains("velkrin://server"));
  EXPECT_TRUE(window->listening.contains("velkrin://backup"));
  EXPECT_FALSE(window->unheard.contains("velkrin://server")) << "handed over";
  const auto answers = nlohmann::json::parse(a->json);
  EXPECT_EQ(answers.size(), std::size(kStartUpReads));
  for (const char* read : kStartUpReads) {
    const auto alone = rt->invoke_waiting("main", read);
    ASSERT_TRUE(alone) << read;
    ASSERT_TRUE(answers.contains(read)) << read;
    const auto& entry = answers[read];
    ASSERT_EQ(entry.size(), 1u) << read << " " << entry.dump();
    const char* key = alone->kind == PageAnswer::Kind::resolved ? "ok" : "error";
    EXPECT_EQ(entry.value(key, nlohmann::json("(missing)")), nlohmann::json::parse(alone->json)) << read;
  }
  // Each read once, however often it is asked for; none, and the answer is empty.
  const auto twice = rt->invoke_waiting("main", "start_up", R"({"events":[],"reads":["peers","outbox","peers"]})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->json, R"({"outbox":{"ok":[]},"peers":{"ok":[]}})");
  const auto none = rt->invoke_waiting("main", "start_up", R"({"events":["velkrin://x"],"reads":[]})");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->json, "{}");
  EXPECT_TRUE(rt->window_model("main")->listening.contains("velkrin://x"));
}

// Only the start-up reads: anything else (a command that acts, start_up
// itself, an unknown name) refuses the whole call before the window listens.
TEST(Dispatch, StartUpRunsNothingButTheStartUpReads) {
  FakeShell shell;
  auto rt = start_fake_app(shell);
  for (const char* other : {"send_clipboard", "open_pairing", "start_up", "peers ", "", "stream_subscribe"}) {
    nlohmann::json args = {{"events", {"velkrin://late"}}, {"reads", {"peers", other}}};
    const auto a = rt->invoke_waiting("main", "start_up", args.dump());
    ASSERT_TRUE(a) << other;
    EXPECT_EQ(a->kind, PageAnswer::Kind::rejected) << other;
    EXPECT_EQ(a->json, nlohmann::json("command start_up cannot read " + std::string(other)).dump()) << other;
  }
  EXPECT_FALSE(rt->window_model("main")->listening.contains("velkrin://late"));
  // Both lists are needed, from a window of the program.
  for (const char* args : {R"({"events":[]})", R"({"reads":[]})", R"({"events":"x","reads":[]})"}) {
    const auto a = rt->invoke_waiting("main", "start_up", args);
    ASSERT_TRUE(a) << args;
    EXPECT_EQ(a->kind, PageAnswer::Kind::rejected) << args;
  }
  auto r = std::make_shared<CountingResponder>();
  ASSERT_TRUE(dispatch_command(rt->handle(), invocation("start_up", R"({"events":[],"reads":[]})", r, "gone")));
  EXPECT_EQ(r->wait_count(), 1);
  EXPECT_NE(r->json().find("web-view window"), std::string::npos) << r->json();
}

TEST(Dispatch, SetCameraPrefsStoresSavesAndAnswersTheStatus) {
  FakeShell shell;
  auto rt = start_fake_app(shell);
  platform::testing::TempDir dir("velkrin-camera-prefs");
  const auto file = dir.path() / "config" / "stream-settings.json";
  auto streams = rt->handle().state<StreamState>();
  ASSERT_TRUE(streams);
  streams->prefs_path.set(file);
  const std::string prefs =
      R"({"camera":false,"mirror":true,"virtual_camera":true,"audio_output":null,"play_audio":true,"mirror_on_top":false})";
  const auto a = rt->invoke("main", "set_camera_prefs", R"({"prefs":)" + prefs + "}");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->kind, PageAnswer::Kind::resolved) << a->json;
  const auto status = nlohmann::json::parse(a->json);
  EXPECT_EQ(status["prefs"], nlohmann::json::parse(prefs));
  EXPECT_EQ(status["vcam_running"], false);
  EXPECT_FALSE(streams->stream_prefs.get().camera);
  EXPECT_TRUE(streams->stream_prefs.get().play_audio);
  std::ifstream in(file);
  ASSERT_TRUE(in) << "saved";
  EXPECT_EQ(nlohmann::json::parse(in), nlohmann::json::parse(prefs));
  // camera_state reads back what was stored.
  const auto b = rt->invoke("main", "camera_state", R"({})");
  ASSERT_TRUE(b);
  EXPECT_EQ(nlohmann::json::parse(b->json)["prefs"], nlohmann::json::parse(prefs));
}

TEST(Dispatch, ServerInfoIsTheStoredCopyOnceTheHostListens) {
  FakeShell shell;
  auto rt = start_fake_app(shell);
  auto info = std::make_shared<host::ServerInfo>();
  info->name = "Desk";
  info->tcp = {"0.0.0.0", 41771};
  info->http = {"0.0.0.0", 41772};
  rt->handle().state<AppState>()->server_info_copy.set(info);
  const auto a = rt->invoke("main", "server_info");
  ASSERT_TRUE(a);
  const auto j = nlohmann::json::parse(a->json);
  EXPECT_EQ(j["name"], "Desk");
  EXPECT_EQ(j["tcp"], "0.0.0.0:41771");
  EXPECT_TRUE(j["udp"].is_null());
}

TEST(Dispatch, SettingsReportTheAutostartEntryWhenTheShellKnowsIt) {
  FakeShell shell;
  auto rt = start_fake_app(shell);
  ASSERT_TRUE(rt->set_autostart(true));
  const auto a = rt->invoke("main", "settings");
  EXPECT_EQ(nlohmann::json::parse(a->json)["autostart"], true);
}

// copy_text through the program's own clipboard hook: a clipboard another
// program holds is the answer's failure text; a free one takes the text.
TEST(Dispatch, CopyTextAnswersTheClipboardsFailure) {
  FakeShell shell;
  auto rt = start_fake_app(shell);
  platform::testing::MemoryClipboard clipboard;
  rt->handle().manage(std::make_shared<ClipboardSlot>(ClipboardSlot{&clipboard}));
  clipboard.hold();
  const auto held = rt->invoke("main", "copy_text", R"({"text":"kept"})");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->kind, PageAnswer::Kind::rejected);
  EXPECT_NE(held->json, "\"\"") << "a text that says why";
  EXPECT_TRUE(rt->handle().state<AppState>()->last_clip_digest.get()) << "the digest stays set";
  clipboard.release_hold();
  const auto free = rt->invoke("main", "copy_text", R"({"text":"kept"})");
  ASSERT_TRUE(free);
  EXPECT_EQ(free->kind, PageAnswer::Kind::resolved) << free->json;
  EXPECT_EQ(free->json, "null");
}

// send_clipboard with nothing on the clipboard says so to the window that
// asked; with a text it goes as before.
TEST(Dispatch, SendClipboardWithNothingToSendSaysSo) {
  FakeShell shell;
  auto rt = start_fake_app(shell);
  platform::testing::MemoryClipboard clipboard;
  rt->handle().manage(std::make_shared<ClipboardSlot>(ClipboardSlot{&clipboard}));
  const auto empty = rt->invoke("main", "send_clipboard");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->kind, PageAnswer::Kind::rejected);
  EXPECT_EQ(empty->json, text("error.clipNothing"));
  clipboard.copy_text("/usr/bin/editor", "some text");
  const auto full = rt->invoke("main", "send_clipboard");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->kind, PageAnswer::Kind::resolved) << full->json;
}

}  // namespace
}  // namespace velkrin::app
