/*
 * Plays both roles of a handshake in one process, first against recorded vectors and then with
 * messages that must be refused. A vector run builds an initiator and a responder from fixed keys,
 * compares each written message with the recorded ciphertext and hands it to the other side. The
 * split keys then feed four CipherStates, one sender and one receiver per direction, for the
 * vector's transport messages. The refusal tests use random static keys and look only at success
 * or failure, not at the error text.
 */
#include "core/noise/handshake.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "core/testing/test_util.h"

namespace velkrin::noise {
namespace {

using velkrin::testing::hex;
using velkrin::testing::unhex;

constexpr const char* kVectors = "/usr/share/gocode/src/github.com/flynn/noise/vectors.txt";

using Vector = std::map<std::string, std::string>;

// A blank line ends a record, and the last flush covers a file that ends without one. A file that
// can't be opened gives an empty list, which the callers' minimum count turns into a failure.
std::vector<Vector> load_vectors(std::string_view name) {
  std::ifstream f(kVectors);
  std::vector<Vector> out;
  Vector cur;
  std::string line;
  auto flush = [&] {
    if (cur.count("handshake") && cur["handshake"] == name) out.push_back(cur);
    cur.clear();
  };
  while (std::getline(f, line)) {
    if (line.empty()) {
      flush();
      continue;
    }
    const auto eq = line.find('=');
    if (eq != std::string::npos) cur[line.substr(0, eq)] = line.substr(eq + 1);
  }
  flush();
  return out;
}

crypto::X25519Private key_of(const std::string& hex_text) {
  crypto::X25519Private k;
  const auto b = unhex(hex_text);
  std::copy(b.begin(), b.end(), k.data());
  return k;
}

void run_vector(Pattern pattern, Vector& v) {
  const auto init_s = key_of(v["init_static"]);
  const auto resp_s = key_of(v["resp_static"]);
  const Bytes prologue = v.count("prologue") ? unhex(v["prologue"]) : Bytes{};

  HandshakeOptions io{pattern, Role::initiator, prologue, &init_s, std::nullopt, key_of(v["gen_init_ephemeral"])};
  // IK's first message already depends on the responder's static key, so its initiator needs that
  // key up front; XX receives it during the handshake.
  if (pattern == Pattern::IK) io.remote_static = crypto::x25519_public_from_private(resp_s);
  HandshakeOptions ro{pattern, Role::responder, prologue, &resp_s, std::nullopt, key_of(v["gen_resp_ephemeral"])};
  auto init = HandshakeState::create(io);
  auto resp = HandshakeState::create(ro);
  ASSERT_TRUE(init && resp);

  // Declared outside the loop because the transport loop goes on from its final value, 3 for XX
  // and 2 for IK.
  int msg = 0;
  for (; !init->is_complete(); ++msg) {
    const std::string idx = "msg_" + std::to_string(msg);
    const Bytes payload = unhex(v[idx + "_payload"]);
    HandshakeState& writer = (msg % 2 == 0) ? *init : *resp;
    HandshakeState& reader = (msg % 2 == 0) ? *resp : *init;
    auto wire = writer.write_message(payload);
    ASSERT_TRUE(wire) << wire.error();
    EXPECT_EQ(hex(*wire), v[idx + "_ciphertext"]) << idx;
    auto got = reader.read_message(*wire);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, payload);
  }
  ASSERT_TRUE(resp->is_complete());
  EXPECT_EQ(init->handshake_hash(), resp->handshake_hash());
  EXPECT_EQ(*resp->remote_static(), crypto::x25519_public_from_private(init_s));

  // Transport messages alternate, initiator first.
  const auto ik = init->split();
  const auto rk = resp->split();
  // Sender and receiver of a direction both count nonces from 0, so each message must be decrypted
  // in the order of writing.
  CipherState i_send(ik.initiator_to_responder.view()), i_recv(ik.responder_to_initiator.view());
  CipherState r_send(rk.responder_to_initiator.view()), r_recv(rk.initiator_to_responder.view());
  for (; v.count("msg_" + std::to_string(msg) + "_payload"); ++msg) {
    const std::string idx = "msg_" + std::to_string(msg);
    // Subtracting the handshake's length restarts the turn count: XX message 3 gives 0 and belongs
    // to the initiator, where plain parity would pick the responder.
    const bool from_init = ((msg - (pattern == Pattern::XX ? 3 : 2)) % 2) == 0;
    CipherState& send = from_init ? i_send : r_send;
    CipherState& recv = from_init ? r_recv : i_recv;
    Bytes wire;
    ASSERT_TRUE(send.encrypt_with_ad({}, unhex(v[idx + "_payload"]), wire));
    EXPECT_EQ(hex(wire), v[idx + "_ciphertext"]) << idx;
    EXPECT_EQ(*recv.decrypt_with_ad({}, wire), unhex(v[idx + "_payload"]));
  }
}

TEST(NoiseVectors, XX) {
  auto vectors = load_vectors("Noise_XX_25519_ChaChaPoly_SHA256");
  ASSERT_GE(vectors.size(), 4u) << "install golang-github-flynn-noise-dev";
  for (auto& v : vectors) run_vector(Pattern::XX, v);
}

TEST(NoiseVectors, IK) {
  auto vectors = load_vectors("Noise_IK_25519_ChaChaPoly_SHA256");
  ASSERT_GE(vectors.size(), 4u) << "install golang-github-flynn-noise-dev";
  for (auto& v : vectors) run_vector(Pattern::IK, v);
}

struct Pair {
  crypto::X25519KeyPair i = crypto::x25519_generate();
  crypto::X25519KeyPair r = crypto::x25519_generate();
};

TEST(NoiseHandshake, TamperedMessagesAndWrongKeysFail) {
  Pair p;
  // IK towards a responder whose key the initiator got wrong.
  const auto other = crypto::x25519_generate();
  auto init = HandshakeState::create({Pattern::IK, Role::initiator, to_bytes("pro"), &p.i.private_key,
                                      other.public_key, std::nullopt});
  auto resp = HandshakeState::create({Pattern::IK, Role::responder, to_bytes("pro"), &p.r.private_key,
                                      std::nullopt, std::nullopt});
  auto m1 = init->write_message(as_bytes("hello"));
  ASSERT_TRUE(m1);
  // Writing succeeded because nothing tells the initiator that its key is wrong; the responder
  // computes a different DH result and can't decrypt.
  EXPECT_FALSE(resp->read_message(*m1));

  // Every single-byte change of an XX message 2 is refused by the initiator.
  for (std::size_t i = 0; i < 96 + 16; i += 7) {
    // A state advances with its messages, so each pass needs a fresh pair. Message 2 has 32 + 48 +
    // 7 + 16 = 103 bytes; the step of 7 samples offsets 0 to 98, and 105 wraps to 2.
    auto a = HandshakeState::create({Pattern::XX, Role::initiator, {}, &p.i.private_key, std::nullopt, std::nullopt});
    auto b = HandshakeState::create({Pattern::XX, Role::responder, {}, &p.r.private_key, std::nullopt, std::nullopt});
    ASSERT_TRUE(b->read_message(*a->write_message({})));
    auto m2 = *b->write_message(as_bytes("payload"));
    m2[i % m2.size()] ^= 0x40;
    EXPECT_FALSE(a->read_message(m2)) << i;
  }

  // Truncated and out-of-turn messages.
  auto r2 = HandshakeState::create({Pattern::XX, Role::responder, {}, &p.r.private_key, std::nullopt, std::nullopt});
  EXPECT_FALSE(r2->read_message(Bytes(31, 1)));
  auto r3 = HandshakeState::create({Pattern::XX, Role::responder, {}, &p.r.private_key, std::nullopt, std::nullopt});
  EXPECT_FALSE(r3->write_message({}));
  // A low-order ephemeral key gives an all-zero DH result, which is refused.
  auto r4 = HandshakeState::create({Pattern::IK, Role::responder, {}, &p.r.private_key, std::nullopt, std::nullopt});
  // The size is that of a real IK message 1 with an empty payload: ephemeral key, encrypted static
  // key with its tag, payload tag. The refusal is therefore not about length.
  EXPECT_FALSE(r4->read_message(Bytes(32 + 48 + 16, 0)));
}

TEST(NoiseHandshake, IkMissingResponderKeyIsRefused) {
  Pair p;
  EXPECT_FALSE(HandshakeState::create({Pattern::IK, Role::initiator, {}, &p.i.private_key, std::nullopt, std::nullopt}));
  EXPECT_FALSE(HandshakeState::create({Pattern::XX, Role::responder, {}, nullptr, std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace velkrin::noise
