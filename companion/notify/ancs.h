#pragma once
// The client side of the phone's notification service (ANCS) over Bluetooth
// LE, as pure logic: it takes the bytes of Notification Source and Data
// Source values with a millisecond clock reading and returns what to do (the
// Control Point writes) and what was learned (notifications, app names,
// removals). It keeps exactly one Control Point request in flight,
// reassembles responses split over several values, gives a request up after
// 5000 ms and retries a malformed notification response once.
//
// One AncsClient per Bluetooth session, owned by the Bluetooth notification
// thread; not thread-safe. Nothing here touches Bluetooth or the clock: the
// caller passes `now_ms` (any monotonic millisecond clock), which makes the
// time-out testable.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/bytes.h"

namespace velkrin::companion {

inline constexpr std::uint64_t kAncsRequestTimeoutMs = 5000;
// Announced notifications whose attributes are still to come; past this the
// oldest announcement gives way to a new one.
inline constexpr std::size_t kAncsMaxPending = 512;

// Notification Source EventID values.
inline constexpr std::uint8_t kAncsEventAdded = 0;
inline constexpr std::uint8_t kAncsEventModified = 1;
inline constexpr std::uint8_t kAncsEventRemoved = 2;

// Notification Source EventFlags bits.
inline constexpr std::uint8_t kAncsFlagSilent = 1 << 0;
inline constexpr std::uint8_t kAncsFlagImportant = 1 << 1;
inline constexpr std::uint8_t kAncsFlagPreExisting = 1 << 2;
inline constexpr std::uint8_t kAncsFlagPositiveAction = 1 << 3;
inline constexpr std::uint8_t kAncsFlagNegativeAction = 1 << 4;

// Control Point command ids and attribute ids.
inline constexpr std::uint8_t kAncsCommandGetNotificationAttributes = 0;
inline constexpr std::uint8_t kAncsCommandGetAppAttributes = 1;
inline constexpr std::uint8_t kAncsAttrAppIdentifier = 0;
inline constexpr std::uint8_t kAncsAttrTitle = 1;
inline constexpr std::uint8_t kAncsAttrSubtitle = 2;
inline constexpr std::uint8_t kAncsAttrMessage = 3;
inline constexpr std::uint8_t kAncsAttrDate = 5;
inline constexpr std::uint8_t kAncsAttrPositiveActionLabel = 6;
inline constexpr std::uint8_t kAncsAttrNegativeActionLabel = 7;
inline constexpr std::uint8_t kAncsAppAttrDisplayName = 0;

// The attributes asked for each notification, in the order the response carries them.
inline constexpr std::uint8_t kAncsNotificationAttributes[] = {
    kAncsAttrAppIdentifier, kAncsAttrTitle, kAncsAttrSubtitle, kAncsAttrMessage,
    kAncsAttrDate, kAncsAttrPositiveActionLabel, kAncsAttrNegativeActionLabel};

// What a Notification Source event said about a notification.
struct AncsAnnouncement {
  std::uint8_t event_id = 0;
  std::uint8_t event_flags = 0;
  std::uint8_t category_id = 0;  // 0 (Other) to 11
  std::uint8_t category_count = 0;
  std::uint64_t order = 0;  // when the UID entered the pending table; the lowest gives way first
};

struct AncsNotificationRequest {
  std::uint32_t uid = 0;
  bool modified = false;  // announced by a NotificationModified event
  bool operator==(const AncsNotificationRequest&) const = default;
};
struct AncsAppRequest {
  std::string app_id;
  bool operator==(const AncsAppRequest&) const = default;
};
using AncsRequest = std::variant<AncsNotificationRequest, AncsAppRequest>;

// Outputs, in the order they must be acted on.
struct AncsControlPointWrite {
  Bytes bytes;
  bool operator==(const AncsControlPointWrite&) const = default;
};
struct AncsAppName {
  std::string app_id;
  std::string name;
  bool operator==(const AncsAppName&) const = default;
};
struct AncsNotification {
  std::string app_id, title, subtitle, message, date, positive_action, negative_action;
  std::uint32_t uid = 0;
  std::uint8_t category_id = 0;
  std::uint8_t event_flags = 0;
  bool modified = false;
  bool operator==(const AncsNotification&) const = default;
};
struct AncsRemoved {
  std::uint32_t uid = 0;
  bool operator==(const AncsRemoved&) const = default;
};
using AncsOutput = std::variant<AncsControlPointWrite, AncsAppName, AncsNotification, AncsRemoved>;
using AncsOutputs = std::vector<AncsOutput>;

struct AncsInFlight {
  AncsRequest request;
  std::uint64_t started_ms = 0;
  Bytes response;  // every Data Source byte received for this request so far
};

struct AncsClient {
  std::deque<AncsRequest> queue;  // served from the front
  std::optional<AncsInFlight> in_flight;
  // Announced, attributes not yet delivered; at most kAncsMaxPending.
  std::map<std::uint32_t, AncsAnnouncement> pending;
  std::uint64_t announcements = 0;  // UIDs that ever entered pending (their order)
  std::map<std::uint32_t, std::string> uid_apps;
  std::map<std::string, std::string> app_names;
  std::set<std::string> apps_asked;
  // Notifications whose request was repeated once; a UID leaves it when its
  // notification is delivered, given up or removed, so it stays within pending.
  std::set<std::uint32_t> retried;
};

AncsClient ancs_state_new();

// One Notification Source value: 8 bytes (EventID, EventFlags, CategoryID,
// CategoryCount, NotificationUID little-endian); shorter values and EventIDs
// above 2 are ignored. Added and Modified queue the attributes request (a new
// UID in a full pending table makes the oldest announced one give way, with
// its queued request); Removed forgets the notification and outputs
// AncsRemoved.
AncsOutputs ancs_notification_source(AncsClient& client, ByteView value, std::uint64_t now_ms);
// One Data Source value.
AncsOutputs ancs_data_source(AncsClient& client, ByteView value, std::uint64_t now_ms);
// The timer: issues a request when none is in flight, abandons one that is
// 5000 ms old (an abandoned notification is forgotten until announced again).
AncsOutputs ancs_poll(AncsClient& client, std::uint64_t now_ms);

// Building blocks of the above, usable on their own.
void ancs_next_request(AncsClient& client, std::uint64_t now_ms, AncsOutputs& out);
void ancs_discard_partial(AncsClient& client, std::uint64_t now_ms, AncsOutputs& out);
void ancs_finish_request(AncsClient& client, std::uint64_t now_ms, AncsOutputs& out);
std::optional<AncsAnnouncement> ancs_take_pending(AncsClient& client, std::uint32_t uid);

// The Control Point commands.
Bytes ancs_notification_attributes_command(std::uint32_t uid);
Bytes ancs_app_attributes_command(std::string_view app_id);

struct AncsAttribute {
  std::uint8_t id = 0;
  Bytes value;
  bool operator==(const AncsAttribute&) const = default;
};
struct AncsTuples {
  enum class Status { Complete, Incomplete, Mismatch } status = Status::Incomplete;
  std::vector<AncsAttribute> attributes;  // filled when complete
};
// Reads {id, length LE16, value} tuples carrying exactly `expected` ids in order.
AncsTuples ancs_attribute_tuples(ByteView bytes, std::span<const std::uint8_t> expected);

struct AncsNotificationTexts {
  std::string app_id, title, subtitle, message, date, positive_action, negative_action;
};
// The seven texts (UTF-8, invalid sequences replaced; empty when absent).
AncsNotificationTexts ancs_notification_from_attributes(const std::vector<AncsAttribute>& attributes);

}  // namespace velkrin::companion
