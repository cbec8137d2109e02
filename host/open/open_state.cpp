/*
 * Decides on a phone's requests to open links and files and carries them through to the shell.
 * on_open_request lets open_request_start judge the request, then answers a refusal, hands a link
 * to open_link on its own thread, or parks a file in expected_. open_received_file takes the
 * parked file out once its transfer ends and either blocks it or moves it to asked_. Links that
 * are not opened automatically wait in asked_ too, until open_pending or dismiss_open removes
 * them.
 */
#include "host/open/open_state.h"

#include <system_error>
#include <thread>

#include "core/families/blocked_extension.h"
#include "core/log/log.h"
#include "core/wire/inbox_name.h"
#include "platform/path_text.h"
#include "platform/thread_name.h"

namespace velkrin::host::open {

namespace fam = families;

std::string refused_target(std::string_view url) {
  const auto colon = url.find(':');
  const auto scheme = url.substr(0, colon == std::string_view::npos ? url.size() : colon);
  if (scheme.size() <= 32) return std::string(scheme) + ":";
  return "\xE2\x80\xA6";
}

// Ids count up from "open-1" for the life of this object. Refusal notices and blocked files use
// them up as well, so an id in an event does not imply an entry in asked_.
std::string OpenState::take_id() {
  std::lock_guard lock(id_mutex_);
  return "open-" + std::to_string(next_id_++);
}

// Two checks, because the sink may be absent or may hold an empty std::function, whose call would
// throw.
void OpenState::raise(events::OpenRequest e) const {
  if (events_ && *events_) (*events_)(std::move(e));
}

// Checks run from pairing to rate to content, so a malformed request still uses up one of the
// phone's slots. Each call records a request; call it once per request. The Failed code beside a
// kind other than refused is only a filler.
OpenStart OpenState::open_request_start(const std::optional<Peer>& peer, const fam::OpenRequest& req,
                                        Clock::time_point now) {
  using Kind = OpenStart::Kind;
  if (!peer) return {Kind::refused, OpenResultCode::Denied};
  {
    std::lock_guard lock(history_mutex_);
    auto& times = history_[peer->id];
    // An entry exactly ten seconds old is dropped. Times later than now are kept, since callers
    // supply now and may arrive out of order.
    std::erase_if(times, [now](Clock::time_point t) { return t <= now && now - t >= kRequestWindow; });
    // Tested before the new time is added, so a Busy request is not recorded and does not lengthen
    // the wait.
    if (times.size() >= kRequestsPerWindow) return {Kind::refused, OpenResultCode::Busy};
    times.push_back(now);
  }
  if (req.url) {
    if (req.file_id || req.name) return {Kind::refused, OpenResultCode::Invalid};
    if (auto refusal = fam::check_open_url(*req.url)) return {Kind::refused, *refusal};
    // Both kinds lead to open_link, which reads the setting again; that later reading decides
    // whether the link opens.
    return {auto_open_ && auto_open_() ? Kind::open_now : Kind::ask, OpenResultCode::Failed};
  }
  // The order matters: each optional is tested before it is dereferenced. The name's limit of 255
  // counts bytes, not characters.
  if (!req.file_id || req.file_id->size() != 16 || !req.name || req.name->empty() || req.name->size() > 255 ||
      req.name->find('/') != std::string::npos || !wire::check_inbox_name(*req.name)) {
    return {Kind::refused, OpenResultCode::Invalid};
  }
  std::lock_guard lock(expected_mutex_);
  std::size_t held = 0;
  // The file id being announced is not counted, because it would replace its own entry. With eight
  // files waiting, a ninth id is Busy but a repeat of one of the eight passes.
  for (const auto& [key, e] : expected_) held += key.first == peer->id && key.second != *req.file_id ? 1 : 0;
  if (held >= kExpectedPerDevice) return {Kind::refused, OpenResultCode::Busy};
  return {Kind::expect, OpenResultCode::Failed};
}

// Runs at the start of on_open_request, not from a timer, so a stale file is failed by the next
// request from any phone. The answers are collected under the lock and called after it, as they
// are outside code and the mutex is not recursive.
void OpenState::expire(Clock::time_point now) {
  std::vector<Answer> late;
  {
    std::lock_guard lock(expected_mutex_);
    for (auto it = expected_.begin(); it != expected_.end();) {
      if (now >= it->second.registered && now - it->second.registered >= kExpectedLife) {
        late.push_back(std::move(it->second.answer));
        it = expected_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& answer : late) {
    if (answer) answer(OpenResultCode::Failed);
  }
}

void OpenState::on_open_request(const std::optional<Peer>& peer, const fam::OpenRequest& req, Answer answer,
                                Clock::time_point now) {
  // Comes before the decision so that stale files give up their places before the per-device cap
  // is counted.
  expire(now);
  const auto start = open_request_start(peer, req, now);
  const std::string kind = req.url ? "url" : "file";
  switch (start.kind) {
    case OpenStart::Kind::refused: {
      log::info("open on PC refused",
                {{"peer", peer ? peer->name : std::string("?")}, {"kind", kind}, {"result", fam::word_of(start.code)}});
      if (answer) answer(start.code);
      // Busy and Invalid get an answer and a log line, but no notice for the user.
      if (start.code == OpenResultCode::Scheme || start.code == OpenResultCode::Denied) {
        events::OpenRequest e;
        e.id = take_id();
        e.peer_id = peer ? peer->id : std::string();
        e.peer = peer ? peer->name : std::string();
        e.kind = kind;
        e.target = refused_target(req.url ? *req.url : req.name.value_or(""));
        e.result = std::string(fam::word_of(start.code));
        e.via = "session";
        raise(std::move(e));
      }
      return;
    }
    case OpenStart::Kind::open_now:
    case OpenStart::Kind::ask: {
      // Opening may block on the shell: never on the session's reader.
      try {
        // The thread outlives this call, so it owns copies of the peer and the link. The weak
        // pointer needs an OpenState held by a shared_ptr and lets the thread give up if that is
        // gone. answer is copied, not moved, so the catch below can still use it when no thread
        // can be started.
        std::thread([p = *peer, url = *req.url, answer, keep = weak_from_this()] {
          platform::set_current_thread_name("open-link");
          auto self = keep.lock();
          if (!self) return;
          const auto code = self->open_link(p, url, "session");
          if (answer) answer(code);
        }).detach();
      } catch (const std::system_error&) {
        if (answer) answer(OpenResultCode::Failed);
      }
      return;
    }
    case OpenStart::Kind::expect: {
      std::lock_guard lock(expected_mutex_);
      // Announcing the same file id again replaces the entry and restarts its ten minutes.
      expected_[{peer->id, *req.file_id}] = Expected{*req.name, *peer, std::move(answer), now};
      return;
    }
  }
}

// The link is not judged here; for session requests open_request_start has done so. The setting is
// read once, so the table, the event and the returned code agree.
OpenResultCode OpenState::open_link(const Peer& peer, const std::string& url, std::string_view via) {
  const std::string id = take_id();
  const bool automatic = auto_open_ && auto_open_();
  OpenResultCode code = OpenResultCode::Asked;
  if (automatic) {
    auto opened = hooks_.open_link ? hooks_.open_link(url) : std::unexpected(std::string("no shell"));
    if (opened) {
      code = OpenResultCode::Opened;
    } else {
      log::warn("opening a link failed", {{"error", opened.error()}});
      code = OpenResultCode::Failed;
    }
  } else {
    std::lock_guard lock(asked_mutex_);
    // Stored before the event is raised, so whoever reacts to the notice finds the item under the
    // event's id.
    asked_[id] = Asked{id, true, url, {}, peer};
  }
  log::info("open on PC link", {{"peer", peer.name}, {"result", fam::word_of(code)}, {"via", via}});
  events::OpenRequest e;
  e.id = id;
  e.peer_id = peer.id;
  e.peer = peer.name;
  e.kind = "url";
  e.target = url;
  e.result = std::string(fam::word_of(code));
  e.via = std::string(via);
  raise(std::move(e));
  return code;
}

// Only looks, and the result is a snapshot: the entry may be taken or expire right after.
bool OpenState::awaits_file(std::string_view sender, ByteView file_id) {
  std::lock_guard lock(expected_mutex_);
  return expected_.contains({std::string(sender), Bytes(file_id.begin(), file_id.end())});
}

void OpenState::open_received_file(std::string_view sender, ByteView file_id,
                                   const std::optional<std::filesystem::path>& path) {
  std::optional<Expected> record;
  {
    std::lock_guard lock(expected_mutex_);
    auto it = expected_.find({std::string(sender), Bytes(file_id.begin(), file_id.end())});
    if (it == expected_.end()) return;  // not meant to be opened
    // Moved out and erased under one lock, so a second report of the same file finds nothing and
    // the answer runs once.
    record = std::move(it->second);
    expected_.erase(it);
  }
  if (!path) {
    if (record->answer) record->answer(OpenResultCode::Failed);
    return;
  }
  const std::string id = take_id();
  OpenResultCode code = OpenResultCode::Asked;
  // The announced name and the stored path can differ, so both are judged: "report.pdf" stored as
  // "report.pdf.exe" is blocked. A blocked file never enters asked_, so its notice cannot be used
  // to open it.
  if (fam::is_blocked_extension(record->name) || fam::is_blocked_extension(platform::path_utf8(*path))) {
    code = OpenResultCode::Blocked;
  } else {
    // A received file always waits for the user, whatever automatic opening
    // says: it covers links only.
    std::lock_guard lock(asked_mutex_);
    asked_[id] = Asked{id, false, {}, *path, record->peer};
  }
  log::info("open on PC file", {{"peer", record->peer.name}, {"result", fam::word_of(code)}});
  if (record->answer) record->answer(code);
  events::OpenRequest e;
  e.id = id;
  e.peer_id = record->peer.id;
  e.peer = record->peer.name;
  e.kind = "file";
  e.target = platform::path_utf8(*path);
  e.path = *path;
  e.result = std::string(fam::word_of(code));
  e.via = "session";
  raise(std::move(e));
}

std::expected<void, std::string> OpenState::open_pending(const std::string& id) {
  Asked item;
  {
    std::lock_guard lock(asked_mutex_);
    auto it = asked_.find(id);
    if (it == asked_.end()) return std::unexpected(std::string("this notice is no longer open"));
    // Finding and erasing share one lock, so two calls with the same id cannot both open the item.
    item = std::move(it->second);
    asked_.erase(it);
  }
  if (item.link) {
    if (auto refusal = fam::check_open_url(item.url)) return std::unexpected(std::string(fam::word_of(*refusal)));
    if (!hooks_.open_link) return std::unexpected(std::string("no shell"));
    return hooks_.open_link(item.url);
  }
  // The type is judged again: a file's name must not slip past the list
  // because the list changed or the item was made by other means.
  if (fam::is_blocked_extension(platform::path_utf8(item.file))) return std::unexpected(std::string("blocked"));
  if (!hooks_.open_file) return std::unexpected(std::string("no shell"));
  return hooks_.open_file(item.file);
}

// An unknown id is ignored. The phone hears nothing more, having been told "asked" already.
void OpenState::dismiss_open(const std::string& id) {
  std::lock_guard lock(asked_mutex_);
  asked_.erase(id);
}

std::vector<OpenState::Asked> OpenState::asked() const {
  std::lock_guard lock(asked_mutex_);
  std::vector<Asked> out;
  // The order is that of the ids as text, so "open-10" comes before "open-2".
  for (const auto& [id, a] : asked_) out.push_back(a);
  return out;
}

}  // namespace velkrin::host::open
