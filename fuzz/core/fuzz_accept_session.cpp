// A phone made of fuzz bytes against accept_session, over an in-memory
// connection whose far end answers as it is read: no socket, no second
// thread for the phone.
//
// The first byte picks the phone. Raw: the rest arrives as it is, for the
// preamble and the first message's checks. Otherwise a trusted phone runs a
// sound IK or XX handshake with a Hello whose bytes the input may choose,
// reads the PC's answer, derives the transport keys, and seals the rest of the
// input as records: frames of chosen type, flags and payload, frame bytes
// with chosen headers, or a few bytes outside any record. So the running
// session's record reader, frame reader and every message handler behind
// them see what a phone could really send.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "core/encoding/encoding.h"
#include "core/identity/device_id.h"
#include "core/noise/handshake.h"
#include "core/session/memory_connection.h"
#include "core/session/responder.h"
#include "core/session/send_path.h"
#include "core/wire/frame.h"
#include "core/wire/record.h"
#include "fuzz/fuzz_input.h"

using namespace velkrin;
using namespace velkrin::session;

namespace {

crypto::X25519Private fixed_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> k{};
  k.fill(fill);
  return crypto::X25519Private(k);
}

using Input = velkrin::fuzzing::FuzzInput;

struct Fixture {
  ResponderConfig config;
  crypto::X25519Private phone = fixed_key(0x22);

  Fixture() {
    config.name = "fuzz PC";
    config.role = 2;
    // A folder that cannot be made (its parent is a device, not a folder):
    // an Offer is decoded, answered and refused without touching the disk.
    config.inbox = "/dev/null/velkrin-fuzz-inbox";
    config.static_private = fixed_key(0x11);
    config.static_public = crypto::x25519_public_from_private(config.static_private);
    config.trust_store = std::make_shared<SharedTrustStore>();  // no path: never written
    config.pairing_slot = std::make_shared<pairing::PairingSlot>();
    *config.pairing_slot->lock() = pairing::new_pairing_window();
    const crypto::X25519Public phone_pk = crypto::x25519_public_from_private(phone);
    identity::TrustedDevice d;
    d.device_id = identity::device_id_text_for_key(phone_pk);
    d.static_pk = encoding::hex_encode(ByteView(phone_pk));
    d.role = 1;
    config.trust_store->store.devices.push_back(d);
  }
};

// The phone: produces what the PC reads next, from what the PC has written.
class Phone {
 public:
  Phone(const Fixture& fixture, Input in) : fixture_(fixture), in_(in) {}

  // More bytes for the PC, or none: the phone has nothing more to say.
  Bytes next(const Bytes& written) {
    switch (stage_++) {
      case 0: return first_flight();
      case 1: return after_reply(written);
      default: return {};
    }
  }

 private:
  Bytes hello_payload() {
    // Mostly a sound Hello; sometimes bytes of the input's choosing, which
    // reach the Hello decoder only because the handshake around them holds.
    if (in_.byte() % 4 == 0) return in_.take(in_.byte());
    const std::string name(in_.byte() % 12, 'p');
    return encode_hello(Hello{name, static_cast<std::uint8_t>(in_.byte() % 4), in_.byte(), in_.byte()});
  }

  Bytes first_flight() {
    const std::uint8_t kind = in_.byte();
    if (kind % 4 == 0) return in_.take(in_.n);  // raw
    ik_ = kind % 4 != 1;
    preamble_ = PreambleBytes{'V', 'K', 'X', 0, 1, static_cast<std::uint8_t>(ik_ ? 3 : 4), 0, 0};
    const Prologue prologue = noise_prologue(preamble_);
    noise::HandshakeOptions o;
    o.pattern = ik_ ? noise::Pattern::IK : noise::Pattern::XX;
    o.role = noise::Role::initiator;
    o.prologue.assign(prologue.begin(), prologue.end());
    o.local_static = &fixture_.phone;
    if (ik_) o.remote_static = fixture_.config.static_public;
    o.fixed_ephemeral = fixed_key(0x33);
    state_.emplace(*noise::HandshakeState::create(o));
    auto m1 = state_->write_message(ik_ ? hello_payload() : Bytes{});
    Bytes out(preamble_.begin(), preamble_.end());
    put_message(out, *m1);
    return out;
  }

  static void put_message(Bytes& out, const Bytes& m) {
    out.push_back(static_cast<std::uint8_t>(m.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(m.size()));
    append(out, m);
  }

  Bytes after_reply(const Bytes& written) {
    if (!state_) return {};
    // The acceptance reply (a preamble's size), then the second message.
    Bytes rest(written.begin() + std::min(written.size(), kPreambleSize), written.end());
    auto m2 = take_handshake_message(rest);
    if (!m2 || !state_->read_message(*m2)) return {};
    Bytes out;
    if (!ik_) {
      auto m3 = state_->write_message(hello_payload());
      if (!m3) return {};
      put_message(out, *m3);
    }
    const noise::TransportKeys keys = state_->split();
    // Sealed as a record writer seals, into a buffer kept from one input to
    // the next: a writer's own buffer is half a megabyte, which the sanitizer
    // maps and unmaps for every input.
    static wire::RawBuffer sealed;
    sealed.clear();
    wire::CipherState cipher(keys.initiator_to_responder.view());
    for (int frames = 0; in_.n > 0 && frames < 48; ++frames) {
      const std::uint8_t op = in_.byte();
      if (op < 0xE0) {
        const std::uint8_t type = in_.byte();
        const std::uint8_t flags = in_.byte();
        const ByteView payload = in_.view(in_.u16() % 2048);
        const auto head = wire::FrameHeader{type, flags, 0, static_cast<std::uint32_t>(payload.size())}.bytes();
        const ByteView parts[] = {ByteView(head), payload};
        if (!wire::seal_records(cipher, parts, sealed)) break;
      } else if (op < 0xF8) {
        // Frame bytes of any shape, sealed as a record.
        const ByteView raw = in_.view(in_.u16() % 2048);
        if (!wire::seal_records(cipher, std::span<const ByteView>(&raw, 1), sealed)) break;
      } else {
        // Bytes outside any record: the stream goes bad from here.
        const ByteView junk = in_.view(1 + in_.byte() % 64);
        const std::size_t at = sealed.size();
        sealed.resize(at + junk.size());
        if (!junk.empty()) std::memcpy(sealed.data() + at, junk.data(), junk.size());
      }
    }
    out.insert(out.end(), sealed.data(), sealed.data() + sealed.size());
    return out;
  }

  const Fixture& fixture_;
  Input in_;
  int stage_ = 0;
  bool ik_ = true;
  PreambleBytes preamble_{};
  std::optional<noise::HandshakeState> state_;
};

// A connection whose reads are produced by the phone when the bytes given
// so far are used up. Duplicates share everything.
class PhoneConnection final : public Connection {
 public:
  struct Shared {
    std::mutex mutex;  // guards everything below
    Phone phone;
    Bytes written;
    Bytes to_read;
    std::size_t pos = 0;
    bool shut_down = false;
    explicit Shared(Phone p) : phone(std::move(p)) {}
  };

  explicit PhoneConnection(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::expected<std::size_t, std::error_code> read_some(MutableByteView buf) override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->shut_down) return 0;
    if (shared_->pos == shared_->to_read.size()) {
      shared_->to_read = shared_->phone.next(shared_->written);
      shared_->pos = 0;
    }
    const std::size_t n = std::min(buf.size(), shared_->to_read.size() - shared_->pos);
    if (n > 0) std::memcpy(buf.data(), shared_->to_read.data() + shared_->pos, n);
    shared_->pos += n;
    return n;
  }
  std::error_code write_all(ByteView data) override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->shut_down) return std::make_error_code(std::errc::broken_pipe);
    append(shared_->written, data);
    return {};
  }
  void shutdown() override {
    std::lock_guard lock(shared_->mutex);
    shared_->shut_down = true;
  }
  std::error_code set_nodelay() override { return {}; }
  std::error_code set_read_timeout(std::chrono::milliseconds) override { return {}; }
  std::error_code set_write_timeout(std::chrono::milliseconds) override { return {}; }
  std::optional<std::string> peer_address() const override { return "127.0.0.1:50000"; }
  std::expected<std::unique_ptr<wire::ByteStream>, std::error_code> duplicate() const override {
    return std::make_unique<PhoneConnection>(shared_);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fixture fixture;
  auto shared = std::make_shared<PhoneConnection::Shared>(Phone(fixture, Input{data, size}));
  // The session's reader runs here, after accept_session, rather than on a
  // thread of its own: a thread per input costs more than the input.
  std::function<void()> reader;
  SessionHooks hooks;
  hooks.start_reader = [&reader](std::function<void()> r) { reader = std::move(r); };
  auto accepted = accept_session(std::make_unique<PhoneConnection>(shared), fixture.config, hooks);
  if (accepted) {
    if (!reader) std::abort();
    // The session reads the rest and ends at the end of the input.
    reader();
    while (accepted->events.try_recv()) {
    }
  }
  return 0;
}
