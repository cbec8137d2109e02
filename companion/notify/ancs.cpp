/*
 * Turns raw service values into queued requests and decoded results, with all state held in the
 * AncsClient passed in. A source event records an announcement in `pending` and queues a request;
 * `ancs_next_request` moves one request at a time into `in_flight` and emits its command. Data
 * bytes gather there until a handler can parse them, and each handler that ends a request goes
 * through `ancs_discard_partial`, which starts the next one. `pending` decides whether a
 * notification is still wanted, so a request or response whose UID has left it yields nothing.
 */
#include "companion/notify/ancs.h"

#include <algorithm>

#include "core/text/utf8.h"

namespace velkrin::companion {

namespace {

// Needs at least four bytes, which both callers check first. Each byte is widened to unsigned
// before shifting, so a high last byte cannot overflow a signed int. Bytes 01 02 03 04 give
// 0x04030201.
std::uint32_t read_le32(ByteView b) {
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

void put_le16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

std::string text_of(ByteView b) { return text::utf8_lossy(as_chars(b)); }

// Overwrites `in_flight`, so it is called only when that slot is empty. The command is built
// before `request` is moved, because `n` points into it. The new entry starts with an empty
// response and its own start time, so a retry gets the full time-out again.
void issue(AncsClient& client, AncsRequest request, std::uint64_t now_ms, AncsOutputs& out) {
  Bytes command;
  if (const auto* n = std::get_if<AncsNotificationRequest>(&request))
    command = ancs_notification_attributes_command(n->uid);
  else
    command = ancs_app_attributes_command(std::get<AncsAppRequest>(request).app_id);
  client.in_flight = AncsInFlight{std::move(request), now_ms, {}};
  out.push_back(AncsControlPointWrite{std::move(command)});
}

void unqueue(AncsClient& client, std::uint32_t uid) {
  std::erase_if(client.queue, [&](const AncsRequest& r) {
    const auto* n = std::get_if<AncsNotificationRequest>(&r);
    return n && n->uid == uid;
  });
}

// A phone that keeps announcing faster than it answers must not grow the
// table without end: the oldest announcement gives way. An in-flight request
// for it then completes without output, as for a removed notification.
void make_room_for_new_pending(AncsClient& client) {
  if (client.pending.size() < kAncsMaxPending) return;
  const auto oldest = std::min_element(client.pending.begin(), client.pending.end(),
                                       [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
  // The key is copied out first, since erasing the entry invalidates `oldest`.
  const std::uint32_t uid = oldest->first;
  client.pending.erase(oldest);
  client.retried.erase(uid);
  unqueue(client, uid);
}

bool is_queued(const AncsClient& client, std::uint32_t uid) {
  return std::any_of(client.queue.begin(), client.queue.end(), [&](const AncsRequest& r) {
    const auto* n = std::get_if<AncsNotificationRequest>(&r);
    return n && n->uid == uid;
  });
}

void on_app_response(AncsClient& client, const std::string& app_id, std::uint64_t now_ms, AncsOutputs& out) {
  const Bytes& buf = client.in_flight->response;
  const std::size_t n = app_id.size();
  // The header is the command byte, the app id and a NUL. For "com.a" n is 5, so 7 bytes are
  // needed, the NUL sits at index 6 and the tuples begin at index 7.
  if (buf.size() < n + 2) return;  // wait for more
  const bool header_ok = buf[0] == kAncsCommandGetAppAttributes &&
                         std::equal(app_id.begin(), app_id.end(), buf.begin() + 1,
                                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }) &&
                         buf[n + 1] == 0;
  // App requests are dropped on a bad header, without the retry that notifications get.
  if (!header_ok) {
    ancs_discard_partial(client, now_ms, out);
    return;
  }
  static constexpr std::uint8_t kExpected[] = {kAncsAppAttrDisplayName};
  const auto tuples = ancs_attribute_tuples(ByteView(buf).subspan(n + 2), kExpected);
  if (tuples.status == AncsTuples::Status::Incomplete) return;
  if (tuples.status == AncsTuples::Status::Complete) {
    std::string name = text_of(tuples.attributes[0].value);
    if (!name.empty()) {
      client.app_names[app_id] = name;
      out.push_back(AncsAppName{app_id, std::move(name)});
    }
  }
  // Reached for a complete or a mismatched response, and for an empty name, which is neither
  // stored nor reported. `buf` refers into the in-flight entry and must not be used after this
  // call.
  ancs_discard_partial(client, now_ms, out);
}

void on_notification_response(AncsClient& client, const AncsNotificationRequest& request, std::uint64_t now_ms,
                              AncsOutputs& out) {
  const Bytes& buf = client.in_flight->response;
  // One command byte plus the four UID bytes must be present before either can be checked.
  if (buf.size() < 5) return;  // wait for more
  if (buf[0] != kAncsCommandGetNotificationAttributes || read_le32(ByteView(buf).subspan(1, 4)) != request.uid) {
    ancs_finish_request(client, now_ms, out);
    return;
  }
  const auto tuples = ancs_attribute_tuples(ByteView(buf).subspan(5), kAncsNotificationAttributes);
  if (tuples.status == AncsTuples::Status::Incomplete) return;
  if (tuples.status == AncsTuples::Status::Mismatch) {
    ancs_finish_request(client, now_ms, out);
    return;
  }
  auto texts = ancs_notification_from_attributes(tuples.attributes);
  // A good response clears the retry mark, so a later announcement of this UID has its own retry.
  client.retried.erase(request.uid);
  if (const auto announcement = ancs_take_pending(client, request.uid)) {
    client.uid_apps[request.uid] = texts.app_id;
    // Copied before the move below empties `texts.app_id`, as the app lookup still needs it.
    const std::string app_id = texts.app_id;
    out.push_back(AncsNotification{std::move(texts.app_id), std::move(texts.title), std::move(texts.subtitle),
                                   std::move(texts.message), std::move(texts.date),
                                   std::move(texts.positive_action), std::move(texts.negative_action), request.uid,
                                   announcement->category_id, announcement->event_flags, request.modified});
    // A new app's name is asked for next, ahead of the waiting notifications.
    if (!app_id.empty() && !client.app_names.contains(app_id) && !client.apps_asked.contains(app_id)) {
      // Marked when queued, not when answered, so an app whose name request fails or returns empty
      // is not queued from here again.
      client.apps_asked.insert(app_id);
      client.queue.push_front(AncsAppRequest{app_id});
    }
  }
  ancs_discard_partial(client, now_ms, out);
}

}  // namespace

AncsClient ancs_state_new() { return AncsClient{}; }

// The ids must be requested in the order of `kAncsNotificationAttributes`, because the response
// parser accepts no other order. Title, subtitle and message carry a two-byte maximum length: 128
// is sent as 80 00 and 512 as 00 02.
Bytes ancs_notification_attributes_command(std::uint32_t uid) {
  Bytes b;
  b.push_back(kAncsCommandGetNotificationAttributes);
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(uid >> (8 * i)));
  b.push_back(kAncsAttrAppIdentifier);
  b.push_back(kAncsAttrTitle);
  put_le16(b, 128);
  b.push_back(kAncsAttrSubtitle);
  put_le16(b, 128);
  b.push_back(kAncsAttrMessage);
  put_le16(b, 512);
  b.push_back(kAncsAttrDate);
  b.push_back(kAncsAttrPositiveActionLabel);
  b.push_back(kAncsAttrNegativeActionLabel);
  return b;
}

Bytes ancs_app_attributes_command(std::string_view app_id) {
  Bytes b;
  b.push_back(kAncsCommandGetAppAttributes);
  append(b, as_bytes(app_id));
  b.push_back(0);
  b.push_back(kAncsAppAttrDisplayName);
  return b;
}

void ancs_next_request(AncsClient& client, std::uint64_t now_ms, AncsOutputs& out) {
  if (client.in_flight) return;
  while (!client.queue.empty()) {
    AncsRequest request = std::move(client.queue.front());
    client.queue.pop_front();
    // The queue may hold notification requests whose announcement is gone; they are skipped here
    // rather than sent. App requests have no such entry and always go out.
    if (const auto* n = std::get_if<AncsNotificationRequest>(&request); n && !client.pending.contains(n->uid))
      continue;  // removed meanwhile
    issue(client, std::move(request), now_ms, out);
    return;
  }
}

// Ends the current request without a retry and leaves `pending` alone, so a caller giving up on a
// notification must erase its entry first.
void ancs_discard_partial(AncsClient& client, std::uint64_t now_ms, AncsOutputs& out) {
  client.in_flight.reset();
  ancs_next_request(client, now_ms, out);
}

// Handles a malformed response. With UID 5 in flight and 6 queued, the first failure puts 5 back
// in front and sends it again; the second erases 5 and sends 6. A failed app request is simply
// dropped.
void ancs_finish_request(AncsClient& client, std::uint64_t now_ms, AncsOutputs& out) {
  if (client.in_flight) {
    AncsRequest request = std::move(client.in_flight->request);
    client.in_flight.reset();
    if (const auto* n = std::get_if<AncsNotificationRequest>(&request)) {
      if (client.retried.contains(n->uid)) {
        client.pending.erase(n->uid);  // second bad response: give it up
        client.retried.erase(n->uid);
      } else {
        client.retried.insert(n->uid);
        client.queue.push_front(std::move(request));
      }
    }
  }
  ancs_discard_partial(client, now_ms, out);
}

// Removes the entry as it returns it, so one announcement produces at most one notification.
std::optional<AncsAnnouncement> ancs_take_pending(AncsClient& client, std::uint32_t uid) {
  const auto it = client.pending.find(uid);
  if (it == client.pending.end()) return std::nullopt;
  const AncsAnnouncement a = it->second;
  client.pending.erase(it);
  return a;
}

AncsOutputs ancs_poll(AncsClient& client, std::uint64_t now_ms) {
  AncsOutputs out;
  if (!client.in_flight) {
    ancs_next_request(client, now_ms, out);
    return out;
  }
  const std::uint64_t started = client.in_flight->started_ms;
  // A clock reading before the start counts as age 0; the unsigned subtraction would otherwise
  // wrap to a huge age. Started at 1000, a request survives 5999 and expires at 6000. Partial data
  // does not extend the limit.
  const std::uint64_t age = now_ms >= started ? now_ms - started : 0;
  if (age >= kAncsRequestTimeoutMs) {
    // The phone never answered: without this its pending entry would stay
    // until the table gave it away.
    if (const auto* n = std::get_if<AncsNotificationRequest>(&client.in_flight->request)) {
      client.pending.erase(n->uid);
      client.retried.erase(n->uid);
    }
    ancs_discard_partial(client, now_ms, out);
  }
  return out;
}

AncsOutputs ancs_data_source(AncsClient& client, ByteView value, std::uint64_t now_ms) {
  AncsOutputs out;
  if (!client.in_flight) return out;
  // The handlers parse the whole buffer from its start on every call, so a response may be split
  // at any byte.
  append(client.in_flight->response, value);
  // Copied: the handlers end the in-flight request.
  const AncsRequest request = client.in_flight->request;
  if (const auto* app = std::get_if<AncsAppRequest>(&request))
    on_app_response(client, app->app_id, now_ms, out);
  else
    on_notification_response(client, std::get<AncsNotificationRequest>(request), now_ms, out);
  return out;
}

AncsOutputs ancs_notification_source(AncsClient& client, ByteView value, std::uint64_t now_ms) {
  AncsOutputs out;
  if (value.size() < 8) return out;
  const std::uint8_t event_id = value[0];
  if (event_id > kAncsEventRemoved) return out;
  const std::uint32_t uid = read_le32(value.subspan(4, 4));
  // An in-flight request for this UID is left running, because its response bytes still have to be
  // consumed; with `pending` erased, it ends without a notification.
  if (event_id == kAncsEventRemoved) {
    client.pending.erase(uid);
    unqueue(client, uid);
    client.uid_apps.erase(uid);
    client.retried.erase(uid);
    out.push_back(AncsRemoved{uid});
    return out;
  }
  // Categories outside 1 to 11 become 0, so 12 is stored as 0.
  const std::uint8_t category = value[2] >= 1 && value[2] <= 11 ? value[2] : 0;
  std::uint64_t order = 0;
  if (const auto known = client.pending.find(uid); known != client.pending.end()) {
    order = known->second.order;  // a new event for the same notification keeps its place
  } else {
    // Runs before the insertion below, which keeps the table at its limit, and only for a new UID,
    // since a known one takes no extra room.
    make_room_for_new_pending(client);
    order = client.announcements++;
  }
  // Flags and category are replaced by the latest event, while a request already queued keeps its
  // own `modified` value.
  client.pending[uid] = AncsAnnouncement{event_id, value[1], category, value[3], order};
  if (!is_queued(client, uid))
    client.queue.push_back(AncsNotificationRequest{uid, event_id == kAncsEventModified});
  ancs_next_request(client, now_ms, out);
  return out;
}

AncsTuples ancs_attribute_tuples(ByteView bytes, std::span<const std::uint8_t> expected) {
  AncsTuples result;
  std::size_t pos = 0;
  for (const std::uint8_t id : expected) {
    // `pos` never passes the end, because it advances only over tuples checked to fit, so this
    // subtraction cannot wrap.
    if (bytes.size() - pos < 3) return result;  // incomplete
    if (bytes[pos] != id) {
      result.status = AncsTuples::Status::Mismatch;
      result.attributes.clear();
      return result;
    }
    const std::size_t len = static_cast<std::size_t>(bytes[pos + 1]) | static_cast<std::size_t>(bytes[pos + 2]) << 8;
    if (bytes.size() - pos - 3 < len) return result;  // value cut short: incomplete
    const ByteView v = bytes.subspan(pos + 3, len);
    // The value is copied, so the result stays valid after the response buffer is released.
    result.attributes.push_back({id, Bytes(v.begin(), v.end())});
    pos += 3 + len;
  }
  // Bytes after the last expected tuple are ignored.
  result.status = AncsTuples::Status::Complete;
  return result;
}

// Works in any order: an unknown id is skipped, and the last value wins if an id repeats.
AncsNotificationTexts ancs_notification_from_attributes(const std::vector<AncsAttribute>& attributes) {
  AncsNotificationTexts t;
  for (const auto& a : attributes) {
    switch (a.id) {
      case kAncsAttrAppIdentifier:
        t.app_id = text_of(a.value);
        break;
      case kAncsAttrTitle:
        t.title = text_of(a.value);
        break;
      case kAncsAttrSubtitle:
        t.subtitle = text_of(a.value);
        break;
      case kAncsAttrMessage:
        t.message = text_of(a.value);
        break;
      case kAncsAttrDate:
        t.date = text_of(a.value);
        break;
      case kAncsAttrPositiveActionLabel:
        t.positive_action = text_of(a.value);
        break;
      case kAncsAttrNegativeActionLabel:
        t.negative_action = text_of(a.value);
        break;
      default:
        break;
    }
  }
  return t;
}

}  // namespace velkrin::companion
