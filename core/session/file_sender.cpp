#include "core/session/file_sender.h"

#include <algorithm>
#include <utility>

#include "core/identity/file_id.h"
#include "core/session/send_path.h"
#include "core/session/slice_reader.h"
#include "core/text/utf8.h"
#include "platform/file.h"

namespace velkrin::session {

namespace {

using wire::ErrorCode;
using wire::ProtocolError;

constexpr std::size_t kReasonMax = 64;
constexpr std::size_t kPeerDetailMax = 256;
constexpr std::size_t kHashFileBlock = 8192;
// Up to this many bytes left to send are read and hashed on the sending
// thread: a reading thread started for them takes about as long as reading
// them here, and a batch of small files would start one per file.
constexpr std::uint64_t kReadHereMax = 262144;

ProtocolError read_error(std::error_code ec) { return wire::io_failure(ec, "read: " + ec.message()); }
ProtocolError early_end() { return wire::error_new(ErrorCode::Io, "io_error: read: failed to fill whole buffer"); }

std::uint64_t clamp_slice(std::uint64_t n) { return std::clamp(n, kSliceMin, kSliceMax); }

// Bytes left to the next multiple of the chunk size.
std::uint64_t to_chunk_end(std::uint64_t offset) { return wire::kChunkSize - offset % wire::kChunkSize; }

}  // namespace

struct FileSender::State {
  wire::FileMeta meta;
  platform::File file;
  ByteReader stream;  // set for a stream source
  std::optional<platform::EntryInfo> snapshot;  // size and time when opened
  // What this thread reads into, made at its first use: a file read by the
  // reading thread never needs it.
  std::unique_ptr<std::uint8_t[]> buffer;
  std::uint64_t slice = kSliceMax;
  std::uint64_t offset = 0;
  crypto::Blake3 whole;
  crypto::Blake3 chunk;
  // Reads and hashes ahead of the sender, for a file of more than
  // kReadHereMax bytes (a smaller one is read here: a thread would cost more
  // than it saves). While it lives, it owns the source and both hashes.
  std::unique_ptr<SliceReader> reader;
  std::optional<wire::Hash32> last_chunk_hash;  // the last ChunkHash sent
  bool started = false;
  // Nothing read since the file was opened or sought back: its position is
  // the start (no seek needed for a file sent once, the usual case).
  bool at_start = true;
  bool end_reached = false;
  bool finished = false;
  std::optional<wire::Hash32> final_hash;

  bool is_stream() const { return static_cast<bool>(stream); }

  // Reads into out until it is full or the source ends; gives the count.
  std::expected<std::size_t, ProtocolError> fill(MutableByteView out) {
    at_start = false;
    std::size_t got = 0;
    while (got < out.size()) {
      const MutableByteView rest = out.subspan(got);
      std::expected<std::size_t, std::error_code> n =
          is_stream() ? stream(rest) : file.read_some(rest);
      if (!n) {
        if (is_stream() && n.error() == std::errc::interrupted) continue;
        return std::unexpected(read_error(n.error()));
      }
      if (*n == 0) break;
      got += std::min(*n, rest.size());
    }
    return got;
  }
};

FileSender::FileSender(std::unique_ptr<State> s) : s_(std::move(s)) {}
FileSender::FileSender(FileSender&&) noexcept = default;
FileSender& FileSender::operator=(FileSender&&) noexcept = default;
FileSender::~FileSender() = default;

FileSender FileSender::over_stream(wire::FileMeta meta, ByteReader reader) {
  auto s = std::make_unique<State>();
  s->meta = std::move(meta);
  s->stream = std::move(reader);
  return FileSender(std::move(s));
}

const wire::FileMeta& FileSender::meta() const { return s_->meta; }
std::uint64_t FileSender::offset() const { return s_->offset; }
bool FileSender::started() const { return s_->started; }
bool FileSender::finished() const { return s_->finished; }
std::optional<wire::Hash32> FileSender::final_hash() const { return s_->final_hash; }
std::uint64_t FileSender::slice_size() const { return s_->slice; }
void FileSender::set_slice_size(std::uint64_t n) { s_->slice = clamp_slice(n); }

std::expected<FileSender, ProtocolError> open_file_source(const std::filesystem::path& path, wire::FileMeta meta) {
  auto file = platform::real_file_system().open_for_reading(path);
  if (!file) {
    // A folder is refused at the open; it fails as its first read would.
    if (file.error() == std::errc::is_a_directory) return std::unexpected(read_error(file.error()));
    return std::unexpected(ProtocolError::io(file.error()));
  }
  auto s = std::make_unique<FileSender::State>();
  s->meta = std::move(meta);
  s->file = std::move(*file);
  if (auto stamp = s->file.info()) s->snapshot = *stamp;
  return FileSender(std::move(s));
}

std::expected<void, ProtocolError> check_resume(FileSender& sender, const wire::Accept& accept) {
  FileSender::State& s = *sender.s_;
  s.reader.reset();
  if (accept.file_id != s.meta.file_id) return std::unexpected(wire::error_new(ErrorCode::UnknownFile, "accept for another file"));
  const std::uint64_t at = accept.resume_offset;
  if (at > s.meta.size || at % wire::kChunkSize != 0)
    return std::unexpected(wire::error_new(ErrorCode::BadOffset, "resume offset"));
  if (s.is_stream()) {
    if (at != 0 || s.started) return std::unexpected(wire::error_new(ErrorCode::BadOffset, "a stream cannot resume"));
  } else if (!s.at_start) {
    if (auto sought = s.file.seek(0); !sought) return std::unexpected(ProtocolError::io(sought.error()));
    s.at_start = true;
  }
  s.whole.reset();
  s.chunk.reset();
  s.last_chunk_hash.reset();
  if (at == 0) {
    s.offset = 0;
    s.started = true;
    return {};
  }
  // The phone keeps the prefix; re-read it for the whole-file hash and to
  // compare the last chunk with the phone's.
  Bytes buf(kResumeBufferSize);
  wire::Hash32 last{};
  for (std::uint64_t pos = 0; pos < at;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min({to_chunk_end(pos), at - pos, std::uint64_t{kResumeBufferSize}}));
    const MutableByteView piece(buf.data(), n);
    auto got = s.fill(piece);
    if (!got) return std::unexpected(got.error());
    if (*got < n) return std::unexpected(early_end());
    s.whole.update(piece);
    s.chunk.update(piece);
    pos += n;
    if (pos % wire::kChunkSize == 0 || pos == at) {
      last = s.chunk.finish();
      s.chunk.reset();
    }
  }
  if (!accept.last_chunk_hash || accept.last_chunk_hash->size() != last.size() ||
      !std::equal(last.begin(), last.end(), accept.last_chunk_hash->begin())) {
    return std::unexpected(wire::error_new(ErrorCode::ResumeMismatch, "receiver's last chunk differs from ours"));
  }
  s.offset = at;
  s.started = true;
  return {};
}

namespace {

// The end of a file: refuse a file that shrank or was rewritten since it was
// opened (what went out may mix two versions), else FileEnd.
std::expected<StepResult, ProtocolError> finish(FileSender::State& s, SendContext& ctx) {
  if (!s.is_stream() && s.snapshot) {
    if (auto now = s.file.info()) {
      const bool shrank = now->size < s.snapshot->size;
      const bool rewritten = now->size == s.snapshot->size && now->mtime_ns != s.snapshot->mtime_ns;
      if (shrank || rewritten) {
        return std::unexpected(
            wire::error_new(ErrorCode::Io, std::string("source_unreadable: ") + std::string(kChangedWhileSending)));
      }
    }
  }
  s.reader.reset();  // it stopped at the end: the whole-file hash is complete
  // (Resumed at its end, a file of one chunk sent no ChunkHash now: its
  // prefix went into whole.)
  const wire::Hash32 hash =
      wire::is_single_chunk(s.meta.size) && s.last_chunk_hash ? *s.last_chunk_hash : s.whole.finish();
  if (auto sent = send_frame_locked(ctx.writer, wire::encode_file_end({s.meta.file_id, s.offset, hash})); !sent)
    return std::unexpected(sent.error());
  s.final_hash = hash;
  s.finished = true;
  return StepResult::finished;
}

// One Data frame of bytes at the current offset, which then moves past them.
std::expected<void, ProtocolError> send_data(FileSender::State& s, SendContext& ctx, ByteView bytes) {
  ctx.bytes_sent += bytes.size();
  const auto head = wire::data_head(s.meta.file_id, s.offset);
  const ByteView parts[] = {ByteView(head), bytes};
  if (auto sent = send_frame_locked_parts(ctx.writer, wire::frame_type_byte(wire::FrameType::Data), 0, parts); !sent)
    return std::unexpected(sent.error());
  s.offset += bytes.size();
  return {};
}

// The hash of the chunk the offset has just ended.
std::expected<void, ProtocolError> send_chunk_hash(FileSender::State& s, SendContext& ctx, const wire::Hash32& hash) {
  const wire::ChunkHash ch{s.meta.file_id, (s.offset - 1) / wire::kChunkSize, hash};
  s.last_chunk_hash = hash;
  return send_frame_locked(ctx.writer, wire::encode_chunk_hash(ch));
}

void start_reader(FileSender::State& s) {
  const bool known_size = s.meta.size != wire::kStreamSize;
  SliceReader::Plan plan;
  plan.offset = s.offset;
  if (known_size) plan.size = s.meta.size;
  plan.slice = static_cast<std::size_t>(s.slice);
  // A file of known size that ends early was cut while it was sent.
  auto fill = [&s, known_size](MutableByteView out) -> std::expected<std::size_t, ProtocolError> {
    auto got = s.fill(out);
    if (got && known_size && *got < out.size()) return std::unexpected(early_end());
    return got;
  };
  s.reader = std::make_unique<SliceReader>(std::move(fill), s.chunk, s.whole, plan);
}

// One step with the reading thread: the next slice as Data, its chunk's hash
// when it ends one, FileEnd after the last.
std::expected<StepResult, ProtocolError> send_read_slice(FileSender::State& s, SendContext& ctx) {
  auto slice = s.reader->next();
  if (!slice) return std::unexpected(slice.error());
  if (!slice->bytes.empty()) {
    if (auto sent = send_data(s, ctx, slice->bytes); !sent) return std::unexpected(sent.error());
  }
  if (slice->chunk_hash) {
    if (auto sent = send_chunk_hash(s, ctx, *slice->chunk_hash); !sent) return std::unexpected(sent.error());
  }
  if (!slice->end) return StepResult::more;
  s.end_reached = true;
  return finish(s, ctx);
}

}  // namespace

std::expected<StepResult, ProtocolError> send_step(FileSender& sender, SendContext& ctx) {
  FileSender::State& s = *sender.s_;
  if (s.finished) return StepResult::finished;
  const bool unknown_size = s.meta.size == wire::kStreamSize;
  if ((!unknown_size && s.offset >= s.meta.size) || s.end_reached) return finish(s, ctx);

  std::uint64_t want = std::min(to_chunk_end(s.offset), s.slice);
  if (!unknown_size) want = std::min(want, s.meta.size - s.offset);
  if (want > kSliceMax) return std::unexpected(wire::error_new(ErrorCode::FrameTooLarge, "data slice"));
  if (!s.reader && (unknown_size || s.meta.size - s.offset > std::max(s.slice, kReadHereMax))) start_reader(s);
  if (s.reader) return send_read_slice(s, ctx);
  if (!s.buffer) s.buffer.reset(new std::uint8_t[kSendBufferSize]);
  const MutableByteView piece(s.buffer.get(), static_cast<std::size_t>(want));
  auto got = s.fill(piece);
  if (!got) return std::unexpected(got.error());
  if (*got < want) {
    if (!unknown_size) return std::unexpected(early_end());
    s.end_reached = true;
  }
  const ByteView bytes(piece.data(), *got);

  if (!bytes.empty()) {
    if (auto sent = send_data(s, ctx, bytes); !sent) return std::unexpected(sent.error());
    s.chunk.update(bytes);
    if (!wire::is_single_chunk(s.meta.size)) s.whole.update(bytes);
    const bool due = s.end_reached || s.offset == s.meta.size || s.offset % wire::kChunkSize == 0;
    if (!due) return StepResult::more;
  } else if (s.offset % wire::kChunkSize == 0) {
    // The stream ended on a chunk boundary: that chunk's hash is out already.
    return finish(s, ctx);
  }

  if (auto sent = send_chunk_hash(s, ctx, s.chunk.finish()); !sent) return std::unexpected(sent.error());
  s.chunk.reset();
  if (s.end_reached) return finish(s, ctx);
  return StepResult::more;
}

std::optional<ReasonDetail> peer_reason_detail(const std::optional<std::string>& reason,
                                               const std::optional<std::string>& detail) {
  if (!reason || reason->empty() || reason->size() > kReasonMax) return std::nullopt;
  for (const char c : *reason) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return std::nullopt;
  }
  return ReasonDetail{*reason, detail ? text::cut_utf8(*detail, kPeerDetailMax) : std::string()};
}

ProtocolError remote_error_from_reply(ErrorCode code, const std::optional<ReasonDetail>& pair,
                                      std::string_view fixed) {
  if (!pair) return ProtocolError::remote(code, std::string(fixed));
  return ProtocolError::remote(code, pair->reason + ": " + pair->detail);
}

void set_send_state(SessionHandle& session, std::uint64_t total, std::uint64_t resumed_from, std::uint64_t sent) {
  std::lock_guard lock(session.send_state.mutex);
  session.send_state.values = {total, resumed_from, sent};
}

std::array<std::uint64_t, 3> send_state_of(SessionHandle& session) {
  std::lock_guard lock(session.send_state.mutex);
  return session.send_state.values;
}

std::expected<void, ProtocolError> send_clip_file(const std::shared_ptr<SessionHandle>& session,
                                                  const std::filesystem::path& path, const ClipFileMeta& clip) {
  auto meta = file_meta_for(path);
  if (!meta) return std::unexpected(meta.error());
  std::copy(clip.file_id.begin(), clip.file_id.end(), meta->file_id.begin());
  meta->name = clip.name;
  meta->mime = clip.mime;
  auto sent = send_file(*session, path, std::move(*meta));
  if (!sent) return std::unexpected(sent.error());
  return {};
}

std::expected<wire::FileMeta, ProtocolError> file_meta_for(const std::filesystem::path& path) {
  auto local = identity::file_id_for(path);
  if (!local) return std::unexpected(local.error());
  wire::FileMeta m;
  m.file_id = local->file_id;
  m.name = std::move(local->name);
  m.size = local->size;
  // A time past the signed range cannot be offered; it travels as none.
  if (local->mtime_ms && *local->mtime_ms <= static_cast<std::uint64_t>(INT64_MAX))
    m.mtime_ms = static_cast<std::int64_t>(*local->mtime_ms);
  m.chunk_size = local->chunk_size;
  return m;
}

std::expected<wire::Hash32, ProtocolError> blake3_file(const std::filesystem::path& path) {
  auto file = platform::real_file_system().open_for_reading(path);
  if (!file) return std::unexpected(ProtocolError::io(file.error()));
  crypto::Blake3 h;
  std::uint8_t block[kHashFileBlock];
  for (;;) {
    auto n = file->read_some(block);
    if (!n) return std::unexpected(ProtocolError::io(n.error()));
    if (*n == 0) break;
    h.update(ByteView(block, *n));
  }
  return h.finish();
}

namespace {

// Removes the waiter's keys on every way out.
class KeysGuard {
 public:
  KeysGuard(PendingReplies& table, std::vector<ReplyKey> keys) : table_(table), keys_(std::move(keys)) {}
  ~KeysGuard() { remove_reply_waiters(table_, keys_); }
  KeysGuard(const KeysGuard&) = delete;
  KeysGuard& operator=(const KeysGuard&) = delete;
  std::span<const ReplyKey> keys() const { return keys_; }

 private:
  PendingReplies& table_;
  std::vector<ReplyKey> keys_;
};

}  // namespace

ProtocolError stopped_send_error() { return wire::error_new(ErrorCode::Cancelled, "the send was stopped on this PC"); }

bool is_stopped_send(const ProtocolError& error) { return error == stopped_send_error(); }

std::expected<SendReport, ProtocolError> send_file(SessionHandle& session, const std::filesystem::path& path,
                                                   wire::FileMeta meta, const std::atomic<bool>* stop) {
  const wire::FileId id = meta.file_id;
  KeysGuard keys(*session.pending, {OfferFile{id}, DoneFile{id}});
  // The receiver is declared after the guard, so it is dropped before the
  // keys are removed.
  auto rx = register_reply_waiter(*session.pending, keys.keys());
  if (!rx) return std::unexpected(rx.error());
  // Checked after the waiter is registered: a stop set later also wakes it.
  const auto stopped = [&] { return stop && stop->load(std::memory_order_acquire); };
  bool offered = false;
  // The phone that was offered the file hears that nothing more comes.
  const auto end_stopped = [&](const ProtocolError& e) {
    if (offered && is_stopped_send(e)) {
      (void)send_frame(*session.writer, wire::encode_cancel({id, ErrorCode::Cancelled, std::nullopt, std::nullopt}));
    }
    return std::unexpected(e);
  };
  if (stopped()) return std::unexpected(stopped_send_error());

  auto opened = open_file_source(path, meta);
  if (!opened) return std::unexpected(opened.error());
  FileSender sender = std::move(*opened);
  const std::uint64_t size = meta.size;
  set_send_state(session, size, 0, 0);
  sender.set_slice_size(session.data_slice);

  const auto offer_at = SessionClock::now();
  if (auto sent = send_frame(*session.writer, wire::encode_offer(id, std::span<const wire::FileMeta>(&meta, 1)));
      !sent)
    return std::unexpected(sent.error());
  offered = true;

  const auto answer_deadline = offer_at + session.reply_timeout;
  wire::Accept accept;
  for (;;) {
    auto reply = wait_reply(*rx, answer_deadline);
    if (!reply) return end_stopped(reply.error());
    if (auto* r = std::get_if<wire::Reject>(&*reply))
      return std::unexpected(remote_error_from_reply(r->code, peer_reason_detail(r->reason, r->detail), "rejected"));
    if (auto* a = std::get_if<wire::Accept>(&*reply)) {
      accept = std::move(*a);
      break;
    }
  }
  SendReport report;
  report.accept_wait = SessionClock::now() - offer_at;
  report.resumed_from = accept.resume_offset;
  report.size = size;
  set_send_state(session, size, report.resumed_from, 0);
  if (auto ok = check_resume(sender, accept); !ok) {
    // The phone has accepted and would wait for data that never comes: tell it.
    (void)send_frame(*session.writer, wire::encode_cancel({id, ok.error().code(), std::nullopt, std::nullopt}));
    return std::unexpected(ok.error());
  }

  const auto stream_at = SessionClock::now();
  ProgressTracker tracker;
  tracker.name = meta.name;
  tracker.mime = meta.mime;
  tracker.file_id = id;
  tracker.transfer_id = id;
  tracker.total = size;
  tracker.resumed_from = report.resumed_from;
  emit_progress(tracker, Direction::send, sender.offset(), *session.progress);

  SendContext ctx{*session.writer};
  for (;;) {
    if (stopped()) return end_stopped(stopped_send_error());
    auto step = send_step(sender, ctx);
    set_send_state(session, size, report.resumed_from, ctx.bytes_sent);
    if (!step) {
      const ProtocolError& e = step.error();
      if (e.is_protocol() && e.code() != ErrorCode::Cancelled) {
        (void)send_frame(*session.writer, wire::encode_cancel({id, e.code(), std::nullopt, std::nullopt}));
      }
      return std::unexpected(e);
    }
    if (*step == StepResult::finished) break;
    while (auto item = rx->try_recv()) {
      if (!*item) return end_stopped(item->error());
      if (auto* r = std::get_if<wire::Reject>(&**item))
        return std::unexpected(
            remote_error_from_reply(r->code, peer_reason_detail(r->reason, r->detail), "receiver stopped the file"));
      if (auto* d = std::get_if<wire::FileDone>(&**item); d && d->code != ErrorCode::Ok)
        return std::unexpected(
            remote_error_from_reply(d->code, peer_reason_detail(d->reason, d->detail), "receiver stopped the file"));
    }
    emit_progress(tracker, Direction::send, sender.offset(), *session.progress);
  }
  emit_progress(tracker, Direction::send, sender.offset(), *session.progress);

  for (;;) {
    auto reply = wait_reply(*rx, SessionClock::now() + session.reply_timeout);
    if (!reply) return end_stopped(reply.error());
    auto* done = std::get_if<wire::FileDone>(&*reply);
    if (!done) continue;
    if (done->code != ErrorCode::Ok)
      return std::unexpected(
          remote_error_from_reply(done->code, peer_reason_detail(done->reason, done->detail), "receiver rejected file"));
    break;
  }
  report.blake3 = *sender.final_hash();
  report.bytes_sent = ctx.bytes_sent;
  report.transfer_time = SessionClock::now() - stream_at;
  return report;
}

}  // namespace velkrin::session
