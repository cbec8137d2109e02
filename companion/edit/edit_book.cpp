/*
 * Keeps the book of edit sessions: which file is open for which peer, what content the phone last
 * held, and which saved version still has to reach it. A new save replaces the session's pending
 * version, and the phone's answer clears it or makes it wait again. Snapshot files follow the
 * pending entry, so the code that drops an entry also removes its file through EditFs. The book is
 * written to JSON as a whole and read back through field tables; a file that cannot be read or
 * parsed is moved aside and an empty book takes its place.
 */
#include "companion/edit/edit_book.h"

#include <fmt/format.h>

#include "companion/files/names.h"
#include "companion/files/set_aside.h"
#include "companion/settings/damaged_settings.h"
#include "companion/settings/json_record.h"
#include "companion/settings/settings_names.h"
#include "core/log/log.h"
#include "platform/path_text.h"

namespace velkrin::companion {

// The readers use the field tables, and the tables name members that hold these types, so the
// readers are declared before the tables and defined after them.
JsonResult json_read(const JsonNode& n, Pending& out);
JsonResult json_read(const JsonNode& n, Session& out);

namespace {

// As many names as a fresh copy of a file gets elsewhere.
constexpr unsigned kBookAsideNames = 10000;

// The keys here and in the two tables below must match those the to_json functions write, since a
// saved book is read back through them.
constexpr JsonField<Pending> kPendingFields[] = {
    {"version", true, &json_member<&Pending::version>},
    {"snapshot", true, &json_member<&Pending::snapshot>},
    {"hash", true, &json_member<&Pending::hash>},
    {"size", true, &json_member<&Pending::size>},
    {"mtime_ms", true, &json_member<&Pending::mtime_ms>},
    {"in_flight", false, &json_member<&Pending::in_flight>},
};

constexpr JsonField<Session> kSessionFields[] = {
    {"id", true, &json_member<&Session::id>},
    {"peer_id", true, &json_member<&Session::peer_id>},
    {"peer_name", true, &json_member<&Session::peer_name>},
    {"phone_name", true, &json_member<&Session::phone_name>},
    {"path", true, &json_member<&Session::path>},
    {"app", false, &json_member<&Session::app>},
    {"opened_ms", true, &json_member<&Session::opened_ms>},
    {"saved_ms", false, &json_member<&Session::saved_ms>},
    {"synced_ms", false, &json_member<&Session::synced_ms>},
    {"base", true, &json_member<&Session::base>},
    {"seen", true, &json_member<&Session::seen>},
    {"version", true, &json_member<&Session::version>},
    {"pending", false, &json_member<&Session::pending>},
};

constexpr JsonField<Book> kBookFields[] = {
    {"sessions", true, &json_member<&Book::sessions>},
};

// An empty optional is written as an explicit null, so its key is still present in the file.
template <class T>
OrderedJson optional_json(const std::optional<T>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

OrderedJson pending_to_json(const Pending& p) {
  OrderedJson o = OrderedJson::object();
  o["version"] = p.version;
  o["snapshot"] = json_path(p.snapshot);
  o["hash"] = json_byte_array(p.hash);
  o["size"] = p.size;
  o["mtime_ms"] = p.mtime_ms;
  o["in_flight"] = p.in_flight;
  return o;
}

OrderedJson session_to_json(const Session& s) {
  OrderedJson o = OrderedJson::object();
  o["id"] = json_byte_array(s.id);
  o["peer_id"] = s.peer_id;
  o["peer_name"] = s.peer_name;
  o["phone_name"] = s.phone_name;
  o["path"] = json_path(s.path);
  o["app"] = optional_json(s.app);
  o["opened_ms"] = s.opened_ms;
  o["saved_ms"] = optional_json(s.saved_ms);
  o["synced_ms"] = optional_json(s.synced_ms);
  o["base"] = json_byte_array(s.base);
  o["seen"] = json_byte_array(s.seen);
  o["version"] = s.version;
  o["pending"] = s.pending ? pending_to_json(*s.pending) : OrderedJson(nullptr);
  return o;
}

// Moves a damaged editing.json out of the way of the next save:
// "editing.json.bad", else "editing.json (n).bad".
void set_book_aside(const std::filesystem::path& file, std::string_view reason) {
  const std::string name = platform::path_utf8(file.filename());
  auto aside = companion::set_aside(
      file,
      [&](unsigned n) {
        return file.parent_path() / platform::path_from_utf8(n == 0 ? name + ".bad" : fmt::format("{} ({}).bad", name, n));
      },
      kBookAsideNames);
  // Both outcomes go on to the record below; when the move failed it carries no new path.
  if (aside) {
    log::warn("edit sessions file damaged, set aside",
              {{"aside", platform::path_utf8(aside->filename())}, {"reason", reason}});
  } else {
    log::error("edit sessions file damaged and not set aside",
               {{"reason", reason}, {"error", aside.error().message()}});
  }
  // The window tells the user, as of a damaged settings file.
  companion::record_damaged_file({file, aside ? std::optional(*aside) : std::nullopt});
}

}  // namespace

JsonResult json_read(const JsonNode& n, Pending& out) { return json_read_record<Pending>(n, kPendingFields, out); }
JsonResult json_read(const JsonNode& n, Session& out) { return json_read_record<Session>(n, kSessionFields, out); }

// The state is derived from pending on each call and not stored, so it cannot disagree with the
// session.
EditState edit_state(const Session& session) {
  if (!session.pending) return EditState::open;
  return session.pending->in_flight ? EditState::sending : EditState::waiting;
}

std::string_view edit_state_word(EditState state) {
  switch (state) {
    case EditState::open: return "open";
    case EditState::waiting: return "waiting";
    case EditState::sending: return "sending";
  }
  // Reached only by a value outside the enumerators.
  return "open";
}

// Gives the text form of an id under which Book stores its sessions. Each byte becomes two
// lowercase digits, high half first, so 0x3F adds "3f" and 16 bytes fill the 32 reserved
// characters.
std::string session_key(const EditSessionId& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string key;
  key.reserve(32);
  for (auto b : id) {
    key.push_back(kDigits[b >> 4]);
    key.push_back(kDigits[b & 0x0F]);
  }
  return key;
}

std::optional<EditSessionId> parse_session_key(std::string_view key) { return parse_hex_id(key); }

// Returns null for an unknown id. The pointer leads into the map itself, so it must not be used
// after that session is removed.
Session* Book::find(const EditSessionId& id) {
  const auto it = sessions.find(session_key(id));
  return it == sessions.end() ? nullptr : &it->second;
}

const Session* Book::find(const EditSessionId& id) const {
  const auto it = sessions.find(session_key(id));
  return it == sessions.end() ? nullptr : &it->second;
}

// A session already stored under the same id is replaced. The returned reference is to the stored
// session, so changes through it reach the book.
Session& Book::insert(Session session) {
  auto key = session_key(session.id);
  return sessions.insert_or_assign(std::move(key), std::move(session)).first->second;
}

// Takes the session out of the map and hands it to the caller. Its pending entry is cleared along
// with the snapshot file, so the result never names a deleted file.
std::optional<Session> Book::remove(const EditSessionId& id, const EditFs& fs) {
  auto node = sessions.extract(session_key(id));
  if (node.empty()) return std::nullopt;
  Session s = std::move(node.mapped());
  if (s.pending) {
    fs.remove_file(s.pending->snapshot);
    s.pending.reset();
  }
  return s;
}

void record_new_version(Session& session, const NewVersion& v, std::uint64_t now_ms, const EditFs& fs) {
  // The number rises even when nothing needs sending, so each recorded save has its own;
  // record_phone_answer depends on that to tell an old answer from a current one.
  session.version += 1;
  session.seen = v.hash;
  session.saved_ms = now_ms;
  if (session.pending) {
    // The new snapshot may use the old one's path, and removing it then would delete the content
    // about to be queued.
    if (session.pending->snapshot != v.snapshot) fs.remove_file(session.pending->snapshot);
    session.pending.reset();
  }
  // Tested after the old entry is dropped, so saving the phone's content again also cancels a
  // change still waiting.
  if (v.hash == session.base) {
    // The phone already holds this content: nothing to send, nothing to keep.
    if (!v.snapshot.empty()) fs.remove_file(v.snapshot);
    return;
  }
  // The new version starts as not in flight, even if the one it replaced was being sent.
  session.pending = Pending{session.version, v.snapshot, v.hash, v.size, v.mtime_ms, false};
}

void record_phone_answer(Session& session, PhoneAnswer answer, std::uint64_t version, const ContentHash& hash,
                         std::uint64_t now_ms, const EditFs& fs) {
  if (answer == PhoneAnswer::failed) {
    // A late failure of version 4 must not mark version 5 as waiting while that one is being sent.
    if (session.pending && session.pending->version == version) session.pending->in_flight = false;
    return;
  }
  // The base moves even when a newer version is pending, because later saves are compared with
  // what the phone holds now.
  session.base = hash;
  session.synced_ms = now_ms;
  // An answer for version 5 clears a pending 5 or older. A pending 6, saved while 5 was on its
  // way, stays with its snapshot.
  if (session.pending && session.pending->version <= version) {
    fs.remove_file(session.pending->snapshot);
    session.pending.reset();
  }
}

// An error discards the partly filled book, so the caller gets either a complete one or a reason.
std::expected<Book, std::string> edit_book_from_json(std::string_view text) {
  const auto root = parse_json(text);
  if (!root) return std::unexpected("not well-formed JSON");
  Book book;
  if (auto r = json_read_record<Book>(*root, kBookFields, book); !r) return std::unexpected(r.error());
  return book;
}

OrderedJson edit_book_to_json(const Book& book) {
  OrderedJson sessions = OrderedJson::object();
  for (const auto& [key, s] : book.sessions) sessions[key] = session_to_json(s);
  OrderedJson root = OrderedJson::object();
  root["sessions"] = std::move(sessions);
  return root;
}

LoadedEditBook load_edit_sessions(const std::filesystem::path& data_folder) {
  // The paths are filled in before anything can fail, so the early returns below still give an
  // empty book that knows where to save.
  LoadedEditBook loaded{{}, data_folder / kEditingFile, data_folder / kEditSnapshotsFolder};
  auto text = read_text_file(loaded.file);
  if (!text) {
    // A missing file just means no saved sessions; other read errors are handled like damage.
    if (text.error() != std::errc::no_such_file_or_directory) set_book_aside(loaded.file, text.error().message());
    return loaded;
  }
  auto book = edit_book_from_json(*text);
  if (!book) {
    set_book_aside(loaded.file, book.error());
    return loaded;
  }
  loaded.book = std::move(*book);
  // A send that was under way when the program stopped is made again.
  for (auto& [key, s] : loaded.book.sessions) {
    // Left set, the session would report sending with no answer on its way.
    if (s.pending) s.pending->in_flight = false;
  }
  return loaded;
}

// A failure is logged and returned as false; the book in memory is unchanged, so the save can be
// tried again.
bool save_edit_sessions(const std::filesystem::path& file, const Book& book) {
  auto r = save_json_file(file, edit_book_to_json(book), JsonLayout::pretty, SaveMethod::json_tmp_sibling);
  if (!r) {
    log::warn(fmt::format("edit sessions not saved: {}", r.error().message()));
    return false;
  }
  return true;
}

}  // namespace velkrin::companion
