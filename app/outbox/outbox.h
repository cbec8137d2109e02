#pragma once
// What the user sends from the PC (the clipboard, a typed text, files) and
// its road to the phones. Each text or clipboard is delivered by a task of
// its own on the shell's runtime, each file by the one delivery worker: to
// the connected phones one after another, or, with none connected,
// into the outbox queue of AppState until a phone pairs or connects and a
// flush sends it. Every step of an item is reported to the pages as a
// transfer record on "velkrin://transfer", every change of the queue as its
// length on "velkrin://outbox".
//
// File items go one at a time through one process-wide permit, in the
// order they asked for it; the others do not wait for it. Failed files that a new attempt can cure are kept in a
// process-wide retry table until retry_send takes them out.
//
// Threads: every function may be called from any thread. Locks (the host
// slot, the queue, the retry table) are held only for a copy or a short edit,
// never while sending, emitting or showing a toast. The delivery worker's own
// lock is held while it reports "next" for the files waiting behind the one
// it sends, so that no "next" comes after that file's own "sending".
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/state/outbox_item.h"
#include "platform/window_shell.h"

namespace velkrin::host {
class Host;
}

namespace velkrin::app {

// The outcome of one send to the phones.
struct SendDelivered {};  // at least one connected phone took the item
struct SendNoPhone {};    // no phone took it, and a later attempt may: back to the outbox
struct SendFailure {
  std::string message;
  std::optional<std::string> reason;  // a reason word, when the failure has one
  bool local = false;                 // the failure arose on this PC
  std::string peer;                   // the name of the phone that refused it; empty when none did
};
using SendOutcome = std::variant<SendDelivered, SendNoPhone, SendFailure>;

// How items reach the phones: the host's send to every phone with a live
// session. Registered as a shared state by whoever wants another road than
// the host's own (tests); without one the host's send is used. Called on a
// runtime task; may block for the whole transfer.
struct PhoneSender {
  std::function<SendOutcome(const std::shared_ptr<host::Host>&, const OutboxItem&)> send;
};

// The first transfer id of a run started at `start`. The page keeps its rows
// across runs, keyed by these ids, so each run starts past every id a run
// started a second or more before could have handed out (a million a
// second), and stays below 2^53, which the page's numbers hold exactly.
std::uint64_t first_transfer_id(std::chrono::system_clock::time_point start);

// The kind word of an item: "clipboard", "text" or "file".
std::string_view outbox_kind(const OutboxItem& item);
// A file's last path component after "\" or "/" (empty when the path ends
// with one); a text's first 60 characters.
std::string outbox_label(const OutboxItem& item);

// Starts deliver_outbox_item for the item and returns at once: as a task of
// the runtime, or, for a file, which may wait long for the permit, on the
// one delivery worker, which takes files in the order they came (its
// transfer id is taken here, in that order). Files waiting behind the one
// being sent report "next". Without a worker thread (none could be made)
// a runtime task drains the worker's queue instead.
void spawn_delivery(const platform::AppHandle& app, OutboxItem item);
// Waits until the delivery worker has no file left, at most `limit`; true
// when it has none. Any thread but the worker's own.
bool wait_for_file_deliveries(std::chrono::milliseconds limit);
// Quitting: the worker drops the files still queued, ends after the one it
// sends, and its thread is joined, all within `limit`; false when it was
// still sending then (its thread is left to the process's end). A later
// spawn_delivery starts a new worker. Any thread but the worker's own.
bool stop_file_deliveries(std::chrono::milliseconds limit);
// One file item per path, each started with spawn_delivery, in order.
void send_paths(const platform::AppHandle& app, const std::vector<std::string>& paths);

// The delivery task: sends the item, or queues it when no phone is
// connected (dropping the oldest queued item when the queue is full).
void deliver_outbox_item(const platform::AppHandle& app, OutboxItem item);
// The sending step shared by delivery and flush: reports "sending" and, once
// the phone has the item, "delivered", both while it holds the file permit.
SendOutcome send_outbox_item(const platform::AppHandle& app, const std::shared_ptr<host::Host>& host,
                             const OutboxItem& item, std::uint64_t id);
// The flush task: sends what waits in the queue; what finds no phone goes
// back to the front of the queue in its order.
void flush_outbox(const platform::AppHandle& app);
// flush_outbox as a task of its own.
void spawn_flush(const platform::AppHandle& app);

// Emits the transfer record; a retryable file failure is remembered in the
// retry table under id.
void emit_transfer(const platform::AppHandle& app, std::uint64_t id, const OutboxItem& item, std::string_view state,
                   const SendFailure* failure = nullptr);
platform::ShellResult<> emit_outbox_count(const platform::AppHandle& app, std::size_t count);

// The bodies of the commands outbox and retry_send: a JSON text, or the
// error text.
std::string outbox_json(const platform::AppHandle& app);
std::expected<void, std::string> retry_send(const platform::AppHandle& app, std::uint64_t id);
// The body of the command cancel_send: the item of that transfer id is
// taken out of the outbox queue or the files waiting their turn, or, while
// it is being sent, its send is stopped (the phone hears Cancel). Its
// transfer ends as "cancelled" and a private copy made for sending goes.
// The error text when no item of that id waits or is under way.
std::expected<void, std::string> cancel_send(const platform::AppHandle& app, std::uint64_t id);

}  // namespace velkrin::app
