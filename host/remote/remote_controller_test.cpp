/*
 * Drives the controller by hand and compares the exact order of its replies and events, and the
 * input it injects. Rig joins a recording injector, a settable clock and a text log. A test sends
 * messages as a phone, or calls the controller as the host would, and then empties the log and the
 * input list to check what that step caused. Input is kept apart from the log, so the order
 * between the two is not checked. Most cases start by opening a session, since input without one
 * is dropped.
 */
#include "host/remote/remote_controller.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velkrin::host {
namespace {

namespace fam = families;
using companion::InputAction;

constexpr const char* kPhone = "K7Q2M4X9B3C5D6F8G2H4J6K8LM";
constexpr const char* kOther = "A2B3C4D5E6F7G2H3J4K5L6M7NP";

// Records the input instead of carrying it out. A test sets secure to play the secure desktop,
// which the controller asks about again for each message it considers.
struct FakeInput final : InputInjector {
  std::mutex mutex;
  std::vector<InputAction> injected;
  bool secure = false;
  void inject(const InputAction& a) override {
    std::lock_guard lock(mutex);
    injected.push_back(a);
  }
  bool is_secure_desktop() override { return secure; }
};

// Everything the controller did, in one ordered log of texts.
struct Rig {
  std::shared_ptr<FakeInput> input = std::make_shared<FakeInput>();
  std::vector<std::string> log;
  // Time stands still unless a test moves it, so the remaining pause in a reply is an exact
  // number.
  std::uint64_t now = 10'000;
  std::shared_ptr<RemoteController> controller;

  explicit Rig(std::map<std::string, RemotePermission, std::less<>> permissions = {}) {
    // The sink, the clock and the reply targets all capture this, so a Rig must stay where it was
    // built. The assertion leaves just the lambda when it fails, and the test goes on to its own
    // checks.
    auto sink = std::make_shared<const std::function<void(HostEvent)>>([this](HostEvent e) {
      std::string body;
      ASSERT_TRUE(events::serialize_host_event(e, body));
      log.push_back("event " + body);
    });
    controller = std::make_shared<RemoteController>(std::move(permissions), input, sink, [this] { return now; });
  }
  RemoteReplyTarget target(std::string who) {
    return [this, who](const fam::RemoteState& s) {
      log.push_back("reply " + who + " " + std::string(fam::word_of(s.state)) +
                    (s.pause_ms ? " " + std::to_string(*s.pause_ms) : ""));
    };
  }
  // A fresh target goes with each message, but the controller files it just for an open. The id is
  // compared as a string, by content and not by address. mark becomes the peer's allowed flag.
  void send(const char* id, fam::RemoteMsg msg, bool mark = true) {
    controller->on_remote_message(target(id == std::string(kPhone) ? "phone" : "other"),
                                  session::RemotePeer{id, id == std::string(kPhone) ? "Phone" : "Other", mark},
                                  std::move(msg));
  }
  // Empties the log as it returns it, so the next check sees just what happened since. Calls whose
  // result is ignored clear away the setup.
  std::vector<std::string> take() { return std::exchange(log, {}); }
  std::vector<InputAction> inputs() {
    std::lock_guard lock(input->mutex);
    return std::exchange(input->injected, {});
  }
};

// The tests also give kinds as plain numbers: 0 is a move, 2 a zoom, 3 the laser, and 4 lies past
// the last known kind.
fam::RemotePointer pointer(std::uint8_t kind, std::int16_t a, std::int16_t b, std::uint8_t dt = 16) {
  fam::RemotePointer p;
  p.kind = kind;
  p.a = a;
  p.b = b;
  p.dt = dt;
  return p;
}

const std::string kAsking = R"(reply phone asking)";
// Compared as exact text, so the order of the JSON fields counts. pause is put in without quotes,
// to give a number or null.
std::string ev_state(const char* state, const char* pause = "null") {
  return std::string("event {\"ev\":\"remote_state\",\"peer_id\":\"") + kPhone + "\",\"state\":\"" + state +
         "\",\"pause_ms\":" + pause + "}";
}

TEST(RemoteController, NothingIsInjectedUntilTheUserAllows) {
  Rig rig;
  rig.send(kPhone, fam::RemoteOpen{true});
  EXPECT_EQ(rig.take(), (std::vector<std::string>{
                            "reply phone asking", ev_state("asking"),
                            std::string("event {\"ev\":\"remote_ask\",\"peer_id\":\"") + kPhone + "\",\"peer\":\"Phone\"}"}));
  // Every kind of input while asking: nothing.
  rig.send(kPhone, pointer(fam::kPointerMove, 50, 50));
  rig.send(kPhone, pointer(fam::kPointerLaser, 100, 100));
  rig.send(kPhone, fam::RemoteKey{"a", 0, fam::PointerAction::Click});
  rig.send(kPhone, fam::RemoteText{"hello"});
  rig.send(kPhone, fam::RemotePresenter{fam::PresenterAction::Next});
  rig.send(kPhone, fam::RemoteButton{fam::MouseButton::Left, fam::PointerAction::Click});
  // Both lists stay empty: input that arrives while the question is open is dropped without a
  // reply, so the phone is not told again.
  EXPECT_TRUE(rig.inputs().empty());
  EXPECT_TRUE(rig.take().empty());

  // Another phone's Allow does not cover this one.
  rig.controller->record_remote_permission(kOther, true);
  rig.take();
  rig.send(kPhone, fam::RemoteKey{"a", 0, fam::PointerAction::Click});
  EXPECT_TRUE(rig.inputs().empty());

  rig.controller->record_remote_permission(kPhone, true);
  // The order is part of the check: the permission event goes out before the queued steps, then
  // the question is withdrawn, and then the phone gets its reply.
  EXPECT_EQ(rig.take(), (std::vector<std::string>{
                            std::string("event {\"ev\":\"remote_permission\",\"peer_id\":\"") + kPhone +
                                "\",\"allowed\":true}",
                            std::string("event {\"ev\":\"remote_ask_done\",\"peer_id\":\"") + kPhone + "\"}",
                            "reply phone allowed", ev_state("allowed")}));
  rig.send(kPhone, fam::RemoteKey{"a", 0, fam::PointerAction::Click});
  EXPECT_EQ(rig.inputs(), (std::vector<InputAction>{companion::InputKey{"a", fam::PointerAction::Click, 0}}));
}

// The stored Allow is not enough by itself. Without the mark even the open is ignored, so the
// phone gets neither a reply nor a refusal.
TEST(RemoteController, WithoutTheMayControlMarkNothingHappens) {
  Rig rig({{kPhone, RemotePermission::allowed}});
  rig.send(kPhone, fam::RemoteOpen{true}, false);
  rig.send(kPhone, fam::RemoteKey{"a", 0, fam::PointerAction::Click}, false);
  EXPECT_TRUE(rig.take().empty());
  EXPECT_TRUE(rig.inputs().empty());
}

TEST(RemoteController, DenyingAndStopping) {
  struct Case {
    const char* what;
    std::map<std::string, RemotePermission, std::less<>> start;
    std::vector<std::string> after_deny;
    bool laser_hidden;
  };
  // The same call ends in two different replies: denied when the question was still open, closed
  // when control was already granted.
  const Case cases[] = {
      {"deny while asking", {}, {"reply phone denied"}, true},
      {"deny an allowed session", {{kPhone, RemotePermission::allowed}}, {"reply phone closed"}, true},
  };
  for (const auto& c : cases) {
    Rig rig(c.start);
    rig.send(kPhone, fam::RemoteOpen{true});
    rig.take();
    rig.controller->record_remote_permission(kPhone, false);
    std::vector<std::string> replies;
    for (const auto& l : rig.take()) {
      if (l.starts_with("reply")) replies.push_back(l);
    }
    EXPECT_EQ(replies, c.after_deny) << c.what;
    // The laser is hidden in both cases, even though no dot was shown, because erasing a session
    // queues that step without looking.
    EXPECT_EQ(rig.inputs(), (std::vector<InputAction>{companion::InputLaser{0, 0, false}})) << c.what;
    // Refused from now on, without asking.
    rig.send(kPhone, fam::RemoteOpen{true});
    // The denial is remembered, so a second open brings no question, and without a session the key
    // that follows is dropped.
    EXPECT_EQ(rig.take(), (std::vector<std::string>{"reply phone denied", ev_state("denied")})) << c.what;
    rig.send(kPhone, fam::RemoteKey{"a", 0, fam::PointerAction::Click});
    EXPECT_TRUE(rig.inputs().empty()) << c.what;
  }
}

TEST(RemoteController, TranslatesMessagesIntoInput) {
  struct Case {
    const char* what;
    std::vector<fam::RemoteMsg> messages;
    std::vector<InputAction> out;
  };
  using companion::InputKey;
  using companion::InputLaser;
  using companion::InputText;
  using companion::InputZoom;
  const auto click = fam::PointerAction::Click;
  // Each row gives the messages and the whole input they must lead to. In the first zoom row 60
  // and 60 make one step and leave 20, and 79 more reaches just 99. In the second, -150 makes one
  // step back and leaves -50, and -49 more reaches -99. LaserOn and Unknown in the presenter row
  // add nothing to its output.
  const Case cases[] = {
      {"zoom 60 + 60 then 20 kept", {pointer(2, 60, 0), pointer(2, 60, 0), pointer(2, 79, 0)}, {InputZoom{1}}},
      {"zoom -150", {pointer(2, -150, 0), pointer(2, -49, 0)}, {InputZoom{-1}}},
      {"laser clamps and scales", {pointer(3, 2500, 5000), pointer(3, 12000, 10000)},
       {InputLaser{0.25F, 0.5F, true}, InputLaser{1.0F, 1.0F, true}}},
      {"laser off by a negative x", {pointer(3, -1, 5000)}, {InputLaser{0, 0, false}}},
      {"unknown pointer kind", {pointer(4, 10, 10)}, {}},
      {"unknown key f13", {fam::RemoteKey{"f13", 0, click}, fam::RemoteKey{"Left", 0, click}}, {}},
      {"double key becomes click, mods keep 4 bits",
       {fam::RemoteKey{"left", 0xFF, fam::PointerAction::Double}}, {InputKey{"left", click, 0x0F}}},
      {"text a CR LF b", {fam::RemoteText{"a\r\nb"}}, {InputText{"a\nb"}}},
      {"text of 1025 bytes", {fam::RemoteText{std::string(1025, 'x')}}, {}},
      {"text of 1024 bytes", {fam::RemoteText{std::string(1024, 'x')}}, {InputText{std::string(1024, 'x')}}},
      {"presenter", {fam::RemotePresenter{fam::PresenterAction::Next}, fam::RemotePresenter{fam::PresenterAction::Prev},
                     fam::RemotePresenter{fam::PresenterAction::Start}, fam::RemotePresenter{fam::PresenterAction::End},
                     fam::RemotePresenter{fam::PresenterAction::Black}, fam::RemotePresenter{fam::PresenterAction::LaserOn},
                     fam::RemotePresenter{fam::PresenterAction::LaserOff},
                     fam::RemotePresenter{fam::PresenterAction::Unknown}},
       {InputKey{"page_down", click, 0}, InputKey{"page_up", click, 0}, InputKey{"f5", click, 0},
        InputKey{"esc", click, 0}, InputKey{"b", click, 0}, InputLaser{0, 0, false}}},
      {"button", {fam::RemoteButton{fam::MouseButton::Right, fam::PointerAction::Down}},
       {companion::InputButton{1, fam::PointerAction::Down}}},
      {"no move for a zero delta", {pointer(0, 0, 0)}, {}},
  };
  for (const auto& c : cases) {
    // A new Rig for each row, so that no zoom remainder or pointer state carries over from the row
    // before.
    Rig rig({{kPhone, RemotePermission::allowed}});
    rig.send(kPhone, fam::RemoteOpen{true});
    for (const auto& m : c.messages) rig.send(kPhone, m);
    EXPECT_EQ(rig.inputs(), c.out) << c.what;
  }
}

TEST(RemoteController, LocalUsePausesForTwoSeconds) {
  Rig rig({{kPhone, RemotePermission::allowed}});
  rig.send(kPhone, fam::RemoteOpen{true});
  rig.take();
  rig.controller->remote_guard_event(2, false);  // below the threshold
  EXPECT_TRUE(rig.take().empty());
  // The threshold itself counts as local use. The clock is at 10000, so the pause runs to 12000.
  rig.controller->remote_guard_event(3, false);
  EXPECT_EQ(rig.take(), (std::vector<std::string>{"reply phone paused 2000", ev_state("paused", "2000")}));
  // Paused: moves dropped, the laser still shows.
  rig.now += 500;
  rig.send(kPhone, pointer(0, 40, 40));
  rig.send(kPhone, pointer(3, 5000, 5000));
  EXPECT_EQ(rig.inputs(), (std::vector<InputAction>{companion::InputLaser{0.5F, 0.5F, true}}));
  // More local use inside the window: no second reply.
  rig.controller->remote_guard_event(10, false);
  EXPECT_TRUE(rig.take().empty());
  // The hot key repeats it at once.
  rig.controller->remote_guard_event(0, true);
  EXPECT_EQ(rig.take(), (std::vector<std::string>{"reply phone paused 2000", ev_state("paused", "2000")}));
  // After the deadline the next input resumes and is carried out.
  rig.now += 2000;
  rig.send(kPhone, fam::RemoteKey{"a", 0, fam::PointerAction::Click});
  EXPECT_EQ(rig.take(), (std::vector<std::string>{"reply phone allowed", ev_state("allowed")}));
  EXPECT_EQ(rig.inputs().size(), 1U);
}

TEST(RemoteController, SecureDesktopInjectsNothing) {
  Rig rig({{kPhone, RemotePermission::allowed}});
  rig.send(kPhone, fam::RemoteOpen{true});
  rig.take();
  rig.input->secure = true;
  rig.send(kPhone, pointer(0, 40, 40));
  rig.send(kPhone, pointer(3, 5000, 5000));
  rig.send(kPhone, fam::RemoteText{"secret"});
  // Three messages bring one reply, because the phase changes with the first of them. The laser,
  // which still shows during a pause, is dropped here.
  EXPECT_EQ(rig.take(), (std::vector<std::string>{"reply phone secure_desktop", ev_state("secure_desktop")}));
  EXPECT_TRUE(rig.inputs().empty());
  rig.input->secure = false;
  // Leaving the secure desktop is noticed with the next message, which is answered with allowed
  // and also carried out.
  rig.send(kPhone, fam::RemoteText{"x"});
  EXPECT_EQ(rig.take(), (std::vector<std::string>{"reply phone allowed", ev_state("allowed")}));
  EXPECT_EQ(rig.inputs().size(), 1U);
}

TEST(RemoteController, ForgettingAsksAgain) {
  Rig rig({{kPhone, RemotePermission::denied}});
  // The phone has no session, so this removes the stored denial without a reply. The next open
  // then finds no entry and raises the question again.
  rig.controller->forget(kPhone);
  EXPECT_EQ(rig.controller->permission_of(kPhone), RemotePermission::unset);
  rig.send(kPhone, fam::RemoteOpen{true});
  EXPECT_EQ(rig.take().front(), "reply phone asking");
}

TEST(RemoteController, CloseEndsTheSessionAndHidesTheLaser) {
  Rig rig({{kPhone, RemotePermission::allowed}});
  rig.send(kPhone, fam::RemoteOpen{true});
  rig.take();
  rig.send(kPhone, fam::RemoteOpen{false});
  EXPECT_EQ(rig.take(), (std::vector<std::string>{"reply phone closed", ev_state("closed")}));
  EXPECT_EQ(rig.inputs(), (std::vector<InputAction>{companion::InputLaser{0, 0, false}}));
  // The permission is still allowed here. The key is dropped because the session is gone, so the
  // phone would have to open again first.
  rig.send(kPhone, fam::RemoteKey{"a", 0, fam::PointerAction::Click});
  EXPECT_TRUE(rig.inputs().empty());
}

}  // namespace
}  // namespace velkrin::host
