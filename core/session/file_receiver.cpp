#include "core/session/file_receiver.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/log/log.h"
#include "core/session/send_path.h"
#include "core/session/session_handle.h"
#include "core/transfer/file_result.h"
#include "core/transfer/open_ahead.h"
#include "core/transfer/sidecar.h"
#include "core/transfer/write_behind.h"
#include "core/wire/inbox_name.h"
#include "platform/thread_name.h"

namespace velkrin::session {

namespace {

using transfer::IncomingFile;
using wire::ProtocolError;

namespace fs = std::filesystem;

void record_outcome(const std::weak_ptr<SessionHandle>& weak, const wire::FileId& id, const ProtocolError& e) {
  if (auto session = weak.lock()) session->file_outcomes.record(id, e);
}

// The file ids whose finishing threads still own their partial files. A new
// Offer of such an id waits here: its resume would otherwise cut the partial
// file that is about to be moved under its final name.
class Finishing {
 public:
  void add(const wire::FileId& id) {
    std::lock_guard lock(mutex_);
    ids_.insert(id);
  }
  void remove(const wire::FileId& id) {
    {
      std::lock_guard lock(mutex_);
      ids_.erase(ids_.find(id));
    }
    changed_.notify_all();
  }
  // True when it had to wait.
  bool wait_until_done(const wire::FileId& id) {
    std::unique_lock lock(mutex_);
    if (!ids_.contains(id)) return false;
    changed_.wait(lock, [&] { return !ids_.contains(id); });
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::multiset<wire::FileId> ids_;  // guarded by mutex_
};

// What goes back once a file is finished: the host's event, then the
// phone's FileDone.
struct FinishAnswer {
  wire::FileMeta meta;
  wire::FileEnd end;
  std::uint64_t resumed_from = 0;
  std::expected<fs::path, ProtocolError> stored;
  std::shared_ptr<SessionWriter> writer;
  EventSender events;
  DoneSender done;  // held until the answer is out: the session's end waits for it
  std::weak_ptr<SessionHandle> session;

  void send() const {
    if (stored) {
      (void)events.send(FileReceived{*stored, end.size, end.blake3, resumed_from, meta.file_id});
      const wire::FileResult ok{meta.file_id, wire::ErrorCode::Ok, std::nullopt, std::nullopt};
      (void)send_frame(*writer, wire::encode_file_result(ok));
    } else {
      const ProtocolError& e = stored.error();
      record_outcome(session, meta.file_id, e);
      (void)events.send(FileFailed{meta.name, meta.file_id, e.code()});
      (void)send_frame(*writer, wire::encode_file_result(transfer::file_result_from_error(meta.file_id, e)));
    }
  }
};

// Files finish side by side, but their answers leave in the order of their
// FileEnds: each file draws a ticket at FileEnd, and an answer waits here
// until every earlier ticket's answer is out.
class AnswerOrder {
 public:
  std::uint64_t draw() { return drawn_++; }  // the reader thread only

  void deliver(std::uint64_t ticket, FinishAnswer answer) {
    std::lock_guard lock(mutex_);
    waiting_.emplace(ticket, std::move(answer));
    // Sent under the lock, so that two finishers never interleave their sends.
    for (auto it = waiting_.begin(); it != waiting_.end() && it->first == next_; it = waiting_.erase(it), ++next_) {
      it->second.send();
    }
  }

 private:
  std::uint64_t drawn_ = 0;
  std::mutex mutex_;
  std::uint64_t next_ = 0;                         // guarded by mutex_
  std::map<std::uint64_t, FinishAnswer> waiting_;  // guarded by mutex_
};

// Out of space: the phone's partial files kept for resumes give way, the
// one of the file that failed first, then the oldest, until the disk has
// room for the files to come (and within their other bounds). Those a
// receive still holds stay, files being finished among them.
void give_room(platform::FileSystem& disk, const fs::path& inbox, const std::string& device, const fs::path& failed) {
  const auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  const auto pruned = transfer::prune_partial_files(disk, inbox, {.min_free = transfer::kPartialRoom}, now.count(),
                                                    device, failed);
  if (pruned.files != 0) {
    log::info("partial files pruned for space",
              {{"files", pruned.files},
               {"bytes", pruned.bytes},
               {"free_before", pruned.free_before ? std::to_string(*pruned.free_before) : std::string("unknown")}});
  }
}

// Everything a finishing thread needs, copied so that it outlives the loop.
struct FinishJob {
  std::unique_ptr<IncomingFile> file;
  wire::FileEnd end;
  std::shared_ptr<SessionWriter> writer;
  EventSender events;
  DoneSender done;
  std::weak_ptr<SessionHandle> session;
  std::shared_ptr<Finishing> finishing;
  std::shared_ptr<AnswerOrder> order;
  std::uint64_t ticket = 0;
  std::string device_id;
};

void run_finish(FinishJob job) {
  FinishAnswer answer{.meta = job.file->meta,
                      .end = job.end,
                      .resumed_from = job.file->resumed_from,
                      .stored = {},
                      .writer = std::move(job.writer),
                      .events = std::move(job.events),
                      .done = std::move(job.done),
                      .session = std::move(job.session)};
  answer.stored = transfer::finish_received_file(*job.file, job.end.size, job.end.blake3);
  const fs::path inbox = job.file->inbox;
  const fs::path partial = job.file->partial_path;
  platform::FileSystem& disk = *job.file->files;
  job.file.reset();  // the partial file is moved, kept or gone
  if (!answer.stored && answer.stored.error().reason() == "no_space") {
    give_room(disk, inbox, job.device_id, partial);
  }
  job.finishing->remove(answer.meta.file_id);
  job.order->deliver(job.ticket, std::move(answer));
}

// The answers to a large Offer go out in groups of this many, each group in
// one socket write: the phone can start on the first files meanwhile.
constexpr std::size_t kAnswersPerWrite = 64;
// Up to this many small files have their partial files made ahead of their
// Data (each holds an open file meanwhile).
constexpr std::size_t kOpenAhead = 8;
// A file of one slice is written and hashed on the reader itself (its Data
// and its ChunkHash both): handing it to the threads behind and waiting for
// them at its hash would cost more than writing it here.
bool is_one_slice(const wire::FileMeta& meta) { return meta.size <= wire::kDataSliceMax; }
// Up to this many files are flushed and moved at once: a flush mostly waits
// on the disk, which takes several side by side in about the time of one (the
// file system commits the flushes that wait together at once). With four, a
// thousand small files on disk still left their last flushes to wait for
// after the data had all come; with sixteen, little is left.
constexpr std::size_t kFinishThreads = 16;
// A finishing thread left without work this long ends (another starts when
// files come again).
constexpr auto kFinishThreadIdle = std::chrono::seconds(5);

// The receiver's finishing threads: started as files come, fed in FileEnd
// order, and ending once the receiver is gone and nothing is left to finish.
class FinishPool {
 public:
  explicit FinishPool(DoneSender done) : done_(std::move(done)) {}

  // False when no thread runs and none could be started: the caller finishes
  // the file itself then.
  static bool submit(const std::shared_ptr<FinishPool>& pool, std::function<void()> task) {
    std::unique_lock lock(pool->mutex_);
    pool->queue_.push_back(std::move(task));
    if (pool->queue_.size() > pool->idle_ && pool->workers_ < kFinishThreads) {
      try {
        std::thread([pool] { work(pool); }).detach();
        ++pool->workers_;
        ++pool->idle_;  // it takes the next task once it runs
      } catch (const std::system_error&) {
        if (pool->workers_ == 0) {
          pool->queue_.pop_back();
          return false;
        }
      }
    }
    // Woken after the lock is let go: a finisher woken under it would find
    // the lock taken, sleep again, and be woken once more by the unlock,
    // each time taking the reader's processor.
    lock.unlock();
    pool->changed_.notify_one();
    return true;
  }

  // No more files come; what is queued is still finished.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }

 private:
  static void work(const std::shared_ptr<FinishPool>& pool) {
    platform::set_current_thread_name("file-finish");
    std::unique_lock lock(pool->mutex_);
    for (;;) {
      const bool woken =
          pool->changed_.wait_for(lock, kFinishThreadIdle, [&] { return pool->closed_ || !pool->queue_.empty(); });
      if (!woken || pool->queue_.empty()) break;
      std::function<void()> task = std::move(pool->queue_.front());
      pool->queue_.pop_front();
      --pool->idle_;
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      ++pool->idle_;
    }
    --pool->idle_;
    --pool->workers_;
  }

  DoneSender done_;  // released with the pool, once its last thread has ended
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  std::size_t workers_ = 0;                  // guarded by mutex_
  std::size_t idle_ = 0;                     // guarded by mutex_
  bool closed_ = false;                      // guarded by mutex_
};

class InboxFileReceiver final : public FileReceiver {
 public:
  InboxFileReceiver(LoopContext& ctx, platform::FileSystem& files, FinishStarter start_finishing,
                    transfer::WriteBehindThreads write_threads)
      : ctx_(ctx),
        disk_(files),
        start_finishing_(std::move(start_finishing)),
        opens_ahead_(write_threads == transfer::WriteBehindThreads::own),
        partial_folder_(transfer::partial_folder(ctx.config.inbox, ctx.peer_device_id)),
        partial_components_{std::string(transfer::kPartialFolder), ctx.peer_device_id},
        write_behind_(transfer::kWriteBehindBytes, write_threads),
        finish_pool_(std::make_shared<FinishPool>(ctx.done)) {}
  ~InboxFileReceiver() override {
    write_behind_.drain();
    for (auto& [id, f] : files_) keep_checked_chunk(*f);
    finish_pool_->close();
  }
  InboxFileReceiver(const InboxFileReceiver&) = delete;
  InboxFileReceiver& operator=(const InboxFileReceiver&) = delete;

  std::expected<void, ProtocolError> on_offer(const wire::Offer& offer) override {
    offer_starts_[offer.transfer_id] = Clock::now();
    bool any_accepted = false;
    const auto count = static_cast<std::uint32_t>(offer.files.size());
    FolderWalks walks;
    std::vector<wire::Frame> answers;
    const auto send_answers = [&]() -> std::expected<void, ProtocolError> {
      if (answers.empty()) return {};
      auto sent = send_frames(*ctx_.writer, answers);
      answers.clear();
      return sent;
    };
    for (std::uint32_t i = 0; i < count; ++i) {
      if (answers.size() == kAnswersPerWrite) {
        if (auto sent = send_answers(); !sent) return sent;
      }
      const wire::FileMeta& meta = offer.files[i];
      write_behind_.drain();
      settle_check_now(meta.file_id);
      files_.erase(meta.file_id);
      // Offered again under another Offer: the earlier one is through with it.
      if (auto old = trackers_.find(meta.file_id); old != trackers_.end() && old->second.transfer_id != offer.transfer_id) {
        drop_tracker(old);
      }
      if (finishing_->wait_until_done(meta.file_id)) walks.clear();
      auto prepared = files_.size() < kMaxOpenFiles
                          ? prepare(offer.transfer_id, meta, walks)
                          : decltype(prepare(offer.transfer_id, meta, walks))(
                                std::unexpect, wire::error_new(wire::ErrorCode::Busy, "too many open files"));
      if (!prepared) {
        const wire::FileResult refusal = transfer::file_result_from_error(meta.file_id, prepared.error());
        answers.push_back(wire::encode_reject(refusal));
        record_outcome(ctx_.session, meta.file_id, prepared.error());
        (void)ctx_.events.send(FileFailed{meta.name, meta.file_id, refusal.code});
        continue;
      }
      std::unique_ptr<IncomingFile> file = std::move(*prepared);
      ProgressTracker tracker;
      tracker.name = meta.name;
      tracker.mime = meta.mime;
      tracker.file_id = meta.file_id;
      tracker.transfer_id = offer.transfer_id;
      tracker.total = meta.size;
      tracker.resumed_from = file->received;
      tracker.file_index = i;
      tracker.file_count = count;
      emit_progress(tracker, Direction::receive, file->received, *ctx_.progress);
      std::optional<Bytes> last;
      if (!file->chunk_hashes.empty()) last = Bytes(file->chunk_hashes.back().begin(), file->chunk_hashes.back().end());
      const std::uint64_t offset = file->received;
      if (opens_ahead_ && meta.size > 0 && is_one_slice(meta)) to_open_.push_back(meta.file_id);
      trackers_[meta.file_id] = std::move(tracker);
      files_[meta.file_id] = std::move(file);
      any_accepted = true;
      answers.push_back(wire::encode_accept(meta.file_id, offset, last));
    }
    if (!any_accepted) offer_starts_.erase(offer.transfer_id);
    auto sent = send_answers();
    open_ahead();
    return sent;
  }

  void on_data(const wire::Data& data) override { accept_data(data.file_id, data.offset, data.data, 0); }

  void on_data_payload(const wire::DataHead& head, Bytes payload) override {
    accept_data(head.file_id, head.offset, std::move(payload), wire::kDataHeadLen);
  }

  Bytes spare_buffer() override { return write_behind_.spare(); }

  void on_chunk_hash(const wire::ChunkHash& hash) override {
    IncomingFile* live = live_file(hash.file_id);
    if (!live) return fail(hash.file_id, wire::error_new(wire::ErrorCode::UnknownFile, "hash for unknown file"));
    IncomingFile& f = *live;
    if (!settle_check(hash.file_id, f, true)) return;  // the chunk before failed the file
    const std::uint64_t c = f.chunk_hashes.size();
    bool in_sequence = hash.index == c;
    if (in_sequence) {
      if (f.meta.size != wire::kStreamSize) {
        in_sequence = f.received == std::min(f.meta.size, (c + 1) * wire::kChunkSize);
      } else {
        in_sequence = !f.stream_ended && c * wire::kChunkSize < f.received && f.received <= (c + 1) * wire::kChunkSize;
        if (in_sequence) f.stream_ended = f.received < (c + 1) * wire::kChunkSize;
      }
    }
    if (!in_sequence) return fail(hash.file_id, wire::error_new(wire::ErrorCode::BadOffset, "chunk hash out of sequence"));
    if (is_one_slice(f.meta)) {
      // Its one slice was hashed here.
      (void)check_chunk(hash.file_id, f, c, hash.hash, transfer::take_chunk_digest(f));
      return;
    }
    // Checked once the threads behind are through the chunk, while the reader
    // goes on with the next one.
    f.chunk_check = IncomingFile::ChunkCheck{c, hash.hash, write_behind_.end_chunk(f)};
    if (std::ranges::find(checking_, hash.file_id) == checking_.end()) checking_.push_back(hash.file_id);
  }

  bool checks_pending() const override { return !checking_.empty(); }

  void settle_checks(bool wait) override {
    std::erase_if(checking_, [&](const wire::FileId& id) {
      auto it = files_.find(id);
      // A file that failed is gone; one settled has no check left.
      return it == files_.end() || !settle_check(id, *it->second, wait) || !it->second->chunk_check;
    });
  }

  std::expected<void, ProtocolError> on_file_end(const wire::FileEnd& end) override {
    // A failed file is unknown from here on.
    if (written_in_full(end.file_id)) settle_check_now(end.file_id);
    if (auto t = trackers_.find(end.file_id); t != trackers_.end()) {
      first_data(end.file_id);
      if (t->second.total == wire::kStreamSize && end.size != wire::kStreamSize) {
        t->second.total = end.size;
        emit_progress(t->second, Direction::receive, end.size, *ctx_.progress);
      }
      drop_tracker(t);
    }
    auto node = files_.extract(end.file_id);
    if (node.empty()) {
      const wire::FileResult unknown{end.file_id, wire::ErrorCode::UnknownFile, std::nullopt, std::nullopt};
      return send_frame(*ctx_.writer, wire::encode_file_result(unknown));
    }
    finishing_->add(end.file_id);
    auto job = std::make_shared<FinishJob>(FinishJob{std::move(node.mapped()), end, ctx_.writer, ctx_.events, ctx_.done,
                                                     ctx_.session, finishing_, order_, order_->draw(), ctx_.peer_device_id});
    std::function<void()> finish = [job] { run_finish(std::move(*job)); };
    if (start_finishing_) {
      start_finishing_(std::move(finish));
    } else if (!FinishPool::submit(finish_pool_, finish)) {
      // No thread to be had: finish here rather than leave the phone waiting.
      log::warn("finishing thread not started; finishing on the reader thread");
      finish();
    }
    return {};
  }

  void on_cancel(const wire::Cancel& cancel) override {
    write_behind_.drain();
    // A chunk that came in full is kept for a resume; a wrong one fails the file first.
    settle_check_now(cancel.file_id);
    auto node = files_.extract(cancel.file_id);
    if (!node.empty()) {
      (void)ctx_.events.send(FileFailed{node.mapped()->meta.name, cancel.file_id, cancel.code});
    }
    drop_tracker(trackers_.find(cancel.file_id));
  }

 private:
  // The answers of the folder walks made for one Offer, by the folders
  // walked. Those walks only refuse a file early, at its Offer, and create
  // nothing: every folder is walked and checked again where a file is created
  // in it (the partial file at its first Data, the finished file at its move).
  // So the files of one Offer share them, but never across a wait.
  using FolderWalks = std::map<std::vector<std::string>, std::expected<void, ProtocolError>>;

  std::expected<void, ProtocolError> walk_once(FolderWalks& walks, const std::vector<std::string>& folders) {
    auto [it, fresh] = walks.try_emplace(folders);
    if (fresh) it->second = transfer::check_folder_walk(disk_, ctx_.config.inbox, folders);
    return it->second;
  }

  std::expected<std::unique_ptr<IncomingFile>, ProtocolError> prepare(const wire::TransferId& transfer_id,
                                                                      const wire::FileMeta& meta, FolderWalks& walks) {
    if (auto ok = wire::check_inbox_name(meta.name); !ok) return std::unexpected(ok.error());
    if (transfer::is_reserved_first_component(meta.name)) {
      return std::unexpected(wire::error_new(wire::ErrorCode::MalformedFrame, "reserved inbox directory"));
    }
    const fs::path& inbox = ctx_.config.inbox;
    std::vector<std::string> folders = transfer::split_name(meta.name);
    folders.pop_back();
    if (auto walk = walk_once(walks, folders); !walk) return std::unexpected(walk.error());
    const fs::path& folder = partial_folder_;

    auto f = std::make_unique<IncomingFile>();
    f->meta = meta;
    f->transfer_id = transfer_id;
    f->inbox = inbox;
    f->files = &disk_;
    if (meta.size <= wire::kChunkSize || meta.size == wire::kStreamSize) {
      if (auto walk = walk_once(walks, partial_components_); !walk) {
        return std::unexpected(walk.error());
      }
      f->partial_path = transfer::fresh_partial_path(folder, meta.file_id);
      f->claim = transfer::PartialClaim(f->partial_path);
      return f;
    }
    auto made = transfer::resolve_in_inbox(disk_, inbox, partial_components_);
    if (!made) return std::unexpected(made.error());
    const fs::path partial = transfer::resumable_partial_path(folder, meta.file_id);
    const fs::path sidecar = transfer::sidecar_path(folder, meta.file_id);
    auto point = transfer::resume_from_sidecar(disk_, meta, partial, sidecar);
    if (!point) return std::unexpected(point.error());
    f->partial_path = partial;
    f->claim = transfer::PartialClaim(partial);
    f->sidecar_path = sidecar;
    f->resumable = true;
    f->received = point->offset;
    f->resumed_from = point->offset;
    f->chunk_hashes = std::move(point->kept);
    f->file_hasher = std::move(point->file_hasher);
    f->sidecar_length = point->sidecar_length;
    return f;
  }

  // Bytes of a Data frame (buffer[at..]): checked here, then written and
  // hashed behind the reader.
  void accept_data(const wire::FileId& id, std::uint64_t offset, Bytes buffer, std::size_t at) {
    first_data(id);
    IncomingFile* live = live_file(id);
    if (!live) return fail(id, wire::error_new(wire::ErrorCode::UnknownFile, "data for unknown file"));
    IncomingFile& f = *live;
    if (offset != f.received) {
      return fail(id, wire::error_new(wire::ErrorCode::BadOffset,
                                      fmt::format("expected offset {}, got {}", f.received, offset)));
    }
    const std::uint64_t size = buffer.size() - at;
    const std::uint64_t end = offset + size;  // the decoder refused an overflow
    const std::uint64_t chunk_end = offset - offset % wire::kChunkSize + wire::kChunkSize;
    if (end > f.meta.size || end > chunk_end || f.stream_ended) {
      return fail(id, wire::error_new(wire::ErrorCode::BadOffset, "slice beyond chunk or file end"));
    }
    if (size > 0 && is_one_slice(f.meta)) {
      // Its partial file was likely made ahead; the next ones' are started.
      if (auto w = transfer::write_data(f, ByteView(buffer).subspan(at)); !w) return fail(id, w.error());
      open_ahead();
    } else if (size > 0) {
      // Opened here, before any slice of it is queued: the worker only writes.
      if (auto opened = transfer::open_partial_file(f); !opened) return fail(id, opened.error());
      write_behind_.write(f, std::move(buffer), at);
      f.received += size;
    }
    if (auto t = trackers_.find(id); t != trackers_.end()) {
      emit_progress(t->second, Direction::receive, f.received, *ctx_.progress);
    }
  }

  // Starts making the partial files of the next small files accepted, in
  // the order offered, up to kOpenAhead at a time.
  void open_ahead() {
    std::erase_if(opening_, [&](const wire::FileId& id) {
      auto it = files_.find(id);
      return it == files_.end() || !it->second->opening;
    });
    while (opening_.size() < kOpenAhead && !to_open_.empty()) {
      const wire::FileId id = to_open_.front();
      to_open_.pop_front();
      auto it = files_.find(id);
      if (it == files_.end()) continue;
      IncomingFile& f = *it->second;
      if (f.opening || f.file.is_open() || f.received != 0) continue;
      if (!open_ahead_.start(f)) {
        opens_ahead_ = false;  // no thread: each file is opened at its Data, as without
        to_open_.clear();
        return;
      }
      opening_.push_back(id);
    }
  }

  // The file in progress under id, or null. A file whose write failed behind
  // the reader is gone first, as it would have been had the write been done
  // here: the phone hears of the failure, then of an unknown file.
  IncomingFile* live_file(const wire::FileId& id) {
    auto it = files_.find(id);
    if (it == files_.end() || (it->second->write_failed() && !written_in_full(id))) return nullptr;
    return it->second.get();
  }

  // Waits for the queued writes; a file whose write failed is failed with
  // that write's error (and dropped). False then.
  bool written_in_full(const wire::FileId& id) {
    write_behind_.drain();
    auto it = files_.find(id);
    if (it == files_.end() || !it->second->write_failed()) return true;
    const ProtocolError error = *it->second->write_failure;
    fail(id, error);
    return false;
  }

  // Checks f's chunk hash waiting for the threads behind, once they are
  // through its chunk: at once, or (wait false) only if they are already.
  // False when that failed the file (it is gone then).
  bool settle_check(const wire::FileId& id, IncomingFile& f, bool wait) {
    if (!f.chunk_check) return true;
    const IncomingFile::ChunkCheck check = *f.chunk_check;
    if (!write_behind_.done(check.ticket)) {
      if (!wait) return true;
      write_behind_.wait(check.ticket);
    }
    f.chunk_check.reset();
    // The chunk's writes have all been tried: a failed one is told first, as
    // the chunk is not kept then.
    if (f.write_failed()) return written_in_full(id);
    return check_chunk(id, f, check.index, check.expected, f.chunk_digest);
  }

  // The same, waiting, for the file under id if it is still in progress.
  void settle_check_now(const wire::FileId& id) {
    if (auto it = files_.find(id); it != files_.end()) (void)settle_check(id, *it->second, true);
  }

  // Chunk c of f hashed to digest, the phone's hash being expected: kept, or
  // the file fails keeping only the chunks before. False when it failed.
  bool check_chunk(const wire::FileId& id, IncomingFile& f, std::uint64_t c, const wire::Hash32& expected,
                   const wire::Hash32& digest) {
    if (digest == expected) {
      if (auto kept = keep_chunk(f, c, digest); !kept) {
        fail(id, kept.error());
        return false;
      }
      return true;
    }
    // Keep only the verified prefix, so that a resume starts from it. Later
    // slices may be queued still: none is written after the cut.
    write_behind_.drain();
    f.received = c * wire::kChunkSize;
    if (f.file.is_open()) {
      auto cut = f.file.set_length(f.received);
      if (cut) cut = f.file.seek(f.received);
      if (!cut) {
        fail(id, ProtocolError::io(cut.error()));
        return false;
      }
    }
    fail(id, wire::error_new(wire::ErrorCode::ChunkHashMismatch, fmt::format("chunk {}", c)));
    return false;
  }

  // A verified chunk c, recorded for a resume unless it is the file's last.
  std::expected<void, ProtocolError> keep_chunk(IncomingFile& f, std::uint64_t c, const wire::Hash32& digest) {
    f.chunk_hashes.push_back(digest);
    if (!f.resumable || (c + 1) * wire::kChunkSize >= f.meta.size) return {};
    auto recorded = transfer::record_chunk_hash(disk_, f.sidecar_path, f.meta, f.chunk_hashes, f.sidecar_length);
    if (!recorded) return std::unexpected(recorded.error());
    f.sidecar_length = *recorded;
    return {};
  }

  // A file dropped for another reason, or with the session, keeps a chunk
  // whose hash checks out in its resume record, as it would have had the
  // check been made at the hash; not after a failed write, which may have
  // been one of that chunk's. Drained already.
  void keep_checked_chunk(IncomingFile& f) {
    if (!f.chunk_check) return;
    const IncomingFile::ChunkCheck check = *f.chunk_check;
    f.chunk_check.reset();
    if (f.chunk_digest == check.expected && !f.write_failed()) (void)keep_chunk(f, check.index, f.chunk_digest);
  }

  // Cancel to the phone (its outcome ignored); a known file is dropped and reported.
  void fail(const wire::FileId& id, const ProtocolError& error) {
    write_behind_.drain();
    (void)send_frame(*ctx_.writer, wire::encode_cancel(transfer::file_result_from_error(id, error)));
    auto node = files_.extract(id);
    if (node.empty()) return;
    keep_checked_chunk(*node.mapped());
    const std::string name = node.mapped()->meta.name;
    const fs::path partial = node.mapped()->partial_path;
    node.mapped().reset();  // the partial file is gone before the host hears of the failure
    if (error.reason() == "no_space") give_room(disk_, ctx_.config.inbox, ctx_.peer_device_id, partial);
    record_outcome(ctx_.session, id, error);
    (void)ctx_.events.send(FileFailed{name, id, error.code()});
    drop_tracker(trackers_.find(id));
  }

  // A file's progress ends; so does its Offer's start instant once no file
  // of that Offer is left (one given up before any data never uses it).
  void drop_tracker(std::map<wire::FileId, ProgressTracker>::iterator t) {
    if (t == trackers_.end()) return;
    const wire::TransferId transfer = t->second.transfer_id;
    trackers_.erase(t);
    if (!offer_starts_.contains(transfer)) return;
    const bool left = std::ranges::any_of(trackers_, [&](const auto& kv) { return kv.second.transfer_id == transfer; });
    if (!left) offer_starts_.erase(transfer);
  }

  // The first activity of an Offer uses up its start instant and tells the
  // session's first-data hook, if one is installed.
  void first_data(const wire::FileId& id) {
    if (offer_starts_.empty()) return;
    const auto t = trackers_.find(id);
    if (t == trackers_.end()) return;
    const auto start = offer_starts_.find(t->second.transfer_id);
    if (start == offer_starts_.end()) return;
    const Clock::time_point started = start->second;
    offer_starts_.erase(start);
    const auto session = ctx_.session.lock();
    if (!session) return;
    const auto hook = session->first_data_hook.get();
    if (!hook) return;
    const ProgressTracker& tracker = t->second;
    const Clock::time_point now = Clock::now();
    (*hook)(FirstDataReport{tracker.name, now > started ? now - started : Clock::duration::zero(),
                            tracker.transfer_id, tracker.file_id, tracker.file_index, tracker.file_count});
  }

  LoopContext& ctx_;
  platform::FileSystem& disk_;
  FinishStarter start_finishing_;
  std::map<wire::FileId, std::unique_ptr<IncomingFile>> files_;
  std::vector<wire::FileId> checking_;  // files with a chunk check waiting, possibly gone since
  // After files_: what it was asked to make is made before they are released.
  transfer::OpenAhead open_ahead_;
  bool opens_ahead_ = true;
  // The phone's partial folder, as a path and as the names under the inbox.
  const fs::path partial_folder_;
  const std::vector<std::string> partial_components_;
  std::deque<wire::FileId> to_open_;   // small files accepted, their partial files not yet started
  std::vector<wire::FileId> opening_;  // started and not yet taken, possibly gone since
  // After files_: it applies what is queued before the files are released.
  transfer::WriteBehind write_behind_;
  std::map<wire::FileId, ProgressTracker> trackers_;
  // Offers whose first data has not come yet; each has files in trackers_.
  std::map<wire::TransferId, Clock::time_point> offer_starts_;
  std::shared_ptr<Finishing> finishing_ = std::make_shared<Finishing>();
  std::shared_ptr<AnswerOrder> order_ = std::make_shared<AnswerOrder>();
  std::shared_ptr<FinishPool> finish_pool_;
};

}  // namespace

std::unique_ptr<FileReceiver> make_file_receiver(LoopContext& ctx, platform::FileSystem& files,
                                                 FinishStarter start_finishing,
                                                 transfer::WriteBehindThreads write_threads) {
  return std::make_unique<InboxFileReceiver>(ctx, files, std::move(start_finishing), write_threads);
}

}  // namespace velkrin::session
