/*
 * Turns what the phone announces into list changes and toast requests, and user actions into
 * Control Point commands. A source packet goes to the client state in requests, whose outputs
 * apply_ancs_output works off in order: it writes commands, changes the list and collects the
 * updates that it returns to the caller. All functions act on one AncsSessionState, which needs
 * its control_point set before requests can succeed. After the link is lost, reset_ancs_session
 * makes the same state ready for the next session.
 */
#include "app/notify/notify_records.h"

#include <algorithm>

#include "companion/catalog/catalog.h"

namespace velkrin::app {

namespace {

using companion::AncsNotification;

void merge_repeats(NotifyUpdates& updates) {
  // Merges neighbours only: of two refreshes in a row one goes, while toast, refresh, toast,
  // refresh stays as it is.
  updates.erase(std::unique(updates.begin(), updates.end()), updates.end());
}

void give_up_in_flight(companion::AncsClient& requests) {
  if (!requests.in_flight) return;
  // A notification request has a UID to clear from pending and retried; a request of another kind
  // leaves both alone.
  if (const auto* n = std::get_if<companion::AncsNotificationRequest>(&requests.in_flight->request)) {
    requests.pending.erase(n->uid);
    requests.retried.erase(n->uid);
  }
}

void list_notification(AncsSessionState& state, AncsNotification n, NotifyUpdates& updates) {
  auto& entries = state.list.notifications;
  const bool eligible =
      (n.event_flags & (companion::kAncsFlagSilent | companion::kAncsFlagPreExisting)) == 0 && !n.modified;
  // An already listed UID is taken out here and put back at the front below, without a second
  // toast.
  const bool known = std::erase_if(entries, [&](const AncsNotification& e) { return e.uid == n.uid; }) > 0;
  std::optional<NotifyToast> toast;
  if (!known && eligible && state.settings.enabled && state.settings.toasts &&
      !state.settings.muted_apps.contains(n.app_id)) {
    toast = notification_toast(state, n);
  }
  // The toast had to be built before this line moves n away. Past 500 entries the resize drops the
  // oldest, at the back.
  entries.insert(entries.begin(), std::move(n));
  if (entries.size() > kMaxListedNotifications) entries.resize(kMaxListedNotifications);
  if (toast) updates.emplace_back(std::move(*toast));
  updates.emplace_back(NotifyRefresh{});
}

}  // namespace

AncsSessionState ancs_session_state_new(companion::NotifySettings settings, ControlPointWrite control_point) {
  AncsSessionState state;
  state.control_point = std::move(control_point);
  set_session_settings(state, std::move(settings));
  return state;
}

void set_session_settings(AncsSessionState& state, companion::NotifySettings settings) {
  // Copies from settings before the next line moves them away; in the other order the list would
  // mirror moved-from values.
  state.list.settings = {settings.hide_previews, settings.muted_apps};
  state.settings = std::move(settings);
}

Bytes ancs_action_command(std::uint32_t uid, bool positive) {
  Bytes b{2};
  // Low byte first whatever the machine's byte order: 0x01020304 goes out as 04 03 02 01.
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(uid >> (8 * i)));
  b.push_back(positive ? 0 : 1);
  return b;
}

NotifyToast notification_toast(const AncsSessionState& state, const AncsNotification& n) {
  NotifyToast toast;
  toast.app = companion::app_name_for(state.list, n.app_id);
  // Hidden previews replace the texts, but the action labels below are still set.
  if (state.settings.hide_previews) {
    toast.title = toast.app;
    toast.body = companion::t("notify.newNotification");
  } else {
    toast.title = n.title.empty() ? toast.app : n.title;
    toast.body = n.subtitle;
    if (!n.subtitle.empty() && !n.message.empty()) toast.body += '\n';
    toast.body += n.message;
  }
  if ((n.event_flags & companion::kAncsFlagPositiveAction) && !n.positive_action.empty())
    toast.positive = n.positive_action;
  if ((n.event_flags & companion::kAncsFlagNegativeAction) && !n.negative_action.empty())
    toast.negative = n.negative_action;
  toast.uid = n.uid;
  toast.is_call = n.category_id == 1;
  return toast;
}

NotifyUpdates apply_ancs_output(AncsSessionState& state, companion::AncsOutputs outputs, std::uint64_t now_ms) {
  NotifyUpdates updates;
  // Index, not iterators: a failed write appends the next request's outputs.
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    // Moved out first: ancs_discard_partial may grow outputs and relocate its elements, which
    // would leave a reference into the vector dangling.
    companion::AncsOutput output = std::move(outputs[i]);
    if (auto* write = std::get_if<companion::AncsControlPointWrite>(&output)) {
      // A missing write function counts as a failed write. On failure the request in flight is
      // given up, and what the client asks for next is reached by this same loop.
      if (state.control_point && state.control_point(write->bytes)) continue;
      give_up_in_flight(state.requests);
      companion::ancs_discard_partial(state.requests, now_ms, outputs);
    } else if (auto* n = std::get_if<AncsNotification>(&output)) {
      list_notification(state, std::move(*n), updates);
    } else if (const auto* removed = std::get_if<companion::AncsRemoved>(&output)) {
      // There is nothing to publish when the UID is already gone, as after a negative action that
      // removed the row itself.
      if (companion::remove_notification(state.list, removed->uid)) updates.emplace_back(NotifyRefresh{});
    } else if (const auto* name = std::get_if<companion::AncsAppName>(&output)) {
      companion::learn_app_name(state.list, name->app_id, name->name);
      updates.emplace_back(NotifyRefresh{});
    }
  }
  merge_repeats(updates);
  return updates;
}

NotifyUpdates on_notification_source(AncsSessionState& state, ByteView packet, std::uint64_t now_ms) {
  if (!state.settings.enabled) return {};
  return apply_ancs_output(state, companion::ancs_notification_source(state.requests, packet, now_ms), now_ms);
}

bool perform_notification_action(AncsSessionState& state, std::uint32_t uid, bool positive) {
  const auto& entries = state.list.notifications;
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const AncsNotification& n) { return n.uid == uid; });
  if (it == entries.end()) return false;
  const std::uint8_t needed = positive ? companion::kAncsFlagPositiveAction : companion::kAncsFlagNegativeAction;
  if ((it->event_flags & needed) == 0) return false;
  const bool written = state.control_point && state.control_point(ancs_action_command(uid, positive));
  if (written && !positive) companion::remove_notification(state.list, uid);
  return written;
}

void dismiss_all_notifications(AncsSessionState& state) {
  // Collected first, because each negative action that is written removes an entry from the list.
  // A failed write is ignored and the others still go out.
  std::vector<std::uint32_t> uids;
  for (const auto& group : companion::notification_groups(state.list))
    for (const auto& row : group.rows)
      if (row.negative && !row.negative->empty()) uids.push_back(row.uid);
  for (const std::uint32_t uid : uids) perform_notification_action(state, uid, false);
}

NotifyUpdates reset_ancs_session(AncsSessionState& state) {
  state.requests = companion::ancs_state_new();
  // Taken before the clear. Learned app names alone cause no refresh.
  const bool had_entries = !state.list.notifications.empty();
  state.list.notifications.clear();
  state.list.app_names.clear();
  if (had_entries) return {NotifyRefresh{}};
  return {};
}

}  // namespace velkrin::app
