#pragma once
// An in-memory Connection for tests and fuzz targets: reads come from bytes
// fed in advance, writes are collected, and duplicates share both. Faults can
// be injected into the option calls and into duplicate().
#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/session/connection.h"

namespace velkrin::session {

class MemoryConnection final : public Connection {
 public:
  struct State {
    std::mutex mutex;  // guards everything below
    Bytes input;
    std::size_t pos = 0;
    Bytes written;
    bool shut_down = false;
    std::error_code option_error;     // given by every option call
    std::error_code duplicate_error;  // given by duplicate()
    std::chrono::milliseconds read_timeout{0};
    std::chrono::milliseconds write_timeout{0};
  };

  explicit MemoryConnection(Bytes input = {}) : state_(std::make_shared<State>()) { state_->input = std::move(input); }
  explicit MemoryConnection(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // The state shared with every duplicate; the test keeps it to look inside.
  std::shared_ptr<State> state() const { return state_; }

  std::expected<std::size_t, std::error_code> read_some(MutableByteView buf) override {
    std::lock_guard lock(state_->mutex);
    if (state_->shut_down) return 0;
    const std::size_t n = std::min(buf.size(), state_->input.size() - state_->pos);
    if (n > 0) std::memcpy(buf.data(), state_->input.data() + state_->pos, n);
    state_->pos += n;
    return n;
  }
  std::error_code write_all(ByteView data) override {
    std::lock_guard lock(state_->mutex);
    if (state_->shut_down) return std::make_error_code(std::errc::broken_pipe);
    append(state_->written, data);
    return {};
  }
  void shutdown() override {
    std::lock_guard lock(state_->mutex);
    state_->shut_down = true;
  }
  std::error_code set_nodelay() override {
    std::lock_guard lock(state_->mutex);
    return state_->option_error;
  }
  std::error_code set_read_timeout(std::chrono::milliseconds t) override {
    std::lock_guard lock(state_->mutex);
    state_->read_timeout = t;
    return state_->option_error;
  }
  std::error_code set_write_timeout(std::chrono::milliseconds t) override {
    std::lock_guard lock(state_->mutex);
    state_->write_timeout = t;
    return state_->option_error;
  }
  std::optional<std::string> peer_address() const override { return "127.0.0.1:50000"; }
  std::expected<std::unique_ptr<wire::ByteStream>, std::error_code> duplicate() const override {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->duplicate_error) return std::unexpected(state_->duplicate_error);
    }
    return std::make_unique<MemoryConnection>(state_);
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velkrin::session
