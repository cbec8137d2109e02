#pragma once
// The edit-session store (editing.json in the data folder): every file the
// phone opened on the PC for editing, with the version the PC saved last and
// the one the phone has not confirmed yet. Survives restarts.
//
// The book lives in the host's edit-session manager under one lock; every
// change and the save that follows it happen while that lock is held.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "companion/edit/edit_fs.h"
#include "companion/settings/settings_file.h"

namespace velkrin::companion {

using EditSessionId = std::array<std::uint8_t, 16>;
using ContentHash = std::array<std::uint8_t, 32>;  // BLAKE3

// A saved version the phone has not confirmed yet.
struct Pending {
  std::uint64_t version = 0;
  std::filesystem::path snapshot;  // its copy in "edit-snapshots"
  ContentHash hash{};
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  bool in_flight = false;  // being sent to the phone right now
  bool operator==(const Pending&) const = default;
};

// The host's watch over a session's file; memory only, empty after loading.
struct SaveWatch {
  std::optional<FileStamp> observed;    // last size and time seen
  std::optional<std::uint64_t> stable_since;  // ms since 1970 since when observed has not changed
  std::optional<FileStamp> taken;  // the last ones already taken as a version
  bool operator==(const SaveWatch&) const = default;
};

struct Session {
  EditSessionId id{};
  std::string peer_id;     // device id text of the phone
  std::string peer_name;   // that phone's name
  std::string phone_name;  // the name the phone gave the session
  std::filesystem::path path;  // the file being edited on the PC
  std::optional<std::string> app;
  std::uint64_t opened_ms = 0;
  std::optional<std::uint64_t> saved_ms;   // last saved change noticed on the PC
  std::optional<std::uint64_t> synced_ms;  // last version the phone confirmed
  ContentHash base{};  // content the phone last confirmed
  ContentHash seen{};  // latest content taken as a version
  std::uint64_t version = 0;
  std::optional<Pending> pending;
  SaveWatch watch;  // never written
  bool operator==(const Session&) const = default;
};

enum class EditState { open, waiting, sending };
EditState edit_state(const Session& session);
std::string_view edit_state_word(EditState state);  // "open", "waiting", "sending"

// 32 lower-case hexadecimal digits, first byte first.
std::string session_key(const EditSessionId& id);
// Exactly 32 hexadecimal digits; nullopt means the session is unknown.
std::optional<EditSessionId> parse_session_key(std::string_view key);

struct Book {
  std::map<std::string, Session> sessions;  // session key -> session, ascending

  Session* find(const EditSessionId& id);
  const Session* find(const EditSessionId& id) const;
  // Adds or replaces the session under its key.
  Session& insert(Session session);
  // Takes the session out, deleting its pending snapshot (a failure is
  // ignored); the returned session has no pending record.
  std::optional<Session> remove(const EditSessionId& id, const EditFs& fs);

  bool operator==(const Book&) const = default;
};

// A new version taken on the PC: its content has settled and its hash differs
// from `seen`. The version number grows by one, `seen` and `saved_ms` follow;
// an earlier pending record is dropped (its snapshot deleted unless it is the
// new one); unless the phone already holds this content (hash == base) the
// new version waits to be sent. A snapshot no record keeps is deleted.
struct NewVersion {
  ContentHash hash{};
  std::filesystem::path snapshot;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
};
void record_new_version(Session& session, const NewVersion& version, std::uint64_t now_ms, const EditFs& fs);

// The phone's answer for a version: applied, kept both versions or found it
// unchanged (all confirm the answered hash), or failed (send it again).
enum class PhoneAnswer { applied, kept_both, unchanged, failed };
void record_phone_answer(Session& session, PhoneAnswer answer, std::uint64_t version, const ContentHash& hash,
                         std::uint64_t now_ms, const EditFs& fs);

// The reason when the text is broken.
std::expected<Book, std::string> edit_book_from_json(std::string_view text);
OrderedJson edit_book_to_json(const Book& book);

struct LoadedEditBook {
  Book book;
  std::filesystem::path file;             // <data>/editing.json
  std::filesystem::path snapshot_folder;  // <data>/edit-snapshots (created by the host when needed)
};

// Reads editing.json from the data folder; every in-flight send is reset so
// it is made again. Missing: an empty book. Unreadable or broken: an empty
// book, and the damaged file is renamed aside ("editing.json.bad", or a free
// variant of it) and logged, so that the next save cannot destroy it. Never fails.
LoadedEditBook load_edit_sessions(const std::filesystem::path& data_folder);

// Writes the whole book, pretty, through "editing.json.tmp". A failure is
// logged ("edit sessions not saved: ...") and changes nothing; the next save
// writes it all. Returns whether the file was written.
bool save_edit_sessions(const std::filesystem::path& file, const Book& book);

}  // namespace velkrin::companion
