// The capture tool inside a running host: the phone's session is offered
// capture, its result announces a file, and the receive worker hands that
// file (from that phone only) to the tool instead of the user.
#include <gtest/gtest.h>

#include <thread>

#include "core/session/memory_connection.h"
#include "host/service/receive_worker.h"
#include "host/service/running_host_test_util.h"
#include "host/service/session_handlers.h"
#include "platform/testing/eventually.h"
#include "platform/testing/links.h"

namespace velkrin::host {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A session over in-memory connections, with no phone behind it. The CAP_CAPTURE bit is what lets
// the tool choose it.
std::shared_ptr<session::SessionHandle> capable_handle() {
  auto writer = std::make_shared<session::SessionWriter>(std::make_unique<wire::RecordWriter>(
      std::make_unique<session::MemoryConnection>(std::make_shared<session::MemoryConnection::State>()),
      Bytes(32, 0x5A)));
  return std::make_shared<session::SessionHandle>(writer, std::make_shared<session::PendingReplies>(),
                                                  std::make_unique<session::MemoryConnection>(),
                                                  std::make_shared<session::ProgressSlot>(), families::CAP_CAPTURE,
                                                  0, std::chrono::seconds(30));
}

class CaptureInHost : public testing::RunningHost {
 protected:
  // Plays one finished transfer from the given peer and returns when the worker has dealt with it.
  // The id byte fills the whole file id, which is what ties the file to an announced capture.
  void run_worker(const std::string& peer, const fs::path& file, std::uint8_t id_byte) {
    auto [tx, rx] = session::make_channel<session::SessionEvent>();
    ReceiveContext ctx;
    ctx.events = std::move(rx);
    ctx.peer_name = peer;
    ctx.peer_id = peer;
    ctx.started = std::chrono::steady_clock::now();
    ctx.host = host_;
    session::FileReceived f;
    f.path = file;
    f.size = 3;
    f.file_id.fill(id_byte);
    tx.send(f);
    // The worker runs on this thread, so the sender is let go first; the one queued event is all
    // it will get.
    tx = {};
    receive_worker(std::move(ctx));
  }
};

TEST_F(CaptureInHost, CaptureIsOfferedAndOnlyTheAnnouncingPhonesFileCompletesIt) {
  const auto hooks = build_session_handlers(host_);
  EXPECT_NE(session::local_caps(session::effective_caps(hooks), 2) & families::CAP_CAPTURE, 0u);

  const auto tool = host_->tools->capture;
  ASSERT_TRUE(tool);
  auto live = std::make_shared<LiveSession>();
  live->name = "Ann's iPhone";
  live->session = capable_handle();
  {
    std::lock_guard lock(host_->tables.live_mutex);
    host_->tables.live["PEER"] = live;
  }
  const auto id = tool->create_capture(false, false);
  // capture_dialog blocks until the capture ends, so it needs its own thread while the test plays
  // the phone.
  std::thread dialog([tool, id] { tool->capture_dialog(id); });
  // The result below is matched by peer id as well as request id, so it must wait until the tool
  // has recorded which phone it asked.
  ASSERT_TRUE(platform::testing::eventually(
      [&] { return tool->capture(id)->peer_id == std::optional<std::string>("PEER"); }));
  ASSERT_EQ(tool->capture(id)->state, "asking");
  wire::FileId file_id{};
  file_id.fill(0x42);
  tool->on_capture_message("PEER", families::CaptureResult{tool->request_id(id), file_id, "IMG.JPG", "image/jpeg", 3, {}});

  platform::testing::write_file(inbox() / "IMG.JPG", "abc");
  // The file id is the right one, so only the sender's identity can keep this file from the
  // capture.
  run_worker("OTHER", inbox() / "IMG.JPG", 0x42);  // not the phone that announced it
  EXPECT_TRUE(fs::exists(inbox() / "IMG.JPG"));
  EXPECT_EQ(tool->capture(id)->state, "receiving");
  run_worker("PEER", inbox() / "IMG.JPG", 0x42);
  // The dialog's loop leaves once it sees a final state, so joining here also shows that the file
  // ended the capture.
  dialog.join();

  const auto done = tool->capture(id);
  EXPECT_EQ(done->state, "done");
  EXPECT_EQ(done->path, tool->captures_dir() / "IMG.JPG");
  EXPECT_FALSE(fs::exists(inbox() / "IMG.JPG"));
  bool announced_as_received = false, capture_done_event = false;
  for (const auto& e : take_events()) {
    // Only the announcing phone counts, since the other phone's file is an ordinary received one.
    if (const auto* f = std::get_if<events::File>(&e)) announced_as_received |= f->peer_id == "PEER";
    if (const auto* c = std::get_if<events::Capture>(&e)) capture_done_event |= c->state == "done";
  }
  EXPECT_FALSE(announced_as_received);
  EXPECT_TRUE(capture_done_event);
}

}  // namespace
}  // namespace velkrin::host
