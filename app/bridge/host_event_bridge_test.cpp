/*
 * Drives the bridge with hand-made host events against a fake runtime and checks what comes out.
 * The fixture swaps the registered hooks for recorders, and send passes each event straight to
 * bridge_host_event. The tests then compare the recorded hook calls, the toasts, windows and
 * emitted events of the runtime, and the files in a temporary folder. Records pile up within a
 * test, so counts include what earlier events in it caused. Work that the bridge starts elsewhere,
 * such as the outbox flush, has to be waited for.
 */
#include "app/bridge/host_event_bridge.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "app/bridge/bridge_hooks.h"
#include "app/bridge/host_access.h"
#include "app/commands/remote_commands.h"
#include "app/outbox/outbox.h"
#include "app/state/app_state.h"
#include "app/state/remote_ctl_state.h"
#include "app/state/stream_state.h"
#include "app/testing/fake_app.h"
#include "app/testing/test_host.h"
#include "companion/catalog/catalog.h"
#include "companion/settings/greeted.h"
#include "core/crypto/hash.h"
#include "core/log/log.h"
#include "platform/path_text.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/eventually.h"

namespace velkrin::app {
namespace {

namespace ev = host::events;
using companion::t;
using companion::t_with;
using nlohmann::json;

// Each test gets its own runtime, configuration folder and empty records, so none depends on what
// another one sent.
class BridgeTest : public ::testing::Test {
 protected:
  // The application is started first because starting it registers the states and hooks that are
  // fetched and replaced afterwards.
  void SetUp() override {
    rt_ = testing::start_fake_app(shell_);
    rt_->use_config_dir(config_);
    app_ = rt_->handle();
    state_ = app_.state<AppState>();
    // Set-up registered the program's hooks; the test keeps only its own.
    auto hooks = app_.state<BridgeHooks>();
    // Stops the set-up before the pointer is dereferenced.
    ASSERT_TRUE(hooks);
    *hooks = BridgeHooks{};
    hooks->update_tray_status = [this] { ++tray_updates_; };
    // Reports success and keeps the last write; an earlier one is overwritten.
    hooks->write_clipboard_html = [this](const std::string& text,
                                         const std::optional<std::string>& html) -> std::expected<void, std::string> {
      clipboard_ = {text, html};
      return {};
    };
    // Keeps repeated values as well, so tests can count how often the guard was told and not just
    // its final state.
    hooks->start_remote_guard = [this](bool run) { guard_.push_back(run); };
    // Stores a copy of the whole map per save, which lets a test look at the state after each
    // single change.
    hooks->save_remote_permissions = [this](const auto& p) { saved_permissions_.push_back(p); };
    hooks->capture_finished = [this](const BridgeHooks::FinishedCapture& c) { captures_.push_back(c); };
  }

  // Runs on the calling thread: direct effects are there when it returns.
  void send(host::HostEvent event) { bridge_host_event(app_, std::move(event)); }
  // A fresh list of title and body pairs, in the order shown.
  std::vector<std::pair<std::string, std::string>> toasts() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& n : rt_->toasts()) out.emplace_back(n.title, n.body);
    return out;
  }
  // Leaves out events emitted under other names, so the sizes tests compare count host events
  // alone.
  std::vector<std::string> host_events() const {
    std::vector<std::string> out;
    for (const auto& e : rt_->emitted_events()) {
      if (e.name == "velkrin://event") out.push_back(e.payload_json);
    }
    return out;
  }

  // Declared before config_, which is initialised from it. Members are built in this order and
  // destroyed in reverse, so the folder also outlives the runtime.
  platform::testing::TempDir dir_{"velkrin_bridge"};
  std::filesystem::path config_ = dir_.path() / "config";
  testing::FakeShell shell_;
  std::shared_ptr<testing::FakeRuntime> rt_;
  platform::AppHandle app_;
  std::shared_ptr<AppState> state_;
  int tray_updates_ = 0;
  // Empty means the clipboard was never written, which differs from a write without HTML.
  std::optional<std::pair<std::string, std::optional<std::string>>> clipboard_;
  std::vector<bool> guard_;
  std::vector<std::map<std::string, bool, std::less<>>> saved_permissions_;
  std::vector<BridgeHooks::FinishedCapture> captures_;
};

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(MirrorWindowLabel, KeepsTwelveLabelCharacters) {
  // The last literal is split in two because a hex escape takes in all hex digits that follow;
  // joined, "abc" would become part of it. The cases cover skipped characters that do not count,
  // the cut after twelve, an id with nothing usable, and a non-ASCII letter.
  const std::pair<std::string, std::string> cases[] = {
      {"a/b c_9-Z", "mirror-abc_9-Z"},
      {"0123456789abcdefghij", "mirror-0123456789ab"},
      {"..//..", "mirror-"},
      {"\xC3\xA9" "abc", "mirror-abc"},
  };
  for (const auto& [id, label] : cases) EXPECT_EQ(mirror_window_label(id), label) << id;
}

TEST_F(BridgeTest, EveryEventReachesThePagesEvenWhenItsSideEffectsFail) {
  // Makes the text's toast fail while its emit and the following event must still go through.
  rt_->fail_notifications(true);
  send(ev::Text{"P1", "Ann", "hello", "lan", std::nullopt});
  send(ev::Nearby{"P1", "Ann"});
  const auto events = host_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(json::parse(events[0])["ev"], "text");
  EXPECT_EQ(json::parse(events[1])["ev"], "nearby");
  // Of the two events sent so far, Nearby is the one that updates the tray.
  EXPECT_EQ(tray_updates_, 1) << "a failed toast does not stop the next event";
  // A failed emit does not stop the side effects either.
  rt_->fail_notifications(false);
  // The reverse case: the emit fails, and the print error must still show its toast.
  rt_->fail_emits(true);
  send(ev::Print{7, "P1", "Ann", "doc.pdf", "Printer", 1, "error", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(toasts().size(), 1u);
}

// Failed handshakes whose texts differ only in a number the stranger chose
// are one kind from one address: logged once a minute, not once each.
TEST_F(BridgeTest, SessionErrorsAreLoggedByKindAndAddress) {
  const auto logs = dir_.path() / "logs";
  {
    // The log guard lives in this block, so logging has ended before the file is read below.
    auto guard = log::init(logs, log::Level::info);
    ASSERT_TRUE(guard) << guard.error();
    // The texts run from "role 300" to "role 349", but code 101 without a reason gives the same
    // key "101:" each time. A gate keyed on the text would let all fifty through.
    for (int i = 0; i < 50; ++i) {
      ev::SessionError e{"protocol error MalformedFrame: hello: role " + std::to_string(300 + i), 101,
                         std::nullopt, std::nullopt, std::nullopt};
      e.address = "192.0.2.77";
      send(std::move(e));
    }
    // Same address, but code 500 makes another key, so this error is logged although the first
    // kind is being held back.
    ev::SessionError other{"connection closed", 500, std::nullopt, std::nullopt, std::nullopt};
    other.address = "192.0.2.77";
    send(std::move(other));
    // Pushes pending entries out before the file is opened.
    log::flush();
  }
  std::ifstream in(logs / log::daily_file_name(std::chrono::system_clock::now()));
  std::size_t role_lines = 0;
  std::size_t closed_lines = 0;
  // Counts matching lines; other entries in the same log do not disturb the result.
  for (std::string line; std::getline(in, line);) {
    if (line.find("hello: role") != std::string::npos) ++role_lines;
    if (line.find("connection closed") != std::string::npos) ++closed_lines;
  }
  EXPECT_EQ(role_lines, 1u);
  EXPECT_EQ(closed_lines, 1u);
}

TEST_F(BridgeTest, AStartedMirrorStreamOpensOneWindowPerLabel) {
  auto stream = app_.state<StreamState>();
  // Turned on so that the window below can show that the preference is read; the bridge's own
  // starting value is false.
  stream->stream_prefs.with([](StreamPrefs& p) { p.mirror_on_top = true; });
  const auto windows = rt_->window_labels();
  // A camera stream has started but is no mirror, and the next event is a mirror that has paused,
  // not started. Each misses one of the two conditions.
  send(ev::Stream{ev::StreamStarted{"cam1", "camera", "P1"}});
  send(ev::Stream{ev::StreamPaused{"abc", "mirror", "app"}});
  EXPECT_EQ(rt_->window_labels(), windows) << "only a started mirror opens a window";

  // The label keeps the first twelve of the sixteen characters, while the page address carries the
  // whole id.
  send(ev::Stream{ev::StreamStarted{"0123456789abcdef", "mirror", "P1"}});
  const auto w = rt_->window_model("mirror-0123456789ab");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->config.page, "mirror.html?stream=0123456789abcdef");
  EXPECT_EQ(w->config.title, t("mirror.title"));
  EXPECT_EQ(w->config.size, (platform::Size{420, 860}));
  EXPECT_EQ(w->config.min_size, (platform::Size{240, 360}));
  EXPECT_TRUE(w->config.always_on_top);

  // Another id that reduces to the same label brings that window forward.
  ASSERT_TRUE(rt_->focus_window("main"));
  // Differs from the first id after the twelfth character, so both reduce to
  // "mirror-0123456789ab". The count must not grow, and the page must still be the first stream's.
  send(ev::Stream{ev::StreamStarted{"0123456789ab-XYZ", "mirror", "P1"}});
  EXPECT_EQ(rt_->window_labels().size(), windows.size() + 1);
  EXPECT_TRUE(rt_->window_model("mirror-0123456789ab")->focused);
  EXPECT_EQ(rt_->window_model("mirror-0123456789ab")->config.page, "mirror.html?stream=0123456789abcdef");
}

// The stream id comes from the phone; the page must read back exactly that
// id from its address, whatever characters it holds.
TEST_F(BridgeTest, TheMirrorPageAddressCarriesTheStreamIdIntact) {
  // Holds the characters that would add a parameter, change the path or start a fragment, plus a
  // space and a bare percent sign. Dots stay as they are; "&" becomes %26, "=" %3D, "/" %2F, "#"
  // %23, the space %20 and "%" %25.
  const std::string id = "ab&stream=../index.html#x y%";
  send(ev::Stream{ev::StreamStarted{id, "mirror", "P1"}});
  const auto w = rt_->window_model(mirror_window_label(id));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->config.page, "mirror.html?stream=ab%26stream%3D..%2Findex.html%23x%20y%25");
}

TEST_F(BridgeTest, PairingAGreetsResetsThePhonesPrefsAndFlushes) {
  auto host = testing::make_test_host(dir_.path() / "data");
  ASSERT_TRUE(host);
  // Without a host in the slot, push_device_settings would return early and the check of its table
  // would have nothing to see.
  state_->host_slot.set(host);
  const auto settings_file = config_ / "device-settings.json";
  state_->device_settings_path.set(settings_file);
  // Three different fates: OLD has a choice and must survive everywhere, P1 is the phone about to
  // pair and loses its entry, and UNSET stays in the map but must not reach the host.
  companion::DeviceSettings prefs;
  prefs.devices["OLD"].clipboard_read = true;
  prefs.devices["P1"].clipboard_read = false;
  prefs.devices["UNSET"] = {};
  state_->device_settings.set(prefs);
  // What waited for a phone goes once it pairs.
  testing::add_live(*host, "P1", "Ann");
  // The flush needs a live phone and a sender. This one reports each item as delivered without
  // sending anything.
  app_.manage(std::make_shared<PhoneSender>(
      PhoneSender{[](const auto&, const OutboxItem&) { return SendOutcome(SendDelivered{}); }}));
  // Must be queued before the pairing, which is what starts the flush.
  state_->outbox_queue.with([](OutboxQueue& q) { q.push(OutboxText{"waiting"}); });

  send(ev::Paired{"P1", "Ann", "qr", "apple banana cherry"});
  EXPECT_EQ(toasts().at(0), std::pair(t_with("notify.paired", {{"peer", "Ann"}}),
                                      t_with("notify.paired.body", {{"words", "apple banana cherry"}})));
  const auto flushed = std::pair(t("notify.delivered"), companion::t_count("notify.delivered.waiting", 1));
  (void)platform::testing::eventually([&] { return toasts().size() >= 2; });
  // The flush does not finish within send, so its toast is waited for above. Should it never come,
  // at() throws and the test fails instead of reading past the end.
  EXPECT_EQ(toasts().at(1), flushed);
  EXPECT_TRUE(companion::read_greeted(config_ / "greeted.json").contains("P1"));
  // The phone's old choice is gone from memory, the file and the host.
  EXPECT_FALSE(state_->device_settings.get().devices.contains("P1"));
  const auto file = companion::read_device_settings(settings_file);
  EXPECT_FALSE(file.devices.contains("P1"));
  EXPECT_TRUE(file.devices.contains("OLD"));
  {
    // Held in a block of its own: the next pairing takes this same mutex on this thread and would
    // block if it were still locked.
    std::lock_guard lock(host->device_prefs_mutex);
    EXPECT_EQ(host->device_prefs.devices.size(), 1u) << "only set choices reach the host";
    EXPECT_TRUE(host->device_prefs.devices.contains("OLD"));
  }

  // A device never in the settings: the host is told, no file is written.
  std::filesystem::remove(settings_file);
  // P2 has no entry, so erasing removes nothing and the deleted file must not come back.
  send(ev::Paired{"P2", "Bob", "qr", "w"});
  EXPECT_FALSE(std::filesystem::exists(settings_file));

  // A pairing greets, so the later link greets no more.
  send(ev::Link{"P1", "Ann", "wifi", false});
  // The three are Ann's pairing, the delivered item and Bob's pairing. The link adds none, as
  // greeted.json already lists P1.
  EXPECT_EQ(toasts().size(), 3u);
  // Neither pairing touches the tray; the single update comes from the link.
  EXPECT_EQ(tray_updates_, 1);
}

TEST_F(BridgeTest, TheFirstLinkOfAPhoneGreetsItOnce) {
  // The same link twice: the first stores P9 in greeted.json, the second finds it there.
  send(ev::Link{"P9", "Zed", "usb", false});
  send(ev::Link{"P9", "Zed", "usb", false});
  EXPECT_EQ(toasts(), (std::vector<std::pair<std::string, std::string>>{
                          {t_with("tray.status.connectedTo", {{"phone", "Zed"}}),
                           t_with("presence.balloon.bodyUsb", {{"phone", "Zed"}})}}));
  send(ev::Link{"P8", "Yan", "wifi", false});
  EXPECT_EQ(toasts().back().second, t_with("presence.balloon.body", {{"phone", "Yan"}}));
  // Three links gave two greetings but three tray updates, since the tray is told whether or not a
  // phone is greeted.
  EXPECT_EQ(tray_updates_, 3);
  // Without a configuration folder nobody is greeted; the tray still is told.
  rt_->use_config_dir(std::nullopt);
  send(ev::Link{"P7", "Xi", "wifi", false});
  EXPECT_EQ(toasts().size(), 2u);
  EXPECT_EQ(tray_updates_, 4);
}

TEST_F(BridgeTest, TextsAndClipboardsKeepTheirHtmlAndShowTheirStart) {
  // One hundred characters, but two hundred bytes. A toast cut by bytes would show 40 of them, or
  // half a letter; cut by characters it shows 80.
  const std::string hundred = repeat("\xC3\xA9", 100);
  send(ev::Text{"P1", "Ann", hundred, "lan", "<b>x</b>"});
  EXPECT_EQ(toasts().back(), std::pair(t_with("notify.text", {{"peer", "Ann"}}), repeat("\xC3\xA9", 80)));
  // The cache is asked by the text's SHA-256 digest, although the bridge stores under the text
  // itself.
  const auto digest = crypto::sha256(as_bytes(hundred));
  EXPECT_EQ(state_->payload_cache.with([&](auto& c) { return c.lookup(digest); }), to_bytes("<b>x</b>"));

  // A clipboard item without text: only the emit.
  send(ev::Clipboard{"P1", "image/png", 10, std::nullopt, std::nullopt});
  EXPECT_EQ(toasts().size(), 1u);

  // Auto-copy off: only the HTML store changes (here: forgets the text's HTML).
  state_->app_settings.with([](AppSettings& s) { s.clipboard_autocopy = false; });
  // The same text as before, now without HTML. It must clear the "<b>x</b>" kept earlier, or a
  // later copy would carry formatting that did not come with it.
  send(ev::Clipboard{"P1", "text/plain", 200, hundred, std::nullopt});
  EXPECT_FALSE(state_->payload_cache.with([&](auto& c) { return c.lookup(digest); }));
  EXPECT_FALSE(clipboard_);
  // The digest belongs to a copy the bridge makes itself, so without one it must stay empty.
  EXPECT_FALSE(state_->last_clip_digest.get());
  EXPECT_EQ(toasts().size(), 1u);

  state_->app_settings.with([](AppSettings& s) { s.clipboard_autocopy = true; });
  send(ev::Clipboard{"P1", "text/plain", 200, hundred, "<i>y</i>"});
  EXPECT_EQ(clipboard_, std::pair(hundred, std::optional<std::string>("<i>y</i>")));
  EXPECT_EQ(state_->last_clip_digest.get(), digest);
  // The clipboard toast is cut at 60 characters, where the text toast above took 80.
  EXPECT_EQ(toasts().back(), std::pair(t("notify.clipCopied"), repeat("\xC3\xA9", 60)));
}

TEST_F(BridgeTest, ToastsOfFilesOpenRequestsCapturesAndPrints) {
  using Toast = std::pair<std::string, std::string>;
  // One event and the toast it must cause; an empty toast means that none may appear.
  struct Case {
    host::HostEvent event;
    std::optional<Toast> toast;
  };
  // Builds a photo capture that varies in its state and remaining wait, the two values the toast
  // depends on.
  auto capture = [](std::string state, std::optional<std::uint64_t> wait) {
    ev::Capture c;
    c.id = 3;
    c.kind = "photo";
    c.state = std::move(state);
    c.wait_left_s = wait;
    return c;
  };
  auto print = [](std::string state, ev::OptText detail) {
    return ev::Print{1, "P1", "Ann", "a.pdf", "Desk printer", 1, std::move(state), std::nullopt, std::move(detail), std::nullopt, std::nullopt};
  };
  const Toast open_app{t("capture.notify.openApp"), t("capture.notify.openAppBody")};
  // The fallback body, expected when a print error has no detail of its own.
  const Toast failed{t_with("print.notify.failed", {{"name", "a.pdf"}}), t("print.printerError")};
  // The waits of 58 and 59 seconds sit on either side of the limit, and "asking" with 90 shows
  // that the state matters too. The print state "failed" is there because "error" alone may raise
  // a toast. The file without a folder checks that an empty parent path is accepted.
  const Case cases[] = {
      {ev::File{"P1", std::nullopt, "/home/me/Inbox/photo.jpg", 5, "", 0},
       Toast{t("notify.fileReceived"),
             t_with("notify.fileReceived.body", {{"name", "photo.jpg"}, {"folder", "/home/me/Inbox"}})}},
      {ev::File{"P1", std::nullopt, "photo.jpg", 5, "", 0},
       Toast{t("notify.fileReceived"), t_with("notify.fileReceived.body", {{"name", "photo.jpg"}, {"folder", ""}})}},
      {ev::OpenRequest{"1", "P1", "Ann", "url", "https://x", std::nullopt, "asked", "lan"},
       Toast{t_with("open.notify.link", {{"who", "Ann"}}), t("open.notify.body")}},
      {ev::OpenRequest{"1", "P1", "Ann", "file", "a.txt", std::nullopt, "asked", "lan"},
       Toast{t_with("open.notify.file", {{"who", "Ann"}}), t("open.notify.body")}},
      {ev::OpenRequest{"1", "P1", "Ann", "url", "evil", std::nullopt, "blocked", "lan"},
       Toast{t("open.notify.blocked"), t_with("open.notify.blockedBody", {{"name", "evil"}})}},
      {ev::OpenRequest{"1", "P1", "Ann", "url", "x", std::nullopt, "opened", "lan"}, std::nullopt},
      {capture("waiting_phone", 58), std::nullopt},
      {capture("waiting_phone", std::nullopt), std::nullopt},
      {capture("waiting_phone", 59), open_app},
      {capture("asking", 90), std::nullopt},
      {print("failed", std::nullopt), std::nullopt},
      {print("done", std::nullopt), std::nullopt},
      {print("error", std::nullopt), failed},
      {print("error", "Paper jam"), Toast{failed.first, "Paper jam"}},
  };
  for (const auto& c : cases) {
    // Toasts are never cleared between cases, so each case compares with the count just before it.
    // The last event's JSON is added to a failure message to tell which case it was.
    const auto before = toasts().size();
    send(c.event);
    const auto after = toasts();
    if (c.toast) {
      ASSERT_EQ(after.size(), before + 1) << host_events().back();
      EXPECT_EQ(after.back(), *c.toast) << host_events().back();
    } else {
      EXPECT_EQ(after.size(), before) << host_events().back();
    }
  }
}

// A click on it shows the file's folder (the action's listener checks the
// path is in the inbox, as the page's "Show in folder" does).
TEST_F(BridgeTest, AReceivedFilesToastCarriesItsPathForTheClick) {
  // Built from UTF-8 explicitly, because on Windows a plain narrow string would be read in the
  // system's code page and garble the accented letter.
  send(ev::File{"P1", std::nullopt, platform::path_from_utf8("/home/me/Inbox/été.jpg"), 5, "", 0});
  const auto shown = rt_->toasts();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().action_type, std::string(kReceivedFileAction));
  ASSERT_TRUE(shown.back().data);
  // Compared as parsed JSON, so neither spacing nor the way characters are escaped matters.
  EXPECT_EQ(json::parse(*shown.back().data), (json{{"velkrin_received_path", "/home/me/Inbox/été.jpg"}}));
}

TEST_F(BridgeTest, FinalCapturesAreHandedOffOnce) {
  // None of these states is final, so none may reach the hook.
  for (const char* state : {"shown", "asking", "sending", "receiving", "waiting_phone"}) {
    ev::Capture c;
    c.state = state;
    send(c);
  }
  EXPECT_TRUE(captures_.empty());
  // Sets each value the hand-over derives something from: "scan" gives the scan flag, and "done"
  // together with a path gives done.
  ev::Capture done;
  done.id = 4;
  done.kind = "scan";
  done.state = "done";
  done.path = "/tmp/scan.pdf";
  done.mime = "application/pdf";
  done.deliver = true;
  send(done);
  // Final too, but without a file: it must be handed over so that its pending request can be
  // taken, with done false.
  ev::Capture declined;
  declined.id = 5;
  declined.state = "declined";
  send(declined);
  // Two final events, two calls: neither was dropped or handed over twice.
  ASSERT_EQ(captures_.size(), 2u);
  EXPECT_TRUE(captures_[0].done && captures_[0].deliver && captures_[0].scan);
  EXPECT_EQ(captures_[0].path, std::filesystem::path("/tmp/scan.pdf"));
  EXPECT_EQ(captures_[1].id, 5u);
  EXPECT_FALSE(captures_[1].done);
}

TEST_F(BridgeTest, RemoteControlBookkeeping) {
  auto remote = std::make_shared<RemoteCtlState>();
  // Kept in a local variable as well, so the test can look at the sets the bridge changes.
  app_.manage(remote);
  send(ev::RemoteState{"P1", "allowed", std::nullopt});
  send(ev::RemoteState{"P2", "paused", 2000});
  send(ev::RemoteState{"P1", "stopped", std::nullopt});
  // One call per event. P1 starts, P2 is paused but counts as active, and when P1 stops P2 is
  // still in the set, so the third value is true as well.
  EXPECT_EQ(guard_, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(remote->active.get(), (std::set<std::string, std::less<>>{"P2"}));
  // Ends the last active session without a "stopped" state; closing alone must release the guard.
  send(ev::Closed{"P2", "bye"});
  EXPECT_EQ(guard_.back(), false);

  send(ev::RemotePermission{"P1", true});
  send(ev::RemotePermission{"P3", false});
  send(ev::Revoked{"P1"});
  send(ev::Revoked{"P9"});  // no entry: saved all the same
  // Two decisions and two revocations give four saves. The second holds both entries; the fourth
  // equals the third, because P9 had nothing to remove.
  ASSERT_EQ(saved_permissions_.size(), 4u);
  EXPECT_EQ(saved_permissions_[1], (std::map<std::string, bool, std::less<>>{{"P1", true}, {"P3", false}}));
  EXPECT_EQ(saved_permissions_[3], (std::map<std::string, bool, std::less<>>{{"P3", false}}));
  // One from the closed session and two from the revocations; changes of remote state or
  // permission do not update the tray.
  EXPECT_EQ(tray_updates_, 3);

  (void)rt_->hide_window("main");
  // The window was hidden just before, so being visible now comes from this request.
  send(ev::RemoteAsk{"P3", "Cy"});
  EXPECT_TRUE(rt_->window_model("main")->visible);
}

// Decisions recorded from many threads at once all reach remote.json: each
// change is saved with it, in order, never two writes together.
TEST_F(BridgeTest, RemotePermissionsSavedFromManyThreadsLoseNothing) {
  auto remote = std::make_shared<RemoteCtlState>();
  const auto path = config_ / "remote.json";
  // The built-in save is skipped for an empty path, so it has to be set here.
  remote->path.set(path);
  app_.manage(remote);
  // Emptying the hook sends the bridge down its fallback, which writes the file itself.
  app_.state<BridgeHooks>()->save_remote_permissions = nullptr;  // the real file
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      // The ids run from "P0-0" to "P7-24" and never repeat, so each of the 200 decisions must
      // leave an entry of its own and a lost one shows in the size.
      for (int i = 0; i < kEach; ++i) send(ev::RemotePermission{fmt::format("P{}-{}", t, i), (i % 2) == 0});
    });
  }
  for (auto& t : threads) t.join();
  // Read after all threads have joined, so no write can still be under way. The file and the map
  // in memory are checked separately: a late save of an older copy would shorten just the file.
  const auto loaded = load_remote_permissions(path);
  EXPECT_EQ(loaded.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(remote->permissions.get().size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(BridgeTest, ThePairingOfferFollowsTheWindow) {
  ev::PairingOffer offer;
  offer.pin = "123456";
  offer.port = 41771;
  send(ev::PairingOpen{offer});
  ASSERT_TRUE(state_->pairing_offer.get());
  // Compares the values, since the bridge stores a copy of the offer in a new object.
  EXPECT_EQ(*state_->pairing_offer.get(), offer);
  send(ev::PairingClosed{"expired"});
  EXPECT_FALSE(state_->pairing_offer.get());
}

TEST_F(BridgeTest, ServerInfoGoesToEveryWindow) {
  host::ServerInfo info;
  info.name = "Desk";
  info.tcp = {"0.0.0.0", 41771};
  // An IPv6 address, to check that it is put in brackets before the port; "udp" is left unset and
  // must come out as null.
  info.http = {"::", 41772};
  ASSERT_TRUE(emit_server_info(app_, info));
  const auto e = rt_->emitted_events().back();
  EXPECT_EQ(e.name, "velkrin://server");
  // No target means the event was sent to all windows, not to one of them.
  EXPECT_FALSE(e.target);
  const auto j = json::parse(e.payload_json);
  EXPECT_EQ(j["tcp"], "0.0.0.0:41771");
  EXPECT_EQ(j["http"], "[::]:41772");
  EXPECT_TRUE(j["udp"].is_null());
}

TEST(HostAccess, NoHostUntilStartUpStoresIt) {
  testing::FakeShell shell;
  auto rt = testing::start_fake_app(shell);
  const auto app = rt->handle();
  // The application is running and AppState is registered, yet the slot is still empty: that is no
  // error, just no host.
  EXPECT_FALSE(running_host(app));
  platform::testing::TempDir dir{"velkrin_access"};
  auto host = testing::make_test_host(dir.path());
  ASSERT_TRUE(host);
  app.state<AppState>()->host_slot.set(host);
  EXPECT_EQ(running_host(app), host);
  // Asked a second time to show that the first call copied the reference and did not take it out
  // of the slot.
  EXPECT_EQ(running_host(app), host);
  // An empty handle must give nullptr without any state being looked up.
  EXPECT_FALSE(running_host(platform::AppHandle{}));
}

}  // namespace
}  // namespace velkrin::app
