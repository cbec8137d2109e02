/*
 * Runs photo backups for paired phones. Start, batch and done messages queue for one worker
 * thread, which opens a run for the device, answers which items to send and reports the totals.
 * The files come in through place, on its caller's thread, and are matched by file id to what
 * on_batch asked for. Where locks nest, the runs lock is taken first, then the one for expected
 * files or for savers. A run's manifest lives in memory; copies of it go to the folder's saver,
 * which writes the marker, and waiting for that write happens with the runs lock released.
 */
#include "host/backup/backup_service.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

#include "companion/files/names.h"
#include "companion/files/set_aside.h"
#include "core/encoding/encoding.h"
#include "core/families/backup_done_reply.h"
#include "core/families/backup_file_id.h"
#include "core/fs/atomic_file.h"
#include "core/identity/clock.h"
#include "core/log/log.h"
#include "core/wire/inbox_name.h"
#include "host/backup/backup_placement.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/placed_files.h"
#include "platform/thread_name.h"

namespace velkrin::host::backup {

namespace fam = velkrin::families;

namespace {

// Another phone of the same name gets "<name> (2)", "<name> (3)" ... up to this.
constexpr unsigned kPhoneFolderTries = 100;
constexpr unsigned kBadMarkerTries = 1000;

std::string display(const std::filesystem::path& p) { return platform::path_utf8(p); }

// A kind without a word is recorded as "other", so a manifest entry has a kind text in either
// case.
std::string kind_text(fam::BackupItemKind kind) {
  const auto word = fam::word_of(kind);
  return word.empty() ? std::string("other") : std::string(word);
}

// Stops at the largest value instead of wrapping. A huge item size plus the reserve would
// otherwise come out small and pass the space check in on_batch.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// "/"-separated relative path onto folder, one component at a time.
std::filesystem::path under(std::filesystem::path folder, std::string_view relative) {
  std::size_t start = 0;
  for (;;) {
    const auto slash = relative.find('/', start);
    const auto end = slash == std::string_view::npos ? relative.size() : slash;
    if (end > start) folder /= platform::path_from_utf8(relative.substr(start, end - start));
    if (slash == std::string_view::npos) return folder;
    start = slash + 1;
  }
}

// The phone folder as a full path: with no Pictures folder known the
// default root is relative, and a relative folder would be created and shown
// wherever the working folder happens to be.
std::filesystem::path phone_folder(const companion::BackupSettings& settings, const std::filesystem::path& pictures,
                                   std::string_view phone_name) {
  auto folder = companion::default_backup_folder(settings.folder, pictures, phone_name);
  if (folder.is_absolute()) return folder;
  std::error_code ec;
  auto full = std::filesystem::absolute(folder, ec);
  // If the full path cannot be worked out, the relative one is used as it is.
  return ec ? folder : full;
}

// The item no longer waits: a later batch may ask for it again, and the
// room kept for it is the run's again. Run-table lock held.
void release_pending(BackupRun& run, const ExpectedBackupFile& entry) {
  // Room is given back only if the item was still pending, so two failures of one item do not
  // return its size twice.
  if (run.pending.erase(entry.item_id) != 0 && run.free_known) run.free = saturating_add(run.free, entry.size);
}

bool is_file(const std::filesystem::path& p) {
  auto info = platform::real_file_system().info(p, platform::Links::follow);
  return info && info->kind == platform::EntryKind::file;
}

// broken means that the marker was read but did not parse; on_start then sets it aside and
// rebuilds the history.
enum class MarkerRead { missing, broken, ok };

struct LoadedMarker {
  MarkerRead state = MarkerRead::missing;
  companion::Manifest manifest;
};

LoadedMarker read_marker(const std::filesystem::path& folder) {
  LoadedMarker out;
  auto bytes = fs::read_file(folder / companion::kManifestFile);
  if (!bytes) return out;
  auto parsed = companion::manifest_from_json(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!parsed) {
    out.state = MarkerRead::broken;
    return out;
  }
  out.state = MarkerRead::ok;
  out.manifest = std::move(*parsed);
  return out;
}

// Sets a broken marker aside under a name nothing has yet, so an earlier
// broken one is kept too.
void set_marker_aside(const std::filesystem::path& folder) {
  const auto marker = folder / companion::kManifestFile;
  auto moved = companion::set_aside(marker, [&](unsigned n) { return companion::bad_sibling(marker, n); }, kBadMarkerTries);
  if (!moved) log::warn("backup marker not set aside", {{"error", moved.error().message()}});
}

}  // namespace

// The folder asked about may not exist yet, so the search climbs to the nearest parent that does:
// for "D:/Backup/Phone" with neither folder made, the answer is that of "D:/".
std::optional<std::uint64_t> free_disk_space(const std::filesystem::path& path) {
  auto& files = platform::real_file_system();
  std::filesystem::path at = path;
  for (;;) {
    auto info = files.info(at, platform::Links::follow);
    if (info && info->kind == platform::EntryKind::folder) return platform::free_bytes_for_user(at);
    // A root is its own parent, and a relative path runs out of parts; both end the climb with no
    // answer.
    if (!at.has_relative_path() || at.parent_path() == at) return std::nullopt;
    at = at.parent_path();
  }
}

std::filesystem::path backup_folder_path(const companion::BackupSettings& settings,
                                         const std::filesystem::path& pictures) {
  // The name "x" is a placeholder: its folder is built like a phone's, and the parent is the
  // folder that holds them.
  return phone_folder(settings, pictures, "x").parent_path();
}

// Empty hooks get working defaults here, so later code calls them without a check. events is the
// exception and is tested in emit.
BackupService::BackupService(BackupEnv env) : env_(std::move(env)) {
  if (!env_.free_space) env_.free_space = free_disk_space;
  if (!env_.now_ms) env_.now_ms = identity::unix_now_ms;
  if (!env_.settings) env_.settings = [] { return companion::BackupSettings{}; };
  if (!env_.pictures) env_.pictures = [] { return std::filesystem::path(); };
}

// With no thread running, post refuses its messages; work is done here by calling handle directly.
std::shared_ptr<BackupService> BackupService::without_worker(BackupEnv env) {
  return std::shared_ptr<BackupService>(new BackupService(std::move(env)));
}

std::shared_ptr<BackupService> BackupService::start(BackupEnv env) {
  auto service = without_worker(std::move(env));
  try {
    // The thread shares the queue but holds the service weakly. A strong reference would keep the
    // service alive for as long as the thread waits.
    service->worker_ = std::thread([queue = service->queue_, weak = std::weak_ptr(service)] {
      platform::set_current_thread_name("backup");
      worker_loop(queue, weak);
    });
  } catch (const std::system_error& e) {
    // The program goes on without photo backup: its requests are refused.
    log::warn("backup worker not started", {{"error", e.what()}});
    // With the queue closed, post returns false and the caller learns that nothing will answer.
    service->close_queue();
  }
  return service;
}

BackupService::~BackupService() {
  close_queue();
  if (worker_.joinable()) {
    // The worker holds a strong reference while a job runs and may be the last to let go. The
    // destructor then runs on the worker itself, where a join would wait for its own end;
    // detached, the loop goes on with just the queue it shares.
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();
    } else {
      worker_.join();
    }
  }
  // The savers, released after this, write what the runs handed them.
  end_runs();
}

void BackupService::close_queue() {
  {
    std::lock_guard lock(queue_->mutex);
    // Set under the queue's mutex, so a worker between testing its condition and falling asleep
    // cannot miss the wake-up.
    queue_->closed = true;
  }
  queue_->cv.notify_all();
}

// Returns once the job in hand is finished. Jobs still queued are dropped, and open runs stay
// until their session ends or the service is destroyed.
void BackupService::close() {
  close_queue();
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

bool BackupService::post(std::string device_id, std::uint64_t session_rank, ReplySender reply, fam::BackupMsg msg) {
  {
    std::lock_guard lock(queue_->mutex);
    // False tells the caller that the message was not taken and no reply will follow.
    if (queue_->closed || !worker_.joinable()) return false;
    queue_->jobs.push_back(Job{std::move(device_id), session_rank, std::move(reply), std::move(msg)});
  }
  queue_->cv.notify_one();
  return true;
}

void BackupService::worker_loop(const std::shared_ptr<Queue>& queue, const std::weak_ptr<BackupService>& service) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(queue->mutex);
      queue->cv.wait(lock, [&] { return queue->closed || !queue->jobs.empty(); });
      // Tested before the jobs, so closing drops what still waits instead of working through it.
      if (queue->closed) return;
      job = std::move(queue->jobs.front());
      queue->jobs.pop_front();
    }
    // Held only while the job runs; when it is the last owner, the service
    // ends here and the next wait finds the queue closed.
    if (auto self = service.lock()) {
      self->handle(job.device_id, job.reply, job.msg, job.session_rank);
    } else {
      return;
    }
  }
}

void BackupService::emit(HostEvent event) const {
  if (env_.events && *env_.events) (*env_.events)(std::move(event));
}

// An empty sender means that nobody wants the answer. A reply that fails to go out is logged, and
// what the job has already changed stays as it is.
void BackupService::send(const ReplySender& reply, const wire::Frame& frame) const {
  if (!reply) return;
  if (auto sent = reply(frame); !sent) log::warn("backup reply not sent: " + sent.error().display());
}

void BackupService::handle(const std::string& device_id, const ReplySender& reply, const fam::BackupMsg& msg,
                           std::uint64_t session_rank) {
  if (const auto* start = std::get_if<fam::BackupStart>(&msg)) {
    on_start(device_id, reply, *start, session_rank);
  } else if (const auto* batch = std::get_if<fam::BackupBatch>(&msg)) {
    on_batch(device_id, reply, *batch);
  } else if (const auto* done = std::get_if<fam::BackupDone>(&msg)) {
    on_done(device_id, reply, *done);
  }
}

// Savers are kept by folder, not by device, so writes of one marker go through one saver. The
// lookup and the creation share a lock, so two threads asking at once get the same one.
std::shared_ptr<LatestSaver> BackupService::saver_for(const std::filesystem::path& folder) {
  std::lock_guard lock(savers_mutex_);
  auto& saver = savers_[folder];
  if (!saver) saver = std::make_shared<LatestSaver>(LatestSaver::Options{
      "backup-marker", [folder](const std::string& error, std::uint64_t in_a_row) {
        // The run keeps its manifest in memory; the next write carries it.
        log::warn("backup marker not written", {{"folder", display(folder)}, {"error", error}, {"in_a_row", in_a_row}});
      }});
  return saver;
}

// Call with the run held steady, which here means under the runs lock. The manifest is copied at
// once and written later on the saver, so the run may change or end before the write happens.
void BackupService::save_marker(const BackupRun& run) {
  auto copy = std::make_shared<const companion::Manifest>(run.manifest);
  saver_for(run.folder)->submit([copy = std::move(copy), folder = run.folder]() -> std::expected<void, std::string> {
    auto saved = companion::save_manifest(*copy, folder);
    if (!saved) return std::unexpected(saved.error().message());
    return {};
  });
}

// Waits up to kMarkerFlush for the folder's pending write; a folder without a saver has nothing to
// wait for. The saver is copied out first, so the wait does not hold up other folders.
void BackupService::flush_marker(const std::filesystem::path& folder) {
  std::shared_ptr<LatestSaver> saver;
  {
    std::lock_guard lock(savers_mutex_);
    if (auto it = savers_.find(folder); it != savers_.end()) saver = it->second;
  }
  if (saver && !saver->flush(kMarkerFlush)) log::warn("backup marker not written at the end of a run", {{"folder", display(folder)}});
}

// Call without the runs lock, which is taken here. It waits for the last write of an ended run and
// then drops the folder's saver, unless another run still uses that folder.
void BackupService::flush_ended(const std::filesystem::path& folder) {
  flush_marker(folder);
  std::shared_ptr<LatestSaver> idle;
  {
    std::lock_guard runs_lock(runs_mutex_);
    for (const auto& [id, run] : runs_) {
      if (run.folder == folder) return;
    }
    // Both locks are held: markers are handed over under the runs lock, so no saver can be fetched
    // between the check above and its removal here.
    std::lock_guard lock(savers_mutex_);
    if (auto node = savers_.extract(folder)) idle = std::move(node.mapped());
  }
  // Its end, outside the locks, writes a marker handed over since the flush.
  idle.reset();
}

void BackupService::end_runs() {
  std::vector<std::filesystem::path> folders;
  {
    std::lock_guard runs_lock(runs_mutex_);
    while (!runs_.empty()) {
      // A copy, because end_run_locked removes the row whose key this is.
      const std::string device_id = runs_.begin()->first;
      if (auto folder = end_run_locked(device_id)) folders.push_back(std::move(*folder));
    }
  }
  // Waiting for the disk comes after the lock is released, once the table is empty.
  for (const auto& folder : folders) flush_ended(folder);
}

// Hands over the markers that have changes and returns without waiting for the disk; flush_markers
// does the waiting.
void BackupService::save_runs() {
  std::lock_guard runs_lock(runs_mutex_);
  for (auto& [id, run] : runs_) {
    if (run.unsaved == 0) continue;
    save_marker(run);
    run.unsaved = 0;
  }
}

bool BackupService::flush_markers(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<LatestSaver>> savers;
  {
    std::lock_guard lock(savers_mutex_);
    for (const auto& [folder, saver] : savers_) savers.push_back(saver);
  }
  bool all = true;
  // flush stands before && so that a failure does not skip the savers after it. The limit holds
  // for one saver at a time: three folders at two seconds can take six.
  for (const auto& saver : savers) all = saver->flush(limit) && all;
  return all;
}

// Sums the savers held at the moment. One dropped by flush_ended takes its counts with it, so the
// totals can fall.
LatestSaver::Counts BackupService::marker_counts() const {
  LatestSaver::Counts total;
  std::lock_guard lock(savers_mutex_);
  for (const auto& [folder, saver] : savers_) {
    const auto c = saver->counts();
    total.submitted += c.submitted;
    total.written += c.written;
    total.failed += c.failed;
    total.replaced += c.replaced;
  }
  return total;
}

// Checks come first, in the order setting, folder, write test, free space. Only after they pass is
// the device's earlier run ended, so a refused start leaves that run as it was.
void BackupService::on_start(const std::string& device_id, const ReplySender& reply, const fam::BackupStart& start,
                             std::uint64_t session_rank) {
  const auto settings = env_.settings();
  // A refusal goes to the phone as a reply and to the program as an event, with the same reason.
  auto refuse = [&](std::string_view reason, std::optional<std::filesystem::path> folder) {
    fam::BackupStartReply r;
    r.run_id = start.run_id;
    r.ok = false;
    r.reason = std::string(reason);
    if (folder) r.folder = display(*folder);
    send(reply, fam::encode_backup_event(r));
    emit(events::BackupRefused{device_id, start.phone_name, std::string(reason)});
  };
  if (!settings.enabled) return refuse("off", std::nullopt);

  const auto first = phone_folder(settings, env_.pictures(), start.phone_name);
  auto& files = platform::real_file_system();

  // Two phones of one name must not share a folder and a marker: a folder
  // whose marker or open run belongs to another phone is passed over. A
  // folder belongs to the paired device whose id its marker holds; the id
  // the phone gives in its start is its own word and proves nothing.
  std::filesystem::path folder = first;
  LoadedMarker marker;
  bool found = false;
  // The first try is the bare name, the second adds " (2)". If "Phone" belongs to another device
  // and "Phone (2)" has no marker and no run, the second is taken.
  for (unsigned n = 1; n <= kPhoneFolderTries && !found; ++n) {
    folder = first;
    if (n > 1) folder += platform::path_from_utf8(" (" + std::to_string(n) + ")");
    marker = read_marker(folder);
    // A folder whose marker is missing, broken or without an id does not count as another phone's.
    bool taken = marker.state == MarkerRead::ok && !marker.manifest.phone_id.empty() &&
                 marker.manifest.phone_id != device_id;
    if (!taken) {
      std::lock_guard lock(runs_mutex_);
      // A start writes no marker, so a new run's claim on its folder may exist in this table
      // alone.
      for (const auto& [id, run] : runs_) {
        if (id != device_id && run.folder == folder) taken = true;
      }
    }
    found = !taken;
  }
  if (!found) return refuse("no_folder", first);

  if (auto made = files.create_folders(folder); !made) return refuse("no_folder", folder);
  {
    // Creating a file is the real test of whether the folder can be written to. A leftover from an
    // earlier test is truncated and does not make this one fail, and a link of that name is not
    // followed.
    const auto probe = folder / platform::path_from_utf8(kWriteTestFile);
    auto written = files.open(probe, {.access = platform::Access::write,
                                      .creation = platform::Creation::create_or_truncate,
                                      .follow_links = false});
    if (!written) return refuse("no_folder", folder);
    const bool closed = written->close().has_value();
    (void)files.remove_file(probe);
    if (!closed) return refuse("no_folder", folder);
  }
  const auto free = env_.free_space(folder);
  // Unknown free space is no reason to refuse: the run then goes on without counting room.
  if (free && *free < kBackupReserve) return refuse("no_space", folder);

  BackupRun run;
  std::optional<std::filesystem::path> ended_folder;
  {
    std::lock_guard runs_lock(runs_mutex_);
    // A device has one run at a time. Ending the old one also forgets the files it still expected.
    ended_folder = end_run_locked(device_id);
  }
  // The run just ended may have written this folder's marker: read it once
  // that write is done. (This worker is the only one that starts runs.)
  if (ended_folder) flush_ended(*ended_folder);
  // session_ended on another thread may already have taken the old run out while its write is
  // still under way. ended_folder is empty then, and this is the wait that covers it.
  flush_marker(folder);
  {
    std::unique_lock runs_lock(runs_mutex_);
    // Read again, because the copy from the search above may be older than the write just waited
    // for.
    marker = read_marker(folder);
    if (marker.state == MarkerRead::broken) {
      log::warn("backup marker damaged: set aside, the folder's history is rebuilt from its files",
                {{"folder", display(folder)}});
      set_marker_aside(folder);
      // Read without the lock: placements of other phones' runs go on.
      // Nothing else starts a run in this folder meanwhile (this worker
      // alone starts runs, and no other run holds the folder).
      runs_lock.unlock();
      // Found files are not entered in the manifest yet; on_batch claims them one by one as the
      // phone names its items.
      run.found = std::make_shared<FolderHistory>(FolderHistory::scan(folder));
      log::info("backup folder read for its history", {{"folder", display(folder)}, {"files", run.found->size()}});
      runs_lock.lock();
    }
    if (marker.state == MarkerRead::ok) {
      run.manifest = std::move(marker.manifest);
      // The marker's id may be empty and the phone may have been renamed, so both are set from
      // this start.
      run.manifest.phone_id = device_id;
      run.manifest.phone_name = start.phone_name;
    } else {
      run.manifest = companion::new_manifest(device_id, start.phone_name);
    }
    run.free_known = free.has_value();
    // This is the space before the reserve is taken off; on_batch adds the reserve to the item's
    // size when it compares.
    run.free = free.value_or(0);
    run.phone_name = start.phone_name;
    run.folder = folder;
    run.run_id = start.run_id;
    run.session_rank = session_rank;
    // The table gets a copy. The reply below reads the local run, because other threads may change
    // or end the stored one once the lock is gone.
    runs_[device_id] = run;
  }

  fam::BackupStartReply r;
  r.run_id = start.run_id;
  r.ok = true;
  r.items = run.manifest.items.size();
  r.bytes = companion::manifest_total_bytes(run.manifest);
  r.free = free;
  r.last_ms = run.manifest.last_ms;
  r.folder = display(folder);
  r.sidecars = settings.sidecars;
  send(reply, fam::encode_backup_event(r));
  emit(events::BackupStarted{device_id, start.phone_name, folder, r.items});
}

// Sorts the items into those the folder already has, counted in have, and those the phone must
// send, listed by their index in the batch. Items in neither group are invalid, unwanted, already
// awaited or too large for the space left.
void BackupService::on_batch(const std::string& device_id, const ReplySender& reply, const fam::BackupBatch& batch) {
  fam::BackupNeed need;
  need.run_id = batch.run_id;
  need.batch = batch.batch;
  {
    std::lock_guard runs_lock(runs_mutex_);
    auto it = runs_.find(device_id);
    if (it == runs_.end() || it->second.run_id != batch.run_id) {
      // The phone still gets an answer, with nothing asked for, when its run has ended or was
      // replaced by a newer one.
      need.reason = "no_run";
    } else {
      BackupRun& run = it->second;
      const auto settings = env_.settings();
      bool short_of_space = false;
      std::vector<std::size_t> wanted;
      for (std::size_t i = 0; i < batch.items.size(); ++i) {
        const auto& item = batch.items[i];
        // The name must be a single file name, and the file id must verify against the
        // fingerprint. An item that fails is passed over and the rest of the batch goes on.
        if (item.name.find('/') != std::string::npos || !wire::check_inbox_name(item.name) ||
            !fam::verify_backup_item(item.fp, item.file_id)) {
          continue;
        }
        // The same key names the item in the manifest, in pending and, as item_id, in the expected
        // entry.
        const std::string key = encoding::hex_encode(item.fp);
        if (item.kind == fam::BackupItemKind::Sidecar && !settings.sidecars) continue;
        // A manifest entry alone is not enough: if the user deleted or moved the photo, it is
        // asked for again.
        if (auto e = run.manifest.items.find(key); e != run.manifest.items.end() && is_file(under(run.folder, e->second.path))) {
          ++need.have;
          continue;
        }
        // Asked for already, in an earlier batch or earlier in this one; a second request would
        // also take its room twice.
        if (run.pending.contains(key)) continue;
        if (run.found) {
          const PlacementItem placing{item.name, kind_text(item.kind), item.created_ms, item.modified_ms, item.tz_min};
          // After a damaged marker, a file that matches the item is entered in the new manifest
          // without being sent again.
          if (auto file = run.found->claim(placing, item.size, settings)) {
            run.manifest.items[key] =
                companion::Manifest::Entry{file->relative, item.size, item.created_ms, placing.kind, env_.now_ms()};
            ++run.unsaved;
            ++need.have;
            continue;
          }
        }
        if (run.free_known) {
          // With 100 free and a reserve of 30, an item of 60 passes and leaves 40. A second of 60
          // would need 90 and is skipped, while one of 5 needs 35 and is still taken. The loop
          // therefore goes on after an item that does not fit.
          if (run.free < saturating_add(item.size, kBackupReserve)) {
            short_of_space = true;
            continue;
          }
          run.free -= item.size;
        }
        run.pending.insert(key);
        need.need.push_back(i);
        wanted.push_back(i);
      }
      // May come together with a list of needed items: it says that at least one did not fit.
      if (short_of_space) need.reason = "no_space";
      // Claimed files count here just as placed ones do, so a long rebuild is saved along the way.
      if (run.unsaved >= kMarkerEvery) {
        save_marker(run);
        run.unsaved = 0;
      }
      // Taken inside the runs lock, so the run cannot end before its files are listed. The listing
      // also comes before the reply, so a file sent in answer to it finds its entry.
      std::lock_guard expected_lock(expected_mutex_);
      for (std::size_t i : wanted) {
        const auto& item = batch.items[i];
        expected_[item.file_id] = ExpectedBackupFile{device_id,       encoding::hex_encode(item.fp),
                                                     item.name,       kind_text(item.kind),
                                                     item.size,       item.created_ms,
                                                     item.modified_ms, item.tz_min};
      }
    }
  }
  send(reply, fam::encode_backup_need(need));
}

void BackupService::on_done(const std::string& device_id, const ReplySender& reply, const fam::BackupDone& done) {
  fam::BackupDoneReply r;
  events::BackupDone event;
  std::filesystem::path folder;
  {
    std::lock_guard runs_lock(runs_mutex_);
    auto it = runs_.find(device_id);
    // A done message for a run that is no longer open gets neither reply nor event.
    if (it == runs_.end() || it->second.run_id != done.run_id) return;
    BackupRun& run = it->second;
    const std::uint64_t now = env_.now_ms();
    run.manifest.last_ms = now;
    // Saved even if no file was added, because last_ms has changed.
    save_marker(run);
    run.unsaved = 0;
    folder = run.folder;
    r = fam::BackupDoneReply{done.run_id, run.sent, done.failed, done.complete, run.manifest.items.size(),
                             companion::manifest_total_bytes(run.manifest), now};
    event = events::BackupDone{device_id, run.phone_name, run.folder, r.sent, r.failed, r.items, r.bytes, now};
    // The run stays open after this. A further done in the same run reports the files placed since
    // this one.
    run.sent = 0;
  }
  // The reply says the run is complete: the marker is on disk first.
  flush_marker(folder);
  send(reply, fam::encode_backup_done_reply(r));
  emit(std::move(event));
}

// The answer can be out of date as soon as the lock is released, so place looks the entry up again
// for itself.
bool BackupService::expects(const std::string& device_id, const fam::FileId& file_id) const {
  std::lock_guard lock(expected_mutex_);
  auto it = expected_.find(file_id);
  return it != expected_.end() && it->second.device_id == device_id;
}

// Nothing returned means that this device was not asked for the file, and received is left
// untouched. Otherwise the file is moved or deleted, and the event says which.
std::optional<HostEvent> BackupService::place(const std::string& device_id, const std::filesystem::path& received,
                                              const fam::FileId& file_id) {
  ExpectedBackupFile entry;
  {
    std::lock_guard lock(expected_mutex_);
    auto it = expected_.find(file_id);
    // Only the phone whose run asked for the file may fill its place.
    if (it == expected_.end() || it->second.device_id != device_id) return std::nullopt;
    // The entry is taken out before the move, so a second arrival with the same id finds nothing
    // and is not placed twice.
    entry = std::move(it->second);
    expected_.erase(it);
  }
  auto failed = [&](std::string error) -> HostEvent {
    log::warn("backup file not placed", {{"peer", device_id}, {"error", error}});
    return events::BackupFailed{device_id, std::move(error)};
  };
  // Held through the move, so the run cannot end between placing the file and recording it. A slow
  // copy makes other users of the run table wait.
  std::unique_lock runs_lock(runs_mutex_);
  auto it = runs_.find(device_id);
  // The expected lock was released above, so the run may have ended in between. The received file
  // is deleted, as place_item does when it fails.
  if (it == runs_.end()) {
    runs_lock.unlock();
    (void)platform::real_file_system().remove_file(received);
    return failed("the backup run ended before the file arrived");
  }
  BackupRun& run = it->second;
  const auto settings = env_.settings();
  auto placed = place_item(received, run.folder,
                           PlacementItem{entry.name, entry.kind, entry.created_ms, entry.modified_ms, entry.tz_min},
                           settings);
  if (!placed) {
    // The entry was already taken out of expected_, so another try needs a new batch, which this
    // release allows.
    release_pending(run, entry);
    runs_lock.unlock();
    return failed("could not put the file in the backup folder: " + placed.error());
  }
  if (placed->times_error) {
    // The photo is in the folder; only its dates are off. Keep it.
    log::warn("backup file times not set", {{"peer", device_id}, {"error", *placed->times_error}});
  }
  run.manifest.items[entry.item_id] =
      companion::Manifest::Entry{placed->relative, entry.size, entry.created_ms, entry.kind, env_.now_ms()};
  // Unlike release_pending, this gives no room back: the bytes are now on the disk.
  run.pending.erase(entry.item_id);
  ++run.sent;
  // Saving copies the whole manifest, so it is not done for a single file. What remains below
  // kMarkerEvery is handed over by save_runs, on_done or the end of the run.
  ++run.unsaved;
  // Only a copy is made here; the write runs on the folder's saver. After a
  // failed write the next placement tries again.
  if (run.unsaved >= kMarkerEvery || saver_for(run.folder)->failing()) {
    save_marker(run);
    run.unsaved = 0;
  }
  // Built before unlocking, because run may be gone as soon as another thread gets the lock.
  events::BackupItem item{device_id, run.phone_name, placed->target, entry.size};
  runs_lock.unlock();
  return item;
}

std::optional<HostEvent> BackupService::transfer_failed(const std::string& device_id, const fam::FileId& file_id,
                                                        const std::string& why) {
  {
    std::lock_guard runs_lock(runs_mutex_);
    std::lock_guard expected_lock(expected_mutex_);
    // The entry stays, so a retry of the same file is still placed.
    auto e = expected_.find(file_id);
    // Not a backup file this device was asked for, so the failure is left to the caller.
    if (e == expected_.end() || e->second.device_id != device_id) return std::nullopt;
    // The item stops being pending, so the next batch that names it may ask for it again.
    if (auto it = runs_.find(device_id); it != runs_.end()) release_pending(it->second, e->second);
  }
  log::warn("backup file failed", {{"peer", device_id}, {"error", why}});
  return events::BackupFailed{device_id, why};
}

// Call with the runs lock held, then pass the returned folder to flush_ended after releasing it.
// The marker is only handed over here, as waiting for the disk under the lock would hold up
// placements.
std::optional<std::filesystem::path> BackupService::end_run_locked(const std::string& device_id) {
  std::optional<std::filesystem::path> folder;
  if (auto node = runs_.extract(device_id)) {
    save_marker(node.mapped());
    folder = node.mapped().folder;
  }
  std::lock_guard expected_lock(expected_mutex_);
  // Done even without an open run, so no entry of the device outlives this call.
  std::erase_if(expected_, [&](const auto& kv) { return kv.second.device_id == device_id; });
  return folder;
}

void BackupService::session_ended(const std::string& device_id, std::uint64_t session_rank) {
  std::optional<std::filesystem::path> ended_folder;
  {
    std::lock_guard runs_lock(runs_mutex_);
    // A phone that connected again may have started its next run before the
    // end of its old session was noticed: that run is not the old session's.
    if (auto it = runs_.find(device_id); it != runs_.end() && it->second.session_rank > session_rank) return;
    ended_folder = end_run_locked(device_id);
  }
  if (ended_folder) flush_ended(*ended_folder);
}

// Lists the phones with a readable marker directly below base, then the open runs not found there.
// The runs lock is held throughout, so no run starts, ends or changes between the two parts.
std::vector<BackupPhone> BackupService::phones(const std::filesystem::path& base) const {
  std::vector<BackupPhone> rows;
  std::lock_guard runs_lock(runs_mutex_);
  std::error_code ec;
  std::filesystem::directory_iterator dir(base, ec);
  std::vector<std::filesystem::path> folders;
  // A base folder that cannot be opened gives no rows of its own; the open runs are still listed
  // below.
  if (!ec) {
    for (auto i = dir; i != std::filesystem::directory_iterator(); i.increment(ec)) {
      if (ec) break;
      folders.push_back(i->path());
    }
  }
  std::set<std::filesystem::path> seen;
  for (const auto& folder : folders) {
    const BackupRun* open = nullptr;
    for (const auto& [id, run] : runs_) {
      if (run.folder == folder) open = &run;
    }
    companion::Manifest manifest;
    if (open) {
      // The manifest in memory is used for an open run, as the marker on disk can be behind it.
      manifest = open->manifest;
    } else {
      auto marker = read_marker(folder);
      // A folder without a readable marker is not shown as a phone's.
      if (marker.state != MarkerRead::ok) continue;
      manifest = std::move(marker.manifest);
    }
    seen.insert(folder);
    rows.push_back(BackupPhone{manifest.phone_name, folder, manifest.items.size(),
                               companion::manifest_total_bytes(manifest), manifest.last_ms, open != nullptr,
                               open ? open->sent : 0});
  }
  for (const auto& [id, run] : runs_) {
    // What remains are runs in folders outside base, such as those begun before the backup folder
    // was changed in the settings.
    if (seen.contains(run.folder)) continue;
    rows.push_back(BackupPhone{run.phone_name, run.folder, run.manifest.items.size(),
                               companion::manifest_total_bytes(run.manifest), run.manifest.last_ms, true, run.sent});
  }
  // Phones of equal name keep the order in which they were found.
  std::stable_sort(rows.begin(), rows.end(), [](const BackupPhone& a, const BackupPhone& b) { return a.phone < b.phone; });
  return rows;
}

std::optional<BackupRun> BackupService::run_of(const std::string& device_id) const {
  std::lock_guard lock(runs_mutex_);
  auto it = runs_.find(device_id);
  if (it == runs_.end()) return std::nullopt;
  // Returns a copy, so the caller can read it without the lock; later changes to the run do not
  // show in its counts or manifest.
  return it->second;
}

}  // namespace velkrin::host::backup
