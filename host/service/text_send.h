#pragma once
// Texts and the PC clipboard to the connected phones: one request frame per
// phone (Text, or Clipboard), each acknowledged by its id within the reply
// time-out, then one entry in the clipboard history for the whole item.
//
// The HTML goes through the rich-text sanitiser first and travels only to a
// phone that takes inline rich text, within the inline size limits; the text
// always travels. Blocking, like every send of delivery.h.
#include <optional>
#include <string>

#include "core/session/session_handle.h"
#include "core/wire/protocol_error.h"
#include "host/service/delivery.h"
#include "host/service/event_text.h"

namespace velkrin::host {

// What every phone's task of one item reads.
struct TextPayload {
  std::string text;
  std::optional<std::string> html;  // sanitised
};

inline constexpr std::string_view kClipboardMime = "text/plain;charset=utf-8";

// The HTML as it goes on the wire to a phone with these capabilities: only
// with the inline rich-text capability and within the inline limits.
std::optional<std::string> html_for_phone(std::uint32_t peer_caps, const TextPayload& payload);

// One phone: the frame with a fresh request id from the session, and the wait
// for its acknowledgement. The round-trip time, or the send's error.
std::expected<session::SessionClock::duration, wire::ProtocolError> text_send_task(const TextPayload& payload,
                                                                                   session::SessionHandle& session);
std::expected<session::SessionClock::duration, wire::ProtocolError> clipboard_push_task(
    const TextPayload& payload, session::SessionHandle& session);

// The whole item: sanitise, serve every phone, then record the item once in
// the clipboard history (from "pc", via "text" or "push") whenever some phone
// was tried, whatever each one answered.
SendOutcome send_text_message(Host& host, std::string text, std::optional<std::string> html);
SendOutcome push_clipboard_to_phones(Host& host, std::string text, std::optional<std::string> html);

}  // namespace velkrin::host
