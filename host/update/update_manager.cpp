/*
 * Receives update offers from phones, downloads the chosen installer in ranges over the phone's
 * session, verifies it and hands a checked copy to the launcher. fetch starts a detached thread,
 * and the replies that on_update_offer receives reach that thread through the channel in the
 * pending slot. session_ended closes that channel and falls back to another phone's offer. Where
 * locks nest, the order is offer, status, pending, channel. set_status and renotify take the offer
 * and status locks themselves, so they must be called with neither held.
 */
#include "host/update/update_manager.h"

#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "core/encoding/encoding.h"
#include "core/families/version_text.h"
#include "core/log/log.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/thread_name.h"

namespace velkrin::host {

namespace fam = velkrin::families;

namespace {

constexpr std::string_view kInstallerPrefix = "Velkrin-Setup-";

// Gives the name of the first field that breaks a rule, for the log, or nothing when the offer is
// well formed.
std::optional<std::string> malformed_field(const fam::UpdateOffer& o) {
  if (!fam::is_version_text(o.version)) return "version";
  // The name must be exactly what the version yields, because it later becomes a file name under
  // updates_dir_.
  if (o.name != std::string(kInstallerPrefix) + o.version + ".exe") return "name";
  if (o.size < 1 || o.size > kUpdateSizeMax) return "size";
  // These are raw bytes; in hexadecimal they make the 64 digits that partial_path writes and
  // remove_stale_installers looks for.
  if (o.sha256.size() != 32) return "sha256";
  if (o.minisig.empty() || o.minisig.size() > 4096) return "minisig";
  return std::nullopt;
}

std::string_view state_word(UpdateStatus::State s) {
  switch (s) {
    case UpdateStatus::State::none: return "none";
    case UpdateStatus::State::available: return "available";
    case UpdateStatus::State::downloading: return "downloading";
    case UpdateStatus::State::ready: return "ready";
    case UpdateStatus::State::failed: return "failed";
  }
  return "none";
}

UpdateStatus status_of(UpdateStatus::State s) {
  UpdateStatus out;
  out.state = s;
  return out;
}

}  // namespace

// The manager has to be owned by a shared_ptr, because fetch uses shared_from_this to keep it
// alive while a download thread runs.
std::shared_ptr<UpdateManager> UpdateManager::create(std::filesystem::path updates_dir, std::string public_key,
                                                     std::string current, HostEventSink notify,
                                                     UpdateLauncher launcher, Timing timing) {
  return std::shared_ptr<UpdateManager>(new UpdateManager(std::move(updates_dir), std::move(public_key),
                                                          std::move(current), std::move(notify), std::move(launcher),
                                                          timing));
}

UpdateManager::UpdateManager(std::filesystem::path updates_dir, std::string public_key, std::string current,
                             HostEventSink notify, UpdateLauncher launcher, Timing timing)
    : updates_dir_(std::move(updates_dir)),
      public_key_(std::move(public_key)),
      notify_(std::move(notify)),
      launcher_(std::move(launcher)),
      timing_(timing),
      current_(std::move(current)) {}

std::string UpdateManager::current_version() const {
  std::lock_guard lock(current_mutex_);
  return current_;
}

// The name comes from the content hash, so another attempt at the same installer, even from
// another phone, resumes the same file, and different content gets a file of its own.
std::filesystem::path UpdateManager::partial_path(const PhoneUpdateOffer& offer) const {
  return updates_dir_ / (encoding::hex_encode(offer.sha256) + ".part");
}

// Takes no offer or status lock itself; status_view holds both around the call, so that the offer
// and the state in one event belong together.
events::Update UpdateManager::view_of(const std::optional<PhoneUpdateOffer>& offer, const UpdateStatus& status) const {
  events::Update u;
  u.state = std::string(state_word(status.state));
  if (offer) {
    u.version = offer->version;
    u.size = offer->size;
    u.peer_id = offer->peer_id;
    u.peer = offer->peer;
  }
  if (status.state == UpdateStatus::State::downloading) u.received = status.received;
  // A ready file counts as fully received, even when it was found on disk and nothing was
  // downloaded.
  if (status.state == UpdateStatus::State::ready) u.received = offer ? offer->size : 0;
  if (status.state == UpdateStatus::State::failed) u.reason = status.reason;
  u.current = current_version();
  return u;
}

events::Update UpdateManager::status_view() const {
  std::lock_guard offer_lock(offer_mutex_);
  std::lock_guard status_lock(status_mutex_);
  return view_of(offer_, status_);
}

// lost_session names the session whose loss made a download fail, and 0 means none. It is stored
// in the same locked step as the status, so session_ended can't see one without the other.
void UpdateManager::set_status(UpdateStatus status, std::uint64_t lost_session) {
  {
    std::lock_guard lock(status_mutex_);
    status_ = std::move(status);
    lost_session_ = lost_session;
  }
  // Runs after the lock is released, since building the event locks status_mutex_ again.
  renotify();
}

void UpdateManager::renotify() {
  // The event shows the state at this moment, not the one that caused the call, so two quick
  // changes may both report the later one.
  if (notify_ && *notify_) (*notify_)(HostEvent(status_view()));
}

void UpdateManager::on_update_offer(const std::string& peer_id, const std::string& peer, std::uint64_t session,
                                    UpdateRequestSender request, fam::UpdateMsg msg) {
  if (auto* data = std::get_if<fam::UpdateData>(&msg)) {
    std::lock_guard lock(pending_mutex_);
    // The phone and the request id must both match the request now running; a late reply to an
    // earlier one is dropped.
    if (pending_ && pending_->peer_id == peer_id && pending_->req_id == data->req_id) {
      // pending_mutex_ is still held here, so the download can't switch to a new request id
      // between the match and the push.
      std::lock_guard c(pending_->channel->mutex);
      pending_->channel->replies.emplace_back(std::move(*data));
      pending_->channel->cv.notify_all();
    }
    return;
  }
  if (auto* result = std::get_if<fam::UpdateResult>(&msg)) {
    std::lock_guard lock(pending_mutex_);
    if (pending_ && pending_->peer_id == peer_id && pending_->req_id == result->req_id) {
      std::lock_guard c(pending_->channel->mutex);
      pending_->channel->replies.emplace_back(*result);
      pending_->channel->cv.notify_all();
    }
    return;
  }
  auto* o = std::get_if<fam::UpdateOffer>(&msg);
  if (!o) return;  // a request from the phone means nothing here
  if (auto field = malformed_field(*o)) {
    log::info("update offer ignored: malformed", {{"peer", peer_id}, {"field", *field}});
    return;
  }
  const std::string current = current_version();
  // A result of 1 is taken as newer, so an offer of the running version is ignored as well as an
  // older one.
  if (fam::compare_versions(o->version, current) != 1) {
    log::info("update offer ignored: not newer", {{"peer", peer_id}, {"version", o->version}, {"current", current}});
    return;
  }
  PhoneUpdateOffer offer{peer_id, peer,    o->version, o->name, o->sha256, o->minisig,
                         o->size, o->v,    session,    std::move(request)};
  bool is_new = false;
  bool repeat = false;
  UpdateStatus::State state;
  {
    std::lock_guard offer_lock(offer_mutex_);
    // Recorded for this phone even if another offer stays the chosen one, so that session_ended
    // has something to fall back on.
    offers_[peer_id] = offer;
    std::lock_guard status_lock(status_mutex_);
    state = status_.state;
    if (!offer_) {
      is_new = true;
    } else if (offer_->version == offer.version && offer_->sha256 == offer.sha256) {
      // The same installer again, perhaps after a reconnect: offer_ is still replaced below, so
      // that it carries the current session and sender.
      repeat = true;
    } else if (state == UpdateStatus::State::downloading || state == UpdateStatus::State::ready ||
               fam::compare_versions(offer.version, offer_->version) == 255) {
      return;
    } else {
      is_new = true;
    }
    offer_ = offer;
  }
  log::info("update offered by iPhone", {{"peer", peer_id}, {"version", offer.version}, {"size", offer.size}});
  // A repeat revives an offer whose state was none or failed, but leaves an available, downloading
  // or ready state alone and only reports the phone again.
  if (is_new || (repeat && (state == UpdateStatus::State::none || state == UpdateStatus::State::failed))) {
    set_status(status_of(UpdateStatus::State::available));
  } else {
    renotify();
  }
}

void UpdateManager::session_ended(const std::string& peer_id, std::uint64_t session) {
  std::optional<UpdateStatus> next;
  bool offer_moved = false;
  {
    std::lock_guard offer_lock(offer_mutex_);
    // A download over this session ends with "failed" ("connection") by its
    // own thread, which may get there before the offer is dropped below: the
    // state is then left to it rather than decided by which thread came first.
    bool download_ends = false;
    {
      std::lock_guard lock(pending_mutex_);
      if (pending_ && pending_->peer_id == peer_id && pending_->session == session) {
        std::lock_guard c(pending_->channel->mutex);
        pending_->channel->closed = true;
        pending_->channel->cv.notify_all();
        download_ends = true;
      }
    }
    // The session is compared as well as the phone, so the late end of an old session doesn't
    // remove an offer made on a newer one.
    if (auto it = offers_.find(peer_id); it != offers_.end() && it->second.session == session) offers_.erase(it);
    if (!offer_ || offer_->peer_id != peer_id || offer_->session != session) return;
    std::lock_guard status_lock(status_mutex_);
    // A ready file no longer needs the phone. The offer stays too, because install checks the file
    // against it.
    if (status_.state == UpdateStatus::State::ready) return;
    std::optional<PhoneUpdateOffer> newest;
    for (const auto& [id, o] : offers_) {
      // Picks the highest version still on offer; among equal versions the first one met stays.
      if (!newest || fam::compare_versions(o.version, newest->version) == 1) newest = o;
    }
    offer_ = std::move(newest);
    // A download over this session that already ended, its request finding
    // the session closed, is the same end seen in the other order.
    const bool lost_here = status_.state == UpdateStatus::State::failed && lost_session_ == session;
    if (lost_here) lost_session_ = 0;
    if (lost_here) {
      offer_moved = true;  // the state stays; the page learns of the offer
    } else if (status_.state != UpdateStatus::State::downloading && !download_ends) {
      next = status_of(offer_ ? UpdateStatus::State::available : UpdateStatus::State::none);
    }
  }
  // Published only now, because set_status takes the locks that the block above held.
  if (next) set_status(*next);
  if (offer_moved) renotify();
}

// False means that there is no offer, that it changed during the check, or that a download is
// already running. True means that the file is ready or an attempt was made; if the thread can't
// start, that shows as a failed status, not as false.
bool UpdateManager::fetch() {
  std::optional<PhoneUpdateOffer> offer;
  {
    std::lock_guard lock(offer_mutex_);
    offer = offer_;
  }
  if (!offer) return false;
  {
    std::lock_guard lock(status_mutex_);
    if (status_.state == UpdateStatus::State::downloading) return false;
  }
  const auto target = updates_dir_ / offer->name;
  auto& files = platform::real_file_system();
  if (auto info = files.info(target, platform::Links::no_follow); info && info->kind == platform::EntryKind::file) {
    // verify_update_file returns the failure, so an empty result means the file passed and needs
    // no download.
    if (!verify_update_file(target, offer->check(), public_key_)) {
      UpdateStatus ready = status_of(UpdateStatus::State::ready);
      ready.path = target;
      set_status(ready);
      return true;
    }
  }
  // The offer may have gone with its session while the file was checked; the
  // download's channel is set up under the same locks as the session's end
  // looks at it.
  auto channel = std::make_shared<Channel>();
  {
    std::lock_guard offer_lock(offer_mutex_);
    if (!offer_ || offer_->session != offer->session || offer_->sha256 != offer->sha256) return false;
    std::lock_guard status_lock(status_mutex_);
    // Asked again because two calls can both pass the first test while they check the file; the
    // one that gets here first takes the slot.
    if (status_.state == UpdateStatus::State::downloading) return false;
    // Set directly rather than through set_status, which would lock these mutexes again; renotify
    // follows once they are released.
    status_ = status_of(UpdateStatus::State::downloading);
    lost_session_ = 0;
    std::lock_guard pending_lock(pending_mutex_);
    pending_ = Pending{channel, offer->peer_id, offer->session, 0};
  }
  renotify();
  try {
    // The thread is detached and nobody joins it, so self is what keeps the manager alive until
    // the download ends.
    std::thread([self = shared_from_this(), offer = std::move(*offer), channel] {
      platform::set_current_thread_name("update-download");
      self->download(offer, channel);
    }).detach();
  } catch (const std::system_error&) {
    {
      std::lock_guard lock(pending_mutex_);
      // No thread exists to clear the slot in this case, so it is cleared here.
      pending_.reset();
    }
    UpdateStatus failed = status_of(UpdateStatus::State::failed);
    failed.reason = "disk";
    set_status(failed);
  }
  return true;
}

// Returns the path of the verified installer or a one-word reason. A lost connection or a timeout
// leaves the partial file for the next attempt to continue; a wrong answer from the phone or a
// failed verification deletes it.
std::expected<std::filesystem::path, std::string> UpdateManager::download_body(const PhoneUpdateOffer& offer,
                                                                               Channel& channel) {
  using Failed = std::unexpected<std::string>;
  auto& files = platform::real_file_system();
  if (!files.create_folders(updates_dir_)) return Failed("disk");
  const auto partial = partial_path(offer);
  auto file = files.open(partial, {.access = platform::Access::read_write,
                                   .creation = platform::Creation::open_or_create,
                                   .follow_links = false,
                                   .owner_only = true});
  if (!file) return Failed("disk");
  auto info = file->info();
  if (!info || info->kind != platform::EntryKind::file) return Failed("disk");
  // Work resumes at the end of what is already there: with 400 of 1000 bytes on disk, the first
  // request starts at offset 400. A file that is already complete skips the loop and goes straight
  // to verification.
  std::uint64_t received = info->size;
  // A file longer than the offer can't be the start of it, so it is emptied and begun again.
  if (received > offer.size) {
    if (!file->set_length(0)) return Failed("disk");
    received = 0;
  }
  if (!file->seek(received)) return Failed("disk");
  auto last_report = std::chrono::steady_clock::now();
  auto drop_partial = [&](std::string why) -> Failed {
    (void)file->close();
    (void)files.remove_file(partial);
    return Failed(std::move(why));
  };

  while (received < offer.size) {
    const std::uint64_t req_id = next_req_id_.fetch_add(1);
    {
      std::lock_guard lock(pending_mutex_);
      // The slot surely exists: fetch fills it before the thread starts, and only download clears
      // it, after this method returns.
      pending_->req_id = req_id;
      std::lock_guard c(channel.mutex);
      // The session may have ended between two requests, when nothing was waiting on the channel.
      if (channel.closed) return Failed("connection");
      channel.replies.clear();  // what is left of an earlier request
    }
    const std::uint64_t len = std::min<std::uint64_t>(offer.size - received, fam::kUpdateRangeMax);
    const std::uint64_t end = received + len;
    // Called with no lock held, so a reply can be delivered even before the call returns.
    if (!offer.request || !offer.request(fam::UpdateGet{req_id, offer.version, received, len})) {
      return Failed("connection");
    }
    bool again = false;
    while (received < end && !again) {
      Reply reply;
      {
        // Replies that came before the session's end are still used.
        std::unique_lock lock(channel.mutex);
        // The timeout applies to each reply, not to the whole range, so a slow phone that keeps
        // sending doesn't run into it.
        if (!channel.cv.wait_for(lock, timing_.reply_timeout,
                                 [&] { return !channel.replies.empty() || channel.closed; })) {
          return Failed("timeout");
        }
        if (channel.replies.empty()) return Failed("connection");
        reply = std::move(channel.replies.front());
        channel.replies.pop_front();
      }
      if (auto* result = std::get_if<fam::UpdateResult>(&reply)) {
        // Busy is the one result that leads to another try; any other ends the download and
        // deletes the partial file.
        if (result->code != fam::UpdateCode::Busy) return drop_partial("phone");
        std::this_thread::sleep_for(timing_.busy_wait);
        // Leaves the inner loop, and the outer one asks again from received under a new request
        // id, so pieces already written are kept.
        again = true;
        continue;
      }
      const auto& data = std::get<fam::UpdateData>(reply);
      // Pieces must arrive in order, without gaps, and stay inside the range. With received at 300
      // and end at 500, only offset 300 with 1 to 200 bytes passes. An empty piece is refused
      // because it would bring no progress.
      if (data.offset != received || data.data.empty() || data.data.size() > end - received) {
        return drop_partial("phone");
      }
      if (!file->write_all(data.data)) return Failed("disk");
      received += data.data.size();
      const auto now = std::chrono::steady_clock::now();
      // Reports are spaced out by progress_every, but the last byte is always reported.
      if (received == offer.size || now - last_report >= timing_.progress_every) {
        UpdateStatus progress = status_of(UpdateStatus::State::downloading);
        progress.received = received;
        set_status(progress);
        last_report = now;
      }
    }
  }
  // Closed before the file is read back by path and renamed; a failed close may mean lost writes,
  // so the partial file isn't kept.
  if (!file->close()) return drop_partial("disk");
  // Checks the finished file, so bytes left by an earlier attempt are covered as well as the new
  // ones.
  if (auto failure = verify_update_file(partial, offer.check(), public_key_)) {
    (void)files.remove_file(partial);
    return Failed(std::string(update_failure_reason(*failure)));
  }
  const auto target = updates_dir_ / offer.name;
  (void)files.remove_file(target);
  // The installer gets its final name only after passing the check, and the partial file's name
  // disappears with the same step.
  if (!files.rename_replace(partial, target)) return Failed("disk");
  log::info("update downloaded and verified", {{"version", offer.version}});
  return target;
}

void UpdateManager::download(const PhoneUpdateOffer& offer, const std::shared_ptr<Channel>& channel) {
  const auto outcome = download_body(offer, *channel);
  // The slot is free before the end is published: a fetch that the new state
  // lets in sets up its own slot, which this download must not clear.
  {
    std::lock_guard lock(pending_mutex_);
    pending_.reset();
  }
  if (outcome) {
    UpdateStatus ready = status_of(UpdateStatus::State::ready);
    ready.path = *outcome;
    set_status(ready);
    return;
  }
  log::warn("update download failed", {{"version", offer.version}, {"reason", outcome.error()}});
  UpdateStatus failed = status_of(UpdateStatus::State::failed);
  failed.reason = outcome.error();
  // Only a lost connection records the session, so that session_ended, arriving later, keeps this
  // failure on show instead of replacing it with available or none.
  set_status(failed, failed.reason == "connection" ? offer.session : 0);
}

// Deletes installers and partial files that don't belong to the current offer, and all checked
// copies. Files whose names don't fit these patterns are left alone.
void UpdateManager::remove_stale_installers() {
  // The files of the offer being fetched stay; none at start-up.
  std::optional<std::string> keep_prefix;
  std::optional<std::filesystem::path> keep_partial;
  {
    std::lock_guard offer_lock(offer_mutex_);
    std::lock_guard status_lock(status_mutex_);
    // In the none state nothing is protected, even if an offer is held.
    if (offer_ && status_.state != UpdateStatus::State::none) {
      keep_prefix = offer_->name;
      keep_partial = partial_path(*offer_);
    }
  }
  auto& files = platform::real_file_system();
  const auto remove_matching = [&files](const std::filesystem::path& folder, auto&& stale) {
    std::error_code ec;
    std::vector<std::filesystem::path> doomed;
    // Paths are collected first and deleted afterwards, so the folder doesn't change under the
    // iterator. A missing folder sets ec and yields no entries.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (stale(platform::path_utf8(it->path().filename()))) doomed.push_back(it->path());
    }
    for (const auto& path : doomed) (void)files.remove_file(path);
  };
  remove_matching(updates_dir_, [&](const std::string& name) {
    const bool installer = name.size() >= kInstallerPrefix.size() && name.starts_with(kInstallerPrefix) &&
                           (name.ends_with(".exe") || name.ends_with(".exe.part"));
    // Comparing by prefix keeps both the installer and the same name with .part added.
    if (installer) return !(keep_prefix && name.starts_with(*keep_prefix));
    // A download's partial file: 64 hexadecimal digits and ".part".
    constexpr std::size_t kDigits = 64;
    // The length must be 64 + 5 = 69, and the first character that isn't a lowercase hexadecimal
    // digit must be at index 64, which is the dot.
    const bool partial = name.size() == kDigits + 5 && name.ends_with(".part") &&
                         name.find_first_not_of("0123456789abcdef") == kDigits;
    return partial && !(keep_partial && name == platform::path_utf8(keep_partial->filename()));
  });
  // A checked copy is started from its folder and not needed after.
  remove_matching(updates_dir_ / "verified", [](const std::string& name) {
    return name.starts_with("update-") && name.ends_with(".exe");
  });
}

// Fails with "not_ready", "gone", "launch" or the word for a failed check. A failed check also
// sets the failed status, while the other three leave the status as it was.
std::expected<void, std::string> UpdateManager::install() {
  std::filesystem::path path;
  {
    std::lock_guard lock(status_mutex_);
    if (status_.state != UpdateStatus::State::ready) return std::unexpected(std::string("not_ready"));
    path = status_.path;
  }
  std::optional<PhoneUpdateOffer> offer;
  {
    std::lock_guard lock(offer_mutex_);
    offer = offer_;
  }
  if (!offer) return std::unexpected(std::string("gone"));
  // The copy that starts is the copy that was checked: read once into a
  // private file, checked there, and started from the handle still held.
  auto& files = platform::real_file_system();
  (void)files.create_folders(updates_dir_ / "verified");
  // Uses the offer's size, hash and signature again, since the file may have changed on disk since
  // it became ready.
  auto verified = copy_and_verify_update(path, updates_dir_ / "verified", offer->check(), public_key_);
  if (!verified) {
    const std::string word(update_failure_reason(verified.error()));
    (void)files.remove_file(path);
    UpdateStatus failed = status_of(UpdateStatus::State::failed);
    failed.reason = word;
    set_status(failed);
    return std::unexpected(word);
  }
  // The writable handle goes; a read-only one that keeps writers out holds
  // the copy from here to the start, and what it reads is checked once more.
  (void)verified->file.close();
  auto held = files.open(verified->path, {.access = platform::Access::read,
                                          .creation = platform::Creation::open_existing,
                                          .follow_links = false,
                                          .keep_writers_out = true});
  // Starts as a failure, so that an open, info or read that fails counts as one; only a passed
  // content check clears it.
  std::optional<UpdateVerifyFailure> recheck = UpdateVerifyFailure::disk;
  if (held) {
    Bytes content;
    // The size is compared before the buffer is allocated, so memory use is bounded by the offer's
    // size and not by what is on disk.
    if (auto info = held->info(); info && info->kind == platform::EntryKind::file && info->size == offer->size) {
      content.resize(static_cast<std::size_t>(info->size));
      if (held->read_exact(content)) recheck = verify_update_content(content, offer->check(), public_key_);
    } else if (info) {
      recheck = UpdateVerifyFailure::size;
    }
  }
  if (recheck) {
    const std::string word(update_failure_reason(*recheck));
    if (held) (void)held->close();
    (void)files.remove_file(verified->path);
    UpdateStatus failed = status_of(UpdateStatus::State::failed);
    failed.reason = word;
    set_status(failed);
    return std::unexpected(word);
  }
  log::info("starting the update from the iPhone");
  const std::vector<std::string> args = {"/S", "/UPDATE", "/R"};
  // The handle stays open during the launcher call and is closed only after it returns, so writers
  // are kept out until then.
  auto started = launcher_ ? launcher_(*held, verified->path, args)
                           : std::expected<void, std::string>(std::unexpected(std::string("no launcher")));
  (void)held->close();
  if (!started) {
    log::warn("installer did not start: " + started.error());
    (void)files.remove_file(verified->path);
    // The status stays ready and the downloaded installer remains, so install can be called again;
    // only the checked copy is removed.
    return std::unexpected(std::string("launch"));
  }
  return {};
}

}  // namespace velkrin::host
