#pragma once
// The receive side of file transfers from the phone: the connection loop hands
// it every Offer, Data, ChunkHash, FileEnd and Cancel, in arrival order, on
// the session's reader thread. One receiver per session, made when the loop
// starts and released when it ends (releasing unfinished files).
//
// make_file_receiver is the joint where file receiving plugs in. Until it is
// built the receiver refuses every offered file with Reject {500}, reports
// FileFailed, and answers the rest as for a file it does not know: Cancel
// {308} for Data and ChunkHash, FileDone {308} for FileEnd.
#include <expected>
#include <memory>

#include "core/session/loop_context.h"
#include "core/wire/protocol_error.h"
#include "core/wire/transfer_messages.h"

namespace velkrin::session {

class FileReceiver {
 public:
  virtual ~FileReceiver() = default;
  // An error ends the session: only a failed send of Accept or Reject.
  virtual std::expected<void, wire::ProtocolError> on_offer(const wire::Offer& offer) = 0;
  // Failures here end only the file (a Cancel to the phone).
  virtual void on_data(const wire::Data& data) = 0;
  virtual void on_chunk_hash(const wire::ChunkHash& hash) = 0;
  // An error ends the session: only a failed FileDone for an unknown file.
  virtual std::expected<void, wire::ProtocolError> on_file_end(const wire::FileEnd& end) = 0;
  // The phone abandoned a file; nothing is sent back.
  virtual void on_cancel(const wire::Cancel& cancel) = 0;
};

// ctx outlives the receiver.
std::unique_ptr<FileReceiver> make_file_receiver(LoopContext& ctx);

}  // namespace velkrin::session
