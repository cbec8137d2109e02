// The shared-folders and send-to-phone cards in a fake application without a
// host: the list's rules, the view, the settings file, the watch switches.
#include "app/browse/shared_folders.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/bridge/bridge_hooks.h"
#include "app/testing/fake_app.h"
#include "companion/settings/settings_file.h"
#include "platform/folders.h"
#include "platform/path_text.h"

namespace velkrin::app {
namespace {

namespace fs = std::filesystem;

class SharedFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = testing::start_fake_app(shell_);
    app_ = rt_->handle();
    dir_ = testing::private_home() / ("shared-" + std::to_string(++runs_));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "a" / "B");
    with_browse_state(app_, [&](BrowseState* s) {
      EXPECT_NE(s, nullptr);
      *s = BrowseState{};
      s->settings_path = dir_ / "config" / "browse-settings.json";
      s->ledger_path = dir_ / "config" / "watch-sent.json";
      return 0;
    });
  }
  nlohmann::json call(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    const auto answer = rt_->invoke("main", command, args.dump());
    EXPECT_TRUE(answer);
    last_kind_ = answer ? answer->kind : shell::PageAnswer::Kind::not_found;
    return answer ? nlohmann::json::parse(answer->json) : nlohmann::json();
  }
  std::vector<std::string> shared_paths(const nlohmann::json& view) {
    std::vector<std::string> out;
    for (const auto& f : view["shared"]) out.push_back(f["path"]);
    return out;
  }
  std::string p(const fs::path& path) { return platform::path_utf8(path); }

  static inline int runs_ = 0;
  testing::FakeShell shell_;
  std::shared_ptr<testing::FakeRuntime> rt_;
  platform::AppHandle app_;
  fs::path dir_;
  shell::PageAnswer::Kind last_kind_{};
};

TEST_F(SharedFolders, TheListsRules) {
  const std::string a = p(dir_ / "a");
  auto view = call("share_folder", {{"path", a}});
  ASSERT_EQ(shared_paths(view), std::vector<std::string>{a});
  EXPECT_EQ(view["shared"][0]["name"], "a");
  EXPECT_EQ(view["shared"][0]["ok"], true);  // no host: an existing folder
  EXPECT_EQ(view["shared"][0]["include_hidden"], false);

  // Only letter case or slash direction differs: nothing changes; blank text neither.
  std::string upper = a;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string backslashed = a;
  for (auto& c : backslashed)
    if (c == '/') c = '\\';
  for (const std::string& same : {upper, backslashed, std::string(" \t\u3000")})
    EXPECT_EQ(shared_paths(call("share_folder", {{"path", same}})).size(), 1u) << same;
  // A trailing separator is another text; a missing folder is shared but not ok.
  view = call("share_folder", {{"path", a + "/"}});
  view = call("share_folder", {{"path", p(dir_ / "gone")}});
  ASSERT_EQ(view["shared"].size(), 3u);
  EXPECT_EQ(view["shared"][1]["ok"], true);
  EXPECT_EQ(view["shared"][2]["ok"], false);

  // The 65th is ignored, and the view is emitted all the same.
  for (int i = 0; i < 70; ++i) call("share_folder", {{"path", p(dir_ / ("f" + std::to_string(i)))}});
  const auto before = rt_->emitted_events().size();
  view = call("share_folder", {{"path", p(dir_ / "one-more")}});
  EXPECT_EQ(view["shared"].size(), kMaxSharedFolders);
  ASSERT_GT(rt_->emitted_events().size(), before);
  EXPECT_EQ(rt_->emitted_events().back().name, "velkrin://browse");

  // Removing by another letter case; the trailing-separator entry is another text and stays.
  view = call("unshare_folder", {{"path", upper}});
  const auto left = shared_paths(view);
  EXPECT_EQ(left.size(), kMaxSharedFolders - 1);
  EXPECT_EQ(std::count(left.begin(), left.end(), a), 0);
  EXPECT_EQ(left.front(), a + "/");
}

TEST_F(SharedFolders, TwoEqualEntriesHiddenFilesChangeTheFirstUnshareRemovesBoth) {
  const std::string a = p(dir_ / "a");
  with_browse_state(app_, [&](BrowseState* s) {
    s->settings.shared = {{dir_ / "a", false}, {dir_ / "A", false}};  // as a settings file could hold
    return 0;
  });
  const auto view = call("set_share_hidden", {{"path", a}, {"on", true}});
  EXPECT_EQ(view["shared"][0]["include_hidden"], true);
  EXPECT_EQ(view["shared"][1]["include_hidden"], false);
  const auto text = companion::read_text_file(dir_ / "config" / "browse-settings.json");
  ASSERT_TRUE(text);
  // Paths as JSON strings (a Windows path's backslashes are escaped).
  const auto quoted = [](const std::string& t) { return nlohmann::json(t).dump(); };
  EXPECT_EQ(*text, "{\n  \"shared\": [\n    {\n      \"path\": " + quoted(a) + ",\n      \"include_hidden\": true\n    },\n"
                   "    {\n      \"path\": " + quoted(p(dir_ / "A")) + ",\n      \"include_hidden\": false\n    }\n  ],\n"
                   "  \"watch\": {\n    \"enabled\": false,\n    \"folder\": null,\n    \"after\": \"move\"\n  }\n}");
  EXPECT_TRUE(call("unshare_folder", {{"path", p(dir_ / "a")}})["shared"].empty());
}

TEST_F(SharedFolders, DocumentsIsSuggestedUntilItIsShared) {
  const auto documents = platform::known_folder(platform::KnownFolder::documents);
  ASSERT_TRUE(documents);
  fs::create_directories(*documents / "Sub");
  const auto labels = [](const nlohmann::json& v) {
    std::vector<std::string> out;
    for (const auto& s : v["suggestions"]) out.push_back(s["label"]);
    return out;
  };
  const auto has_documents = [&](const nlohmann::json& v) {
    const auto l = labels(v);
    return std::find(l.begin(), l.end(), "Documents") != l.end();
  };
  EXPECT_TRUE(has_documents(call("browse_view")));
  EXPECT_TRUE(has_documents(call("share_folder", {{"path", p(*documents / "Sub")}})));
  EXPECT_FALSE(has_documents(call("share_folder", {{"path", p(*documents)}})));
}

TEST_F(SharedFolders, TheSendToPhoneSwitches) {
  const auto documents = platform::known_folder(platform::KnownFolder::documents);
  ASSERT_TRUE(documents);
  fs::remove_all(*documents / "Velkrin");
  with_browse_state(app_, [](BrowseState* s) {
    s->status.error = "watch.missing";
    return 0;
  });
  auto view = call("set_watch", {{"enabled", true}});
  EXPECT_EQ(view["watch"]["enabled"], true);
  EXPECT_TRUE(view["watch"]["error"].is_null());
  EXPECT_TRUE(fs::is_directory(*documents / "Velkrin" / "Send to iPhone" / "Sent"));
  EXPECT_EQ(view["watch"]["folder"], p(*documents / "Velkrin" / "Send to iPhone"));

  // A folder that cannot be made: the translated text, and the watch stays as it was.
  call("set_watch", {{"enabled", false}});
  fs::create_directories(dir_ / "file-parent");
  ASSERT_TRUE(companion::save_text_file(dir_ / "file-parent" / "plain", "x", companion::SaveMethod::in_place));
  with_browse_state(app_, [&](BrowseState* s) {
    s->settings.watch.folder = dir_ / "file-parent" / "plain" / "w";
    return 0;
  });
  const auto refused = rt_->invoke("main", "set_watch", R"({"enabled":true})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, shell::PageAnswer::Kind::rejected);
  EXPECT_NE(refused->json.find("Couldn"), std::string::npos) << refused->json;
  EXPECT_NE(refused->json.find("plain"), std::string::npos) << refused->json;
  EXPECT_EQ(call("browse_view")["watch"]["enabled"], false);

  // after: a name or an object with the name as its key; another letter case is refused.
  EXPECT_EQ(call("set_watch_after", {{"after", "keep"}})["watch"]["after"], "keep");
  EXPECT_EQ(call("set_watch_after", {{"after", {{"delete", nullptr}}}})["watch"]["after"], "delete");
  const auto wrong = rt_->invoke("main", "set_watch_after", R"({"after":"Keep"})");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->kind, shell::PageAnswer::Kind::rejected);

  // Choosing the folder again resets the card's counts and the ledger.
  with_browse_state(app_, [&](BrowseState* s) {
    s->status.sent_total = 5;
    s->status.last_sent = "x.txt";
    s->ledger.sent["x.txt"] = {};
    s->in_flight.insert("going.txt");  // a delivery still running
    return 0;
  });
  rt_->answer_next_dialog(std::vector<fs::path>{dir_ / "a"});
  const auto box = rt_->call("main", "pick_watch_folder");
  std::optional<shell::PageAnswer> picked;
  for (int i = 0; i < 500 && !picked; ++i) {
    rt_->drain();
    picked = box->wait(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(picked);
  view = nlohmann::json::parse(picked->json);
  EXPECT_EQ(view["watch"]["folder"], p(dir_ / "a"));
  EXPECT_EQ(view["watch"]["sent_total"], 0);
  EXPECT_TRUE(view["watch"]["last_sent"].is_null());
  // The running delivery keeps its item in flight, so no pass queues it twice.
  EXPECT_EQ(view["watch"]["sending"], nlohmann::json::array({"going.txt"}));
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "Sent"));
  EXPECT_TRUE(with_browse_state(app_, [](BrowseState* s) { return s->ledger.sent.empty(); }));
}

}  // namespace
}  // namespace velkrin::app
