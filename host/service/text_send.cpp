/*
 * Sends one text or clipboard item to the connected phones and records it in the history. Both
 * public entry points share one path, which sanitises the HTML, puts it with the text in a
 * read-only payload and gives delivery a task to run on a phone's session. The task takes a
 * request id from that session, lets html_for_phone decide on the formatting, encodes the frame
 * and waits for the acknowledgement. Via selects both the kind of frame and the label in the
 * history.
 */
#include "host/service/text_send.h"

#include <memory>

#include "companion/html/sanitize_html.h"
#include "core/bytes.h"
#include "core/families/inline_payload.h"
#include "core/identity/clock.h"
#include "core/log/log.h"
#include "core/session/hello.h"
#include "core/session/send_path.h"
#include "core/wire/clipboard_messages.h"
#include "host/sync/hub_updates.h"
#include "host/service/host.h"

namespace velkrin::host {

namespace {

enum class Via { text, push };

SendOutcome send_to_phones_and_record(Host& host, Via via, std::string text, std::optional<std::string> html) {
  // Sanitised once, before any phone is served, so frames and history draw on the same HTML. The
  // task holds the payload by shared pointer, so a copy of the task keeps it alive.
  auto payload = std::make_shared<const TextPayload>(TextPayload{std::move(text), sanitize_html_opt(html)});
  const PhoneTask task = [payload, via](session::SessionHandle& session) {
    return via == Via::text ? text_send_task(*payload, session) : clipboard_push_task(*payload, session);
  };
  SendOutcome outcome = send_to_each_phone(host, task);
  // Once per item, after every phone was tried; an item that reached no
  // phone's turn (none connected, a send that broke off) leaves no trace.
  if (outcome) {
    // Stores the sanitised HTML even if no phone was given it.
    record_history_item(*host.sync, payload->text, payload->html, host.config().name, "pc",
                        via == Via::text ? "text" : "push");
  }
  return outcome;
}

}  // namespace

std::optional<std::string> html_for_phone(std::uint32_t peer_caps, const TextPayload& payload) {
  if (!payload.html) return std::nullopt;
  // The text's size counts in bytes, so a UTF-8 "é" adds 2. If the HTML is refused, the phone
  // still gets the plain text.
  const auto kept = families::inline_payload_if_supported(peer_caps, to_bytes(*payload.html), payload.text.size());
  if (!kept) return std::nullopt;
  return std::string(as_chars(*kept));
}

std::expected<session::SessionClock::duration, wire::ProtocolError> text_send_task(const TextPayload& payload,
                                                                                   session::SessionHandle& session) {
  // The same id goes into the frame and into the wait below; with two different ones the
  // acknowledgement would not match.
  const std::uint64_t id = session.next_push_id();
  const wire::Frame frame = wire::encode_text({id, payload.text, html_for_phone(session.peer_caps, payload)});
  return session::send_request(session, session::TextId{id}, frame);
}

std::expected<session::SessionClock::duration, wire::ProtocolError> clipboard_push_task(
    const TextPayload& payload, session::SessionHandle& session) {
  const std::uint64_t id = session.next_push_id();
  auto html = html_for_phone(session.peer_caps, payload);
  // The time is taken here, for each phone, so two phones may see slightly different stamps for
  // one item.
  const wire::Frame frame = wire::encode_clipboard(
      {id, std::string(kClipboardMime), to_bytes(payload.text), identity::unix_now_ms(), std::move(html)});
  auto rtt = session::send_request(session, session::ClipboardId{id}, frame);
  // The HTML was moved into the frame above, so the log line works from the payload. HTML dropped
  // for its size therefore still logs formatted as true.
  if (rtt) {
    // Whether the item had formatting the phone can show, whatever the size
    // rule then kept.
    const bool formatted = payload.html.has_value() && (session.peer_caps & session::caps::kInlineClip) != 0;
    log::info("clipboard push ack",
              {{"bytes", payload.text.size()}, {"formatted", formatted}, {"ms", whole_ms(*rtt)}});
  }
  return rtt;
}

SendOutcome send_text_message(Host& host, std::string text, std::optional<std::string> html) {
  return send_to_phones_and_record(host, Via::text, std::move(text), std::move(html));
}

SendOutcome push_clipboard_to_phones(Host& host, std::string text, std::optional<std::string> html) {
  return send_to_phones_and_record(host, Via::push, std::move(text), std::move(html));
}

}  // namespace velkrin::host
