/*
 * Checks the list, stop and reveal answers against a real EditManager working in a temporary
 * directory, with only the opener replaced. Rig opens one session, and the single test lists it,
 * reveals it and then stops it. The order matters: the reveal checks need the session that the
 * later stop removes.
 */
#include "app/commands/edit_commands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/crypto/blake3.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::app {
namespace {

namespace fs = std::filesystem;
using host::edit::EditManager;
using platform::testing::TempDir;
using platform::testing::write_file;

// Stands in for the shell: it records each path it is asked to reveal, even when fail makes that
// call return an error, so a test can count the requests that got this far.
class RevealingOpener final : public host::edit::EditOpener {
 public:
  std::expected<std::optional<std::string>, platform::EditOpenFailure> open_for_edit(const fs::path&) override {
    return std::optional<std::string>("Editor");
  }
  std::expected<void, std::string> reveal(const fs::path& p) override {
    revealed.push_back(p);
    if (fail) return std::unexpected(std::string("the folder could not be shown"));
    return {};
  }
  void mark_from_outside(const fs::path&) override {}
  std::vector<fs::path> revealed;
  bool fail = false;
};

// Owns the directory, opener and manager for one test. The default member initializers run before
// the constructor body, so dir, opener and id are ready there although they are declared below it.
// key is built from id and must stay declared after it.
struct Rig {
  Rig() {
    host::edit::EditManagerConfig c;
    c.editing_dir = dir / "Editing";
    c.data_dir = dir / "data";
    c.opener = opener;
    c.now_ms = [] { return std::uint64_t{1234}; };
    manager = EditManager::load(std::move(c));
    // One session, placed as a phone's file arrives.
    const std::string bytes = "text";
    const auto hash = crypto::blake3(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    // The offer gives the size, here 4 for "text", and the hash of the bytes written below.
    families::EditOpen offer{id, {7}, "Plan.txt", bytes.size(), hash, std::nullopt};
    manager->on_message({"PHONE", "Ann"}, nullptr, offer);
    write_file(dir / "inbox" / "Plan.txt", bytes);
    // Comes after the offer and the write: it names the same file_id and hash as the offer, and
    // the path must already hold the file.
    manager->open_edit_file("PHONE", offer.file_id, dir / "inbox" / "Plan.txt", hash, nullptr);
  }
  TempDir dir;
  std::shared_ptr<RevealingOpener> opener = std::make_shared<RevealingOpener>();
  std::shared_ptr<EditManager> manager;
  families::SessionId id{0xAB, 0xCD};
  std::string key = host::edit::id_text(id);
};

TEST(EditCommands, ListStopAndReveal) {
  Rig rig;
  EXPECT_EQ(edits_answer(nullptr), "[]");
  const auto list = nlohmann::json::parse(edits_answer(rig.manager));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], rig.key);
  EXPECT_EQ(list[0]["name"], "Plan.txt");
  EXPECT_EQ(list[0]["peer"], "Ann");
  EXPECT_EQ(list[0]["app"], "Editor");
  EXPECT_EQ(list[0]["state"], "open");
  EXPECT_EQ(list[0]["missing"], false);

  struct Case {
    const char* what;
    std::shared_ptr<EditManager> manager;
    std::string id;
    Answer answer;
  };
  // The key has 32 digits, so dropping the first leaves 31 and fails parsing, while 32 zeros parse
  // and fail only at the lookup.
  const Case cases[] = {
      {"editing off", nullptr, rig.key, std::unexpected(std::string("editing is off"))},
      {"not an id", rig.manager, "xyz", std::unexpected(std::string("bad id"))},
      {"31 digits", rig.manager, rig.key.substr(1), std::unexpected(std::string("bad id"))},
      {"no such session", rig.manager, std::string(32, '0'), std::unexpected(std::string("no such editing session"))},
      {"shown", rig.manager, rig.key, std::string("null")},
  };
  for (const auto& c : cases) EXPECT_EQ(reveal_edit_answer(c.manager, c.id), c.answer) << c.what;
  ASSERT_EQ(rig.opener->revealed.size(), 1u);  // only the well-formed, known id reached the shell
  EXPECT_EQ(rig.opener->revealed[0], rig.dir / "Editing" / "Plan.txt");
  rig.opener->fail = true;
  EXPECT_EQ(reveal_edit_answer(rig.manager, rig.key), std::unexpected(std::string("the folder could not be shown")));

  EXPECT_EQ(stop_edit_answer(nullptr, rig.key), "false");
  EXPECT_EQ(stop_edit_answer(rig.manager, rig.key.substr(1)), "false");
  EXPECT_EQ(stop_edit_answer(rig.manager, rig.key), "true");
  // The first stop removed the session, so the same key is now refused like an unknown one.
  EXPECT_EQ(stop_edit_answer(rig.manager, rig.key), "false");
  EXPECT_EQ(edits_answer(rig.manager), "[]");
  EXPECT_TRUE(fs::exists(rig.dir / "Editing" / "Plan.txt"));  // the file stays
}

}  // namespace
}  // namespace velkrin::app
