/*
 * Reads and writes frames over the record layer, each frame being an 8-byte header and then its
 * payload. On reading, bytes collect in the RecordReader until a header is there;
 * check_frame_header must accept it before its length is used, and then the payload is copied out
 * or filled record by record. On sending, the header and payload pieces are passed to the
 * RecordWriter as views, mostly without joining them. Frame boundaries and record boundaries are
 * independent, so a frame may span records and a record may hold several frames.
 */
#include "core/wire/frame.h"

#include <fmt/format.h>

#include <cstring>

namespace velkrin::wire {

// Multi-byte fields are big-endian: length bytes 00 01 00 05 give 65541. No value is refused here;
// reserved is kept so that check_frame_header can test it.
FrameHeader FrameHeader::parse(std::span<const std::uint8_t, kFrameHeaderLen> b) {
  FrameHeader h;
  h.type = b[0];
  h.flags = b[1];
  h.reserved = static_cast<std::uint16_t>((b[2] << 8) | b[3]);
  // The bytes are widened to 32 bits unsigned first, since a plain byte is promoted to signed int
  // and 0x80 or more shifted by 24 would not fit it.
  h.length = (std::uint32_t{b[4]} << 24) | (std::uint32_t{b[5]} << 16) | (std::uint32_t{b[6]} << 8) | b[7];
  return h;
}

// The inverse of parse, in the same byte order; each cast keeps the low 8 bits of the shifted
// value.
std::array<std::uint8_t, kFrameHeaderLen> FrameHeader::bytes() const {
  return {type,
          flags,
          static_cast<std::uint8_t>(reserved >> 8),
          static_cast<std::uint8_t>(reserved),
          static_cast<std::uint8_t>(length >> 24),
          static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length)};
}

// Gives the largest payload length for a type. The result nullopt means that the type is unknown,
// and check_frame_header relies on that to refuse it, so a new frame type has to be added here
// before it can be received.
std::optional<std::uint32_t> frame_max_len(std::uint8_t type) {
  if (type >= kExtensionFirst) return kFrameMax;
  switch (static_cast<FrameType>(type)) {
    case FrameType::Ping:
    case FrameType::Pong:
    case FrameType::Close:
      return kControlFrameMax;
    case FrameType::Data:
      return kDataFrameMax;
    case FrameType::Error:
    case FrameType::PairPake:
    case FrameType::PairConfirm:
    case FrameType::PairQrProof:
    case FrameType::PairRecord:
    case FrameType::Revoke:
    case FrameType::Offer:
    case FrameType::Accept:
    case FrameType::Reject:
    case FrameType::ChunkHash:
    case FrameType::FileEnd:
    case FrameType::FileDone:
    case FrameType::Cancel:
    case FrameType::Clipboard:
    case FrameType::ClipboardAck:
    case FrameType::Text:
    case FrameType::TextAck:
      return kFrameMax;
  }
  return std::nullopt;
}

std::string_view frame_type_name(std::uint8_t type) {
  if (type >= kExtensionFirst) return "extension";
  switch (static_cast<FrameType>(type)) {
    case FrameType::Ping: return "Ping";
    case FrameType::Pong: return "Pong";
    case FrameType::Close: return "Close";
    case FrameType::Error: return "Error";
    case FrameType::PairPake: return "PairPake";
    case FrameType::PairConfirm: return "PairConfirm";
    case FrameType::PairQrProof: return "PairQrProof";
    case FrameType::PairRecord: return "PairRecord";
    case FrameType::Revoke: return "Revoke";
    case FrameType::Offer: return "Offer";
    case FrameType::Accept: return "Accept";
    case FrameType::Reject: return "Reject";
    case FrameType::Data: return "Data";
    case FrameType::ChunkHash: return "ChunkHash";
    case FrameType::FileEnd: return "FileEnd";
    case FrameType::FileDone: return "FileDone";
    case FrameType::Cancel: return "Cancel";
    case FrameType::Clipboard: return "Clipboard";
    case FrameType::ClipboardAck: return "ClipboardAck";
    case FrameType::Text: return "Text";
    case FrameType::TextAck: return "TextAck";
  }
  return "unknown";
}

std::string hex_type(std::uint8_t type) { return fmt::format("0x{:02x}", type); }

// The order of checks decides which error a header with several faults gets: reserved bits, then
// flags, then type, then length. A length equal to the maximum passes.
std::expected<void, ProtocolError> check_frame_header(const FrameHeader& h) {
  if (h.reserved != 0) return std::unexpected(error_new(ErrorCode::MalformedFrame, "reserved header bits set"));
  // Clears the one known bit and looks for others: 0x01 leaves 0 and passes, while 0x03 leaves
  // 0x02 and is refused.
  if ((h.flags & ~kFlagCbor) != 0) return std::unexpected(error_new(ErrorCode::MalformedFrame, "unknown flag bits"));
  const auto max = frame_max_len(h.type);
  if (!max)
    return std::unexpected(error_new(ErrorCode::UnknownMessageType, "unknown mandatory frame type " + hex_type(h.type)));
  if (h.length > *max)
    return std::unexpected(error_new(ErrorCode::FrameTooLarge, fmt::format("frame len {} > {}", h.length, *max)));
  return {};
}

// Appends the payload as well as the header, after whatever plaintext already holds. The reserved
// field is written as 0, which the reading side demands.
void write_frame_header(const Frame& frame, Bytes& plaintext) {
  const FrameHeader h{frame.type, frame.flags, 0, static_cast<std::uint32_t>(frame.payload.size())};
  const auto head = h.bytes();
  plaintext.insert(plaintext.end(), head.begin(), head.end());
  plaintext.insert(plaintext.end(), frame.payload.begin(), frame.payload.end());
}

// Reads the next frame into f, whose payload buffer can be reused between calls. The content of f
// counts only on success, since type and flags are set before the payload is complete.
std::expected<void, ProtocolError> read_frame_into(RecordReader& reader, Frame& f) {
  for (;;) {
    // Fetched again on each pass, because reading a record changes what is unread.
    const ByteView unread = reader.unread();
    if (unread.size() >= kFrameHeaderLen) {
      const auto h = FrameHeader::parse(unread.first<kFrameHeaderLen>());
      if (auto ok = check_frame_header(h); !ok) return std::unexpected(ok.error());
      f.type = h.type;
      f.flags = h.flags;
      const ByteView body = unread.subspan(kFrameHeaderLen);
      if (body.size() >= h.length) {
        f.payload.assign(body.begin(), body.begin() + h.length);
        // Follows the copy, because body is a view of the reader's bytes. Anything after this
        // frame stays unread for the next call.
        reader.consume(kFrameHeaderLen + h.length);
        return {};
      }
      // A payload over several records, into a buffer that holds it already
      // (one reused, never one allocated on a header's word): what is here is
      // copied, and the records after it are opened straight into the payload.
      if (f.payload.capacity() < h.length) {
        if (auto r = reader.read_record(); !r) return std::unexpected(r.error());
        continue;
      }
      f.payload.resize(h.length);  // a reused buffer of the same size is not cleared again
      std::copy(body.begin(), body.end(), f.payload.begin());
      std::size_t filled = body.size();
      // The body is shorter than h.length at this point, so all unread bytes, header included,
      // belong to this frame.
      reader.consume(unread.size());
      while (filled < h.length) {
        auto got = reader.read_record_into(MutableByteView(f.payload).subspan(filled));
        // The header and the first part are already consumed here, so after an error this frame
        // cannot be read again from its start.
        if (!got) return std::unexpected(got.error());
        if (*got == 0) {
          // A record running past the frame: the frame's part of it, the rest stays unread.
          const ByteView more = reader.unread();
          // With a length of 100, 90 bytes filled and 30 unread, this takes 10 and leaves 20 as
          // the start of the next frame.
          const std::size_t take = std::min(more.size(), h.length - filled);
          std::copy(more.begin(), more.begin() + static_cast<std::ptrdiff_t>(take),
                    f.payload.begin() + static_cast<std::ptrdiff_t>(filled));
          reader.consume(take);
          filled += take;
        } else {
          filled += *got;
        }
      }
      return {};
    }
    // Fewer than 8 bytes are unread, so the header itself is still incomplete.
    if (auto r = reader.read_record(); !r) return std::unexpected(r.error());
  }
}

// Starts with an empty payload buffer, so a payload spread over records is gathered in the reader
// first. A caller that reads many large frames can reuse one Frame with read_frame_into.
std::expected<Frame, ProtocolError> read_frame(RecordReader& reader) {
  Frame f;
  if (auto r = read_frame_into(reader, f); !r) return std::unexpected(r.error());
  return f;
}

// Sends one frame whose payload is given in pieces; the header carries the sum of their sizes, so
// the receiver cannot tell how it was split.
std::expected<void, ProtocolError> send_frame_parts(RecordWriter& writer, std::uint8_t type, std::uint8_t flags,
                                                    std::span<const ByteView> payload_parts, WriteTiming timing) {
  const auto write = [&](std::span<const ByteView> parts) {
    switch (timing) {
      case WriteTiming::behind: return writer.write_records_behind(parts);
      case WriteTiming::ahead: return writer.write_records_ahead(parts);
      case WriteTiming::now: break;
    }
    return writer.write_records(parts);
  };
  std::size_t len = 0;
  for (ByteView p : payload_parts) len += p.size();
  const auto head = FrameHeader{type, flags, 0, static_cast<std::uint32_t>(len)}.bytes();
  // The header and at most a few pieces: a small fixed array keeps this free of allocation.
  constexpr std::size_t kMaxParts = 8;
  // The header takes one of the 8 places, so up to 7 pieces go out as they are and 8 or more are
  // joined into one buffer first.
  if (payload_parts.size() + 1 > kMaxParts) {
    Bytes joined;
    joined.reserve(len);
    for (ByteView p : payload_parts) append(joined, p);
    const ByteView two[] = {ByteView(head), ByteView(joined)};
    return write(std::span<const ByteView>(two));
  }
  std::array<ByteView, kMaxParts> all{};
  all[0] = ByteView(head);
  for (std::size_t i = 0; i < payload_parts.size(); ++i) all[i + 1] = payload_parts[i];
  // Only the filled part of the array is passed on: one payload piece gives two views.
  return write(std::span<const ByteView>(all.data(), payload_parts.size() + 1));
}

// Hands all frames to the writer in one call, each as a header view and a payload view. The views
// refer to the callers' frames and to the local vectors, so nothing is copied here except the
// headers.
std::expected<void, ProtocolError> send_frames(RecordWriter& writer, std::span<const Frame> frames) {
  std::vector<std::array<std::uint8_t, kFrameHeaderLen>> heads;
  std::vector<std::array<ByteView, 2>> parts;
  std::vector<std::span<const ByteView>> each;
  // These reserves are needed for correctness: parts holds views into heads, and each holds spans
  // over elements of parts, so a reallocation during the loop would leave them pointing at freed
  // memory.
  heads.reserve(frames.size());
  parts.reserve(frames.size());
  each.reserve(frames.size());
  for (const Frame& f : frames) {
    heads.push_back(FrameHeader{f.type, f.flags, 0, static_cast<std::uint32_t>(f.payload.size())}.bytes());
    parts.push_back({ByteView(heads.back()), ByteView(f.payload)});
    each.emplace_back(parts.back());
  }
  return writer.write_records_of_frames(each);
}

std::expected<void, ProtocolError> send_frame(RecordWriter& writer, const Frame& frame, WriteTiming timing) {
  const ByteView body(frame.payload);
  return send_frame_parts(writer, frame.type, frame.flags, std::span<const ByteView>(&body, 1), timing);
}

// The type is tested before the flag, so a frame of the wrong type is UnexpectedMessage even if
// its flag is missing too. Type 0x02 where a Ping is due gives "expected Ping, got 0x02".
std::expected<void, ProtocolError> check_cbor_frame(const Frame& frame, FrameType kind) {
  if (frame.type != frame_type_byte(kind))
    return std::unexpected(error_new(ErrorCode::UnexpectedMessage,
                                     fmt::format("expected {}, got {}", frame_type_name(frame_type_byte(kind)),
                                                 hex_type(frame.type))));
  if ((frame.flags & kFlagCbor) == 0) return std::unexpected(error_new(ErrorCode::MalformedFrame, "missing CBOR flag"));
  return {};
}

}  // namespace velkrin::wire
