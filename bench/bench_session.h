#pragma once
// A bench phone's running session over a loopback TCP connection: the PC end
// runs the real session threads, the phone end is two record halves read and
// written by the bench. The handshake is left out (its keys are made here);
// everything after it is the real session. Fill config and hooks (and trust
// the phone where the bench needs a paired one), then start().
//
// The tests' session rig (core/session/session_test_util.h) does the same on
// Google Test's assertions and with small socket buffers, which would slow
// the transfers measured here; this one reports failure as false and keeps
// the system's buffers.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/crypto/random.h"
#include "core/crypto/x25519.h"
#include "core/encoding/encoding.h"
#include "core/identity/device_id.h"
#include "core/identity/trust_store.h"
#include "core/session/connection.h"
#include "core/session/responder.h"
#include "core/session/send_path.h"
#include "core/session/session_handle.h"
#include "core/wire/frame.h"
#include "core/wire/record.h"
#include "platform/testing/socket_pair.h"

namespace velkrin::bench {

// A PC's configuration with fresh keys and an empty trust store kept in
// memory; an inbox only where the bench receives files.
inline session::ResponderConfig bench_pc_config(std::string name = "Bench PC",
                                                std::optional<std::filesystem::path> inbox = std::nullopt) {
  session::ResponderConfig c;
  c.name = std::move(name);
  c.role = 2;
  if (inbox) c.inbox = *inbox;
  c.trust_store = std::make_shared<session::SharedTrustStore>();
  c.pairing_slot = std::make_shared<pairing::PairingSlot>();
  const auto keys = crypto::x25519_generate();
  c.static_private = keys.private_key;
  c.static_public = keys.public_key;
  return c;
}

struct BenchSession {
  session::ResponderConfig config = bench_pc_config();
  session::SessionHooks hooks;
  crypto::X25519KeyPair phone_keys = crypto::x25519_generate();
  std::string phone_name = "Bench phone";
  std::uint32_t phone_caps = 0;
  session::SessionMode mode = session::SessionMode::reconnect_ik;
  // The phone's halves.
  std::unique_ptr<wire::RecordWriter> writer;
  std::unique_ptr<wire::RecordReader> reader;
  std::optional<session::AcceptedSession> accepted;

  std::string phone_id() const { return identity::device_id_text_for_key(phone_keys.public_key); }

  // The phone paired: only a paired phone's family frames are handled.
  void trust_phone() {
    identity::TrustedDevice paired;
    paired.device_id = phone_id();
    paired.static_pk = encoding::hex_encode(ByteView(phone_keys.public_key));
    paired.name = phone_name;
    paired.role = 1;
    std::lock_guard lock(config.trust_store->mutex);
    config.trust_store->store.devices.push_back(std::move(paired));
  }

  bool start() {
    auto pair = platform::testing::connected_pair();
    if (!pair) return false;
    const Bytes to_pc = crypto::random_bytes(32), to_phone = crypto::random_bytes(32);
    // As the program's responder does (and a phone would): no Nagle delay on small frames.
    (void)pair->b.set_nodelay(true);
    auto pc = std::make_unique<session::TcpConnection>(std::move(pair->a));
    (void)session::set_up_session_connection(*pc);
    auto pc_w = pc->duplicate();
    auto pc_r = pc->duplicate();
    auto phone_stream = std::make_unique<wire::SocketStream>(std::move(pair->b));
    auto phone_w = phone_stream->duplicate();
    if (!pc_w || !pc_r || !phone_w) return false;
    writer = std::make_unique<wire::RecordWriter>(std::move(*phone_w), to_pc);
    reader = std::make_unique<wire::RecordReader>(std::move(phone_stream), to_phone);

    session::HandshakeOutcome out;
    out.peer_hello = session::Hello{phone_name, 1, 1, phone_caps};
    out.peer_static = phone_keys.public_key;
    out.local_static = config.static_public;
    out.mode = mode;
    out.connection_rank = session::next_connection_rank();
    std::copy(to_phone.begin(), to_phone.end(), out.send_key.data());
    std::copy(to_pc.begin(), to_pc.end(), out.recv_key.data());
    auto s = session::spawn_session_threads(
        config, hooks, std::move(out), std::make_unique<wire::RecordReader>(std::move(*pc_r), to_pc),
        std::make_unique<wire::RecordWriter>(std::move(*pc_w), to_phone), std::move(pc), std::chrono::milliseconds(1),
        std::chrono::milliseconds(1), std::nullopt);
    if (!s) return false;
    accepted.emplace(std::move(*s));
    return true;
  }

  session::SessionHandle& session() { return *accepted->session; }
  session::EventReceiver& events() { return accepted->events; }

  // Closes the session (the Close frame, then the shutdown that ends its
  // reader thread); once is enough, later calls do nothing.
  void close() {
    if (accepted && accepted->session && !closed_) session::close_session(*accepted->session);
    closed_ = true;
  }

  ~BenchSession() { close(); }

 private:
  bool closed_ = false;
};

}  // namespace velkrin::bench
