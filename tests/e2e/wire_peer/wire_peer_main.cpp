// A test peer for the end-to-end tests: speaks sealed records and frames over
// one TCP connection on 127.0.0.1 with transport keys from the command line.
//
//   wire_peer --send-key HEX --recv-key HEX
//
// Prints "PORT <n>" once it listens, accepts one connection and then:
//   Ping n            -> Pong n
//   Close             -> Close, then ends
//   0xE0 {count, size, type} -> count frames of that type and size (payload
//                        byte i of frame k is (7 * i + k) mod 256, flags 0)
//   0xE2 {hello: bytes} -> 0xE1 report of the decoded Hello encoded again, or
//                        Error {code, display text}
//   other extension   -> the same frame back
//   other core kinds  -> 0xE1 {"kind": name, "type": t, "payload": the
//                        message encoded again by our encoder, or null}
//   a body that does not decode -> Error {code, display text}, and goes on
//   a frame or record that cannot be read -> Error {code, display text}, ends
// The last line of output is "END <display text of how it ended>".
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/cbor/cbor.h"
#include "core/encoding/encoding.h"
#include "core/session/hello.h"
#include "core/wire/core_message.h"
#include "core/wire/frame.h"
#include "core/wire/record.h"
#include "platform/tcp_socket.h"

namespace {

using namespace velkrin;
using namespace velkrin::wire;

constexpr std::uint8_t kSendCommand = 0xE0;
constexpr std::uint8_t kReport = 0xE1;
constexpr std::uint8_t kHelloCommand = 0xE2;

struct Reencoded {
  std::string_view kind;
  std::optional<Frame> frame;
};

Reencoded reencode(const CoreMessage& m) {
  struct {
    Reencoded operator()(const Ping& p) const { return {"Ping", encode_ping(p.n)}; }
    Reencoded operator()(const Pong& p) const { return {"Pong", encode_pong(p.n)}; }
    Reencoded operator()(const Close&) const { return {"Close", encode_close()}; }
    Reencoded operator()(const ErrorMsg& e) const { return {"Error", encode_error_msg(e)}; }
    Reencoded operator()(const PairPake& p) const { return {"PairPake", encode_pair_pake(p.y)}; }
    Reencoded operator()(const PairConfirm& p) const { return {"PairConfirm", encode_pair_confirm(p.mac)}; }
    Reencoded operator()(const PairQrProof& p) const { return {"PairQrProof", encode_pair_qr_proof(p.mac)}; }
    Reencoded operator()(const PairRecord& r) const {
      return {"PairRecord", session::encode_peer_config(session::peer_config_from(r))};
    }
    Reencoded operator()(const Revoke& r) const { return {"Revoke", encode_revoke(r.reason)}; }
    Reencoded operator()(const Offer& o) const { return {"Offer", encode_offer(o.transfer_id, o.files)}; }
    Reencoded operator()(const Accept& a) const {
      return {"Accept", encode_accept(a.file_id, a.resume_offset, a.last_chunk_hash)};
    }
    Reencoded operator()(const Reject& r) const { return {"Reject", encode_reject(r)}; }
    Reencoded operator()(const Data& d) const { return {"Data", encode_data(d.file_id, d.offset, d.data)}; }
    Reencoded operator()(const ChunkHash& c) const { return {"ChunkHash", encode_chunk_hash(c)}; }
    Reencoded operator()(const FileEnd& e) const { return {"FileEnd", encode_file_end(e)}; }
    Reencoded operator()(const FileDone& r) const { return {"FileDone", encode_file_result(r)}; }
    Reencoded operator()(const Cancel& r) const { return {"Cancel", encode_cancel(r)}; }
    Reencoded operator()(const Clipboard& c) const { return {"Clipboard", encode_clipboard(c)}; }
    Reencoded operator()(const ClipboardAck& a) const { return {"ClipboardAck", encode_clipboard_ack(a.id)}; }
    Reencoded operator()(const Text& t) const { return {"Text", encode_text(t)}; }
    Reencoded operator()(const TextAck& a) const { return {"TextAck", encode_text_ack(a.id)}; }
    Reencoded operator()(const Extension&) const { return {"Extension", std::nullopt}; }
  } visitor;
  return std::visit(visitor, m);
}

Frame report(const Reencoded& r, std::uint8_t type);

// 0xE2 {"hello": payload}: decodes a Hello and reports it encoded again.
Frame hello_report(const Frame& command) {
  Bytes payload;
  cbor::Decoder d(command.payload);
  if (!cbor::read_map(d, {cbor::required("hello", payload)}))
    return encode_error_msg(error_with_message(ErrorCode::MalformedFrame, "bad hello command"));
  auto h = session::decode_hello(payload);
  if (!h) return encode_error_msg(error_with_message(h.error().code(), h.error().display()));
  return report({"Hello", Frame{session::encode_hello(*h), kHelloCommand, kFlagCbor}}, kHelloCommand);
}

Frame report(const Reencoded& r, std::uint8_t type) {
  cbor::Encoder enc;
  enc.map(3).key("kind").text(r.kind).key("type").uint(type).key("payload");
  if (r.frame)
    enc.bytes(r.frame->payload);
  else
    enc.null();
  return Frame{enc.take(), kReport, kFlagCbor};
}

std::optional<ProtocolError> send_burst(RecordWriter& w, const Frame& command) {
  std::uint64_t count = 0, size = 0;
  std::uint8_t type = 0;
  cbor::Decoder d(command.payload);
  auto st = cbor::read_map(d, {cbor::required("count", count), cbor::required("size", size), cbor::required("type", type)});
  if (!st || size > kFrameMax || count > 10000) return error_new(ErrorCode::MalformedFrame, "bad send command");
  Frame f{Bytes(size), type, 0};
  for (std::uint64_t k = 0; k < count; ++k) {
    for (std::size_t i = 0; i < size; ++i) f.payload[i] = static_cast<std::uint8_t>(7 * i + k);
    if (auto s = send_frame(w, f); !s) return s.error();
  }
  return std::nullopt;
}

std::string run(RecordWriter& w, RecordReader& r) {
  for (;;) {
    auto frame = read_frame(r);
    if (!frame) {
      if (!frame.error().is_closed())
        (void)send_frame(w, encode_error_msg(error_with_message(frame.error().code(), frame.error().display())));
      return frame.error().display();
    }
    auto msg = decode_core_message(*frame);
    if (!msg) {
      if (auto s = send_frame(w, encode_error_msg(error_with_message(msg.error().code(), msg.error().display()))); !s)
        return s.error().display();
      continue;
    }
    std::optional<ProtocolError> failed;
    if (auto* ping = std::get_if<Ping>(&*msg)) {
      if (auto s = send_frame(w, encode_pong(ping->n)); !s) failed = s.error();
    } else if (std::holds_alternative<Close>(*msg)) {
      (void)send_frame(w, encode_close());
      return "close";
    } else if (std::holds_alternative<Extension>(*msg)) {
      if (frame->type == kSendCommand) {
        failed = send_burst(w, *frame);
      } else if (frame->type == kHelloCommand) {
        if (auto s = send_frame(w, hello_report(*frame)); !s) failed = s.error();
      } else if (auto s = send_frame(w, *frame); !s) {
        failed = s.error();
      }
    } else if (auto s = send_frame(w, report(reencode(*msg), frame->type)); !s) {
      failed = s.error();
    }
    if (failed) return failed->display();
  }
}

std::optional<Bytes> key_arg(int argc, char** argv, std::string_view name) {
  for (int i = 1; i + 1 < argc; ++i)
    if (name == argv[i]) {
      auto k = encoding::hex_decode(argv[i + 1]);
      if (k && k->size() == 32) return k;
    }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const auto send_key = key_arg(argc, argv, "--send-key");
  const auto recv_key = key_arg(argc, argv, "--recv-key");
  if (!send_key || !recv_key) {
    std::fprintf(stderr, "usage: wire_peer --send-key HEX32 --recv-key HEX32\n");
    return 2;
  }
  auto listener = platform::TcpListener::bind("127.0.0.1", 0, 1);
  if (!listener) {
    std::fprintf(stderr, "wire_peer: listen: %s\n", listener.error().message().c_str());
    return 1;
  }
  std::printf("PORT %u\n", static_cast<unsigned>(listener->port()));
  std::fflush(stdout);
  auto socket = listener->accept();
  listener->close();
  if (!socket) {
    std::fprintf(stderr, "wire_peer: accept: %s\n", socket.error().message().c_str());
    return 1;
  }
  (void)socket->set_nodelay(true);
  auto read_half = std::make_unique<SocketStream>(std::move(*socket));
  auto write_half = read_half->duplicate();
  if (!write_half) return 1;
  RecordWriter writer(std::move(*write_half), *send_key);
  RecordReader reader(std::move(read_half), *recv_key);
  const std::string end = run(writer, reader);
  std::printf("END %s\n", end.c_str());
  return 0;
}
