#pragma once
// Sealed transport records: after the handshake every byte of a connection
// travels in records of a 2-byte big-endian length L (16..65535) followed by
// L - 16 bytes of ChaCha20-Poly1305 ciphertext and the 16-byte tag. Each
// direction has its own key and a nonce counter that starts at 0 and moves one
// step per record (Noise nonce: four zero bytes, then the counter little-endian).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/crypto/aead.h"
#include "core/spin_wait.h"
#include "core/wire/byte_stream.h"
#include "core/wire/protocol_error.h"

namespace velkrin::wire {

inline constexpr std::size_t kRecordTagLen = 16;
inline constexpr std::size_t kRecordMaxLen = 65535;                             // largest L
inline constexpr std::size_t kRecordMaxPlaintext = kRecordMaxLen - kRecordTagLen;  // 65519
inline constexpr std::size_t kReaderInputCapacity = 256 * 1024;  // most received bytes taken in one read
inline constexpr std::size_t kReaderInputStart = 16 * 1024;      // what a reader's first read may take

// A growable byte buffer that does not zero what it grows into; the record
// layer overwrites every byte it uses, so clearing would only cost time.
class RawBuffer {
 public:
  RawBuffer() = default;
  explicit RawBuffer(std::size_t capacity) { reserve(capacity); }
  RawBuffer(RawBuffer&& o) noexcept
      : data_(std::move(o.data_)), size_(std::exchange(o.size_, 0)), capacity_(std::exchange(o.capacity_, 0)) {}
  RawBuffer& operator=(RawBuffer&& o) noexcept {
    data_ = std::move(o.data_);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
    return *this;
  }
  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  // Keeps the first size() bytes; grows the capacity to at least n.
  void reserve(std::size_t n);
  void resize(std::size_t n) {
    reserve(n);
    size_ = n;
  }
  void clear() { size_ = 0; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// One direction's key and nonce counter. Not thread-safe: owned by one half.
class CipherState {
 public:
  // key: 32 bytes; the caller wipes its own copy.
  explicit CipherState(ByteView key, std::uint64_t first_nonce = 0) : aead_(key), n_(first_nonce) {}

  // The counter's value for this record, then one step on; Crypto "nonce
  // exhausted" once the counter has reached 2^64 - 1 (never used as a nonce).
  std::expected<std::uint64_t, ProtocolError> next_nonce();
  std::uint64_t counter() const { return n_; }
  crypto::ChaChaPoly& aead() { return aead_; }

 private:
  crypto::ChaChaPoly aead_;
  std::uint64_t n_;
};

// Seals the concatenation of parts into records of at most 65,519 plaintext
// bytes each and appends them to out (the length prefix, ciphertext, tag).
// Empty input gives no record. Failures: Crypto "seal" or "nonce exhausted".
std::expected<void, ProtocolError> seal_records(CipherState& cs, std::span<const ByteView> parts, RawBuffer& out);

// What QueuedSender and ReadAhead share: a thread of their own that reads or
// writes one stream, and a stop that does not wait for the peer.
class StreamWorker {
 protected:
  explicit StreamWorker(ByteStream& stream) : stream_(stream) {}
  ~StreamWorker() = default;
  StreamWorker(const StreamWorker&) = delete;
  StreamWorker& operator=(const StreamWorker&) = delete;

  // Sets stop_ and wakes the thread; a read or write under way (in_call_) is
  // ended by shutting the stream down. Then joins the thread. Each derived
  // destructor calls it first, while its own members still exist.
  void stop_and_join();

  // The thread's buffers: a spare one, or a new one while fewer than most
  // were made. Both with mutex_ held.
  bool buffer_free(std::size_t most) const { return !spare_.empty() || made_ < most; }
  RawBuffer take_buffer();
  // A buffer back among the spares, emptied; mutex_ held.
  void keep_spare(RawBuffer buffer);

  ByteStream& stream_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;     // guarded by mutex_
  bool in_call_ = false;  // the thread is in a read or write of stream_; guarded by mutex_
  std::vector<RawBuffer> spare_;  // guarded by mutex_
  std::size_t made_ = 0;          // buffers allocated; guarded by mutex_
  std::thread thread_;
};

// Frames waiting for the writer's thread: their plaintext, one frame after
// another, and where each frame ends (empty: one frame).
struct PlainFrames {
  RawBuffer bytes;
  std::vector<std::size_t> ends;
};

// Seals and writes frames on a thread of its own, so that the sender reads
// its next frame while the system sends this one. Frames are sealed only
// when their write begins: their order on the wire is the order of the
// writes, and a frame handed over ahead goes out before the bulk frames
// still queued (after the one being written). At most kBuffers bulk frames
// are handed over or being written at a time. The first failed seal or
// write shuts the stream down (so the reading half and other senders
// notice) and drops every frame after it.
class QueuedSender : StreamWorker {
 public:
  static constexpr std::size_t kBuffers = 4;
  // Frames waiting one behind another go out in one write while together
  // they hold no more than this: a small file's last slice, its ChunkHash
  // and its FileEnd cost one system call, and a frame handed over ahead
  // still waits behind no more than about one record.
  static constexpr std::size_t kJoinedMax = kRecordMaxPlaintext + 1024;
  // A frame this small (a chunk's hash, a file's end) is handed over in a
  // buffer of its own rather than one of the kBuffers: a sender of many small
  // files then waits for a buffer once per few files, not after each one's
  // last frames. At most kSmallWaiting of them wait at a time.
  static constexpr std::size_t kSmallFrameMax = 512;
  static constexpr std::size_t kSmallWaiting = 64;
  static constexpr bool is_small(std::size_t frame_bytes) { return frame_bytes != 0 && frame_bytes <= kSmallFrameMax; }

  // Starts the thread; throws std::system_error when it cannot. From then on
  // cipher is this thread's alone, until the sender is gone.
  QueuedSender(ByteStream& stream, CipherState& cipher);
  // Frames not yet written are dropped (a writer goes with its connection); a
  // write under way is ended by shutting the stream down.
  ~QueuedSender();

  // An empty buffer to copy a bulk frame's plaintext into; waits while
  // kBuffers are in use.
  RawBuffer take();
  // Hands a bulk frame's plaintext over, behind every frame before it, or
  // gives a buffer back unused.
  void push(RawBuffer frame);
  void give_back(RawBuffer buffer);
  // Hands a frame of at most kSmallFrameMax bytes over the same way, in a
  // buffer of its own; waits while kSmallWaiting such frames wait.
  void push_small(RawBuffer frame);
  // Hands frames over and waits until they are written: behind every frame
  // handed over before (ahead false), or ahead of the bulk frames still
  // queued, behind other frames handed over ahead (ahead true). Gives the
  // first failure, theirs or an earlier one.
  std::expected<void, ProtocolError> write_waiting(PlainFrames frames, bool ahead);
  // Waits until every frame handed over is written or dropped, at most until
  // deadline. Gives the first failure; Io timed_out if frames remain.
  std::expected<void, ProtocolError> drain(
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
  // The first failure, if any, without waiting.
  std::optional<ProtocolError> failure();
  // Frames handed over and not yet taken up for writing (a snapshot).
  std::size_t waiting();
  // Waits until take() would not wait (another sender may still be first).
  void wait_for_room();

 private:
  struct Item {
    PlainFrames plain;
    bool bulk = false;     // its buffer goes back among the spares
    bool small = false;    // handed over by push_small: counted in small_waiting_
    bool* done = nullptr;  // set, under mutex_, once written or dropped
  };
  void run();
  // Seals the frames of the items taken into out_ and writes them at once.
  std::expected<void, ProtocolError> seal_and_write();
  // Sets an item's waiter free and keeps its buffer; mutex_ held.
  void retire(Item& item);

  CipherState& cipher_;    // this thread's
  RawBuffer out_;          // this thread's: the sealed records of one write
  std::vector<Item> taken_;  // this thread's: the items of one write
  std::deque<Item> ahead_;                // guarded by mutex_
  std::deque<Item> queued_;               // guarded by mutex_
  std::optional<ProtocolError> failed_;   // guarded by mutex_
  std::size_t small_waiting_ = 0;         // push_small frames not yet written; guarded by mutex_
  bool small_full_ = false;               // push_small waits for room; guarded by mutex_
  std::atomic<std::uint64_t> pushes_{0};  // frames handed over so far, read while spinning
  AdaptiveSpin spin_;                     // this thread's
};

// The sending half. Used only under the session's write lock.
class RecordWriter {
 public:
  RecordWriter(std::unique_ptr<ByteStream> stream, ByteView send_key, std::uint64_t first_nonce = 0);
  ~RecordWriter();
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // Seals the concatenation of parts (one frame: header and payload) into
  // records and writes them with one write of the stream, after every frame
  // written behind. Nothing is written when sealing fails. A write failure is
  // Io, and the stream is shut down in both directions first so that the
  // reading half and other senders notice. After any failure the writer must
  // not be used again.
  std::expected<void, ProtocolError> write_records(std::span<const ByteView> parts);
  std::expected<void, ProtocolError> write_records(std::initializer_list<ByteView> parts) {
    return write_records(std::span<const ByteView>(parts.begin(), parts.size()));
  }
  // Several frames, each sealed as above, written with one write of the
  // stream (the bytes are those of one write_records per frame).
  std::expected<void, ProtocolError> write_records_of_frames(std::span<const std::span<const ByteView>> frames);
  // The same as write_records, but ahead of the bulk frames written behind
  // that wait for their turn: the frame waits only for the one being written.
  std::expected<void, ProtocolError> write_records_ahead(std::span<const ByteView> parts);
  // The same for bulk data, whose sender need not wait for the write: once
  // the sender sends in bulk, the frame is handed to a QueuedSender, which
  // seals and writes it. A failed seal or write shows in the next call of
  // any of these.
  std::expected<void, ProtocolError> write_records_behind(std::span<const ByteView> parts);
  // Waits, at most until deadline, for every frame written behind to be
  // written: Io with the write failure, or with timed_out.
  std::expected<void, ProtocolError> flush(
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
  // Whether a QueuedSender writes for this writer.
  bool writes_behind() const { return behind_ != nullptr; }
  // Frames handed to the QueuedSender and not yet taken up for writing. Any
  // thread, without the write lock.
  std::size_t frames_waiting() const;
  // Waits until a frame of frame_bytes (header included) can be handed over
  // without waiting for a buffer, so that a sender can wait for that without
  // holding the write lock; a small one needs none. Any thread, without the
  // write lock.
  void wait_for_room_behind(std::size_t frame_bytes) const;

  // Records sealed so far; only while no frame waits to be written.
  std::uint64_t nonce() const { return cipher_.counter(); }
  ByteStream& stream() { return *stream_; }

 private:
  std::unique_ptr<ByteStream> stream_;
  CipherState cipher_;
  // Grows to the largest frame written and stays: a session that only answers
  // pings never holds a bulk-sized buffer, and setting one up per connection
  // costs more than a short session's whole work under a sanitizer.
  RawBuffer records_;
  bool behind_failed_ = false;  // no thread could be started: write here
  // Declared last: it stops before the stream it writes to and the cipher
  // it seals with are released.
  std::unique_ptr<QueuedSender> behind_;
  // The same, for the calls made without the write lock; set once.
  std::atomic<QueuedSender*> behind_any_thread_{nullptr};
};

// Receives a stream's bytes on a thread of its own, ahead of the one that
// opens them, so that the system's receive calls and the decryption run side
// by side. At most kChunks buffers are in use, so a reader that falls behind
// stops the receiving (back-pressure through the socket). Each buffer keeps
// kHeadroom bytes in front of what was received, where the opener puts the
// unopened part of the record before it.
class ReadAhead : StreamWorker {
 public:
  static constexpr std::size_t kHeadroom = 2 + kRecordMaxLen;
  static constexpr std::size_t kChunk = kReaderInputCapacity;
  static constexpr std::size_t kChunks = 4;

  struct Piece {
    RawBuffer buffer;  // the received bytes are [kHeadroom, kHeadroom + size)
    std::size_t size = 0;
    bool end = false;       // the stream ended (size 0) ...
    std::error_code error;  // ... with this error, or none when the peer ended it
  };

  // Starts the thread; throws std::system_error when it cannot.
  explicit ReadAhead(ByteStream& stream);
  // Shuts the stream down if the thread is still receiving, and joins it.
  ~ReadAhead();

  // The next received piece, in order; waits for it. Once the end was given,
  // gives it again.
  Piece next();
  // Gives a buffer that next() handed out back for receiving into.
  void give_back(RawBuffer buffer);
  // Whether next() would give a piece without waiting.
  bool has_ready();

 private:
  void run();

  std::deque<Piece> ready_;  // guarded by mutex_
};

// The receiving half. Used by one thread at a time (the connection thread
// during the handshake, then the session's reader thread). Once the peer sends
// in bulk, a ReadAhead receives for it.
class RecordReader {
 public:
  RecordReader(std::unique_ptr<ByteStream> stream, ByteView recv_key, std::uint64_t first_nonce = 0);
  ~RecordReader();
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // Reads one record, authenticates and decrypts it, and appends its plaintext
  // to the unread bytes. Failures: Closed (the peer ended the stream before or
  // inside the record), Io, Crypto "short record" (L < 16), "nonce exhausted",
  // "record authentication failed". After a failure the reader must not be
  // used again.
  std::expected<void, ProtocolError> read_record();
  // The same, but with nothing unread a record whose plaintext fits in `into`
  // is opened straight there (a frame's payload, uncopied): gives the number
  // of bytes put there, 0 when the record went to the unread bytes instead.
  std::expected<std::size_t, ProtocolError> read_record_into(MutableByteView into);

  // Decrypted bytes not yet taken.
  ByteView unread() const { return {buf_.data() + pos_, buf_.size() - pos_}; }
  // Whether bytes of the peer's are here, opened or not (the next frame may
  // still wait for more). Without a ReadAhead, only those already received.
  bool input_waiting() const;
  void consume(std::size_t n) { pos_ += n; }

  std::uint64_t nonce() const { return cipher_.counter(); }
  // Whether a ReadAhead receives for this reader.
  bool reads_ahead() const { return ahead_ != nullptr; }
  // How much of the plaintext buffer is filled (consumed bytes included) and
  // how large it has grown.
  std::size_t buffer_filled() const { return buf_.size(); }
  std::size_t buffer_capacity() const { return buf_.capacity(); }
  ByteStream& stream() { return *stream_; }

 private:
  // Makes at least n received bytes available at in_pos_, receiving as much
  // as the input buffer takes in each read. Closed at an early end.
  std::expected<void, ProtocolError> fill(std::size_t n);
  // fill once a ReadAhead receives: takes its pieces in order.
  std::expected<void, ProtocolError> fill_ahead(std::size_t n);
  // Doubles the input buffer's capacity until it holds at least n bytes,
  // keeping what it holds.
  void grow_input(std::size_t n);

  std::unique_ptr<ByteStream> stream_;
  CipherState cipher_;
  RawBuffer buf_;
  std::size_t pos_ = 0;
  // Received bytes not yet opened: in_[in_pos_, in_end_). Records are opened
  // from here straight into buf_, and one read takes in several records.
  // It starts small and doubles, up to kReaderInputCapacity, each time a read
  // fills all the room it was offered: a short session never holds the bulk
  // size (a large buffer per connection is mapped and unmapped each time under
  // a sanitizer), and a bulk sender reaches it within a few reads.
  RawBuffer in_;
  std::size_t in_pos_ = 0;
  std::size_t in_end_ = 0;
  // Set by a read that filled the largest input buffer: the peer sends in
  // bulk, and the next fill starts a ReadAhead. Declared last: it stops
  // before the stream it receives from is released.
  bool bulk_ = false;
  bool ahead_failed_ = false;  // no thread could be started: receive here
  std::unique_ptr<ReadAhead> ahead_;
};

}  // namespace velkrin::wire
