/*
 * Takes an item to the connected phones in turn and reduces what happened to one verdict.
 * send_item_to_phones picks the operation by the item's kind and maps its outcome. The peer loop
 * counts successes and failures, and keeps a record of a failure where send_failure_from_error can
 * make one. If no phone took the item, a single failure without a record is enough to queue it
 * again.
 */
#include "host/service/delivery.h"

#include <exception>
#include <mutex>

#include "core/log/log.h"
#include "host/service/file_send.h"
#include "host/service/host.h"
#include "host/service/host_log.h"
#include "host/service/peers.h"
#include "host/service/text_send.h"

namespace velkrin::host {

namespace {

// The phrase is matched as text: a PC-side error without a reason word gives a record only if its
// message contains exactly these words.
bool mentions_local_refusal(std::string_view message) { return message.find("refused locally") != std::string_view::npos; }

void log_phone_failure(std::string_view peer, const wire::ProtocolError& error) {
  const std::string message = "send failed: " + error.display();
  // A protocol or phone error names its reason word, an I/O error the kind
  // of failure; the others have none.
  const auto reason = error.reason();
  if (reason) {
    log::warn(message, {{"peer", peer}, {"reason", *reason}});
  } else {
    log::warn(message, {{"peer", peer}});
  }
}

}  // namespace

std::optional<SendFailure> send_failure_from_error(std::string_view peer, const wire::ProtocolError& error) {
  if (error.is_io()) {
    // A file that cannot be read, or a disk that failed: the kind of failure
    // is the reason, as the phone's own errors are.
    const auto reason = error.reason();
    if (!reason) return std::nullopt;
    return SendFailure{std::string(peer), error.detail(), std::string(*reason), false};
  }
  if (!error.is_protocol() && !error.is_remote()) return std::nullopt;
  const std::string_view message = error.message();
  const auto word = wire::reason_word_of(message);
  // A phone's message is not searched for the local phrase, so a remote "phone busy, refused
  // locally" without a reason word gives no record.
  if (error.is_remote()) {
    if (!word) {
      if (error.code() == wire::ErrorCode::RejectedByUser) {
        return SendFailure{std::string(peer), error.detail(), std::string(kDeclinedReason), false};
      }
      if (error.code() == wire::ErrorCode::NoSpace) return SendFailure{std::string(peer), error.detail(), "no_space", false};
      return std::nullopt;
    }
    return SendFailure{std::string(peer), error.detail(), std::string(*word), false};
  }
  // The word moves into reason and detail keeps the rest: "bad_name: too long (refused locally,
  // nothing sent)" gives "bad_name", "too long (refused locally, nothing sent)" and true.
  if (word) return SendFailure{std::string(peer), error.detail(), std::string(*word), mentions_local_refusal(message)};
  if (!mentions_local_refusal(message)) return std::nullopt;
  return SendFailure{std::string(peer), error.display(), std::nullopt, true};
}

SendOutcome send_to_each_phone(Host& host, const PhoneTask& task) {
  return send_to_each_peer(host, [&](const std::string&, session::SessionHandle& session) { return task(session); });
}

SendOutcome send_to_each_peer(Host& host, const PeerTask& task) {
  const auto phones = session_handles(host);
  if (phones.empty()) return std::unexpected(SendError{std::string(kNoPhoneConnected), std::nullopt});
  SendReport report;
  for (const auto& [peer, session] : phones) {
    std::expected<session::SessionClock::duration, wire::ProtocolError> result;
    try {
      result = task(peer, *session);
    } catch (const std::exception& e) {
      // Returning here drops the report, including phones already counted as sent. With no refusal
      // in the error, delivery_result_of gives Queued.
      return std::unexpected(SendError{"the send to " + peer + " stopped: " + e.what(), std::nullopt});
    } catch (...) {
      return std::unexpected(SendError{"the send to " + peer + " stopped", std::nullopt});
    }
    if (result) {
      ++report.sent;
      continue;
    }
    log_phone_failure(peer, result.error());
    ++report.failed;
    // failed grows with each error, but failures only when there is a record; the verdict compares
    // the two.
    if (auto failure = send_failure_from_error(peer, result.error())) report.failures.push_back(std::move(*failure));
  }
  return report;
}

DeliveryResult delivery_result_of(const SendOutcome& outcome) {
  if (!outcome) {
    // A refusal is final whatever phones are connected, so it is checked before the item is
    // queued.
    if (outcome.error().refusal) return Failed{*outcome.error().refusal};
    return Queued{};
  }
  if (outcome->sent >= 1) return Delivered{};
  // Two failed phones with one record give 1 against 2, so the item is queued. The test for at
  // least one failure keeps an empty report, where 0 equals 0, from reading the front of an empty
  // list.
  if (outcome->failed >= 1 && outcome->failures.size() == outcome->failed) return Failed{outcome->failures.front()};
  return Queued{};
}

DeliveryResult send_item_to_phones(const std::shared_ptr<Host>& host, const OutgoingItem& item) {
  if (!host) return Queued{};
  const SendOutcome outcome = std::visit(
      [&](const auto& it) -> SendOutcome {
        using T = std::decay_t<decltype(it)>;
        if constexpr (std::is_same_v<T, OutgoingText>) {
          return send_text_message(*host, it.text, std::nullopt);
        } else if constexpr (std::is_same_v<T, OutgoingClipboard>) {
          return push_clipboard_to_phones(*host, it.text, it.html);
        } else {
          // This branch takes whatever kind is left, so a new alternative of OutgoingItem without
          // a path does not compile until it gets a branch of its own.
          return send_file_to_phones(host, it.path);
        }
      },
      item);
  return delivery_result_of(outcome);
}

}  // namespace velkrin::host
