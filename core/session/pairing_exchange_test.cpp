/*
 * Checks the helpers around the pairing exchange: cutting text, naming an error's reason, storing
 * a phone and building the clipboard notice. Each test calls its helper directly on values built
 * in memory, so no handshake takes place. The pairing test fills a trust store by hand, pairs a
 * key that is already in it, and then compares the returned device with the stored list.
 */
#include "core/session/pairing_exchange.h"

#include <gtest/gtest.h>

#include "core/encoding/encoding.h"
#include "core/identity/clock.h"
#include "core/session/responder_config.h"

namespace velkrin::session {
namespace {

TEST(CutUtf8, CutsAtTheLastCharacterBoundary) {
  const std::string two(300, 'x');
  std::string e2;
  for (int i = 0; i < 150; ++i) e2 += "\xc3\xa9";
  std::string e3 = std::string(254, 'a') + "\xe2\x82\xac" + "tail";  // the euro sign spans bytes 254-256
  // A cut that would split a character moves back to where that character starts. With max 256 the
  // euro sign would lose its last byte, so 254 bytes remain; with max 59 the thirtieth two-byte
  // character would be halved, so 58 remain.
  struct Case {
    std::string in;
    std::size_t max;
    std::size_t want;
  } cases[] = {{two, 256, 256}, {e2, 256, 256}, {e3, 256, 254}, {"short", 60, 5}, {e2, 59, 58}};
  for (const auto& c : cases) EXPECT_EQ(cut_utf8(c.in, c.max).size(), c.want) << c.max;
}

TEST(InboxPathError, ReasonWords) {
  EXPECT_EQ(inbox_path_error(wire::error_new(wire::ErrorCode::PairingFailed, "store_failed: could not save")),
            "store_failed");
  EXPECT_EQ(inbox_path_error(wire::ProtocolError::io(std::make_error_code(std::errc::no_space_on_device))),
            "no_space");
  EXPECT_EQ(inbox_path_error(wire::ProtocolError::closed()), std::nullopt);
  EXPECT_EQ(inbox_path_error(wire::error_new(wire::ErrorCode::PairingFailed, "wrong PIN")), std::nullopt);
}

TEST(CompletePairing, RepairingReplacesTheRecordInPlace) {
  HandshakeOutcome outcome;
  outcome.peer_static.fill(0x22);
  outcome.local_static.fill(0x11);
  outcome.handshake_hash.fill(0x33);
  const std::string pk = encoding::hex_encode(ByteView(outcome.peer_static));
  const std::uint64_t future = identity::unix_now_ms() + 86'400'000;  // the clock was set back since

  SharedTrustStore trust;
  identity::TrustedDevice other;
  other.device_id = "a";
  other.static_pk = std::string(64, 'a');
  other.name = "Other";
  identity::TrustedDevice old;
  old.device_id = "b";
  old.static_pk = pk;
  old.name = "Old";
  old.paired_at_ms = future;
  old.http_port = 9;
  old.http_token = std::string(64, 'f');
  old.auto_accept = true;
  old.revoked = true;
  // The known phone goes first, so a record that was erased and appended again would land at index
  // 1 and fail the checks below.
  trust.store.devices = {old, other};

  PeerConfig phone;
  phone.name = "New";
  phone.role = 1;
  auto r = complete_pairing(trust, outcome, phone, "127.0.0.1:5");
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(trust.store.devices.size(), 2u);
  const auto& d = trust.store.devices[0];
  EXPECT_EQ(d, r->device);
  EXPECT_EQ(d.static_pk, pk);
  EXPECT_EQ(d.name, "New");
  EXPECT_FALSE(d.revoked);
  EXPECT_FALSE(d.auto_accept);
  // The old pairing time lies a day ahead of the clock and must not move back, while last_seen_ms
  // follows the present clock.
  EXPECT_EQ(d.paired_at_ms, future);
  EXPECT_LT(d.last_seen_ms, future);
  EXPECT_EQ(d.http_port, std::nullopt);
  EXPECT_EQ(d.last_addr, "127.0.0.1:5");
  // The stored value is the token's hash, not the token.
  ASSERT_TRUE(d.http_token);
  EXPECT_EQ(d.http_token->size(), 64u);
  EXPECT_NE(*d.http_token, std::string(64, 'f'));
  EXPECT_EQ(trust.store.devices[1], other);
}

TEST(PostPairingClipFrame, EmptyMap) {
  const auto f = post_pairing_clip_frame();
  EXPECT_EQ(f.type, 0x83);
  EXPECT_EQ(f.flags, 0x01);
  EXPECT_EQ(f.payload, Bytes{0xA0});
}

}  // namespace
}  // namespace velkrin::session
