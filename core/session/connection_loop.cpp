#include "core/session/connection_loop.h"

#include <mutex>
#include <utility>

#include "core/log/log.h"
#include "core/session/extension_dispatch.h"
#include "core/session/file_receiver.h"
#include "core/session/send_path.h"
#include "core/wire/core_message.h"

namespace velkrin::session {

namespace {

using wire::ProtocolError;

// true: read the next frame; false: the phone ended the session.
using Step = std::expected<bool, ProtocolError>;

Step sent(const std::expected<void, ProtocolError>& r) {
  if (!r) return std::unexpected(r.error());
  return true;
}

class Actions {
 public:
  Actions(LoopContext& ctx, FileReceiver& files, const wire::Frame& frame) : ctx_(ctx), files_(files), frame_(frame) {}

  Step operator()(const wire::Ping& p) { return sent(send_frame(*ctx_.writer, wire::encode_pong(p.n))); }
  Step operator()(const wire::Pong& p) { return deliver(PingId{p.n}, Ack{}); }
  Step operator()(const wire::Close&) { return false; }
  Step operator()(const wire::ErrorMsg& e) {
    fail_pending_replies(*ctx_.pending, e.code, e.msg);
    return true;
  }
  Step operator()(const wire::PairPake&) { return pairing_after_pairing(); }
  Step operator()(const wire::PairConfirm&) { return pairing_after_pairing(); }
  Step operator()(const wire::PairQrProof&) { return pairing_after_pairing(); }
  Step operator()(const wire::PairRecord&) { return pairing_after_pairing(); }
  Step operator()(const wire::Revoke&) {
    revoke();
    return false;
  }
  Step operator()(const wire::Offer& o) { return sent(files_.on_offer(o)); }
  Step operator()(wire::Accept& a) { return deliver(OfferFile{a.file_id}, std::move(a)); }
  Step operator()(wire::Reject& r) { return deliver(OfferFile{r.file_id}, std::move(r)); }
  Step operator()(const wire::Data& d) {
    files_.on_data(d);
    return true;
  }
  Step operator()(const wire::ChunkHash& c) {
    files_.on_chunk_hash(c);
    return true;
  }
  Step operator()(const wire::FileEnd& e) { return sent(files_.on_file_end(e)); }
  Step operator()(wire::FileDone& d) { return deliver(DoneFile{d.file_id}, std::move(d)); }
  Step operator()(const wire::Cancel& c) {
    files_.on_cancel(c);
    // A send of the same file waits under either key, depending on how far it got.
    const wire::FileResult& r = c;
    deliver_reply(*ctx_.pending, OfferFile{c.file_id}, Reply(wire::Reject{r}));
    deliver_reply(*ctx_.pending, DoneFile{c.file_id}, Reply(wire::FileDone{r}));
    return true;
  }
  Step operator()(wire::Clipboard& c) {
    // Handed on only once acknowledged.
    if (auto ack = send_frame(*ctx_.writer, wire::encode_clipboard_ack(c.id)); !ack)
      return std::unexpected(ack.error());
    (void)ctx_.events.send(ClipboardReceived{std::move(c)});
    return true;
  }
  Step operator()(const wire::ClipboardAck& a) { return deliver(ClipboardId{a.id}, Ack{}); }
  Step operator()(wire::Text& t) {
    if (auto ack = send_frame(*ctx_.writer, wire::encode_text_ack(t.id)); !ack) return std::unexpected(ack.error());
    (void)ctx_.events.send(TextReceived{std::move(t)});
    return true;
  }
  Step operator()(const wire::TextAck& a) { return deliver(TextId{a.id}, Ack{}); }
  Step operator()(const wire::Extension&) { return sent(dispatch_extension(ctx_, frame_)); }

 private:
  Step deliver(const ReplyKey& key, Reply reply) {
    deliver_reply(*ctx_.pending, key, std::move(reply));
    return true;
  }

  static Step pairing_after_pairing() {
    return std::unexpected(wire::error_new(wire::ErrorCode::UnexpectedMessage, "pairing message after pairing"));
  }

  // The phone unpaired itself. Revoked goes to the host only once the
  // revocation is stored: a revocation that did not reach trusted.json would
  // come undone at the next start while the host showed it as done.
  void revoke() {
    const auto& shared = ctx_.config.trust_store;
    std::optional<ProtocolError> failure;
    if (!shared) {
      failure = wire::error_new(wire::ErrorCode::Internal, "no trust store");
    } else {
      std::lock_guard lock(shared->mutex);
      identity::revoke_trusted_device(shared->store.devices, ctx_.peer_device_id);
      if (auto saved = identity::save_trust_store(shared->store); !saved) failure = saved.error();
    }
    if (failure) {
      log::error("revocation from the phone not saved",
                 {{"device", ctx_.peer_device_id}, {"error", fmt_session_error(*failure)}});
      return;
    }
    log::info("phone revoked its pairing", {{"device", ctx_.peer_device_id}});
    (void)ctx_.events.send(Revoked{});
  }

  LoopContext& ctx_;
  FileReceiver& files_;
  const wire::Frame& frame_;
};

}  // namespace

std::string fmt_session_error(const wire::ProtocolError& e) { return e.display(); }

std::expected<void, wire::ProtocolError> run_connection_loop(LoopContext& ctx, wire::RecordReader& reader) {
  const std::unique_ptr<FileReceiver> files = make_file_receiver(ctx);
  wire::Frame frame;
  for (;;) {
    // A Data payload went to the file: the next frame is read into memory
    // whose bytes have been written already, so that none is allocated anew.
    if (frame.payload.capacity() == 0) frame.payload = files->spare_buffer();
    // With nothing more from the phone to go on with, the checks are waited
    // for: a wrong chunk is told now, not at the phone's next frame.
    if (files->checks_pending()) files->settle_checks(!reader.input_waiting());
    if (auto r = wire::read_frame_into(reader, frame); !r) {
      if (r.error().is_closed()) return {};
      return std::unexpected(r.error());
    }
    if (frame.type == wire::frame_type_byte(wire::FrameType::Data)) {
      // The bulk of a transfer: the payload goes to the file as it is, uncopied.
      if (auto head = wire::decode_data_head(frame.payload)) {
        files->on_data_payload(*head, std::exchange(frame.payload, Bytes()));
        continue;
      }
    }
    auto message = wire::decode_core_message(frame);
    if (!message) {
      const ProtocolError& e = message.error();
      (void)send_frame(*ctx.writer, wire::encode_error_msg(wire::error_with_message(e.code(), fmt_session_error(e))));
      return std::unexpected(e);
    }
    auto step = std::visit(Actions(ctx, *files, frame), *message);
    if (!step) return std::unexpected(step.error());
    if (!*step) return {};
  }
}

}  // namespace velkrin::session
