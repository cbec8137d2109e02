/*
 * Checks the commands' answers and side effects by invoking them from a fake application's main
 * window, with a real host started where a test needs one. The fixture replaces the program's
 * hooks with ones that record clipboard writes and opened folders, and host events pass through
 * the bridge, so they are read back as events sent to the windows. Settings, trust store and inbox
 * lie in a temporary folder, and several tests check the written files as well as the answers.
 * Some tests first call a command before start_host to check how it answers without a host.
 */
#include "app/commands/command_bodies.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "app/bridge/bridge_hooks.h"
#include "app/bridge/host_event_bridge.h"
#include "app/commands/host_pairing.h"
#include "app/outbox/outbox.h"
#include "app/state/app_state.h"
#include "app/testing/fake_app.h"
#include "app/testing/test_host.h"
#include "companion/catalog/catalog.h"
#include "companion/settings/capture_settings.h"
#include "core/crypto/hash.h"
#include "core/pairing/pairing_window.h"
#include "host/service/host.h"
#include "host/sync/hub_updates.h"
#include "platform/path_text.h"
#include "platform/testing/links.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::app {
namespace {

using nlohmann::json;
using shell::PageAnswer;
using platform::testing::read_file;
using platform::testing::write_file;

// A rejection reaches the page as a JSON string, so the expected text is dumped too, quotes and
// escapes included.
std::string text_of(std::string_view key) { return json(companion::t(key)).dump(); }

// A fake application with a real Host whose events go through the bridge,
// and hooks that record what the commands ask of the integrations.
class CommandsTest : public ::testing::Test {
 protected:
  // Also called again by a test that needs a fresh application for each of its cases: the runtime,
  // the handle and the state are then taken anew, while the temporary folder stays.
  void SetUp() override {
    rt_ = testing::start_fake_app(shell_);
    rt_->use_config_dir(dir_ / "config");
    app_ = rt_->handle();
    state_ = app_.state<AppState>();
    state_->device_settings_path.set(dir_ / "config" / "device-settings.json");
    // Set-up registered the program's hooks; the test keeps only its own.
    auto hooks = app_.state<BridgeHooks>();
    // The hooks are overwritten through this pointer next, so a missing one has to end the set-up
    // here.
    ASSERT_TRUE(hooks);
    *hooks = BridgeHooks{};
    // Keeps the last write, so a test can check whether HTML went along with the text.
    hooks->write_clipboard_html = [this](const std::string& text,
                                         const std::optional<std::string>& html) -> std::expected<void, std::string> {
      clipboard_ = {text, html};
      return {};
    };
    // The path is recorded before the failure is given, so a test can count the attempt even when
    // opening fails.
    hooks->open_in_explorer = [this](const std::filesystem::path& p) -> std::expected<void, std::string> {
      opened_.push_back(p);
      if (open_fails_) return std::unexpected(*open_fails_);
      return {};
    };
  }

  // Starts from an emptied data folder, so a second start in one test does not inherit paired
  // devices. The event sink is made from the current app_, so SetUp has to come first.
  std::shared_ptr<host::Host> start_host() {
    std::filesystem::remove_all(dir_ / "data");
    std::filesystem::create_directories(dir_ / "data");
    host_ = testing::make_test_host(dir_ / "data", make_host_event_sink(app_));
    state_->host_slot.set(host_);
    return host_;
  }

  // The program's received-files folder, as a started host announces it.
  std::filesystem::path use_inbox() {
    // Named but not created: the reveal test relies on the command making it.
    const auto inbox = dir_ / "inbox";
    auto info = std::make_shared<host::ServerInfo>();
    info->inbox_dir = inbox;
    state_->server_info_copy.set(info);
    return inbox;
  }
  // A command that gives no answer fails the test, and the empty answer returned in its place lets
  // the caller go on without reading an empty optional.
  PageAnswer call(const std::string& command, const std::string& args = "{}") {
    auto a = rt_->invoke_waiting("main", command, args);
    EXPECT_TRUE(a) << command;
    return a.value_or(PageAnswer{});
  }
  // For commands expected to succeed. Parsing runs without exceptions, so an answer that is not
  // JSON becomes a discarded value that fails the caller's comparison.
  json result(const std::string& command, const std::string& args = "{}") {
    const auto a = call(command, args);
    EXPECT_EQ(a.kind, PageAnswer::Kind::resolved) << command << " " << args << " -> " << a.json;
    return json::parse(a.json, nullptr, false);
  }
  // The host events the windows received, as JSON.
  std::vector<json> host_events(std::string_view tag) const {
    // Events of other names are skipped; those left carry their kind in "ev", which is matched
    // against the tag.
    std::vector<json> out;
    for (const auto& e : rt_->emitted_events()) {
      if (e.name != "velkrin://event") continue;
      auto j = json::parse(e.payload_json);
      if (j["ev"] == tag) out.push_back(std::move(j));
    }
    return out;
  }

  // Declared first and so destroyed last, after the members below have let go of the host and the
  // runtime that use files in it.
  platform::testing::TempDir dir_{"velkrin_commands"};
  testing::FakeShell shell_;
  std::shared_ptr<testing::FakeRuntime> rt_;
  platform::AppHandle app_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<host::Host> host_;
  // Empty until the clipboard hook first runs; a later write replaces the earlier one.
  std::optional<std::pair<std::string, std::optional<std::string>>> clipboard_;
  std::vector<std::filesystem::path> opened_;
  std::optional<std::string> open_fails_;  // the open hook's failure text, when set
};

// Edits the store in memory under its mutex, without writing the file. An unknown id changes
// nothing, and leaving out the last argument also clears an earlier revocation.
void set_key(host::Host& host, const std::string& id, const std::string& static_pk, bool revoked = false) {
  std::lock_guard lock(host.trust_store()->mutex);
  for (auto& d : host.trust_store()->store.devices) {
    if (d.device_id != id) continue;
    d.static_pk = static_pk;
    d.revoked = revoked;
  }
}

// Both ids start with the same run of A's, so an id prefix names the second device only if it
// reaches into the B's, as its first ten characters do.
const std::string kIdA = "AAAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kIdB = "AAAAAAAABBBBBBBBBBBBBBBBBB";
// 64 hex digits, the text form of a 32-byte key.
const std::string kKeyA = std::string(64, 'a');
const std::string kKeyB = std::string(64, 'b');

// Whatever form names the device, the same exact device is revoked in the
// file, loses its live session, its preferences and is the one the event
// names; a name that matches nothing changes nothing.
TEST_F(CommandsTest, RevokeResolvesTheNameToTheExactDeviceEverywhere) {
  // The argument as the page sends it and the ids expected to be revoked; an empty set means that
  // nothing may change.
  struct Case {
    std::string arg;
    std::set<std::string> revoked;  // exact ids
  };
  const Case cases[] = {
      {kIdA, {kIdA}},
      {"aaaaaaaa", {kIdA}},                  // a key prefix
      {kIdB.substr(0, 10), {kIdB}},          // an id prefix
      {"aaaaaaa", {}},                       // too short for a prefix
      {"ZZZZZZZZZZ", {}},                    // nobody
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    // A fresh application for each case, so events and preferences left by the case before are not
    // counted in this one.
    SetUp();
    start_host();
    testing::add_paired(*host_, kIdA, "A");
    testing::add_paired(*host_, kIdB, "B");
    set_key(*host_, kIdA, kKeyA);
    set_key(*host_, kIdB, kKeyB);
    // Both devices are live and have a preference, so the test sees what the revoked one loses and
    // also that the other keeps its own.
    testing::add_live(*host_, kIdA, "A");
    testing::add_live(*host_, kIdB, "B");
    state_->device_settings.with([](companion::DeviceSettings& s) {
      s.devices[kIdA].clipboard_read = true;
      s.devices[kIdB].clipboard_read = true;
    });

    // The answer is null even when the name matches nobody; the difference shows in the file, the
    // sessions, the preferences and the events.
    EXPECT_EQ(call("revoke_peer", json{{"deviceId", c.arg}}.dump()).json, "null");

    // Read from disk, since a revocation held in memory alone would be gone after a restart.
    const auto file = json::parse(read_file(dir_ / "data" / "trusted.json"));
    std::set<std::string> in_file;
    for (const auto& d : file["devices"]) {
      if (d["revoked"] == true) in_file.insert(d["device_id"]);
    }
    EXPECT_EQ(in_file, c.revoked);
    // The exact ids found in three places: live sessions, "revoked" events and stored preferences.
    std::set<std::string> live, evented, prefs;
    for (const auto& [id, s] : host_->tables.live) live.insert(id);
    for (const auto& e : host_events("revoked")) evented.insert(e["peer_id"]);
    for (const auto& [id, p] : state_->device_settings.get().devices) prefs.insert(id);
    EXPECT_EQ(evented, c.revoked);
    for (const auto& id : {kIdA, kIdB}) {
      // For "aaaaaaaa", A has to be gone from the sessions and the preferences while B is still in
      // both.
      EXPECT_EQ(live.contains(id), !c.revoked.contains(id)) << id;
      EXPECT_EQ(prefs.contains(id), !c.revoked.contains(id)) << id;
    }
  }
}

// Without a host there is no trust store to search, so the command is refused instead of answering
// null as it does for an unknown name.
TEST_F(CommandsTest, RevokeWithoutAHostAnswersStarting) {
  const auto a = call("revoke_peer", R"({"deviceId":"x"})");
  EXPECT_EQ(a.kind, PageAnswer::Kind::rejected);
  EXPECT_EQ(a.json, text_of("error.starting"));
}

TEST_F(CommandsTest, CopyTextPutsBackTheHtmlThatCameWithTheText) {
  remember_incoming_html(app_, "hello", std::string("<b>hello</b>"));
  // HTML was remembered for "hello" alone, so that text gets it back, while a different text and
  // an empty one are copied as plain text.
  for (const auto& [text, html] : {std::pair<std::string, std::optional<std::string>>{"hello", "<b>hello</b>"},
                                   {"plain", std::nullopt},
                                   {"", std::nullopt}}) {
    EXPECT_EQ(call("copy_text", json{{"text", text}}.dump()).json, "null");
    ASSERT_TRUE(clipboard_);
    EXPECT_EQ(clipboard_->first, text);
    EXPECT_EQ(clipboard_->second, html);
    // The command also leaves the SHA-256 of the copied text in the state, for the empty text as
    // well.
    const auto digest = crypto::sha256(as_bytes(text));
    ASSERT_TRUE(state_->last_clip_digest.get());
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), state_->last_clip_digest.get()->begin()));
  }
}

// Each switch is turned on and then off, so a setting that merely starts out with the expected
// value cannot pass both rounds.
TEST_F(CommandsTest, SwitchesLiveInMemoryAndSettingsReportThem) {
  for (const auto& [command, key] : {std::pair{"set_clipboard_watch", "clipboard_watch"},
                                     {"set_clipboard_autocopy", "clipboard_autocopy"},
                                     {"set_open_links_auto", "open_links_auto"}}) {
    for (bool on : {true, false}) {
      EXPECT_EQ(call(command, json{{"enabled", on}}.dump()).json, "null");
      EXPECT_EQ(result("settings")[key], on) << command;
    }
  }
  // Autostart answers with the resulting state, where the three switches above answer null.
  EXPECT_EQ(result("set_autostart", R"({"enabled":true})"), true);
  EXPECT_EQ(result("settings")["autostart"], true);
  EXPECT_EQ(result("set_autostart", R"({"enabled":false})"), false);
}

TEST_F(CommandsTest, PairingOfferCountsDownAndClosesOnce) {
  // Without a host, opening a window is refused, while asking for its state is a valid question
  // answered with null.
  const auto before = call("open_pairing");
  EXPECT_EQ(before.json, text_of("error.starting"));
  EXPECT_EQ(result("pairing_state"), nullptr);
  start_host();

  // Opened twice in a row: the second offer takes the place of the first, as the comparison of
  // pins further down shows.
  const auto first = result("open_pairing");
  const auto second = result("open_pairing");
  for (const auto& offer : {first, second}) {
    ASSERT_TRUE(offer.is_object());
    const std::string pin = offer["pin"];
    EXPECT_EQ(pin.size(), 6u);
    EXPECT_EQ(pin.find_first_not_of("0123456789"), std::string::npos);
    // Exactly the full 300 seconds, because the offer is answered at the moment it is made.
    EXPECT_EQ(offer["expires_in_s"], 300);
    EXPECT_EQ(offer["port"], 41771);
    EXPECT_TRUE(std::string(offer["qr"]).starts_with("velkrin://pair?p="));
    EXPECT_EQ(offer["qr_svg"].is_string(), kPairingQrAvailable);
  }
  std::vector<std::string> keys;
  // Parsed with ordered_json because plain json sorts its keys and would hide the order in which
  // the answer has them.
  const auto ordered = nlohmann::ordered_json::parse(call("pairing_state").json);
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"pin", "qr", "hosts", "port", "expires_in_s", "qr_svg"}));
  const auto now = result("pairing_state");
  EXPECT_EQ(now["pin"], second["pin"]);
  EXPECT_EQ(now["qr"], second["qr"]);
  // Some time has passed since opening; the ten seconds of slack allow for a slow machine.
  EXPECT_LE(now["expires_in_s"].get<int>(), 300);
  EXPECT_GE(now["expires_in_s"].get<int>(), 290);
  // Both openings are announced, the one that replaced a live window included.
  EXPECT_EQ(host_events("pairing_open").size(), 2u);
  EXPECT_TRUE(host_pairing(host_)->window_live());

  // 120 s later the window has 180 s left.
  {
    // Moving the opening time back stands in for waiting: 300 - 120 leaves 180 seconds.
    auto slot = host_->session_settings().pairing_slot->lock();
    (*slot)->opened_at -= std::chrono::seconds(120);
  }
  EXPECT_NEAR(result("pairing_state")["expires_in_s"].get<int>(), 180, 2);
  {
    // Together with the first shift the window is now 120 + 181 = 301 seconds old, one past its
    // 300, so no state is given.
    auto slot = host_->session_settings().pairing_slot->lock();
    (*slot)->opened_at -= std::chrono::seconds(181);
  }
  EXPECT_EQ(result("pairing_state"), nullptr);
  {
    // Takes back both shifts, 120 + 181 = 301, so the window is live again and the close below has
    // something to close.
    auto slot = host_->session_settings().pairing_slot->lock();
    (*slot)->opened_at += std::chrono::seconds(301);
  }

  // Closing is harmless to repeat: both calls answer null, but just the first, which finds a
  // window, sends an event.
  EXPECT_EQ(result("close_pairing"), nullptr);
  EXPECT_EQ(result("close_pairing"), nullptr);
  const auto closed = host_events("pairing_closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["reason"], "closed");
  EXPECT_EQ(result("pairing_state"), nullptr);
  EXPECT_FALSE(host_pairing(host_)->window_live());
}

// The image is the smallest whole multiple of its module count that reaches
// 220 pixels; a text no QR code holds has none. Where zbarimg and
// rsvg-convert are installed, the image is decoded back to the text.
TEST(PairingQr, SizeIsAWholeMultipleAndTheCodeReadsBack) {
  if (!kPairingQrAvailable) GTEST_SKIP() << "built without the QR-code library";
  // Texts of very different length need different QR versions, so the scale is checked for several
  // module counts.
  const std::string lengths_of[] = {"x", std::string(120, 'q'), "velkrin://pair?p=" + std::string(300, 'A')};
  // Both tools are needed to read an image back; without them the size checks still run.
  const bool decoder = std::system("command -v zbarimg >/dev/null && command -v rsvg-convert >/dev/null") == 0;
  platform::testing::TempDir dir("velkrin_qr");
  for (const auto& text : lengths_of) {
    const auto svg = pairing_qr_svg(text);
    ASSERT_TRUE(svg) << text.size();
    const auto box = svg->find("viewBox=\"0 0 ");
    ASSERT_NE(box, std::string::npos);
    // The search text is 13 characters long, so the number starts right behind it, and stoi stops
    // at the space that follows. The width below is read the same way, behind 7 characters.
    const int modules = std::stoi(svg->substr(box + 13));
    const int width = std::stoi(svg->substr(svg->find("width=\"") + 7));
    // The 8 are the quiet zone, 4 modules on either side. "x" fits version 1, with 21 modules, so
    // the box is 29 and 29 - 8 - 17 = 4.
    EXPECT_EQ((modules - 8 - 17) % 4, 0) << "a QR code is 17 + 4 v modules, plus the quiet zone";
    EXPECT_EQ(width % modules, 0);
    EXPECT_GE(width, 220);
    // One factor less would fall short of 220: for 29 modules the width is 8 x 29 = 232, and 232 -
    // 29 = 203.
    EXPECT_LT(width - modules, 220);
    EXPECT_NE(svg->find("#000"), std::string::npos);
    EXPECT_NE(svg->find("#fff"), std::string::npos);
    if (!decoder) continue;
    write_file(dir / "qr.svg", *svg);
    const std::string cmd = "rsvg-convert -o '" + (dir / "qr.png").string() + "' '" + (dir / "qr.svg").string() +
                            "' && zbarimg -q --raw '" + (dir / "qr.png").string() + "' > '" +
                            (dir / "out.txt").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // zbarimg ends its raw output with a line break, which is not part of the text.
    EXPECT_EQ(read_file(dir / "out.txt"), text + "\n");
  }
  if (!decoder) GTEST_LOG_(WARNING) << "zbarimg or rsvg-convert missing: the codes were not decoded";
  // More than the 2953 bytes that the largest QR code can hold.
  EXPECT_FALSE(pairing_qr_svg(std::string(3000, 'x')));
}

TEST(OsVersionLabel, FlagsFollowTheBuild) {
  struct Case {
    std::uint32_t build;
    std::string label;
    bool mica, untested;
    std::vector<std::string> notes;
  };
  // The builds lie on both sides of each border: 19044 and 19045 for the untested mark, 21999 and
  // 22000 for the step to Windows 11. Build 0, an unknown one, gives the bare name with no flags
  // and no notes.
  const Case cases[] = {
      {0, "Windows", false, false, {}},
      {19044, "Windows 10 \u00b7 build 19044", false, true, {"about.osNoVirtualCamera"}},
      {19045, "Windows 10 \u00b7 build 19045", false, false, {"about.osNoVirtualCamera"}},
      {21999, "Windows 10 \u00b7 build 21999", false, false, {"about.osNoVirtualCamera"}},
      {22000, "Windows 11 \u00b7 build 22000", true, false, {}},
  };
  for (const auto& c : cases) {
    const auto l = os_version_label(c.build);
    EXPECT_EQ(l.label, c.label);
    EXPECT_EQ(l.mica, c.mica) << c.build;
    // Compared with the mica column on purpose: both flags are expected to turn on together at
    // build 22000.
    EXPECT_EQ(l.virtual_camera, c.mica) << c.build;
    EXPECT_EQ(l.untested, c.untested) << c.build;
    EXPECT_EQ(l.notes, c.notes) << c.build;
  }
}

TEST_F(CommandsTest, PeersListTheStoreWithLiveStateAndDropStalePreferences) {
  EXPECT_EQ(result("peers"), json::array());
  start_host();
  // C is paired but gets an unusable key and is seen nearby; D appears in the preferences alone
  // and was not paired.
  const std::string kIdC = "CCCCCCCCCCCCCCCCCCCCCCCCCC", kIdD = "DDDDDDDDDDDDDDDDDDDDDDDDDD";
  testing::add_paired(*host_, kIdA, "A");
  testing::add_paired(*host_, kIdB, "B");
  testing::add_paired(*host_, kIdC, "C");
  set_key(*host_, kIdA, kKeyA);
  set_key(*host_, kIdB, kKeyB, true);
  // A key that cannot be read must cost the device its security words, not its row in the list.
  set_key(*host_, kIdC, "not hex");
  testing::add_live(*host_, kIdA, "A");
  {
    // The link kind has a mutex of its own, held here as the entry is changed on a running host.
    std::lock_guard lock(host_->tables.live[kIdA]->link_mutex);
    host_->tables.live[kIdA]->link_kind = "usb";
  }
  {
    std::lock_guard lock(host_->tables.nearby_mutex);
    host_->tables.nearby[kIdC] = {"C", std::chrono::steady_clock::now()};
    host_->tables.nearby[kIdA] = {"A", std::chrono::steady_clock::now()};  // connected: not nearby
  }
  // One preference worth keeping and two stale ones; listing the peers is what should remove the
  // latter.
  state_->device_settings.with([&](companion::DeviceSettings& s) {
    s.devices[kIdA].clipboard_read = true;
    s.devices[kIdB].clipboard_read = true;  // revoked
    s.devices[kIdD].clipboard_read = true;  // unknown
  });
  const auto settings_file = dir_ / "config" / "device-settings.json";

  // The revoked B is still listed; D, known from the preferences alone, is not.
  const auto peers = result("peers");
  ASSERT_EQ(peers.size(), 3u);
  std::vector<std::string> keys;
  // The order of the keys is part of the check, so this answer is parsed with ordered_json.
  const auto ordered = nlohmann::ordered_json::parse(call("peers").json);
  for (const auto& [k, v] : ordered[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "name", "paired_at_ms", "last_seen_ms", "revoked", "connected",
                                            "security_words", "clipboard_read", "link", "nearby"}));
  struct Row {
    std::string id;
    bool revoked, connected, words, clipboard_read;
    json link;
    bool nearby;
  };
  // A is connected over USB and thus not nearby, although the nearby table names it. B has a
  // readable key but is revoked, and C's key is unreadable, so neither has words.
  const Row rows[] = {{kIdA, false, true, true, true, "usb", false},
                      {kIdB, true, false, false, false, nullptr, false},
                      {kIdC, false, false, false, false, nullptr, true}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& p = peers[i];
    const auto& r = rows[i];
    EXPECT_EQ(p["device_id"], r.id);
    EXPECT_EQ(p["revoked"], r.revoked) << r.id;
    EXPECT_EQ(p["connected"], r.connected) << r.id;
    EXPECT_EQ(p["security_words"].is_array(), r.words) << r.id;
    if (r.words) {
      EXPECT_EQ(p["security_words"].size(), 4u);
    }
    EXPECT_EQ(p["clipboard_read"], r.clipboard_read) << r.id;
    EXPECT_EQ(p["link"], r.link) << r.id;
    EXPECT_EQ(p["nearby"], r.nearby) << r.id;
  }
  // The ids are searched for in the text of the whole file, so a stale one is found wherever it
  // might remain.
  const auto saved = json::parse(read_file(settings_file));
  EXPECT_EQ(saved.dump().find(kIdB), std::string::npos);
  EXPECT_EQ(saved.dump().find(kIdD), std::string::npos);
  EXPECT_NE(saved.dump().find(kIdA), std::string::npos);
  // Nothing to drop: the file is not written again.
  std::filesystem::remove(settings_file);
  // With the file removed, a needless write would show as the file coming back.
  result("peers");
  EXPECT_FALSE(std::filesystem::exists(settings_file));
}

TEST_F(CommandsTest, ClipboardReadOnlyForPairedPhones) {
  EXPECT_EQ(call("set_clipboard_read", R"({"deviceId":"x","allowed":true})").json, text_of("error.starting"));
  start_host();
  testing::add_paired(*host_, kIdA, "A");
  testing::add_paired(*host_, kIdB, "B");
  set_key(*host_, kIdB, kKeyB, true);
  // A revoked device, an unknown one and a mere prefix of A's id. Unlike revoke_peer, this command
  // takes the exact id, so that a permission cannot land on a device the page did not name in
  // full.
  for (const auto& id : {kIdB, std::string("nobody"), kIdA.substr(0, 10)}) {
    const auto a = call("set_clipboard_read", json{{"deviceId", id}, {"allowed", true}}.dump());
    EXPECT_EQ(a.kind, PageAnswer::Kind::rejected) << id;
    EXPECT_EQ(a.json, text_of("error.notPaired")) << id;
  }
  // The answer is the value now in force, and the peers list has to agree with it.
  EXPECT_EQ(result("set_clipboard_read", json{{"deviceId", kIdA}, {"allowed", true}}.dump()), true);
  EXPECT_EQ(result("peers")[0]["clipboard_read"], true);
  EXPECT_EQ(result("set_clipboard_read", json{{"deviceId", kIdA}, {"allowed", false}}.dump()), false);
  EXPECT_EQ(result("peers")[0]["clipboard_read"], false);
}

TEST_F(CommandsTest, RevealOpensOnlyFoldersInsideTheInboxReachedWithoutLinks) {
  // Until a host has announced its inbox there is no folder to compare a path with.
  EXPECT_EQ(call("reveal").json, text_of("error.starting"));
  const auto inbox = use_inbox();
  EXPECT_EQ(call("reveal").json, "null");  // made when missing
  EXPECT_TRUE(std::filesystem::is_directory(inbox));
  write_file(inbox / "a.txt", "a");
  write_file(inbox / "sub" / "b.txt", "b");
  write_file(dir_ / "outside" / "c.txt", "c");
  // A link inside the inbox to a folder outside it; where links cannot be made the test is
  // skipped.
  VELKRIN_SYMLINK_OR_SKIP(dir_ / "outside", inbox / "link");
  struct Case {
    std::filesystem::path path;
    std::string answer;
    std::optional<std::filesystem::path> opened;
  };
  // The fourth path starts with the inbox but leaves it through "..", the fifth passes through the
  // link, the sixth names a missing folder, and the last is relative. A file that passes opens the
  // folder holding it.
  const Case cases[] = {
      {inbox / "a.txt", "null", inbox},
      {inbox / "sub" / "b.txt", "null", inbox / "sub"},
      {dir_ / "outside" / "c.txt", text_of("reveal.outside"), std::nullopt},
      {inbox / ".." / "outside" / "c.txt", text_of("reveal.outside"), std::nullopt},
      {inbox / "link" / "c.txt", text_of("reveal.link"), std::nullopt},
      {inbox / "gone" / "x.txt", text_of("reveal.missing"), std::nullopt},
      {"c.txt", text_of("reveal.outside"), std::nullopt},
  };
  for (const auto& c : cases) {
    opened_.clear();
    EXPECT_EQ(call("reveal", json{{"path", c.path.string()}}.dump()).json, c.answer) << c.path;
    if (c.opened) {
      ASSERT_EQ(opened_.size(), 1u) << c.path;
      EXPECT_EQ(opened_[0], *c.opened);
    } else {
      // A refusal has to come before the hook: opening the folder and then answering an error
      // would fail here.
      EXPECT_TRUE(opened_.empty()) << c.path;
    }
  }
}

// A click on the "file received" toast opens the file's folder in the inbox,
// and nothing outside it.
TEST_F(CommandsTest, TheReceivedFilesToastOpensItsFolderOnlyInsideTheInbox) {
  const auto inbox = use_inbox();
  write_file(inbox / "sub" / "b.txt", "b");
  write_file(dir_ / "outside" / "c.txt", "c");
  // Set-up registered the toast's action.
  const auto click = [&](const std::filesystem::path& file) {
    const auto data = json{{"velkrin_received_path", platform::path_utf8(file)}}.dump();
    // The action id and the data arrive as the toast would send them; drain then runs the work
    // this queues, so the result can be checked at once.
    rt_->act_on_notification({"reveal", std::string(kReceivedFileAction), data});
    rt_->drain();
  };
  click(inbox / "sub" / "b.txt");
  EXPECT_EQ(opened_, (std::vector<std::filesystem::path>{inbox / "sub"}));
  opened_.clear();
  // Two clicks that must open nothing: a file outside the inbox under the right action, then the
  // right data key under another feature's action.
  click(dir_ / "outside" / "c.txt");
  rt_->act_on_notification({"reveal", "velkrin.capture", json{{"velkrin_received_path", "x"}}.dump()});
  rt_->drain();
  EXPECT_TRUE(opened_.empty());
}

TEST_F(CommandsTest, AFolderThatDoesNotOpenIsAnsweredWhereTheUserAsked) {
  const auto inbox = use_inbox();
  write_file(inbox / "sub" / "b.txt", "b");
  // From here the open hook records the path and then fails with this text.
  open_fails_ = "no file manager";
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"reveal", "{}"},
           {"reveal", json{{"path", (inbox / "sub" / "b.txt").string()}}.dump()},
           {"open_logs", "{}"}}) {
    opened_.clear();
    const auto a = call(command, args);
    EXPECT_EQ(a.kind, PageAnswer::Kind::rejected) << command << " " << args;
    EXPECT_EQ(a.json, R"("no file manager")") << command << " " << args;
    // Tried once, then answered with the hook's own words; a retry or a silent success would fail
    // the test.
    EXPECT_EQ(opened_.size(), 1u) << command;
  }
}

TEST_F(CommandsTest, LanguageChoiceIsSavedAndAnEmptyOneMeansTheSystems) {
  const auto file = dir_ / "config" / "language.json";
  // The choice is checked in three places: the answer, the saved file and the environment given to
  // pages.
  EXPECT_EQ(result("set_language", R"({"language":"de"})"), "de");
  EXPECT_EQ(json::parse(read_file(file)), json({{"language", "de"}}));
  EXPECT_EQ(result("ui_env")["language"], "de");
  // Empty text and null both mean no choice, and both are stored as null, so the file has one form
  // for it.
  for (const auto& arg : {R"({"language":""})", R"({"language":null})"}) {
    result("set_language", arg);
    EXPECT_EQ(read_file(file), R"({"language":null})");
    EXPECT_EQ(result("ui_env")["language"], nullptr);
  }
  // The locale belongs to the process, not to this application, so it is put back for the tests
  // that run after this one.
  companion::set_locale("en");
}

// A settings file found damaged while the window is open reaches it as an
// event, and a page opened later finds it in ui_env.
TEST_F(CommandsTest, ADamagedSettingsFileReachesThePages) {
  const auto file = dir_ / "config" / "capture-settings.json";
  // Cut off in the middle of a value, as an interrupted write would leave it; reading it gives the
  // default settings.
  write_file(file, "{\"folder\": ");
  EXPECT_EQ(companion::read_capture_settings(file), companion::CaptureSettings{});
  // The damaged file is expected to be set aside under its own name with ".bad" added.
  const json expected = {{"file", platform::path_utf8(file)}, {"aside", platform::path_utf8(dir_ / "config" / "capture-settings.json.bad")}};
  const auto events = host_events("settings_damaged");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], json({{"file", expected["file"]}, {"aside", expected["aside"]}, {"ev", "settings_damaged"}}));
  const auto listed = result("ui_env")["damaged_files"];
  ASSERT_TRUE(listed.is_array());
  // Looks for the one entry instead of comparing the whole list, so other damaged files named
  // there do not matter.
  EXPECT_NE(std::find(listed.begin(), listed.end(), expected), listed.end()) << listed;
  EXPECT_EQ(result("ui_env")["start_failure"], nullptr);
}

TEST_F(CommandsTest, PickFilesSendsEachChosenFile) {
  // Three paths are chosen, but the relative one is dropped, which is why two files are expected
  // in the outbox.
  rt_->answer_next_dialog(std::vector<std::filesystem::path>{dir_ / "one.txt", "relative.txt", dir_ / "two.txt"});
  EXPECT_EQ(call("pick_files").json, "null");
  rt_->drain();
  // The deliveries run on threads of their own, so the outbox is complete only after they have
  // ended.
  ASSERT_TRUE(wait_for_file_deliveries(std::chrono::seconds(10)));
  // No phone: each file waits in the outbox. Each delivery runs on its own
  // thread, so the order they reach the queue in is theirs.
  const auto queued = result("outbox");
  ASSERT_EQ(queued.size(), 2u) << queued.dump();
  EXPECT_NE(queued.dump().find("one.txt"), std::string::npos);
  EXPECT_NE(queued.dump().find("two.txt"), std::string::npos);
}

// The build writes the notices beside the program (this test program is
// built in the same folder).
TEST_F(CommandsTest, NoticesAreTheFileBesideTheProgram) {
  const auto a = call("third_party_notices");
  ASSERT_EQ(a.kind, PageAnswer::Kind::resolved) << a.json;
  const auto text = json::parse(a.json).get<std::string>();
  // Looking for a few library names and a well-known licence phrase shows that the text holds full
  // notices, not just a heading.
  for (const char* name : {"OpenSSL", "libsodium", "Brotli", "zlib", "BLAKE3"}) {
    EXPECT_NE(text.find(name), std::string::npos) << name;
  }
  EXPECT_NE(text.find("Permission is hereby granted"), std::string::npos);
}

TEST_F(CommandsTest, SyncSettingsAreBoundedSavedAndPutInForce) {
  // Without a host both reading and changing are refused with the same text.
  EXPECT_EQ(call("sync_settings").json, text_of("sync.notStarted"));
  EXPECT_EQ(call("set_sync_settings", R"({"settings":{}})").json, text_of("sync.notStarted"));
  start_host();
  const auto file = dir_ / "data" / "sync" / "settings.json";
  host_->sync->settings_path = file;

  // An empty object is valid: the fields left out take their defaults, and the answer lists all of
  // them.
  EXPECT_EQ(result("set_sync_settings", R"({"settings":{}})"),
            json::parse(R"({"record_pc_copies":false,"ignore_private":true,"exclude_apps":[],"max_items":500,)"
                        R"("max_days":30,"image_cap_mib":200,"history_hotkey":false})"));
  ASSERT_TRUE(std::filesystem::exists(file));

  // Six names more than the 64 that are kept; the first 64 have to remain in their order.
  json apps = json::array();
  for (int i = 0; i < 70; ++i) apps.push_back("app" + std::to_string(i) + ".exe");
  // Values out of range are moved to the nearest bound, not refused: 10 items become 50, 5001
  // become 5000, and 366 days become 365. An image cap of 0 is kept as given, and an unknown key
  // is ignored.
  const struct {
    json given;
    json answered;
  } cases[] = {
      {{{"max_items", 10}, {"max_days", 0}}, {{"max_items", 50}, {"max_days", 1}}},
      {{{"max_items", 5001}, {"max_days", 366}}, {{"max_items", 5000}, {"max_days", 365}}},
      {{{"max_items", 50}, {"max_days", 7}, {"image_cap_mib", 0}}, {{"max_items", 50}, {"max_days", 7}, {"image_cap_mib", 0}}},
      {{{"image_cap_mib", 100000}, {"extra", 1}}, {{"image_cap_mib", 100000}}},
      {{{"exclude_apps", apps}}, {{"exclude_apps", json(std::vector<json>(apps.begin(), apps.begin() + 64))}}},
  };
  for (const auto& c : cases) {
    // Just the keys named in the case are compared with the answer; the two checks that follow
    // then compare the whole object with the settings in force and with the file.
    const auto answer = result("set_sync_settings", json{{"settings", c.given}}.dump());
    for (const auto& [key, value] : c.answered.items()) EXPECT_EQ(answer[key], value) << key;
    EXPECT_EQ(result("sync_settings"), answer) << "in force";
    EXPECT_EQ(json::parse(read_file(file)), answer) << "saved";
  }
  // A value of the wrong type is refused by the command layer; nothing changes.
  const auto before = result("sync_settings");
  // A negative number does not fit the unsigned field, so it is refused outright, while 0 days was
  // raised to 1.
  EXPECT_EQ(call("set_sync_settings", R"({"settings":{"max_days":-3}})").kind, PageAnswer::Kind::rejected);
  EXPECT_EQ(result("sync_settings"), before);

  // The history shortcut follows the switch at once.
  const platform::Shortcut history{"Ctrl+Shift+H"};
  // Counts the entries instead of testing for one, so a shortcut registered twice is noticed.
  const auto registered = [&] {
    const auto all = rt_->registered_shortcuts();
    return std::count(all.begin(), all.end(), history);
  };
  result("set_sync_settings", R"({"settings":{"history_hotkey":true}})");
  EXPECT_EQ(registered(), 1);
  // Switching on what is already on must not register the shortcut again.
  result("set_sync_settings", R"({"settings":{"history_hotkey":true}})");
  EXPECT_EQ(registered(), 1) << "registered once";
  result("set_sync_settings", R"({"settings":{"history_hotkey":false}})");
  EXPECT_EQ(registered(), 0);

  // A file that cannot be written: the error text, the old settings stay.
  host_->sync->settings_path = dir_ / "data" / "trusted.json" / "settings.json";
  // The settings path has this name as a folder; making it a plain file means that nothing can be
  // written beneath it.
  write_file(dir_ / "data" / "trusted.json", "{}");
  const auto kept = result("sync_settings");
  const auto failed = call("set_sync_settings", R"({"settings":{"max_days":9}})");
  EXPECT_EQ(failed.kind, PageAnswer::Kind::rejected);
  // The write fails before the new values are taken over, so max_days has not become 9.
  EXPECT_EQ(result("sync_settings"), kept);
}

TEST_F(CommandsTest, NewSyncSettingsPruneTheHistoryAtOnce) {
  start_host();
  host_->sync->settings_path = dir_ / "data" / "sync" / "settings.json";
  // 60 items stay below the default limit of 500, so all of them are there before the settings
  // change.
  for (int i = 0; i < 60; ++i) {
    host::record_history_item(*host_->sync, "clip " + std::to_string(i), std::nullopt, "Desk", "pc", "text");
  }
  ASSERT_EQ(host_->sync->clip_items_snapshot().size(), 60u);
  // Lowering the limit to 50 has to drop ten items during the command itself, without waiting for
  // the next item to be recorded.
  result("set_sync_settings", R"({"settings":{"max_items":50}})");
  EXPECT_EQ(host_->sync->clip_items_snapshot().size(), 50u);
}

}  // namespace
}  // namespace velkrin::app
