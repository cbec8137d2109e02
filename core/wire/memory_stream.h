#pragma once
// An in-memory ByteStream: reads come from bytes fed in advance, writes are
// collected. A loopback for tests and fuzz targets that also injects faults
// (failing writes, short reads) without a socket.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>

#include "core/wire/byte_stream.h"

namespace velkrin::wire {

class MemoryStream final : public ByteStream {
 public:
  // max_read bounds the bytes one read_some gives, to exercise partial reads.
  explicit MemoryStream(Bytes input = {}, std::size_t max_read = std::numeric_limits<std::size_t>::max())
      : input_(std::move(input)), max_read_(max_read == 0 ? 1 : max_read) {}

  void feed(ByteView more) { append(input_, more); }
  // Makes every later read give this error once the fed bytes are used up
  // (instead of the end of the stream).
  void fail_reads_at_end(std::error_code ec) { read_error_ = ec; }
  // Makes every later write fail with ec.
  void fail_writes(std::error_code ec) { write_error_ = ec; }

  const Bytes& written() const { return written_; }
  std::size_t write_calls() const { return write_calls_; }
  bool was_shut_down() const { return shut_down_; }
  std::size_t unread() const { return input_.size() - pos_; }

  std::expected<std::size_t, std::error_code> read_some(MutableByteView buf) override {
    if (pos_ == input_.size()) {
      if (read_error_) return std::unexpected(read_error_);
      return 0;
    }
    const std::size_t n = std::min({buf.size(), input_.size() - pos_, max_read_});
    std::memcpy(buf.data(), input_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::error_code write_all(ByteView data) override {
    ++write_calls_;
    if (write_error_) return write_error_;
    append(written_, data);
    return {};
  }
  void shutdown() override { shut_down_ = true; }

 private:
  Bytes input_;
  std::size_t pos_ = 0;
  std::size_t max_read_;
  std::error_code read_error_;
  std::error_code write_error_;
  Bytes written_;
  std::size_t write_calls_ = 0;
  bool shut_down_ = false;
};

// A connection whose writes wait until the test opens it, so that frames
// handed to a writer's own thread pile up behind the first; what is written
// is kept, with the number of writes.
class GatedStream final : public ByteStream {
 public:
  std::expected<std::size_t, std::error_code> read_some(MutableByteView) override { return 0; }
  std::error_code write_all(ByteView data) override {
    std::unique_lock lock(mutex_);
    open_.wait(lock, [&] { return is_open_; });
    append(written_, data);
    ++write_calls_;
    return {};
  }
  void shutdown() override {}
  void open() {
    {
      std::lock_guard lock(mutex_);
      is_open_ = true;
    }
    open_.notify_all();
  }
  Bytes written() {
    std::lock_guard lock(mutex_);
    return written_;
  }
  std::size_t write_calls() {
    std::lock_guard lock(mutex_);
    return write_calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable open_;
  bool is_open_ = false;         // guarded by mutex_
  Bytes written_;                // guarded by mutex_
  std::size_t write_calls_ = 0;  // guarded by mutex_
};

}  // namespace velkrin::wire
