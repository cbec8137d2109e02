#pragma once
// Delivery of one item the user sends from the PC (a text, the clipboard, a
// file) to the phones connected at that moment, and the verdict the outbox
// gets afterwards: delivered, back to the outbox, or failed with a reason.
//
// The phones are served strictly one after another: the live sessions are
// listed once per item, and each phone's work runs to its end (an
// acknowledgement, a whole file, an error) before the next phone's starts.
// Everything here blocks the calling thread for as long as that takes (up to
// the reply time-out of 30 s per phone for texts, a whole transfer per phone
// for files); call it from a delivery task or thread, never from a session's
// reader thread. Any number of items may be under way at once; their frames
// meet only at frame boundaries, under each session's write lock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/session/session_handle.h"
#include "core/wire/protocol_error.h"
#include "host/service/host_log.h"  // whole_ms

namespace velkrin::host {

class Host;

// The item, as the outbox hands it over.
struct OutgoingText {
  std::string text;
};
struct OutgoingClipboard {
  std::string text;
  std::optional<std::string> html;  // the clipboard's HTML fragment, not yet sanitised
};
struct OutgoingFile {
  std::filesystem::path path;
};
using OutgoingItem = std::variant<OutgoingText, OutgoingClipboard, OutgoingFile>;

// One phone's failure as the user may see it.
struct SendFailure {
  std::string peer;  // the phone's device id text; empty when the PC refused the item before choosing phones
  std::string detail;
  std::optional<std::string> reason;  // one of the transfer reason words
  bool refused_locally = false;       // the PC refused the item before anything was sent
  bool operator==(const SendFailure&) const = default;
};

// What the loop over the phones gives.
struct SendReport {
  std::size_t sent = 0;
  std::size_t failed = 0;
  std::vector<SendFailure> failures;  // in the order the phones were served
};

// Why an operation served no phone to its end. With a refusal the item can
// never be sent as it stands (a missing file, a path without a usable name);
// without one it may go through on a later attempt.
struct SendError {
  std::string text;
  std::optional<SendFailure> refusal;
};

using SendOutcome = std::expected<SendReport, SendError>;

struct Delivered {};
struct Queued {};
struct Failed {
  SendFailure failure;
};
using DeliveryResult = std::variant<Delivered, Queued, Failed>;

// One phone's part of an item: gives the time it took, or the error. May
// throw; the loop treats a throw as a task that did not complete.
using PhoneTask = std::function<std::expected<session::SessionClock::duration, wire::ProtocolError>(
    session::SessionHandle& session)>;

inline constexpr std::string_view kNoPhoneConnected = "no iPhone connected";
// The reason of a failure whose phone said no to the item (its user declined
// it) without a reason word of its own.
inline constexpr std::string_view kDeclinedReason = "declined";

// The record of a phone's failure, when it has one a user can act on: a
// PC-side error with a leading reason word or the words "refused locally",
// a phone's error with a leading reason word, or an I/O failure (its kind
// the reason: "no_space", "permission_denied" or "io_error"; the system's
// text the detail). A phone's refusal with the code of a declined item or of
// a full phone is final even without a word ("declined", "no_space"):
// offering it again would only ask the same phone the same question at every
// connection. Connection and crypto failures give none.
std::optional<SendFailure> send_failure_from_error(std::string_view peer, const wire::ProtocolError& error);

// Runs task for each live session in turn. Fails with "no iPhone connected"
// when there is none, or when a task throws (the phones after it are not
// tried). A phone whose task gives an error is logged ("send failed: ") and
// counted, and the loop goes on.
SendOutcome send_to_each_phone(Host& host, const PhoneTask& task);

// The same loop, for a task that needs to know which phone it serves
// (its device id text).
using PeerTask = std::function<std::expected<session::SessionClock::duration, wire::ProtocolError>(
    const std::string& peer, session::SessionHandle& session)>;
SendOutcome send_to_each_peer(Host& host, const PeerTask& task);

// Sends the item with the operation of its kind and gives the verdict:
// Delivered when a phone took it; Failed when no phone took it and every
// failed phone gave a reason (the first phone's record), or when the item can
// never be sent; Queued otherwise. Never fails of its own.
DeliveryResult send_item_to_phones(const std::shared_ptr<Host>& host, const OutgoingItem& item);

// The verdict of an operation's outcome (the mapping send_item_to_phones uses).
DeliveryResult delivery_result_of(const SendOutcome& outcome);

}  // namespace velkrin::host
