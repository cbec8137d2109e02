#include "host/listener/listener.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>

#include "core/testing/test_util.h"
#include "platform/testing/eventually.h"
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
  bool ended = false;  // a held responder saw its connection end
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
    ctx.sniff = SniffOptions{sniff_timeout, 2ms};
    ctx.admission = admission;
    ctx.handshake_slots = slots;
    ctx.handshake_slots_per_address = slots_per_address;
    ctx.accept_session = std::make_shared<const Seams::AcceptSession>(
        [hold = hold_in_responder, holding = holding](platform::TcpSocket s, Config c, Handlers h) {
          const auto reached = std::chrono::steady_clock::now();
          Outcome o{"session", read_up_to_8(s), 0, c.name, c.shared.use_count(), h.serial, reached};
          if (*hold) {
            // A handshake that waits for more: until the connection ends.
            holding->fetch_add(1);
            (void)s.set_recv_timeout(5s);
            std::array<std::uint8_t, 16> buf{};
            auto n = s.read_some(buf);
            o.ended = !n || *n == 0;
          }
          return o;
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
    // Connections the test left behind may still reach the fake responder,
    // which reports to this fixture.
    if (in_flight) wait_in_flight_drained(*in_flight, 6s);
    std::this_thread::sleep_for(20ms);
  }

  void push(Outcome o) {
    std::lock_guard lock(mu);
    outcomes.push_back(std::move(o));
    cv.notify_all();
  }

  std::optional<Outcome> next(std::chrono::milliseconds wait = platform::testing::kEventBound) {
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

  // The sniffing time-out of the tests that wait it out; the others keep the
  // program's own, which none of them waits for.
  static constexpr std::chrono::milliseconds kTimeout{300};
  AdmissionLimits admission{.max_unproven = 512,
                            .max_unproven_per_address = 512,
                            .new_per_second_per_address = 1000,
                            .new_burst_per_address = 1000};
  std::size_t slots = kHandshakeSlots;
  std::size_t slots_per_address = kHandshakeSlotsPerAddress;
  std::chrono::milliseconds sniff_timeout = kSniffTimeout;
  // Shared with responder threads that may outlive the test.
  std::shared_ptr<std::atomic<bool>> hold_in_responder = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> holding = std::make_shared<std::atomic<int>>(0);  // responders that hold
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

// 48 bytes after a mode-5 preamble make the whole 56-byte stream hello.
const std::string kRestOfStreamHello(96, '0');

TEST_F(ListenerTest, CompleteOpeningsGoWhereTheirModeSays) {
  start();
  struct Case {
    std::string sent;
    const char* receiver;
  } cases[] = {
      // Pairing modes are answered on their preamble alone.
      {"564b580001010000", "session"}, {"564b580001020000", "session"},
      // Reconnects bring their whole first handshake message.
      {"564b5800010300000003616263", "session"}, {"564b5800010400000000", "session"},
      {"564b580001050000" + kRestOfStreamHello, "stream"},
      // Version and minor are not looked at: "VKX" and mode 5 is a stream.
      {"564b580000050000" + kRestOfStreamHello, "stream"}, {"564b580702051234" + kRestOfStreamHello, "stream"},
      // Anything else is decided by its eight bytes; the responder refuses it.
      {"564b590001050000", "session"},  // not the signature
      {"0000000000000000", "session"}, {"564b580001060000", "session"}, {"564b580001ff0000", "session"},
      {"564b580101030000", "session"},  // a reconnect of another version
      {"564b580001030001", "session"},  // reserved bytes set
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    ASSERT_TRUE(wait_in_flight_drained(*in_flight, platform::testing::kEventBound));
    auto s = dial();
    ASSERT_TRUE(s.write_all(velkrin::testing::unhex(c.sent)));
    auto o = next();
    ASSERT_TRUE(o);
    EXPECT_EQ(o->receiver, c.receiver);
    EXPECT_EQ(o->bytes, c.sent.substr(0, 16)) << "sniffing consumes nothing";
    if (o->receiver == "session") {
      // A quit that waits for the count must find the session set up.
      EXPECT_EQ(o->in_flight, 1u) << "lowered before the on-session callable was done";
    } else {
      EXPECT_EQ(o->in_flight, 0u) << "a stream is counted only while it is sniffed";
    }
  }
  ASSERT_TRUE(wait_in_flight_drained(*in_flight, platform::testing::kEventBound));
  EXPECT_EQ(in_flight->load(), 0u);
}

TEST_F(ListenerTest, EachConnectionGetsItsOwnCopies) {
  start();
  for (int i = 0; i < 2; ++i) {
    auto s = dial();
    ASSERT_TRUE(s.write_all(velkrin::testing::unhex("564b5800010300000000")));
    auto o = next();
    ASSERT_TRUE(o);
    EXPECT_EQ(o->config_name, "pc");
    EXPECT_GE(o->shared_uses, 3) << "the shared reference was shared, not cloned";
    EXPECT_EQ(o->serial, i + 1) << "a fresh handler set per connection";
  }
}

// True when the listener ends the connection within `within` (the peer sees
// its end or a reset).
bool closed_within(platform::TcpSocket& s, std::chrono::milliseconds within) {
  (void)s.set_recv_timeout(within);
  std::array<std::uint8_t, 64> buf{};
  auto n = s.read_some(buf);
  if (n) return *n == 0;
  return n.error() != std::errc::timed_out && n.error() != std::errc::resource_unavailable_try_again;
}

TEST_F(ListenerTest, UndecidedPeersAreClosedAtTheTimeOutAndHangUpsGoOn) {
  struct Case {
    const char* sent;  // hex
    bool close_after;
    bool reaches_responder;  // at once; otherwise closed here after the time-out
  } cases[] = {
      {"", false, false},                      // silent
      {"564b58", false, false},                // 3 bytes and a stall
      {"564b58000105", false, false},          // six bytes that may still be mode 5
      {"564b58000103", false, false},          // six bytes of a reconnect: its message is awaited
      {"564b580001030000", false, false},      // a reconnect's preamble without its message
      {"564b58000104000010616263", false, false},  // part of its message
      {"564b580001050000", false, false},      // a stream hello's first 8 bytes
      {"16030100", false, false},              // a TLS hello start
      {"1603010200010000", false, true},       // eight bytes that are no preamble
      {"", true, true},                        // a hang-up: the responder reports it
      {"564b58", true, false},                 // a hang-up after 3 bytes: they stay queued
  };
  // Hang-ups are seen by a listener whose time-out is far off, so that one
  // that reaches the responder was handed on at the hang-up, however slowly
  // this machine runs; undecided peers by one with a short time-out.
  for (const bool hang_ups : {true, false}) {
    if (thread.joinable()) {
      request_listener_stop(*stop, "0.0.0.0", port);
      thread.join();
    }
    sniff_timeout = hang_ups ? kSniffTimeout : kTimeout;
    start();
    for (const auto& c : cases) {
      if (c.reaches_responder != hang_ups) continue;
      SCOPED_TRACE(::testing::Message() << "'" << c.sent << "' close=" << c.close_after);
      // Before the dial: the listener's clock starts when it accepts, which may
      // be before dial() returns here.
      const auto start_at = std::chrono::steady_clock::now();
      auto s = dial();
      ASSERT_TRUE(s.write_all(velkrin::testing::unhex(c.sent)));
      if (c.close_after) s.shutdown_both();
      if (c.reaches_responder) {
        auto o = next();
        ASSERT_TRUE(o);
        EXPECT_EQ(o->receiver, "session");
        EXPECT_LT(o->at - start_at, sniff_timeout);
        EXPECT_EQ(o->bytes, c.sent);
        continue;
      }
      EXPECT_FALSE(next(kTimeout / 2)) << "handed on before the time-out";
      if (!c.close_after) {
        EXPECT_TRUE(closed_within(s, platform::testing::kEventBound)) << "left open after the time-out";
        EXPECT_GE(std::chrono::steady_clock::now() - start_at, kTimeout);
      }
      EXPECT_FALSE(next(50ms)) << "a connection that never decided reaches nobody";
    }
    EXPECT_TRUE(wait_in_flight_drained(*in_flight, platform::testing::kEventBound));
  }
}

TEST_F(ListenerTest, OpeningsInPiecesAreAwaited) {
  start();
  struct Case {
    std::vector<std::string> pieces;
    const char* receiver;
  } cases[] = {
      {{"564b58", "000105", "0000", kRestOfStreamHello.substr(0, 40), kRestOfStreamHello.substr(40)}, "stream"},
      {{"564b5800010300", "00", "0003", "61", "6263"}, "session"},
  };
  for (const auto& c : cases) {
    auto s = dial();
    for (const auto& piece : c.pieces) {
      ASSERT_TRUE(s.write_all(velkrin::testing::unhex(piece)));
      std::this_thread::sleep_for(40ms);
    }
    auto o = next();
    ASSERT_TRUE(o);
    EXPECT_EQ(o->receiver, c.receiver);
    std::string all;
    for (const auto& piece : c.pieces) all += piece;
    EXPECT_EQ(o->bytes, all.substr(0, 16));
  }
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
  auto waiting = dial();  // still being sniffed when the loop ends
  ASSERT_TRUE(platform::testing::eventually([&] { return in_flight->load() == 1; })) << "never accepted";
  request_listener_stop(*stop, "127.0.0.1", port);
  thread.join();
  // The wake-up connection was closed, not handed on; the port is closed now.
  EXPECT_FALSE(next(200ms));
  EXPECT_FALSE(platform::TcpSocket::connect("127.0.0.1", port));
  EXPECT_TRUE(wait_in_flight_drained(*in_flight, platform::testing::kEventBound));
  EXPECT_TRUE(closed_within(waiting, platform::testing::kEventBound));
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A flood: no thread per connection, and at the cap the oldest waiting
// connections give way so that a newcomer still gets through. (Per-address
// caps and rates: admission_test.cpp and the load test, which can use more
// than one address.)
TEST_F(ListenerTest, AFloodHoldsNoThreadsAndTheOldestGiveWay) {
  admission.max_unproven = 60;
  admission.max_unproven_per_address = 60;
  admission.new_burst_per_address = 1000;
  sniff_timeout = 10s;  // none of them is closed for its silence here
  start();
  const auto threads_before = thread_count();
  std::vector<platform::TcpSocket> flood;
  for (int i = 0; i < 200; ++i) flood.push_back(dial());
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(thread_count(), threads_before) << "sniffing took threads";
  // A busy machine's listener may still be taking the flood from the backlog,
  // where a connection is open too: look again until the count settles.
  std::vector<bool> closed(flood.size(), false);
  std::size_t open = flood.size();
  const auto deadline = std::chrono::steady_clock::now() + platform::testing::kEventBound;
  do {
    for (std::size_t i = 0; i < flood.size(); ++i) {
      if (!closed[i] && closed_within(flood[i], 2ms)) {
        closed[i] = true;
        --open;
      }
    }
  } while (open > 60 && std::chrono::steady_clock::now() < deadline);
  for (std::size_t i = flood.size() - 60; i < flood.size(); ++i) {
    EXPECT_FALSE(closed[i]) << "newest " << i << " gave way";
  }
  EXPECT_EQ(open, 60u);
  EXPECT_EQ(in_flight->load(), 60u);
  auto phone = dial();
  ASSERT_TRUE(phone.write_all(velkrin::testing::unhex("564b5800010300000000")));
  auto o = next();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->bytes, "564b580001030000");
}

TEST_F(ListenerTest, NewConnectionsOverTheRateAreClosedAtOnce) {
  admission.new_burst_per_address = 5;
  admission.new_per_second_per_address = 0.001;
  start();
  std::vector<platform::TcpSocket> burst;
  for (int i = 0; i < 8; ++i) burst.push_back(dial());
  // Those over the rate are closed as the listener takes them; by then the
  // first five, taken before them, are seen to stay open.
  for (std::size_t i = 5; i < burst.size(); ++i) EXPECT_TRUE(closed_within(burst[i], platform::testing::kEventBound)) << i;
  for (std::size_t i = 0; i < 5; ++i) EXPECT_FALSE(closed_within(burst[i], 20ms)) << i;
}

// Handshakes that stall hold their places; when all are taken the oldest
// gives way to a connection that is ready.
TEST_F(ListenerTest, TheOldestHandshakeGivesWayWhenAllPlacesAreTaken) {
  slots = 2;
  slots_per_address = 2;
  start();
  std::vector<platform::TcpSocket> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(dial());
    ASSERT_TRUE(stalled.back().write_all(velkrin::testing::unhex("564b580001010000")));
    ASSERT_TRUE(next());  // the fake responder read the preamble and returned...
  }
  // ...so the places are free again.
  auto third = dial();
  ASSERT_TRUE(third.write_all(velkrin::testing::unhex("564b580001020000")));
  ASSERT_TRUE(next());

  *hold_in_responder = true;
  std::vector<platform::TcpSocket> holders;
  for (int i = 0; i < 2; ++i) {
    holders.push_back(dial());
    ASSERT_TRUE(holders.back().write_all(velkrin::testing::unhex("564b580001010000")));
    // Its handshake holds its place before the next one comes: it is the older.
    ASSERT_TRUE(platform::testing::eventually([&] { return holding->load() == i + 1; }));
  }
  auto newcomer = dial();
  ASSERT_TRUE(newcomer.write_all(velkrin::testing::unhex("564b580001020000")));
  // The oldest holder's responder sees its connection end.
  auto o = next();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->bytes, "564b580001010000");
  EXPECT_EQ(o->ended, true);
  EXPECT_TRUE(closed_within(holders[0], platform::testing::kEventBound));
  EXPECT_FALSE(closed_within(holders[1], 50ms));
  *hold_in_responder = false;
  for (auto& h : holders) h.shutdown_both();
  newcomer.shutdown_both();
}

// One address holds no more than its share of the handshake places, and
// when all are taken the address holding the most gives way: a phone's lone
// handshake keeps its place while strangers from other addresses pour in.
TEST(HandshakeSlots, AnAddressHoldsItsShareAndTheAddressHoldingMostGivesWay) {
  auto listener = platform::TcpListener::bind("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  HandshakeSlots slots(4, 2);
  struct Step {
    const char* address;
    bool evict;
    bool admitted;
  } steps[] = {
      {"flood1", true, true},  {"flood1", true, true},
      {"flood1", true, true},   // flood1 holds its share: its oldest (0) gives way
      {"flood1", false, false},  // without evicting there is no place for it
      {"phone", true, true},   {"flood2", true, true},  // all four places taken
      {"flood3", true, true},  // flood1 holds the most: its oldest left (1) gives way
      {"flood4", true, true},  // each holds one: the oldest overall (2, flood1's)
  };
  std::vector<platform::TcpSocket> clients;
  std::vector<platform::TcpSocket> held;
  for (const auto& step : steps) {
    SCOPED_TRACE(clients.size());
    auto c = platform::TcpSocket::connect("127.0.0.1", listener->port());
    ASSERT_TRUE(c);
    auto a = listener->accept();
    ASSERT_TRUE(a);
    EXPECT_EQ(slots.enter(*a, step.address, step.evict).has_value(), step.admitted);
    clients.push_back(std::move(*c));
    held.push_back(std::move(*a));
  }
  EXPECT_EQ(slots.held(), 4u);
  // The client ends of the places that gave way see their connection end.
  const bool gave_way[] = {true, true, true, false, false, false, false, false};
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (i == 3) continue;  // refused: never held, left to its caller
    EXPECT_EQ(closed_within(clients[i], gave_way[i] ? std::chrono::milliseconds(platform::testing::kEventBound) : 20ms),
              gave_way[i])
        << i;
  }
}

// A handshake that proved a trusted key, and one from a paired phone's
// address, keep their places however many strangers pour in.
TEST(HandshakeSlots, AProvenOrAPhonesHandshakeNeverGivesWayToStrangers) {
  auto listener = platform::TcpListener::bind("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  HandshakeSlots slots(2, 1, 1);
  std::vector<platform::TcpSocket> clients;
  std::vector<platform::TcpSocket> held;
  auto enter = [&](const std::string& address, bool reserved) {
    auto c = platform::TcpSocket::connect("127.0.0.1", listener->port());
    EXPECT_TRUE(c);
    auto a = listener->accept();
    EXPECT_TRUE(a);
    auto ticket = slots.enter(*a, address, true, reserved);
    clients.push_back(std::move(*c));
    held.push_back(std::move(*a));
    return ticket;
  };
  const auto proven = enter("far phone", false);  // 0
  ASSERT_TRUE(proven);
  slots.prove(*proven);
  ASSERT_TRUE(enter("phone", true));  // 1
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(enter("stranger" + std::to_string(i), false));  // 2..11
  EXPECT_EQ(slots.held(), 4u) << "the proven, the phone's and the strangers' two";
  EXPECT_FALSE(closed_within(clients[0], 50ms));
  EXPECT_FALSE(closed_within(clients[1], 50ms));
  EXPECT_TRUE(closed_within(clients[2], 1000ms));
  EXPECT_FALSE(closed_within(clients[11], 20ms));
  slots.leave(*proven);
  EXPECT_EQ(slots.held(), 3u);
}

TEST(SniffVerdict, WhatTheQueuedBytesCallFor) {
  const std::string hello = "564b580001050000" + kRestOfStreamHello;
  struct Case {
    std::string hex;
    bool streams;
    SniffVerdict v;
  } cases[] = {
      {"", true, SniffVerdict::wait},
      {"564b580001", true, SniffVerdict::wait},
      {"564b5800010300", true, SniffVerdict::wait},
      {"564b580001050000", true, SniffVerdict::wait},
      {hello.substr(0, hello.size() - 2), true, SniffVerdict::wait},
      {hello, true, SniffVerdict::stream_socket},
      {"564b580001050000", false, SniffVerdict::session},
      {"564b580001030000", true, SniffVerdict::wait},
      {"564b58000103000000", true, SniffVerdict::wait},
      {"564b580001030000ffff" + std::string(200, 'a'), true, SniffVerdict::wait},
      {"564b5800010400000002aa", true, SniffVerdict::wait},
      {"564b5800010400000002aabb", true, SniffVerdict::session},
      {"564b58000103000000", true, SniffVerdict::wait},
      {"564b5800010300000000", true, SniffVerdict::session},
      {"564b580001010000", true, SniffVerdict::session},
      {"564b580001020000", true, SniffVerdict::session},
      {"564b580101030000", true, SniffVerdict::session},
      {"564b580001030100", true, SniffVerdict::session},
      {"474554202f204854", true, SniffVerdict::session},  // "GET / HT"
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sniff_verdict(velkrin::testing::unhex(c.hex), c.streams), c.v) << c.hex << " streams=" << c.streams;
  }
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

TEST(ListenerGone, OnlyErrorsOfTheSocketItselfEndTheLoop) {
  const std::pair<std::errc, bool> cases[] = {
      {std::errc::bad_file_descriptor, true},
      {std::errc::not_a_socket, true},
      {std::errc::invalid_argument, true},  // not listening (shut down)
      {std::errc::operation_not_supported, true},
      {std::errc::too_many_files_open, false},
      {std::errc::too_many_files_open_in_system, false},
      {std::errc::no_buffer_space, false},
      {std::errc::not_enough_memory, false},
      {std::errc::connection_aborted, false},
      {std::errc::resource_unavailable_try_again, false},
      {std::errc::interrupted, false},
  };
  for (const auto& [e, gone] : cases) EXPECT_EQ(listener_gone(std::make_error_code(e)), gone) << static_cast<int>(e);
}

// A listener that is closed can never accept: the loop ends on its own
// instead of waking every 100 ms until someone sets the stop flag.
TEST(AcceptLoop, EndsAtOnceOnAClosedListener) {
  auto bound = platform::TcpListener::bind("127.0.0.1", 0);
  ASSERT_TRUE(bound);
  bound->close();
  Context ctx;
  ctx.listener = std::move(*bound);
  auto stop = ctx.stop;
  ctx.accept_session = std::make_shared<const Seams::AcceptSession>(
      [](platform::TcpSocket, Config, Handlers) { return Outcome{}; });
  std::atomic<bool> ended{false};
  std::thread t([c = std::move(ctx), &ended]() mutable {
    accept_loop(std::move(c));
    ended = true;
  });
  const bool ended_alone = platform::testing::eventually([&] { return ended.load(); });
  stop->store(true);  // lets a loop that kept going end, so that the test does
  t.join();
  EXPECT_TRUE(ended_alone) << "the loop kept waiting on a closed listener";
}

double process_cpu_seconds() { return std::chrono::duration<double>(platform::testing::process_cpu_time()).count(); }

// With no descriptor left, accept fails at once, again and again; the loop
// must pause between tries instead of spinning, and accept again once
// descriptors are free.
TEST_F(ListenerTest, AcceptFailuresDoNotSpin) {
  sniff_timeout = kTimeout;
  start();
  {
    // One connection first, so that everything on the connection's road has
    // run once (the sanitizers' first checks need descriptors of their own).
    auto warm = dial();
    ASSERT_TRUE(warm.write_all(velkrin::testing::unhex("564b5800010300000000")));
    ASSERT_TRUE(next());
  }
  std::this_thread::sleep_for(20ms);  // the listener waits for connections again
  std::optional<platform::TcpSocket> silent;
  double used = 0;
  {
    // Leave one descriptor, for the client: the listener's accept of its
    // connection finds none and fails with EMFILE, again and again.
    auto cap = platform::testing::OpenHandleCap::create(1);
    if (!cap && cap.error() == std::errc::not_supported) GTEST_SKIP() << "no cap on open handles here";
    ASSERT_TRUE(cap) << cap.error().message();
    auto dialed = platform::TcpSocket::connect("127.0.0.1", port);  // waits in the backlog meanwhile
    std::this_thread::sleep_for(20ms);
    const double cpu0 = process_cpu_seconds();
    std::this_thread::sleep_for(250ms);  // within the sniffing time-out: no descriptor comes free
    used = process_cpu_seconds() - cpu0;
    ASSERT_TRUE(dialed);
    silent = std::move(*dialed);
  }
  EXPECT_LT(used, 0.05) << "the accept loop spun";

  // The silent one is taken now and closed after its time-out, unanswered.
  EXPECT_TRUE(closed_within(*silent, platform::testing::kEventBound));
  auto after = dial();
  ASSERT_TRUE(after.write_all(velkrin::testing::unhex("564b5800010400000000")));
  auto o = next();
  ASSERT_TRUE(o) << "accept works again";
  EXPECT_EQ(o->bytes, "564b580001040000");
}

}  // namespace
}  // namespace velkrin::host
