#pragma once
// HostEvent: everything the host tells the user interface, and its JSON.
//
// Every part of the host that has something to report builds one HostEvent
// and hands it to the HostEventSink on its own thread. The window shell
// serializes it with serialize_host_event and emits the text to every window,
// whose front end dispatches on the tag key "ev". The variants, their order,
// the field order and the JSON form are a contract with the front end: add a
// field only together with the page that reads it.
//
// A HostEvent owns all its texts; nothing in it refers back into the host.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/service/server_info.h"

namespace velkrin::host::events {

using Path = std::filesystem::path;
using OptText = std::optional<std::string>;

// The open pairing window as the user sees it. pin and qr are secrets (the
// QR link carries the pairing secret): wiped when the record goes, never logged.
struct PairingOffer {
  std::string pin;
  std::string qr;  // "velkrin://pair?p=..."
  std::vector<std::string> hosts;
  std::uint16_t port = 0;
  std::uint64_t expires_in_s = 0;

  PairingOffer() = default;
  PairingOffer(const PairingOffer&) = default;
  PairingOffer(PairingOffer&&) = default;
  PairingOffer& operator=(const PairingOffer&) = default;
  PairingOffer& operator=(PairingOffer&&) = default;
  ~PairingOffer();
  bool operator==(const PairingOffer&) const = default;
};

// One edit session as the front end lists it; the *_ms fields are instants in
// milliseconds since 1970.
struct EditSessionView {
  std::string id;
  std::string name;
  std::string path;
  std::string peer_id;
  std::string peer;
  OptText app;
  std::uint64_t opened_ms = 0;
  std::optional<std::uint64_t> saved_ms;
  std::optional<std::uint64_t> synced_ms;
  std::string state;
  bool missing = false;
};

// A media stream's change of state, tagged by "state". kind is "mirror" or
// "camera".
struct StreamGranted {
  std::string stream_id, kind, peer_id, codec;
};
struct StreamStarted {
  std::string stream_id, kind, peer_id;
};
struct StreamConfig {
  std::string stream_id, kind;
  std::uint8_t track = 0;
  std::string codec;
  std::optional<std::uint32_t> width, height;
  std::uint16_t rotation = 0;
  bool mirror = false;
  OptText codec_string;
};
struct StreamPaused {
  std::string stream_id, kind, reason;
};
struct StreamResumed {
  std::string stream_id, kind;
};
struct StreamStats {
  std::string stream_id, kind;
  std::uint32_t kbps = 0, fps = 0, late_ms = 0, dropped = 0;
};
struct StreamRecording {  // no kind
  std::string stream_id, path;
  std::uint64_t frames = 0;
  bool done = false;
  OptText error;
};
struct StreamEnded {
  std::string stream_id, kind, reason;
};
using StreamEvent = std::variant<StreamGranted, StreamStarted, StreamConfig, StreamPaused, StreamResumed, StreamStats,
                                 StreamRecording, StreamEnded>;

// The four records whose fields stand directly after "ev".
struct OpenRequest {
  std::string id, peer_id, peer, kind, target;
  std::optional<Path> path;  // left out of the JSON when absent
  std::string result, via;
};
struct Capture {
  std::uint64_t id = 0;
  std::string kind, state;
  OptText peer, peer_id, detail;
  std::optional<Path> path;
  OptText mime, name;
  std::optional<std::uint32_t> pages;
  std::optional<std::uint64_t> wait_left_s;
  bool deliver = false;  // paste into the foreground application; not part of the JSON
};
struct Print {
  std::uint64_t job_id = 0;
  std::string peer_id, peer, name, printer;
  std::uint16_t copies = 0;
  std::string state;
  OptText reason, detail;
  std::optional<std::uint32_t> pages_done, pages_total;
};
struct Update {
  std::string state;
  OptText version;
  std::uint64_t size = 0, received = 0;
  OptText peer_id, peer, reason;
  std::string current;
};

// The variants, in their fixed order. peer_id is the phone's 26-character
// device id; peer and phone its display name.
struct Listening {
  ServerInfo info;
};
struct PairingOpen {
  PairingOffer pairing;
};
struct PairingClosed {
  std::string reason;
};
struct PairingProgress {
  std::string stage;
};
struct Paired {
  std::string peer_id, peer, mode, safety_phrase;
};
struct Connected {
  std::string peer_id, peer, mode;
};
struct SessionError {
  std::string error;
  std::uint16_t code = 0;
  OptText reason, pin;
  std::optional<std::uint32_t> reopens;  // left out of the JSON when absent
  // Not part of the JSON: the address the connection came from ("" when not
  // known), and whether it is a stranger's (no paired phone proved itself
  // from there lately), for the log's budgets.
  std::string address = {};
  bool stranger = true;
};
struct Text {
  std::string peer_id, peer, text, via;
  OptText html = std::nullopt;  // the HTML that came with the text; not part of the JSON
};
struct Clipboard {
  std::string peer_id, mime;
  std::uint64_t len = 0;
  OptText text;
  OptText html = std::nullopt;  // the HTML that came with the item; not part of the JSON
};
struct File {
  std::string peer_id;
  OptText file_id;
  Path path;
  std::uint64_t size = 0;
  std::string blake3;
  std::uint64_t resumed_from = 0;
};
struct FileFailed {
  std::string peer_id;
  OptText file_id;
  std::string name;
  std::uint16_t code = 0;
  OptText reason, reason_text;
};
struct Progress {
  std::string peer_id, direction, file_id;
  OptText name;
  std::uint64_t bytes_done = 0, bytes_total = 0, resumed_from = 0;
  double rate_bps = 0;
  std::uint64_t elapsed_ms = 0;
  bool done = false;
};
struct BlobProgress {
  std::string peer_id, peer, id;
  std::uint64_t stored = 0;
  std::optional<std::uint64_t> total;
  double rate_bps = 0;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::uint16_t> status;
  bool done = false;
};
struct ClipPull {
  std::string peer_id, peer, result;
  std::uint64_t bytes = 0;
  bool sent = false;
  double ms = 0;
};
struct BrowseFetch {
  std::string peer_id, peer;
  std::uint64_t files = 0, bytes = 0, ok = 0;
};
struct BackupStarted {
  std::string peer_id, phone;
  Path folder;
  std::uint64_t items = 0;
};
struct BackupRefused {
  std::string peer_id, phone, reason;
};
struct BackupItem {
  std::string peer_id, phone;
  Path path;
  std::uint64_t size = 0;
};
struct BackupFailed {
  std::string peer_id, error;
};
struct BackupDone {
  std::string peer_id, phone;
  Path folder;
  std::uint64_t sent = 0, failed = 0, items = 0, bytes = 0, last_ms = 0;
};
struct Revoked {
  std::string peer_id;
};
struct Closed {
  std::string peer_id, why;
};
struct Stream {
  StreamEvent stream;
};
struct RemoteAsk {
  std::string peer_id, peer;
};
struct RemoteAskDone {
  std::string peer_id;
};
struct RemoteState {
  std::string peer_id, state;
  std::optional<std::uint32_t> pause_ms;
};
struct RemotePermission {
  std::string peer_id;
  bool allowed = false;
};
struct Edits {
  std::vector<EditSessionView> sessions;
};
struct Sync {
  OptText peer_id;
  std::string status;
};
struct Link {
  std::string peer_id, peer, link;
  bool sent = false;
};
struct Nearby {
  std::string peer_id, peer;
};

using HostEvent =
    std::variant<Listening, PairingOpen, PairingClosed, PairingProgress, Paired, Connected, SessionError, Text,
                 Clipboard, File, FileFailed, Progress, BlobProgress, ClipPull, BrowseFetch, BackupStarted,
                 BackupRefused, BackupItem, BackupFailed, BackupDone, Revoked, Closed, Stream, RemoteAsk,
                 RemoteAskDone, RemoteState, RemotePermission, Edits, Sync, OpenRequest, Capture, Print, Link, Nearby,
                 Update>;
static_assert(std::variant_size_v<HostEvent> == 35);
static_assert(std::variant_size_v<StreamEvent> == 8);

// The tag ("ev") of an event, and the "state" of a stream event.
std::string_view event_tag(const HostEvent& event);
std::string_view stream_state(const StreamEvent& event);

// The only failure: a path that is not valid Unicode. The output then holds
// an unfinished object, which the caller discards.
struct SerializeError {
  std::string field;  // the key whose value could not be written
  bool operator==(const SerializeError&) const = default;
};

// Appends one compact JSON object: "ev" and its tag first, then the fields
// in their fixed order (the records of open_request, capture, print and
// update directly after "ev"). Texts are escaped as JSON requires
// (quotation mark, reverse solidus, control characters; everything else as
// UTF-8); a float is written in its shortest form that reads back the same,
// with ".0" when whole, and null when not finite; absent optional values are
// null, except reopens and the open request's path, which are left out.
// Works on its arguments only: any thread.
std::expected<void, SerializeError> serialize_host_event(const HostEvent& event, std::string& out);

// Appends the list as a JSON array of objects (the edits command's answer).
std::expected<void, SerializeError> serialize_edit_session(const std::vector<EditSessionView>& sessions,
                                                           std::string& out);

}  // namespace velkrin::host::events

namespace velkrin::host {

using events::HostEvent;

// The shell's callable that takes every event: shared, reference-counted,
// safe to call from any thread at the same time. The host calls it
// synchronously on the thread where the event arises; a slow sink delays that
// thread. It returns nothing: a raiser never learns whether the event was shown.
using HostEventSink = std::shared_ptr<const std::function<void(HostEvent)>>;

}  // namespace velkrin::host
