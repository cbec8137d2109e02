#include "core/session/file_receiver.h"

#include "core/session/send_path.h"

namespace velkrin::session {

namespace {

// Stands in until files can be received: no file is ever accepted, so every
// later frame concerns a file this side does not know.
class RefusingFileReceiver final : public FileReceiver {
 public:
  explicit RefusingFileReceiver(LoopContext& ctx) : ctx_(ctx) {}

  std::expected<void, wire::ProtocolError> on_offer(const wire::Offer& offer) override {
    for (const wire::FileMeta& file : offer.files) {
      wire::FileResult refusal{file.file_id, wire::ErrorCode::Internal, std::nullopt, std::nullopt};
      if (auto sent = send_frame(*ctx_.writer, wire::encode_reject(refusal)); !sent) return sent;
      (void)ctx_.events.send(FileFailed{file.name, file.file_id, refusal.code});
    }
    return {};
  }

  void on_data(const wire::Data& data) override { cancel_unknown(data.file_id); }

  void on_chunk_hash(const wire::ChunkHash& hash) override { cancel_unknown(hash.file_id); }

  std::expected<void, wire::ProtocolError> on_file_end(const wire::FileEnd& end) override {
    const wire::FileResult unknown{end.file_id, wire::ErrorCode::UnknownFile, std::nullopt, std::nullopt};
    return send_frame(*ctx_.writer, wire::encode_file_result(unknown));
  }

  void on_cancel(const wire::Cancel&) override {}

 private:
  // 308 "data for unknown file" / "hash for unknown file": a failure without
  // a reason word travels as its code alone. The send's outcome is ignored.
  void cancel_unknown(const wire::FileId& id) {
    const wire::FileResult r{id, wire::ErrorCode::UnknownFile, std::nullopt, std::nullopt};
    (void)send_frame(*ctx_.writer, wire::encode_cancel(r));
  }

  LoopContext& ctx_;
};

}  // namespace

std::unique_ptr<FileReceiver> make_file_receiver(LoopContext& ctx) {
  return std::make_unique<RefusingFileReceiver>(ctx);
}

}  // namespace velkrin::session
