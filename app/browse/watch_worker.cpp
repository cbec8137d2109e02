/*
 * Sends what settles in the watched folder to the phones and then moves, deletes or keeps it. One
 * detached thread alternates wait_for_watch_pass and watch_pass; a pass scans the folder, compares
 * the items with what earlier passes saw and queues those that have stopped changing. Each queued
 * item becomes its own task in send_watched_items, which reports back through the shared
 * BrowseState. The in_flight set joins the two sides: a pass puts the name in, the task's release
 * takes it out, and passes in between leave the item alone. The thread holds the runtime weakly
 * while it waits, so it does not keep the program alive.
 */
#include "app/browse/watch_worker.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>
#include <thread>

#include "app/bridge/host_access.h"
#include "app/browse/shared_folders.h"
#include "companion/catalog/catalog.h"
#include "companion/files/file_ops.h"
#include "companion/files/folder_scan.h"
#include "companion/files/names.h"
#include "core/log/log.h"
#include "host/service/batch_send.h"
#include "host/service/peers.h"
#include "platform/fs_safety.h"
#include "platform/path_text.h"
#include "platform/placed_files.h"
#include "platform/thread_name.h"

namespace velkrin::app {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPassEvery = std::chrono::seconds(1);

bool is_junk(const WatchItem& item) { return companion::is_junk_name(item.name, item.hidden); }

// Kept in place after a keep-send, or left in place by a failed move or
// delete: either way this version has gone out already.
bool already_sent(const BrowseState& state, const WatchItem& item) {
  // The name alone is not enough: a file replaced under the same name has another entry, and the
  // unmoved record no longer matches it.
  if (const auto u = state.unmoved.find(item.name); u != state.unmoved.end() && u->second == item.entry()) return true;
  return companion::ledger_already_sent(state.ledger, item.name, item.entry());
}

std::string not_moved_text(const std::string& name) { return companion::t_with("watch.notMovedHeld", {{"name", name}}); }

std::vector<std::string> sending_names(const BrowseState& state) {
  return {state.in_flight.begin(), state.in_flight.end()};  // a std::set: already in name order
}

std::optional<std::int64_t> wall_ms_now() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // A clock set before 1970 gives no time, and the view then shows null.
  if (ms < 0) return std::nullopt;
  return ms;
}

// Moves the item into "Sent" under the first free name; a name taken
// meanwhile is never replaced. With every number up to the bound taken the
// move fails (file_exists) and the item stays.
std::expected<void, std::error_code> move_to_sent(const std::filesystem::path& folder, const WatchItem& item) {
  // Checked for each item, since the user can delete the "Sent" folder while the watch is running.
  if (auto made = companion::ensure_sent_folder(folder); !made) return std::unexpected(made.error());
  const auto from = folder / platform::path_from_utf8(item.name);
  const auto sent = folder / platform::path_from_utf8(kSentFolderName);
  for (std::uint64_t n = 1; n <= kMaxSentNumber; ++n) {
    auto moved =
        platform::rename_no_replace(from, sent / platform::path_from_utf8(sent_name(item.name, item.is_folder, n)));
    // Only a taken name is worth another try; any other error, such as a denied permission, would
    // meet the next number too. A folder "Trip" is tried as "Trip", then "Trip (2)", then "Trip
    // (3)".
    if (moved || moved.error() != std::errc::file_exists) return moved;
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

// Never through a link: a folder item may hold links or junctions to places
// outside the watched folder, and only the links themselves go.
std::expected<void, std::error_code> delete_item(const std::filesystem::path& folder, const WatchItem& item) {
  return platform::remove_tree_no_follow(folder / platform::path_from_utf8(item.name));
}

// Gives the log a fixed word without the item's name or path. Comparing with std::errc goes by
// meaning, so Windows and POSIX codes for the same failure yield the same word.
std::string error_kind(std::error_code ec) {
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) return "permission_denied";
  if (ec == std::errc::no_such_file_or_directory) return "not_found";
  if (ec == std::errc::file_exists) return "already_exists";
  if (ec == std::errc::no_space_on_device) return "storage_full";
  return "other";
}

}  // namespace

// Gives false when the worker has to end and true when a pass is due. The strong reference lives
// only in the inner block: held during the wait, it would keep the runtime alive through its own
// worker.
bool wait_for_watch_pass(const std::weak_ptr<platform::ShellRuntime>& weak) {
  std::shared_ptr<BrowseWake> wake;
  std::uint64_t switches = 0;
  bool idle = false;
  {
    const auto runtime = weak.lock();
    if (!runtime) return false;  // the program is ending
    const platform::AppHandle app(runtime);
    if (const auto slot = app.state<BrowseSlot>()) {
      // A shared reference of its own, because the wake has to outlive the slot: the slot's
      // destructor closes it, and this thread then still uses its mutex.
      wake = slot->wake;
      {
        // Read before the state: a switch from now on ends the wait below.
        std::lock_guard lock(wake->mu);
        switches = wake->switches;
      }
      // Nothing to look at until the watch is switched on: the watch is
      // off and the host has its shared roots.
      idle = with_browse_state(app, [](BrowseState* s) { return s && !s->settings.watch.enabled && s->roots_applied; });
    }
  }
  // Without a slot there is nothing to wait on, so it sleeps and lets the loop look again.
  if (!wake) {
    std::this_thread::sleep_for(kPassEvery);
    return true;
  }
  std::unique_lock lock(wake->mu);
  if (idle) {
    ++wake->parked;
    // Comparing counts loses no switch: if 4 was read above and the watch is switched before this
    // line, the count is 5 and the wait ends at once. The wait has no timeout, so whoever switches
    // the watch has to call watch_switched.
    wake->cv.wait(lock, [&] { return wake->closed || wake->switches != switches; });
    --wake->parked;
  } else {
    // Only closing cuts this short; a switch made meanwhile is noticed at the next pass, at most
    // about a second later.
    wake->cv.wait_for(lock, kPassEvery, [&] { return wake->closed; });
  }
  return !wake->closed;
}

void run_watch_worker(std::weak_ptr<platform::ShellRuntime> weak) {
  while (wait_for_watch_pass(weak)) {
    // Locked anew for one pass and dropped at the end of the round, before the next wait.
    const auto runtime = weak.lock();
    if (!runtime) return;  // the program is ending
    const platform::AppHandle app(runtime);
    auto queue = watch_pass(app, Clock::now());
    for (auto& item : queue.items) {
      // The task owns copies of the folder and the after choice, so a setting changed during
      // delivery does not alter what happens to this item. It holds the runtime weakly as well,
      // and does nothing if the program ended first.
      app.runtime().spawn([weak, folder = queue.folder, after = queue.after, item = std::move(item)] {
        if (const auto rt = weak.lock()) send_watched_items(platform::AppHandle(rt), folder, item, after);
      });
    }
  }
}

// No value means that the folder could not be read, which is not the same as an empty list: on an
// empty list the pass forgets all its records, the ledger's included.
std::optional<std::vector<WatchItem>> scan_watch_folder(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return std::nullopt;
      names.push_back(platform::path_utf8(it->path().filename()));
    }
    // A failed increment makes the iterator equal to end, so the loop stops without reaching its
    // own check; without this one a partial list would pass for the whole folder.
    if (ec) return std::nullopt;
  }
  // Directory order is unspecified; sorting fixes the order of the queue and which unmoved item
  // the card names first.
  std::sort(names.begin(), names.end());

  std::vector<WatchItem> items;
  const bool fold_case = platform::system_safe_fs().case_insensitive();
  for (auto& name : names) {
    // "Sent" lies inside the watched folder; if it were not skipped, items already moved there
    // would go out again as one folder.
    if (!companion::is_valid_utf8(name) || is_sent_folder_name(name, fold_case)) continue;
    const auto path = folder / platform::path_from_utf8(name);
    const auto info = companion::read_entry_info(path);
    // Also skips an entry that vanished after the listing. Links are left out, as they can lead to
    // places outside the watched folder.
    if (!info || companion::is_link_entry(path, *info)) continue;
    WatchItem item;
    item.hidden = info->hidden_or_system;
    item.modified_ms = info->mtime_ms;
    if (info->is_directory) {
      item.is_folder = true;
      companion::FolderSummary summary;
      companion::scan_folder_files(path, name, summary);
      for (auto& f : summary.files) item.files.push_back({std::move(f.path), std::move(f.relative)});
      item.size = summary.total_bytes;
      // Editing a file deep inside need not touch the folder's own time, so the newer of the two
      // counts: a folder at 1000 with a file at 5000 gets 5000.
      item.modified_ms = std::max(item.modified_ms, summary.newest_ms);
      item.busy = summary.unsettled;
    } else if (info->is_regular) {
      item.files.push_back({path, name});
      item.size = info->size;
      // A file that cannot be opened now, perhaps because another program is still writing it, is
      // kept in the list but held back by the pass.
      item.busy = !companion::can_open_for_read(path);
    } else {
      continue;  // a pipe, socket or device is never sent (opening a pipe could block the worker)
    }
    // Moved out only here, since the scan and the file entry above still need the name.
    item.name = std::move(name);
    items.push_back(std::move(item));
  }
  return items;
}

WatchQueue watch_pass(const platform::AppHandle& app, Clock::time_point now) {
  const auto host = running_host(app);
  // Comes before the check of the enabled switch, so the host gets its shared roots with the watch
  // off too; the worker does not go idle until that is done.
  if (host && with_browse_state(app, [](BrowseState* s) { return s && !s->roots_applied; })) {
    apply_shared_folders(app, *host);
    emit_browse_view(app);
  }

  struct Settings {
    bool enabled;
    companion::WatchAfter after;
    std::filesystem::path folder;
  };
  // Copied out under the lock, so that the slow scan of the disk runs without it.
  const auto settings = with_browse_state(app, [](BrowseState* s) -> std::optional<Settings> {
    if (!s) return std::nullopt;
    return Settings{s->settings.watch.enabled, s->settings.watch.after,
                    companion::effective_watch_folder(s->settings.watch)};
  });
  WatchQueue queue;
  if (!settings || !settings->enabled) return queue;
  queue.folder = settings->folder;
  queue.after = settings->after;

  auto items = scan_watch_folder(settings->folder);
  if (!items) {
    // Emits only if no error stood before; otherwise a folder that stays missing would redraw the
    // card each second. The records of seen and sent items are kept for when the folder returns.
    const bool first = with_browse_state(app, [](BrowseState* s) {
      if (!s) return false;
      const bool was_clear = !s->status.error.has_value();
      s->status.error = companion::t("watch.missing");
      return was_clear;
    });
    if (first) emit_browse_view(app);
    return queue;
  }
  // Without a phone the items still settle and count as waiting, so a settled one can go out on
  // the first pass that finds a session.
  const bool can_receive = host && !host::session_handles(*host).empty();

  // Holds views of the names in items, which must stay in place until the erasing below is done.
  std::set<std::string_view> present;  // made before the lock is taken
  for (const auto& item : *items) present.insert(item.name);

  const bool changed = with_browse_state(app, [&](BrowseState* s) {
    if (!s) return false;
    const auto old_waiting = s->status.waiting;
    const auto old_error = std::move(s->status.error);
    // The error is worked out afresh in each pass, with the old one kept for comparison. Moving
    // from an optional leaves it holding a value, hence the reset.
    s->status.error.reset();
    // What an item that left the folder leaves behind goes with it.
    const auto gone = [&](const auto& entry) { return !present.contains(entry.first); };
    std::erase_if(s->seen, gone);
    std::erase_if(s->reached, gone);
    std::erase_if(s->unmoved, gone);
    // An item put back later under the same name therefore goes out again, even if its numbers are
    // the same. This trims the ledger in memory; the pass does not write the file.
    std::erase_if(s->ledger.sent, gone);
    for (auto& item : *items) {
      if (is_junk(item) || s->in_flight.contains(item.name)) continue;
      if (const auto u = s->unmoved.find(item.name); u != s->unmoved.end()) {
        // Changed since it was sent: it goes out again like any new item.
        if (u->second != item.entry()) {
          s->unmoved.erase(u);
        } else if (!s->status.error) {
          s->status.error = not_moved_text(item.name);
        }
      }
      auto seen = s->seen.find(item.name);
      if (seen == s->seen.end() || seen->second.entry != item.entry()) {
        // New or changed: the count and the clock start again, so a file still being copied keeps
        // being put off.
        s->seen[item.name] = SeenItem{now, item.entry(), 1};
        continue;
      }
      seen->second.passes += 1;
      const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(now - seen->second.seen_at).count();
      // The seconds are cut to whole ones, so an item needs two full seconds without change: first
      // seen at 0.0, it waits at 1.0 and at 1.9 and is ready at 2.0. Being busy does not restart
      // the clock; the item can go on the first pass after it is free.
      if (seen->second.passes < 2 || whole_seconds <= 1 || item.busy) continue;
      // An item without files, such as an empty folder, has nothing to send.
      const bool sent_before = item.files.empty() || already_sent(*s, item);
      if (!sent_before && can_receive) {
        // Entered under the same lock as the checks and before any task starts, so the next pass
        // cannot queue the item twice.
        s->in_flight.insert(item.name);
        queue.items.push_back(item);
      }
    }
    std::uint64_t waiting = 0;
    for (const auto& item : *items) {
      // Counted after the queueing, so an item just queued shows as sending and not as waiting. Of
      // one junk file, one in flight, one kept after sending and one new file, only the last
      // counts.
      if (!is_junk(item) && !s->in_flight.contains(item.name) && !already_sent(*s, item)) ++waiting;
    }
    s->status.waiting = waiting;
    s->status.sending = sending_names(*s);
    // Also true while anything is being sent, even if nothing else changed since the last pass.
    return waiting != old_waiting || s->status.error != old_error || !s->status.sending.empty();
  });
  if (changed) emit_browse_view(app);
  return queue;
}

// Nothing joins the thread; it ends by itself once the runtime is gone or the wake is closed. If
// the system cannot start it, the program goes on without the watch.
void start_watch_worker(const platform::AppHandle& app) {
  try {
    std::thread([weak = app.weak()] {
      platform::set_current_thread_name("velkrin-watch");
      run_watch_worker(weak);
    }).detach();
  } catch (const std::system_error& e) {
    log::warn("watched folder off: no thread", {{"error", e.what()}});
  }
}

// Folding covers A to Z only and leaves other bytes as they are; names of different length are
// unequal.
bool is_sent_folder_name(std::string_view name, bool fold_case) {
  if (!fold_case) return name == kSentFolderName;
  return std::ranges::equal(name, kSentFolderName, [](char a, char b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(a) == lower(b);
  });
}

std::string sent_name(std::string_view name, bool is_folder, std::uint64_t n) {
  // Number 1, and 0 too, means the plain name. A folder's dot starts no extension: folder "v1.2"
  // with number 2 becomes "v1.2 (2)".
  if (n <= 1) return std::string(name);
  const auto parts = is_folder ? companion::NameParts{name, {}} : companion::split_name(name);
  return std::string(parts.stem) + " (" + std::to_string(n) + ")" + std::string(parts.extension);
}

// Both ways out call release; a path that skipped it would leave the name in flight, and later
// passes would pass the item over.
void send_watched_items(const platform::AppHandle& app, const std::filesystem::path& folder, const WatchItem& item,
                        companion::WatchAfter after) {
  std::set<std::string> reached;
  const auto release = [&](bool sent, std::optional<std::error_code> action_failed) {
    with_browse_state(app, [&](BrowseState* s) {
      if (!s) return 0;
      s->in_flight.erase(item.name);
      // Forgetting the sighting makes a failed item settle anew, which puts about two seconds or
      // more between tries.
      s->seen.erase(item.name);
      if (sent) {
        s->reached.erase(item.name);
        s->unmoved.erase(item.name);
      } else if (!reached.empty()) {
        auto& r = s->reached[item.name];
        // Phones add up over tries of one version: with A reached first and B next, both are left
        // out of the third. A changed item starts with an empty set.
        if (r.entry != item.entry()) r = {item.entry(), {}};
        r.phones.insert(reached.begin(), reached.end());
      }
      if (sent) {
        s->status.sent_total += 1;
        s->status.last_sent = item.name;
        s->status.last_sent_ms = wall_ms_now();
        // Only a kept item needs the ledger, because a moved or deleted one is no longer in the
        // folder to be found again.
        if (after == companion::WatchAfter::keep) {
          companion::ledger_record(s->ledger, item.name, item.entry());
          (void)companion::write_ledger(s->ledger_path, s->ledger);  // a failed save is not reported
        }
      }
      // Has to follow the sent branch above, which erases any older unmoved record; this stores
      // the version just sent, so that it does not go out again while it lies there.
      if (action_failed) {
        log::warn("watched item sent but not moved", {{"kind", error_kind(*action_failed)}});
        s->status.error = not_moved_text(item.name);
        s->unmoved[item.name] = item.entry();
      }
      s->status.sending = sending_names(*s);
      return 0;
    });
  };

  const auto host = running_host(app);
  if (!host) {
    release(false, std::nullopt);
    return;
  }
  std::vector<host::BatchFile> files;
  files.reserve(item.files.size());
  for (const auto& f : item.files) files.push_back({f.path, f.rel});
  // The phones this version of the item reached on an earlier try.
  const auto already = with_browse_state(app, [&](BrowseState* s) {
    if (!s) return std::set<std::string>{};
    const auto r = s->reached.find(item.name);
    // Another version gives an empty set, so phones that got the old one are sent the new one.
    return r != s->reached.end() && r->second.entry == item.entry() ? r->second.phones : std::set<std::string>{};
  });
  const auto outcome = host::send_batch_to_phones(*host, files, already, &reached);
  if (!outcome) log::warn("watched item not sent; it is tried again", {{"files", item.files.size()}});
  // Two phones reached and one failed is not sent: the item stays and is tried again for the
  // missing phone. No phone reached and none failed is not sent either.
  const bool sent = outcome && outcome->sent >= 1 && outcome->failed == 0;

  std::optional<std::error_code> action_failed;
  if (sent && after != companion::WatchAfter::keep) {
    // Done before release, while the name is still in flight; otherwise a pass could pick up the
    // item before it has left the folder.
    const auto done = after == companion::WatchAfter::move ? move_to_sent(folder, item) : delete_item(folder, item);
    if (!done) action_failed = done.error();
  }
  release(sent, action_failed);
  if (sent) {
    platform::Notification toast;
    toast.title = companion::t("watch.sentNotify");
    toast.body = item.name;
    (void)app.runtime().show_notification(std::move(toast));
  }
  // Runs after release, so the view shows the item's final state and the lock is free to be taken.
  emit_browse_view(app);
}

}  // namespace velkrin::app
