// The edit poller: notices each save of a file open for editing by its stamp
// (size and last-write time), freezes the saved content as a numbered
// snapshot and wakes the sender for the phones concerned.
#include <set>
#include <thread>

#include "core/log/log.h"
#include "core/session/file_sender.h"
#include "host/edit/edit_manager.h"
#include "platform/thread_name.h"

namespace velkrin::host::edit {

std::vector<std::string> EditManager::poll_once() {
  struct Item {
    SessionId id;
    std::filesystem::path path;
    companion::FileStamp stamp;
  };
  std::vector<Item> items;
  {
    std::lock_guard lock(mutex_);
    const auto at = now();
    for (auto& [key, s] : book_.sessions) {
      auto& w = s.watch;
      const auto stamp = fs_->file_stamp(s.path);
      if (!stamp) {
        w.observed.reset();
        w.stable_since.reset();
        continue;
      }
      if (!w.observed || *w.observed != *stamp || !w.stable_since) {
        w.observed = stamp;
        w.stable_since = at;
        continue;
      }
      // A clock that went backwards counts as no time at all.
      const auto still = at >= *w.stable_since ? at - *w.stable_since : 0;
      if (still < kStableMs) continue;
      if (w.taken && *w.taken == *stamp) continue;
      items.push_back({s.id, s.path, *stamp});
    }
  }

  std::set<std::string> wake;
  for (const auto& item : items) {
    if (auto made = fs_->ensure_dir(snapshot_folder_); !made) {
      log::event(log::Level::warn, kEditLogTarget, "edit snapshots folder: " + made.error().message());
      break;
    }
    const auto key = id_text(item.id);
    const auto reading = snapshot_folder_ / (key + "-reading");
    if (!fs_->copy_file(item.path, reading)) {
      fs_->remove_file(reading);
      continue;
    }
    // A file still being written shows a new stamp: it is taken up again
    // once that one has stood still.
    if (const auto again = fs_->file_stamp(item.path); !again || *again != item.stamp) {
      fs_->remove_file(reading);
      continue;
    }
    const auto hash = session::blake3_file(reading);
    if (!hash) {
      fs_->remove_file(reading);
      continue;
    }
    std::lock_guard lock(mutex_);
    auto* s = book_.find(item.id);
    if (!s) {
      fs_->remove_file(reading);
      continue;
    }
    s->watch.taken = item.stamp;
    if (*hash == s->seen) {
      fs_->remove_file(reading);  // saved without a change of content
      continue;
    }
    const auto target = snapshot_folder_ / (key + "-" + std::to_string(s->version + 1));
    auto moved = fs_->move_no_replace(reading, target);
    if (!moved && moved.error() == std::errc::file_exists && !(s->pending && s->pending->snapshot == target)) {
      // Left over from a run that stopped before it saved the book.
      fs_->remove_file(target);
      moved = fs_->move_no_replace(reading, target);
    }
    if (!moved) {
      fs_->remove_file(reading);
      continue;
    }
    companion::record_new_version(*s, {*hash, target, item.stamp.size, item.stamp.mtime_ms}, now(), *fs_);
    log::event(log::Level::info, kEditLogTarget, "edit saved on the PC",
               {{"session", key}, {"bytes", item.stamp.size}});
    if (s->pending) wake.insert(s->peer_id);
    save_locked();
  }
  return {wake.begin(), wake.end()};
}

void EditManager::poll_and_wake() {
  for (const auto& peer : poll_once()) {
    if (!config_.link_for_peer) break;
    auto link = config_.link_for_peer(peer);
    if (!link) continue;
    try {
      std::thread([self = shared_from_this(), peer, link] {
        platform::set_current_thread_name("edit-resend");
        self->resend_pending_edits(peer, link);
      }).detach();
    } catch (const std::system_error&) {
      // Left for the next save or the phone's next list of sessions.
    }
  }
}

void spawn_edit_poller(const std::shared_ptr<EditManager>& manager) {
  std::weak_ptr<EditManager> weak = manager;
  try {
    std::thread([weak, wake = manager->poller_wake()] {
      platform::set_current_thread_name("edit-poller");
      for (;;) {
        {
          // With no file being edited there is nothing to look at: the
          // thread sleeps until a session begins or the manager ends.
          std::unique_lock lock(wake->mutex);
          wake->changed.wait(lock, [&] { return wake->watching || wake->gone; });
          if (wake->gone) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollPeriodMs));
        auto m = weak.lock();
        if (!m) return;
        m->poll_and_wake();
      }
    }).detach();
  } catch (const std::system_error&) {
    log::event(log::Level::error, kEditLogTarget, "edit poller not started");
  }
}

}  // namespace velkrin::host::edit
