#include "core/session/clip_pull.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <mutex>
#include <optional>
#include <vector>

#include "core/cbor/cbor.h"
#include "core/session/session_test_util.h"
#include "core/wire/control_messages.h"
#include "platform/testing/eventually.h"

namespace velkrin::session {
namespace {

namespace fam = velkrin::families;
using namespace std::chrono_literals;
using testkit::SessionRig;
using wire::Frame;

Frame clip_pull(std::uint64_t req_id) {
  cbor::Encoder e;
  e.map(1);
  e.text("req_id");
  e.uint(req_id);
  return fam::family_frame(fam::CLIP_PULL, e);
}

Bytes png(std::size_t n) {
  Bytes b(n, 0x42);
  const std::uint8_t sig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  std::copy(sig, sig + 8, b.begin());
  return b;
}

// A role-2 PC offering clipboard pulls to a trusted phone; the handler only
// records the pulls, the test answers them.
struct PullRig {
  SessionRig rig;
  std::mutex mu;
  std::vector<std::uint64_t> pulls;
  std::optional<std::filesystem::path> sent_path;
  std::optional<ClipFileMeta> sent_meta;
  bool file_existed_at_send = false;
  bool with_file_sender = true;
  // Runs inside the file sender, while the file is being "sent".
  std::function<void()> during_send;

  void start(std::uint32_t phone_caps = 0) {
    rig.phone_caps = phone_caps;
    rig.hooks.caps.caps_bit0 = true;
    testkit::trust(rig.config, testkit::trusted_phone(rig.phone_keys.public_key));
    rig.hooks.session_bound = [this](const crypto::X25519Public&, std::string_view, SessionMode,
                                     const std::shared_ptr<SessionHandle>& s, bool) {
      s->handlers.at<Family::Clip>().set([this](const SessionRef&, ClipPullRequest r) {
        std::lock_guard lock(mu);
        pulls.push_back(r.req_id);
      });
      if (!with_file_sender) s->clip_file_sender.clear();
      if (with_file_sender) {
        s->clip_file_sender.set([this](const SessionRef&, const std::filesystem::path& p, const ClipFileMeta& m)
                                    -> std::expected<void, wire::ProtocolError> {
          sent_path = p;
          sent_meta = m;
          file_existed_at_send = std::filesystem::file_size(p) == m.size;
          if (during_send) during_send();
          return {};
        });
      }
    };
    rig.start();
  }
  SessionRef session() { return rig.accepted->session; }
  std::vector<Frame> sync_point(std::uint64_t n) {
    rig.phone.send(wire::encode_ping(n));
    std::vector<Frame> out;
    for (;;) {
      auto f = rig.phone.read();
      if (!f) return out;
      if (*f == wire::encode_pong(n)) return out;
      out.push_back(std::move(*f));
    }
  }
};

TEST(ClipPull, OneInFlightAndFiveASecond) {
  PullRig p;
  p.start();
  // The sixth pull within a second is refused. On a busy machine the pulls
  // can take longer than a second, and then the limit has nothing to show: the
  // round is asked again once the second has passed. Every pull was admitted
  // between the first send and the last answer, so a round that took less
  // than a second between those two is judged.
  bool judged = false;
  for (std::uint64_t round = 0; round < 20 && !judged; ++round) {
    SCOPED_TRACE(round);
    const std::uint64_t b = 100 * round;
    {
      std::lock_guard lock(p.mu);
      p.pulls.clear();
    }
    const auto start = std::chrono::steady_clock::now();
    p.rig.phone.send(clip_pull(b + 1));
    p.rig.phone.send(clip_pull(b + 2));  // 1 is not answered yet
    auto replies = p.sync_point(b + 1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], fam::encode_clip_reply(b + 2, fam::ClipCode::Busy));
    EXPECT_FALSE(send_clip_content(p.session(), b + 2, fam::ClipCode::Locked));  // not in flight: nothing sent
    EXPECT_TRUE(send_clip_content(p.session(), b + 1, fam::ClipCode::Locked));
    for (std::uint64_t id = b + 3; id < b + 7; ++id) {  // 2..5 admitted in the second
      p.rig.phone.send(clip_pull(id));
      (void)p.sync_point(id);
      EXPECT_TRUE(send_clip_content(p.session(), id, fam::ClipCode::Empty));
    }
    p.rig.phone.send(clip_pull(b + 7));  // the sixth within a second
    replies = p.sync_point(b + 10);
    judged = std::chrono::steady_clock::now() - start < 1s;
    if (judged) {
      ASSERT_FALSE(replies.empty());
      EXPECT_EQ(replies.back(), fam::encode_clip_reply(b + 7, fam::ClipCode::Busy));
      std::lock_guard lock(p.mu);
      EXPECT_EQ(p.pulls, (std::vector<std::uint64_t>{b + 1, b + 3, b + 4, b + 5, b + 6}));
    } else {
      // The slow round's seventh may have been admitted: its answer is read here.
      if (send_clip_content(p.session(), b + 7, fam::ClipCode::Empty)) (void)p.sync_point(b + 11);
      std::this_thread::sleep_for(1050ms);  // the second has passed: nothing counts any more
    }
  }
  ASSERT_TRUE(judged) << "six pulls never came within a second";
}

TEST(ClipPull, AnswersInlineAndRefusals) {
  struct Case {
    const char* what;
    ClipContent content;
    std::optional<fam::ClipCode> refusal;
  };
  const Bytes eight = png(8);
  const Bytes short_png(eight.begin(), eight.begin() + 7);
  const std::vector<Case> cases = {
      {"empty", {"text/plain", {}, {}, fam::ClipKind::Image}, fam::ClipCode::Empty},
      {"mime text/", {"text/", Bytes{'a'}, {}, fam::ClipKind::Text}, std::nullopt},
      {"short mime", {"text", Bytes{'a'}, {}, fam::ClipKind::Text}, fam::ClipCode::UnsupportedKind},
      {"long mime", {"text/" + std::string(123, 'x'), Bytes{'a'}, {}, fam::ClipKind::Text},
       fam::ClipCode::UnsupportedKind},
      {"not utf-8", {"text/plain", Bytes{0xFF}, {}, fam::ClipKind::Text}, fam::ClipCode::UnsupportedKind},
      {"jpeg", {"image/jpeg", png(20), {}, fam::ClipKind::Image}, fam::ClipCode::UnsupportedKind},
      {"PNG case", {"image/PNG", png(20), {}, fam::ClipKind::Image}, fam::ClipCode::UnsupportedKind},
      {"short png", {"image/png", short_png, {}, fam::ClipKind::Image}, fam::ClipCode::UnsupportedKind},
      {"text too large", {"text/plain", Bytes(fam::kClipInlineMax + 1, 'a'), {}, fam::ClipKind::Text},
       fam::ClipCode::TooLarge},
      {"png too large", {"image/png", png(fam::kClipBlobMax + 1), {}, fam::ClipKind::Image}, fam::ClipCode::TooLarge},
  };
  PullRig p;
  p.start(fam::CAP_INLINE);
  std::uint64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::this_thread::sleep_for(210ms);  // stay below five a second
    p.rig.phone.send(clip_pull(++id));
    (void)p.sync_point(id);
    ASSERT_TRUE(send_clip_content(p.session(), id, c.content));
    auto f = p.rig.phone.read();
    ASSERT_TRUE(f);
    if (c.refusal) {
      EXPECT_EQ(*f, fam::encode_clip_reply(id, *c.refusal));
    } else {
      EXPECT_EQ(f->type, fam::CLIP_DATA);
    }
  }
}

TEST(ClipPull, HtmlGoesOnlyWithTextToPhonesThatTakeIt) {
  for (const std::uint32_t caps : {0u, fam::CAP_INLINE}) {
    PullRig p;
    p.start(caps);
    p.rig.phone.send(clip_pull(1));
    (void)p.sync_point(1);
    ASSERT_TRUE(send_clip_content(p.session(), 1, ClipContent{"text/plain", Bytes{'h', 'i'}, "<b>hi</b>", fam::ClipKind::Text}));
    auto f = p.rig.phone.read();
    ASSERT_TRUE(f);
    auto d = fam::decode_clip_msg(*f);
    ASSERT_TRUE(d.is_message());
    const auto& data = std::get<fam::ClipData>(d.message());
    EXPECT_EQ(data.html.has_value(), caps != 0);
    EXPECT_EQ(data.data, (Bytes{'h', 'i'}));
  }
}

TEST(ClipPull, ALargePngIsWrittenFirstThenOfferedAsAFileUnderItsBlobId) {
  PullRig p;
  p.start();
  p.rig.phone.send(clip_pull(9));
  (void)p.sync_point(1);
  const Bytes image = png(fam::kClipInlineMax + 1);
  ASSERT_TRUE(send_clip_content(p.session(), 9, ClipContent{"image/png", image, "<p>", fam::ClipKind::Image}));
  auto f = p.rig.phone.read();
  ASSERT_TRUE(f);
  auto d = fam::decode_clip_msg(*f);
  ASSERT_TRUE(d.is_message());
  const auto& data = std::get<fam::ClipData>(d.message());
  ASSERT_TRUE(data.blob_id);
  EXPECT_FALSE(data.data);
  EXPECT_FALSE(data.html);
  EXPECT_EQ(data.size, image.size());
  ASSERT_TRUE(p.sent_meta && p.sent_path);
  EXPECT_TRUE(p.file_existed_at_send);
  EXPECT_TRUE(std::equal(data.blob_id->begin(), data.blob_id->end(), p.sent_meta->file_id.begin()));
  EXPECT_EQ(p.sent_meta->name, fmt::format("clipboard-{}.png", data.ts_ms));
  EXPECT_EQ(p.sent_meta->mime, "image/png");
  EXPECT_FALSE(std::filesystem::exists(*p.sent_path));  // gone after the transfer
  // The pull is over: the next one is admitted.
  p.rig.phone.send(clip_pull(10));
  EXPECT_TRUE(p.sync_point(2).empty());
}

TEST(ClipPull, APullAdmittedDuringALongFileAnswerKeepsItsTurn) {
  PullRig p;
  p.during_send = [&] {
    // The transfer outlives the stale window; the phone pulls again and that
    // pull is admitted.
    {
      auto& st = p.session()->clip_pull_state;
      std::lock_guard lock(st.mutex);
      st.in_flight->since -= ClipPullState::kClipStale + 1s;
    }
    p.rig.phone.send(clip_pull(11));
    EXPECT_TRUE(platform::testing::eventually([&] {
      std::lock_guard lock(p.mu);
      return p.pulls.size() == 2;
    })) << "the second pull was not admitted";
  };
  p.start();
  p.rig.phone.send(clip_pull(9));
  (void)p.sync_point(1);
  ASSERT_TRUE(send_clip_content(p.session(), 9,
                                ClipContent{"image/png", png(fam::kClipInlineMax + 1), {}, fam::ClipKind::Image}));
  auto offer = p.rig.phone.read();
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->type, fam::CLIP_DATA);
  // The end of the first answer left the second one in flight: it is answered.
  ASSERT_TRUE(send_clip_content(p.session(), 11, ClipContent{"text/plain", Bytes{'o', 'k'}, {}, fam::ClipKind::Text}));
  auto answer = p.rig.phone.read();
  ASSERT_TRUE(answer);
  auto d = fam::decode_clip_msg(*answer);
  ASSERT_TRUE(d.is_message());
  EXPECT_EQ(std::get<fam::ClipData>(d.message()).req_id, 11u);
}

TEST(ClipPull, WithoutAFileSenderALargePngIsUnavailable) {
  PullRig p;
  p.with_file_sender = false;
  p.start();
  p.rig.phone.send(clip_pull(4));
  (void)p.sync_point(1);
  ASSERT_TRUE(send_clip_content(p.session(), 4, ClipContent{"image/png", png(fam::kClipInlineMax + 1), {}, fam::ClipKind::Image}));
  auto f = p.rig.phone.read();
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, fam::encode_clip_reply(4, fam::ClipCode::Unavailable));
}

TEST(ClipPull, UnavailableAndDeniedBeforeAdmission) {
  {
    PullRig p;
    p.start();
    p.session()->clip_unavailable = true;
    p.rig.phone.send(clip_pull(1));
    auto r = p.sync_point(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], fam::encode_clip_reply(1, fam::ClipCode::Unavailable));
  }
  {
    PullRig p;
    p.start();
    p.session()->clip_pull_allowed.set([](const ClipPullRequest&) { return false; });
    p.rig.phone.send(clip_pull(2));
    auto r = p.sync_point(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], fam::encode_clip_reply(2, fam::ClipCode::Denied));
  }
  EXPECT_EQ(fam::encode_clip_reply(7, fam::ClipCode::Busy),
            (Frame{Bytes{0xA2, 0x66, 'r', 'e', 'q', '_', 'i', 'd', 0x07, 0x64, 'c', 'o', 'd', 'e', 0x64, 'b', 'u', 's', 'y'},
                   fam::CLIP_ERROR, 0x01}));
}

}  // namespace
}  // namespace velkrin::session
