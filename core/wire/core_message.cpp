/*
 * Turns one frame into the matching alternative of CoreMessage by switching on its type byte. Most
 * types go through cbor_kind or id_kind, which test the CBOR flag, run the body decoder and wrap
 * its result; a decoder's error is passed on unchanged. Ping, Pong, Close, Data and the extension
 * range are handled separately because their flag or body rules differ.
 */
#include "core/wire/core_message.h"

namespace velkrin::wire {

namespace {

std::expected<CoreMessage, ProtocolError> missing_flag() {
  return std::unexpected(error_new(ErrorCode::MalformedFrame, "missing CBOR flag"));
}

// A CBOR-bodied kind: the flag first, then the body decoder, wrapped as T.
template <typename T, typename Decode>
std::expected<CoreMessage, ProtocolError> cbor_kind(const Frame& f, Decode&& decode) {
  if ((f.flags & kFlagCbor) == 0) return missing_flag();
  auto r = decode(ByteView(f.payload));
  if (!r) return std::unexpected(r.error());
  // Reject, FileDone and Cancel share decode_file_result_body, which yields the common FileResult.
  // T is built around that base here, and in_place_type keeps the three apart in the variant.
  if constexpr (std::is_base_of_v<FileResult, T>)
    return CoreMessage(std::in_place_type<T>, T{std::move(*r)});
  else
    return CoreMessage(std::in_place_type<T>, std::move(*r));
}

// For acks, whose body decoder returns a bare id instead of a finished message; T is then made
// from that id.
template <typename T>
std::expected<CoreMessage, ProtocolError> id_kind(const Frame& f) {
  if ((f.flags & kFlagCbor) == 0) return missing_flag();
  auto id = decode_id_body(f.payload);
  if (!id) return std::unexpected(id.error());
  return CoreMessage(std::in_place_type<T>, T{*id});
}

}  // namespace

std::expected<CoreMessage, ProtocolError> decode_core_message(const Frame& frame) {
  // Comes before the cast and the switch, and looks at neither flags nor payload: type 0x85 with
  // flags 0x06 becomes Extension{0x85}.
  if (frame.type >= kExtensionFirst) return CoreMessage(Extension{frame.type});
  switch (static_cast<FrameType>(frame.type)) {
    case FrameType::Ping: {
      auto p = expect_ping(frame);
      if (!p) return std::unexpected(p.error());
      return CoreMessage(*p);
    }
    case FrameType::Pong: {
      // Calls the body decoder directly, bypassing the flag test that expect_ping makes, so a Pong
      // with flags 0x00 is accepted. The shared decoder returns a Ping, whose n is moved over to a
      // Pong.
      auto p = decode_ping_body(frame.payload);
      if (!p) return std::unexpected(p.error());
      return CoreMessage(Pong{p->n});
    }
    case FrameType::Close: return CoreMessage(Close{});
    case FrameType::Error: return cbor_kind<ErrorMsg>(frame, decode_error_body);
    case FrameType::PairPake: return cbor_kind<PairPake>(frame, decode_pair_pake_body);
    case FrameType::PairConfirm: return cbor_kind<PairConfirm>(frame, decode_pair_confirm_body);
    case FrameType::PairQrProof: return cbor_kind<PairQrProof>(frame, decode_pair_qr_proof_body);
    case FrameType::PairRecord: return cbor_kind<PairRecord>(frame, decode_pair_record_body);
    case FrameType::Revoke: return cbor_kind<Revoke>(frame, decode_revoke_body);
    case FrameType::Offer: return cbor_kind<Offer>(frame, decode_offer_body);
    case FrameType::Accept: return cbor_kind<Accept>(frame, decode_accept_body);
    case FrameType::Reject: return cbor_kind<Reject>(frame, decode_file_result_body);
    case FrameType::Data: {
      // The payload is raw, not CBOR, so no flag is required.
      auto d = decode_data_payload(frame.payload);
      if (!d) return std::unexpected(d.error());
      return CoreMessage(std::move(*d));
    }
    case FrameType::ChunkHash: return cbor_kind<ChunkHash>(frame, decode_chunk_hash_body);
    case FrameType::FileEnd: return cbor_kind<FileEnd>(frame, decode_file_end_body);
    case FrameType::FileDone: return cbor_kind<FileDone>(frame, decode_file_result_body);
    case FrameType::Cancel: return cbor_kind<Cancel>(frame, decode_file_result_body);
    case FrameType::Clipboard: return cbor_kind<Clipboard>(frame, decode_clipboard_body);
    case FrameType::ClipboardAck: return id_kind<ClipboardAck>(frame);
    case FrameType::Text: return cbor_kind<Text>(frame, decode_text_body);
    case FrameType::TextAck: return id_kind<TextAck>(frame);
  }
  // The switch has no default, so a type below 0x80 that no case lists, such as 0x05, ends up
  // here.
  return std::unexpected(error_new(ErrorCode::UnknownMessageType, "unknown frame"));
}

}  // namespace velkrin::wire
