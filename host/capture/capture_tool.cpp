/*
 * Runs camera and scan requests to a phone and follows each one to a final state. capture_dialog()
 * drives a capture by polling: it waits for a capable session, sends the request, then watches for
 * silence or a lost phone. Other calls feed it from outside: on_capture_message() for the phone's
 * reports, file_arrived() and file_failed() for the transfer, cancel() for the user. They meet in
 * table_, guarded by table_mutex_, and change records through update(), which refuses a record
 * already final, so the first ending wins.
 */
#include "host/capture/capture_tool.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "companion/files/unique_path.h"
#include "core/features/senders.h"
#include "core/log/log.h"
#include "platform/path_text.h"

namespace velkrin::host::capture {

namespace {

using namespace std::chrono_literals;

// Shares ownership of the session, so a link kept in a table entry stays usable for a later cancel
// even if the session's other owners let go.
class SessionLink final : public CaptureLink {
 public:
  explicit SessionLink(std::shared_ptr<session::SessionHandle> session) : session_(std::move(session)) {}
  std::uint32_t peer_caps() const override { return session_->peer_caps; }
  std::expected<void, wire::ProtocolError> send(const families::CaptureMsg& msg) override {
    return features::send_capture_message(*session_, msg);
  }
  std::optional<features::SessionEntry> file_failure(const wire::FileId& file_id) const override {
    return features::lookup_session_entry(*session_, file_id);
  }

 private:
  const std::shared_ptr<session::SessionHandle> session_;
};

class SteadyClock final : public CaptureClock {
 public:
  Clock::time_point now() override { return Clock::now(); }
  void sleep_for(Clock::duration d) override { std::this_thread::sleep_for(d); }
};

// Decides whether update() publishes and restarts the silence timer. A record field not compared
// here could change without any event being sent.
bool same_record(const events::Capture& a, const events::Capture& b) {
  return a.id == b.id && a.kind == b.kind && a.state == b.state && a.peer == b.peer && a.peer_id == b.peer_id &&
         a.detail == b.detail && a.path == b.path && a.mime == b.mime && a.name == b.name && a.pages == b.pages &&
         a.wait_left_s == b.wait_left_s && a.deliver == b.deliver;
}

// A session may come without a link, and is then treated like one that lacks the capability.
bool capable(const PeerSession& s) { return s.link && (s.link->peer_caps() & families::CAP_CAPTURE) != 0; }

// The words go straight into the record's state. "shown" and "sending" keep a capture running; the
// others returned here are final. A phone state not listed ends the capture as "failed".
std::string state_word(families::CapturePhoneState s) {
  using S = families::CapturePhoneState;
  switch (s) {
    case S::Shown: return "shown";
    case S::Sending: return "sending";
    case S::Declined: return "declined";
    case S::Busy: return "busy";
    case S::Unavailable: return "unavailable";
    default: return "failed";
  }
}

// Used only when the phone sent no text of its own. States without a fixed text clear the previous
// detail.
std::optional<std::string> fixed_detail(families::CapturePhoneState s) {
  using S = families::CapturePhoneState;
  if (s == S::Declined) return "Closed on the iPhone.";
  if (s == S::Busy) return "The iPhone's camera is busy.";
  if (s == S::Unavailable) return "The iPhone can't use its camera right now.";
  return std::nullopt;
}

families::CaptureFormat wire_format(std::uint8_t f) {
  switch (f) {
    case kFormatJpeg: return families::CaptureFormat::Jpeg;
    case kFormatHeic: return families::CaptureFormat::Heic;
    case kFormatPdf: return families::CaptureFormat::Pdf;
    default: return families::CaptureFormat::Unknown;
  }
}

// Moves the received file to the free path chosen for it: a rename, else a
// copy and the received file's removal.
std::expected<void, std::error_code> move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  // A rename fails between volumes, for one, and any failure falls through to the copy.
  std::filesystem::rename(from, to, ec);
  if (!ec) return {};
  // The target name has already been claimed by an empty file, so a copy that refused to overwrite
  // would fail every time.
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(ec);
  std::filesystem::remove(from, ec);
  // A copy whose source cannot be removed counts as a failure, and the caller then deletes the
  // target, so the file does not end up in both places.
  if (ec) return std::unexpected(ec);
  return {};
}

}  // namespace

std::shared_ptr<CaptureLink> session_capture_link(std::shared_ptr<session::SessionHandle> session) {
  if (!session) return nullptr;
  return std::make_shared<SessionLink>(std::move(session));
}

std::shared_ptr<CaptureClock> steady_capture_clock() { return std::make_shared<SteadyClock>(); }

// Final is whatever is not listed, such as "done", "timeout" or "unsupported". A new state in
// which a capture is still running must be added here, or update() would refuse every change after
// it.
bool capture_state_is_final(std::string_view state) {
  return state != "shown" && state != "asking" && state != "sending" && state != "receiving" &&
         state != "waiting_phone";
}

// The defaults are filled in before the move, so the clock and the waiting table can be used
// without a check. The sessions and emitter callbacks may stay empty and are tested at each use.
CaptureTool::CaptureTool(CaptureToolConfig config) : config_([&] {
  if (!config.clock) config.clock = steady_capture_clock();
  if (!config.waiting) config.waiting = std::make_shared<tools::WaitingRequests>();
  return std::move(config);
}()) {}

// Only registers the capture; nothing is sent or published until capture_dialog() runs with the
// returned id.
std::uint64_t CaptureTool::create_capture(bool is_scan, bool original_photos) {
  const std::uint64_t id = next_id_.fetch_add(1);
  Entry entry;
  entry.record.id = id;
  entry.record.kind = is_scan ? "scan" : "photo";
  entry.record.state = "asking";
  entry.updated = config_.clock->now();
  // The process id fills the upper half and the capture id the lower: process 7 and capture 3 give
  // 7 * 2^32 + 3 = 30064771075. Runs with different process ids therefore do not share request
  // ids, even when their capture ids repeat.
  entry.req_id = (config_.process_id << 32) | (id & 0xFFFFFFFFu);
  entry.format = is_scan ? kFormatPdf : (original_photos ? kFormatHeic : kFormatJpeg);
  std::vector<std::uint64_t> dropped;
  {
    std::lock_guard lock(table_mutex_);
    table_[id] = std::move(entry);
    // Only final captures make room, so the table can exceed kCapturesKept while enough are still
    // running. The new entry is "asking" and cannot be dropped here.
    for (auto it = table_.begin(); it != table_.end() && table_.size() > kCapturesKept;) {
      if (!capture_state_is_final(it->second.record.state)) {
        ++it;
        continue;
      }
      dropped.push_back(it->first);
      it = table_.erase(it);
    }
  }
  // A capture that is no longer kept waits for no file: its entries go with
  // it, so the table cannot grow without bound.
  for (const auto gone : dropped) config_.waiting->drop_capture(gone);
  return id;
}

// Runs the change under table_mutex_, so the callback must not call methods that take that lock.
// False means the capture is unknown or already final; true means the change ran, even if it
// altered nothing.
bool CaptureTool::update(std::uint64_t id, const std::function<void(Entry&)>& change) {
  std::optional<events::Capture> changed;
  {
    std::lock_guard lock(table_mutex_);
    const auto it = table_.find(id);
    if (it == table_.end() || capture_state_is_final(it->second.record.state)) return false;
    const events::Capture before = it->second.record;
    change(it->second);
    if (!same_record(before, it->second.record)) {
      // The silence limits count from this time, so a phone repeating the same report does not
      // extend them.
      it->second.updated = config_.clock->now();
      changed = it->second.record;
    }
  }
  // Published from a copy after the lock is released, so a receiver may call back into the tool.
  if (changed) publish(*changed);
  return true;
}

void CaptureTool::publish(const events::Capture& record) {
  if (config_.emitter) config_.emitter(record);
}

// Reads the state and its age under one lock, so the pair belongs to the same moment.
std::optional<CaptureTool::Look> CaptureTool::look(std::uint64_t id) {
  std::lock_guard lock(table_mutex_);
  const auto it = table_.find(id);
  if (it == table_.end()) return std::nullopt;
  return Look{it->second.record.state, config_.clock->now() - it->second.updated};
}

// Returns true with the phone in chosen. False means the capture is gone or final, whether ended
// here or by a cancel noticed at the next poll.
bool CaptureTool::wait_for_phone(std::uint64_t id, PeerSession& chosen) {
  const auto start = config_.clock->now();
  for (;;) {
    const auto l = look(id);
    if (!l || capture_state_is_final(l->state)) return false;
    const auto sessions = config_.sessions ? config_.sessions() : std::vector<PeerSession>{};
    if (const auto it = std::find_if(sessions.begin(), sessions.end(), capable); it != sessions.end()) {
      chosen = *it;
      return true;
    }
    // A phone is connected but none can capture. Waiting would not help, so the capture ends at
    // once and names the first phone.
    if (!sessions.empty()) {
      const auto& first = sessions.front();
      update(id, [&](Entry& e) {
        e.record.state = "unsupported";
        e.record.peer = first.peer_name;
        e.record.peer_id = first.peer_id;
        e.record.detail = "Update Velkrin on your iPhone to use this.";
      });
      return false;
    }
    const auto remaining = Clock::duration(kWaitForPhone) - (config_.clock->now() - start);
    if (remaining > Clock::duration::zero()) {
      // Rounded up, so 58.7 seconds left shows as 59 and 0 is not shown while time remains. Polls
      // within the same second leave the record equal, so update() publishes about once a second,
      // not at every 200 ms poll.
      const auto whole = std::chrono::ceil<std::chrono::seconds>(remaining).count();
      update(id, [&](Entry& e) {
        e.record.state = "waiting_phone";
        e.record.wait_left_s = static_cast<std::uint64_t>(whole);
        e.record.detail = "Open Velkrin on your iPhone.";
      });
      config_.clock->sleep_for(200ms);
      continue;
    }
    update(id, [&](Entry& e) {
      e.record.state = "timeout";
      e.record.wait_left_s.reset();
      e.record.detail = "Your iPhone didn't open Velkrin in time.";
    });
    return false;
  }
}

void CaptureTool::ask_and_watch(std::uint64_t id, const PeerSession& chosen) {
  std::uint64_t req_id = 0;
  std::uint8_t format = kFormatJpeg;
  bool scan = false;
  bool final_already = false;
  {
    std::lock_guard lock(table_mutex_);
    const auto it = table_.find(id);
    if (it == table_.end()) return;
    // From here on cancel() can reach the phone. The link is stored and the final state read under
    // one lock: an earlier cancel is seen below and nothing is asked, a later one finds the link.
    it->second.link = chosen.link;
    it->second.link_peer = chosen.peer_id;
    req_id = it->second.req_id;
    format = it->second.format;
    scan = it->second.record.kind == "scan";
    final_already = capture_state_is_final(it->second.record.state);
  }
  // A capture cancelled while the phone was being looked for is not asked
  // for at all: the phone would open its camera with nobody waiting.
  if (final_already) return;
  // The peer id must be in the record before the request goes out, because
  // find_capture_by_request() matches answers by it.
  update(id, [&](Entry& e) {
    e.record.state = "asking";
    e.record.peer = chosen.peer_name;
    e.record.peer_id = chosen.peer_id;
    e.record.wait_left_s.reset();
    e.record.detail.reset();
  });
  const families::CaptureRequest request{req_id, scan ? families::CaptureKind::Scan : families::CaptureKind::Photo,
                                         wire_format(format)};
  if (auto sent = chosen.link->send(request); !sent) {
    update(id, [&](Entry& e) {
      e.record.state = "failed";
      e.record.detail = "Couldn't reach the iPhone: " + sent.error().display();
    });
    return;
  }
  for (;;) {
    const auto l = look(id);
    if (!l || capture_state_is_final(l->state)) return;
    const auto sessions = config_.sessions ? config_.sessions() : std::vector<PeerSession>{};
    // Matched by peer id, not by link, so a phone that reconnected with a new session still counts
    // as present.
    const bool present = std::any_of(sessions.begin(), sessions.end(),
                                     [&](const PeerSession& s) { return s.peer_id == chosen.peer_id && capable(s); });
    Clock::duration limit = kStepSilence;
    if (present) {
      limit = l->state == "asking" ? Clock::duration(kAskingSilence) : Clock::duration(kStepSilence);
    } else if (l->state != "receiving") {
      update(id, [](Entry& e) {
        e.record.state = "interrupted";
        e.record.detail = "The iPhone left Velkrin.";
      });
      return;
    }
    if (l->since > limit) {
      (void)chosen.link->send(families::CaptureCancel{req_id});
      update(id, [&](Entry& e) {
        e.record.state = "timeout";
        // Uses the state the limit was judged by, so the text fits the wait that ran out.
        e.record.detail = l->state == "asking" ? "The iPhone didn't answer." : "Nothing came from the iPhone.";
      });
      return;
    }
    config_.clock->sleep_for(100ms);
  }
}

// Blocks until the capture is final or gone, so the caller needs a thread to spare.
void CaptureTool::capture_dialog(std::uint64_t id) {
  PeerSession chosen;
  if (wait_for_phone(id, chosen)) ask_and_watch(id, chosen);
}

// Both ids must match, so a phone cannot report on a capture that was asked of another one. Before
// a phone is chosen the record has no peer id and nothing matches.
std::optional<std::uint64_t> CaptureTool::find_capture_by_request(std::string_view peer_id,
                                                                 std::uint64_t req_id) const {
  std::lock_guard lock(table_mutex_);
  for (const auto& [id, e] : table_) {
    if (e.req_id == req_id && e.record.peer_id && *e.record.peer_id == peer_id) return id;
  }
  return std::nullopt;
}

void CaptureTool::on_capture_message(std::string_view peer_id, const families::CaptureMsg& msg) {
  if (const auto* status = std::get_if<families::CaptureStatus>(&msg)) {
    const auto id = find_capture_by_request(peer_id, status->req_id);
    if (!id) return;
    const std::string state = state_word(status->state);
    const auto detail = status->detail ? status->detail : fixed_detail(status->state);
    const bool progress = state == "shown" || state == "sending";
    update(*id, [&](Entry& e) {
      // The file is on its way: a late progress report changes nothing.
      if (e.record.state == "receiving" && progress) return;
      e.record.state = state;
      e.record.detail = detail;
    });
  } else if (const auto* result = std::get_if<families::CaptureResult>(&msg)) {
    const auto id = find_capture_by_request(peer_id, result->req_id);
    if (!id) return;
    // A capture already final waits for no file: an entry added for it would
    // stay until the program ends, and a phone repeating results with new
    // file ids could add them without end.
    if (const auto now = capture(*id); !now || capture_state_is_final(now->state)) return;
    // Waiting first, so the file cannot come before the tools know it. A
    // capture that ends meanwhile still takes its file and deletes it.
    config_.waiting->add(result->file_id, tools::WaitingRequest{std::string(peer_id), tools::WaitingCapture{*id}});
    update(*id, [&](Entry& e) {
      e.record.state = "receiving";
      e.record.mime = result->mime;
      e.record.name = result->name;
      e.record.pages = result->pages;
      e.record.detail.reset();
    });
  }
  // A request or a cancel from the phone means nothing here.
}

std::vector<events::Capture> CaptureTool::capture_list() const {
  std::vector<events::Capture> out;
  {
    std::lock_guard lock(table_mutex_);
    for (const auto& [id, e] : table_) out.push_back(e.record);
  }
  // Ids are handed out in rising order, so this puts the newest capture first.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id > b.id; });
  return out;
}

std::optional<events::Capture> CaptureTool::capture(std::uint64_t id) const {
  std::lock_guard lock(table_mutex_);
  const auto it = table_.find(id);
  if (it == table_.end()) return std::nullopt;
  return it->second.record;
}

std::uint64_t CaptureTool::request_id(std::uint64_t id) const {
  std::lock_guard lock(table_mutex_);
  const auto it = table_.find(id);
  // 0 stands for an unknown capture.
  return it == table_.end() ? 0 : it->second.req_id;
}

// Takes over a file the phone had announced for this capture. It is moved into captures_dir, or
// deleted if the capture is already over; if saving fails it stays where it was received.
void CaptureTool::file_arrived(std::uint64_t id, const std::filesystem::path& received) {
  std::error_code ec;
  if (const auto now = capture(id); !now || capture_state_is_final(now->state)) {
    // Nobody waits for it any more.
    std::filesystem::remove(received, ec);
    return;
  }
  // The name comes from the file as received, not from the one the phone announced in its result.
  std::string name = platform::path_utf8(received.filename());
  if (name.empty()) name = "Capture";
  std::filesystem::create_directories(config_.captures_dir, ec);
  // Starts out holding the folder error, so a failed create_directories reaches the same failure
  // branch as a failed name or move.
  std::expected<std::filesystem::path, std::error_code> target = std::unexpected(ec);
  if (!ec) target = companion::unique_path(config_.captures_dir, name);
  if (target) {
    if (auto moved = move_file(received, *target); !moved) {
      std::filesystem::remove(*target, ec);  // the claimed name, still empty
      target = std::unexpected(moved.error());
    }
  }
  if (!target) {
    update(id, [&](Entry& e) {
      e.record.state = "failed";
      e.record.detail = "Couldn't save it: " + target.error().message();
    });
    return;
  }
  // The size is only for the log; if it cannot be read, 0 is logged and the capture still
  // completes.
  const auto size = std::filesystem::file_size(*target, ec);
  log::info("capture received", {{"id", id}, {"bytes", ec ? std::uint64_t{0} : static_cast<std::uint64_t>(size)}});
  update(id, [&](Entry& e) {
    e.record.state = "done";
    e.record.path = *target;
  });
}

// Reports a failed transfer. If the capture has already ended, update() drops this and the earlier
// ending stands.
void CaptureTool::file_failed(std::uint64_t id, const std::string& reason) {
  update(id, [&](Entry& e) {
    e.record.state = "failed";
    e.record.detail = "The photo didn't arrive (" + reason + ").";
  });
}

// False means there was nothing to cancel: the id is unknown or the capture already final.
bool CaptureTool::cancel(std::uint64_t id) {
  std::shared_ptr<CaptureLink> link;
  std::uint64_t req_id = 0;
  {
    std::lock_guard lock(table_mutex_);
    const auto it = table_.find(id);
    if (it == table_.end() || capture_state_is_final(it->second.record.state)) return false;
    // Copied out so the send below runs without table_mutex_, which message handling and the
    // dialog also need.
    link = it->second.link;
    req_id = it->second.req_id;
  }
  // No link means no phone has been asked yet. A failed send is ignored, because the capture is
  // cancelled on this side either way.
  if (link) (void)link->send(families::CaptureCancel{req_id});
  update(id, [](Entry& e) {
    e.record.state = "cancelled";
    e.record.detail.reset();
    e.record.wait_left_s.reset();
  });
  return true;
}

}  // namespace velkrin::host::capture
