/*
 * Sends one item to all phones with a live session and folds their answers into one outcome. The
 * sessions are copied out of the host's live table, each gets a thread that runs send_one, and the
 * results are read after the threads have joined. A failure carries its message, the reason word
 * it starts with, if there is one, and whether it arose on this side.
 */
#include "app/outbox/phone_send.h"

#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include "companion/html/cf_html.h"
#include "core/bytes.h"
#include "core/session/file_sender.h"
#include "core/session/send_path.h"
#include "core/session/session_handle.h"
#include "core/wire/clipboard_messages.h"
#include "host/service/host.h"
#include "platform/path_text.h"

namespace velkrin::app {

namespace {

// A word counts only with ": " right after it, so "duplicate" and "duplicate_destination" can
// stand here in any order.
constexpr std::array<std::string_view, 19> kReasonWords = {
    "path_escapes_inbox", "symlink_in_path",   "not_a_directory", "path_changing",       "partial_unsafe",
    "no_free_name",       "no_space",          "permission_denied", "io_error",          "source_unreadable",
    "bad_name",           "stream_unsupported", "duplicate",       "duplicate_destination", "store_failed",
    "peer_store_failed",  "store_ack_timeout", "no_window",       "qr_expired"};

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The reason is looked up in message(), while the failure carries the display() text. Local means
// the error did not come from the phone.
SendFailure failure_of(const wire::ProtocolError& e) {
  const std::string message = e.display();
  return SendFailure{message, reason_word_of(e.message()), !e.is_remote()};
}

SendFailure local_failure(std::string message) {
  // Has to run before the message is moved away on the next line.
  auto reason = reason_word_of(message);
  return SendFailure{std::move(message), std::move(reason), true};
}

// One phone; none on success.
std::optional<SendFailure> send_one(session::SessionHandle& session, const OutboxItem& item) {
  if (const auto* c = std::get_if<OutboxClipboard>(&item)) {
    auto payload = companion::clip_payload_from_text(
        c->text, c->html ? std::optional<std::string_view>(*c->html) : std::nullopt);
    if (!payload) return local_failure("the clipboard holds nothing that can be sent");
    const std::uint64_t id = session.next_push_id();
    wire::Clipboard push{id, payload->mime, to_bytes(payload->data), now_ms(), payload->html};
    if (auto r = session::send_request(session, session::ClipboardId{id}, wire::encode_clipboard(push)); !r) {
      return failure_of(r.error());
    }
    return std::nullopt;
  }
  if (const auto* t = std::get_if<OutboxText>(&item)) {
    const std::uint64_t id = session.next_push_id();
    if (auto r = session::send_request(session, session::TextId{id}, wire::encode_text({id, t->text, std::nullopt}));
        !r) {
      return failure_of(r.error());
    }
    return std::nullopt;
  }
  const auto path = platform::path_from_utf8(std::get<OutboxFile>(item).path);
  auto meta = session::file_meta_for(path);
  if (!meta) return failure_of(meta.error());
  if (auto r = session::send_file(session, path, std::move(*meta)); !r) return failure_of(r.error());
  return std::nullopt;
}

}  // namespace

std::optional<std::string> reason_word_of(std::string_view message) {
  for (auto word : kReasonWords) {
    // The length check makes sure both characters after the word exist: "no_space" has 8, so the
    // message needs at least 10.
    if (message.size() > word.size() + 1 && message.starts_with(word) && message.substr(word.size(), 2) == ": ") {
      return std::string(word);
    }
  }
  return std::nullopt;
}

SendOutcome send_text_to_phones(const std::shared_ptr<host::Host>& host, const OutboxItem& item) {
  if (!host) return SendNoPhone{};
  std::vector<std::shared_ptr<session::SessionHandle>> sessions;
  {
    // The lock covers only the copying. The shared pointers keep the sessions alive through the
    // blocking sends.
    std::lock_guard lock(host->tables.live_mutex);
    for (const auto& [id, live] : host->tables.live) {
      if (live && live->session) sessions.push_back(live->session);
    }
  }
  if (sessions.empty()) return SendNoPhone{};

  // One slot per session, so the threads write without a lock. The jthreads join at the end of the
  // block, before the slots are read.
  std::vector<std::optional<SendFailure>> results(sessions.size());
  {
    std::vector<std::jthread> workers;
    workers.reserve(sessions.size());
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      workers.emplace_back([&, i] { results[i] = send_one(*sessions[i], item); });
    }
  }
  for (const auto& r : results) {
    if (!r) return SendDelivered{};
  }
  // Every slot holds a failure here, and the first follows the live table's order.
  return *results.front();
}

}  // namespace velkrin::app
