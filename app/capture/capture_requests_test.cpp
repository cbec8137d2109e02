/*
 * Exercises the capture commands, hot keys, tracker, delivery and reveal through a fake app
 * runtime and a real host object built for tests. The fixture builds the host but leaves it out of
 * the app until start_host puts it in AppState's slot, so a test chooses whether requests meet a
 * running host. Commands go in as JSON through call or failure, and results are read back from the
 * capture tool, the pending table, the recorded shell calls, the toasts and an in-memory
 * clipboard. A desktop table stands for the windows on screen. With no phone to answer, a started
 * capture stays in progress until a test cancels it or reports it finished.
 */
#include "app/capture/capture_requests.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/bridge/bridge_hooks.h"
#include "app/capture/capture_reveal.h"
#include "app/clipboard/clipboard_access.h"
#include "app/state/app_state.h"
#include "app/testing/fake_app.h"
#include "app/testing/test_host.h"
#include "companion/catalog/catalog.h"
#include "host/print/print_tool.h"
#include "host/service/host.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/standin/shell_exec_record.h"
#include "platform/testing/desktop_table.h"
#include "platform/testing/memory_clipboard.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/eventually.h"

namespace velkrin::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// A clock that never moves: a dialog without a phone waits without end and
// changes nothing after its first "waiting_phone".
class StillClock final : public host::capture::CaptureClock {
 public:
  // The same instant each time, so a deadline reckoned from this clock is never reached.
  host::capture::Clock::time_point now() override { return host::capture::Clock::time_point(1s); }
  // Sleeps for real, whatever duration is asked, so that a dialog thread waiting on the frozen
  // clock yields instead of spinning.
  void sleep_for(host::capture::Clock::duration) override { std::this_thread::sleep_for(20ms); }
};

// Replaces the host's tools with ones rooted under the given data folder. The customizing lambda
// captures by reference, so it has to run before this function returns.
std::shared_ptr<host::Host> host_with_captures(const fs::path& data, host::HostEventSink sink) {
  return testing::make_test_host(data, std::move(sink), [&](host::HostParts& parts) {
    parts.tools = std::make_shared<host::ToolsManager>();
    parts.tools->captures_dir = data / "Captures";
    // The config reads captures_dir and waiting from the tools object, which is why both the
    // object and its folder are set first. The peer lambda returns an empty list, so no phone is
    // ever there to take a request.
    parts.tools->capture = std::make_shared<host::capture::CaptureTool>(host::capture::CaptureToolConfig{
        parts.tools->captures_dir, nullptr, [] { return std::vector<host::capture::PeerSession>{}; },
        std::make_shared<StillClock>(), 77, parts.tools->waiting});
    // Shares the waiting object with the capture tool. The hot key test needs a print tool here to
    // see the printing setting reach the running host.
    parts.tools->print =
        host::print::PrintTool::create({data / "print-spool", nullptr, nullptr, true, nullptr, parts.tools->waiting});
  });
}

class CaptureRequests : public ::testing::Test {
 protected:
  // The order matters: the runtime's queue is drained first so that set-up cannot later overwrite
  // the settings put in here. The host is built last and stays out of the app until start_host.
  void SetUp() override {
    rt_ = testing::start_fake_app(shell_);
    app_ = rt_->handle();
    rt_->drain();  // set-up has run
    {
      // Set-up read the shared test home's file: this test keeps its own.
      const auto state = capture_state(app_);
      // Set-up's tracker and the commands may read the same state, so even the test changes the
      // settings under their mutex.
      std::lock_guard lock(state->settings_mutex);
      state->settings = {};
      state->settings_path = dir_.path() / "config" / "capture-settings.json";
    }
    // app_clipboard prefers this slot to the system clipboard, so a test run leaves the
    // developer's own clipboard alone.
    ASSERT_TRUE(app_.manage(std::make_shared<ClipboardSlot>(ClipboardSlot{&clip_})));
    host_ = host_with_captures(dir_.path() / "data", nullptr);
    ASSERT_TRUE(host_);
    // Tests compare the whole list of recorded shell calls, so whatever came before is dropped.
    platform::standin::clear_shell_calls();
  }
  // The desktop table is set through a free function and outlives the fixture; without this reset
  // the next test would start with this one's windows.
  void TearDown() override { platform::testing::set_desktop(std::nullopt); }
  void start_host() { app_.state<AppState>()->host_slot.set(host_); }

  // Expects the command to resolve and gives its parsed answer. A command without a result also
  // yields null, so a missing answer is told apart only by the failure recorded here.
  Json call(const std::string& command, const Json& args = Json::object()) {
    const auto answer = rt_->invoke("main", command, args.dump());
    EXPECT_TRUE(answer) << command;
    if (!answer) return nullptr;
    EXPECT_EQ(answer->kind, shell::PageAnswer::Kind::resolved) << command << ": " << answer->json;
    return Json::parse(answer->json);
  }
  // The counterpart of call: expects a rejection, whose JSON is a plain string holding the error
  // text.
  std::string failure(const std::string& command, const Json& args = Json::object()) {
    const auto answer = rt_->invoke("main", command, args.dump());
    EXPECT_TRUE(answer && answer->kind == shell::PageAnswer::Kind::rejected) << command;
    return answer ? Json::parse(answer->json).get<std::string>() : "";
  }
  // Reads the fixture's own host, so it works whether or not start_host has run.
  std::shared_ptr<host::capture::CaptureTool> tool() { return host_->tools->capture; }
  // Keeps only the two capture hot keys, in the order they were registered, so other shortcuts of
  // the app do not disturb the comparisons.
  std::vector<std::string> shortcuts() {
    std::vector<std::string> out;
    for (const auto& s : rt_->registered_shortcuts()) {
      if (s.accelerator == kPhotoShortcut || s.accelerator == kScanShortcut) out.push_back(s.accelerator);
    }
    return out;
  }

  // Members are destroyed in reverse order: the clipboard and the shell are declared before the
  // runtime because the app holds a bare pointer to the one and was started on the other. The
  // folder comes first so that it goes last, after the host that writes into it.
  platform::testing::TempDir dir_{"velkrin-capture-requests"};
  platform::testing::MemoryClipboard clip_;
  testing::FakeShell shell_;
  std::shared_ptr<testing::FakeRuntime> rt_;
  platform::AppHandle app_;
  std::shared_ptr<host::Host> host_;
};

// Five windows with the given one in front. Handles 7 and 11 are ordinary programs; 8 carries this
// process's id, 9 is the taskbar and 10 has the class of a Windows menu, which are the three kinds
// the tracker must pass over.
platform::testing::DesktopTable desk(platform::WindowHandle front) {
  platform::testing::DesktopTable t;
  t.windows = {{7, 4100, "C:\\Office\\WINWORD.EXE", "OpusApp", "Doc1", false},
               {8, static_cast<std::uint32_t>(platform::current_process_id()), "/velkrin", "Main", "Velkrin", false},
               {9, 4300, "C:\\Windows\\explorer.exe", "Shell_TrayWnd", "", false},
               {10, 4400, "C:\\Windows\\explorer.exe", "#32768", "", false},
               {11, 4500, "C:\\Windows\\notepad.exe", "Notepad", "", false}};
  t.foreground = front;
  return t;
}

// No start_host here. Asking for a capture is an error the user sees, while listing and cancelling
// answer with an empty list and false, so the page can call them at any time.
TEST_F(CaptureRequests, BeforeTheHostRunsRequestsFailAndTheListsAreEmpty) {
  EXPECT_EQ(failure("capture_request", {{"kind", "photo"}}), companion::t("error.starting"));
  EXPECT_EQ(call("captures"), Json::array());
  EXPECT_EQ(call("capture_cancel", {{"id", 1}}), false);
}

TEST_F(CaptureRequests, OnlyTheExactWordScanAsksForAScanAndAFolderServesOneCapture) {
  start_host();
  const struct {
    const char* kind;
    const char* expected;
  } cases[] = {{"scan", "scan"}, {"Scan", "photo"}, {"photo", "photo"}, {"", "photo"}};
  // The comparison is case-sensitive and anything unknown, the empty string included, falls back
  // to a photo instead of failing.
  for (const auto& c : cases) {
    const auto id = call("capture_request", {{"kind", c.kind}, {"toFolder", nullptr}}).get<std::uint64_t>();
    EXPECT_EQ(tool()->capture(id)->kind, c.expected) << c.kind;
  }
  const auto chosen = dir_.path() / "Chosen";
  const auto id = call("capture_request", {{"kind", "photo"}, {"toFolder", platform::path_utf8(chosen)}});
  // The chosen folder travels in the pending entry alone; the saved destination must still be the
  // default afterwards.
  const auto pending = take_pending_capture(app_, id.get<std::uint64_t>());
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->folder, chosen);
  EXPECT_EQ(current_capture_settings(app_).destination.mode, companion::DestinationMode::insert);

  const auto list = call("captures");
  // Four captures from the table of cases and the one with a folder.
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0]["id"], id);  // newest first
  std::vector<std::string> keys;
  for (const auto& [k, v] : list[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"detail", "id", "kind", "mime", "name", "pages", "path", "peer",
                                            "peer_id", "state", "wait_left_s"}));  // nlohmann::json sorts keys
  // Parsing sorts the keys, so the order is checked on the raw text: in [{"id" the bracket is at
  // 0, the brace at 1 and the key at 2.
  const auto raw = rt_->invoke("main", "captures", "{}");
  EXPECT_EQ(raw->json.find("\"id\""), 2u);  // the answer itself keeps the fixed order
}

TEST_F(CaptureRequests, TheTrackerKeepsTheLastOtherProgramsWindowAndRequestsAimAtIt) {
  start_host();
  platform::testing::set_desktop(desk(7));
  // This pass remembers window 7. The three that follow must leave it in place, although each has
  // another window in front.
  track_foreground_once(app_);
  for (platform::WindowHandle skipped : {8, 9, 10}) {
    platform::testing::set_desktop(desk(skipped));
    track_foreground_once(app_);
  }
  const auto id = start_foreground_capture(app_, false, std::nullopt);
  ASSERT_TRUE(id);
  const auto pending = take_pending_capture(app_, *id);
  ASSERT_TRUE(pending && pending->target);
  // The row's path is C:\Office\WINWORD.EXE: the target keeps only the file name, in lower case.
  EXPECT_EQ(pending->target->exe, "winword.exe");

  // The remembered window closed: the request has no target.
  auto gone = desk(8);
  // Removes the first row, handle 7. The tracker does not run again, so the request itself has to
  // notice that the remembered window no longer exists.
  gone.windows.erase(gone.windows.begin());
  platform::testing::set_desktop(gone);
  const auto later = start_foreground_capture(app_, false, std::nullopt);
  EXPECT_FALSE(take_pending_capture(app_, *later)->target);
}

TEST_F(CaptureRequests, HotKeysFollowTheSettingAndAimAtTheWindowInFront) {
  start_host();
  EXPECT_TRUE(shortcuts().empty());
  platform::testing::set_desktop(desk(11));
  // With the setting off even a press that reaches the app must not start a capture.
  rt_->press_shortcut({std::string(kPhotoShortcut)}, platform::ShortcutState::pressed);
  rt_->drain();
  EXPECT_TRUE(tool()->capture_list().empty());

  // Starts from the current settings so that only the two changed values differ in what is sent.
  auto settings = companion::capture_settings_to_json(current_capture_settings(app_));
  settings["hotkey"] = true;
  settings["printing"] = false;
  // Makes the later check meaningful: printing has to be on now for the command to be what turned
  // it off.
  ASSERT_TRUE(host_->tools->print && host_->tools->print->printing_enabled());
  EXPECT_EQ(call("set_capture_settings", {{"settings", Json::parse(settings.dump())}}), nullptr);
  EXPECT_EQ(shortcuts(), (std::vector<std::string>{"Ctrl+Alt+P", "Ctrl+Alt+S"}));
  EXPECT_FALSE(host_->tools->print->printing_enabled());  // the running host's print tool follows
  const auto file = dir_.path() / "config" / "capture-settings.json";
  EXPECT_EQ(Json::parse(std::ifstream(file))["hotkey"], true);
  // The settings end up under their final name with no temporary file left beside them.
  EXPECT_FALSE(fs::exists(dir_.path() / "config" / "capture-settings.tmp"));

  // One release and one press: a single entry in the list shows that only the press counts.
  rt_->press_shortcut({std::string(kScanShortcut)}, platform::ShortcutState::released);
  rt_->press_shortcut({std::string(kScanShortcut)}, platform::ShortcutState::pressed);
  rt_->drain();
  const auto list = tool()->capture_list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].kind, "scan");
  // The hot key takes the window in front as it is, notepad included.
  EXPECT_EQ(take_pending_capture(app_, list[0].id)->target->exe, "notepad.exe");

  settings["hotkey"] = false;
  call("set_capture_settings", {{"settings", Json::parse(settings.dump())}});
  EXPECT_TRUE(shortcuts().empty());
}

TEST_F(CaptureRequests, SettingsThatCannotBeWrittenChangeNothing) {
  const auto blocker = dir_.path() / "blocker";
  // A regular file cannot hold children, so saving to a path below it fails on every platform and
  // needs no permission tricks.
  std::ofstream(blocker) << "a file where a folder should be";
  {
    const auto state = capture_state(app_);
    std::lock_guard lock(state->settings_mutex);
    state->settings_path = blocker / "capture-settings.json";
  }
  const auto before = current_capture_settings(app_);
  auto settings = companion::capture_settings_to_json(before);
  settings["hotkey"] = true;
  settings["original_photos"] = true;
  EXPECT_FALSE(failure("set_capture_settings", {{"settings", Json::parse(settings.dump())}}).empty());
  // A failed save must leave memory, hot keys and the page's view as they were, otherwise the
  // running app would differ from what the next start reads.
  EXPECT_EQ(current_capture_settings(app_), before);
  EXPECT_TRUE(shortcuts().empty());
  EXPECT_EQ(call("capture_settings"), Json::parse(companion::capture_settings_to_json(before).dump()));
}

TEST_F(CaptureRequests, CancelDropsThePendingEntryAndEndsOnlyCapturesInProgress) {
  start_host();
  const auto id = *start_foreground_capture(app_, false, std::nullopt);
  EXPECT_EQ(call("capture_cancel", {{"id", id}}), true);
  EXPECT_EQ(tool()->capture(id)->state, "cancelled");
  EXPECT_FALSE(take_pending_capture(app_, id));
  const auto again = *start_foreground_capture(app_, false, std::nullopt);
  // Ends the capture behind the command's back, leaving its pending entry in place. The command
  // then finds nothing in progress and answers false, yet must still clear that entry.
  tool()->cancel(again);
  EXPECT_EQ(call("capture_cancel", {{"id", again}}), false);
  EXPECT_FALSE(take_pending_capture(app_, again));  // removed all the same
}

TEST_F(CaptureRequests, OnlyFilesInTheCaptureFoldersOrSavedByACaptureAreShown) {
  start_host();
  const auto captures = tool()->captures_dir();
  fs::create_directories(captures);
  std::ofstream(captures / "IMG_1.JPG") << "x";
  const auto elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "IMG_1.JPG") << "same name";
  std::ofstream(dir_.path() / "inside.jpg") << "x";

  EXPECT_EQ(call("reveal_capture", {{"path", platform::path_utf8(captures / "IMG_1.JPG")}}), nullptr);
  const std::string moved = companion::t("error.fileMoved");
  // Among the refused paths are a file that shares its name with a captured one but lies in
  // another folder, one that does not exist and a relative path. All of them get the same text.
  for (const auto& p : {elsewhere / "IMG_1.JPG", captures / "gone.jpg", captures / ".." / "inside.jpg",
                        fs::path("IMG_1.JPG")}) {
    EXPECT_EQ(failure("reveal_capture", {{"path", platform::path_utf8(p)}}), moved) << p;
  }
  const auto calls = platform::standin::shell_calls();
  // Only the first request reached the shell; the refusals stopped before it.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (platform::standin::ShellCall{"reveal", platform::path_utf8(captures / "IMG_1.JPG")}));

  // The folder the settings name counts too.
  auto settings = companion::capture_settings_to_json(current_capture_settings(app_));
  // The file refused a moment ago becomes allowed once its folder is the configured destination.
  settings["destination"] = {{"mode", "folder"}, {"path", platform::path_utf8(elsewhere)}};
  call("set_capture_settings", {{"settings", Json::parse(settings.dump())}});
  EXPECT_EQ(call("reveal_capture", {{"path", platform::path_utf8(elsewhere / "IMG_1.JPG")}}), nullptr);
}

TEST_F(CaptureRequests, AFinishedCaptureIsDeliveredOnceAndOnlyWhenDone) {
  start_host();
  platform::testing::set_desktop(desk(11));
  // Makes notepad the remembered window, which the toast names further down.
  track_foreground_once(app_);
  const auto hooks = app_.state<BridgeHooks>();
  ASSERT_TRUE(hooks && hooks->capture_finished);

  const auto cancelled = *start_foreground_capture(app_, false, std::nullopt);
  // Not done and without a file: the pending entry is used up but nothing is delivered, which the
  // single toast at the end confirms.
  hooks->capture_finished({cancelled, false, std::nullopt, false, false, std::nullopt});
  EXPECT_FALSE(take_pending_capture(app_, cancelled));

  const auto id = *start_foreground_capture(app_, false, std::nullopt);
  const auto file = tool()->captures_dir() / "IMG_9.JPG";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "not really a jpeg";
  // The first report takes the pending entry, and that entry is what allows a delivery. The repeat
  // finds none and does nothing.
  hooks->capture_finished({id, true, file, false, false, std::string("image/jpeg")});
  hooks->capture_finished({id, true, file, false, false, std::string("image/jpeg")});  // no second delivery
  (void)platform::testing::eventually([&] { return !rt_->toasts().empty(); });
  std::this_thread::sleep_for(100ms);  // room for a second toast, which must not come
  const auto toasts = rt_->toasts();
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].body, companion::t_with("capture.toast.cantTake", {{"app", "Notepad"}}));
  // The file itself is still offered for pasting, even though its bytes are no picture.
  EXPECT_TRUE(clip_.formats().contains(platform::kClipFileList));
  EXPECT_FALSE(clip_.formats().contains(platform::kClipDib));  // it did not decode
  EXPECT_EQ(call("reveal_capture", {{"path", platform::path_utf8(file)}}), nullptr);
}

TEST_F(CaptureRequests, TheToastsRevealActionShowsTheFileOrElseTheMainWindow) {
  start_host();
  const auto file = tool()->captures_dir() / "a.png";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
  const auto data = [](const fs::path& p) { return Json{{"velkrin_capture_path", platform::path_utf8(p)}}.dump(); };
  // Four activations: a file that exists, one that is gone, a path that is a number instead of a
  // string, and no data at all. Only the first may lead to a reveal, and the others must not
  // throw.
  rt_->act_on_notification({"reveal", "velkrin.capture", data(file)});
  rt_->act_on_notification({"reveal", "velkrin.capture", data(file.parent_path() / "moved.png")});
  rt_->act_on_notification({"reveal", "velkrin.capture", std::string("{\"velkrin_capture_path\":3}")});
  rt_->act_on_notification({"reveal", "velkrin.capture", std::nullopt});
  rt_->drain();
  EXPECT_EQ(platform::standin::shell_calls(),
            (std::vector<platform::standin::ShellCall>{{"reveal", platform::path_utf8(file)}}));
  // The toast's button depends on this action type having been registered during set-up, with the
  // same ids that the activations above use.
  const auto types = rt_->action_types();
  const auto capture = std::find_if(types.begin(), types.end(), [](const auto& t) { return t.id == "velkrin.capture"; });
  ASSERT_NE(capture, types.end());
  ASSERT_EQ(capture->actions.size(), 1u);
  EXPECT_EQ(capture->actions[0].id, "reveal");
}

TEST_F(CaptureRequests, PickingAFolderGivesItsPathOrNullAndChangesNoSetting) {
  const auto before = current_capture_settings(app_);
  const auto folder = dir_.path() / "Scans";
  // The answer has to be queued before the command runs, since the fake dialog takes it when it
  // opens.
  rt_->answer_next_dialog(std::vector<fs::path>{folder});
  // The dialog answers on the main thread, which invoke_waiting serves.
  const auto pick = [&] { return rt_->invoke_waiting("main", "pick_capture_folder", "{}", 10s); };
  auto chosen = pick();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(Json::parse(chosen->json), platform::path_utf8(folder));
  rt_->answer_next_dialog(std::nullopt);
  auto cancelled = pick();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(Json::parse(cancelled->json), nullptr);
  EXPECT_EQ(current_capture_settings(app_), before);
}

}  // namespace
}  // namespace velkrin::app
