/*
 * Tests the stream hub and the media pump together over a connected socket pair in one process. A
 * test gets a grant through answer_open, then a Wire runs the pump on its own thread, and the
 * "started" event tells that the stream is in the hub's table. Records go in at the phone's end;
 * results come back as feedback records, events collected in Seen, calls on a fake camera or
 * recorded files. Stream time comes from FakeClock, so lateness does not depend on the machine's
 * speed. A Wire must be destroyed before the Seen and clock its hub refers to, since its
 * destructor joins the pump.
 */
#include "host/stream/stream_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <thread>

#include "core/crypto/random.h"
#include "core/wire/byte_stream.h"
#include "core/wire/control_messages.h"
#include "host/stream/media_pump.h"
#include "core/stream/sps_builder_test_util.h"
#include "core/testing/test_util.h"
#include "platform/path_text.h"
#include "platform/testing/fault_file_system.h"
#include "platform/testing/socket_pair.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/eventually.h"

namespace velkrin::host {
namespace {

using stream::Codec;
using stream::StreamKind;
using stream::StreamRefusalCode;
using namespace std::chrono_literals;

// Time stands still until a test moves it. The fields are atomic because the pump thread reads the
// time while the test thread sets it.
class FakeClock final : public identity::MonotonicClock {
 public:
  // Counts the read as well as answering it: the count lets a test see how far the pump has got in
  // its work on a record.
  identity::MonotonicInstant now() const override {
    ++reads_;
    return base_ + std::chrono::microseconds(us_.load());
  }
  // How often the time was read so far.
  int reads() const { return reads_.load(); }
  // Counts from base_, not from the present time: set(100 ms) followed by set(351 ms) gives base_
  // + 351 ms, where advance would give base_ + 451 ms.
  void set(std::chrono::microseconds t) { us_ = t.count(); }
  void advance(std::chrono::microseconds d) { us_ += d.count(); }

 private:
  identity::MonotonicInstant base_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> us_{0};
  mutable std::atomic<int> reads_{0};
};

// The stream events raised, in order.
class Seen {
 public:
  // The returned function keeps a bare pointer to this object, so a Seen must outlive the hub and
  // the pumps that raise events. It runs on whichever thread raises the event, hence the lock;
  // events other than stream events are ignored.
  HostEventSink sink() {
    return std::make_shared<const std::function<void(HostEvent)>>([this](HostEvent e) {
      if (auto* s = std::get_if<events::Stream>(&e)) {
        std::lock_guard lock(mu_);
        events_.push_back(s->stream);
        cv_.notify_all();
      }
    });
  }
  // The first event of that state not taken yet; fails the test after 10 s.
  events::StreamEvent take(std::string_view state) {
    std::unique_lock lock(mu_);
    events::StreamEvent out;
    // The predicate does the search and the removal itself, under the lock, and runs once before
    // waiting, so an event raised before the call is found too.
    const bool found = cv_.wait_for(lock, 10s, [&] {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (events::stream_state(*it) == state) {
          out = *it;
          events_.erase(it);
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(found) << "no " << state << " event";
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<events::StreamEvent> events_;
};

stream::StreamOpen open_of(StreamKind kind, std::vector<Codec> video = {Codec::h264}, std::uint64_t req = 1) {
  stream::StreamOpen o;
  o.req_id = req;
  o.kind = kind;
  o.video.codecs = std::move(video);
  return o;
}

// Reads the hub's answer the way a phone would, from its encoded frame. A stream message that is
// neither a grant nor a refusal makes std::get throw, which fails the test.
std::variant<stream::StreamGrant, StreamRefusalCode> decoded(const wire::Frame& f) {
  auto msg = stream::decode_stream_msg(f);
  EXPECT_TRUE(msg && *msg);
  if (auto* g = std::get_if<stream::StreamGrant>(&**msg)) return *g;
  return std::get<stream::StreamRefusal>(**msg).code;
}

stream::StreamGrant grant_of(StreamHub& hub, std::string_view peer, StreamKind kind) {
  auto r = decoded(hub.answer_open(peer, open_of(kind)));
  EXPECT_TRUE(std::holds_alternative<stream::StreamGrant>(r));
  return std::get<stream::StreamGrant>(r);
}

// The hub is declared last because its constructor arguments refer to the members above it, and so
// that it is destroyed first. The trust check looks into the set at each call, so erasing a name
// there acts as a revocation from the next open on.
struct HubFixture : ::testing::Test {
  FakeClock clock;
  Seen seen;
  std::set<std::string, std::less<>> trusted{"A", "B"};
  std::shared_ptr<StreamHub> hub = std::make_shared<StreamHub>(
      4242, seen.sink(), [this](std::string_view p) { return trusted.contains(p); }, &clock);
};

// A stream socket whose two ends are in this process: the phone's record
// halves, and the pump's connection on its own thread.
struct Wire {
  platform::TcpSocket phone_socket;
  std::unique_ptr<wire::RecordWriter> to_pc;
  std::unique_ptr<wire::RecordReader> from_pc;
  std::thread pump;

  // Side a of the pair is the phone and side b the pump. Each reader and writer owns a duplicate
  // handle of its side's socket, while the original handle is kept for shutting the connection
  // down.
  Wire(const std::shared_ptr<StreamHub>& hub, const stream::StreamId& id) {
    auto pair = platform::testing::connected_pair();
    EXPECT_TRUE(pair);
    // One key for each direction: c2s is shared by the phone's writer and the pump's reader, s2c
    // by the pump's writer and the phone's reader. Swapping them on one side would leave the
    // records unreadable.
    Bytes c2s = crypto::random_bytes(32), s2c = crypto::random_bytes(32);
    (void)pair->a.set_recv_timeout(10s);
    to_pc = std::make_unique<wire::RecordWriter>(std::make_unique<wire::SocketStream>(*pair->a.dup()), c2s);
    from_pc = std::make_unique<wire::RecordReader>(std::make_unique<wire::SocketStream>(*pair->a.dup()), s2c);
    phone_socket = std::move(pair->a);
    stream::StreamConnection conn;
    conn.stream_id = id;
    conn.reader = std::make_unique<wire::RecordReader>(std::make_unique<wire::SocketStream>(*pair->b.dup()), c2s);
    conn.writer = std::make_unique<wire::RecordWriter>(std::make_unique<wire::SocketStream>(*pair->b.dup()), s2c);
    conn.socket = std::move(pair->b);
    // The thread holds its own shared pointer to the hub, so the hub stays alive until the pump
    // returns. The lambda is mutable because the connection is moved on into run_stream.
    pump = std::thread([hub, c = std::move(conn)]() mutable { run_stream(hub, std::move(c)); });
  }
  // The shutdown comes first: it ends the pump's blocking read, without which the join could wait
  // forever. Shutting one handle acts on the connection, so the duplicates are cut off as well.
  ~Wire() {
    phone_socket.shutdown_both();
    if (pump.joinable()) pump.join();
  }
  void send(const wire::Frame& f) { ASSERT_TRUE(wire::send_frame(*to_pc, f)); }
  // Key and other frames carry the same bytes; the flag alone tells the pump which kind it has.
  void frame(bool key, std::uint64_t pts) {
    stream::MediaFrameRecord f;
    f.track = stream::kTrackVideo;
    f.flags = key ? stream::kFrameKey : std::uint8_t{0};
    f.pts_us = pts;
    f.data = {0, 0, 1, 0x65, 0x88};
    send(stream::encode_media_frame(f));
  }
  // The feedback the PC sent for the records so far, read up to the Pong of
  // a Ping sent now (which follows them); nullopt when none was due.
  std::optional<stream::MediaStatsRecord> feedback_or_pong() {
    // The pump handles records in the order sent, so its Pong also proves that the records before
    // the Ping have been dealt with. Tests call this as a barrier even where they discard the
    // feedback.
    send(wire::Frame{{0xA1, 0x61, 0x6E, 0x05}, 0x01, 0x01});
    std::optional<stream::MediaStatsRecord> seen;
    for (;;) {
      auto f = wire::read_frame(*from_pc);
      if (!f) {
        ADD_FAILURE() << f.error().display();
        return seen;
      }
      auto rec = stream::decode_media_record(*f);
      // Frames that do not decode as media records are passed over, not counted as failures.
      if (!rec) continue;
      if (auto* s = std::get_if<stream::MediaStatsRecord>(&*rec)) {
        EXPECT_FALSE(seen.has_value()) << "two feedback records";
        seen = *s;
      }
      if (std::holds_alternative<wire::Pong>(*rec)) return seen;
    }
  }
};

TEST_F(HubFixture, RefusalsComeInTheirOrder) {
  // Phone B's camera is live, so a camera request of phone A is busy.
  auto b = grant_of(*hub, "B", StreamKind::camera);
  Wire live(hub, b.stream_id);
  seen.take("started");
  struct Case {
    std::string peer;
    bool camera_switch;
    std::vector<Codec> codecs;
    std::optional<StreamRefusalCode> code;  // none: granted
  };
  // Each case takes away the reason that refused the one before. The stranger has all four against
  // it and hears denied; A with the switch off hears off; A with it on hears busy because of B's
  // camera. B's own live camera does not make B busy, so its request gets as far as the codec
  // check.
  const Case cases[] = {
      {"stranger", false, {Codec::opus}, StreamRefusalCode::denied},
      {"A", false, {Codec::opus}, StreamRefusalCode::off},
      {"A", true, {Codec::opus}, StreamRefusalCode::busy},
      {"B", true, {Codec::opus, Codec::other}, StreamRefusalCode::unsupported},
      {"B", true, {Codec::hevc}, StreamRefusalCode::unsupported},  // not in the policy
  };
  for (const auto& c : cases) {
    hub->set_kind_switches(c.camera_switch, true);
    auto r = decoded(hub->answer_open(c.peer, open_of(StreamKind::camera, c.codecs)));
    ASSERT_TRUE(std::holds_alternative<StreamRefusalCode>(r)) << c.peer;
    EXPECT_EQ(std::get<StreamRefusalCode>(r), *c.code) << c.peer;
  }
  // Revoked: the phone no longer counts as trusted, whatever its switches.
  trusted.erase("A");
  // With both switches on, an H.264 request and no live mirror, the missing trust is the one
  // reason left to refuse.
  hub->set_kind_switches(true, true);
  EXPECT_EQ(std::get<StreamRefusalCode>(decoded(hub->answer_open("A", open_of(StreamKind::mirror)))),
            StreamRefusalCode::denied);
}

TEST_F(HubFixture, GrantsLastTheirTimeToLive) {
  const auto cam = grant_of(*hub, "A", StreamKind::camera);
  const auto mir = grant_of(*hub, "A", StreamKind::mirror);
  EXPECT_EQ(cam.ttl_s, 600u);
  EXPECT_EQ(mir.ttl_s, 43'200u);
  EXPECT_EQ(cam.port, 4242);
  // Trusts everybody, so a failed lookup below can come only from the grant's age or its absence.
  const auto check = [](std::string_view) { return true; };
  const auto t0 = clock.now();
  // The lookup takes the time as an argument, so the clock itself need not move and t0 is also the
  // time of the grant. The lifetime excludes its last instant: a camera grant is found at 599 s
  // and gone at exactly 600 s.
  EXPECT_TRUE(hub->registry().live_grant(cam.stream_id, t0 + 599s, check));
  EXPECT_FALSE(hub->registry().live_grant(cam.stream_id, t0 + 600s, check));
  EXPECT_TRUE(hub->registry().live_grant(mir.stream_id, t0 + 43'199s, check));
  EXPECT_FALSE(hub->registry().live_grant(mir.stream_id, t0 + 43'200s, check));
}

TEST_F(HubFixture, ANewGrantReplacesTheLiveStreamOfTheSameKindAndShutsItsSocket) {
  const auto first = grant_of(*hub, "A", StreamKind::mirror);
  Wire live(hub, first.stream_id);
  seen.take("started");
  const auto other = grant_of(*hub, "A", StreamKind::camera);  // another kind stays
  const auto second = grant_of(*hub, "A", StreamKind::mirror);
  const auto check = [](std::string_view) { return true; };
  // Replacement goes by phone and kind: the first mirror grant is gone, while the camera grant
  // made in between and the new mirror grant both hold. The live list is empty because neither of
  // those two has been connected.
  EXPECT_FALSE(hub->registry().live_grant(first.stream_id, clock.now(), check));
  EXPECT_TRUE(hub->registry().live_grant(other.stream_id, clock.now(), check));
  EXPECT_TRUE(hub->registry().live_grant(second.stream_id, clock.now(), check));
  EXPECT_TRUE(hub->live_streams().empty());
  // Its socket was shut: the phone's side reads the end.
  auto f = wire::read_frame(*live.from_pc);
  while (f) f = wire::read_frame(*live.from_pc);
}

TEST_F(HubFixture, APhoneEndsOnlyItsOwnStreams) {
  const auto a = grant_of(*hub, "A", StreamKind::mirror);
  Wire live(hub, a.stream_id);
  seen.take("started");
  // A phone that knows another's stream id still cannot end that stream: B's close leaves it
  // listed. The owner's close, sent without a reason, is reported as "phone_closed".
  hub->grant_stream(nullptr, "B", stream::StreamClose{a.stream_id, std::string("mine now")});
  EXPECT_EQ(hub->live_streams().size(), 1u);
  hub->grant_stream(nullptr, "A", stream::StreamClose{a.stream_id, std::nullopt});
  const auto ended = std::get<events::StreamEnded>(seen.take("ended"));
  EXPECT_EQ(ended.reason, "phone_closed");
  EXPECT_TRUE(hub->live_streams().empty());
}

TEST_F(HubFixture, LateFramesAreDroppedUntilAKeyFrameAndAskForOneEveryHalfSecond) {
  const auto g = grant_of(*hub, "A", StreamKind::mirror);
  Wire w(hub, g.stream_id);
  seen.take("started");
  struct Step {
    std::int64_t at_ms;  // arrival on the pump's clock
    bool key;
    std::uint64_t pts_us;
    // The feedback due after it: none, or {rx_pts_us, dropped, keyframe}.
    std::optional<std::tuple<std::uint64_t, std::uint32_t, bool>> feedback;
  };
  // Lateness is measured against the first frame, which arrived at 0 ms with pts 0: the frame with
  // pts 100'001 us at 351 ms is about 251 ms behind, while pts 400'000 at 400 ms is on time.
  // rx_pts_us is the newest frame handed on, so it stays at 100'000 while frames are dropped. The
  // dropped count starts again after each feedback: 1 at 351 ms, then 2 at 860 ms for the frames
  // of 400 and 860.
  const Step steps[] = {
      {0, true, 0, {{0, 0, true}}},  // the stream's start asks for a key frame
      {100, false, 100'000, {}},
      {351, false, 100'001, {{100'000, 1, true}}},  // 251 ms late: dropped, asks
      {400, false, 400'000, {}},                    // on time, but waiting: dropped; asked 49 ms ago
      {860, false, 860'000, {{100'000, 2, true}}},  // still waiting; 509 ms since the ask: asks again
      {900, true, 900'000, {}},                     // a key frame is always handed on
      {950, false, 950'000, {}},
      {1400, false, 1'400'000, {{1'400'000, 0, false}}},  // the half-second window is over
  };
  // Each step is a frame and a Ping: the pump reads the time once for the
  // frame's arrival and once after each record. The Pong comes before the
  // Ping's own after-record step, so the time moves on only once that has
  // read it too.
  const int base = clock.reads();
  int step = 0;
  for (const auto& s : steps) {
    clock.set(std::chrono::milliseconds(s.at_ms));
    w.frame(s.key, s.pts_us);
    auto fb = w.feedback_or_pong();
    ++step;
    // The limit uses the real clock, as the fake one does not move while this waits.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (clock.reads() < base + 3 * step && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_EQ(clock.reads(), base + 3 * step) << "at " << s.at_ms;
    ASSERT_EQ(fb.has_value(), s.feedback.has_value()) << "at " << s.at_ms;
    if (!fb) continue;
    const auto [rx, dropped, keyframe] = *s.feedback;
    EXPECT_EQ(fb->rx_pts_us, rx) << "at " << s.at_ms;
    EXPECT_EQ(fb->dropped, dropped) << "at " << s.at_ms;
    EXPECT_EQ(fb->keyframe, keyframe) << "at " << s.at_ms;
    EXPECT_FALSE(fb->viewers.has_value());
  }
}

TEST(StreamHubRecording, ASlowDiskHoldsUpOnlyItsOwnStream) {
  platform::testing::TempDir dir;
  platform::testing::FaultFileSystem fs;
  FakeClock clock;
  Seen seen;
  auto hub = std::make_shared<StreamHub>(
      1, seen.sink(), [](std::string_view) { return true; }, &clock, &fs);
  const auto a = grant_of(*hub, "A", StreamKind::mirror);
  const auto b = grant_of(*hub, "B", StreamKind::mirror);
  Wire wa(hub, a.stream_id);
  Wire wb(hub, b.stream_id);
  seen.take("started");
  seen.take("started");
  // Two parameter sets, each behind a four-byte start code. Recording needs them, as the file's
  // description of the video is made from them.
  Bytes config = {0, 0, 0, 1};
  const Bytes sps = stream::testing::h264_sps({});
  config.insert(config.end(), sps.begin(), sps.end());
  config.insert(config.end(), {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80});
  stream::MediaConfigRecord c;
  c.codec = Codec::h264;
  c.config = config;
  wa.send(stream::encode_media_config(c));
  (void)wa.feedback_or_pong();
  // The Pong above shows that the pump has taken in the configuration; asking earlier could be
  // answered with "no video yet".
  const auto path = dir.path() / "a.mp4";
  ASSERT_EQ(hub->record_stream(stream_id_text(a.stream_id), path), path);

  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> once{false};
  // Set after record_stream has made the file, so the write that blocks is one caused by the
  // frame. The once flag lets later writes through, and a promise can be fulfilled only once
  // anyway. The empty error code lets the write itself succeed.
  fs.set_fault([&](platform::testing::FileStep step, const std::filesystem::path& p) {
    if (step == platform::testing::FileStep::write && p == path && !once.exchange(true)) {
      entered.set_value();
      released.wait();
    }
    return std::error_code();
  });
  wa.frame(true, 0);  // stream A's pump now waits in its recording write
  entered.get_future().wait();
  // Stream B goes through its pump and then through two calls that need the hub lock, so this
  // finishes in time only if A's blocked write holds neither.
  auto other = std::async(std::launch::async, [&] {
    wb.frame(true, 0);
    (void)wb.feedback_or_pong();
    hub->request_keyframe(stream_id_text(b.stream_id));
    return hub->live_streams().size();
  });
  const bool flowed = other.wait_for(platform::testing::kEventBound) == std::future_status::ready;
  // Released before the check: if it failed first, the destructor of other would wait for a task
  // that may itself be waiting for A, and the test would hang instead of failing.
  release.set_value();
  ASSERT_TRUE(flowed) << "stream B waited for stream A's disk";
  EXPECT_EQ(other.get(), 2u);
  (void)wa.feedback_or_pong();
  // The Pong just read shows that A's pump is past its frame, so the recording holds exactly one
  // frame when it is stopped.
  ASSERT_TRUE(hub->stop_recording(stream_id_text(a.stream_id)));
  const auto rec = std::get<events::StreamRecording>(seen.take("recording"));
  EXPECT_EQ(rec.frames, 1u);
  EXPECT_EQ(rec.error, std::nullopt);
}

// What the virtual camera was handed.
class FakeCamera final : public VcamSink {
 public:
  void camera_config(ByteView, std::uint32_t w, std::uint32_t h, std::uint16_t rotation, bool) override {
    log.push_back("config " + std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(rotation));
  }
  void camera_frame(ByteView, bool key, std::uint64_t pts) override {
    log.push_back("frame " + std::to_string(pts) + (key ? " key" : ""));
  }
  void set_paused(bool p) override { log.push_back(p ? "paused" : "resumed"); }
  // The exchange hands out one request and clears it in the same step, as the interface's "true
  // once" asks.
  bool take_keyframe_request() override { return wants_key.exchange(false); }
  std::uint32_t viewer_count() override { return 2; }
  void camera_stream_ended() override { log.push_back("ended"); }
  std::vector<std::string> log;  // read once the pump has ended
  std::atomic<bool> wants_key{false};
};

TEST_F(HubFixture, OnlyCameraVideoReachesTheVirtualCamera) {
  auto camera = std::make_shared<FakeCamera>();
  hub->set_vcam_sink(camera);
  // The same records are sent for both kinds. The mirror must leave the log empty, and the
  // camera's log must show neither the audio configuration nor a loss of the frames sent after the
  // pause.
  for (auto kind : {StreamKind::mirror, StreamKind::camera}) {
    camera->log.clear();
    const auto g = grant_of(*hub, "A", kind);
    {
      Wire w(hub, g.stream_id);
      seen.take("started");
      stream::MediaConfigRecord c;
      c.config = {0, 0, 1, 0x67};
      c.width = 640;
      c.height = 480;
      c.rotation = 270;
      w.send(stream::encode_media_config(c));
      // The first feedback is due because a new stream wants a key frame. The viewer count comes
      // with it for a camera only.
      auto first = w.feedback_or_pong();
      ASSERT_TRUE(first);
      EXPECT_EQ(first->viewers, kind == StreamKind::camera ? std::optional<std::uint32_t>(2) : std::nullopt);
      stream::MediaConfigRecord audio;
      audio.track = stream::kTrackAudio;
      audio.codec = Codec::aac;
      audio.config = {0x12, 0x10};
      w.send(stream::encode_media_config(audio));
      w.send(stream::encode_media_control({stream::MediaOp::pause, {}}));
      w.frame(true, 7);
      // The camera's reader asking for a key frame shows in the next feedback.
      camera->wants_key = kind == StreamKind::camera;
      w.frame(false, 8);
      // The fake clock has not moved, so no feedback falls due by time; one arrives here only if
      // the camera's reader asked for a key frame. A mirror stream does not ask the camera, so it
      // gets none.
      auto fb = w.feedback_or_pong();
      EXPECT_EQ(fb.has_value() && fb->keyframe, kind == StreamKind::camera);
      w.send(stream::encode_media_control({stream::MediaOp::end, {}}));
      seen.take("ended");
    }
    // Compared after the inner block has ended: the Wire's destructor has joined the pump by then,
    // so the unlocked log can be read.
    const std::vector<std::string> want =
        kind == StreamKind::camera
            ? std::vector<std::string>{"config 640x480 270", "paused", "frame 7 key", "frame 8", "ended"}
            : std::vector<std::string>{};
    EXPECT_EQ(camera->log, want);
  }
}

// A mirror stream of phone A with an H.264 configuration, recording into dir.
struct RecordingRig {
  platform::testing::TempDir dir;
  platform::testing::FaultFileSystem fs;
  FakeClock clock;
  Seen seen;
  std::shared_ptr<StreamHub> hub =
      std::make_shared<StreamHub>(1, seen.sink(), [](std::string_view) { return true; }, &clock, &fs);
  stream::StreamGrant grant = grant_of(*hub, "A", StreamKind::mirror);
  std::unique_ptr<Wire> wire = std::make_unique<Wire>(hub, grant.stream_id);

  RecordingRig() {
    seen.take("started");
    Bytes config = {0, 0, 0, 1};
    const Bytes sps = stream::testing::h264_sps({});
    config.insert(config.end(), sps.begin(), sps.end());
    config.insert(config.end(), {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80});
    stream::MediaConfigRecord c;
    c.config = config;
    wire->send(stream::encode_media_config(c));
    (void)wire->feedback_or_pong();
  }
  std::string id() const { return stream_id_text(grant.stream_id); }
  // Returns once the key frame has passed through the pump, so whatever ends the recording next
  // finds one frame in it.
  std::filesystem::path start(const std::string& name) {
    auto made = hub->record_stream(id(), dir.path() / name);
    EXPECT_TRUE(made) << made.error();
    wire->frame(true, 0);
    (void)wire->feedback_or_pong();
    return made.value_or(std::filesystem::path());
  }
};

// The type of the last top-level box of a file.
std::string last_box(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  const Bytes b((std::istreambuf_iterator<char>(in)), {});
  std::size_t at = 0;
  std::string type;
  while (at + 8 <= b.size()) {
    std::uint64_t size = (std::uint64_t{b[at]} << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
    type.assign(b.begin() + static_cast<long>(at) + 4, b.begin() + static_cast<long>(at) + 8);
    // A 32-bit size of 1 means that the real size is the 64-bit big-endian number right after the
    // type.
    if (size == 1) {
      size = 0;
      for (int i = 0; i < 8; ++i) size = size << 8 | b[at + 8 + i];
    }
    // A box is never shorter than its own header; stopping here also keeps a size of 0 from
    // looping forever.
    if (size < 8) return "broken";
    at += size;
  }
  return at == b.size() ? type : "broken";
}

// ffprobe's count of the video samples in an MP4's index; nullopt when it
// cannot read the file as an MP4 (no movie box, say).
std::optional<std::uint64_t> probed_frames(const std::filesystem::path& p) {
  const auto out = platform::testing::run_capture(
      "ffprobe -v error -select_streams v:0 -show_entries stream=nb_frames -of csv=p=0 '" + platform::path_utf8(p) +
      "'");
  if (!out || out->empty()) return std::nullopt;
  // Reads the first line as decimal digits: "12" gives 1, then 1 * 10 + 2 = 12. Text such as "N/A"
  // gives nullopt.
  std::uint64_t n = 0;
  for (char c : *out) {
    if (c == '\n' || c == '\r') break;
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

TEST(StreamHubRecording, EveryWayARecordingEndsWritesItsMovieBox) {
  using End = std::function<void(RecordingRig&)>;
  const std::pair<std::string, End> ends[] = {
      {"a second recording", [](RecordingRig& r) { (void)r.hub->record_stream(r.id(), r.dir.path() / "second.mp4"); }},
      {"a replacing grant", [](RecordingRig& r) { (void)grant_of(*r.hub, "A", StreamKind::mirror); }},
      {"the phone's end", [](RecordingRig& r) { r.wire->send(stream::encode_media_control({stream::MediaOp::end, {}})); }},
      {"the user's stop", [](RecordingRig& r) { (void)r.hub->finish_recording_of(r.id()); }},
  };
  // Each case has a rig of its own, so a second recording or a replaced grant cannot affect the
  // next. The event is awaited before the file is looked at, since the phone's end is handled on
  // the pump's thread.
  for (const auto& [name, end] : ends) {
    RecordingRig rig;
    const auto path = rig.start("first.mp4");
    end(rig);
    const auto rec = std::get<events::StreamRecording>(rig.seen.take("recording"));
    EXPECT_EQ(rec.path, platform::path_utf8(path)) << name;
    EXPECT_EQ(rec.frames, 1u) << name;
    EXPECT_EQ(rec.error, std::nullopt) << name;
    EXPECT_EQ(last_box(path), "moov") << name;
    if (platform::testing::has_tool("ffprobe")) {
      EXPECT_EQ(probed_frames(path), 1u) << name;
    }
  }
}

// The stream ends while record_stream makes its file (after it found the
// stream, before the recorder is in place): the recording is refused, or
// it is finished and playable. Never a file without its index reported as
// a recording under way.
TEST(StreamHubRecording, ARecordingStartedAsItsStreamEndsIsFinishedOrRefused) {
  VELKRIN_SKIP_WITHOUT_TOOL("ffprobe");
  using End = std::function<void(RecordingRig&)>;
  const std::pair<std::string, End> ends[] = {
      {"the phone's end",
       [](RecordingRig& r) {
         r.wire->send(stream::encode_media_control({stream::MediaOp::end, {}}));
         (void)r.seen.take("ended");
       }},
      {"the user's stop", [](RecordingRig& r) { r.hub->stop_stream(r.id()); }},
      {"the phone's session", [](RecordingRig& r) { r.hub->end_peer_streams("A", "closed"); }},
      {"a replacing grant", [](RecordingRig& r) { (void)grant_of(*r.hub, "A", StreamKind::mirror); }},
      {"the host's reset", [](RecordingRig& r) { r.hub->reset(); }},
  };
  for (const auto& [name, end] : ends) {
    RecordingRig rig;
    const auto path = rig.dir.path() / "late.mp4";
    std::atomic<bool> once{false};
    // The first write to the file runs the ending from inside record_stream, which puts it exactly
    // in the gap being tested. The flag is raised before end runs, so writes caused by the ending
    // do not start it again. An ending that needs the hub lock would hang here if record_stream
    // held that lock while writing.
    rig.fs.set_fault([&](platform::testing::FileStep step, const std::filesystem::path& p) {
      if (step == platform::testing::FileStep::write && p == path && !once.exchange(true)) end(rig);
      return std::error_code();
    });
    const auto made = rig.hub->record_stream(rig.id(), path);
    rig.fs.set_fault(nullptr);
    // Without this a case whose ending never ran would pass for nothing.
    ASSERT_TRUE(once) << name;
    if (made) {
      EXPECT_TRUE(probed_frames(*made).has_value()) << name << ": reported recording, but ffprobe cannot read it";
    } else {
      EXPECT_EQ(made.error(), "not streaming") << name;
    }
  }
}

TEST(StreamHubRecording, AMovieBoxThatCannotBeWrittenIsTheEventsError) {
  RecordingRig rig;
  rig.start("full.mp4");
  // Set after start has returned, when the file's beginning and its frame are written, so the
  // write that fails belongs to the finishing. The caller and the event must then give the same
  // error text.
  rig.fs.fail_nth(platform::testing::FileStep::write, 1, std::make_error_code(std::errc::no_space_on_device));
  const auto done = rig.hub->finish_recording_of(rig.id());
  ASSERT_FALSE(done);
  const auto rec = std::get<events::StreamRecording>(rig.seen.take("recording"));
  EXPECT_EQ(rec.error, done.error());
  EXPECT_TRUE(rec.done);
}

// The id has to be 32 digits: 31 leave half a byte, and 34 are whole bytes but one too many.
// Capitals are accepted, yet printing gives small letters, so both valid spellings come back as
// good.
TEST(StreamIdText, ParsesExactlySixteenBytesOfHex) {
  const std::string good = "00112233445566778899aabbccddeeff";
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {good, true},
      {"00112233445566778899AABBCCDDEEFF", true},
      {good.substr(1), false},           // 31 digits
      {good + "0", false},               // 33
      {good + "00", false},              // 34: 17 bytes
      {"0g112233445566778899aabbccddeeff", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto id = parse_stream_id(c.text);
    EXPECT_EQ(id.has_value(), c.ok) << c.text;
    if (id) {
      EXPECT_EQ(stream_id_text(*id), good);
    }
  }
}

}  // namespace
}  // namespace velkrin::host
