/*
 * Runs packets through MediaChannelSink and a real MediaChannels into recording channels, and
 * checks the bytes and the order in which they arrive. The payloads are mostly a single distinct
 * byte, so the last byte of a received frame tells which packet it came from. Recorded accepts
 * everything, while Slow refuses as busy once its room is used up. The last test stands apart: it
 * covers reading and writing the stream preferences text.
 */
#include "app/state/media_channel_sink.h"

#include <gtest/gtest.h>

#include "app/state/stream_prefs.h"

namespace velkrin::app {
namespace {

class Recorded final : public platform::Channel {
 public:
  platform::ShellResult<> send(std::span<const std::uint8_t> m) override {
    got.emplace_back(m.begin(), m.end());
    return {};
  }
  std::vector<Bytes> got;
};

// Kind 1 is mirror and 0 camera; the track defaults to 0, video, so only audio packets name it.
host::MediaPacket packet(std::string id, std::uint8_t kind, Bytes payload, std::uint64_t pts, bool key, bool config,
                         std::uint8_t track = 0) {
  return {std::move(id), std::make_shared<const Bytes>(std::move(payload)), pts, kind, key, config, track};
}

TEST(MediaFrame, HeaderThenThePayload) {
  const Bytes ten = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02};
  // kind 1 mirror, track 0, flags 3 (key and configuration), zero, pts little-endian.
  const Bytes want_head = {0x01, 0x00, 0x03, 0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  // Each byte of this pts differs, so a wrong byte order or a dropped byte would show in the
  // header.
  const auto frame = media_frame(packet("s", 1, ten, 0x0102030405060708, true, true));
  // 12 bytes of header and 10 of payload.
  ASSERT_EQ(frame.size(), 22u);
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 12), want_head);
  EXPECT_EQ(Bytes(frame.begin() + 12, frame.end()), ten);
  // A camera's audio frame: kind 0, track 1, key only.
  const auto audio = media_frame(packet("s", 0, {9}, 1, true, false, 1));
  EXPECT_EQ(Bytes(audio.begin(), audio.begin() + 4), (Bytes{0, 1, 1, 0}));
}

TEST(MediaChannelSink, EachSubscriptionGetsWhatItWants) {
  auto channels = std::make_shared<MediaChannels>();
  auto camera = std::make_shared<Recorded>();
  auto one = std::make_shared<Recorded>();
  auto old_one = std::make_shared<Recorded>();
  channels->subscribe({"main", "camera", camera});
  channels->subscribe({"mirror-x", "id-b", old_one});
  channels->subscribe({"mirror-x", "id-b", one});  // replaces the one before
  // The null event sink is allowed: events are then not passed on, and media still flows.
  MediaChannelSink sink(channels, nullptr);
  sink.media_packet(packet("id-a", 0, {1}, 0, false, false));
  sink.media_packet(packet("id-b", 1, {2}, 0, false, false));
  sink.media_packet(packet("id-c", 0, {3}, 0, false, false));
  // The camera subscription matches by kind and gets id-a and id-c; the mirror packet of id-b goes
  // to the other window by its id.
  ASSERT_EQ(camera->got.size(), 2u);
  EXPECT_EQ(camera->got[0].back(), 1);
  EXPECT_EQ(camera->got[1].back(), 3);
  ASSERT_EQ(one->got.size(), 1u);
  EXPECT_EQ(one->got[0].back(), 2);
  // Label and want were both equal, so the second subscribe took the first one's place instead of
  // adding to it.
  EXPECT_TRUE(old_one->got.empty());
  EXPECT_EQ(channels->subscriptions().size(), 2u);
}

// A page that reads nothing more once it has taken `room` frames.
class Slow final : public platform::Channel {
 public:
  explicit Slow(std::size_t room) : room(room) {}
  platform::ShellResult<> send(std::span<const std::uint8_t> m) override {
    // Busy rather than closed, so the subscription stays and the stream is only marked as behind.
    if (got.size() >= room) return std::unexpected(platform::ShellError{platform::ShellErrorKind::busy, "behind"});
    got.emplace_back(m.begin(), m.end());
    return {};
  }
  std::size_t room;
  std::vector<Bytes> got;
};

// Slow has room for one frame, so packet 1 arrives and packet 2 starts the wait for a key frame.
TEST(MediaChannelSink, APageThatFallsBehindAsksForAKeyFrameOnceAndKeepsItsSubscription) {
  auto channels = std::make_shared<MediaChannels>();
  auto slow = std::make_shared<Slow>(1);
  auto fine = std::make_shared<Recorded>();
  channels->subscribe({"mirror-a", "id-a", slow});
  channels->subscribe({"main", std::nullopt, fine});
  std::vector<std::string> asked;
  MediaChannelSink sink(channels, nullptr, [&](std::string_view id) { asked.emplace_back(id); });
  sink.media_packet(packet("id-a", 1, {1}, 0, true, false));
  sink.media_packet(packet("id-a", 1, {2}, 1, false, false));     // refused: behind from here
  sink.media_packet(packet("id-a", 1, {3}, 2, false, false));     // not even tried
  sink.media_packet(packet("id-a", 1, {4}, 3, false, false, 1));  // audio: refused on its own
  // Packet 2 alone asks: packet 3 is skipped before any send, and a refused audio frame never asks
  // for a key frame.
  EXPECT_EQ(asked, (std::vector<std::string>{"id-a"}));
  EXPECT_EQ(slow->got.size(), 1u);
  EXPECT_EQ(fine->got.size(), 4u);  // the other page misses nothing
  slow->room = 10;
  // There is room again, but this is no key frame, so it is still withheld.
  sink.media_packet(packet("id-a", 1, {5}, 4, false, false));
  // The key frame gets through and ends the wait, which lets the ordinary packet 7 follow.
  sink.media_packet(packet("id-a", 1, {6}, 5, true, false));
  sink.media_packet(packet("id-a", 1, {7}, 6, false, false));
  // Packets 1, 6 and 7.
  ASSERT_EQ(slow->got.size(), 3u);
  EXPECT_EQ(slow->got[1].back(), 6);
  EXPECT_EQ(slow->got[2].back(), 7);
  EXPECT_EQ(channels->subscriptions().size(), 2u);
}

TEST(MediaChannelSink, APageThatComesLaterGetsTheLastConfigurationOfTheStreamsItWantsFirst) {
  auto channels = std::make_shared<MediaChannels>();
  MediaChannelSink sink(channels, nullptr);
  sink.media_packet(packet("id-a", 1, {1}, 0, false, true));
  sink.media_packet(packet("id-a", 1, {2}, 0, false, true));     // replaces the one before
  sink.media_packet(packet("id-a", 1, {3}, 0, false, true, 1));  // audio: not kept
  sink.media_packet(packet("id-b", 0, {4}, 0, false, true));
  // An ordinary key frame is not kept for later pages, so it must not turn up in what they
  // receive.
  sink.media_packet(packet("id-a", 1, {5}, 1, true, false));

  auto late = std::make_shared<Recorded>();
  channels->subscribe({"mirror-a", "id-a", late});
  auto every = std::make_shared<Recorded>();
  channels->subscribe({"main", std::nullopt, every});
  // Sent by subscribe itself, with no further packet needed: the newer of id-a's two video
  // configurations.
  ASSERT_EQ(late->got.size(), 1u);
  EXPECT_EQ(late->got[0], media_frame(packet("id-a", 1, {2}, 0, false, true)));
  // Wanting every stream brings the kept configurations of both id-a and id-b.
  EXPECT_EQ(every->got.size(), 2u);

  sink.stream_event(host::events::StreamEnded{"id-a", "mirror", "ended"});
  auto after_end = std::make_shared<Recorded>();
  // Matches id-a's kind, but that stream has ended; id-b still has a configuration, yet it is a
  // camera.
  channels->subscribe({"mirror-b", "mirror", after_end});
  EXPECT_TRUE(after_end->got.empty());
}

// An unknown key is ignored and a missing one keeps its default, while a repeated key, a wrong
// type, text after the object, a top-level array or a cut-off value rejects the whole text.
TEST(StreamPrefsFile, ReadStrictlyWithDefaultsForWhatIsMissing) {
  StreamPrefs camera_off;
  camera_off.camera = false;
  StreamPrefs pinned;
  pinned.mirror_on_top = true;
  pinned.audio_output = "Speakers";
  const std::pair<std::string, std::optional<StreamPrefs>> cases[] = {
      {"{}", StreamPrefs{}},
      {R"( {"camera": false, "colour": [1, 2]} )", camera_off},
      {R"({"mirror_on_top": true, "audio_output": "Speakers"})", pinned},
      {R"({"camera": false, "camera": true})", std::nullopt},  // a key twice
      {R"({"camera": "no"})", std::nullopt},
      {R"({"audio_output": 3})", std::nullopt},
      {R"({} {})", std::nullopt},
      {R"([false])", std::nullopt},
      {R"({"camera": tru)", std::nullopt},
  };
  // The text is printed on failure to tell which case broke.
  for (const auto& [text, want] : cases) EXPECT_EQ(load_stream_prefs(text), want) << text;
  // What is saved reads back the same.
  EXPECT_EQ(load_stream_prefs(stream_prefs_text(pinned)), pinned);
  // Pins the exact layout and key order, with all keys written even at their defaults.
  EXPECT_EQ(stream_prefs_text(StreamPrefs{}),
            "{\n  \"camera\": true,\n  \"mirror\": true,\n  \"virtual_camera\": true,\n  \"audio_output\": \"\",\n"
            "  \"play_audio\": false,\n  \"mirror_on_top\": false\n}");
}

}  // namespace
}  // namespace velkrin::app
