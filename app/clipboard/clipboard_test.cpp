#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "app/clipboard/clipboard_access.h"
#include "app/clipboard/clipboard_monitor.h"
#include "app/clipboard/clipboard_pull.h"
#include "app/clipboard/clipboard_send.h"
#include "app/clipboard/png_image.h"
#include "app/outbox/outbox.h"
#include "app/state/app_state.h"
#include "app/testing/fake_app.h"
#include "app/testing/test_host.h"
#include "host/service/host.h"
#include "companion/catalog/catalog.h"
#include "companion/html/cf_html.h"
#include "companion/sync/clip_history.h"
#include "platform/testing/eventually.h"
#include "platform/testing/memory_clipboard.h"
#include "platform/testing/process_probe.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::app {
namespace {

using platform::testing::MemoryClipboard;
using Block = std::vector<std::uint8_t>;

std::string text_of(const Block& b) { return std::string(b.begin(), b.end()); }

Block utf16(std::u16string_view s) {
  Block out;
  for (char16_t u : s) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

TEST(ClipboardWrite, TextWithHtmlInOneOpeningWithExactOffsets) {
  MemoryClipboard c;
  const auto html_id = c.register_format("HTML Format");
  ASSERT_TRUE(write_clipboard_html(c, "bold", std::string("<b>x</b>")));
  const auto formats = c.formats();
  ASSERT_EQ(formats.size(), 2u);
  EXPECT_EQ(formats.at(platform::kClipText), utf16(u"bold"));
  const Block& block = formats.at(html_id);
  ASSERT_EQ(block.size(), 186u);  // 105 + 16 + 20 + 8 + 18 + 18, and the zero byte
  EXPECT_EQ(block.back(), 0);
  const std::string doc = text_of(block);
  EXPECT_EQ(doc.substr(0, 105),
            "Version:0.9\r\nStartHTML:0000000105\r\nEndHTML:0000000185\r\n"
            "StartFragment:0000000141\r\nEndFragment:0000000149\r\n");
  EXPECT_EQ(doc.substr(141, 8), "<b>x</b>");
  EXPECT_EQ(c.open_attempts(), 1);

  // Markers already in the HTML come out once.
  ASSERT_TRUE(write_clipboard_html(c, "t", std::string("<!--StartFragment--><i>y</i><!--EndFragment-->")));
  const std::string again = text_of(c.formats().at(html_id));
  EXPECT_EQ(again.find("<!--StartFragment-->"), again.rfind("<!--StartFragment-->"));
  EXPECT_EQ(again.find("<!--EndFragment-->"), again.rfind("<!--EndFragment-->"));
}

TEST(ClipboardWrite, TextAloneAndItsUtf16Block) {
  MemoryClipboard c;
  for (const auto& html : {std::optional<std::string>(), std::optional<std::string>("")}) {
    // "a", "é", "😀" (two units): 4 units and the zero unit.
    ASSERT_TRUE(write_clipboard_html(c, "a\xC3\xA9\xF0\x9F\x98\x80", html));
    const auto formats = c.formats();
    ASSERT_EQ(formats.size(), 1u) << "no HTML Format";
    const Block& b = formats.at(platform::kClipText);
    EXPECT_EQ(b.size(), 10u);
    EXPECT_EQ(b, (Block{'a', 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}));
    EXPECT_EQ(platform::clipboard_text_of(b), "a\xC3\xA9\xF0\x9F\x98\x80");
  }
}

TEST(ClipboardWrite, FallbacksWhenTheHtmlWayFails) {
  // No "HTML Format" registration: the shell's writers give the text alone.
  MemoryClipboard c;
  c.fail_register(true);
  ASSERT_TRUE(write_clipboard_html(c, "plain", std::string("<p>x</p>")));
  EXPECT_EQ(c.formats(), (std::map<std::uint32_t, Block>{{platform::kClipText, utf16(u"plain")}}));

  // Held by another program: every way fails, after five openings each.
  MemoryClipboard busy;
  busy.hold();
  const auto before = std::chrono::steady_clock::now();
  const auto written = write_clipboard_html(busy, "t", std::string("<p>x</p>"));
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.error().empty());
  EXPECT_EQ(busy.open_attempts(), 15);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
}

// Runs ffmpeg on a PNG and gives the RGBA pixels it decodes.
std::optional<std::string> ffmpeg_rgba(const Block& png) {
  platform::testing::TempDir dir("velkrin_png");
  const auto path = dir.path() / "x.png";
  platform::testing::write_file(path, std::string(png.begin(), png.end()));
  return platform::testing::run_capture("ffmpeg -v error -i '" + path.string() + "' -f rawvideo -pix_fmt rgba -");
}

TEST(ClipboardSnapshot, EachKind) {
  MemoryClipboard c;
  const auto html_id = c.register_format("HTML Format");
  const auto cf_html = companion::cf_html_clipboard_data("<b>hi</b>");
  const auto kind = [&] { return take_clipboard_snapshot(c).index(); };

  c.copy_text("C:\\a.exe", "hi");
  EXPECT_EQ(std::get<snapshot::Text>(take_clipboard_snapshot(c)).text, "hi");
  c.copy("C:\\a.exe", {{platform::kClipText, utf16(u"hi")}, {html_id, Block(cf_html.begin(), cf_html.end())}});
  const auto th = std::get<snapshot::TextHtml>(take_clipboard_snapshot(c));
  EXPECT_EQ(th.text, "hi");
  EXPECT_EQ(th.html, "<b>hi</b>");
  c.copy("C:\\a.exe", {{platform::kClipFileList, Block{20, 0, 0, 0}}});
  EXPECT_EQ(kind(), ClipboardSnapshot(snapshot::Unsupported{}).index());
  c.copy("C:\\a.exe", {});
  EXPECT_EQ(kind(), ClipboardSnapshot(snapshot::Empty{}).index());

  c.copy_text("C:\\a.exe", "secret");
  c.set_locked(true);
  EXPECT_EQ(kind(), ClipboardSnapshot(snapshot::Locked{}).index());
  c.set_locked(false);
  c.hold();
  EXPECT_EQ(kind(), ClipboardSnapshot(snapshot::Unavailable{}).index());
  c.release_hold();
}

// A copy its program marked private (a password manager's secret) is never
// handed out, whatever it holds.
TEST(ClipboardSnapshot, APrivateCopyIsPrivateWhateverItHolds) {
  MemoryClipboard c;
  const auto text = utf16(u"hunter2");
  const auto dib = platform::rgba_to_dib(platform::ClipboardImage{1, 1, {1, 2, 3, 255}});
  const struct {
    const char* name;
    const char* mark;
    Block mark_block;
    std::uint32_t format;
    const Block* content;
  } cases[] = {
      {"text, exclude marker", "ExcludeClipboardContentFromMonitorProcessing", Block{0}, platform::kClipText, &text},
      {"text, no cloud", "CanUploadToCloudClipboard", Block{0, 0, 0, 0}, platform::kClipText, &text},
      {"text, password manager", "x-kde-passwordManagerHint", Block{'s', 'e', 'c', 'r', 'e', 't'},
       platform::kClipText, &text},
      {"image, no history", "CanIncludeInClipboardHistory", Block{0, 0, 0, 0}, platform::kClipDib, &dib},
  };
  for (const auto& k : cases) {
    c.copy("C:\\vault.exe", {{k.format, *k.content}, {c.register_format(k.mark), k.mark_block}});
    EXPECT_TRUE(std::holds_alternative<snapshot::Private>(take_clipboard_snapshot(c))) << k.name;
  }
}

TEST(ClipboardSnapshot, ABitmapComesOutAsAPngOfTheSamePixels) {
  MemoryClipboard c;
  platform::ClipboardImage image;
  image.width = 3;
  image.height = 2;
  image.rgba = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 255,  //
                10, 20, 30, 255, 40, 50, 60, 0, 200, 100, 50, 255};
  // A bottom-up 24-bit bitmap as many programs copy, and our 32-bit one.
  c.copy("C:\\paint.exe", {{platform::kClipDib, platform::rgba_to_dib(image)}});
  const auto shot = std::get<snapshot::Image>(take_clipboard_snapshot(c));
  ASSERT_GE(shot.png.size(), 8u);
  EXPECT_EQ(Block(shot.png.begin(), shot.png.begin() + 8), (Block{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
  if (!platform::testing::has_tool("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  const auto decoded = ffmpeg_rgba(shot.png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, std::string(image.rgba.begin(), image.rgba.end()));

  const Block bottom_up_24 = {40, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 24, 0,  // 2×2, 24 bits
                              0, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                              // bottom row first: blue, white; top row: red, green (BGR, rows padded to 8)
                              255, 0, 0, 255, 255, 255, 0, 0, 0, 0, 255, 0, 255, 0, 0, 0};
  c.copy("C:\\paint.exe", {{platform::kClipDib, bottom_up_24}});
  const auto shot24 = std::get<snapshot::Image>(take_clipboard_snapshot(c));
  const auto decoded24 = ffmpeg_rgba(shot24.png);
  ASSERT_TRUE(decoded24);
  const Block want = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
  EXPECT_EQ(*decoded24, std::string(want.begin(), want.end()));
}

TEST(PngImage, RefusesSizesThatDoNotMatch) {
  EXPECT_FALSE(encode_png_rgba(0, 1, {}));
  const Block four(4);
  EXPECT_FALSE(encode_png_rgba(2, 1, four));
  EXPECT_TRUE(encode_png_rgba(1, 1, four));
}

// The program's sends of the clipboard, in a fake application without a
// host: each item sent lands in the outbox queue.
class ClipboardSend : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = testing::start_fake_app(shell_);
    app_ = rt_->handle();
    ASSERT_TRUE(app_.manage(std::make_shared<ClipboardSlot>(ClipboardSlot{&clip_})));
    state_ = app_.state<AppState>();
  }

  // The items queued so far, once there are at least n (or the failure bound
  // has passed).
  std::vector<OutboxItem> queued(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + platform::testing::kEventBound;
    while (collected_.size() < n && std::chrono::steady_clock::now() < until) {
      for (auto& item : state_->outbox_queue.with([](OutboxQueue& q) { return q.take_all(); })) {
        collected_.push_back(std::move(item));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return collected_;
  }
  static OutboxItem clip(std::string text, std::optional<std::string> html = std::nullopt) {
    return OutboxClipboard{std::move(text), std::move(html)};
  }

  MemoryClipboard clip_;
  testing::FakeShell shell_;
  std::shared_ptr<testing::FakeRuntime> rt_;
  platform::AppHandle app_;
  std::shared_ptr<AppState> state_;
  std::vector<OutboxItem> collected_;
};

TEST_F(ClipboardSend, OnRequestTheTextGoesWithItsHtmlAndCountsAsSeen) {
  clip_.copy_text("C:\\a.exe", " ");  // one space is a text
  send_clipboard_to_phone(app_);
  const auto html = companion::cf_html_clipboard_data("<b>x</b>");
  clip_.copy("C:\\a.exe", {{platform::kClipText, utf16(u"x")},
                            {clip_.register_format("HTML Format"), Block(html.begin(), html.end())}});
  send_clipboard_to_phone(app_);
  auto items = queued(2);
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    return std::get<OutboxClipboard>(a).text < std::get<OutboxClipboard>(b).text;
  });
  EXPECT_EQ(items, (std::vector<OutboxItem>{clip(" "), clip("x", "<b>x</b>")}));
  // The watch takes it as seen; a second request sends it again.
  clipboard_watch_poll(app_, true);
  send_clipboard_to_phone(app_);
  EXPECT_EQ(queued(3).size(), 3u);
  for (const auto& t : rt_->toasts()) EXPECT_NE(t.title, companion::t("notify.clipEmpty"));
}

TEST_F(ClipboardSend, NoTextShowsTheEmptyToastAndSendsNothing) {
  platform::ClipboardImage image{1, 1, {1, 2, 3, 255}};
  clip_.copy("C:\\paint.exe", {{platform::kClipDib, platform::rgba_to_dib(image)}});
  send_clipboard_to_phone(app_);
  clip_.copy_text("C:\\a.exe", "");
  send_clipboard_to_phone(app_);
  const auto toasts = rt_->toasts();
  ASSERT_EQ(toasts.size(), 2u);
  EXPECT_EQ(toasts[1].title, companion::t("notify.clipEmpty"));
  EXPECT_EQ(toasts[0].title, companion::t("notify.clipEmpty"));
  EXPECT_EQ(toasts[0].body, "");
  EXPECT_TRUE(queued(0).empty());
}

TEST_F(ClipboardSend, TheWatchSendsEachNewTextOnlyWhileOn) {
  clip_.copy_text("C:\\a.exe", "there at start");
  clipboard_watch_start(app_);
  clipboard_watch_poll(app_, true);  // the start text is never sent
  clip_.copy_text("C:\\a.exe", "A");
  clipboard_watch_poll(app_, true);
  EXPECT_EQ(queued(1).size(), 1u);
  clipboard_watch_poll(app_, true);  // the same text: once
  clip_.copy_text("C:\\a.exe", "B");
  clipboard_watch_poll(app_, true);
  EXPECT_EQ(queued(2).size(), 2u);
  clip_.copy_text("C:\\a.exe", "A");  // only the last text is remembered
  clipboard_watch_poll(app_, true);
  EXPECT_EQ(queued(3).size(), 3u);
  clip_.copy_text("C:\\a.exe", "C");
  clipboard_watch_poll(app_, false);  // off: seen, not sent
  clipboard_watch_poll(app_, true);   // switched on: C is not sent
  // The program's own write (a phone's clipboard copied here) is not sent back.
  ASSERT_TRUE(rt_->invoke("main", "copy_text", R"({"text":"from the phone"})"));
  clipboard_watch_poll(app_, true);
  clip_.copy_text("C:\\a.exe", "D");
  clipboard_watch_poll(app_, true);
  EXPECT_EQ(queued(4), (std::vector<OutboxItem>{clip("A"), clip("B"), clip("A"), clip("D")}));
}

// A password copied from a password manager does not leave the PC by
// itself; the same text copied later without a mark goes as any new text.
TEST_F(ClipboardSend, TheWatchNeverSendsAPrivateCopy) {
  clipboard_watch_start(app_);
  const auto secret = [&](std::string_view mark, Block block) {
    clip_.copy("C:\\vault.exe", {{platform::kClipText, utf16(u"hunter2")}, {clip_.register_format(mark), block}});
  };
  secret("ExcludeClipboardContentFromMonitorProcessing", Block{0});
  clipboard_watch_poll(app_, true);
  secret("CanIncludeInClipboardHistory", Block{0, 0, 0, 0});
  clipboard_watch_poll(app_, true);
  secret("x-kde-passwordManagerHint", Block{'s', 'e', 'c', 'r', 'e', 't'});
  clipboard_watch_poll(app_, true);
  // A clipboard that cannot be opened to tell sends nothing either.
  clip_.copy_text("C:\\a.exe", "unknown");
  clip_.hold();
  clipboard_watch_poll(app_, true);
  clip_.release_hold();
  clip_.copy_text("C:\\notes.exe", "hunter2");
  clipboard_watch_poll(app_, true);
  EXPECT_EQ(queued(1), (std::vector<OutboxItem>{clip("hunter2")}));
}

// The watch's own loop sleeps on the clipboard until it changes: each copy
// is looked at once, one the clipboard's holder kept from it is looked at
// again, and a stop ends the loop even while nothing changes.
TEST_F(ClipboardSend, TheWatchLoopWaitsForEachChangeAndEndsOnItsStop) {
  using platform::testing::eventually;
  auto settings = state_->app_settings.get();
  settings.clipboard_watch = true;
  settings.clipboard_poll_ms = 0;  // the floor
  state_->app_settings.set(settings);
  clip_.copy_text("C:\\a.exe", "there at start");
  std::jthread loop([this](std::stop_token stop) { run_clipboard_watch(app_.weak(), stop); });
  const auto parked = [&] { return clip_.settled_waiters() == 1; };
  ASSERT_TRUE(eventually(parked)) << "waits on the clipboard";
  clip_.copy_text("C:\\a.exe", "A");
  EXPECT_EQ(queued(1), (std::vector<OutboxItem>{clip("A")}));
  ASSERT_TRUE(eventually(parked));
  const int opens = clip_.open_attempts();
  clip_.hold();
  clip_.copy_text("C:\\a.exe", "B");
  // Two looks meet the held clipboard: the copy is still to be looked at.
  ASSERT_TRUE(eventually([&] { return clip_.open_attempts() >= opens + 2 * kClipboardOpenAttempts; }));
  clip_.release_hold();
  EXPECT_EQ(queued(2), (std::vector<OutboxItem>{clip("A"), clip("B")}));
  ASSERT_TRUE(eventually(parked));
  loop.request_stop();
  loop.join();
  EXPECT_EQ(clip_.change_waiters(), 0);
  EXPECT_EQ(queued(2).size(), 2u);
}

TEST(ClipboardPullAnswer, EachSnapshotKind) {
  using families::ClipCode;
  const auto code = [](const ClipboardSnapshot& shot) {
    const auto outcome = clip_outcome_of(shot);
    return std::holds_alternative<ClipCode>(outcome) ? std::string(families::word_of(std::get<ClipCode>(outcome)))
                                                     : std::string("content");
  };
  Block png(kMaxPulledImage, 0);
  std::copy_n(Block{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}.begin(), 8, png.begin());
  const struct {
    const char* name;
    ClipboardSnapshot shot;
    std::string want;
  } cases[] = {
      {"text", snapshot::Text{"hello"}, "content"},
      {"empty text", snapshot::Text{""}, "empty"},
      {"png of the largest size", snapshot::Image{png}, "content"},
      {"seven bytes", snapshot::Image{Block(png.begin(), png.begin() + 7)}, "unsupported_kind"},
      {"not a png", snapshot::Image{Block(16, 1)}, "unsupported_kind"},
      {"no bytes", snapshot::Image{}, "empty"},
      {"empty", snapshot::Empty{}, "empty"},
      {"locked", snapshot::Locked{}, "locked"},
      {"busy clipboard", snapshot::Unavailable{}, "busy"},
      {"files only", snapshot::Unsupported{}, "unsupported_kind"},
      {"marked private", snapshot::Private{}, "denied"},
  };
  for (const auto& c : cases) EXPECT_EQ(code(c.shot), c.want) << c.name;
  png.push_back(0);
  EXPECT_EQ(code(snapshot::Image{png}), "too_large");

  const auto link = std::get<session::ClipContent>(clip_outcome_of(snapshot::Text{" https://example.com/a "}));
  EXPECT_EQ(link.kind, families::ClipKind::Url);
  EXPECT_EQ(link.mime, "text/uri-list");
  EXPECT_EQ(std::string(link.data.begin(), link.data.end()), "https://example.com/a");
  const auto rich = std::get<session::ClipContent>(clip_outcome_of(snapshot::TextHtml{"x", "<b onclick=\"y()\">x</b>"}));
  EXPECT_EQ(rich.kind, families::ClipKind::Text);
  ASSERT_TRUE(rich.html);
  EXPECT_EQ(rich.html->find("onclick"), std::string::npos) << "sanitised";
}

// Pulls through the provider the program hands the host, in a fake
// application whose main thread is this test's thread.
class ClipboardPull : public ClipboardSend {
 protected:
  void SetUp() override {
    ClipboardSend::SetUp();
    host_ = testing::make_test_host(dir_.path() / "data");
    ASSERT_TRUE(host_);
    testing::add_paired(*host_, "PHONE", "Anna's phone");
    state_->host_slot.set(host_);
    provider_ = make_clipboard_pull_provider(app_);
    clip_.copy_text("C:\\a.exe", "pulled");
  }
  void allow(const std::string& id, std::optional<bool> allowed) {
    state_->device_settings.with([&](companion::DeviceSettings& s) { s.devices[id].clipboard_read = allowed; });
  }
  // A pull on another thread while this one serves the main thread's queue
  // (or does not, when serve is false).
  std::future<session::ClipOutcome> pull(const std::string& id) {
    return std::async(std::launch::async, [this, id] { return provider_->provide_clipboard(id); });
  }
  session::ClipOutcome served(std::future<session::ClipOutcome> answer) {
    while (answer.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) rt_->drain();
    return answer.get();
  }
  static std::string word(const session::ClipOutcome& o) {
    if (const auto* c = std::get_if<session::ClipContent>(&o)) return std::string(c->data.begin(), c->data.end());
    return std::string(families::word_of(std::get<families::ClipCode>(o)));
  }

  platform::testing::TempDir dir_{"velkrin_pull"};
  std::shared_ptr<host::Host> host_;
  std::shared_ptr<host::ClipboardPullProvider> provider_;
};

TEST_F(ClipboardPull, OnlyAnExplicitYesForAPairedPhoneReadsTheClipboard) {
  EXPECT_EQ(word(served(pull("PHONE"))), "denied") << "unset";
  allow("PHONE", false);
  EXPECT_EQ(word(served(pull("PHONE"))), "denied");
  allow("PHONE", true);
  EXPECT_TRUE(provider_->may_read_clipboard("PHONE"));
  EXPECT_EQ(word(served(pull("PHONE"))), "pulled");
  allow("STRANGER", true);  // allowed, but not paired
  EXPECT_EQ(word(served(pull("STRANGER"))), "denied");
  {
    std::lock_guard lock(host_->trust_store()->mutex);
    host_->trust_store()->store.devices[0].revoked = true;
  }
  EXPECT_EQ(word(served(pull("PHONE"))), "denied");
  state_->host_slot.set(nullptr);
  EXPECT_EQ(word(served(pull("PHONE"))), "busy") << "no host";
  EXPECT_FALSE(provider_->may_read_clipboard("PHONE"));
}

TEST_F(ClipboardPull, APrivateCopyIsDeniedEvenToAnAllowedPhone) {
  allow("PHONE", true);
  clip_.copy("C:\\vault.exe", {{platform::kClipText, utf16(u"hunter2")},
                                {clip_.register_format("CanUploadToCloudClipboard"), Block{0, 0, 0, 0}}});
  EXPECT_EQ(word(served(pull("PHONE"))), "denied");
  clip_.copy_text("C:\\a.exe", "plain");
  EXPECT_EQ(word(served(pull("PHONE"))), "plain");
}

TEST_F(ClipboardPull, OnePullAtATimeAndAStalledMainThreadGivesBusy) {
  allow("PHONE", true);
  auto first = pull("PHONE");  // the main thread does not run it
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(word(pull("PHONE").get()), "busy") << "answered at once";
  EXPECT_EQ(word(first.get()), "busy") << "2 s without the main thread";
  rt_->drain();  // the late read runs and is dropped
  EXPECT_EQ(word(served(pull("PHONE"))), "pulled") << "the flag is free again";
}

TEST(ClipboardMonitor, AppExclusionByWholeFileName) {
  const std::vector<std::string> list = {" Notes.EXE "};
  const struct {
    const char* owner;
    std::vector<std::string> list;
    bool excluded;
  } cases[] = {
      {"C:\\Tools\\notes.exe", list, true},
      {"C:/Tools/NOTES.exe", list, true},
      {"notes.exe", list, true},
      {"C:\\Tools\\notes.exe", {"notes"}, false},  // the extension is part of the name
      {"C:\\Tools\\notes.exe.bak", list, false},
      {"C:\\Tools\\\xC3\x89" "dit.exe", {"\xC3\xA9" "dit.exe"}, false},  // only ASCII letters fold
      {"C:\\Tools\\\xC3\x89" "dit.exe", {"\xC3\x89" "DIT.EXE"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(excluded_app(c.owner, c.list), c.excluded) << c.owner;
}

// The monitor's passes over the test clipboard, recording into a test host's
// clipboard history.
class ClipboardMonitorPass : public ClipboardPull {
 protected:
  void SetUp() override {
    ClipboardPull::SetUp();
    settings([](companion::SyncSettings& s) { s.record_pc_copies = true; });
    baseline_ = clip_.sequence_number();
  }
  void settings(const std::function<void(companion::SyncSettings&)>& edit) {
    std::lock_guard lock(host_->sync->settings_mutex);
    edit(host_->sync->settings);
  }
  void pass() { clipboard_monitor_pass(app_, *host_, baseline_); }
  // The texts in the history with where they came from, sorted (items of
  // one clock tick have no order of their own).
  std::vector<std::string> history() {
    std::lock_guard lock(host_->sync->mutex);
    std::vector<std::string> out;
    for (const auto& item : companion::sync::clip_items(host_->sync->replica.streams)) {
      out.push_back(item.text + " " + item.src + "/" + item.from + "/" + item.via);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::map<std::uint32_t, Block> copy_of(std::string_view text) { return {{platform::kClipText, utf16_of(text)}}; }
  static Block utf16_of(std::string_view text) { return platform::clipboard_text_bytes(text); }

  std::uint32_t baseline_ = 0;
};

TEST_F(ClipboardMonitorPass, CopiesAreRecordedOnceAndPrivateOrExcludedOnesNot) {
  pass();  // "pulled" was there before the baseline: nothing changed since
  EXPECT_TRUE(history().empty());
  clip_.copy("C:\\Tools\\word.exe", copy_of("first"));
  pass();
  EXPECT_EQ(history(), std::vector<std::string>{"first Desk/pc/copy"});
  clip_.copy("C:\\Tools\\word.exe", copy_of("first"));  // same text again
  pass();
  EXPECT_EQ(history().size(), 1u);

  const auto flag = clip_.register_format("CanIncludeInClipboardHistory");
  auto marked = copy_of("private one");
  marked[flag] = Block{0, 0, 0, 0};
  clip_.copy("C:\\pw.exe", marked);
  pass();
  // Kept out, it still became the last text: copied again with private
  // copies allowed, it is not new.
  settings([](companion::SyncSettings& s) { s.ignore_private = false; });
  clip_.copy("C:\\pw.exe", marked);
  pass();
  settings([](companion::SyncSettings& s) { s.ignore_private = true; });
  auto allowed = copy_of("flag one");
  allowed[flag] = Block{1, 0, 0, 0};
  clip_.copy("C:\\pw.exe", allowed);
  pass();
  settings([](companion::SyncSettings& s) { s.exclude_apps = {" Notes.EXE "}; });
  clip_.copy("C:\\Tools\\notes.exe", copy_of("from notes"));
  pass();
  clip_.copy("C:\\Tools\\word.exe", copy_of(" \r\n "));  // white space only
  pass();
  EXPECT_EQ(history(), (std::vector<std::string>{"first Desk/pc/copy", "flag one Desk/pc/copy"}));
}

// The monitor's own loop sleeps on the clipboard until it changes, records
// the copy, and ends on its stop while nothing changes.
TEST_F(ClipboardMonitorPass, TheLoopWaitsForEachChangeAndEndsOnItsStop) {
  using platform::testing::eventually;
  std::jthread loop([this](std::stop_token stop) { run_clipboard_monitor(app_.weak(), host_, stop); });
  const auto parked = [&] { return clip_.settled_waiters() == 1; };
  ASSERT_TRUE(eventually(parked)) << "waits on the clipboard";
  clip_.copy("C:\\Tools\\word.exe", copy_of("first"));
  ASSERT_TRUE(eventually([&] { return !history().empty(); }));
  ASSERT_TRUE(eventually(parked));
  clip_.copy("C:\\Tools\\word.exe", copy_of("second"));
  ASSERT_TRUE(eventually([&] { return history().size() == 2; }));
  ASSERT_TRUE(eventually(parked));
  loop.request_stop();
  loop.join();
  EXPECT_EQ(clip_.change_waiters(), 0);
  EXPECT_EQ(history(), (std::vector<std::string>{"first Desk/pc/copy", "second Desk/pc/copy"}));
}

TEST_F(ClipboardMonitorPass, OffMeansTheClipboardIsNotOpenedAndOurOwnWritesAreSkipped) {
  settings([](companion::SyncSettings& s) { s.record_pc_copies = false; });
  clip_.copy("C:\\a.exe", copy_of("unseen"));
  const int opens = clip_.open_attempts();
  pass();
  EXPECT_EQ(clip_.open_attempts(), opens);
  EXPECT_FALSE(state_->monitor_clip_digest.get()) << "the digest is not touched";

  settings([](companion::SyncSettings& s) { s.record_pc_copies = true; });
  ASSERT_TRUE(rt_->invoke("main", "copy_text", R"({"text":"from the phone"})"));
  pass();
  EXPECT_TRUE(history().empty());

  // The watch keeps its own last text: a copy it saw first still joins the
  // history, and one the monitor saw first is still new to the watch.
  clip_.copy("C:\\a.exe", copy_of("seen by the watch first"));
  EXPECT_TRUE(note_clipboard_seen(app_, "seen by the watch first"));
  pass();
  EXPECT_EQ(history(), std::vector<std::string>{"seen by the watch first Desk/pc/copy"});
  clip_.copy("C:\\a.exe", copy_of("seen by the monitor first"));
  pass();
  EXPECT_TRUE(note_clipboard_seen(app_, "seen by the monitor first"));

  // A text block above 4 MiB is not read.
  clip_.copy("C:\\a.exe", {{platform::kClipText, Block(4 * 1024 * 1024 + 2, 'a')}});
  pass();
  EXPECT_EQ(history().size(), 2u);
}

}  // namespace
}  // namespace velkrin::app
