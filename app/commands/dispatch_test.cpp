#include "app/commands/dispatch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/testing/fake_app.h"
#include "companion/catalog/catalog.h"

namespace velkrin::app {
namespace {

using shell::PageAnswer;
using testing::FakeShell;
using testing::start_fake_app;

// The front end's 94 commands.
constexpr const char* kCommands[] = {
    "about", "send_text", "copy_text", "send_clipboard", "server_info", "revoke_peer", "third_party_notices",
    "stream_list", "stream_stop", "stream_keyframe", "stream_subscribe", "stream_unsubscribe", "stream_record",
    "mirror_window_set", "set_camera_prefs", "camera_state", "vcam_install", "settings", "set_clipboard_watch",
    "set_clipboard_autocopy", "set_autostart", "set_open_links_auto", "open_pairing", "close_pairing",
    "pairing_state", "peers", "set_clipboard_read", "open_logs", "ui_env", "pick_files", "reveal", "set_language",
    "backup_state", "set_backup_settings", "open_backup_folder", "pick_backup_folder", "edits", "stop_edit",
    "reveal_edit", "open_pending", "dismiss_open", "update_state", "update_fetch", "update_install",
    "report_problem", "reveal_report", "outbox", "retry_send", "notifications", "set_notify_settings", "mute_app",
    "notification_action", "clear_notifications", "retry_notifications", "open_bluetooth_settings", "sync_notes",
    "sync_clips", "sync_live", "note_new", "note_save_body", "note_set", "note_delete", "note_resolve",
    "note_keep_both", "note_copy", "note_save_file", "note_send_file", "clip_pin", "clip_delete", "clip_clear",
    "clip_copy", "clip_send", "sync_settings", "set_sync_settings", "browse_view", "share_pick", "share_folder",
    "unshare_folder", "set_share_hidden", "set_watch", "set_watch_after", "pick_watch_folder", "open_watch_folder",
    "remote_state", "set_remote_permission", "stop_remote", "capture_request", "capture_cancel",
    "pick_capture_folder", "captures", "print_jobs", "capture_settings", "set_capture_settings", "reveal_capture",
};
static_assert(std::size(kCommands) == 94);

std::string text(std::string_view key) { return nlohmann::json(companion::t(key)).dump(); }

TEST(Dispatch, EveryCommandIsAnsweredAndNoOtherNameIsKnown) {
  FakeShell shell;
  auto rt = start_fake_app(shell);
  for (const char* name : kCommands) {
    const auto a = rt->invoke("main", name);
    ASSERT_TRUE(a) << name;
    EXPECT_TRUE(a->kind == PageAnswer::Kind::resolved || a->kind == PageAnswer::Kind::rejected) << name;
  }
  for (const char* name : {"About", "about ", "abou", ""}) {
    const auto a = rt->invoke("main", name);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->kind, PageAnswer::Kind::not_found) << name;
    EXPECT_NE(a->json.find(name), std::string::npos) << "the rejection names the command";
  }
}

TEST(Dispatch, BeforeTheHostRunsTheStartUpReadsAnswer) {
  FakeShell shell;
  auto rt = start_fake_app(shell);
  const std::pair<const char*, PageAnswer> cases[] = {
      {"server_info", {PageAnswer::Kind::resolved, "null"}},
      {"settings",
       {PageAnswer::Kind::resolved,
        R"({"clipboard_watch":false,"clipboard_autocopy":true,"autostart":false,"open_links_auto":true,"version":"1.0.0"})"}},
      {"outbox", {PageAnswer::Kind::resolved, "[]"}},
      {"peers", {PageAnswer::Kind::resolved, "[]"}},
      {"edits", {PageAnswer::Kind::resolved, "[]"}},
      {"about", {PageAnswer::Kind::resolved, R"({"name":"Velkrin","version":"1.0.0","core_version":"0.2.6"})"}},
      {"backup_state", {PageAnswer::Kind::rejected, text("error.starting")}},
      {"open_pairing", {PageAnswer::Kind::rejected, text("error.starting")}},
      {"open_pending", {PageAnswer::Kind::rejected, text("error.notRunning")}},
      {"ui_env", {PageAnswer::Kind::rejected, text("error.notReady")}},
  };
  for (const auto& [name, expected] : cases) {
    const auto a = rt->invoke("main", name);
    ASSERT_TRUE(a) << name;
    EXPECT_EQ(a->kind, expected.kind) << name;
    EXPECT_EQ(a->json, expected.json) << name;
  }
  EXPECT_NE(text("error.starting"), "\"error.starting\"");  // a translated text, not the key
}

TEST(Dispatch, SettingsReportTheAutostartEntryWhenTheShellKnowsIt) {
  FakeShell shell;
  auto rt = start_fake_app(shell);
  ASSERT_TRUE(rt->set_autostart(true));
  const auto a = rt->invoke("main", "settings");
  EXPECT_EQ(nlohmann::json::parse(a->json)["autostart"], true);
}

}  // namespace
}  // namespace velkrin::app
