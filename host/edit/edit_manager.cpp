/*
 * Keeps the book of files that phones have opened for editing on the PC and moves their contents
 * both ways. An offer waits in pending_opens_ until its file arrives; open_edit_file then checks
 * the file, places it in the Editing folder, enters a session in the book and has the shell open
 * it. Versions waiting in a session go to the phone through resend_pending_edits, and the phone's
 * answers come back through on_message. The lock mutex_ guards the book and the waiting offers;
 * messages to phones, shell calls and transfers are made after it is released.
 */
#include "host/edit/edit_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "companion/edit/edit_session_list.h"
#include "companion/settings/settings_names.h"
#include "core/families/blocked_extension.h"
#include "core/identity/clock.h"
#include "core/log/log.h"
#include "core/session/file_sender.h"
#include "core/text/utf8.h"
#include "core/wire/inbox_name.h"
#include "platform/path_text.h"
#include "platform/thread_name.h"

namespace velkrin::host::edit {

namespace {

using companion::Session;
using families::EditCloseReason;
using families::EditErrorCode;

void log_at(log::Level level, std::string_view message, log::Fields fields = {}) {
  log::event(level, kEditLogTarget, message, fields);
}

std::string limit_text() { return fmt::format("at most {} files can be open for editing", kMaxEditSessions); }

// ASCII letters folded: the Editing folder's names compared as Windows does
// for the names phones send.
std::string folded(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The first max characters (code points) of a text.
std::string first_chars(std::string_view s, std::size_t max) {
  std::size_t chars = 0, i = 0;
  while (i < s.size() && chars < max) {
    // Takes one lead byte and the continuation bytes (10xxxxxx) after it, so the cut does not
    // split a character: "éa" with max 1 gives the two bytes of "é".
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return std::string(s.substr(0, i));
}

// Starts work on a thread of its own; where no thread can be had it runs here.
template <class F>
void on_new_thread(F work) {
  // The thread gets a copy of work, so the original can still run below if the thread cannot
  // start. It is detached and nobody waits for it: work must own whatever it uses.
  try {
    std::thread([work] {
      platform::set_current_thread_name("edit-work");
      work();
    }).detach();
  } catch (const std::system_error&) {
    work();
  }
}

families::EditError error_msg(const SessionId& id, EditErrorCode code, std::optional<std::string> detail) {
  if (detail) detail = text::cut_utf8(*detail, families::kEditDetailMax);
  return families::EditError{id, code, std::move(detail)};
}

families::EditOpened opened_msg(const SessionId& id, std::optional<std::string> app, const std::string& name) {
  if (app) app = text::cut_utf8(*app, families::kEditAppMax);
  return families::EditOpened{id, std::move(app), text::cut_utf8(name, families::kEditOpenedNameMax)};
}

std::string file_name_text(const std::filesystem::path& p) {
  return text::utf8_lossy(platform::path_utf8(p.filename()));
}

events::EditSessionView to_event_view(companion::EditSessionView v) {
  events::EditSessionView e;
  e.id = std::move(v.id);
  e.name = std::move(v.name);
  e.path = std::move(v.path);
  e.peer_id = std::move(v.peer_id);
  e.peer = std::move(v.peer);
  e.app = std::move(v.app);
  e.opened_ms = v.opened_ms;
  e.saved_ms = v.saved_ms;
  e.synced_ms = v.synced_ms;
  e.state = std::move(v.state);
  e.missing = v.missing;
  return e;
}

std::vector<events::EditSessionView> list_locked_views(const companion::Book& book, const companion::EditFs& fs) {
  std::vector<events::EditSessionView> out;
  for (auto& v : companion::edit_session_list(book, fs)) out.push_back(to_event_view(std::move(v)));
  return out;
}

}  // namespace

// The keys of pending_opens_ are built with this in one place and with session_key in others; both
// must go on giving the same text, or arriving files would not match their offers.
std::string id_text(const SessionId& id) { return companion::session_key(id); }

// ---- Snapshots a send is reading -------------------------------------------

void EditManager::SnapshotFs::remove_file(const std::filesystem::path& p) const {
  {
    // While a send reads the file, the delete is only noted; end_read carries it out. Otherwise a
    // session closed in the middle of a transfer could take the snapshot away from it.
    std::lock_guard lock(mutex_);
    if (reading_.contains(p)) {
      doomed_.insert(p);
      return;
    }
  }
  base_->remove_file(p);
}

void EditManager::SnapshotFs::begin_read(const std::filesystem::path& p) const {
  std::lock_guard lock(mutex_);
  reading_.insert(p);
}

void EditManager::SnapshotFs::end_read(const std::filesystem::path& p) const {
  bool remove = false;
  {
    std::lock_guard lock(mutex_);
    // Takes out a single entry; if the path is still listed after that, another read is going on
    // and the file has to stay.
    if (auto it = reading_.find(p); it != reading_.end()) reading_.erase(it);
    if (!reading_.contains(p) && doomed_.erase(p) > 0) remove = true;
  }
  if (remove) base_->remove_file(p);
}

// ---- The manager -----------------------------------------------------------

EditManager::EditManager(EditManagerConfig config)
    : config_(std::move(config)),
      fs_(std::make_shared<SnapshotFs>(config_.fs ? config_.fs : std::make_shared<const companion::DiskEditFs>())),
      book_file_(config_.data_dir / companion::kEditingFile),
      snapshot_folder_(config_.data_dir / companion::kEditSnapshotsFolder) {}

// Reads the stored book before the config is moved into the manager. The manager has to live in a
// shared_ptr, because on_sessions calls shared_from_this().
std::shared_ptr<EditManager> EditManager::load(EditManagerConfig config) {
  auto loaded = companion::load_edit_sessions(config.data_dir);
  std::shared_ptr<EditManager> m(new EditManager(std::move(config)));
  m->book_ = std::move(loaded.book);
  m->note_watching_locked();  // not shared yet: no other thread holds it
  return m;
}

EditManager::~EditManager() {
  {
    std::lock_guard lock(wake_->mutex);
    wake_->gone = true;
  }
  wake_->changed.notify_all();
}

// Wakes waiters when the book goes from empty to non-empty or back, and stays quiet otherwise. It
// takes wake_->mutex with mutex_ already held, so code holding wake_->mutex must never lock
// mutex_.
void EditManager::note_watching_locked() {
  const bool watching = !book_.sessions.empty();
  {
    std::lock_guard lock(wake_->mutex);
    if (wake_->watching == watching) return;
    wake_->watching = watching;
  }
  wake_->changed.notify_all();
}

std::uint64_t EditManager::now() const { return config_.now_ms ? config_.now_ms() : identity::unix_now_ms(); }

// The callback runs with mutex_ held and gets a finished list of views; while it runs, other
// threads' calls that need the lock wait.
void EditManager::raise_locked() {
  if (config_.edits_event) config_.edits_event(list_locked_views(book_, *fs_));
}

void EditManager::save_locked() {
  note_watching_locked();
  companion::save_edit_sessions(book_file_, book_);
  raise_locked();
}

std::vector<events::EditSessionView> EditManager::list() const {
  std::lock_guard lock(mutex_);
  return list_locked_views(book_, *fs_);
}

companion::Book EditManager::book() const {
  std::lock_guard lock(mutex_);
  return book_;
}

std::vector<std::pair<std::string, std::string>> EditManager::pending_opens() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, open] : pending_opens_) out.push_back(key);
  return out;
}

std::optional<std::filesystem::path> EditManager::path_of(const SessionId& id) const {
  std::lock_guard lock(mutex_);
  const auto* s = book_.find(id);
  if (!s) return std::nullopt;
  return s->path;
}

// A session of another phone counts as not found, so one phone cannot answer for, close or fail
// another's. The pointer is good only while mutex_ is held.
Session* EditManager::owned_locked(const EditPeer& peer, const SessionId& id) {
  auto* s = book_.find(id);
  return s && s->peer_id == peer.id ? s : nullptr;
}

// ---- Messages from a phone -------------------------------------------------

void EditManager::on_message(const EditPeer& peer, const std::shared_ptr<EditLink>& link, families::EditMsg msg) {
  if (const auto* offer = std::get_if<families::EditOpen>(&msg)) {
    on_offer(peer, link, *offer);
  } else if (const auto* ack = std::get_if<families::EditResult>(&msg)) {
    log_at(log::Level::info, "edit version acknowledged",
           {{"peer", peer.id},
            {"session", id_text(ack->session_id)},
            {"version", ack->version},
            {"outcome", families::word_of(ack->outcome)}});
    std::lock_guard lock(mutex_);
    auto* s = owned_locked(peer, ack->session_id);
    if (!s) return;
    using families::EditOutcome;
    // An outcome other than the three named counts as failed, so a value added later does not pass
    // as applied.
    const auto answer = [&] {
      switch (ack->outcome) {
        case EditOutcome::Applied: return companion::PhoneAnswer::applied;
        case EditOutcome::KeptBoth: return companion::PhoneAnswer::kept_both;
        case EditOutcome::Unchanged: return companion::PhoneAnswer::unchanged;
        default: return companion::PhoneAnswer::failed;
      }
    }();
    companion::record_phone_answer(*s, answer, ack->version, ack->blake3, now(), *fs_);
    save_locked();
  } else if (const auto* close = std::get_if<families::EditClose>(&msg)) {
    std::lock_guard lock(mutex_);
    if (!owned_locked(peer, close->session_id)) return;
    book_.remove(close->session_id, *fs_);
    log_at(log::Level::info, "edit session closed by the phone",
           {{"peer", peer.id},
            {"session", id_text(close->session_id)},
            {"reason", families::word_of(close->reason)}});
    save_locked();
  } else if (const auto* err = std::get_if<families::EditError>(&msg)) {
    std::lock_guard lock(mutex_);
    auto* s = owned_locked(peer, err->session_id);
    if (!s) return;
    // Keeps the pending version and only marks it as not under way, so the next
    // resend_pending_edits sends it again.
    if (s->pending) s->pending->in_flight = false;
    save_locked();
  } else if (const auto* list = std::get_if<families::EditSessions>(&msg)) {
    on_sessions(peer, link, *list);
  }
  // EditOpened and EditUpdate are the PC's own records: a phone's are ignored.
}

void EditManager::on_offer(const EditPeer& peer, const std::shared_ptr<EditLink>& link,
                           const families::EditOpen& offer) {
  log_at(log::Level::info, "edit open requested",
         {{"peer", peer.id}, {"session", id_text(offer.session_id)}, {"bytes", offer.size}});
  // A phone's file is opened in whatever handles its type: a type that runs
  // code is never taken.
  if (families::is_blocked_extension(offer.name)) {
    if (link) (void)link->send(error_msg(offer.session_id, EditErrorCode::Denied, std::nullopt));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // A phone's open requests waiting for their files are bounded too: each
    // holds memory until its file comes or the phone goes.
    const std::pair<std::string, std::string> key{peer.id, id_text(offer.file_id)};
    // An empty file id sorts before all others, so the walk begins at this peer's first entry and
    // stops at the next peer's. The offer's own key is not counted: with kMaxEditSessions offers
    // waiting, a repeat of one of them counts kMaxEditSessions - 1 others and is let in, replacing
    // the old entry.
    std::size_t waiting = 0;
    for (auto it = pending_opens_.lower_bound({peer.id, std::string()});
         it != pending_opens_.end() && it->first.first == peer.id; ++it) {
      waiting += it->first != key;
    }
    // The first limit covers the sessions of all phones together, the second this phone's waiting
    // offers. Waiting offers do not reserve a place in the book, so open_edit_file checks the
    // first limit again.
    if (book_.sessions.size() < kMaxEditSessions && waiting < kMaxEditSessions) {
      pending_opens_.insert_or_assign(key, PendingOpen{offer, peer});
      return;
    }
  }
  if (link) (void)link->send(error_msg(offer.session_id, EditErrorCode::Busy, limit_text()));
}

void EditManager::on_sessions(const EditPeer& peer, const std::shared_ptr<EditLink>& link,
                              const families::EditSessions& list) {
  std::vector<families::EditOpened> known;
  std::vector<SessionId> unknown;
  {
    std::lock_guard lock(mutex_);
    for (const auto& raw : list.sessions) {
      // An id of another length cannot be a session id: a longer one would run past the array, a
      // shorter one would be filled up with zeros. It gets no answer.
      if (raw.size() != 16) continue;
      SessionId id{};
      std::copy(raw.begin(), raw.end(), id.begin());
      if (const auto* s = owned_locked(peer, id)) {
        const auto name = s->path.has_filename() ? file_name_text(s->path) : std::string();
        known.push_back(opened_msg(id, s->app, name));
      } else {
        // Also reached for a session that belongs to another phone: the asking phone is told that
        // it is unknown.
        unknown.push_back(id);
      }
    }
  }
  if (!link) return;
  // Pending versions can be whole file transfers that block, so they are given to a thread of
  // their own. self keeps the manager alive until the detached work ends. The answers go first, so
  // the phone hears which sessions still stand before new versions arrive.
  on_new_thread([self = shared_from_this(), peer_id = peer.id, link, known = std::move(known),
                 unknown = std::move(unknown)] {
    for (const auto& m : known) (void)link->send(m);
    for (const auto& id : unknown) (void)link->send(families::EditClose{id, EditCloseReason::Unknown});
    self->resend_pending_edits(peer_id, link);
  });
}

// True from the accepted offer until open_edit_file takes the entry out or the phone's session
// ends.
bool EditManager::expects_file(std::string_view peer_id, const families::FileId& file_id) const {
  std::lock_guard lock(mutex_);
  return pending_opens_.contains({std::string(peer_id), companion::session_key(file_id)});
}

// ---- The file arrives ------------------------------------------------------

std::expected<std::filesystem::path, std::string> EditManager::place_locked(const std::filesystem::path& received,
                                                                            const std::string& name) {
  if (auto made = fs_->ensure_dir(config_.editing_dir); !made) return std::unexpected(made.error().message());
  // Names in the book count as taken even when no file is there at the moment; otherwise two
  // sessions could end up with the same path.
  std::set<std::string> session_names;
  for (const auto& [key, s] : book_.sessions) session_names.insert(folded(platform::path_utf8(s.path.filename())));

  // "name.ext" -> "name (n).ext"; a leading dot does not split.
  const auto dot = name.rfind('.');
  // "a.tar.gz" becomes "a.tar (1).gz", and ".profile", whose only dot is at 0, becomes ".profile
  // (1)".
  const bool split = dot != std::string::npos && dot > 0;
  const std::string stem = split ? name.substr(0, dot) : name;
  const std::string ext = split ? name.substr(dot) : std::string();
  constexpr int kTries = 10000;
  for (int n = 0; n < kTries; ++n) {
    const std::string candidate = n == 0 ? name : fmt::format("{} ({}){}", stem, n, ext);
    const auto target = config_.editing_dir / platform::path_from_utf8(candidate);
    // A quick check that skips names known to be taken. move_no_replace below has the last word,
    // because a file can appear between the two.
    if (session_names.contains(folded(candidate)) || fs_->file_stamp(target)) continue;
    auto moved = fs_->move_no_replace(received, target);
    if (moved) return target;
    // Something (a folder, a link, a file that just appeared) has the name.
    if (moved.error() == std::errc::file_exists) continue;
    return std::unexpected(moved.error().message());
  }
  return std::unexpected(std::string("no free name in the Editing folder"));
}

void EditManager::open_edit_file(const std::string& peer_id, const families::FileId& file_id,
                                 const std::filesystem::path& received, const families::Digest& blake3,
                                 const std::shared_ptr<EditLink>& link) {
  enum class Outcome { none, mismatch, full, not_placed, placed } outcome = Outcome::none;
  std::string failure;
  std::filesystem::path placed;
  SessionId session_id{};
  const auto opened_at = now();
  {
    std::lock_guard lock(mutex_);
    // Taking the entry out makes an offer good for one file: a second arrival with the same id
    // finds nothing, unless the phone has offered it again, and ends as none.
    auto node = pending_opens_.extract({peer_id, companion::session_key(file_id)});
    if (!node.empty()) {
      const PendingOpen open = std::move(node.mapped());
      session_id = open.offer.session_id;
      if (open.offer.blake3 != blake3) {
        fs_->remove_file(received);
        outcome = Outcome::mismatch;
      } else if (book_.sessions.size() >= kMaxEditSessions && !book_.find(session_id)) {
        // Offers accepted while the book had room may arrive after it filled.
        fs_->remove_file(received);
        outcome = Outcome::full;
      } else if (auto target = place_locked(received, open.offer.name); !target) {
        failure = std::move(target.error());
        outcome = Outcome::not_placed;
      } else {
        placed = *target;
        outcome = Outcome::placed;
        Session s;
        s.id = session_id;
        s.peer_id = open.peer.id;
        s.peer_name = open.peer.name;
        s.phone_name = open.offer.name;
        s.path = placed;
        s.opened_ms = opened_at;
        s.base = s.seen = blake3;
        // The file as placed is never taken for a save.
        const auto stamp = fs_->file_stamp(placed);
        s.watch.observed = stamp;
        s.watch.taken = stamp;
        s.watch.stable_since = opened_at;
        book_.insert(std::move(s));
      }
    }
    save_locked();
  }
  switch (outcome) {
    case Outcome::none: return;
    case Outcome::mismatch:
      if (link) (void)link->send(error_msg(session_id, EditErrorCode::Transfer, std::nullopt));
      return;
    case Outcome::full:
      if (link) (void)link->send(error_msg(session_id, EditErrorCode::Busy, limit_text()));
      return;
    case Outcome::not_placed:
      log_at(log::Level::warn, "edit file could not be placed: " + failure, {{"session", id_text(session_id)}});
      if (link) (void)link->send(error_msg(session_id, EditErrorCode::Io, first_chars(failure, 200)));
      return;
    case Outcome::placed: break;
  }

  // Marked before it is opened, so the application already finds the mark on the file.
  config_.opener->mark_from_outside(placed);
  auto opened = config_.opener->open_for_edit(placed);
  const auto name = file_name_text(placed);
  if (opened) {
    log_at(log::Level::info, "edit file opened", {{"session", id_text(session_id)}, {"app", opened->value_or("")}});
    {
      std::lock_guard lock(mutex_);
      // Looked up again: while the shell was working without the lock, the session may have been
      // closed.
      if (auto* s = book_.find(session_id)) s->app = *opened;
      save_locked();
    }
    if (link) (void)link->send(opened_msg(session_id, *opened, name));
    return;
  }
  // A failure without text means that no application handles the file; with text, it is the
  // shell's own message and goes to the phone as the detail.
  const bool no_app = !opened.error().text;
  const auto code = no_app ? EditErrorCode::NoApp : EditErrorCode::Io;
  std::string detail = no_app ? "No app on this PC opens " + name : *opened.error().text;
  log_at(log::Level::warn, "edit file could not be opened",
         {{"session", id_text(session_id)}, {"code", families::word_of(code)}});
  {
    std::lock_guard lock(mutex_);
    book_.remove(session_id, *fs_);
    save_locked();
  }
  if (link) (void)link->send(error_msg(session_id, code, std::move(detail)));
}

void EditManager::session_ended(std::string_view peer_id) {
  std::lock_guard lock(mutex_);
  bool changed = false;
  for (auto& [key, s] : book_.sessions) {
    // The phone's answer can no longer come on this session, so the version is freed to be sent
    // again on the next one.
    if (s.peer_id == peer_id && s.pending && s.pending->in_flight) {
      s.pending->in_flight = false;
      changed = true;
    }
  }
  // Files for these offers will not arrive any more. The |= still evaluates the erase when changed
  // is already true, which || would skip.
  changed |= std::erase_if(pending_opens_, [&](const auto& entry) { return entry.first.first == peer_id; }) > 0;
  // A phone without edits ends its session without a word about them.
  if (changed) save_locked();
}

// ---- Saved versions to the phone -------------------------------------------

void EditManager::resend_pending_edits(const std::string& peer_id, const std::shared_ptr<EditLink>& link) {
  if (!link || !link->takes_edits()) return;
  struct Item {
    SessionId id;
    std::string phone_name;
    companion::ContentHash base;
    companion::Pending pending;
  };
  std::vector<Item> items;
  {
    std::lock_guard lock(mutex_);
    for (auto& [key, s] : book_.sessions) {
      // Skipping versions in flight and setting the flag under the same lock keeps two calls at
      // once from sending one version twice.
      if (s.peer_id != peer_id || !s.pending || s.pending->in_flight) continue;
      s.pending->in_flight = true;
      // Registered before the lock goes, so there is no moment in which the chosen snapshot could
      // be deleted before it is read.
      fs_->begin_read(s.pending->snapshot);
      items.push_back({s.id, s.phone_name, s.base, *s.pending});
    }
    if (!items.empty()) raise_locked();
  }
  for (const auto& item : items) {
    const auto& p = item.pending;
    auto sent = [&]() -> std::expected<void, wire::ProtocolError> {
      auto meta = session::file_meta_for(p.snapshot);
      if (!meta) return std::unexpected(meta.error());
      // The update record goes before the file and carries the same file_id, which ties the two
      // together.
      families::EditUpdate version{item.id, p.version, meta->file_id, p.size, p.hash, item.base, p.mtime_ms};
      if (auto r = link->send(version); !r) return r;
      if (auto named = wire::check_inbox_name(item.phone_name); !named) {
        return std::unexpected(wire::error_new(
            named.error().code(), "bad_name: " + named.error().detail() + " (refused locally, nothing sent)"));
      }
      meta->name = item.phone_name;
      return link->send_file(p.snapshot, *meta);
    }();
    // Runs on success and failure alike; without it a deletion noted meanwhile would never be
    // carried out.
    fs_->end_read(p.snapshot);
    if (sent) {
      log_at(log::Level::info, "edit version sent",
             {{"peer", peer_id}, {"session", id_text(item.id)}, {"version", p.version}, {"bytes", p.size}});
      // in_flight stays set here: sending is not the phone's answer, which arrives later through
      // on_message.
      continue;
    }
    log_at(log::Level::warn, "edit version not sent: " + sent.error().display(),
           {{"peer", peer_id}, {"session", id_text(item.id)}, {"version", p.version}});
    std::lock_guard lock(mutex_);
    // A newer save may have replaced the pending version during the transfer: if 3 failed and 4 is
    // now waiting, the flag belongs to 4 and is left alone.
    if (auto* s = book_.find(item.id); s && s->pending && s->pending->version == p.version) {
      s->pending->in_flight = false;
    }
    raise_locked();
  }
}

// ---- The user's commands ---------------------------------------------------

bool EditManager::stop(std::string_view id) {
  const auto parsed = companion::parse_session_key(id);
  if (!parsed) return false;
  std::optional<Session> removed;
  {
    std::lock_guard lock(mutex_);
    removed = book_.remove(*parsed, *fs_);
    if (!removed) return false;
    save_locked();
  }
  if (config_.link_for_peer) {
    // No link means there is no session to tell. The edit session is gone all the same, and when
    // the phone next lists it, on_sessions answers that it is unknown.
    if (auto link = config_.link_for_peer(removed->peer_id)) {
      (void)link->send(families::EditClose{*parsed, EditCloseReason::Stopped});
    }
  }
  return true;
}

}  // namespace velkrin::host::edit
