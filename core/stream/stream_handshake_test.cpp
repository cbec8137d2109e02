/*
 * Checks the handshake from three sides: against a schedule rebuilt by hand from the HKDF and HMAC
 * primitives, PC and phone functions against each other, and against altered inputs. Most cases
 * use a given server nonce through Inputs::hello, which makes each run repeatable; the last one
 * draws real nonces. Errors are checked by code or message, and the wiped state of the hello is
 * inspected directly.
 */
#include "core/stream/stream_handshake.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/pairing/derive.h"
#include "core/testing/test_util.h"

namespace velkrin::stream {
namespace {

using velkrin::testing::hex;

// Each field gets its own byte range: id 01 to 10, key 40 to 5F, client nonce 80 to 9F, server
// nonce C0 to DF, all hexadecimal. Swapped or shifted fields therefore change the bytes that are
// hashed.
struct Inputs {
  StreamId id{};
  StreamKey key;
  StreamNonce client{};
  StreamNonce server{};
  Inputs() {
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i + 1);
    for (std::size_t i = 0; i < 32; ++i) {
      key.array()[i] = static_cast<std::uint8_t>(0x40 + i);
      client[i] = static_cast<std::uint8_t>(0x80 + i);
      server[i] = static_cast<std::uint8_t>(0xC0 + i);
    }
  }
  StreamServerHello hello() const { return stream_server_hello_with_nonce(id, key, client, server); }
};

struct Derived {
  std::string server_proof, client_proof, c2s, s2c;
};
// The server proof starts at byte 40 of the reply, after 8 bytes of preamble and 32 of nonce.
Derived derived(const StreamServerHello& h) {
  return {hex(ByteView(h.reply).subspan(40)), hex(h.expected_client_proof.view()), hex(h.keys.c2s.view()),
          hex(h.keys.s2c.view())};
}

TEST(StreamHandshake, LabelsAndReplyLayout) {
  EXPECT_EQ(kStreamAuthLabel.size(), 22u);
  EXPECT_EQ(kStreamC2sLabel.size(), 21u);
  EXPECT_EQ(kStreamS2cLabel.size(), 21u);
  const Inputs in;
  const auto h = in.hello();
  EXPECT_EQ(hex(ByteView(h.reply).first(8)), "564b580001050000");
  EXPECT_EQ(hex(ByteView(h.reply).subspan(8, 32)), hex(in.server));
  EXPECT_TRUE(h.keys_present);

  // The proofs and keys follow the documented schedule.
  Bytes transcript(kStreamPreamble.begin(), kStreamPreamble.end());
  append(transcript, in.id);
  append(transcript, in.client);
  append(transcript, in.server);
  const auto auth = pairing::hkdf_sha256_32({}, in.key.view(), as_bytes(kStreamAuthLabel));
  // The role words are spelled out here instead of using the constants, so a changed constant
  // fails the test.
  EXPECT_EQ(derived(h).server_proof, hex(pairing::hmac_sha256_parts(auth.view(), {as_bytes("responder"), transcript})));
  EXPECT_EQ(derived(h).client_proof, hex(pairing::hmac_sha256_parts(auth.view(), {as_bytes("initiator"), transcript})));
  Bytes salt(in.client.begin(), in.client.end());
  append(salt, in.server);
  EXPECT_EQ(derived(h).c2s, hex(pairing::hkdf_sha256_32(salt, in.key.view(), as_bytes(kStreamC2sLabel)).view()));
  EXPECT_EQ(derived(h).s2c, hex(pairing::hkdf_sha256_32(salt, in.key.view(), as_bytes(kStreamS2cLabel)).view()));
  // Both keys come from the same salt and stream key; only the labels set them apart.
  EXPECT_NE(derived(h).c2s, derived(h).s2c);
}

TEST(StreamHandshake, EveryInputBitMatters) {
  const Inputs base;
  const Derived d0 = derived(base.hello());
  // Key and nonces feed proofs and keys; the stream id only the proofs.
  for (int which = 0; which < 4; ++which) {
    // First, inner and last bit of a 32-byte input. Bit 77, for instance, is bit 5 of byte 9.
    for (std::size_t bit : {0u, 77u, 255u}) {
      Inputs in;
      std::uint8_t* bytes = which == 0 ? in.key.data() : which == 1 ? in.client.data() : which == 2 ? in.server.data() : in.id.data();
      // The id has only 128 bits, so bit 255 becomes 127, the top bit of its last byte, while 0
      // and 77 stay as they are.
      const std::size_t b = which == 3 ? bit % 128 : bit;
      bytes[b / 8] ^= static_cast<std::uint8_t>(1u << (b % 8));
      const Derived d = derived(in.hello());
      SCOPED_TRACE(::testing::Message() << "input " << which << " bit " << b);
      EXPECT_NE(d.server_proof, d0.server_proof);
      EXPECT_NE(d.client_proof, d0.client_proof);
      if (which == 3) {
        EXPECT_EQ(d.c2s, d0.c2s);
        EXPECT_EQ(d.s2c, d0.s2c);
      } else {
        EXPECT_NE(d.c2s, d0.c2s);
        EXPECT_NE(d.s2c, d0.s2c);
      }
    }
  }
}

TEST(StreamHandshake, ClientProofTakesKeysOnceOrWipesThem) {
  const Inputs in;
  auto client = stream_client_finish(in.id, in.key, in.client, in.hello().reply);
  ASSERT_TRUE(client) << client.error().display();

  // A second hello from the same fixed inputs expects the same proof, so the one made from the
  // first reply fits it.
  auto h = in.hello();
  auto keys = check_stream_client_proof(h, client->client_proof);
  ASSERT_TRUE(keys) << keys.error().display();
  EXPECT_EQ(hex(keys->c2s.view()), hex(client->keys.c2s.view()));
  EXPECT_EQ(hex(keys->s2c.view()), hex(client->keys.s2c.view()));
  EXPECT_FALSE(h.keys_present);
  EXPECT_FALSE(check_stream_client_proof(h, client->client_proof)) << "keys are taken out once";

  // Long enough for both 32-byte keys, whose hex texts are joined for the comparison below.
  const std::array<std::uint8_t, 64> zeros{};
  const auto wrong_proofs = {
      Bytes(h.reply.begin() + 40, h.reply.end()),  // the server's own proof ("responder")
      Bytes(client->client_proof.begin(), client->client_proof.end() - 1),  // short
      [&] {
        Bytes b(client->client_proof.begin(), client->client_proof.end());
        // Changes the last byte only, so a comparison that skipped the end would be caught.
        b[31] ^= 0x80;
        return b;
      }(),
  };
  for (const Bytes& wrong : wrong_proofs) {
    // A failed check wipes the hello, so every wrong proof needs a new one.
    auto fresh = in.hello();
    auto r = check_stream_client_proof(fresh, wrong);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), wire::ErrorCode::HandshakeFailed);
    EXPECT_EQ(r.error().message(), "stream: client proof");
    EXPECT_FALSE(fresh.keys_present);
    EXPECT_EQ(hex(fresh.keys.c2s.view()) + hex(fresh.keys.s2c.view()), hex(zeros));
  }
}

TEST(StreamHandshake, ClientSideChecksTheReply) {
  const Inputs in;
  auto reply = in.hello().reply;
  // Byte 50 lies inside the server proof (40 to 71). Size and preamble still pass, so the
  // rejection comes from the proof comparison.
  reply[50] ^= 1;
  auto r = stream_client_finish(in.id, in.key, in.client, reply);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stream: server proof");
  EXPECT_EQ(hex(stream_client_hello(in.id, in.client)), "564b580001050000" + hex(in.id) + hex(in.client));
}

TEST(StreamHandshake, RefusalBytes) {
  // The last two bytes are the code: 100 is 0x0064 and 201 is 0x00C9.
  EXPECT_EQ(hex(stream_refusal(wire::ErrorCode::VersionUnsupported)), "564b580001ff0064");
  EXPECT_EQ(hex(stream_refusal(wire::ErrorCode::UnknownPeer)), "564b580001ff00c9");
}

TEST(StreamHandshake, FreshServerNonceEachTime) {
  const Inputs in;
  const auto a = stream_server_hello(in.id, in.key, in.client);
  const auto b = stream_server_hello(in.id, in.key, in.client);
  // Id, key and client nonce are equal in both calls, so only the drawn nonce in bytes 8 to 39 can
  // make the difference.
  EXPECT_NE(hex(ByteView(a.reply).subspan(8, 32)), hex(ByteView(b.reply).subspan(8, 32)));
}

}  // namespace
}  // namespace velkrin::stream
