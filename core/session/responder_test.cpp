/*
 * Checks how the PC side answers a phone's handshake: its input parsing, its refusals and the
 * sessions that result. The refusal tests feed accept_session a whole flight from memory and
 * compare the error and the bytes written; the TCP tests drive a TestPhone against Server, which
 * runs each accepted connection on a thread of its own. A phone must have connected before
 * accept_one is called, and its trust entry or pairing window must be in place before the PC
 * reaches that check. Server shares the test's config, so a phone can be trusted after the server
 * has started.
 */
#include "core/session/responder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "core/cbor/cbor.h"
#include "core/crypto/x25519.h"
#include "core/session/memory_connection.h"
#include "core/session/send_path.h"
#include "core/session/session_test_util.h"
#include "core/testing/protocol_expect.h"
#include "core/testing/test_util.h"
#include "core/wire/control_messages.h"
#include "core/wire/core_message.h"

namespace velkrin::session {
namespace {

using namespace std::chrono_literals;
using testkit::TestPhone;
using velkrin::testing::fails_with;
using wire::ErrorCode;

// The name is the part the tests vary. The default is accepted, while a name of 64 bytes makes the
// PC refuse a hello that can otherwise be read.
Bytes phone_hello(std::string name = "Test phone") { return encode_hello(Hello{std::move(name), 1, 1, 0}); }

// The label fills bytes 0 to 18 and the eight preamble bytes start at 19. The zero and 0xFF bytes
// must come through unchanged, because both sides bind the preamble into the handshake and one
// differing byte makes it fail.
TEST(NoisePrologue, IsTheLabelThenThePreambleAsReceived) {
  const PreambleBytes pre{'V', 'K', 'X', 0, 0xFF, 3, 0, 0};
  const Prologue p = noise_prologue(pre);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data()), 19), "velkrin prologue v1");
  EXPECT_TRUE(std::equal(pre.begin(), pre.end(), p.begin() + 19));
}

// Both helpers take from the front of the buffer or leave it untouched, so a caller can append
// more input and try again.
TEST(HandshakeInput, TakesOnlyWholeUnits) {
  Bytes in{1, 2, 3};
  EXPECT_FALSE(take_prefix(in, 4));
  EXPECT_EQ(in.size(), 3u);
  EXPECT_EQ(take_prefix(in, 2), (Bytes{1, 2}));
  EXPECT_EQ(in, (Bytes{3}));

  Bytes msg{0x00};
  // One byte is only half of the two-byte length, so there is no message to take yet.
  EXPECT_FALSE(take_handshake_message(msg));
  msg = {0x00, 0x03, 9, 9};
  // The length says 3 but only two bytes follow. The prefix must stay in the buffer too, hence the
  // size of 4 below.
  EXPECT_FALSE(take_handshake_message(msg));
  EXPECT_EQ(msg.size(), 4u);
  msg.push_back(9);
  msg.push_back(7);  // the start of whatever follows stays
  EXPECT_EQ(take_handshake_message(msg), (Bytes{9, 9, 9}));
  EXPECT_EQ(msg, (Bytes{7}));
  // A length of zero is a complete message with an empty body, which differs from the "not yet"
  // result above.
  msg = {0x00, 0x00};
  EXPECT_EQ(take_handshake_message(msg), Bytes{});
}

// --- refusals, over an in-memory connection --------------------------------

struct MemoryRun {
  // What accept_session returned, and what the connection's shared state showed once it had
  // returned.
  std::expected<AcceptedSession, wire::ProtocolError> result;
  Bytes written;
  bool shut_down;
  std::chrono::milliseconds read_timeout;
};

// The input is all the phone will ever send, so a handshake that needs more sees the connection
// close. A non-empty option_error makes setting the socket options fail.
MemoryRun run_in_memory(const ResponderConfig& config, Bytes input, std::error_code option_error = {}) {
  auto conn = std::make_unique<MemoryConnection>(std::move(input));
  // The state is kept apart because accept_session takes the connection itself; without it the
  // written bytes could not be looked at afterwards.
  auto state = conn->state();
  state->option_error = option_error;
  SessionHooks hooks;
  auto r = accept_session(std::move(conn), config, hooks);
  // The returned copy is built while the lock is still held.
  std::lock_guard lock(state->mutex);
  return {std::move(r), state->written, state->shut_down, state->read_timeout};
}

// A refusal has the preamble's shape: 0xFF stands where the mode would be and the code fills the
// last two bytes, high byte first. For 205 these are 0x00 and 0xCD.
Bytes rejection(std::uint16_t code) {
  return {'V', 'K', 'X', 0, 1, 0xFF, static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
}

// Several inputs have more than one error, which pins the order of the checks: magic, then
// version, then the reserved bytes.
TEST(AcceptSession, PreambleRefusals) {
  testkit::TempDir dir;
  const ResponderConfig config = testkit::pc_config(dir.path());
  struct Case {
    const char* name;
    Bytes input;
    ErrorCode code;
    const char* msg;
    Bytes reply;
  };
  // In a request, byte 3 is the major version, byte 5 the mode and bytes 6 and 7 are reserved.
  // Mode 5 is refused with the version code, 100. Wrong magic gets no reply at all, since the peer
  // may not speak this protocol.
  const Case cases[] = {
      {"bad magic and version", {'V', 'K', 'Y', 1, 1, 3, 0, 0}, ErrorCode::MalformedFrame, "bad preamble magic", {}},
      {"media stream", {'V', 'K', 'X', 0, 1, 5, 0, 0}, ErrorCode::VersionUnsupported, "rejected", rejection(100)},
      {"reserved bytes", {'V', 'K', 'X', 0, 1, 3, 0, 1}, ErrorCode::MalformedFrame, "rejected", rejection(101)},
      {"version before reserved",
       {'V', 'K', 'X', 1, 1, 3, 0, 1},
       ErrorCode::VersionUnsupported,
       "rejected",
       rejection(100)},
      {"QR pairing without a window",
       {'V', 'K', 'X', 0, 1, 1, 0, 0},
       ErrorCode::PairingExpired,
       "rejected",
       rejection(205)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = run_in_memory(config, c.input);
    EXPECT_TRUE(fails_with(run.result, c.code, c.msg));
    EXPECT_EQ(run.written, c.reply);
    // A refusal also ends the connection, whether or not a reply was written.
    EXPECT_TRUE(run.shut_down);
  }
}

TEST(AcceptSession, EarlyEndsAndSocketFailures) {
  testkit::TempDir dir;
  const ResponderConfig config = testkit::pc_config(dir.path());
  // Each handshake read may wait for what is left of its step's 10 s.
  auto early = run_in_memory(config, {'V', 'K', 'X', 0, 1, 4});
  // Six of the preamble's eight bytes came. A peer that ends early is reported as closed, not as a
  // malformed frame.
  ASSERT_FALSE(early.result);
  EXPECT_TRUE(early.result.error().is_closed());
  // The read time-out is set from the time left in the step, so it is just under 10 s and never
  // above it.
  EXPECT_LE(early.read_timeout, 10s);
  EXPECT_GT(early.read_timeout, 9s);

  // Message 1 announces 65535 bytes and brings three. Nothing may have been written, because the
  // PC accepts the preamble only once the first message is whole.
  auto mid_message = run_in_memory(config, {'V', 'K', 'X', 0, 1, 4, 0, 0, 0xFF, 0xFF, 1, 2, 3});
  ASSERT_FALSE(mid_message.result);
  EXPECT_TRUE(mid_message.result.error().is_closed());
  EXPECT_TRUE(mid_message.written.empty());

  auto no_options =
      run_in_memory(config, {'V', 'K', 'X', 0, 1, 4, 0, 0}, std::make_error_code(std::errc::bad_file_descriptor));
  ASSERT_FALSE(no_options.result);
  // The failed socket option is reported as Io even though this input would also have ended early.
  EXPECT_TRUE(no_options.result.error().is_io());
}

// Mode 3 needs nothing from the PC before its first message, so the whole
// flight can be fed in advance.
TEST(AcceptSession, ReconnectRefusalsAreTheRejectionReply) {
  testkit::TempDir dir;
  ResponderConfig config = testkit::pc_config(dir.path());
  TestPhone trusted, revoked;
  testkit::trust(config, testkit::trusted_phone(trusted.keys.public_key));
  // The last argument marks the entry as revoked: the key is in the store and is still refused,
  // with a code other than that of an unknown key.
  testkit::trust(config, testkit::trusted_phone(revoked.keys.public_key, true));

  struct Case {
    const char* name;
    Bytes input;
    ErrorCode code;
  };
  std::vector<Case> cases;
  {
    // This key is never put in the trust store. The message itself decrypts properly, so only the
    // trust check can refuse it.
    TestPhone unknown;
    unknown.set_mode(SessionMode::reconnect_ik);
    cases.push_back({"unknown key", unknown.first_flight(config.static_public, phone_hello()), ErrorCode::UnknownPeer});
  }
  revoked.set_mode(SessionMode::reconnect_ik);
  cases.push_back({"revoked", revoked.first_flight(config.static_public, phone_hello()), ErrorCode::Revoked});
  trusted.set_mode(SessionMode::reconnect_ik);
  cases.push_back({"hello name of 64 bytes",
                   trusted.first_flight(config.static_public, phone_hello(std::string(64, 'n'))),
                   ErrorCode::MalformedFrame});
  {
    // The phone bound another minor byte than the one it sent.
    TestPhone liar = TestPhone{};
    // With a trusted key and the right PC key, the changed preamble byte is the only thing left
    // that can fail.
    liar.keys = trusted.keys;
    liar.set_mode(SessionMode::reconnect_ik);
    // The flight is sealed over a preamble with 7 in byte 4, then sent with 1 there. The PC builds
    // its prologue from the received bytes, so the two sides disagree and decryption fails.
    liar.preamble[4] = 7;
    Bytes flight = liar.first_flight(config.static_public, phone_hello());
    flight[4] = 1;
    cases.push_back({"prologue mismatch", flight, ErrorCode::HandshakeFailed});
  }
  {
    TestPhone wrong_pc;
    wrong_pc.keys = trusted.keys;
    wrong_pc.set_mode(SessionMode::reconnect_ik);
    // The message is sealed to a freshly made key, so this PC cannot open it and never learns
    // which phone sent it.
    cases.push_back({"another PC's key", wrong_pc.first_flight(crypto::x25519_generate().public_key, phone_hello()),
                     ErrorCode::HandshakeFailed});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = run_in_memory(config, c.input);
    // The text is the same for every cause; the code alone tells them apart, here and in the eight
    // reply bytes.
    EXPECT_TRUE(fails_with(run.result, c.code, "rejected"));
    EXPECT_EQ(run.written, rejection(static_cast<std::uint16_t>(c.code)));
  }
  // The exact bytes an unknown phone sees.
  EXPECT_EQ(rejection(201), (Bytes{'V', 'K', 'X', 0, 1, 0xFF, 0x00, 0xC9}));
}

// The listener is told as soon as a first message proves a key this PC
// trusts (even when what follows fails), and never for any other key.
TEST(AcceptSession, AFirstMessageWithATrustedKeyIsToldAtOnce) {
  testkit::TempDir dir;
  ResponderConfig config = testkit::pc_config(dir.path());
  TestPhone trusted, revoked, unknown;
  testkit::trust(config, testkit::trusted_phone(trusted.keys.public_key));
  testkit::trust(config, testkit::trusted_phone(revoked.keys.public_key, true));
  for (TestPhone* p : {&trusted, &revoked, &unknown}) p->set_mode(SessionMode::reconnect_ik);
  struct Case {
    const char* name;
    Bytes input;
    int told;
  };
  // The first case shows the order: the trust check passes and is told before the hello with its
  // overlong name is refused. In the last case the key is trusted, but the PC cannot open the
  // message that would prove it.
  const Case cases[] = {
      {"trusted, its hello refused", trusted.first_flight(config.static_public, phone_hello(std::string(64, 'n'))), 1},
      {"revoked", revoked.first_flight(config.static_public, phone_hello()), 0},
      {"unknown", unknown.first_flight(config.static_public, phone_hello()), 0},
      {"another PC's key", trusted.first_flight(crypto::x25519_generate().public_key, phone_hello()), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int told = 0;
    // The callback refers to this pass's counter, so it has to be replaced before each run.
    config.peer_proven = [&told] { ++told; };
    auto run = run_in_memory(config, c.input);
    EXPECT_FALSE(run.result);
    EXPECT_EQ(told, c.told);
  }
}

TEST(AcceptSession, XxMessageOnePayloadIsIgnoredAndMessageTwoFollowsTheAcceptance) {
  testkit::TempDir dir;
  const ResponderConfig config = testkit::pc_config(dir.path());
  // The length 0x0024 is 36: a public key of 32 bytes and the 4 payload bytes appended below.
  Bytes input{'V', 'K', 'X', 0, 0, 4, 0, 0, 0x00, 0x24};
  append(input, ByteView(crypto::x25519_generate().public_key));
  append(input, Bytes{1, 2, 3, 4});  // a payload nobody reads
  auto run = run_in_memory(config, input);
  ASSERT_FALSE(run.result);
  EXPECT_TRUE(run.result.error().is_closed());  // waiting for message 3
  // Stops the test here if the reply is too short, since bytes 8 and 9 are read below.
  ASSERT_GE(run.written.size(), 10u);
  // The phone sent minor version 0, and the acceptance carries the PC's own 1 with the mode
  // repeated.
  EXPECT_EQ(Bytes(run.written.begin(), run.written.begin() + 8), (Bytes{'V', 'K', 'X', 0, 1, 4, 0, 0}));
  const std::size_t len = (std::size_t{run.written[8]} << 8) | run.written[9];
  // The acceptance, the length prefix and message 2 account for every byte, so nothing else was
  // sent.
  EXPECT_EQ(run.written.size(), 10 + len);
}

// --- whole handshakes over TCP ----------------------------------------------

class Server {
 public:
  // Port 0 lets the system choose a free port, which the phones then ask for through port().
  explicit Server(const ResponderConfig& config, SessionHooks hooks = {})
      : config_(config), hooks_(std::move(hooks)), listener_(*platform::TcpListener::bind("127.0.0.1", 0)) {}
  ~Server() {
    // Closing a session ends its reader thread. The members go afterwards in reverse order, so the
    // handshake threads are joined while the results and the mutex still exist.
    for (auto& r : results_)
      if (r && r->session) close_session(*r->session);
  }

  std::uint16_t port() const { return listener_.port(); }

  // Accepts the next connection and runs accept_session on a thread of its own.
  void accept_one() {
    // Blocks the test's own thread until a connection is there, which is why the phones connect
    // first.
    auto socket = listener_.accept();
    ASSERT_TRUE(socket);
    threads_.emplace_back([this, s = std::move(*socket)]() mutable {
      auto r = accept_session(std::move(s), config_, hooks_);
      // The lock is taken only after the handshake has ended, so one slow phone does not hold up
      // the others.
      std::lock_guard lock(mutex_);
      results_.push_back(std::move(r));
      changed_.notify_all();
    });
  }

  // The n-th result to arrive (from 0).
  std::expected<AcceptedSession, wire::ProtocolError>& result(std::size_t n) {
    // Results are numbered by when their handshakes ended, not by when the connections were
    // accepted.
    std::unique_lock lock(mutex_);
    // The wait is longer than the default step budget of 10 s, so a handshake that stalls in one
    // step still delivers its result.
    EXPECT_TRUE(changed_.wait_for(lock, 15s, [&] { return results_.size() > n; }));
    return results_[n];
  }

 private:
  // Held by reference: the config must outlive the server.
  const ResponderConfig& config_;
  SessionHooks hooks_;
  platform::TcpListener listener_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // A deque, because result() hands out references that must stay valid while other threads
  // append.
  std::deque<std::expected<AcceptedSession, wire::ProtocolError>> results_;  // guarded by mutex_
  std::vector<std::jthread> threads_;
};

struct ReconnectFixture : ::testing::Test {
  // Declared before config, which is built from its path.
  testkit::TempDir dir;
  ResponderConfig config = testkit::pc_config(dir.path());
};

using Reconnect = ReconnectFixture;

TEST_F(Reconnect, IkOfATrustedPhoneStartsTheSession) {
  Server server(config);
  TestPhone phone = TestPhone::connect(server.port());
  testkit::trust(config, testkit::trusted_phone(phone.keys.public_key));
  phone.set_mode(SessionMode::reconnect_ik);
  server.accept_one();
  phone.write(phone.first_flight(config.static_public, phone_hello()));
  auto pc_hello = phone.read_reply();
  ASSERT_TRUE(pc_hello) << pc_hello.error();
  // The hello comes back in message 2, which also completes this handshake: the phone has sent one
  // flight and read one reply.
  EXPECT_EQ(decode_hello(*pc_hello), (Hello{"Test PC", 2, 1, local_caps({}, 2)}));
  ASSERT_TRUE(phone.state->is_complete());

  auto& accepted = server.result(0);
  ASSERT_TRUE(accepted) << accepted.error().display();
  EXPECT_EQ(accepted->mode, SessionMode::reconnect_ik);
  EXPECT_EQ(accepted->peer_name, "Test phone");
  EXPECT_EQ(accepted->peer_static, phone.keys.public_key);
  EXPECT_EQ(accepted->local_static, config.static_public);
  // Equal hashes show that both sides saw the same handshake, byte for byte.
  EXPECT_EQ(accepted->handshake_hash, phone.state->handshake_hash());
  EXPECT_FALSE(accepted->pairing);

  testkit::PhoneEnd t = phone.transport();
  // An answered Ping shows that the keys match in both directions and that the session is reading.
  t.send(wire::encode_ping(11));
  EXPECT_EQ(t.read(), wire::encode_pong(11));
}

TEST_F(Reconnect, XxRecordsRightBehindMessageThreeReachTheSession) {
  // Atomic because the callback runs on the connection's thread while the test reads the count on
  // its own.
  std::atomic<int> told{0};
  config.peer_proven = [&told] { ++told; };
  Server server(config);
  TestPhone phone = TestPhone::connect(server.port());
  testkit::trust(config, testkit::trusted_phone(phone.keys.public_key));
  server.accept_one();
  phone.write(phone.first_flight(config.static_public, {}));
  ASSERT_TRUE(phone.read_reply());
  Bytes flight = phone.third(phone_hello());
  // Used only for reading here. The Ping is sealed below with a separate cipher state made from
  // the same key, and two senders on one key would each start counting from the beginning.
  testkit::PhoneEnd t = phone.transport();
  // Seal a Ping into the same write as message 3.
  wire::CipherState cs(phone.state->split().initiator_to_responder.view());
  Bytes plain;
  wire::write_frame_header(wire::encode_ping(12), plain);
  wire::RawBuffer records;
  const ByteView parts[] = {ByteView(plain)};
  ASSERT_TRUE(wire::seal_records(cs, parts, records));
  flight.insert(flight.end(), records.data(), records.data() + records.size());
  phone.write(flight);
  auto& accepted = server.result(0);
  ASSERT_TRUE(accepted) << accepted.error().display();
  EXPECT_EQ(accepted->mode, SessionMode::reconnect_xx);
  // The PC may read past message 3 in one go. The surplus bytes must be handed on to the session,
  // or this Ping would be lost and never answered.
  EXPECT_EQ(t.read(), wire::encode_pong(12));
  EXPECT_EQ(told.load(), 1) << "a trusted key in message 3 is told once";
}

TEST_F(Reconnect, XxOfAnUnknownOrRevokedPhoneGetsOneEncryptedError) {
  for (const bool revoked : {false, true}) {
    SCOPED_TRACE(revoked);
    // A new server for each pass, so that result(0) is this pass's result.
    Server server(config);
    TestPhone phone = TestPhone::connect(server.port());
    if (revoked) testkit::trust(config, testkit::trusted_phone(phone.keys.public_key, true));
    server.accept_one();
    phone.write(phone.first_flight(config.static_public, {}));
    ASSERT_TRUE(phone.read_reply());
    // In XX the PC learns the phone's key only from message 3. By then the handshake is complete,
    // so the refusal travels as an encrypted Error frame and not as the plain rejection used for
    // IK.
    phone.write(phone.third(phone_hello()));
    const ErrorCode code = revoked ? ErrorCode::Revoked : ErrorCode::UnknownPeer;
    EXPECT_TRUE(fails_with(server.result(0), code, "peer not accepted"));
    testkit::PhoneEnd t = phone.transport();
    auto frame = t.read();
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, wire::encode_error_msg(wire::error_with_message(code, "peer not accepted")));
    // The second read finds the end of the connection: one Error frame and nothing more.
    auto end = t.read();
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().is_closed());
  }
}

TEST_F(Reconnect, XxMessageThreeWithABadHelloEndsWithoutReply) {
  Server server(config);
  TestPhone phone = TestPhone::connect(server.port());
  testkit::trust(config, testkit::trusted_phone(phone.keys.public_key));
  server.accept_one();
  phone.write(phone.first_flight(config.static_public, {}));
  ASSERT_TRUE(phone.read_reply());
  phone.write(phone.third(phone_hello(std::string(64, 'x'))));
  EXPECT_TRUE(fails_with(server.result(0), ErrorCode::MalformedFrame, "hello name too long"));
  // Message 2 has already been read, so an empty rest means that this refusal is silent, unlike
  // the one for an unknown key.
  EXPECT_TRUE(phone.read_to_end().empty());
}

// A Pong where the first pairing frame belongs: 103 and no Error frame, and in
// PIN mode no attempt counted.
TEST_F(Reconnect, PairingModesRefuseAnotherMessageFirst) {
  *config.pairing_slot->lock() = pairing::new_pairing_window();
  // The phone is not in the trust store. The pairing modes let it through message 3, and the first
  // frame after that decides. Both passes use the same window.
  for (const SessionMode mode : {SessionMode::qr_pairing, SessionMode::pin_pairing}) {
    Server server(config);
    TestPhone phone = TestPhone::connect(server.port());
    phone.set_mode(mode);
    server.accept_one();
    phone.write(phone.first_flight(config.static_public, {}));
    ASSERT_TRUE(phone.read_reply());
    phone.write(phone.third(phone_hello()));
    testkit::PhoneEnd t = phone.transport();
    t.send(wire::encode_pong(3));
    EXPECT_TRUE(fails_with(server.result(0), ErrorCode::UnexpectedMessage, "unexpected Pong { n: 3 }"));
    EXPECT_FALSE(t.read().has_value());
  }
  // The window is still there and holds no attempts, so a wrong first message costs a phone none
  // of its PIN tries.
  EXPECT_TRUE(config.pairing_slot->lock()->value().pin_attempts.empty());
}

TEST_F(Reconnect, APairingWithAMisconfiguredPcIsRefused) {
  *config.pairing_slot->lock() = pairing::new_pairing_window();
  config.http_port = 41772;  // role 2 with a port must name its certificate
  Server server(config);
  TestPhone phone = TestPhone::connect(server.port());
  phone.set_mode(SessionMode::pin_pairing);
  server.accept_one();
  phone.write(phone.first_flight(config.static_public, {}));
  ASSERT_TRUE(phone.read_reply());
  phone.write(phone.third(phone_hello()));
  // The PC's own result names the faulty setting, while the phone is told only that the responder
  // is misconfigured.
  EXPECT_TRUE(fails_with(server.result(0), ErrorCode::MalformedFrame,
                         "PeerConfig: role 2 with http_port must set http_spki_sha256"));
  testkit::PhoneEnd t = phone.transport();
  EXPECT_EQ(t.read(),
            wire::encode_error_msg(wire::error_with_message(ErrorCode::PairingFailed, "responder misconfigured")));
}

// A peer that paces its bytes, one at a time, never lets a single read time
// out; each step as a whole must still arrive within its budget.
TEST_F(Reconnect, TrickledStepsEndAtTheStepBudget) {
  // Short enough for a quick test and still twenty times the 20 ms between two bytes, so no single
  // read comes near it.
  config.handshake_step_timeout = 400ms;
  struct Case {
    const char* name;
    bool after_message_two;  // trickle message 3 instead of message 1
  } cases[] = {{"message 1", false}, {"message 3", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(config);
    auto phone = platform::TcpSocket::connect("127.0.0.1", server.port());
    ASSERT_TRUE(phone);
    server.accept_one();
    Bytes head = {'V', 'K', 'X', 0, 1, 4, 0, 0};
    if (c.after_message_two) {
      // A real XX message 1 (an ephemeral key), then the PC's reply and message 2.
      const auto e = crypto::x25519_generate();
      // The length prefix 0x0020, for the 32 bytes of the key that follows.
      head.push_back(0);
      head.push_back(32);
      head.insert(head.end(), e.public_key.begin(), e.public_key.end());
      // Message 1 goes out whole, so the first step is met and only the third message is left to
      // run out of time.
      ASSERT_TRUE(phone->write_all(head));
      std::array<std::uint8_t, 8 + 2> reply{};
      ASSERT_TRUE(phone->read_exact(reply));
      // The mode repeated in byte 5 means acceptance; a refusal would have 0xFF there.
      ASSERT_EQ(reply[5], 4);
      Bytes second((std::size_t{reply[8]} << 8) | reply[9]);
      ASSERT_TRUE(phone->read_exact(second));
      head = {0xFF, 0xFF};  // a message 3 that would take long to come
    } else {
      // The announced 65535 bytes would take about 22 minutes at 20 ms each, so the message cannot
      // complete before the budget ends.
      head.push_back(0xFF);
      head.push_back(0xFF);
    }
    const auto start = std::chrono::steady_clock::now();
    // The trickle goes on until the step has ended; only a step that never
    // ends lets it run out (after a minute, to bound the failure).
    std::atomic<bool> done{false};
    std::atomic<bool> outlasted{false};
    std::jthread trickle([&] {
      for (std::size_t i = 0; !done; ++i) {
        if (std::chrono::steady_clock::now() - start > 60s) {
          outlasted = true;
          return;
        }
        // The prepared bytes come first and filler follows without end; its value does not matter,
        // as the message is never complete.
        const std::uint8_t b = i < head.size() ? head[i] : 0x42;
        // A failed write means that the PC has shut the connection down, which also ends the
        // trickle.
        if (!phone->write_all(ByteView(&b, 1))) return;
        std::this_thread::sleep_for(20ms);
      }
    });
    auto& r = server.result(0);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(outlasted) << "the trickle kept the step alive";
    // Must come before the assertion below. If that returned early, the thread's destructor would
    // wait for a loop that only this flag, a failed write or the minute's limit ends.
    done = true;
    ASSERT_FALSE(r);
    // Running out of the budget is reported as Io, which sets it apart from a peer that hung up.
    EXPECT_TRUE(r.error().is_io()) << r.error().display();
    // A little under 400 ms, because the step may have begun shortly before the test took its
    // start time.
    EXPECT_GE(took, 350ms);
    phone->shutdown_both();
  }
}

TEST_F(Reconnect, HostileConnectionsEndAloneAndOthersGoOn) {
  Server server(config);
  TestPhone good = TestPhone::connect(server.port());
  testkit::trust(config, testkit::trusted_phone(good.keys.public_key));
  // A stalled phone (preamble only), one that sends garbage, one that hangs up.
  TestPhone stalled = TestPhone::connect(server.port());
  TestPhone garbage = TestPhone::connect(server.port());
  TestPhone leaver = TestPhone::connect(server.port());
  for (int i = 0; i < 4; ++i) server.accept_one();
  // The preamble and half of a length prefix: this handshake stays open while the good phone
  // completes its own.
  stalled.write(Bytes{'V', 'K', 'X', 0, 1, 4, 0, 0, 0x00});
  // A whole message of five bytes, too short to hold even a key, so the PC answers at once with
  // 200 instead of waiting for more.
  garbage.write(Bytes{'V', 'K', 'X', 0, 1, 3, 0, 0, 0x00, 0x05, 1, 2, 3, 4, 5});
  leaver.write(Bytes{'V', 'K', 'X'});
  leaver.socket.close();
  good.set_mode(SessionMode::reconnect_ik);
  good.write(good.first_flight(config.static_public, phone_hello()));
  ASSERT_TRUE(good.read_reply());
  EXPECT_EQ(garbage.read_to_end(), rejection(200));
  testkit::PhoneEnd t = good.transport();
  t.send(wire::encode_ping(1));
  EXPECT_EQ(t.read(), wire::encode_pong(1));
  // Lets the stalled handshake end now; otherwise the loop below would wait for its step budget to
  // run out.
  stalled.socket.close();
  int sessions = 0, refused = 0;
  // The four results arrive in no fixed order, so only the totals are checked. Each call also
  // waits until that many handshakes have ended.
  for (std::size_t i = 0; i < 4; ++i) (server.result(i) ? sessions : refused) += 1;
  EXPECT_EQ(sessions, 1);
  EXPECT_EQ(refused, 3);
}

}  // namespace
}  // namespace velkrin::session
