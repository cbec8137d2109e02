#pragma once
// The receive side of file transfers from the phone: the connection loop hands
// it every Offer, Data, ChunkHash, FileEnd and Cancel, in arrival order, on
// the session's reader thread. One receiver per session, made when the loop
// starts and released when it ends (releasing unfinished files).
//
// Files go to the inbox of the configuration: written to a partial file in
// the phone's partial folder, verified chunk by chunk with BLAKE3, and on
// FileEnd finished on one of the receiver's few finishing threads (checked,
// flushed, moved to a free name), several side by side; their FileDone
// answers go out in the order of their FileEnds. Files above one chunk keep
// a resume record. The partial files of small files are made a few files
// ahead of their Data (core/transfer/open_ahead.h).
#include <expected>
#include <functional>
#include <memory>

#include "core/session/loop_context.h"
#include "core/transfer/incoming_file.h"
#include "core/transfer/write_behind.h"
#include "core/wire/protocol_error.h"
#include "core/wire/transfer_messages.h"

namespace velkrin::session {

// Files a session may have accepted and not yet ended (FileEnd, Cancel or a
// failure): each one holds its receive state, and a large one its resume
// record once data came. Files offered beyond it are refused as busy.
inline constexpr std::size_t kMaxOpenFiles = 1024;

class FileReceiver {
 public:
  virtual ~FileReceiver() = default;
  // An error ends the session: only a failed send of Accept or Reject.
  virtual std::expected<void, wire::ProtocolError> on_offer(const wire::Offer& offer) = 0;
  // Failures here end only the file (a Cancel to the phone). The bytes are
  // written and hashed behind the reader (core/transfer/write_behind.h); a
  // write failure is told to the phone at the file's next message.
  virtual void on_data(const wire::Data& data) = 0;
  // The same for a Data frame's payload as received (head decoded from it):
  // its file bytes are kept and written from where they are, not copied.
  virtual void on_data_payload(const wire::DataHead& head, Bytes payload) = 0;
  // A payload buffer handed in earlier whose bytes are written, to read the
  // next frame into; empty when there is none.
  virtual Bytes spare_buffer() = 0;
  // A chunk's hash is checked once the threads behind the reader are through
  // its bytes, while the reader goes on; settle_checks makes the checks that
  // can be made (wait: all of them, waiting for those threads), which the
  // connection loop calls before each frame while checks_pending().
  virtual void on_chunk_hash(const wire::ChunkHash& hash) = 0;
  virtual bool checks_pending() const = 0;
  virtual void settle_checks(bool wait) = 0;
  // An error ends the session: only a failed FileDone for an unknown file.
  virtual std::expected<void, wire::ProtocolError> on_file_end(const wire::FileEnd& end) = 0;
  // The phone abandoned a file; nothing is sent back.
  virtual void on_cancel(const wire::Cancel& cancel) = 0;
};

// Starts one file's finishing, which runs to its end. The receiver's default
// queues it to its finishing threads; a fuzz target finishes on the calling
// thread, as the receiver itself does when no thread can be had. However the
// finishes run, their answers keep the order of the files' FileEnds.
using FinishStarter = std::function<void(std::function<void()> finish)>;

// ctx outlives the receiver. Files go through `files` (tests hand in a disk
// that fails on demand), which outlives the receiver and every finishing
// thread (they end before ctx.done closes: after the receiver is released,
// once what it queued is finished).
// write_threads: where received bytes are written and hashed (see
// core/transfer/write_behind.h); a fuzz target keeps them on its own thread.
std::unique_ptr<FileReceiver> make_file_receiver(
    LoopContext& ctx, platform::FileSystem& files = platform::real_file_system(), FinishStarter start_finishing = {},
    transfer::WriteBehindThreads write_threads = transfer::WriteBehindThreads::own);

}  // namespace velkrin::session
