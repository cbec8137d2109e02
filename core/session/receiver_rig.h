#pragma once
// A file receiver driven directly, for tests and fuzz targets: what it sends
// to the phone collects in memory (read back as frames), its events go to a
// channel, and a session handle holds its outcome table. No reader thread:
// the caller hands it the messages.
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "core/session/file_receiver.h"
#include "core/session/memory_connection.h"
#include "core/session/session_handle.h"
#include "core/wire/frame.h"
#include "core/wire/record.h"

namespace velkrin::session::testkit {

struct ReceiverRig {
  ResponderConfig config;
  std::shared_ptr<MemoryConnection::State> sent_bytes = std::make_shared<MemoryConnection::State>();
  Bytes key = Bytes(32, 0x5A);
  std::shared_ptr<SessionWriter> writer =
      std::make_shared<SessionWriter>(std::make_unique<wire::RecordWriter>(std::make_unique<MemoryConnection>(sent_bytes), key));
  std::shared_ptr<PendingReplies> pending = std::make_shared<PendingReplies>();
  std::shared_ptr<ProgressSlot> progress = std::make_shared<ProgressSlot>();
  std::shared_ptr<SessionHandle> handle = std::make_shared<SessionHandle>(
      writer, pending, std::make_unique<MemoryConnection>(), progress, 0, 0, std::chrono::seconds(30));
  EventReceiver events;
  Receiver<std::monostate> done;
  std::unique_ptr<LoopContext> ctx;
  std::unique_ptr<FileReceiver> receiver;

  // files outlives the rig.
  ReceiverRig(const std::filesystem::path& inbox, std::string device_id,
              platform::FileSystem& files = platform::real_file_system()) {
    config.inbox = inbox;
    auto [events_tx, events_rx] = make_channel<SessionEvent>();
    auto [done_tx, done_rx] = make_channel<std::monostate>();
    events = std::move(events_rx);
    done = std::move(done_rx);
    ctx.reset(new LoopContext{config, {}, "Test phone", std::move(device_id), handle, writer, pending, progress,
                              std::move(events_tx), std::move(done_tx)});
    receiver = make_file_receiver(*ctx, files);
  }
  ~ReceiverRig() { finish(); }

  FileReceiver& operator*() { return *receiver; }
  FileReceiver* operator->() { return receiver.get(); }

  // Every frame sent so far, in order.
  std::vector<wire::Frame> frames() {
    Bytes copy;
    {
      std::lock_guard lock(sent_bytes->mutex);
      copy = sent_bytes->written;
    }
    wire::RecordReader reader(std::make_unique<MemoryConnection>(std::move(copy)), key);
    std::vector<wire::Frame> out;
    while (auto f = wire::read_frame(reader)) out.push_back(std::move(*f));
    return out;
  }

  // Waits until n frames have been sent (finishing threads send on their own).
  std::vector<wire::Frame> frames_when(std::size_t n, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto got = frames();
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      got = frames();
    }
    return got;
  }

  // Releases the receiver (as the end of a session does) and waits for every
  // finishing thread.
  void finish() {
    receiver.reset();
    if (ctx) ctx->done.reset();
    if (done) {
      while (done.recv()) {
      }
    }
  }
};

}  // namespace velkrin::session::testkit
