/*
 * Runs whole captures through the tool on one thread, with virtual time, links that record what is
 * sent and a session list the tests edit. A test creates a capture, schedules phone messages, file
 * hand-overs, cancels or departures on the clock, then calls capture_dialog, whose sleeps run
 * those actions as they fall due. Once the dialog returns, the test reads the published events,
 * the stored record, the messages on the link and the files in a temporary folder. Actions have to
 * be scheduled before the dialog starts, because the test gets control back only when it has
 * ended.
 */
#include "host/capture/capture_tool.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testing/temp_dir.h"

namespace velkrin::host::capture {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Virtual time: every sleep moves the clock on at once and runs the actions
// that fall due, so a dialog runs on the test's thread from start to end.
class StepClock final : public CaptureClock {
 public:
  Clock::time_point now() override { return now_; }
  // The time moves first and the due actions run after it, earliest first. An action therefore
  // sees the end of the sleep, not its own due time: a sleep from 0 s to 2 s runs an action set
  // for 1 s with elapsed() already at 2 s.
  void sleep_for(Clock::duration d) override {
    now_ += d;
    while (!due_.empty() && due_.begin()->first <= now_ - start_) {
      // Taken out of the map before it runs. If the action scheduled an earlier one, erasing
      // begin() afterwards would remove that new entry instead of this one.
      auto action = std::move(due_.begin()->second);
      due_.erase(due_.begin());
      action();
    }
  }
  // The time counts from the clock's start, not from now, so a test on its second capture adds
  // elapsed(). Actions for the same time run in the order they were added.
  void at(Clock::duration when, std::function<void()> action) { due_.emplace(when, std::move(action)); }
  Clock::duration elapsed() const { return now_ - start_; }

 private:
  // Has to stay above now_, which is initialised from it.
  const Clock::time_point start_ = Clock::time_point(1000s);
  Clock::time_point now_ = start_;
  std::multimap<Clock::duration, std::function<void()>> due_;
};

// A link that records each message before it decides the outcome, so a refused send still shows in
// sent. The test keeps a second shared pointer to it, to read sent or set fail while the tool uses
// it.
class FakeLink final : public CaptureLink {
 public:
  explicit FakeLink(std::uint32_t caps) : caps_(caps) {}
  std::uint32_t peer_caps() const override { return caps_; }
  std::expected<void, wire::ProtocolError> send(const families::CaptureMsg& msg) override {
    sent.push_back(msg);
    if (fail) return std::unexpected(wire::ProtocolError::closed());
    return {};
  }
  // The session never has a failure on record here; tests report a failed transfer through
  // file_failed instead.
  std::optional<features::SessionEntry> file_failure(const wire::FileId&) const override { return std::nullopt; }
  std::vector<families::CaptureMsg> sent;
  bool fail = false;

 private:
  std::uint32_t caps_;
};

constexpr std::uint32_t kCapable = families::CAP_CAPTURE;

// One tool over the fakes. Its callbacks reach into events_ and sessions_, so tool_ is declared
// last: the members it uses are built before it and destroyed after it.
class CaptureToolTest : public ::testing::Test {
 protected:
  // The lister returns a copy of sessions_, so a phone added or removed by a clock action shows at
  // the tool's next call. 0x1234 becomes the upper half of the request ids: capture 1 gets
  // 0x123400000001.
  CaptureToolTest()
      : tool_(CaptureToolConfig{temp_.path() / "Captures", [this](const events::Capture& c) { events_.push_back(c); },
                                [this] { return sessions_; }, clock_, 0x1234, nullptr}) {}

  // The order of the calls is the order in which the tool sees the sessions, which matters
  // wherever the first suitable phone is chosen.
  std::shared_ptr<FakeLink> connect(const std::string& id, std::uint32_t caps) {
    auto link = std::make_shared<FakeLink>(caps);
    sessions_.push_back({id, id + "'s iPhone", link});
    return link;
  }
  // Covers the events of every capture in the test, in the order they were published, so it suits
  // tests that run a single one.
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.state);
    return out;
  }
  // The inbox lies beside the Captures folder, so a moved file can be told from one left in place.
  // The unnamed stream closes at the end of its statement, which puts the content on disk before
  // the path is returned.
  fs::path received(const std::string& name, const std::string& content) {
    const auto path = temp_.path() / "inbox" / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  static wire::FileId file_id(std::uint8_t b) {
    wire::FileId id{};
    id.fill(b);
    return id;
  }
  // The receive worker's hand-over: only a file the tools wait for from this
  // phone reaches the tool.
  bool arrive(std::string_view peer, std::uint8_t file, const fs::path& path) {
    // Taking removes the entry, so a second hand-over of the same file gives false. A call for
    // another phone also gives false but leaves the entry for the right one.
    auto taken = tool_.waiting()->take_tool_request(peer, file_id(file));
    if (!taken) return false;
    tool_.file_arrived(std::get<tools::WaitingCapture>(taken->request).capture_id, path);
    return true;
  }
  bool fail(std::string_view peer, std::uint8_t file, const std::string& reason) {
    auto taken = tool_.waiting()->take_tool_request(peer, file_id(file));
    if (!taken) return false;
    tool_.file_failed(std::get<tools::WaitingCapture>(taken->request).capture_id, reason);
    return true;
  }
  // The request id is read from the tool, so the capture must exist already. The file id announced
  // here is the key that arrive and fail look up later.
  families::CaptureResult result_for(std::uint64_t id, std::uint8_t file, const std::string& name) {
    return families::CaptureResult{tool_.request_id(id), file_id(file), name, "image/jpeg", 3, std::nullopt};
  }

  platform::testing::TempDir temp_{"velkrin-capture-tool"};
  std::shared_ptr<StepClock> clock_ = std::make_shared<StepClock>();
  std::vector<PeerSession> sessions_;
  std::vector<events::Capture> events_;
  CaptureTool tool_;
};

TEST_F(CaptureToolTest, WithNoPhoneTheWaitCountsDownEverySecondAndEndsInTimeout) {
  const auto id = tool_.create_capture(false, false);
  tool_.capture_dialog(id);
  // Sixty countdown records and the timeout. Index 0 carries 60 s and index 59 carries 1 s, so a
  // count of zero is never published. The assertion stops the test before the loop could index
  // past the end.
  ASSERT_EQ(events_.size(), 61u);
  for (std::uint64_t i = 0; i < 60; ++i) {
    EXPECT_EQ(events_[i].state, "waiting_phone");
    EXPECT_EQ(events_[i].wait_left_s, 60 - i);
    EXPECT_EQ(events_[i].detail, "Open Velkrin on your iPhone.");
  }
  EXPECT_EQ(events_.back().state, "timeout");
  EXPECT_EQ(events_.back().wait_left_s, std::nullopt);
  EXPECT_EQ(events_.back().detail, "Your iPhone didn't open Velkrin in time.");
  EXPECT_EQ(clock_->elapsed(), 60s);
}

TEST_F(CaptureToolTest, AFirstCapablePhoneIsAskedAndTheFormatFollowsTheKind) {
  // The first row asks for originals as well, to show that a scan is a PDF even with that flag
  // set.
  const struct {
    bool scan, original;
    families::CaptureKind kind;
    families::CaptureFormat format;
  } cases[] = {{true, true, families::CaptureKind::Scan, families::CaptureFormat::Pdf},
               {false, true, families::CaptureKind::Photo, families::CaptureFormat::Heic},
               {false, false, families::CaptureKind::Photo, families::CaptureFormat::Jpeg}};
  // OLD stands first in the list but lacks the capability; the request has to pass over it and
  // reach ABLE.
  const auto old = connect("OLD", 0);
  const auto able = connect("ABLE", kCapable);
  for (const auto& c : cases) {
    able->sent.clear();
    const auto id = tool_.create_capture(c.scan, c.original);
    // Ends the dialog after a second instead of letting it run into the ten-second silence. The
    // cancel adds its own record to the link, hence the lower bound on the count below.
    clock_->at(clock_->elapsed() + 1s, [&] { tool_.cancel(id); });
    tool_.capture_dialog(id);
    ASSERT_GE(able->sent.size(), 1u);
    const auto& req = std::get<families::CaptureRequest>(able->sent[0]);
    EXPECT_EQ(req.req_id, (std::uint64_t{0x1234} << 32) | id);
    EXPECT_EQ(req.kind, c.kind);
    EXPECT_EQ(req.format, c.format);
    const auto rec = tool_.capture(id);
    EXPECT_EQ(rec->peer_id, "ABLE");
    EXPECT_EQ(rec->peer, "ABLE's iPhone");
  }
  EXPECT_TRUE(old->sent.empty());
}

TEST_F(CaptureToolTest, OnlyPhonesWithoutCaptureGiveUnsupportedWithTheFirstOfThem) {
  connect("FIRST", 0);
  connect("SECOND", 0x4);
  const auto id = tool_.create_capture(false, false);
  tool_.capture_dialog(id);
  // A single event shows that the countdown never began and that asking was never published:
  // phones are there, but none can take the request.
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].state, "unsupported");
  EXPECT_EQ(events_[0].peer_id, "FIRST");
  EXPECT_EQ(events_[0].detail, "Update Velkrin on your iPhone to use this.");
}

TEST_F(CaptureToolTest, APhoneThatNeverAnswersTimesOutAfterTenSecondsAndIsToldToStop) {
  const auto link = connect("P", kCapable);
  const auto id = tool_.create_capture(false, false);
  tool_.capture_dialog(id);
  EXPECT_EQ(states(), (std::vector<std::string>{"asking", "timeout"}));
  EXPECT_EQ(events_.back().detail, "The iPhone didn't answer.");
  // The limit must be exceeded before the capture ends, and the dialog looks only between sleeps,
  // so the timeout comes just after 10 s but within 100 ms of it.
  EXPECT_GT(clock_->elapsed(), 10s);
  EXPECT_LE(clock_->elapsed(), 10s + 100ms);
  ASSERT_EQ(link->sent.size(), 2u);
  EXPECT_EQ(std::get<families::CaptureCancel>(link->sent[1]).req_id, tool_.request_id(id));
}

TEST_F(CaptureToolTest, EachChangeFromThePhoneRestartsTheSilenceWithTheLongerLimit) {
  connect("P", kCapable);
  const auto id = tool_.create_capture(false, false);
  // The status at 5 s restarts the silence and replaces the 10 s limit with 900 s, so the end is
  // due at 5 + 900 = 905 s. Without the restart it would come at 900 s, and with the short limit
  // at 15 s.
  clock_->at(5s, [&] {
    tool_.on_capture_message("P", families::CaptureStatus{tool_.request_id(id), families::CapturePhoneState::Shown, {}});
  });
  tool_.capture_dialog(id);
  EXPECT_EQ(states(), (std::vector<std::string>{"asking", "shown", "timeout"}));
  EXPECT_EQ(events_.back().detail, "Nothing came from the iPhone.");
  EXPECT_GT(clock_->elapsed(), 905s);
  // The wider margin leaves room for lateness twice: in delivering the status and in noticing the
  // silence.
  EXPECT_LE(clock_->elapsed(), 905s + 200ms);
}

TEST_F(CaptureToolTest, APhoneLeavingBeforeTheResultInterruptsButAfterItTheFileStillCompletes) {
  connect("P", kCapable);
  const auto asked = tool_.create_capture(false, false);
  // No file has been announced yet, so the phone's departure ends the capture.
  clock_->at(1s, [&] { sessions_.clear(); });
  tool_.capture_dialog(asked);
  EXPECT_EQ(tool_.capture(asked)->state, "interrupted");
  EXPECT_EQ(tool_.capture(asked)->detail, "The iPhone left Velkrin.");

  connect("P", kCapable);
  const auto id = tool_.create_capture(false, false);
  const auto start = clock_->elapsed();
  const auto file = received("IMG_1.JPG", "jpg");
  clock_->at(start + 1s, [&] { tool_.on_capture_message("P", result_for(id, 7, "IMG_1.JPG")); });
  clock_->at(start + 2s, [&] { sessions_.clear(); });
  // The file comes 58 s after the phone has left. Once the result has named a file, the capture
  // waits for that file and no longer depends on the session.
  clock_->at(start + 60s, [&] { EXPECT_TRUE(arrive("P", 7, file)); });
  tool_.capture_dialog(id);
  const auto rec = tool_.capture(id);
  EXPECT_EQ(rec->state, "done");
  EXPECT_EQ(rec->path, temp_.path() / "Captures" / "IMG_1.JPG");
  EXPECT_EQ(rec->mime, "image/jpeg");
  // The file was moved, not copied: nothing stays behind in the inbox.
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(CaptureToolTest, PhoneStatesMapToTheirWordsAndFixedDetails) {
  using S = families::CapturePhoneState;
  // detail is what the phone sends and shown is what the record must carry. Unavailable stands
  // twice because a text from the phone replaces the fixed sentence; for a failure there is no
  // fixed sentence, so the detail stays empty unless the phone gives one.
  const struct {
    S state;
    std::optional<std::string> detail;
    const char* word;
    std::optional<std::string> shown;
  } cases[] = {{S::Declined, {}, "declined", "Closed on the iPhone."},
               {S::Busy, {}, "busy", "The iPhone's camera is busy."},
               {S::Unavailable, {}, "unavailable", "The iPhone can't use its camera right now."},
               {S::Unavailable, "No camera", "unavailable", "No camera"},
               {S::Failed, {}, "failed", std::nullopt},
               {S::Unknown, "odd", "failed", "odd"},
               {S::Sending, {}, "sending", std::nullopt}};
  connect("P", kCapable);
  for (const auto& c : cases) {
    const auto id = tool_.create_capture(false, false);
    clock_->at(clock_->elapsed() + 1s, [&] {
      tool_.on_capture_message("P", families::CaptureStatus{tool_.request_id(id), c.state, c.detail});
      tool_.cancel(id);  // ends the dialog when the state was not final
    });
    tool_.capture_dialog(id);
    // events_ still holds the earlier cases, so the id has to match too. The events are searched
    // rather than the record, because the cancel has already replaced a state such as "sending".
    const auto it = std::find_if(events_.begin(), events_.end(),
                                 [&](const events::Capture& e) { return e.id == id && e.state == c.word; });
    ASSERT_NE(it, events_.end()) << c.word;
    EXPECT_EQ(it->detail, c.shown) << c.word;
  }
}

TEST_F(CaptureToolTest, MessagesForOthersOrAfterTheResultChangeNothing) {
  connect("P", kCapable);
  const auto id = tool_.create_capture(true, false);
  clock_->at(1s, [&] {
    const auto req = tool_.request_id(id);
    // The right request id from the wrong phone, then the right phone with a wrong id: either
    // alone must not decline the capture.
    tool_.on_capture_message("Q", families::CaptureStatus{req, families::CapturePhoneState::Declined, {}});
    tool_.on_capture_message("P", families::CaptureStatus{req + 1, families::CapturePhoneState::Declined, {}});
    auto result = result_for(id, 9, "Scan.pdf");
    result.pages = 3;
    tool_.on_capture_message("P", result);
    // A late status cannot take the capture back from "receiving" to "shown".
    tool_.on_capture_message("P", families::CaptureStatus{req, families::CapturePhoneState::Shown, {}});
    // Requests go from the PC to the phone; one coming the other way is ignored.
    tool_.on_capture_message("P", families::CaptureRequest{req, families::CaptureKind::Photo, {}});
    tool_.cancel(id);
  });
  tool_.capture_dialog(id);
  EXPECT_EQ(states(), (std::vector<std::string>{"asking", "receiving", "cancelled"}));
  EXPECT_EQ(events_[1].pages, 3u);
  EXPECT_EQ(events_[1].name, "Scan.pdf");
  // The cancelled capture still knows its file: when the phone sends it
  // anyway it is deleted, never shown as an ordinary received file.
  const auto late = received("Scan.pdf", "pdf");
  EXPECT_TRUE(arrive("P", 9, late));
  EXPECT_FALSE(fs::exists(late));
  EXPECT_EQ(tool_.capture(id)->state, "cancelled");
  EXPECT_FALSE(tool_.capture(id)->path);

  // Results for the final capture announce nothing more: a phone repeating
  // them with new file ids leaves no entries that no file ever clears.
  for (std::uint8_t file = 10; file < 20; ++file) {
    tool_.on_capture_message("P", result_for(id, file, "More.jpg"));
    EXPECT_FALSE(tool_.waiting()->is_waiting_tool_file("P", file_id(file))) << int(file);
  }
  EXPECT_EQ(tool_.capture(id)->state, "cancelled");
  EXPECT_EQ(tool_.capture(id)->name, "Scan.pdf");
}

TEST_F(CaptureToolTest, AFileIsTakenOnlyFromThePhoneThatAnnouncedItAndGetsAFreeName) {
  connect("P", kCapable);
  fs::create_directories(temp_.path() / "Captures");
  // Occupies the announced name, so the new file has to become "Photo (1).jpg" and the content of
  // this one must survive.
  std::ofstream(temp_.path() / "Captures" / "Photo.jpg") << "older";
  const auto id = tool_.create_capture(false, false);
  const auto file = received("Photo.jpg", "new");
  clock_->at(1s, [&] {
    tool_.on_capture_message("P", result_for(id, 5, "Photo.jpg"));
    EXPECT_FALSE(tool_.waiting()->is_waiting_tool_file("Q", file_id(5)));
    EXPECT_FALSE(arrive("Q", 5, file));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(tool_.waiting()->is_waiting_tool_file("P", file_id(5)));
    EXPECT_TRUE(arrive("P", 5, file));
    EXPECT_FALSE(arrive("P", 5, file));  // taken once
  });
  tool_.capture_dialog(id);
  const auto rec = tool_.capture(id);
  ASSERT_EQ(rec->state, "done");
  EXPECT_EQ(rec->path, temp_.path() / "Captures" / "Photo (1).jpg");
  std::ifstream older(temp_.path() / "Captures" / "Photo.jpg");
  std::string text((std::istreambuf_iterator<char>(older)), {});
  EXPECT_EQ(text, "older");
}

TEST_F(CaptureToolTest, AFailedTransferFailsTheCaptureWithItsReason) {
  connect("P", kCapable);
  const auto id = tool_.create_capture(false, false);
  clock_->at(1s, [&] {
    tool_.on_capture_message("P", result_for(id, 6, "a.jpg"));
    // A failure reported for another phone must not use up the entry, or the next call would find
    // nothing.
    EXPECT_FALSE(fail("Q", 6, "no_space"));
    EXPECT_TRUE(fail("P", 6, "no_space"));
  });
  tool_.capture_dialog(id);
  EXPECT_EQ(tool_.capture(id)->state, "failed");
  EXPECT_EQ(tool_.capture(id)->detail, "The photo didn't arrive (no_space).");
}

TEST_F(CaptureToolTest, ARequestThatCannotBeSentFails) {
  connect("P", kCapable)->fail = true;
  const auto id = tool_.create_capture(false, false);
  tool_.capture_dialog(id);
  // Creating a capture publishes nothing. "asking" appears once a phone has been chosen, before
  // the send, so it precedes the failure.
  EXPECT_EQ(states(), (std::vector<std::string>{"asking", "failed"}));
  EXPECT_EQ(events_.back().detail, "Couldn't reach the iPhone: " + wire::ProtocolError::closed().display());
}

TEST_F(CaptureToolTest, CancelEndsOnlyCapturesInProgressAndTellsThePhoneWhenOneHasIt) {
  const auto waiting = tool_.create_capture(false, false);
  EXPECT_TRUE(tool_.cancel(waiting));  // no phone yet: nothing to tell
  EXPECT_EQ(tool_.capture(waiting)->state, "cancelled");
  EXPECT_FALSE(tool_.cancel(waiting));
  EXPECT_FALSE(tool_.cancel(999));

  // A capture cancelled while no phone was there is never asked for.
  const auto link = connect("P", kCapable);
  // The dialog may start after the capture has ended; it must then return without sending, even
  // though a capable phone is now there.
  tool_.capture_dialog(waiting);
  EXPECT_TRUE(link->sent.empty());

  const auto id = tool_.create_capture(false, false);
  clock_->at(clock_->elapsed() + 1s, [&] { EXPECT_TRUE(tool_.cancel(id)); });
  tool_.capture_dialog(id);
  ASSERT_EQ(link->sent.size(), 2u);
  EXPECT_EQ(std::get<families::CaptureCancel>(link->sent[1]).req_id, tool_.request_id(id));
  EXPECT_EQ(tool_.capture(id)->state, "cancelled");
  // A cancel from the PC needs no explanation, unlike the timeouts and failures, which carry a
  // detail.
  EXPECT_EQ(tool_.capture(id)->detail, std::nullopt);
}

TEST_F(CaptureToolTest, AboveTwentyCapturesTheOldestFinishedOnesGo) {
  for (int i = 0; i < 25; ++i) tool_.create_capture(false, false);
  // Cancelling does not trim the table; the next create does. With 26 captures six must go, and
  // the oldest finished ones are 3 to 8. Captures 1 and 2 are older but still in progress, so they
  // stay.
  for (std::uint64_t id = 3; id <= 12; ++id) tool_.cancel(id);  // ten final
  // No dialog runs here, so the waiting files are entered by hand: one for a capture that will be
  // dropped and one for a finished capture that is kept.
  for (std::uint8_t id : {3, 12}) tool_.waiting()->add(file_id(id), {"P", tools::WaitingCapture{id}});
  tool_.create_capture(false, false);  // 26th
  // What a dropped capture waited for goes with it; a kept one keeps it.
  EXPECT_FALSE(tool_.waiting()->is_waiting_tool_file("P", file_id(3)));
  EXPECT_TRUE(tool_.waiting()->is_waiting_tool_file("P", file_id(12)));
  std::vector<std::uint64_t> ids;
  for (const auto& c : tool_.capture_list()) ids.push_back(c.id);
  ASSERT_EQ(ids.size(), 20u);
  EXPECT_EQ(ids.front(), 26u);  // highest first
  for (std::uint64_t gone = 3; gone <= 8; ++gone) EXPECT_EQ(std::count(ids.begin(), ids.end(), gone), 0) << gone;
  for (std::uint64_t kept : {1, 2, 9, 12, 13}) EXPECT_EQ(std::count(ids.begin(), ids.end(), kept), 1) << kept;

  // With none of the 26 finished there is nothing to drop, so the list grows past the limit.
  // Emitter and lister can be null because the test only creates captures and lists them.
  CaptureTool busy(CaptureToolConfig{temp_.path(), nullptr, nullptr, clock_, 1, nullptr});
  for (int i = 0; i < 26; ++i) busy.create_capture(true, false);
  EXPECT_EQ(busy.capture_list().size(), 26u);
}

TEST(CaptureStates, FinalIsEverythingButTheFiveInProgress) {
  for (const char* s : {"shown", "asking", "sending", "receiving", "waiting_phone"}) EXPECT_FALSE(capture_state_is_final(s));
  // "Asking" shows that the comparison respects case. Unknown words and the empty text count as
  // final too.
  for (const char* s : {"done", "failed", "timeout", "cancelled", "Asking", "", "whatever"}) EXPECT_TRUE(capture_state_is_final(s));
}

}  // namespace
}  // namespace velkrin::host::capture
