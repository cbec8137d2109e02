/*
 * Runs the PC's handshake against real loopback connections, with the test playing the phone by
 * hand. The fixture registers one grant; connect() opens a client socket and starts
 * accept_stream_handshake on a second thread, and the test then writes or withholds bytes before
 * it collects the result from the future. Both threads share the fixture's registry, options and
 * clock without a lock, so a test changes them only while no handshake is running. Refusals are
 * checked on both sides: the error returned to the PC and the raw bytes the client received.
 */
#include "core/stream/stream_socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/testing/test_util.h"
#include "core/wire/byte_stream.h"
#include "platform/testing/eventually.h"

namespace velkrin::stream {
namespace {

using namespace std::chrono_literals;
using velkrin::testing::hex;
using Result = std::expected<StreamConnection, wire::ProtocolError>;

// Time stands still unless a test assigns `at`, so expiry can be tested to the nanosecond. The
// field is not atomic, so it must be set before connect() starts the thread that reads it.
class FixedClock final : public identity::MonotonicClock {
 public:
  identity::MonotonicInstant now() const override { return at; }
  identity::MonotonicInstant at{std::chrono::seconds(5000)};
};

// A loopback listener, a grant of a trusted phone, and the PC's handshake run
// on its own thread for each client connection.
class StreamSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = platform::TcpListener::bind("127.0.0.1", 0);
    ASSERT_TRUE(l);
    listener = std::move(*l);
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0x30 + i);
    key.array().fill(0x77);
    StreamGrantRecord g;
    g.peer = "TRUSTED";
    // The grant is live from 5000 s up to, but not including, 5001 s on the fixed clock.
    g.expiry = clock.at + 1s;
    g.stream_id = id;
    g.key = key;
    registry.insert(g);
    options.clock = &clock;
    // Far beyond any handshake here; the tests of the time-out set their own.
    options.recv_timeout = 30s;
  }

  // Connects, then runs the PC's side on a thread; the client acts meanwhile.
  std::pair<platform::TcpSocket, std::future<Result>> connect() {
    // Connecting before accepting works on one thread because the system completes the TCP
    // connection in the listener's backlog.
    auto c = platform::TcpSocket::connect("127.0.0.1", listener.port());
    EXPECT_TRUE(c);
    auto s = listener.accept();
    EXPECT_TRUE(s);
    // The future comes from std::async, so its destructor waits for the handshake. A test that
    // returns early can therefore pause until the peer's silence exhausts recv_timeout.
    auto fut = std::async(std::launch::async, [this, sock = std::move(*s)]() mutable {
      return accept_stream_handshake(std::move(sock), registry, trust, options);
    });
    return {std::move(*c), std::move(fut)};
  }

  // Everything the PC sent until it closed.
  static Bytes drain(platform::TcpSocket& s) {
    (void)s.set_recv_timeout(platform::testing::kEventBound);
    Bytes all;
    std::array<std::uint8_t, 256> buf{};
    for (;;) {
      auto n = s.read_some(buf);
      // End of stream, an error and the time-out all end the loop, so a connection left open
      // delays the test but cannot hang it.
      if (!n || *n == 0) return all;
      all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }

  // Consumes the future, so it can be called once per connection. Its ASSERT leaves only this
  // helper; the calling test goes on.
  static void expect_error(std::future<Result>& fut, wire::ErrorCode code, std::string_view msg) {
    auto r = fut.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), code) << r.error().display();
    EXPECT_EQ(r.error().message(), msg);
  }

  platform::TcpListener listener;
  FixedClock clock;
  StreamRegistry registry;
  StreamId id{};
  StreamKey key;
  StreamHandshakeOptions options;
  StreamPeerCheck trust = [](std::string_view peer) { return peer == "TRUSTED"; };
};

TEST_F(StreamSocketTest, EstablishedHalvesCarryRecordsBothWays) {
  auto [client, fut] = connect();
  StreamNonce cn{};
  cn.fill(0x11);
  ASSERT_TRUE(client.write_all(stream_client_hello(id, cn)));
  std::array<std::uint8_t, kStreamReplySize> reply{};
  ASSERT_TRUE(client.read_exact(reply).value_or(false));
  auto fin = stream_client_finish(id, key, cn, reply);
  ASSERT_TRUE(fin) << fin.error().display();
  ASSERT_TRUE(client.write_all(fin->client_proof));
  auto conn = fut.get();
  ASSERT_TRUE(conn) << conn.error().display();
  EXPECT_EQ(conn->stream_id, id);
  EXPECT_EQ(conn->peer, "TRUSTED");

  // Reader and writer each own a stream, so the phone needs two handles. The duplicate has to be
  // made before `client` is moved into the writer.
  auto c_dup = client.dup();
  ASSERT_TRUE(c_dup);
  // The keys mirror the PC's halves: the phone writes with c2s and reads with s2c.
  wire::RecordWriter phone_out(std::make_unique<wire::SocketStream>(std::move(client)), fin->keys.c2s.view());
  wire::RecordReader phone_in(std::make_unique<wire::SocketStream>(std::move(*c_dup)), fin->keys.s2c.view());

  const MediaFrameRecord sent{0, kFrameKey, 33333, Bytes{0, 0, 0, 1, 0x65, 0x88}};
  ASSERT_TRUE(wire::send_frame(phone_out, encode_media_frame(sent)));
  auto got = read_media_record(*conn->reader);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(std::get<MediaFrameRecord>(*got), sent);

  ASSERT_TRUE(wire::send_frame(*conn->writer, wire::encode_pong(9)));
  auto pong = wire::read_frame(phone_in);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->type, 0x02);

  // Closing the phone ends the PC's reader.
  phone_out.stream().shutdown();
  // The shutdown acts on the connection itself, so it takes effect although phone_in still holds a
  // second handle. The PC must see an orderly close, not an I/O error.
  auto end = read_media_record(*conn->reader);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is_closed()) << end.error().display();
}

TEST_F(StreamSocketTest, BadPreambleGetsRefusal100) {
  // Each case differs in a single byte from 56 4b 58 00 01 05 00 00.
  const std::array<std::uint8_t, 8> preambles[] = {
      {'V', 'K', 'X', 0, 0, 5, 0, 0}, {'V', 'K', 'X', 0, 2, 5, 0, 0}, {'V', 'K', 'X', 0, 1, 5, 0, 1},
      {'V', 'K', 'X', 1, 1, 5, 0, 0}, {'V', 'K', 'Y', 0, 1, 5, 0, 0}, {'V', 'K', 'X', 0, 1, 4, 0, 0},
  };
  for (const auto& p : preambles) {
    SCOPED_TRACE(hex(p));
    auto [client, fut] = connect();
    Bytes hello(p.begin(), p.end());
    // Padding to the full hello size leaves the preamble as the reason for refusal, not a short
    // hello.
    hello.resize(kStreamHelloSize, 0x01);
    ASSERT_TRUE(client.write_all(hello));
    expect_error(fut, wire::ErrorCode::VersionUnsupported, "stream: preamble");
    // The last byte, 0x64, is code 100. The handshake has returned and closed its socket by now,
    // so drain() reaches the end of the stream.
    EXPECT_EQ(hex(drain(client)), "564b580001ff0064");
  }
}

TEST_F(StreamSocketTest, UnknownExpiredOrUntrustedGetsRefusal201) {
  // This grant is live for an hour, so only the trust check can turn it down.
  StreamGrantRecord stranger;
  stranger.peer = "STRANGER";
  stranger.expiry = clock.at + 1h;
  stranger.stream_id.fill(0xEE);
  registry.insert(stranger);
  StreamId unknown = id;
  unknown[0] ^= 1;
  StreamId untrusted{};
  untrusted.fill(0xEE);

  // An advance of 1 s lands exactly on the expiry, which already counts as expired; 2 s is past
  // it. The unknown id differs from the real one in one bit.
  struct Case {
    StreamId id;
    std::chrono::nanoseconds advance;
  } cases[] = {{unknown, 0ns}, {id, 1s}, {id, 2s}, {untrusted, 0ns}};
  for (const auto& c : cases) {
    clock.at = identity::MonotonicInstant{std::chrono::seconds(5000)} + c.advance;
    auto [client, fut] = connect();
    ASSERT_TRUE(client.write_all(stream_client_hello(c.id, StreamNonce{})));
    expect_error(fut, wire::ErrorCode::UnknownPeer, "stream: unknown or expired stream id");
    EXPECT_EQ(hex(drain(client)), "564b580001ff00c9");
  }
  clock.at = identity::MonotonicInstant{std::chrono::seconds(5000)} + 1s - 1ns;  // the last live instant
  auto [client, fut] = connect();
  ASSERT_TRUE(client.write_all(stream_client_hello(id, StreamNonce{})));
  std::array<std::uint8_t, kStreamReplySize> reply{};
  // Getting a reply shows the grant was accepted. Hanging up without a proof then gives the
  // peer-closed error rather than 201.
  EXPECT_TRUE(client.read_exact(reply).value_or(false));
  client.close();
  expect_error(fut, wire::ErrorCode::HandshakeFailed, "stream: peer closed during handshake");
}

TEST_F(StreamSocketTest, WrongProofClosesSilentlyAndTheGrantStays) {
  {
    auto [client, fut] = connect();
    ASSERT_TRUE(client.write_all(stream_client_hello(id, StreamNonce{})));
    std::array<std::uint8_t, kStreamReplySize> reply{};
    ASSERT_TRUE(client.read_exact(reply).value_or(false));
    // The server's own proof sent back: computed with the wrong role label.
    ASSERT_TRUE(client.write_all(ByteView(reply).subspan(40)));
    expect_error(fut, wire::ErrorCode::HandshakeFailed, "stream: client proof");
    EXPECT_EQ(drain(client).size(), 0u) << "nothing after the reply";
  }
  // The same id and key succeed on a new connection, so the failed proof did not use up the grant.
  auto [client, fut] = connect();
  StreamNonce cn{};
  cn.fill(3);
  ASSERT_TRUE(client.write_all(stream_client_hello(id, cn)));
  std::array<std::uint8_t, kStreamReplySize> reply{};
  ASSERT_TRUE(client.read_exact(reply).value_or(false));
  auto fin = stream_client_finish(id, key, cn, reply);
  ASSERT_TRUE(fin);
  ASSERT_TRUE(client.write_all(fin->client_proof));
  EXPECT_TRUE(fut.get());
}

TEST_F(StreamSocketTest, EarlyCloseAndTimeOut) {
  {
    auto [client, fut] = connect();
    // Only 20 of the hello's 56 bytes arrive before the end of the stream, which must be reported
    // as a close, not a time-out.
    ASSERT_TRUE(client.write_all(ByteView(stream_client_hello(id, StreamNonce{})).first(20)));
    client.shutdown_both();
    expect_error(fut, wire::ErrorCode::HandshakeFailed, "stream: peer closed during handshake");
  }
  // Set after the first future was collected and before connect() starts the next thread. The
  // fixed clock never advances, so this time-out has to come from the blocked receive.
  options.recv_timeout = 150ms;
  auto [client, fut] = connect();
  const auto start = std::chrono::steady_clock::now();
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_io()) << r.error().display();
  // The handshake may start shortly before `start` is taken, so the measured time can fall a
  // little below 150 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
  EXPECT_EQ(drain(client).size(), 0u);
}

// A peer that sends its bytes one at a time, each a little before the
// per-read time-out would fire, must not hold the handshake beyond its budget:
// neither while the hello trickles in nor while the proof does.
TEST_F(StreamSocketTest, TricklingPeerMeetsTheHandshakeDeadline) {
  constexpr auto kBudget = 500ms;
  constexpr auto kPeriod = 150ms;  // 56 hello bytes take 8.4 s, 32 proof bytes 4.8 s
  // The budget is measured on this clock, so it has to be one that moves. The fixture's expiry
  // belongs to the fixed clock, hence the new grant below with an expiry on the steady clock.
  options.clock = &identity::steady_clock();
  options.recv_timeout = kBudget;
  StreamGrantRecord g;
  g.peer = "TRUSTED";
  g.expiry = identity::steady_clock().now() + 1min;
  g.stream_id = id;
  g.key = key;
  registry.insert(g);

  // Writes bytes one by one until done, stopped or refused by the socket;
  // `all_sent` says it got to the last byte.
  auto trickle = [kPeriod](platform::TcpSocket& s, ByteView bytes, const std::atomic<bool>& stop,
                           std::atomic<bool>& all_sent) {
    for (std::uint8_t b : bytes) {
      // A write may still succeed just after the PC has closed, so the stop flag is checked before
      // each byte as well.
      if (stop || !s.write_all(std::span<const std::uint8_t>(&b, 1))) return;
      std::this_thread::sleep_for(kPeriod);
    }
    all_sent = true;
  };
  StreamNonce cn{};
  cn.fill(0x22);
  const auto hello = stream_client_hello(id, cn);

  // With a byte at about 0, 150, 300 and 450 ms, only some four bytes go out before the 500 ms
  // deadline, far short of either message's end.
  for (const bool slow_hello : {true, false}) {
    SCOPED_TRACE(slow_hello ? "trickled hello" : "trickled proof");
    auto [client, fut] = connect();
    // Without this, small writes could be held back and merged, and the PC would not see single
    // bytes arriving.
    ASSERT_TRUE(client.set_nodelay(true));
    std::atomic<bool> stop{false};
    std::atomic<bool> all_sent{false};
    const auto start = std::chrono::steady_clock::now();
    std::jthread peer([&, c = &client] {
      if (slow_hello) return trickle(*c, hello, stop, all_sent);
      if (!c->write_all(hello)) return;
      std::array<std::uint8_t, kStreamReplySize> reply{};
      if (!c->read_exact(reply).value_or(false)) return;
      auto fin = stream_client_finish(id, key, cn, reply);
      if (fin) trickle(*c, fin->client_proof, stop, all_sent);
    });
    auto r = fut.get();
    const auto took = std::chrono::steady_clock::now() - start;
    // The per-read time-out alone would let the trickle run to its last byte.
    EXPECT_FALSE(all_sent) << "the trickle kept the handshake going";
    // Stopped and joined before the assertions that can leave the loop body, so the thread is
    // finished while the socket and flags it uses still exist.
    stop = true;
    peer.join();
    ASSERT_FALSE(r);
    // Has to hold before the next line, where std::get throws if the error is of another kind.
    ASSERT_TRUE(r.error().is_io()) << r.error().display();
    EXPECT_EQ(std::get<wire::IoErr>(r.error().variant()).ec, std::make_error_code(std::errc::timed_out));
    EXPECT_GE(took, kBudget - 50ms);
  }
}

TEST_F(StreamSocketTest, ServeRunsTheRunnerOnlyAfterAHandshake) {
  int runs = 0;
  auto c = platform::TcpSocket::connect("127.0.0.1", listener.port());
  ASSERT_TRUE(c);
  auto s = listener.accept();
  ASSERT_TRUE(s);
  // The hello is queued in the socket before the PC's side runs, so this test needs no second
  // thread. No grant has the all-zero id, so the handshake is refused with 201 (0xc9) and the
  // runner must stay uncalled.
  ASSERT_TRUE(c->write_all(stream_client_hello(StreamId{}, StreamNonce{})));
  serve_stream_socket(std::move(*s), registry, trust, [&](StreamConnection) { ++runs; }, options);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(hex(drain(*c)), "564b580001ff00c9");
}

}  // namespace
}  // namespace velkrin::stream
