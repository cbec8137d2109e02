/*
 * Converts the bodies of file-transfer frames between bytes and structs. Control messages are CBOR
 * maps: a decoder runs the bytes through decode_cbor_body with a field list, and offers and
 * accepts then get value checks the field list cannot express. DATA is a fixed binary head
 * followed by raw bytes, with no CBOR. Decoders report failure as a ProtocolError in the returned
 * expected, while encoders return a ready Frame and check no limits, so callers must pass values
 * the decoders accept. The functions keep no state between calls.
 */
#include "core/wire/transfer_messages.h"

#include <cstring>

#include "core/wire/cbor_body.h"

namespace velkrin::wire {

namespace {

std::unexpected<ProtocolError> refuse(ErrorCode code, std::string_view msg) {
  return std::unexpected(error_new(code, msg));
}

// Settles only which keys must be there and fills m. The limits on the values are left to
// check_file_meta, which decode_offer_body runs once the whole list has been read.
cbor::Status read_file_meta(cbor::Decoder& d, FileMeta& m) {
  return cbor::read_map(d, {cbor::required("file_id", m.file_id), cbor::required("name", m.name),
                            cbor::required("size", m.size), cbor::optional("mime", m.mime),
                            cbor::optional("mtime_ms", m.mtime_ms), cbor::required("chunk_size", m.chunk_size)});
}

// The name limit counts bytes, not characters. Embedded NULs are refused because code that takes C
// strings would see a shorter name than the one checked here.
std::expected<void, ProtocolError> check_file_meta(const FileMeta& m) {
  if (m.name.empty() || m.name.size() > kFileNameMax || m.name.find('\0') != std::string::npos)
    return refuse(ErrorCode::MalformedFrame, "bad file name");
  if (m.chunk_size != kChunkSize) return refuse(ErrorCode::MalformedFrame, "unsupported chunk size");
  // Sizes from 2^63 up are refused, except the marker of a stream of unknown length.
  if (m.size >= (std::uint64_t{1} << 63) && m.size != kStreamSize) return refuse(ErrorCode::FileTooLarge, "size");
  return {};
}

void put_file_result(cbor::Encoder& enc, const FileResult& r) {
  // A CBOR map header states its number of pairs up front, so this count must match the keys
  // written below. With a reason but no detail it is 2 + 1 + 0 = 3.
  enc.map(2 + (r.reason ? 1 : 0) + (r.detail ? 1 : 0));
  enc.key("file_id").bytes(r.file_id);
  enc.key("code").uint(static_cast<std::uint16_t>(r.code));
  if (r.reason) enc.key("reason").text(*r.reason);
  if (r.detail) enc.key("detail").text(*r.detail);
}

Frame file_result_frame(FrameType type, const FileResult& r) {
  cbor::Encoder enc;
  put_file_result(enc, r);
  return cbor_frame(type, enc.take());
}

}  // namespace

std::expected<Offer, ProtocolError> decode_offer_body(ByteView payload) {
  auto r = decode_cbor_body<Offer>(payload, [](cbor::Decoder& d, Offer& o) {
    auto read_files = [&o](cbor::Decoder& dec) -> cbor::Status {
      return cbor::read_array(dec, [&o](cbor::Decoder& e) -> cbor::Status {
        // Each element costs at least one byte of input, so the list stays
        // bounded by the frame however large the array claims to be.
        FileMeta m;
        if (auto st = read_file_meta(e, m); !st) return st;
        o.files.push_back(std::move(m));
        return {};
      });
    };
    return cbor::read_map(d, {cbor::required("transfer_id", o.transfer_id), cbor::required_with("files", read_files)});
  });
  if (!r) return r;
  // The count is checked after the array has been read, and one bad entry refuses the whole offer,
  // not just that file.
  if (r->files.empty() || r->files.size() > kOfferFilesMax) return refuse(ErrorCode::MalformedFrame, "bad file count");
  for (const auto& m : r->files)
    if (auto ok = check_file_meta(m); !ok) return std::unexpected(ok.error());
  return r;
}

std::expected<Accept, ProtocolError> decode_accept_body(ByteView payload) {
  auto r = decode_cbor_body<Accept>(payload, [](cbor::Decoder& d, Accept& a) {
    return cbor::read_map(d, {cbor::required("file_id", a.file_id), cbor::required("resume_offset", a.resume_offset),
                              cbor::optional("last_chunk_hash", a.last_chunk_hash)});
  });
  if (!r) return r;
  // Zero passes this test and means a start from the beginning.
  if (r->resume_offset % kChunkSize != 0) return refuse(ErrorCode::BadOffset, "resume offset not chunk aligned");
  // Offset 0 with a hash is refused, and so is offset kChunkSize without one. The hash is a byte
  // string of free length, so its 32 bytes are checked here too.
  const bool resuming = r->resume_offset > 0;
  if (r->last_chunk_hash.has_value() != resuming || (r->last_chunk_hash && r->last_chunk_hash->size() != 32))
    return refuse(ErrorCode::MalformedFrame, "last_chunk_hash must be present iff resume_offset > 0");
  return r;
}

std::expected<FileResult, ProtocolError> decode_file_result_body(ByteView payload) {
  return decode_cbor_body<FileResult>(payload, [](cbor::Decoder& d, FileResult& f) {
    return cbor::read_map(d, {cbor::required("file_id", f.file_id), cbor::required("code", f.code),
                              cbor::optional("reason", f.reason), cbor::optional("detail", f.detail)});
  });
}

std::expected<DataHead, ProtocolError> decode_data_head(ByteView payload) {
  // Must come before the reads below, which take bytes 0 to 23 without further checks. A payload
  // of exactly the head, with an empty slice, passes.
  if (payload.size() < kDataHeadLen) return refuse(ErrorCode::MalformedFrame, "short DATA");
  if (payload.size() > kDataHeadLen + kDataSliceMax) return refuse(ErrorCode::FrameTooLarge, "DATA slice too large");
  DataHead out;
  std::memcpy(out.file_id.data(), payload.data(), 16);
  // The offset is big-endian: bytes 00 00 00 00 00 10 00 00 give 0x100000, or 1048576.
  for (std::size_t i = 16; i < 24; ++i) out.offset = (out.offset << 8) | payload[i];
  const std::size_t n = payload.size() - kDataHeadLen;
  // Written as a subtraction because offset + n could itself wrap. With 5 data bytes, offset
  // UINT64_MAX - 4 is refused; with 4 it passes and ends exactly at UINT64_MAX. Later code can
  // therefore add the slice length to the offset.
  if (out.offset > UINT64_MAX - n) return refuse(ErrorCode::MalformedFrame, "offset overflow");
  return out;
}

std::expected<Data, ProtocolError> decode_data_payload(ByteView payload) {
  auto head = decode_data_head(payload);
  if (!head) return std::unexpected(head.error());
  Data out;
  out.file_id = head->file_id;
  out.offset = head->offset;
  // The length check in decode_data_head keeps this start within the payload. The slice is copied,
  // so the result does not depend on the payload's lifetime.
  out.data.assign(payload.begin() + kDataHeadLen, payload.end());
  return out;
}

std::expected<ChunkHash, ProtocolError> decode_chunk_hash_body(ByteView payload) {
  return decode_cbor_body<ChunkHash>(payload, [](cbor::Decoder& d, ChunkHash& c) {
    return cbor::read_map(d, {cbor::required("file_id", c.file_id), cbor::required("index", c.index),
                              cbor::required("hash", c.hash)});
  });
}

std::expected<FileEnd, ProtocolError> decode_file_end_body(ByteView payload) {
  return decode_cbor_body<FileEnd>(payload, [](cbor::Decoder& d, FileEnd& e) {
    return cbor::read_map(d, {cbor::required("file_id", e.file_id), cbor::required("size", e.size),
                              cbor::required("blake3", e.blake3)});
  });
}

Frame encode_offer(const TransferId& transfer_id, std::span<const FileMeta> files) {
  cbor::Encoder enc;
  enc.map(2).key("transfer_id").bytes(transfer_id).key("files").array(files.size());
  for (const auto& m : files) {
    // The count stays fixed at 6 because an absent mtime_ms is still written, as null, whereas
    // put_file_result leaves absent keys out.
    enc.map(6);
    enc.key("file_id").bytes(m.file_id);
    enc.key("name").text(m.name);
    enc.key("size").uint(m.size);
    enc.key("mime").optional_text(m.mime);
    enc.key("mtime_ms");
    if (m.mtime_ms)
      enc.int64(*m.mtime_ms);
    else
      enc.null();
    enc.key("chunk_size").uint(m.chunk_size);
  }
  return cbor_frame(FrameType::Offer, enc.take());
}

// Pass a hash exactly when resume_offset is above zero, since decode_accept_body refuses other
// pairings.
Frame encode_accept(const FileId& file_id, std::uint64_t resume_offset, const std::optional<Bytes>& last_chunk_hash) {
  cbor::Encoder enc;
  enc.map(last_chunk_hash ? 3 : 2);
  enc.key("file_id").bytes(file_id);
  enc.key("resume_offset").uint(resume_offset);
  if (last_chunk_hash) enc.key("last_chunk_hash").bytes(*last_chunk_hash);
  return cbor_frame(FrameType::Accept, enc.take());
}

Frame encode_reject(const FileResult& r) { return file_result_frame(FrameType::Reject, r); }
Frame encode_cancel(const FileResult& r) { return file_result_frame(FrameType::Cancel, r); }
Frame encode_file_result(const FileResult& r) { return file_result_frame(FrameType::FileDone, r); }

Frame encode_chunk_hash(const ChunkHash& c) {
  return cbor_frame(FrameType::ChunkHash,
                    cbor::Encoder().map(3).key("file_id").bytes(c.file_id).key("index").uint(c.index).key("hash").bytes(c.hash).take());
}

Frame encode_file_end(const FileEnd& e) {
  return cbor_frame(FrameType::FileEnd,
                    cbor::Encoder().map(3).key("file_id").bytes(e.file_id).key("size").uint(e.size).key("blake3").bytes(e.blake3).take());
}

std::array<std::uint8_t, kDataHeadLen> data_head(const FileId& file_id, std::uint64_t offset) {
  std::array<std::uint8_t, kDataHeadLen> h{};
  std::memcpy(h.data(), file_id.data(), 16);
  // Most significant byte first, matching the loop in decode_data_head: i = 0 shifts by 56 and i =
  // 7 by 0.
  for (int i = 0; i < 8; ++i) h[16 + i] = static_cast<std::uint8_t>(offset >> (56 - 8 * i));
  return h;
}

// Copies head and bytes into one payload, reserved up front so that it is allocated once. A slice
// longer than kDataSliceMax is still encoded here but refused by decode_data_head.
Frame encode_data(const FileId& file_id, std::uint64_t offset, ByteView bytes) {
  Frame f{{}, frame_type_byte(FrameType::Data), 0};
  const auto head = data_head(file_id, offset);
  f.payload.reserve(kDataHeadLen + bytes.size());
  f.payload.insert(f.payload.end(), head.begin(), head.end());
  f.payload.insert(f.payload.end(), bytes.begin(), bytes.end());
  return f;
}

}  // namespace velkrin::wire
