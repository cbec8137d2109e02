#pragma once
// A scripted phone for the PC's send side: it reads every frame the PC sends
// on a SessionRig, keeps what arrived (offers, file bytes, chunk hashes, the
// frame order) and answers as the test's hooks say. By default it accepts
// every file from 0 and confirms it with FileDone when its hashes hold.
//
// run() belongs on a thread of its own and ends when the PC closes the
// session; every answer is written from that thread.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto/blake3.h"
#include "core/session/session_test_util.h"
#include "core/wire/core_message.h"
#include "core/wire/transfer_messages.h"

namespace velkrin::session::testkit {

struct SeenFrame {
  std::uint8_t type = 0;
  wire::FileId file_id{};
  std::uint64_t value = 0;  // Data offset, ChunkHash index, FileEnd size, Cancel code
  std::size_t length = 0;   // Data bytes
};

struct ReceivedFile {
  wire::FileMeta meta;
  std::uint64_t start = 0;  // the offset the phone asked for
  Bytes data;               // from start on
  std::vector<wire::Hash32> chunk_hashes;
  std::optional<wire::FileEnd> end;
  std::vector<std::string> faults;
};

class SendPhone {
 public:
  explicit SendPhone(PhoneEnd& phone) : phone_(phone) {}

  // The answer to one offered file: a whole frame (Accept, Reject), or none
  // to stay silent. Default: Accept at 0.
  std::function<std::optional<wire::Frame>(const wire::FileMeta&)> on_offer = [](const wire::FileMeta& m) {
    return std::optional(wire::encode_accept(m.file_id, 0, std::nullopt));
  };
  // The answer to FileEnd; default FileDone 0 when the data and hashes hold, else 303.
  std::function<std::optional<wire::Frame>(const ReceivedFile&)> on_end = [](const ReceivedFile& f) {
    const bool ok = f.faults.empty() && f.end && f.end->size == f.start + f.data.size();
    return std::optional(wire::encode_file_result(
        {f.meta.file_id, ok ? wire::ErrorCode::Ok : wire::ErrorCode::FileHashMismatch, std::nullopt, std::nullopt}));
  };
  // Called after each frame is taken in (with the phone's writer free to use).
  std::function<void(const wire::Frame&, SendPhone&)> after_frame;

  void send(const wire::Frame& f) { phone_.send(f); }

  void run() {
    for (;;) {
      auto frame = phone_.read();
      if (!frame) return;
      if (!take(*frame)) return;
      if (after_frame) after_frame(*frame, *this);
    }
  }

  std::vector<wire::Offer> offers;
  std::map<wire::FileId, ReceivedFile> files;
  std::vector<SeenFrame> seen;
  std::vector<std::uint64_t> pongs;

  std::vector<SeenFrame> seen_of(std::uint8_t type) const {
    std::vector<SeenFrame> out;
    for (const auto& s : seen)
      if (s.type == type) out.push_back(s);
    return out;
  }

 private:
  bool take(const wire::Frame& f) {
    auto msg = wire::decode_core_message(f);
    if (!msg) {
      ADD_FAILURE() << "undecodable frame from the PC: " << msg.error().display();
      return false;
    }
    return std::visit([&](auto& m) { return on(m); }, *msg);
  }

  template <typename T>
  bool on(const T&) {
    return true;
  }
  bool on(const wire::Close&) { return false; }
  bool on(const wire::Pong& p) {
    pongs.push_back(p.n);
    seen.push_back({wire::frame_type_byte(wire::FrameType::Pong), {}, p.n, 0});
    return true;
  }
  bool on(const wire::Offer& o) {
    offers.push_back(o);
    seen.push_back({wire::frame_type_byte(wire::FrameType::Offer), {}, o.files.size(), 0});
    for (const auto& m : o.files) {
      ReceivedFile& rf = files[m.file_id];
      rf.meta = m;
      auto answer = on_offer(m);
      if (!answer) continue;
      if (answer->type == wire::frame_type_byte(wire::FrameType::Accept)) {
        if (auto a = wire::decode_accept_body(answer->payload)) rf.start = a->resume_offset;
      }
      send(*answer);
    }
    return true;
  }
  bool on(const wire::Data& d) {
    seen.push_back({wire::frame_type_byte(wire::FrameType::Data), d.file_id, d.offset, d.data.size()});
    ReceivedFile& rf = files[d.file_id];
    if (d.offset != rf.start + rf.data.size()) rf.faults.push_back("data out of order at " + std::to_string(d.offset));
    if (d.offset / wire::kChunkSize != (d.offset + d.data.size() - 1) / wire::kChunkSize)
      rf.faults.push_back("data crosses a chunk at " + std::to_string(d.offset));
    append(rf.data, d.data);
    return true;
  }
  bool on(const wire::ChunkHash& c) {
    seen.push_back({wire::frame_type_byte(wire::FrameType::ChunkHash), c.file_id, c.index, 0});
    ReceivedFile& rf = files[c.file_id];
    const std::uint64_t begin = c.index * wire::kChunkSize;
    const std::uint64_t have = rf.start + rf.data.size();
    if (begin < rf.start || begin >= have) {
      rf.faults.push_back("hash for a chunk not received: " + std::to_string(c.index));
    } else {
      const std::uint64_t end = std::min(have, begin + wire::kChunkSize);
      const ByteView bytes(rf.data.data() + (begin - rf.start), end - begin);
      if (crypto::blake3(bytes) != c.hash) rf.faults.push_back("chunk hash " + std::to_string(c.index));
    }
    rf.chunk_hashes.push_back(c.hash);
    return true;
  }
  bool on(const wire::FileEnd& e) {
    seen.push_back({wire::frame_type_byte(wire::FrameType::FileEnd), e.file_id, e.size, 0});
    ReceivedFile& rf = files[e.file_id];
    rf.end = e;
    if (auto answer = on_end(rf)) send(*answer);
    return true;
  }
  bool on(const wire::Cancel& c) {
    seen.push_back({wire::frame_type_byte(wire::FrameType::Cancel), c.file_id, static_cast<std::uint64_t>(c.code), 0});
    return true;
  }

  PhoneEnd& phone_;
};

// The whole content of a file the phone holds: its kept prefix and what came.
inline Bytes whole_of(const ReceivedFile& f, const Bytes& prefix_source) {
  Bytes out(prefix_source.begin(), prefix_source.begin() + static_cast<std::ptrdiff_t>(f.start));
  append(out, f.data);
  return out;
}

}  // namespace velkrin::session::testkit
