/*
 * Checks the edit-session book at three levels: its JSON text, its bookkeeping in memory, and its
 * file on disk. The JSON tests build their input from one valid session in which a single field is
 * swapped or dropped, so a rejected text points at that field. The bookkeeping tests hand the book
 * a replacement disk that notes deletions, which shows when a snapshot is given up. The file tests
 * save and load in a real temporary folder, and some of them also read the log, which they do only
 * after replacing the log guard.
 */
#include "companion/edit/edit_book.h"

#include <gtest/gtest.h>

#include "companion/settings/damaged_settings.h"

#include <set>

#include "companion/testing/temp_dir.h"
#include "core/log/log.h"
#include "platform/path_text.h"

namespace velkrin::companion {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Records which files the code asked to delete.
class RecordingFs final : public EditFs {
 public:
  // Presence is decided by `existing` alone, and every path in it gets the same stamp of size 1
  // and time 2, so a test cannot tell two files apart by their stamps.
  std::optional<FileStamp> file_stamp(const std::filesystem::path& p) const override {
    return existing.contains(p) ? std::optional<FileStamp>(FileStamp{1, 2}) : std::nullopt;
  }
  bool path_exists(const std::filesystem::path& p) const override { return file_stamp(p).has_value(); }
  // Moves and copies report success without doing anything: `existing` and `removed` stay as they
  // were, so only deletions leave a trace.
  std::expected<void, std::error_code> move_file(const std::filesystem::path&,
                                                 const std::filesystem::path&) const override {
    return {};
  }
  std::expected<void, std::error_code> move_no_replace(const std::filesystem::path&,
                                                       const std::filesystem::path&) const override {
    return {};
  }
  std::expected<void, std::error_code> copy_file(const std::filesystem::path&,
                                                 const std::filesystem::path&) const override {
    return {};
  }
  // Notes the request even for a path that is not in `existing`, and does not take the path out of
  // that set.
  void remove_file(const std::filesystem::path& p) const override { removed.push_back(p); }
  std::expected<void, std::error_code> ensure_dir(const std::filesystem::path&) const override { return {}; }

  std::set<std::filesystem::path> existing;
  // Mutable because the EditFs methods are const. A vector rather than a set, so that the order of
  // deletions and a repeated deletion both show in a comparison.
  mutable std::vector<std::filesystem::path> removed;
};

// A JSON array of `count` equal numbers: numbers(3, 7) gives "[7,7,7]". The value is not checked,
// which lets a test ask for 256, one more than a byte holds.
std::string numbers(int count, int value) {
  std::string s = "[";
  for (int i = 0; i < count; ++i) s += (i ? "," : "") + std::to_string(value);
  return s + "]";
}

// One session in JSON with a field replaced (or removed when value is empty).
std::string session_json(std::string_view field = {}, std::string_view value = {}) {
  // The values are raw JSON, so text carries its own quotes. Unchanged, they form a session the
  // parser accepts; a new required field has to be added here too, or every case expected to parse
  // would fail.
  const std::pair<std::string_view, std::string> fields[] = {
      {"id", numbers(16, 7)},
      {"peer_id", R"("PEER")"},
      {"peer_name", R"("Ann's iPhone")"},
      {"phone_name", R"("Notes.txt")"},
      {"path", R"("/home/ann/Editing/Notes.txt")"},
      {"app", R"("editor")"},
      {"opened_ms", "5"},
      {"saved_ms", "null"},
      {"synced_ms", "9"},
      {"base", numbers(32, 1)},
      {"seen", numbers(32, 2)},
      {"version", "3"},
      {"pending", R"({"version": 3, "snapshot": "/snap/3", "hash": )" + numbers(32, 2) +
                      R"(, "size": 10, "mtime_ms": -1, "in_flight": true})"},
  };
  std::string out = "{";
  for (const auto& [k, v] : fields) {
    std::string_view val = v;
    // Without arguments `field` is empty and matches no name, so the whole session comes out. A
    // name that is not in the table changes nothing and gives no error, so a misspelt field tests
    // the plain session.
    if (k == field) {
      if (value.empty()) continue;
      val = value;
    }
    // Goes by the text written so far, not by the position in the table, because the first field
    // can be the one dropped: without "id", `out` is still "{" when "peer_id" comes, and no comma
    // is put before it.
    if (out.size() > 1) out += ",";
    out += "\"" + std::string(k) + "\":" + std::string(val);
  }
  return out + "}";
}

// The fixed key is the hex form of the default id, sixteen bytes of 7. It stays the same when a
// test replaces the id.
std::string book_json(const std::string& session) {
  return R"({"sessions": {"07070707070707070707070707070707": )" + session + "}}";
}

TEST(EditBookRead, FullSession) {
  const auto book = edit_book_from_json(book_json(session_json()));
  ASSERT_TRUE(book) << book.error();
  const auto& s = book->sessions.at("07070707070707070707070707070707");
  EXPECT_EQ(s.id[15], 7);
  EXPECT_EQ(s.peer_name, "Ann's iPhone");
  EXPECT_EQ(s.app, "editor");
  EXPECT_EQ(s.saved_ms, std::nullopt);
  EXPECT_EQ(s.synced_ms, 9u);
  ASSERT_TRUE(s.pending);
  EXPECT_EQ(s.pending->mtime_ms, -1);
  EXPECT_TRUE(s.pending->in_flight);  // reset only by loading
  EXPECT_EQ(edit_state(s), EditState::sending);
}

TEST(EditBookRead, BrokenVariants) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Each case departs from the valid text in one respect. They pin which fields may be absent
  // (app, saved_ms, synced_ms, pending and, inside pending, in_flight) and which may not (base,
  // and mtime_ms inside pending). Arrays must have the exact length, and an unknown extra field is
  // accepted.
  const Case cases[] = {
      {"{}", false},
      {book_json(session_json("id", numbers(15, 1))), false},
      {book_json(session_json("id", numbers(17, 1))), false},
      {book_json(session_json("id", numbers(16, 256))), false},
      {book_json(session_json("base", "")), false},
      {book_json(session_json("seen", numbers(31, 0))), false},
      {book_json(session_json("version", "-1")), false},
      {book_json(session_json("opened_ms", "1.5")), false},
      {book_json(session_json("peer_id", "null")), false},
      {book_json(session_json("app", "")), true},
      {book_json(session_json("saved_ms", "")), true},
      {book_json(session_json("synced_ms", "")), true},
      {book_json(session_json("pending", "")), true},
      {book_json(session_json("pending", "null")), true},
      {book_json(session_json("pending", R"({"version": 1, "snapshot": "/s", "hash": )" + numbers(32, 0) +
                                             R"(, "size": 1, "mtime_ms": 2})")),
       true},
      {book_json(session_json("pending", R"({"version": 1, "snapshot": "/s", "hash": )" + numbers(32, 0) +
                                             R"(, "size": 1})")),
       false},
      {book_json(session_json("app", "5")), false},
      {book_json(std::string(session_json()).insert(1, R"("extra": {"a": [1, null]}, )")), true},
  };
  for (const auto& c : cases) EXPECT_EQ(edit_book_from_json(c.text).has_value(), c.ok) << c.text;

  // A repeated "sessions" field is an error, while a repeated key inside it is not: there the
  // later session replaces the earlier one.
  const auto dup = R"({"sessions": {}, "sessions": {}})";
  EXPECT_FALSE(edit_book_from_json(dup));
  // The key "k" is no hex id, yet the session is found under it: reading keeps the key as written
  // and does not compare it with the id.
  const auto later_wins = R"({"sessions": {"k": )" + session_json("version", "1") + R"(, "k": )" +
                          session_json("version", "2") + "}}";
  const auto book = edit_book_from_json(later_wins);
  ASSERT_TRUE(book);
  EXPECT_EQ(book->sessions.at("k").version, 2u);
}

TEST(EditBook, KeysAreLowerCaseHexOfTheId) {
  EditSessionId id{};
  // 17 is 0x11, so byte i becomes its own digit twice: 1 gives 11, 10 gives 170 or aa, and 15
  // gives 255 or ff, the largest value that fits. A swapped byte order would show in the key.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(session_key(id), "00112233445566778899aabbccddeeff");
  // Upper-case digits are read as well, although keys are written in lower case.
  EXPECT_EQ(parse_session_key("00112233445566778899AABBCCDDEEFF"), id);
  EXPECT_FALSE(parse_session_key("0011"));

  Book book;
  Session s;
  s.id = id;
  s.pending = Pending{1, "/snap/1", {}, 1, 1, false};
  book.insert(s);
  ASSERT_NE(book.find(id), nullptr);
  RecordingFs fs;
  const auto removed = book.remove(id, fs);
  ASSERT_TRUE(removed);
  // The snapshot is deleted as part of the removal, so the returned session must not point at it
  // any more.
  EXPECT_FALSE(removed->pending);
  EXPECT_EQ(fs.removed, std::vector<std::filesystem::path>{"/snap/1"});
  EXPECT_EQ(book.find(id), nullptr);
  EXPECT_FALSE(book.remove(id, fs));
}

TEST(EditBook, NewVersionsAndPhoneAnswers) {
  RecordingFs fs;
  Session s;
  // Phone and PC start out agreeing on content 1, so the first new hash is a real change.
  s.base.fill(1);
  s.seen.fill(1);
  ContentHash h2;
  h2.fill(2);
  record_new_version(s, {h2, "/snap/a", 10, 100}, 1000, fs);
  EXPECT_EQ(s.version, 1u);
  EXPECT_EQ(s.seen, h2);
  EXPECT_EQ(s.saved_ms, 1000u);
  ASSERT_TRUE(s.pending);
  EXPECT_EQ(s.pending->version, 1u);
  EXPECT_EQ(edit_state(s), EditState::waiting);

  ContentHash h3;
  h3.fill(3);
  // A second save before the first was confirmed: version 2 takes the place of version 1, whose
  // snapshot nothing refers to any longer.
  record_new_version(s, {h3, "/snap/b", 11, 101}, 2000, fs);
  EXPECT_EQ(fs.removed, std::vector<std::filesystem::path>{"/snap/a"});
  EXPECT_EQ(s.pending->version, 2u);

  // Back to what the phone already has: nothing pending, no snapshot kept.
  ContentHash h1;
  h1.fill(1);
  // Forgets the deletion of "/snap/a", so that the last comparison covers the third save alone.
  fs.removed.clear();
  // The hash equals `base`, so nothing has to be sent, but the version still grows to 3. Two
  // snapshots go, in this order: that of the replaced pending version, then the new one that no
  // record keeps.
  record_new_version(s, {h1, "/snap/c", 9, 102}, 3000, fs);
  EXPECT_EQ(s.version, 3u);
  EXPECT_FALSE(s.pending);
  EXPECT_EQ(fs.removed, (std::vector<std::filesystem::path>{"/snap/b", "/snap/c"}));
}

TEST(EditBook, AnswersOnlyTouchTheVersionsTheyName) {
  RecordingFs fs;
  ContentHash h{};
  h.fill(9);
  auto with_pending = [](std::uint64_t version, bool in_flight) {
    Session s;
    s.pending = Pending{version, "/snap/" + std::to_string(version), {}, 1, 1, in_flight};
    return s;
  };
  struct Case {
    std::uint64_t pending_version;
    PhoneAnswer answer;
    std::uint64_t answered;
    bool pending_left;
    bool in_flight_after;
  };
  // A success for version 3 settles a pending 3 and also an older pending 2, but a newer 4 stays
  // and is still being sent. A failure never drops the record: for the pending version it clears
  // in_flight so that the version is sent again, and for an older one it leaves the newer send
  // alone.
  const Case cases[] = {
      {3, PhoneAnswer::applied, 3, false, false},   {2, PhoneAnswer::kept_both, 3, false, false},
      {4, PhoneAnswer::unchanged, 3, true, true},   {4, PhoneAnswer::failed, 3, true, true},
      {3, PhoneAnswer::failed, 3, true, false},
  };
  for (const auto& c : cases) {
    auto s = with_pending(c.pending_version, true);
    record_phone_answer(s, c.answer, c.answered, h, 500, fs);
    EXPECT_EQ(s.pending.has_value(), c.pending_left) << c.pending_version;
    if (s.pending) {
      EXPECT_EQ(s.pending->in_flight, c.in_flight_after) << c.pending_version;
    }
    // Holds also where a newer version stays pending: the phone has confirmed this content, so
    // `base` and `synced_ms` move on regardless.
    if (c.answer != PhoneAnswer::failed) {
      EXPECT_EQ(s.base, h);
      EXPECT_EQ(s.synced_ms, 500u);
    } else {
      EXPECT_EQ(s.synced_ms, std::nullopt);
    }
  }
  // A success answer with nothing pending still records the confirmation.
  Session s;
  record_phone_answer(s, PhoneAnswer::applied, 1, h, 7, fs);
  EXPECT_EQ(s.synced_ms, 7u);
  EXPECT_EQ(edit_state(s), EditState::open);
}

TEST(EditBookFile, SaveLayoutAndReload) {
  TempDir dir;
  Book book;
  Session s;
  // The first byte is 171, so it shows as "ab" at the start of the key and as the number 171 in
  // the "id" array.
  s.id[0] = 0xab;
  s.peer_id = "PEER";
  s.peer_name = "Ann";
  s.phone_name = "Notes";
  s.path = "/e/Notes.txt";
  s.opened_ms = 5;
  s.version = 1;
  // A negative time and a send under way, to show that the sign survives the file and that saving
  // writes in_flight as it is; only loading resets it.
  s.pending = Pending{1, "/snap/1", {}, 3, -4, true};
  book.insert(s);
  const auto file = dir / "editing.json";
  ASSERT_TRUE(save_edit_sessions(file, book));
  const auto text = read_text(file);
  EXPECT_TRUE(text.starts_with("{\n  \"sessions\": {\n    \"ab000000000000000000000000000000\": {\n"
                               "      \"id\": [\n        171,\n        0,\n"))
      << text;
  EXPECT_NE(text.find("\"path\": \"/e/Notes.txt\",\n      \"app\": null,\n      \"opened_ms\": 5,\n"
                      "      \"saved_ms\": null,\n      \"synced_ms\": null,\n      \"base\": [\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"version\": 1,\n      \"pending\": {\n        \"version\": 1,\n        \"snapshot\": "
                      "\"/snap/1\",\n        \"hash\": [\n"),
            std::string::npos)
      << text;
  // The text ends with the closing brace, with no line break after it.
  EXPECT_TRUE(text.ends_with("\"size\": 3,\n        \"mtime_ms\": -4,\n        \"in_flight\": true\n      }\n    }\n  }\n}"))
      << text;

  const auto loaded = load_edit_sessions(dir.path());
  EXPECT_EQ(loaded.file, file);
  EXPECT_EQ(loaded.snapshot_folder, dir / "edit-snapshots");
  ASSERT_EQ(loaded.book.sessions.size(), 1u);
  auto expected = s;
  expected.pending->in_flight = false;  // a send under way is made again
  EXPECT_EQ(loaded.book.sessions.begin()->second, expected);
  EXPECT_EQ(edit_state(loaded.book.sessions.begin()->second), EditState::waiting);
}

TEST(EditBookFile, MissingFileIsAnEmptyBookSilently) {
  TempDir dir;
  const auto loaded = load_edit_sessions(dir.path());
  EXPECT_TRUE(loaded.book.sessions.empty());
  // Loading must not create anything either: no empty editing.json and no snapshot folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(EditBookFile, DamagedFileIsSetAsideAndLogged) {
  TempDir dir;
  auto guard = log::init(dir / "logs", log::Level::info);
  ASSERT_TRUE(guard);
  const auto file = dir / "editing.json";
  write_text(file, book_json(session_json("base", "")));
  // Occupies the first choice of name, so the damaged file has to go to "editing.json (1).bad" and
  // the older one must keep its text.
  write_text(dir / "editing.json.bad", "an older damaged file");

  const auto loaded = load_edit_sessions(dir.path());
  EXPECT_TRUE(loaded.book.sessions.empty());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(read_text(dir / "editing.json (1).bad"), book_json(session_json("base", "")));
  EXPECT_EQ(read_text(dir / "editing.json.bad"), "an older damaged file");

  // The next save writes a fresh file and the damaged one stays aside.
  ASSERT_TRUE(save_edit_sessions(file, loaded.book));
  EXPECT_EQ(read_text(file), "{\n  \"sessions\": {}\n}");

  *guard = log::LogGuard{};
  const auto log_text = read_text(dir / "logs" / log::daily_file_name(std::chrono::system_clock::now()));
  EXPECT_NE(log_text.find("WARN velkrin: edit sessions file damaged, set aside aside=\"editing.json (1).bad\" "
                          "reason=\"sessions: missing field base\""),
            std::string::npos)
      << log_text;
}

// The window hears of a damaged edit sessions file as of a damaged settings
// file: which file, and where it was kept.
TEST(EditBookFile, ADamagedFileIsToldToTheWindow) {
  TempDir dir;
  const auto file = dir / "editing.json";
  write_text(file, "{ not json");
  std::vector<companion::DamagedSettingsFile> heard;
  companion::on_damaged_settings([&](const companion::DamagedSettingsFile& d) { heard.push_back(d); });
  (void)load_edit_sessions(dir.path());
  // Unregisters the listener before `heard` goes out of scope, since it holds a reference to that
  // vector.
  companion::on_damaged_settings({});
  const companion::DamagedSettingsFile expected{file, dir / "editing.json.bad"};
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], expected);
  // The list is searched, not compared as a whole, because other tests in the same process can
  // have reported damaged files of their own.
  const auto all = companion::damaged_settings_files();
  EXPECT_NE(std::find(all.begin(), all.end(), expected), all.end());
}

TEST(EditBookFile, FailedSaveIsLoggedAndKeepsThePreviousFile) {
  TempDir dir;
  auto guard = log::init(dir / "logs", log::Level::info);
  ASSERT_TRUE(guard);
  const auto file = dir / "editing.json";
  write_text(file, "{\"sessions\": {}}");
  // A folder with the temporary file's name makes writing that file fail, while editing.json
  // itself stays writable.
  std::filesystem::create_directory(dir / "editing.json.tmp");
  Book book;
  Session s;
  s.path = platform::path_from_utf8("/bad\xED\xA0\x80");  // a lone surrogate on Windows, those bytes on Linux
  book.insert(s);
  EXPECT_FALSE(save_edit_sessions(file, book));  // a path that is not valid UTF-8
  // Mends the path so that the blocked temporary file is the only cause left for the second
  // failure.
  book.sessions.begin()->second.path = "/fine";
  EXPECT_FALSE(save_edit_sessions(file, book));  // the sibling cannot be written
  EXPECT_EQ(read_text(file), "{\"sessions\": {}}");
  *guard = log::LogGuard{};
  const auto log_text = read_text(dir / "logs" / log::daily_file_name(std::chrono::system_clock::now()));
  // The system's own words for the two errors.
  const std::string not_utf8 = std::make_error_code(std::errc::illegal_byte_sequence).message();
  const std::string folder = std::make_error_code(std::errc::is_a_directory).message();
  EXPECT_NE(log_text.find("WARN velkrin: edit sessions not saved: " + not_utf8), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("WARN velkrin: edit sessions not saved: " + folder), std::string::npos) << log_text;
}

}  // namespace
}  // namespace velkrin::companion
