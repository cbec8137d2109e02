#include "host/listener/listener.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "core/testing/test_util.h"
#include "platform/testing/process_probe.h"

namespace velkrin::host {
namespace {

using namespace std::chrono_literals;
using velkrin::testing::hex;

struct Config {
  std::string name;
  std::shared_ptr<int> shared;  // shared by every copy
};
struct Handlers {
  StreamSocketHandler stream;
  int serial = 0;
};
// What the fake responder saw.
struct Outcome {
  std::string receiver;  // "session" or "stream"
  std::string bytes;     // hex of up to 8 bytes read by the receiver
  std::size_t in_flight = 0;  // the counter when the callable or handler ran
  std::string config_name;
  long shared_uses = 0;
  int serial = 0;
  std::chrono::steady_clock::time_point at;  // when the receiver was reached
};

using Context = ListenerContext<Config, Handlers, Outcome>;
using Seams = Context::Seams;

// Reads up to 8 bytes: what the receiver finds still queued.
std::string read_up_to_8(platform::TcpSocket& s) {
  (void)s.set_recv_timeout(400ms);
  std::array<std::uint8_t, 8> buf{};
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = s.read_some(std::span(buf).subspan(got));
    if (!n || *n == 0) break;
    got += *n;
  }
  return hex(ByteView(buf.data(), got));
}

class ListenerTest : public ::testing::Test {
 protected:
  void start(bool with_stream_handler = true) {
    auto l = platform::TcpListener::bind("127.0.0.1", 0);
    ASSERT_TRUE(l);
    port = l->port();
    Context ctx;
    ctx.listener = std::move(*l);
    stop = ctx.stop;
    in_flight = ctx.in_flight;
    ctx.config = Config{"pc", std::make_shared<int>(1)};
    shared = ctx.config.shared;
    ctx.sniff = SniffOptions{kTimeout, 2ms};
    ctx.accept_session = std::make_shared<const Seams::AcceptSession>(
        [](platform::TcpSocket s, Config c, Handlers h) {
          const auto reached = std::chrono::steady_clock::now();
          return Outcome{"session", read_up_to_8(s), 0, c.name, c.shared.use_count(), h.serial, reached};
        });
    ctx.on_session = std::make_shared<const Seams::OnSession>([this](Outcome o) {
      o.in_flight = in_flight->load();
      push(std::move(o));
    });
    ctx.handler_set_source = std::make_shared<const Seams::HandlerSetSource>([this, with_stream_handler] {
      Handlers h;
      h.serial = ++serial;
      if (with_stream_handler) {
        h.stream = [this, serial = h.serial](platform::TcpSocket s) {
          const auto reached = std::chrono::steady_clock::now();
          push(Outcome{"stream", read_up_to_8(s), in_flight->load(), "", 0, serial, reached});
        };
      }
      return h;
    });
    ctx.stream_handler_of =
        std::make_shared<const Seams::StreamHandlerOf>([](const Handlers& h) { return h.stream; });
    thread = std::thread([c = std::move(ctx)]() mutable { accept_loop(std::move(c)); });
  }

  void TearDown() override {
    if (thread.joinable()) {
      request_listener_stop(*stop, "0.0.0.0", port);
      thread.join();
    }
  }

  void push(Outcome o) {
    std::lock_guard lock(mu);
    outcomes.push_back(std::move(o));
    cv.notify_all();
  }

  std::optional<Outcome> next(std::chrono::milliseconds wait = 3s) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, wait, [&] { return !outcomes.empty(); })) return std::nullopt;
    Outcome o = std::move(outcomes.front());
    outcomes.pop_front();
    return o;
  }

  platform::TcpSocket dial() {
    auto c = platform::TcpSocket::connect("127.0.0.1", port);
    EXPECT_TRUE(c);
    return std::move(*c);
  }

  static constexpr std::chrono::milliseconds kTimeout{300};
  std::uint16_t port = 0;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<std::size_t>> in_flight;
  std::shared_ptr<int> shared;
  std::atomic<int> serial{0};
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Outcome> outcomes;
};

TEST_F(ListenerTest, CompletePreamblesGoWhereTheirModeSays) {
  start();
  struct Case {
    const char* preamble;
    const char* receiver;
  } cases[] = {
      {"564b580001010000", "session"}, {"564b580001020000", "session"}, {"564b580001030000", "session"},
      {"564b580001040000", "session"}, {"564b580001050000", "stream"},
      // Version and minor are not looked at: "VKX" and mode 5 is a stream.
      {"564b580000050000", "stream"},  {"564b580702051234", "stream"},
      {"564b590001050000", "session"},  // not the signature
      {"0000000000000000", "session"}, {"564b580001060000", "session"}, {"564b580001ff0000", "session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preamble);
    auto s = dial();
    ASSERT_TRUE(s.write_all(velkrin::testing::unhex(c.preamble)));
    auto o = next();
    ASSERT_TRUE(o);
    EXPECT_EQ(o->receiver, c.receiver);
    EXPECT_EQ(o->bytes, c.preamble) << "sniffing consumes nothing";
    EXPECT_EQ(o->in_flight, 0u) << "lowered before the handler or the on-session callable";
  }
  EXPECT_EQ(in_flight->load(), 0u);
}

TEST_F(ListenerTest, EachConnectionGetsItsOwnCopies) {
  start();
  for (int i = 0; i < 2; ++i) {
    auto s = dial();
    ASSERT_TRUE(s.write_all(velkrin::testing::unhex("564b580001030000")));
    auto o = next();
    ASSERT_TRUE(o);
    EXPECT_EQ(o->config_name, "pc");
    EXPECT_GE(o->shared_uses, 3) << "the shared reference was shared, not cloned";
    EXPECT_EQ(o->serial, i + 1) << "a fresh handler set per connection";
  }
}

TEST_F(ListenerTest, PartialAndSilentPeers) {
  start();
  struct Case {
    const char* sent;  // hex
    bool close_after;
    const char* receiver;
    bool waits;  // reaches its receiver only after the time-out
  } cases[] = {
      {"", false, "session", true},                 // silent: the blocking peek times out
      {"564b58", false, "session", true},           // 3 bytes and a stall: polled until the time-out
      {"564b58000105", false, "session", true},     // six bytes that may still be mode 5
      {"564b5800010500", false, "session", true},   // seven
      {"564b58000103", false, "session", false},    // six bytes of a session preamble are enough
      {"16030100", false, "session", true},         // a TLS hello start: fewer than six bytes
      {"1603010200010000", false, "session", false},
      {"", true, "session", false},                 // closes at once
      {"564b58", true, "session", true},            // closes after 3 bytes: they stay queued, so it waits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "'" << c.sent << "' close=" << c.close_after);
    // Before the dial: the listener's clock starts when it accepts, which may
    // be before dial() returns here.
    const auto start_at = std::chrono::steady_clock::now();
    auto s = dial();
    ASSERT_TRUE(s.write_all(velkrin::testing::unhex(c.sent)));
    if (c.close_after) s.shutdown_both();
    auto o = next();
    ASSERT_TRUE(o);
    EXPECT_EQ(o->receiver, c.receiver);
    const auto took = o->at - start_at;
    if (c.waits) {
      EXPECT_GE(took, kTimeout);
    } else {
      EXPECT_LT(took, kTimeout);
    }
    EXPECT_EQ(o->bytes, c.sent);
  }
}

TEST_F(ListenerTest, PreambleInPiecesIsAwaited) {
  start();
  auto s = dial();
  ASSERT_TRUE(s.write_all(velkrin::testing::unhex("564b58")));
  std::this_thread::sleep_for(40ms);
  ASSERT_TRUE(s.write_all(velkrin::testing::unhex("000105")));
  std::this_thread::sleep_for(40ms);
  ASSERT_TRUE(s.write_all(velkrin::testing::unhex("0000")));
  auto o = next();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->receiver, "stream");
  EXPECT_EQ(o->bytes, "564b580001050000");
}

TEST_F(ListenerTest, WithoutAStreamHandlerEverythingIsASession) {
  start(false);
  auto s = dial();
  ASSERT_TRUE(s.write_all(velkrin::testing::unhex("564b580001050000")));
  auto o = next();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->receiver, "session");
  EXPECT_EQ(o->bytes, "564b580001050000");
}

TEST_F(ListenerTest, StopFlagEndsTheLoopAtTheNextAccept) {
  start();
  request_listener_stop(*stop, "127.0.0.1", port);
  thread.join();
  // The wake-up connection was closed, not handed on; the port is closed now.
  EXPECT_FALSE(next(200ms));
  EXPECT_FALSE(platform::TcpSocket::connect("127.0.0.1", port));
  EXPECT_TRUE(wait_in_flight_drained(*in_flight, 100ms));
}

TEST(AcceptBackoff, DoublesToItsCapAndResets) {
  AcceptBackoff b;
  std::vector<long> pauses;
  for (int i = 0; i < 10; ++i) pauses.push_back(static_cast<long>(b.after_failure().count()));
  EXPECT_EQ(pauses, (std::vector<long>{1, 2, 4, 8, 16, 32, 64, 100, 100, 100}));
  EXPECT_EQ(b.failures(), 10u);
  b.reset();
  EXPECT_EQ(b.after_failure().count(), 1);
}

double process_cpu_seconds() { return std::chrono::duration<double>(platform::testing::process_cpu_time()).count(); }

// With no descriptor left, accept fails at once, again and again; the loop
// must pause between tries instead of spinning, and accept again once
// descriptors are free.
TEST_F(ListenerTest, AcceptFailuresDoNotSpin) {
  start();
  {
    // One connection first, so that everything on the connection's road has
    // run once (the sanitizers' first checks need descriptors of their own).
    auto warm = dial();
    ASSERT_TRUE(warm.write_all(velkrin::testing::unhex("564b580001030000")));
    ASSERT_TRUE(next());
  }
  std::this_thread::sleep_for(20ms);  // the listener waits in accept again
  std::optional<platform::TcpSocket> silent;
  double used = 0;
  {
    // A blocked accept has already reserved the descriptor it will return.
    // Leave one more for the client: after the listener took the client's
    // connection, its next accept finds none and fails with EMFILE.
    auto cap = platform::testing::OpenHandleCap::create(1);
    if (!cap && cap.error() == std::errc::not_supported) GTEST_SKIP() << "no cap on open handles here";
    ASSERT_TRUE(cap) << cap.error().message();
    auto dialed = platform::TcpSocket::connect("127.0.0.1", port);  // held by its sniffing thread meanwhile
    std::this_thread::sleep_for(20ms);
    const double cpu0 = process_cpu_seconds();
    std::this_thread::sleep_for(250ms);  // within the sniffing time-out: no descriptor comes free
    used = process_cpu_seconds() - cpu0;
    ASSERT_TRUE(dialed);
    silent = std::move(*dialed);
  }
  EXPECT_LT(used, 0.05) << "the accept loop spun";

  auto o = next();  // the silent one, after its time-out
  ASSERT_TRUE(o);
  EXPECT_EQ(o->bytes, "");
  auto after = dial();
  ASSERT_TRUE(after.write_all(velkrin::testing::unhex("564b580001040000")));
  o = next();
  ASSERT_TRUE(o) << "accept works again";
  EXPECT_EQ(o->bytes, "564b580001040000");
}

}  // namespace
}  // namespace velkrin::host
