#include "core/wire/record.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "core/spin_wait.h"
#include "platform/thread_name.h"

namespace velkrin::wire {

namespace {

// How reading ends when a read gave ec, or the end of the stream (no ec).
ProtocolError read_end(std::error_code ec) {
  if (!ec || is_unexpected_eof(ec)) return ProtocolError::closed();
  return ProtocolError::io(ec);
}

std::size_t size_of(std::span<const ByteView> parts) {
  std::size_t total = 0;
  for (ByteView p : parts) total += p.size();
  return total;
}

// Copies the parts one after another to `to`; the bytes copied.
std::size_t copy_parts(std::span<const ByteView> parts, std::uint8_t* to) {
  std::size_t at = 0;
  for (ByteView p : parts) {
    if (!p.empty()) std::memcpy(to + at, p.data(), p.size());
    at += p.size();
  }
  return at;
}

}  // namespace

void RawBuffer::reserve(std::size_t n) {
  if (n <= capacity_) return;
  const std::size_t cap = std::max(n, capacity_ * 2);
  std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[cap]);
  if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
  data_ = std::move(grown);
  capacity_ = cap;
}

std::expected<std::uint64_t, ProtocolError> CipherState::next_nonce() {
  if (n_ == UINT64_MAX) return std::unexpected(ProtocolError::crypto("nonce exhausted"));
  return n_++;
}

std::expected<void, ProtocolError> seal_records(CipherState& cs, std::span<const ByteView> parts, RawBuffer& out) {
  const std::size_t total = size_of(parts);
  if (total == 0) return {};
  const std::size_t records = (total + kRecordMaxPlaintext - 1) / kRecordMaxPlaintext;
  std::size_t at = out.size();
  out.resize(at + total + records * (2 + kRecordTagLen));
  std::uint8_t* base = out.data();

  std::size_t part = 0, part_off = 0;
  std::size_t left = total;
  while (left > 0) {
    const std::size_t piece = std::min(left, kRecordMaxPlaintext);
    const std::size_t len = piece + kRecordTagLen;
    base[at] = static_cast<std::uint8_t>(len >> 8);
    base[at + 1] = static_cast<std::uint8_t>(len);
    std::uint8_t* body = base + at + 2;
    auto nonce = cs.next_nonce();
    if (!nonce) return std::unexpected(nonce.error());
    crypto::ChaChaPoly& aead = cs.aead();
    if (!aead.seal_begin(crypto::nonce_from_counter(*nonce), {})) return std::unexpected(ProtocolError::crypto("seal"));
    // Sealed from the parts straight into its place in the record: the one
    // pass over the payload on the way out is the encryption itself.
    std::size_t filled = 0;
    while (filled < piece) {
      const ByteView p = parts[part];
      const std::size_t n = std::min(piece - filled, p.size() - part_off);
      if (!aead.seal_update(p.subspan(part_off, n), body + filled))
        return std::unexpected(ProtocolError::crypto("seal"));
      filled += n;
      part_off += n;
      if (part_off == p.size()) {
        ++part;
        part_off = 0;
      }
    }
    std::span<std::uint8_t, kRecordTagLen> tag(body + piece, kRecordTagLen);
    if (!aead.seal_finish(tag)) return std::unexpected(ProtocolError::crypto("seal"));
    at += 2 + len;
    left -= piece;
  }
  return {};
}

void StreamWorker::stop_and_join() {
  bool in_call = false;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    in_call = in_call_;
  }
  changed_.notify_all();
  // A read or write blocked on a peer that does nothing ends only with the stream.
  if (in_call) stream_.shutdown();
  thread_.join();
}

RawBuffer StreamWorker::take_buffer() {
  if (spare_.empty()) {
    ++made_;
    return {};
  }
  RawBuffer buffer = std::move(spare_.back());
  spare_.pop_back();
  return buffer;
}

void StreamWorker::keep_spare(RawBuffer buffer) {
  buffer.clear();
  spare_.push_back(std::move(buffer));
}

QueuedSender::QueuedSender(ByteStream& stream, CipherState& cipher) : StreamWorker(stream), cipher_(cipher) {
  thread_ = std::thread([this] {
    platform::set_current_thread_name("record-send");
    run();
  });
}

QueuedSender::~QueuedSender() {
  stop_and_join();
  // No waiter outlives the writer (its calls hold the writer); set free all the same.
  for (auto* lane : {&ahead_, &queued_}) {
    for (Item& item : *lane) retire(item);
  }
}

std::expected<void, ProtocolError> QueuedSender::seal_and_write() {
  out_.clear();
  for (const Item& item : taken_) {
    const ByteView all(item.plain.bytes.data(), item.plain.bytes.size());
    std::size_t from = 0;
    const auto seal = [&](std::size_t to) -> std::expected<void, ProtocolError> {
      const ByteView frame = all.subspan(from, to - from);
      from = to;
      return seal_records(cipher_, std::span<const ByteView>(&frame, 1), out_);
    };
    for (std::size_t end : item.plain.ends) {
      if (auto sealed = seal(end); !sealed) return sealed;
    }
    if (from < all.size()) {
      if (auto sealed = seal(all.size()); !sealed) return sealed;
    }
  }
  if (out_.size() == 0) return {};
  if (const std::error_code ec = stream_.write_all(ByteView(out_.data(), out_.size()))) {
    return std::unexpected(ProtocolError::io(ec));
  }
  return {};
}

void QueuedSender::retire(Item& item) {
  if (item.done) *item.done = true;
  item.done = nullptr;
  if (item.bulk) keep_spare(std::move(item.plain.bytes));
  if (item.small) --small_waiting_;
}

void QueuedSender::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (ahead_.empty() && queued_.empty() && !stop_) {
      const std::uint64_t seen = pushes_.load(std::memory_order_relaxed);
      lock.unlock();
      spin_.spin_while_unchanged(pushes_, seen);
      lock.lock();
    }
    changed_.wait(lock, [&] { return stop_ || !ahead_.empty() || !queued_.empty(); });
    if (stop_) return;
    // Frames handed over ahead go first: a control frame waits only for the
    // bulk frame being written, not for those queued behind it. Small ones
    // waiting one behind another are joined into one write.
    std::size_t joined = 0;
    for (;;) {
      std::deque<Item>& lane = ahead_.empty() ? queued_ : ahead_;
      if (lane.empty()) break;
      const std::size_t size = lane.front().plain.bytes.size();
      if (!taken_.empty() && joined + size > kJoinedMax) break;
      joined += size;
      taken_.push_back(std::move(lane.front()));
      lane.pop_front();
    }
    in_call_ = true;
    lock.unlock();
    auto written = seal_and_write();
    // A broken connection must be noticed at once by the reading half too.
    if (!written) stream_.shutdown();
    lock.lock();
    in_call_ = false;
    bool waited = false;
    for (Item& item : taken_) {
      waited = waited || item.done != nullptr;
      retire(item);
    }
    taken_.clear();
    if (!written && !failed_) {
      failed_ = written.error();
      for (auto* dropped : {&ahead_, &queued_}) {
        for (Item& i : *dropped) retire(i);
        dropped->clear();
      }
    }
    // A sender waiting for a buffer is woken once half of them are free, not
    // at every write: each wake-up costs a system call on both sides.
    if (!written || waited || (ahead_.empty() && queued_.empty()) || spare_.size() >= kBuffers / 2 ||
        (small_full_ && small_waiting_ <= kSmallWaiting / 2)) {
      changed_.notify_all();
    }
  }
}

RawBuffer QueuedSender::take() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return buffer_free(kBuffers); });
  return take_buffer();
}

void QueuedSender::push(RawBuffer frame) {
  {
    std::lock_guard lock(mutex_);
    if (failed_) {
      keep_spare(std::move(frame));
    } else {
      queued_.push_back(Item{PlainFrames{std::move(frame), {}}, true, false, nullptr});
      pushes_.fetch_add(1, std::memory_order_release);
    }
  }
  changed_.notify_all();
}

void QueuedSender::push_small(RawBuffer frame) {
  {
    std::unique_lock lock(mutex_);
    if (small_waiting_ >= kSmallWaiting) {
      small_full_ = true;
      changed_.wait(lock, [&] { return failed_ || small_waiting_ < kSmallWaiting; });
      small_full_ = false;
    }
    if (failed_) return;
    queued_.push_back(Item{PlainFrames{std::move(frame), {}}, false, true, nullptr});
    ++small_waiting_;
    pushes_.fetch_add(1, std::memory_order_release);
  }
  changed_.notify_all();
}

void QueuedSender::give_back(RawBuffer buffer) {
  {
    std::lock_guard lock(mutex_);
    keep_spare(std::move(buffer));
  }
  changed_.notify_all();
}

std::expected<void, ProtocolError> QueuedSender::write_waiting(PlainFrames frames, bool ahead) {
  bool done = false;
  std::unique_lock lock(mutex_);
  if (failed_) return std::unexpected(*failed_);
  (ahead ? ahead_ : queued_).push_back(Item{std::move(frames), false, false, &done});
  pushes_.fetch_add(1, std::memory_order_release);
  changed_.notify_all();
  changed_.wait(lock, [&] { return done; });
  if (failed_) return std::unexpected(*failed_);
  return {};
}

std::expected<void, ProtocolError> QueuedSender::drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  const auto done = [&] { return failed_ || (ahead_.empty() && queued_.empty() && !in_call_); };
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    changed_.wait(lock, done);
  } else if (!changed_.wait_until(lock, deadline, done)) {
    return std::unexpected(ProtocolError::io(std::make_error_code(std::errc::timed_out)));
  }
  if (failed_) return std::unexpected(*failed_);
  return {};
}

std::optional<ProtocolError> QueuedSender::failure() {
  std::lock_guard lock(mutex_);
  return failed_;
}

std::size_t QueuedSender::waiting() {
  std::lock_guard lock(mutex_);
  return ahead_.size() + queued_.size();
}

void QueuedSender::wait_for_room() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return failed_ || buffer_free(kBuffers); });
}

std::size_t RecordWriter::frames_waiting() const {
  QueuedSender* behind = behind_any_thread_.load(std::memory_order_acquire);
  return behind ? behind->waiting() : 0;
}

void RecordWriter::wait_for_room_behind(std::size_t frame_bytes) const {
  if (QueuedSender::is_small(frame_bytes)) return;
  if (QueuedSender* behind = behind_any_thread_.load(std::memory_order_acquire)) behind->wait_for_room();
}

RecordWriter::RecordWriter(std::unique_ptr<ByteStream> stream, ByteView send_key, std::uint64_t first_nonce)
    : stream_(std::move(stream)), cipher_(send_key, first_nonce) {}

RecordWriter::~RecordWriter() = default;

std::expected<void, ProtocolError> RecordWriter::flush(std::chrono::steady_clock::time_point deadline) {
  if (!behind_) return {};
  return behind_->drain(deadline);
}

namespace {

// The frames' plaintexts one after another, as the QueuedSender takes them.
PlainFrames plain_frames(std::span<const std::span<const ByteView>> frames) {
  PlainFrames out;
  std::size_t total = 0;
  for (std::span<const ByteView> parts : frames) total += size_of(parts);
  out.bytes.resize(total);
  std::size_t at = 0;
  for (std::span<const ByteView> parts : frames) {
    at += copy_parts(parts, out.bytes.data() + at);
    if (frames.size() > 1) out.ends.push_back(at);
  }
  return out;
}

}  // namespace

std::expected<void, ProtocolError> RecordWriter::write_records_behind(std::span<const ByteView> parts) {
  const std::size_t total = size_of(parts);
  if (!behind_) {
    // Small frames, and a sender that has sent nothing large yet, gain
    // nothing from a thread: write them here.
    if (total < kRecordMaxPlaintext || behind_failed_) return write_records(parts);
    try {
      behind_ = std::make_unique<QueuedSender>(*stream_, cipher_);
      behind_any_thread_.store(behind_.get(), std::memory_order_release);
    } catch (const std::system_error&) {
      behind_failed_ = true;
      return write_records(parts);
    }
  }
  if (auto failed = behind_->failure()) return std::unexpected(*failed);
  if (QueuedSender::is_small(total)) {
    RawBuffer frame(total);
    frame.resize(total);
    copy_parts(parts, frame.data());
    behind_->push_small(std::move(frame));
    return {};
  }
  RawBuffer frame = behind_->take();
  if (total == 0) {
    behind_->give_back(std::move(frame));
    return {};
  }
  // Only copied here: the sender's thread seals it when its write begins.
  frame.resize(total);
  copy_parts(parts, frame.data());
  behind_->push(std::move(frame));
  return {};
}

std::expected<void, ProtocolError> RecordWriter::write_records(std::span<const ByteView> parts) {
  return write_records_of_frames(std::span<const std::span<const ByteView>>(&parts, 1));
}

std::expected<void, ProtocolError> RecordWriter::write_records_ahead(std::span<const ByteView> parts) {
  if (!behind_) return write_records(parts);
  return behind_->write_waiting(plain_frames(std::span<const std::span<const ByteView>>(&parts, 1)), true);
}

std::expected<void, ProtocolError> RecordWriter::write_records_of_frames(
    std::span<const std::span<const ByteView>> frames) {
  // Once a QueuedSender seals, every frame goes through it, in order.
  if (behind_) return behind_->write_waiting(plain_frames(frames), false);
  records_.clear();
  for (std::span<const ByteView> parts : frames) {
    if (auto sealed = seal_records(cipher_, parts, records_); !sealed) return sealed;
  }
  if (records_.size() == 0) return {};
  const std::error_code ec = stream_->write_all(ByteView(records_.data(), records_.size()));
  if (ec) {
    // A broken connection must be noticed at once by the reading half too.
    stream_->shutdown();
    return std::unexpected(ProtocolError::io(ec));
  }
  return {};
}

ReadAhead::ReadAhead(ByteStream& stream) : StreamWorker(stream) {
  thread_ = std::thread([this] {
    platform::set_current_thread_name("record-read");
    run();
  });
}

ReadAhead::~ReadAhead() { stop_and_join(); }

void ReadAhead::run() {
  for (;;) {
    RawBuffer buffer;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || buffer_free(kChunks); });
      if (stop_) return;
      buffer = take_buffer();
      in_call_ = true;
    }
    if (buffer.capacity() == 0) buffer.reserve(kHeadroom + kChunk);
    auto got = stream_.read_some(MutableByteView(buffer.data() + kHeadroom, kChunk));
    Piece piece;
    if (!got) {
      piece.end = true;
      piece.error = got.error();
    } else if (*got == 0) {
      piece.end = true;
    } else {
      piece.size = *got;
      piece.buffer = std::move(buffer);
    }
    const bool end = piece.end;
    {
      std::lock_guard lock(mutex_);
      in_call_ = false;
      ready_.push_back(std::move(piece));
    }
    changed_.notify_all();
    if (end) return;
  }
}

ReadAhead::Piece ReadAhead::next() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !ready_.empty(); });
  if (ready_.front().end) return Piece{{}, 0, true, ready_.front().error};
  Piece piece = std::move(ready_.front());
  ready_.pop_front();
  return piece;
}

void ReadAhead::give_back(RawBuffer buffer) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    keep_spare(std::move(buffer));
    // The receiving thread, when it waits for a buffer, is woken once half
    // of them are free (the rest still hold received bytes), not for each.
    wake = spare_.size() >= kChunks / 2;
  }
  if (wake) changed_.notify_all();
}

bool ReadAhead::has_ready() {
  std::lock_guard lock(mutex_);
  return !ready_.empty() && !ready_.front().end;
}

bool RecordReader::input_waiting() const {
  return pos_ < buf_.size() || in_pos_ < in_end_ || (ahead_ && ahead_->has_ready());
}

RecordReader::RecordReader(std::unique_ptr<ByteStream> stream, ByteView recv_key, std::uint64_t first_nonce)
    : stream_(std::move(stream)), cipher_(recv_key, first_nonce), in_(kReaderInputStart) {}

RecordReader::~RecordReader() = default;

void RecordReader::grow_input(std::size_t n) {
  std::size_t cap = in_.capacity();
  while (cap < n) cap *= 2;
  in_.resize(in_end_);
  in_.reserve(cap);
}

std::expected<void, ProtocolError> RecordReader::fill_ahead(std::size_t n) {
  while (in_end_ - in_pos_ < n) {
    ReadAhead::Piece piece = ahead_->next();
    if (piece.end) return std::unexpected(read_end(piece.error));
    // The unopened bytes, less than one record, go in front of the piece's,
    // and the piece's buffer becomes the input buffer.
    const std::size_t keep = in_end_ - in_pos_;
    const std::size_t front = ReadAhead::kHeadroom - keep;
    if (keep > 0) std::memcpy(piece.buffer.data() + front, in_.data() + in_pos_, keep);
    RawBuffer old = std::move(in_);
    in_ = std::move(piece.buffer);
    in_pos_ = front;
    in_end_ = ReadAhead::kHeadroom + piece.size;
    // The reader's first, smaller buffer is not one the read-ahead can use.
    if (old.capacity() >= ReadAhead::kHeadroom + ReadAhead::kChunk) ahead_->give_back(std::move(old));
  }
  return {};
}

std::expected<void, ProtocolError> RecordReader::fill(std::size_t n) {
  if (in_end_ - in_pos_ >= n) return {};
  if (bulk_ && !ahead_) {
    bulk_ = false;
    try {
      ahead_ = std::make_unique<ReadAhead>(*stream_);
    } catch (const std::system_error&) {
      ahead_failed_ = true;  // go on receiving here
    }
  }
  if (ahead_) return fill_ahead(n);
  if (in_pos_ == in_end_) in_pos_ = in_end_ = 0;  // all opened: read from the start again
  if (in_pos_ + n > in_.capacity()) {
    // Move the partial record to the front; it is at most one record long.
    const std::size_t keep = in_end_ - in_pos_;
    if (keep > 0) std::memmove(in_.data(), in_.data() + in_pos_, keep);
    in_pos_ = 0;
    in_end_ = keep;
    if (n > in_.capacity()) grow_input(n);
  }
  while (in_end_ - in_pos_ < n) {
    const std::size_t room = in_.capacity() - in_end_;
    auto got = stream_->read_some(MutableByteView(in_.data() + in_end_, room));
    if (!got) return std::unexpected(read_end(got.error()));
    if (*got == 0) return std::unexpected(read_end({}));
    in_end_ += *got;
    // A read that filled a good part of the buffer, and could have taken
    // more: the peer sends faster than this reads, so take more per read.
    if (*got == room && 2 * room >= in_.capacity()) {
      if (in_.capacity() < kReaderInputCapacity) {
        grow_input(in_.capacity() * 2);
      } else if (!ahead_failed_) {
        bulk_ = true;
      }
    }
  }
  return {};
}

std::expected<void, ProtocolError> RecordReader::read_record() {
  if (auto r = read_record_into({}); !r) return std::unexpected(r.error());
  return {};
}

std::expected<std::size_t, ProtocolError> RecordReader::read_record_into(MutableByteView into) {
  if (auto r = fill(2); !r) return std::unexpected(r.error());
  const std::size_t len = (std::size_t{in_.data()[in_pos_]} << 8) | in_.data()[in_pos_ + 1];
  if (auto r = fill(2 + len); !r) return std::unexpected(r.error());
  const std::uint8_t* record = in_.data() + in_pos_ + 2;
  if (len < kRecordTagLen) return std::unexpected(ProtocolError::crypto("short record"));
  auto nonce = cipher_.next_nonce();
  if (!nonce) return std::unexpected(nonce.error());
  const std::size_t n = len - kRecordTagLen;
  std::span<const std::uint8_t, kRecordTagLen> tag(record + n, kRecordTagLen);

  if (pos_ == buf_.size() && n > 0 && n <= into.size()) {
    if (!cipher_.aead().open_to(*nonce, {}, ByteView(record, n), into.first(n), tag))
      return std::unexpected(ProtocolError::crypto("record authentication failed"));
    in_pos_ += 2 + len;
    return n;
  }

  // Compact only once the consumed part is at least as large as the unread
  // part, so that moving bytes costs no more than what was consumed.
  const std::size_t filled = buf_.size();
  if (pos_ != 0 && pos_ >= filled / 2) {
    const std::size_t keep = filled - pos_;
    if (keep > 0) std::memmove(buf_.data(), buf_.data() + pos_, keep);
    buf_.resize(keep);
    pos_ = 0;
  }

  // Opened straight from the received bytes to behind the unread plaintext:
  // the one pass over the bytes is the decryption itself.
  const std::size_t at = buf_.size();
  buf_.reserve(at + n);
  if (!cipher_.aead().open_to(*nonce, {}, ByteView(record, n), MutableByteView(buf_.data() + at, n), tag))
    return std::unexpected(ProtocolError::crypto("record authentication failed"));
  in_pos_ += 2 + len;
  buf_.resize(at + n);
  return 0;
}

}  // namespace velkrin::wire
