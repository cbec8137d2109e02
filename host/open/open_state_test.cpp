// Open on PC: the decisions on links and files, their answers, the notices
// the user sees, and opening an asked item later.
#include "host/open/open_state.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

namespace velkrin::host::open {
namespace {

namespace fam = families;
using Code = OpenResultCode;

// Joins a real OpenState to a fake shell and a list of raised notices. The callbacks capture this,
// so a Rig must stay where it was built; its mutex already rules out copies and moves.
struct Rig {
  std::mutex mutex;
  // Written under the mutex, partly from the link thread. Tests read it without the lock, which
  // works because a link's answer comes after its shell call and the promise puts the read after
  // both.
  std::vector<std::string> shell;             // what the shell was asked to open
  std::vector<events::OpenRequest> notices;   // guarded by mutex
  bool shell_works = true;
  bool automatic = false;
  std::shared_ptr<OpenState> state;
  // The time passed with requests. Tests move it forward instead of sleeping, so ten minutes cost
  // nothing.
  Clock::time_point t0 = Clock::now();

  Rig() {
    OpenHooks hooks{[this](const std::filesystem::path& p) -> std::expected<void, std::string> {
                      std::lock_guard lock(mutex);
                      // Recorded before the failure check, so failed attempts show up in the list
                      // too.
                      shell.push_back("file " + p.string());
                      if (!shell_works) return std::unexpected(std::string("no app"));
                      return {};
                    },
                    [this](std::string_view url) -> std::expected<void, std::string> {
                      std::lock_guard lock(mutex);
                      shell.push_back("url " + std::string(url));
                      if (!shell_works) return std::unexpected(std::string("no app"));
                      return {};
                    }};
    auto sink = std::make_shared<const std::function<void(HostEvent)>>([this](HostEvent e) {
      std::lock_guard lock(mutex);
      // std::get throws if the event is of another kind, so a wrong event cannot pass unnoticed.
      notices.push_back(std::get<events::OpenRequest>(e));
    });
    state = std::make_shared<OpenState>(std::move(hooks), sink, [this] { return automatic; });
  }

  // The answer the phone gets to one request (links answer from a thread).
  Code request(const std::optional<Peer>& peer, fam::OpenRequest req, Clock::duration after = {}) {
    // Shared, because std::function needs a copyable callable and a promise can only be moved. It
    // also stays valid if the answer comes after the wait has given up.
    auto promise = std::make_shared<std::promise<Code>>();
    auto answered = promise->get_future();
    state->on_open_request(peer, req, [promise](Code c) { promise->set_value(c); }, t0 + after);
    // Other stands for "no answer in time"; no test expects it, so a lost answer fails the
    // comparison instead of hanging the run.
    if (answered.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return Code::Other;
    return answered.get();
  }
  // A file request stays unanswered until its file comes.
  std::shared_future<Code> expect_file(const Peer& peer, Bytes id, std::string name) {
    auto promise = std::make_shared<std::promise<Code>>();
    std::shared_future<Code> answered = promise->get_future().share();
    // Uses t0 as it is now, so moving t0 between calls spaces the announcements.
    state->on_open_request(peer, fam::OpenRequest{1, std::nullopt, std::move(id), std::move(name)},
                           [promise](Code c) { promise->set_value(c); }, t0);
    return answered;
  }
  std::vector<events::OpenRequest> taken_notices() {
    std::lock_guard lock(mutex);
    // Empties the list, so each call returns only what was raised since the last one.
    return std::exchange(notices, {});
  }
};

// Two phones, to show that request histories and announced file ids are kept apart.
const Peer kPhone{"dev-a", "Anna's phone"};
const Peer kOther{"dev-b", "Ben's phone"};

fam::OpenRequest link(std::string url) { return {1, std::move(url), std::nullopt, std::nullopt}; }
// Sixteen equal bytes, the length a file request must have; a 15-byte id appears among the
// refusals.
Bytes id_of(std::uint8_t b) { return Bytes(16, b); }

TEST(OpenOnPc, LinksAreAskedUnlessOpeningIsAutomatic) {
  Rig rig;
  EXPECT_EQ(rig.request(kPhone, link("https://example.org/a")), Code::Asked);
  // No wait is needed: open_link raises its event before it returns the code that is then
  // answered.
  auto asked = rig.taken_notices();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].id, "open-1");
  EXPECT_EQ(asked[0].target, "https://example.org/a");
  EXPECT_EQ(asked[0].result, "asked");
  EXPECT_TRUE(rig.shell.empty());  // nothing opened without the user

  rig.automatic = true;
  EXPECT_EQ(rig.request(kPhone, link("http://example.org/b")), Code::Opened);
  // The failing link still reaches the shell, so the list below holds both /b and /c.
  rig.shell_works = false;
  EXPECT_EQ(rig.request(kPhone, link("http://example.org/c")), Code::Failed);
  EXPECT_EQ(rig.shell, (std::vector<std::string>{"url http://example.org/b", "url http://example.org/c"}));

  // The user opens the asked one later; the second try finds it gone.
  rig.shell_works = true;
  EXPECT_TRUE(rig.state->open_pending("open-1"));
  EXPECT_EQ(rig.shell.back(), "url https://example.org/a");
  EXPECT_EQ(rig.state->open_pending("open-1").error(), "this notice is no longer open");
}

TEST(OpenOnPc, RefusalsAndTheirNotices) {
  Rig rig;
  struct Case {
    std::optional<Peer> peer;
    fam::OpenRequest req;
    Code code;
    std::optional<std::string> notice_target;  // none: no notice
  };
  // 40 bytes, over the 32 that a notice shows, so the target shrinks to the ellipsis.
  const std::string long_scheme(40, 'a');
  // The rows are split between two phones because every row runs at t0 and malformed requests
  // count too. kPhone has four rows and kOther five, the most one window allows; a sixth for
  // either would need another phone or a later time, or it would come back Busy.
  const Case cases[] = {
      {std::nullopt, link("https://x.org"), Code::Denied, "https:"},
      {kPhone, link("ftp://files.example.org/secret"), Code::Scheme, "ftp:"},
      {kPhone, link(long_scheme + "://x"), Code::Scheme, "\xE2\x80\xA6"},
      {kPhone, link("http://"), Code::Invalid, std::nullopt},
      {kPhone, {1, "https://x.org", id_of(1), "a.pdf"}, Code::Invalid, std::nullopt},
      {kOther, {1, std::nullopt, Bytes(15, 1), "a.pdf"}, Code::Invalid, std::nullopt},
      {kOther, {1, std::nullopt, id_of(1), "../a.pdf"}, Code::Invalid, std::nullopt},
      {kOther, {1, std::nullopt, id_of(1), ""}, Code::Invalid, std::nullopt},
      {kOther, {1, std::nullopt, id_of(1), std::string(256, 'a')}, Code::Invalid, std::nullopt},
      {kOther, {1, std::nullopt, std::nullopt, "a.pdf"}, Code::Invalid, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.url.value_or(c.req.name.value_or("")));
    EXPECT_EQ(rig.request(c.peer, c.req), c.code);
    // Taken in each round, so a notice left by one row cannot be counted for the next.
    auto notices = rig.taken_notices();
    if (c.notice_target) {
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0].target, *c.notice_target);
      EXPECT_EQ(notices[0].result, fam::word_of(c.code));
    } else {
      EXPECT_TRUE(notices.empty());
    }
  }
  EXPECT_TRUE(rig.shell.empty());
}

TEST(OpenOnPc, SixRequestsInTenSecondsAreBusy) {
  Rig rig;
  using std::chrono::seconds;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rig.request(kPhone, link("https://x.org"), seconds(i)), Code::Asked);
  // This refusal must not be recorded. If it were, the request at 10 s would still find five
  // times, 1, 2, 3, 4 and 9, and be Busy.
  EXPECT_EQ(rig.request(kPhone, link("https://x.org"), seconds(9)), Code::Busy);
  EXPECT_EQ(rig.request(kOther, link("https://x.org"), seconds(9)), Code::Asked);  // each phone its own
  EXPECT_EQ(rig.request(kPhone, link("https://x.org"), seconds(10)), Code::Asked);  // the first has aged out
}

TEST(OpenOnPc, ReceivedFilesWaitForTheUserAndDangerousOnesNeverOpen) {
  Rig rig;
  rig.automatic = true;  // covers links only
  auto pdf = rig.expect_file(kPhone, id_of(1), "report.pdf");
  // Announced with a harmless name; the stored path below ends in .exe, which is what gets it
  // blocked.
  auto exe = rig.expect_file(kPhone, id_of(2), "report.pdf");
  auto lost = rig.expect_file(kPhone, id_of(3), "notes.txt");

  rig.state->open_received_file(kOther.id, id_of(1), "/in/report.pdf");  // another phone's file id
  // A zero wait is enough, as open_received_file does its work before it returns. The entry is
  // still there for its real sender.
  EXPECT_EQ(pdf.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  rig.state->open_received_file(kPhone.id, id_of(1), "/in/report.pdf");
  EXPECT_EQ(pdf.get(), Code::Asked);
  rig.state->open_received_file(kPhone.id, id_of(2), "/in/report.pdf.exe");
  EXPECT_EQ(exe.get(), Code::Blocked);
  rig.state->open_received_file(kPhone.id, id_of(3), std::nullopt);
  EXPECT_EQ(lost.get(), Code::Failed);
  rig.state->open_received_file(kPhone.id, id_of(9), "/in/unasked.txt");  // never announced: nothing

  auto notices = rig.taken_notices();
  // Five reports but two notices: the foreign sender, the failed transfer and the unannounced file
  // raise none.
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].result, "asked");
  EXPECT_EQ(notices[0].kind, "file");
  EXPECT_EQ(notices[1].result, "blocked");
  EXPECT_EQ(notices[1].target, "/in/report.pdf.exe");
  EXPECT_TRUE(rig.shell.empty());

  // The id in the notice is the key of the asked item, so it can be opened straight from the
  // event.
  EXPECT_TRUE(rig.state->open_pending(notices[0].id));
  EXPECT_EQ(rig.shell, std::vector<std::string>{"file /in/report.pdf"});
  EXPECT_FALSE(rig.state->open_pending(notices[1].id));  // a blocked file was never kept
}

TEST(OpenOnPc, ExpectedFilesAreCappedAndExpire) {
  Rig rig;
  std::vector<std::shared_future<Code>> waiting;
  // Five files are announced at 0 s and three at 11 s, so neither group breaks the request rate
  // and all eight places are filled.
  for (std::uint8_t i = 0; i < 8; ++i) {
    waiting.push_back(rig.expect_file(kPhone, id_of(i), "f.txt"));
    if (i == 4) rig.t0 += std::chrono::seconds(11);  // stay within five requests per ten seconds
  }
  rig.t0 += std::chrono::seconds(11);
  // At 22 s the newest earlier request is 11 s old and the rate window is empty, so Busy can only
  // come from the cap on waiting files.
  EXPECT_EQ(rig.request(kPhone, {1, std::nullopt, id_of(8), "g.txt"}), Code::Busy);
  // Ten minutes on, the next request of any phone fails the stale ones.
  rig.t0 += std::chrono::seconds(600);
  // At 622 s the waiting files are 622 and 611 s old, all past the limit of 600. The new one
  // reuses id_of(1) from another phone, is stored after the clean-up and keeps waiting.
  auto fresh = rig.expect_file(kOther, id_of(1), "h.txt");
  for (auto& w : waiting) EXPECT_EQ(w.get(), Code::Failed);
  EXPECT_EQ(fresh.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
}

TEST(OpenOnPc, PendingItemsAreCheckedAgainAndDismissed) {
  Rig rig;
  EXPECT_EQ(rig.request(kPhone, link("https://x.org/1")), Code::Asked);
  EXPECT_EQ(rig.request(kPhone, link("https://x.org/2")), Code::Asked);
  rig.state->dismiss_open("open-1");
  EXPECT_EQ(rig.state->open_pending("open-1").error(), "this notice is no longer open");
  rig.shell_works = false;
  // The shell's own error text comes back unchanged.
  EXPECT_EQ(rig.state->open_pending("open-2").error(), "no app");
  EXPECT_EQ(rig.state->open_pending("open-2").error(), "this notice is no longer open");  // gone even so
  EXPECT_EQ(refused_target("mailto:someone"), "mailto:");
  EXPECT_EQ(refused_target("nocolon"), "nocolon:");
}

}  // namespace
}  // namespace velkrin::host::open
