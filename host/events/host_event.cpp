/*
 * Turns a host event, or a list of edit sessions, into JSON text appended to a string the caller
 * owns. The position of the event in its variant selects the tag written first, and a visitor then
 * writes the members belonging to that kind. All the writers append straight to the same string,
 * so the order of calls is the order of the output, and the first member of an object has to be in
 * place before Members adds more. The one failure the code reports is a path that is not valid
 * Unicode; it stops the member writer and comes back as an error carrying the key. The destructor
 * of the pairing offer is defined here too and wipes its PIN and QR text.
 */
#include "host/events/host_event.h"

#include "core/crypto/secure.h"
#include "core/text/utf8.h"
#include "host/events/json_text.h"
#include "platform/path_text.h"

namespace velkrin::host::events {

namespace {

// Inherits the call operator of each lambda passed in, so that std::visit picks the one whose
// parameter matches the alternative held. The visitors below have no catch-all lambda: a new
// alternative without a lambda of its own stops the build instead of being written out empty.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang 16 (the fuzz build) deduces no aggregate's arguments without it.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Covers the capacity rather than the size, because a string that was shortened can still hold
// earlier characters past its end.
void wipe(std::string& s) {
  if (s.capacity() > 0) crypto::secure_wipe(s.data(), s.capacity());
}

// Writes the members of one object; every value goes after ",", key and ":".
// A path that is not valid Unicode stops the writer: later calls do nothing,
// and the first failing key is kept.
class Members {
 public:
  // Keeps a reference and no buffer, so out must outlive this object. Since every member starts
  // with a comma, the caller must already have written the opening brace and a first member.
  explicit Members(std::string& out) : out_(out) {}

  void text(std::string_view key, std::string_view value) {
    if (start(key)) append_json_string(out_, value);
  }
  // An exact match for std::string, so that such an argument does not depend on conversions to the
  // other two overloads.
  void text(std::string_view key, const std::string& value) { text(key, std::string_view(value)); }
  // An empty value still writes its key, with null, so the set of keys stays the same for the
  // reader. Callers that want the key left out test the value themselves.
  void text(std::string_view key, const OptText& value) {
    if (!start(key)) return;
    if (value) append_json_string(out_, *value);
    else out_ += "null";
  }
  // Plain integers of other types convert to 64 bits unsigned on the way in, so a negative value
  // must not be passed: -1 would be written as 18446744073709551615.
  void number(std::string_view key, std::uint64_t value) {
    if (start(key)) out_ += std::to_string(value);
  }
  // Deduces only from a std::optional; plain numbers go to the overload above. The value keeps its
  // own type here, so a signed N keeps its sign, and an empty one becomes null.
  template <typename N>
  void number(std::string_view key, const std::optional<N>& value) {
    if (!start(key)) return;
    if (value) out_ += std::to_string(*value);
    else out_ += "null";
  }
  void real(std::string_view key, double value) {
    if (start(key)) append_json_float(out_, value);
  }
  void boolean(std::string_view key, bool value) {
    if (start(key)) out_ += value ? "true" : "false";
  }
  // The check comes before start(), so a bad path leaves neither a key nor half a member in the
  // output. The early return keeps a second bad path from replacing the key already recorded.
  void path(std::string_view key, const Path& value) {
    if (failed_) return;
    const std::string utf8 = platform::path_utf8(value);
    if (!text::is_valid_utf8(utf8)) {
      // Recording the key is also what stops the writer, since start() tests this same field.
      failed_ = std::string(key);
      return;
    }
    if (start(key)) append_json_string(out_, utf8);
  }
  void path(std::string_view key, const std::optional<Path>& value) {
    // Only a path that is present can fail the check; an absent one is written as null like the
    // other optional values.
    if (value) {
      path(key, *value);
    } else if (start(key)) {
      out_ += "null";
    }
  }
  // The raw value is appended by the caller right after.
  bool raw(std::string_view key) { return start(key); }

  // Has to be looked at once the last member is written, because the writing calls themselves
  // report nothing about a failed path.
  const std::optional<std::string>& failed() const { return failed_; }

 private:
  // Returns true once the comma, key and colon are out, and the caller must then append exactly
  // one value. After a failure it writes nothing and returns false, and the value must be skipped
  // as well, or it would stand in the text without a key.
  bool start(std::string_view key) {
    if (failed_) return false;
    out_.push_back(',');
    append_json_string(out_, key);
    out_.push_back(':');
    return true;
  }

  // Shared with the caller, which is why a nested object can be appended directly after raw() and
  // the next member still lands behind it.
  std::string& out_;
  // Empty while all is well. Once set it is never cleared, so one Members object serves one JSON
  // object.
  std::optional<std::string> failed_;
};

// Builds the object by hand, with the commas in the literals. Hosts "a" and "b", port 80 and 60
// seconds end in "hosts":["a","b"],"port":80,"expires_in_s":60}, and no hosts at all give an empty
// array.
void write_offer(std::string& out, const PairingOffer& offer) {
  out += "{\"pin\":";
  append_json_string(out, offer.pin);
  out += ",\"qr\":";
  append_json_string(out, offer.qr);
  out += ",\"hosts\":[";
  // The comma goes before each host but the first, so none trails at the end of the array.
  for (std::size_t i = 0; i < offer.hosts.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_string(out, offer.hosts[i]);
  }
  out += "],\"port\":" + std::to_string(offer.port);
  out += ",\"expires_in_s\":" + std::to_string(offer.expires_in_s) + "}";
}

void write_view(std::string& out, const EditSessionView& v) {
  // The id is written by hand because Members puts a comma before everything it writes, and a
  // comma right after the brace would not be JSON.
  out += "{\"id\":";
  append_json_string(out, v.id);
  Members m(out);
  m.text("name", v.name);
  // Goes through text() and not path(), so this writer has no way to fail and needs no look at
  // failed().
  m.text("path", v.path);
  m.text("peer_id", v.peer_id);
  m.text("peer", v.peer);
  m.text("app", v.app);
  m.number("opened_ms", v.opened_ms);
  m.number("saved_ms", v.saved_ms);
  m.number("synced_ms", v.synced_ms);
  m.text("state", v.state);
  m.boolean("missing", v.missing);
  out.push_back('}');
}

// The state comes first and tells the reader which other keys to expect, since each alternative
// writes its own set. All values are text, numbers or booleans, so nothing here can set the
// failure.
void write_stream(std::string& out, const StreamEvent& event) {
  out += "{\"state\":";
  append_json_string(out, stream_state(event));
  Members m(out);
  std::visit(Overloaded{
                 [&](const StreamGranted& e) {
                   m.text("stream_id", e.stream_id);
                   m.text("kind", e.kind);
                   m.text("peer_id", e.peer_id);
                   m.text("codec", e.codec);
                 },
                 [&](const StreamStarted& e) {
                   m.text("stream_id", e.stream_id);
                   m.text("kind", e.kind);
                   m.text("peer_id", e.peer_id);
                 },
                 [&](const StreamConfig& e) {
                   m.text("stream_id", e.stream_id);
                   m.text("kind", e.kind);
                   m.number("track", e.track);
                   m.text("codec", e.codec);
                   m.number("width", e.width);
                   m.number("height", e.height);
                   m.number("rotation", e.rotation);
                   m.boolean("mirror", e.mirror);
                   m.text("codec_string", e.codec_string);
                 },
                 [&](const StreamPaused& e) {
                   m.text("stream_id", e.stream_id);
                   m.text("kind", e.kind);
                   m.text("reason", e.reason);
                 },
                 [&](const StreamResumed& e) {
                   m.text("stream_id", e.stream_id);
                   m.text("kind", e.kind);
                 },
                 [&](const StreamStats& e) {
                   m.text("stream_id", e.stream_id);
                   m.text("kind", e.kind);
                   m.number("kbps", e.kbps);
                   m.number("fps", e.fps);
                   m.number("late_ms", e.late_ms);
                   m.number("dropped", e.dropped);
                 },
                 [&](const StreamRecording& e) {
                   m.text("stream_id", e.stream_id);
                   m.text("path", e.path);
                   m.number("frames", e.frames);
                   m.boolean("done", e.done);
                   m.text("error", e.error);
                 },
                 [&](const StreamEnded& e) {
                   m.text("stream_id", e.stream_id);
                   m.text("kind", e.kind);
                   m.text("reason", e.reason);
                 },
             },
             event);
  out.push_back('}');
}

}  // namespace

// The body runs before the two strings are destroyed, so their storage is still there to be
// overwritten.
PairingOffer::~PairingOffer() {
  wipe(pin);
  wipe(qr);
}

// The table is read by position, so its order must be that of the alternatives in StreamEvent:
// index 2 gives "config" and index 7 gives "ended". Moving an alternative means moving its word
// too.
std::string_view stream_state(const StreamEvent& event) {
  static constexpr std::string_view kStates[] = {"granted", "started", "config", "paused",
                                                 "resumed", "stats",   "recording", "ended"};
  return kStates[event.index()];
}

// Read by position as well: the eighth tag, index 7, is "text", so Text must be the eighth
// alternative of HostEvent.
std::string_view event_tag(const HostEvent& event) {
  static constexpr std::string_view kTags[] = {
      "listening",      "pairing_open",  "pairing_closed",  "pairing_progress", "paired",       "connected",
      "session_error",  "text",          "clipboard",       "file",             "file_failed",  "progress",
      "blob_progress",  "clip_pull",     "browse_fetch",    "backup_started",   "backup_refused", "backup_item",
      "backup_failed",  "backup_done",   "revoked",         "closed",           "stream",       "remote_ask",
      "remote_ask_done", "remote_state", "remote_permission", "edits",          "sync",         "open_request",
      "capture",        "print",         "link",            "nearby",           "update"};
  // Catches a tag missing or left over after the variant changes. It compares counts only, so two
  // tags in the wrong order still compile.
  static_assert(std::size(kTags) == std::variant_size_v<HostEvent>);
  return kTags[event.index()];
}

// Appends to out without clearing it, and an empty list gives []. The result is always success, as
// write_view() has no failing member; the return type matches that of serialize_host_event().
std::expected<void, SerializeError> serialize_edit_session(const std::vector<EditSessionView>& sessions,
                                                           std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_view(out, sessions[i]);
  }
  out.push_back(']');
  return {};
}

// Appends one object to out, with the tag under "ev" as the hand-written first member. A Revoked
// event for peer "p1" becomes {"ev":"revoked","peer_id":"p1"}. On an error out keeps the part
// written so far, so the caller must not use it as JSON.
std::expected<void, SerializeError> serialize_host_event(const HostEvent& event, std::string& out) {
  out += "{\"ev\":";
  append_json_string(out, event_tag(event));
  Members m(out);
  std::visit(
      Overloaded{
          [&](const Listening& e) {
            // raw() writes just the key, and the nested writer must add the value at once, before
            // any other member.
            if (m.raw("info")) serialize_server_info(e.info, out);
          },
          [&](const PairingOpen& e) {
            if (m.raw("pairing")) write_offer(out, e.pairing);
          },
          [&](const PairingClosed& e) { m.text("reason", e.reason); },
          [&](const PairingProgress& e) { m.text("stage", e.stage); },
          [&](const Paired& e) {
            m.text("peer_id", e.peer_id);
            m.text("peer", e.peer);
            m.text("mode", e.mode);
            m.text("safety_phrase", e.safety_phrase);
          },
          [&](const Connected& e) {
            m.text("peer_id", e.peer_id);
            m.text("peer", e.peer);
            m.text("mode", e.mode);
          },
          [&](const SessionError& e) {
            m.text("error", e.error);
            m.number("code", e.code);
            m.text("reason", e.reason);
            m.text("pin", e.pin);
            // Left out altogether when empty, where number() given the optional itself would have
            // written null.
            if (e.reopens) m.number("reopens", *e.reopens);
          },
          [&](const Text& e) {
            m.text("peer_id", e.peer_id);
            m.text("peer", e.peer);
            m.text("text", e.text);
            m.text("via", e.via);
          },
          [&](const Clipboard& e) {
            m.text("peer_id", e.peer_id);
            m.text("mime", e.mime);
            m.number("len", e.len);
            m.text("text", e.text);
          },
          [&](const File& e) {
            m.text("peer_id", e.peer_id);
            m.text("file_id", e.file_id);
            // If this path is not valid Unicode, the text stops after file_id: size, blake3 and
            // resumed_from are skipped, and the error returned names "path".
            m.path("path", e.path);
            m.number("size", e.size);
            m.text("blake3", e.blake3);
            m.number("resumed_from", e.resumed_from);
          },
          [&](const FileFailed& e) {
            m.text("peer_id", e.peer_id);
            m.text("file_id", e.file_id);
            m.text("name", e.name);
            m.number("code", e.code);
            m.text("reason", e.reason);
            m.text("reason_text", e.reason_text);
          },
          [&](const Progress& e) {
            m.text("peer_id", e.peer_id);
            m.text("direction", e.direction);
            m.text("file_id", e.file_id);
            m.text("name", e.name);
            m.number("bytes_done", e.bytes_done);
            m.number("bytes_total", e.bytes_total);
            m.number("resumed_from", e.resumed_from);
            m.real("rate_bps", e.rate_bps);
            m.number("elapsed_ms", e.elapsed_ms);
            m.boolean("done", e.done);
          },
          [&](const BlobProgress& e) {
            m.text("peer_id", e.peer_id);
            m.text("peer", e.peer);
            m.text("id", e.id);
            m.number("stored", e.stored);
            m.number("total", e.total);
            m.real("rate_bps", e.rate_bps);
            m.number("elapsed_ms", e.elapsed_ms);
            m.number("status", e.status);
            m.boolean("done", e.done);
          },
          [&](const ClipPull& e) {
            m.text("peer_id", e.peer_id);
            m.text("peer", e.peer);
            m.text("result", e.result);
            m.number("bytes", e.bytes);
            m.boolean("sent", e.sent);
            m.real("ms", e.ms);
          },
          [&](const BrowseFetch& e) {
            m.text("peer_id", e.peer_id);
            m.text("peer", e.peer);
            m.number("files", e.files);
            m.number("bytes", e.bytes);
            m.number("ok", e.ok);
          },
          [&](const BackupStarted& e) {
            m.text("peer_id", e.peer_id);
            m.text("phone", e.phone);
            m.path("folder", e.folder);
            m.number("items", e.items);
          },
          [&](const BackupRefused& e) {
            m.text("peer_id", e.peer_id);
            m.text("phone", e.phone);
            m.text("reason", e.reason);
          },
          [&](const BackupItem& e) {
            m.text("peer_id", e.peer_id);
            m.text("phone", e.phone);
            m.path("path", e.path);
            m.number("size", e.size);
          },
          [&](const BackupFailed& e) {
            m.text("peer_id", e.peer_id);
            m.text("error", e.error);
          },
          [&](const BackupDone& e) {
            m.text("peer_id", e.peer_id);
            m.text("phone", e.phone);
            m.path("folder", e.folder);
            m.number("sent", e.sent);
            m.number("failed", e.failed);
            m.number("items", e.items);
            m.number("bytes", e.bytes);
            m.number("last_ms", e.last_ms);
          },
          [&](const Revoked& e) { m.text("peer_id", e.peer_id); },
          [&](const Closed& e) {
            m.text("peer_id", e.peer_id);
            m.text("why", e.why);
          },
          [&](const Stream& e) {
            if (m.raw("stream")) write_stream(out, e.stream);
          },
          [&](const RemoteAsk& e) {
            m.text("peer_id", e.peer_id);
            m.text("peer", e.peer);
          },
          [&](const RemoteAskDone& e) { m.text("peer_id", e.peer_id); },
          [&](const RemoteState& e) {
            m.text("peer_id", e.peer_id);
            m.text("state", e.state);
            m.number("pause_ms", e.pause_ms);
          },
          [&](const RemotePermission& e) {
            m.text("peer_id", e.peer_id);
            m.boolean("allowed", e.allowed);
          },
          [&](const Edits& e) {
            // The result can be dropped because serialize_edit_session() has no failing case. Were
            // it to gain one, the error would have to be passed on from here.
            if (m.raw("sessions")) (void)serialize_edit_session(e.sessions, out);
          },
          [&](const Sync& e) {
            m.text("peer_id", e.peer_id);
            m.text("status", e.status);
          },
          [&](const OpenRequest& e) {
            m.text("id", e.id);
            m.text("peer_id", e.peer_id);
            m.text("peer", e.peer);
            m.text("kind", e.kind);
            m.text("target", e.target);
            // An absent path leaves the key out here instead of writing null.
            if (e.path) m.path("path", *e.path);
            m.text("result", e.result);
            m.text("via", e.via);
          },
          [&](const Capture& e) {
            m.number("id", e.id);
            m.text("kind", e.kind);
            m.text("state", e.state);
            m.text("peer", e.peer);
            m.text("peer_id", e.peer_id);
            m.text("detail", e.detail);
            m.path("path", e.path);
            m.text("mime", e.mime);
            m.text("name", e.name);
            m.number("pages", e.pages);
            m.number("wait_left_s", e.wait_left_s);
          },
          [&](const Print& e) {
            m.number("job_id", e.job_id);
            m.text("peer_id", e.peer_id);
            m.text("peer", e.peer);
            m.text("name", e.name);
            m.text("printer", e.printer);
            m.number("copies", e.copies);
            m.text("state", e.state);
            m.text("reason", e.reason);
            m.text("detail", e.detail);
            m.number("pages_done", e.pages_done);
            m.number("pages_total", e.pages_total);
          },
          [&](const Link& e) {
            m.text("peer_id", e.peer_id);
            m.text("peer", e.peer);
            m.text("link", e.link);
            m.boolean("sent", e.sent);
          },
          [&](const Nearby& e) {
            m.text("peer_id", e.peer_id);
            m.text("peer", e.peer);
          },
          [&](const Update& e) {
            m.text("state", e.state);
            m.text("version", e.version);
            m.number("size", e.size);
            m.number("received", e.received);
            m.text("peer_id", e.peer_id);
            m.text("peer", e.peer);
            m.text("reason", e.reason);
            m.text("current", e.current);
          },
      },
      event);
  // Tested before the closing brace, so an object that lost members is never finished to look like
  // a complete one.
  if (m.failed()) return std::unexpected(SerializeError{*m.failed()});
  out.push_back('}');
  return {};
}

}  // namespace velkrin::host::events
