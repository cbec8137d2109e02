#pragma once
// Test rigs for the session: a running session over a socket pair without a
// handshake (the phone's end holds the other transport halves), a temporary
// data folder with trusted.json, and a scripted phone for real handshakes
// over TCP on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/crypto/random.h"
#include "core/crypto/x25519.h"
#include "core/encoding/encoding.h"
#include "core/identity/device_id.h"
#include "core/identity/trust_store.h"
#include "core/noise/handshake.h"
#include "core/session/connection.h"
#include "core/session/responder.h"
#include "core/session/send_path.h"
#include "core/session/session_handle.h"
#include "core/wire/frame.h"
#include "core/wire/record.h"
#include "platform/tcp_socket.h"
#include "platform/testing/socket_pair.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::session::testkit {

using namespace std::chrono_literals;

using TempDir = platform::testing::TempDir;

inline identity::TrustedDevice trusted_phone(const crypto::X25519Public& pk, bool revoked = false,
                                             std::uint8_t role = 1) {
  identity::TrustedDevice d;
  d.device_id = identity::device_id_text_for_key(pk);
  d.static_pk = encoding::hex_encode(ByteView(pk));
  d.name = "Test phone";
  d.role = role;
  d.paired_at_ms = 1700000000000;
  d.last_seen_ms = 1700000000000;
  d.revoked = revoked;
  return d;
}

// A PC configuration whose trust store lives in dir/trusted.json.
inline ResponderConfig pc_config(const std::filesystem::path& dir) {
  ResponderConfig c;
  c.name = "Test PC";
  c.role = 2;
  c.inbox = dir / "inbox";
  c.trust_store = std::make_shared<SharedTrustStore>();
  c.trust_store->store.path = dir / "trusted.json";
  c.pairing_slot = std::make_shared<pairing::PairingSlot>();
  const auto keys = crypto::x25519_generate();
  c.static_private = keys.private_key;
  c.static_public = keys.public_key;
  return c;
}

inline void trust(ResponderConfig& c, const identity::TrustedDevice& d) {
  std::lock_guard lock(c.trust_store->mutex);
  c.trust_store->store.devices.push_back(d);
  ASSERT_TRUE(identity::save_trust_store(c.trust_store->store));
}

// The phone's two record halves.
struct PhoneEnd {
  std::unique_ptr<wire::RecordWriter> writer;
  std::unique_ptr<wire::RecordReader> reader;

  void send(const wire::Frame& f) { ASSERT_TRUE(wire::send_frame(*writer, f)); }
  std::expected<wire::Frame, wire::ProtocolError> read() { return wire::read_frame(*reader); }
};

template <typename T>
std::optional<T> next_of(EventReceiver& events, std::chrono::milliseconds wait = 5s) {
  std::optional<SessionEvent> e;
  if (events.recv_until(std::chrono::steady_clock::now() + wait, e) != RecvStatus::item) return std::nullopt;
  if (auto* t = std::get_if<T>(&*e)) return std::move(*t);
  ADD_FAILURE() << "another event came first (index " << e->index() << ")";
  return std::nullopt;
}

// A running session over a socket pair. Fill config and hooks, then start().
struct SessionRig {
  static constexpr std::uint32_t kRigBuffer = 128 * 1024;
  TempDir dir;
  ResponderConfig config = pc_config(dir.path());
  SessionHooks hooks;
  crypto::X25519KeyPair phone_keys = crypto::x25519_generate();
  std::string phone_name = "Test phone";
  std::uint32_t phone_caps = 0;
  PhoneEnd phone;
  platform::TcpSocket pc_socket;  // a handle of the PC's socket, for fault injection
  std::optional<AcceptedSession> accepted;

  SessionHandle& session() { return *accepted->session; }
  EventReceiver& events() { return accepted->events; }

  void start() {
    auto pair = platform::testing::connected_pair();
    ASSERT_TRUE(pair) << pair.error().message();
    // Buffers the size of a local socket pair's: what a slow phone holds up
    // shows soon, as it would on a busy link.
    for (auto* end : {&pair->a, &pair->b}) ASSERT_TRUE(end->set_buffer_sizes(kRigBuffer, kRigBuffer));
    auto pc_dup = pair->a.dup();
    ASSERT_TRUE(pc_dup);
    pc_socket = std::move(*pc_dup);
    const Bytes to_pc = crypto::random_bytes(32), to_phone = crypto::random_bytes(32);
    auto pc = std::make_unique<TcpConnection>(std::move(pair->a));
    auto pc_w = pc->duplicate();
    auto pc_r = pc->duplicate();
    ASSERT_TRUE(pc_w && pc_r);
    auto phone_stream = std::make_unique<wire::SocketStream>(std::move(pair->b));
    auto phone_w = phone_stream->duplicate();
    ASSERT_TRUE(phone_w);
    phone.writer = std::make_unique<wire::RecordWriter>(std::move(*phone_w), to_pc);
    phone.reader = std::make_unique<wire::RecordReader>(std::move(phone_stream), to_phone);

    HandshakeOutcome out;
    out.peer_hello = Hello{phone_name, 1, 1, phone_caps};
    out.peer_static = phone_keys.public_key;
    out.local_static = config.static_public;
    std::copy(to_phone.begin(), to_phone.end(), out.send_key.data());
    std::copy(to_pc.begin(), to_pc.end(), out.recv_key.data());
    out.mode = SessionMode::reconnect_ik;
    out.connection_rank = next_connection_rank();
    auto s = spawn_session_threads(
        config, hooks, std::move(out), std::make_unique<wire::RecordReader>(std::move(*pc_r), to_pc),
        std::make_unique<wire::RecordWriter>(std::move(*pc_w), to_phone), std::move(pc), 1ms, 1ms, std::nullopt);
    ASSERT_TRUE(s);
    accepted.emplace(std::move(*s));
  }

  // Waits for the last event and for the reader thread to let go of the
  // channel (it has released everything else by then).
  std::optional<SessionClosed> closed(std::chrono::milliseconds wait = 5s) {
    auto c = next_of<SessionClosed>(events(), wait);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!events().disconnected() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return c;
  }

  ~SessionRig() {
    if (accepted && accepted->session && !events().disconnected()) {
      close_session(session());
      (void)closed();
    }
  }
};

// The phone's side of a real handshake over TCP on 127.0.0.1.
struct TestPhone {
  platform::TcpSocket socket;
  crypto::X25519KeyPair keys = crypto::x25519_generate();
  std::optional<noise::HandshakeState> state;
  PreambleBytes preamble{'V', 'K', 'X', 0, 1, 4, 0, 0};

  static TestPhone connect(std::uint16_t port) {
    TestPhone p;
    auto s = platform::TcpSocket::connect("127.0.0.1", port);
    EXPECT_TRUE(s);
    if (s) p.socket = std::move(*s);
    (void)p.socket.set_recv_timeout(std::chrono::milliseconds(5000));
    return p;
  }

  void set_mode(SessionMode m) { preamble[5] = static_cast<std::uint8_t>(m); }

  // Preamble and message 1 (IK for mode 3, else XX) with this Hello payload.
  Bytes first_flight(const crypto::X25519Public& pc_static, ByteView hello) {
    const Prologue prologue = noise_prologue(preamble);
    noise::HandshakeOptions o;
    o.pattern = preamble[5] == 3 ? noise::Pattern::IK : noise::Pattern::XX;
    o.role = noise::Role::initiator;
    o.prologue.assign(prologue.begin(), prologue.end());
    o.local_static = &keys.private_key;
    if (o.pattern == noise::Pattern::IK) o.remote_static = pc_static;
    state.emplace(std::move(*noise::HandshakeState::create(o)));
    auto m1 = state->write_message(o.pattern == noise::Pattern::IK ? hello : ByteView{});
    Bytes out(preamble.begin(), preamble.end());
    out.push_back(static_cast<std::uint8_t>(m1->size() >> 8));
    out.push_back(static_cast<std::uint8_t>(m1->size()));
    append(out, *m1);
    return out;
  }

  void write(ByteView b) { ASSERT_TRUE(socket.write_all(b)); }

  // Everything up to the peer's close (or the read time-out).
  Bytes read_to_end() {
    Bytes all;
    std::uint8_t buf[4096];
    for (;;) {
      auto n = socket.read_some(buf);
      if (!n || *n == 0) return all;
      all.insert(all.end(), buf, buf + *n);
    }
  }

  std::optional<Bytes> read_exact(std::size_t n) {
    Bytes b(n);
    auto r = socket.read_exact(b);
    if (!r || !*r) return std::nullopt;
    return b;
  }

  // The 8-byte reply and message 2; gives message 2's payload.
  std::expected<Bytes, std::string> read_reply() {
    auto reply = read_exact(8);
    if (!reply) return std::unexpected("no reply");
    if ((*reply)[5] == 0xFF) return std::unexpected("rejected " + std::to_string(((*reply)[6] << 8) | (*reply)[7]));
    auto len = read_exact(2);
    if (!len) return std::unexpected("no length");
    auto m2 = read_exact((std::size_t{(*len)[0]} << 8) | (*len)[1]);
    if (!m2) return std::unexpected("no message 2");
    auto payload = state->read_message(*m2);
    if (!payload) return std::unexpected("message 2: " + payload.error());
    return *payload;
  }

  // XX message 3 with the length prefix.
  Bytes third(ByteView hello) {
    auto m3 = state->write_message(hello);
    Bytes out{static_cast<std::uint8_t>(m3->size() >> 8), static_cast<std::uint8_t>(m3->size())};
    append(out, *m3);
    return out;
  }

  // Transport halves once the handshake is complete (over duplicates).
  PhoneEnd transport() {
    const auto keys_ = state->split();
    PhoneEnd e;
    auto w = socket.dup();
    auto r = socket.dup();
    e.writer = std::make_unique<wire::RecordWriter>(std::make_unique<wire::SocketStream>(std::move(*w)),
                                                    keys_.initiator_to_responder.view());
    e.reader = std::make_unique<wire::RecordReader>(std::make_unique<wire::SocketStream>(std::move(*r)),
                                                    keys_.responder_to_initiator.view());
    return e;
  }
};

}  // namespace velkrin::session::testkit
