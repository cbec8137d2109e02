/*
 * These tests send the note and clipboard-history commands by name through a fake app and check
 * what comes back. The commands run against a real sync hub whose clock the tests move by hand.
 * Results are then read from several sides: the lists the view would get, the operation logs in
 * the replica, the in-memory clipboard, the outbox, the dialogs and the raised events. A test
 * calls attach() before it needs a host; without it the commands meet an app that is still
 * starting. The last tests cover the history shortcut and the tray icon on the same fake app.
 */
#include "app/commands/note_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/clipboard/clipboard_access.h"
#include "app/clipboard/clipboard_monitor.h"
#include "app/outbox/outbox.h"
#include "app/state/app_state.h"
#include "app/testing/fake_app.h"
#include "app/testing/test_host.h"
#include "companion/catalog/catalog.h"
#include "companion/sync/apply.h"
#include "companion/sync/clip_history.h"
#include "platform/testing/memory_clipboard.h"
#include "platform/testing/process_probe.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::app {
namespace {

namespace sync = companion::sync;
using nlohmann::json;
using platform::testing::MemoryClipboard;
using shell::PageAnswer;

// Where the injected clock starts, in milliseconds. Tests compare stamps with kNow plus an exact
// offset, so nothing here depends on the real time.
constexpr std::uint64_t kNow = 1'760'000'000'000;

// A fake application whose host holds a sync hub on an injected clock that
// records the "changed" events it raises. Without a host until attach().
class SyncCommands : public ::testing::Test {
 protected:
  // The clipboard slot has to be managed before the first command runs, because the copy commands
  // write to clip_ through it.
  void SetUp() override {
    rt_ = testing::start_fake_app(shell_);
    companion::set_locale("en");  // the errors are compared in English
    app_ = rt_->handle();
    ASSERT_TRUE(app_.manage(std::make_shared<ClipboardSlot>(ClipboardSlot{&clip_})));
    state_ = app_.state<AppState>();
  }
  // The wait comes before the members are destroyed, so no delivery thread is left using the app's
  // state. After 20 seconds the test fails instead of hanging.
  void TearDown() override {
    // Deliveries of note copies run on threads of their own.
    EXPECT_TRUE(wait_for_file_deliveries(std::chrono::seconds(20)));
  }

  // Builds the hub first, then the host that carries it, and fills the host slot last, so a
  // command finds either no host or a complete one. The assertion inside returns from this helper
  // only; it does not end the calling test.
  void attach() {
    host::SyncHubParts parts;
    parts.pc_name = "Desk";
    parts.settings_path = dir_.path() / "settings.json";
    // The lambda holds its own reference to the clock, so a later store() or fetch_add() by the
    // test is what the hub reads next.
    parts.now_ms = [c = clock_] { return c->load(); };
    parts.events = std::make_shared<const std::function<void(host::HostEvent)>>([this](host::HostEvent e) {
      if (auto* ev = std::get_if<host::events::Sync>(&e)) {
        std::lock_guard lock(events_mu_);
        statuses_.push_back(ev->status);
      }
    });
    hub_ = std::make_shared<host::SyncHub>(std::move(parts));
    // The host gets the very hub the fixture keeps, which lets tests inspect or change
    // hub_->replica beside the commands.
    host_ = testing::make_test_host(dir_.path() / "data", nullptr, [this](host::HostParts& p) { p.sync = hub_; });
    ASSERT_TRUE(host_);
    state_->host_slot.set(host_);
  }

  // The command's answer: resolved JSON, or the rejection's text.
  struct Reply {
    // On a rejection value is null and error holds the text; on success error is empty.
    bool ok = false;
    json value;
    std::string error;
  };
  // Runs one command for the "main" window and waits for its answer. A rejection is itself a JSON
  // string, so it is parsed too. With no answer at all the test is marked failed and a Reply with
  // ok false comes back, so the caller can go on.
  Reply call(const std::string& command, const json& args = json::object()) {
    const auto a = rt_->invoke_waiting("main", command, args.dump());
    EXPECT_TRUE(a) << command;
    if (!a) return {};
    if (a->kind == PageAnswer::Kind::resolved) return {true, json::parse(a->json), ""};
    return {false, nullptr, json::parse(a->json).get<std::string>()};
  }

  std::vector<std::string> statuses() {
    std::lock_guard lock(events_mu_);
    return statuses_;
  }
  // Looks the note up through sync_notes, so the tests see what the view would see. A note that is
  // not listed, such as a deleted one, gives null.
  json note(const std::string& id) {
    for (const auto& n : call("sync_notes").value) {
      if (n["id"] == id) {
        return n;
      }
    }
    return nullptr;
  }
  // Makes a note through the commands alone. The heads are read after the title is set and just
  // before the body is saved, so the save starts from the note's current state. Empty arguments
  // skip their step and record no operation for it.
  std::string new_note(const std::string& body = "", const std::string& title = "") {
    const std::string id = call("note_new").value.get<std::string>();
    if (!title.empty()) {
      EXPECT_TRUE(call("note_set", {{"id", id}, {"field", "title"}, {"value", title}}).ok);
    }
    if (!body.empty()) {
      EXPECT_TRUE(call("note_save_body", {{"id", id}, {"body", body}, {"heads", note(id)["heads"]}}).ok);
    }
    return id;
  }
  // Adds up the log lengths of all devices in one namespace, 0 if it has no stream yet. Tests take
  // it before and after a command to tell whether something was recorded. The lock ends with the
  // call, so a command can follow at once.
  std::size_t op_count(std::string_view ns) {
    std::lock_guard lock(hub_->mutex);
    const auto it = hub_->replica.streams.find(std::string(ns));
    if (it == hub_->replica.streams.end()) return 0;
    std::size_t n = 0;
    for (const auto& [device, log] : it->second.logs) n += log.size();
    return n;
  }
  // Puts an item into the history as if a phone had sent it a minute ago. It writes to the replica
  // directly and does not call commit_and_push, so it adds no "changed" status of its own. The
  // lock is held for both the capture and the pin.
  std::string clip(const std::string& text, bool pinned = false, std::optional<std::string> html = std::nullopt,
                   std::string kind = "text") {
    std::lock_guard lock(hub_->mutex);
    sync::ClipCapture capture;
    capture.kind = std::move(kind);
    capture.text = text;
    capture.html = std::move(html);
    auto id = sync::record_clip(hub_->replica, capture, "Anna's phone", "iphone", "text", clock_->load() - 60'000);
    // The result has two levels, and both must hold a value before the id can be taken with **id.
    EXPECT_TRUE(id && *id);
    if (pinned) {
      sync::Fields f{{"pinned", true}};
      EXPECT_TRUE(sync::local_op(hub_->replica, sync::kClipNamespace, **id, std::move(f), std::nullopt, kNow));
    }
    return **id;
  }
  // A read error is returned in angle brackets, so a failed comparison prints the reason instead
  // of an empty text.
  std::string clipboard_text() {
    auto text = clip_.read_text();
    return text ? *text : "<" + text.error() + ">";
  }
  // The items that went to the outbox (no phone is connected), at least n.
  std::vector<OutboxItem> queued(std::size_t n) {
    // Polls every 5 ms for up to 20 seconds, since the items arrive from other threads. On a
    // timeout fewer than n items come back, so callers check the size.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (queued_.size() < n && std::chrono::steady_clock::now() < until) {
      // take_all empties the outbox, so what it gives is gathered in queued_. A second call in the
      // same test therefore counts the earlier items as well.
      for (auto& item : state_->outbox_queue.with([](OutboxQueue& q) { return q.take_all(); })) {
        queued_.push_back(std::move(item));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return queued_;
  }

  platform::testing::TempDir dir_{"velkrin_notes"};
  // Declared before rt_ and so destroyed after the fixture lets go of it: the app holds a plain
  // pointer to this clipboard.
  MemoryClipboard clip_;
  testing::FakeShell shell_;
  std::shared_ptr<testing::FakeRuntime> rt_;
  platform::AppHandle app_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<std::atomic<std::uint64_t>> clock_ = std::make_shared<std::atomic<std::uint64_t>>(kNow);
  std::shared_ptr<host::SyncHub> hub_;
  std::shared_ptr<host::Host> host_;
  std::mutex events_mu_;
  std::vector<std::string> statuses_;  // guarded by events_mu_
  std::vector<OutboxItem> queued_;
};

// Reading commands answer with empty results before the host runs, so the view can draw itself at
// once; commands that need the hub are rejected with one common text.
TEST_F(SyncCommands, BeforeTheHostRunsListsAreEmptyAndChangesWaitForIt) {
  const std::string starting = "Velkrin is still starting";
  struct Case {
    const char* command;
    json args;
    bool ok;
    std::string answer;  // the JSON answer, or the error text
  };
  const Case cases[] = {
      {"sync_notes", json::object(), true, "[]"},
      {"sync_clips", json::object(), true, "[]"},
      {"sync_live", json::object(), true, "false"},
      {"note_new", json::object(), false, starting},
      {"note_save_body", {{"id", "n"}, {"body", "b"}, {"heads", json::array()}}, false, starting},
      {"note_set", {{"id", "n"}, {"field", "pinned"}, {"value", true}}, false, starting},
      {"note_delete", {{"id", "n"}}, false, starting},
      {"note_resolve", {{"id", "n"}, {"keep", "k"}}, false, starting},
      {"note_copy", {{"id", "n"}}, false, starting},
      {"clip_clear", json::object(), false, starting},
      {"clip_pin", {{"id", "c"}, {"pinned", true}}, false, starting},
      {"clip_copy", {{"id", "c"}, {"formatted", true}}, false, starting},
      {"clip_send", {{"id", "c"}}, false, starting},
  };
  for (const auto& c : cases) {
    const auto r = call(c.command, c.args);
    EXPECT_EQ(r.ok, c.ok) << c.command;
    // One column serves both outcomes: the dumped JSON for a resolved answer, the plain error text
    // for a rejected one.
    EXPECT_EQ(c.ok ? r.value.dump() : r.error, c.answer) << c.command;
  }
}

TEST_F(SyncCommands, ANewNoteIsListedEmptyAndTheViewHearsChanged) {
  attach();
  const auto id = call("note_new");
  ASSERT_TRUE(id.ok);
  EXPECT_TRUE(uuid_form(id.value.get<std::string>()));
  const auto n = note(id.value.get<std::string>());
  ASSERT_TRUE(n.is_object());
  EXPECT_EQ(n["title"], "");
  EXPECT_EQ(n["body"], "");
  EXPECT_EQ(n["conflicts"], json::array());
  EXPECT_EQ(n["color"], "none");
  EXPECT_EQ(n["created"], kNow);
  ASSERT_EQ(n["heads"].size(), 1u);
  // A head is [wall, counter, device], hence three entries.
  EXPECT_EQ(n["heads"][0].size(), 3u);
  // Exactly one status: the creation raised it, and the listing done by note() raised none.
  EXPECT_EQ(statuses(), std::vector<std::string>{"changed"});
  EXPECT_EQ(call("sync_live").value, false) << "no phone has a sync session";
}

// A save names the heads it was based on and answers with the new ones. The editor has to use
// those for its next save; saving from old heads again would count as a second, parallel edit.
TEST_F(SyncCommands, SavingABodyAnswersTheHeadsToSaveFromNext) {
  attach();
  const std::string id = new_note("first");
  const json heads = note(id)["heads"];
  const auto ops = op_count("note");

  // The body it shows, from the heads it shows: nothing is written.
  const auto same = call("note_save_body", {{"id", id}, {"body", "first"}, {"heads", heads}});
  ASSERT_TRUE(same.ok);
  EXPECT_EQ(same.value, heads);
  EXPECT_EQ(op_count("note"), ops);

  // Moving the clock makes the new stamp recognisable: its wall part must be kNow + 5000.
  clock_->store(kNow + 5000);
  const auto changed = call("note_save_body", {{"id", id}, {"body", "second"}, {"heads", heads}});
  ASSERT_TRUE(changed.ok);
  ASSERT_EQ(changed.value.size(), 1u);
  EXPECT_EQ(changed.value[0][0], kNow + 5000);
  EXPECT_EQ(note(id)["heads"], changed.value);
  EXPECT_EQ(note(id)["body"], "second");

  // Heads that are not [u64, u32, text] never reach the note.
  for (const auto& bad : {json::array({json::array({kNow, 1})}), json::array({json::array({"1", 1, "D"})}),
                          json::array({json::array({kNow, 4294967296ull, "D"})}),
                          json::array({json::array({-1, 0, "D"})}), json::array({"x"})}) {
    // The bad heads are, in order, one without a device, one with its wall time as text, one with
    // the counter 4294967296 (one above the largest u32), one with a negative wall time and one
    // that is no array. The error must name `heads`, which shows that the argument check refused
    // it.
    const auto r = call("note_save_body", {{"id", id}, {"body", "third"}, {"heads", bad}});
    EXPECT_FALSE(r.ok) << bad.dump();
    EXPECT_NE(r.error.find("`heads`"), std::string::npos) << r.error;
  }
  EXPECT_EQ(note(id)["body"], "second");
}

TEST_F(SyncCommands, SetChecksTheFieldAgainstTheValueAndBoundsIt) {
  attach();
  const std::string id = new_note();
  json ten = json::array();
  for (int i = 0; i < 10; ++i) ten.push_back("t" + std::to_string(i));
  struct Case {
    std::string field;
    json value;
    std::string error;  // empty: taken
    std::string key;    // the NoteItem key that shows it
    json shown;
  };
  // Besides wrong types this covers the limits. Of the tags t0 to t9 the first eight stay, and the
  // number 1 between "a" and "b" is dropped without failing the call. The accented title has 600
  // characters, its first one taking two bytes; it is cut to that one plus 511, so the limit of
  // 512 counts characters, not bytes.
  const Case cases[] = {
      {"pinned", "yes", "cannot set pinned", "", nullptr},
      {"pinned", true, "", "pinned", true},
      {"tags", json::array({"a", 1, "b"}), "", "tags", json::array({"a", "b"})},
      {"tags", ten, "", "tags", json::array({"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7"})},
      {"tags", json::array({std::string(70, 'g')}), "", "tags", json::array({std::string(64, 'g')})},
      {"title", std::string(600, 'x'), "", "title", std::string(512, 'x')},
      {"title", "\xC3\xA9" + std::string(599, 'e'), "", "title", "\xC3\xA9" + std::string(511, 'e')},
      {"color", "blue", "", "color", "blue"},
      {"title", 5, "cannot set title", "", nullptr},
      {"deleted", true, "cannot set deleted", "", nullptr},
      {"body", "text", "cannot set body", "", nullptr},
      {"tags", nullptr, "cannot set tags", "", nullptr},
      {"color", json::object(), "cannot set color", "", nullptr},
  };
  for (const auto& c : cases) {
    // The value is cut to 40 bytes for the trace so that a 600-character title does not flood the
    // output.
    SCOPED_TRACE(c.field + " " + c.value.dump().substr(0, 40));
    // Counted anew for each case, because the accepted ones before it have added operations to the
    // same note.
    const auto ops = op_count("note");
    const auto r = call("note_set", {{"id", id}, {"field", c.field}, {"value", c.value}});
    if (!c.error.empty()) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, c.error);
      EXPECT_EQ(op_count("note"), ops) << "nothing recorded";
    } else {
      EXPECT_TRUE(r.ok) << r.error;
      EXPECT_EQ(note(id)[c.key], c.shown);
    }
  }
}

// Two edits made from the same heads, as a phone's and the PC's would be.
struct Diverged {
  std::string base, ours, theirs;
};

TEST_F(SyncCommands, EditsOfDistantLinesMergeAsGitDoes) {
  // Git supplies the expected text, so without it there is nothing to compare with.
  if (!platform::testing::run_capture("git --version")) GTEST_SKIP() << "git is not installed";
  attach();
  const Diverged cases[] = {
      {"one\ntwo\nthree\nfour\nfive\n", "ONE\ntwo\nthree\nfour\nfive\n", "one\ntwo\nthree\nfour\nFIVE\n"},
      {"a\nb\nc\nd\ne\nf\ng", "a\nb\nc\nd\ne\nf\ng\nh", "A\nb\nc\nd\ne\nf\ng"},
      {"title\n\n- [ ] milk\n- [ ] eggs\n- [ ] bread\n\nend\n", "title\n\n- [x] milk\n- [ ] eggs\n- [ ] bread\n\nend\n",
       "title\n\n- [ ] milk\n- [ ] eggs\n- [ ] bread\n\nend\nlater\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ours);
    const std::string id = new_note(c.base);
    const json heads = note(id)["heads"];
    ASSERT_TRUE(call("note_save_body", {{"id", id}, {"body", c.ours}, {"heads", heads}}).ok);
    // Ten milliseconds later, so the second edit carries the newer stamp. Both saves still pass
    // the same heads, which is what makes them parallel.
    clock_->fetch_add(10);
    ASSERT_TRUE(call("note_save_body", {{"id", id}, {"body", c.theirs}, {"heads", heads}}).ok);
    const auto n = note(id);

    platform::testing::TempDir dir("velkrin_merge");
    platform::testing::write_file(dir.path() / "base", c.base);
    platform::testing::write_file(dir.path() / "ours", c.ours);
    platform::testing::write_file(dir.path() / "theirs", c.theirs);
    // With -p git prints the merged text and leaves the files as they are. A conflict gives a
    // nonzero exit status, and the assertion that follows stops the test there.
    const auto git =
        platform::testing::run_capture("cd '" + dir.path().string() + "' && git merge-file -p ours base theirs");
    ASSERT_TRUE(git) << "git found a conflict";
    EXPECT_EQ(n["body"], *git);
    EXPECT_EQ(n["conflicts"], json::array());
    // The merged text is only what the list shows. Both edits remain as heads until a later save
    // replaces them.
    EXPECT_EQ(n["heads"].size(), 2u);
  }
}

TEST_F(SyncCommands, SameLineEditsConflictAndKeepBothMakesTheOtherANote) {
  attach();
  struct Case {
    std::string title;
    std::string other_title;
  };
  // The second title is blank, so the copy's name has to be built on the fallback "Note" instead
  // of the note's own title.
  for (const Case& c : {Case{"Shopping", "Shopping (other version)"}, Case{"  ", "Note (other version)"}}) {
    SCOPED_TRACE(c.title);
    const std::string id = new_note("milk\n", c.title);
    // Set before the edits so that the test can tell whether the copy inherits the colour.
    call("note_set", {{"id", id}, {"field", "color"}, {"value", "green"}});
    const json heads = note(id)["heads"];
    ASSERT_TRUE(call("note_save_body", {{"id", id}, {"body", "oat milk\n"}, {"heads", heads}}).ok);
    clock_->fetch_add(10);
    ASSERT_TRUE(call("note_save_body", {{"id", id}, {"body", "soy milk\n"}, {"heads", heads}}).ok);
    const auto n = note(id);
    // Both edits touch the only line, so they cannot be merged. One version is shown as the body
    // and the other is listed as a conflict. The test does not fix which is which; it remembers
    // both and checks that neither gets lost.
    ASSERT_EQ(n["conflicts"].size(), 1u);
    const std::string other = n["conflicts"][0];
    const std::string shown = n["body"];
    EXPECT_NE(other, shown);

    const auto notes_before = call("sync_notes").value.size();
    ASSERT_TRUE(call("note_keep_both", {{"id", id}}).ok);
    const auto after = note(id);
    EXPECT_EQ(after["conflicts"], json::array());
    EXPECT_EQ(after["body"], shown) << "the note keeps the version it showed";
    const auto notes = call("sync_notes").value;
    EXPECT_EQ(notes.size(), notes_before + 1);
    // The new note is found by its title. The two rounds expect different titles, so the copy left
    // by the first cannot be taken for that of the second.
    json made;
    for (const auto& x : notes) {
      if (x["title"] == c.other_title) made = x;
    }
    ASSERT_TRUE(made.is_object()) << notes.dump();
    EXPECT_EQ(made["body"], other);
    EXPECT_EQ(made["color"], "green");
    // These bytes are U+2068, an invisible isolate mark that message formatting can put around
    // inserted text. It must not end up in a title that is stored and synced.
    EXPECT_EQ(made["title"].get<std::string>().find("\xE2\x81\xA8"), std::string::npos);

    // The first call left the note with a single version, so repeating it is refused instead of
    // making another copy.
    const auto again = call("note_keep_both", {{"id", id}});
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.error, "Nothing to keep");
  }
}

TEST_F(SyncCommands, ResolveReplacesEveryVersionAndUnknownNotesAreGone) {
  attach();
  const std::string id = new_note("x\n");
  const json heads = note(id)["heads"];
  // Both saves use the same heads, and the clock stands still between them, so the wall time alone
  // does not tell them apart. The note must still show a conflict.
  call("note_save_body", {{"id", id}, {"body", "y\n"}, {"heads", heads}});
  call("note_save_body", {{"id", id}, {"body", "z\n"}, {"heads", heads}});
  ASSERT_EQ(note(id)["conflicts"].size(), 1u);
  // The kept text may be one that neither version had. It replaces both, leaving a single head.
  ASSERT_TRUE(call("note_resolve", {{"id", id}, {"keep", "y and z\n"}}).ok);
  EXPECT_EQ(note(id)["body"], "y and z\n");
  EXPECT_EQ(note(id)["conflicts"], json::array());
  EXPECT_EQ(note(id)["heads"].size(), 1u);

  ASSERT_TRUE(call("note_delete", {{"id", id}}).ok);
  EXPECT_TRUE(note(id).is_null());
  // Each of these needs the note's content, so each must find out that it is gone before doing
  // anything else. For note_save_file that means before the dialog opens, as checked at the end.
  for (const auto& command : {"note_keep_both", "note_copy", "note_send_file", "note_save_file"}) {
    const auto r = call(command, {{"id", id}});
    EXPECT_FALSE(r.ok) << command;
    EXPECT_EQ(r.error, "That note was deleted") << command;
  }
  const auto resolve = call("note_resolve", {{"id", id}, {"keep", "back"}});
  EXPECT_EQ(resolve.error, "That note was deleted");
  EXPECT_TRUE(note(id).is_null()) << "a deleted note stays deleted";
  EXPECT_TRUE(rt_->dialogs().empty()) << "no dialog for a note that is gone";
}

TEST(NoteFiles, NameAndMarkdown) {
  struct NameCase {
    std::string title, name;
  };
  // The length is cut after the forbidden characters are removed, and the result is trimmed once
  // more. With 79 letters, a blank and two accented letters, the cut at 80 leaves the blank at the
  // end, and trimming it gives 79 letters. "<><>" loses everything and takes the fallback name.
  const NameCase names[] = {
      {"  a/b:c?  ", "abc.md"},
      {"<><>", "Note.md"},
      {"", "Note.md"},
      {std::string(100, 'k'), std::string(80, 'k') + ".md"},
      {"tab\there\x7F", "tabhere.md"},
      {"x <y> z", "x y z.md"},
      {std::string(79, 'a') + " \xC3\xA9\xC3\xA9", std::string(79, 'a') + ".md"},  // 80th is a blank, trimmed
      {"\xC3\xA9t\xC3\xA9 \xE2\x80\x94 plan", "\xC3\xA9t\xC3\xA9 \xE2\x80\x94 plan.md"},
  };
  for (const auto& c : names) EXPECT_EQ(note_file_name(c.title), c.name) << c.title;

  // A title of blanks counts as untitled, so no heading is written.
  sync::NoteItem untitled;
  untitled.title = " \t";
  untitled.body = "x\ny";
  EXPECT_EQ(note_markdown(untitled), "x\ny");
  sync::NoteItem plan;
  plan.title = " Plan ";
  plan.body = "x";
  EXPECT_EQ(note_markdown(plan), "# Plan\n\nx");

  // Upper-case digits are accepted. The fourth id is one digit short, the fifth has a slash in
  // place of a hyphen, and the last has the right length and four hyphens, but not in the right
  // places.
  for (const auto& [id, ok] : std::vector<std::pair<std::string, bool>>{
           {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
           {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
           {"../../../../etc/passwd-aaaaaaaaaaaaaaa", false},
           {"0f8fad5b-d9cb-469f-a165-70867728950", false},
           {"0f8fad5b/d9cb-469f-a165-70867728950e", false},
           {"0f8fad5bd9cb-469f-a165-70867728950e-", false},
       }) {
    EXPECT_EQ(uuid_form(id), ok) << id;
  }
}

TEST_F(SyncCommands, CopyPutsTheMarkdownOnTheClipboardAsOurOwn) {
  attach();
  const std::string id = new_note("- milk", "List");
  ASSERT_TRUE(call("note_copy", {{"id", id}}).ok);
  EXPECT_EQ(clipboard_text(), "# List\n\n- milk");
  // The digest of the app's own write is kept in the state, so that the clipboard monitor can
  // recognise it.
  ASSERT_TRUE(state_->last_clip_digest.get());
}

TEST_F(SyncCommands, SaveFileWritesWhereTheUserChoseOrNothing) {
  attach();
  const std::string id = new_note("body", "Plan: 2026");
  // An empty dialog answer stands for a cancel. It resolves to null instead of being rejected,
  // since giving up is no error.
  rt_->answer_next_dialog(std::nullopt);
  const auto cancelled = call("note_save_file", {{"id", id}});
  ASSERT_TRUE(cancelled.ok) << cancelled.error;
  EXPECT_TRUE(cancelled.value.is_null());

  const auto target = dir_.path() / "out" / "chosen.md";
  std::filesystem::create_directories(target.parent_path());
  // The old content is 26 bytes long and the new one 18, so leftovers would show if the file were
  // not truncated.
  platform::testing::write_file(target, "old content that is longer");
  rt_->answer_next_dialog(std::vector<std::filesystem::path>{target});
  const auto saved = call("note_save_file", {{"id", id}});
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_EQ(saved.value, target.string());
  EXPECT_EQ(platform::testing::read_file(target), "# Plan: 2026\n\nbody");

  const auto dialogs = rt_->dialogs();
  // The cancelled dialog counts too. The suggested name loses the colon of "Plan: 2026", while the
  // heading in the saved file keeps it.
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_TRUE(dialogs[0].save);
  EXPECT_EQ(dialogs[0].title, "Save note");
  EXPECT_EQ(dialogs[0].file_name, "Plan 2026.md");
  ASSERT_EQ(dialogs[0].filters.size(), 1u);
  EXPECT_EQ(dialogs[0].filters[0].name, "Markdown");
  EXPECT_EQ(dialogs[0].filters[0].extensions, std::vector<std::string>{"md"});

  // The parent folder does not exist, so writing fails. The text of the error may differ between
  // systems, so the test only asks that there is one.
  rt_->answer_next_dialog(std::vector<std::filesystem::path>{dir_.path() / "missing" / "x.md"});
  const auto failed = call("note_save_file", {{"id", id}});
  EXPECT_FALSE(failed.ok);
  EXPECT_FALSE(failed.error.empty());
}

TEST_F(SyncCommands, SendFileQueuesACopyThatGoesOnceDelivered) {
  attach();
  const std::string id = new_note("body", "Trip");
  ASSERT_TRUE(call("note_send_file", {{"id", id}}).ok);
  const auto items = queued(1);
  ASSERT_EQ(items.size(), 1u);
  const auto* file = std::get_if<OutboxFile>(&items[0]);
  ASSERT_TRUE(file);
  // The queued file is a copy made for sending, so it has to go once it is delivered.
  EXPECT_TRUE(file->remove_after_delivery);
  const auto path = platform::path_from_utf8(file->path);
  EXPECT_EQ(path.filename(), "Trip.md");
  // Each note gets a folder named by its id, notes/<id>/Trip.md, so two notes with the same title
  // do not overwrite each other's copy.
  EXPECT_EQ(path.parent_path().filename(), id);
  EXPECT_EQ(path.parent_path().parent_path().filename(), "notes");
  EXPECT_EQ(platform::testing::read_file(path), "# Trip\n\nbody");

  // A note whose id is no UUID (a phone's, say) never names a folder.
  const std::string odd = "../../escape";
  {
    // note_new always picks a UUID here, so a note with such an id is written to the replica
    // directly. commit_and_push takes the lock over, and the block does not touch the replica
    // after that.
    std::unique_lock lock(hub_->mutex);
    ASSERT_TRUE(sync::new_note(hub_->replica, odd, "Odd", "b", "", kNow));
    hub_->commit_and_push(std::move(lock));
  }
  const auto refused = call("note_send_file", {{"id", odd}});
  EXPECT_FALSE(refused.ok);
  // Four levels up from the file is where "../../escape" would lead from the notes folder: one
  // step leaves notes, the next leaves the folder that holds it.
  EXPECT_FALSE(std::filesystem::exists(path.parent_path().parent_path().parent_path().parent_path() / "escape"));
  // No phone is connected to take the file, so the test removes the copy itself.
  std::filesystem::remove_all(path.parent_path());
}

TEST_F(SyncCommands, ClearKeepsPinnedItemsAndAlwaysCommits) {
  attach();
  call("clip_clear");
  EXPECT_EQ(statuses(), std::vector<std::string>{"changed"}) << "an empty history still commits";
  const auto pinned = clip("keep me", true);
  clip("one");
  clip("two");
  ASSERT_EQ(call("sync_clips").value.size(), 3u);
  ASSERT_TRUE(call("clip_clear").ok);
  const auto left = call("sync_clips").value;
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], pinned);

  const auto ops = op_count("clip");
  ASSERT_TRUE(call("clip_pin", {{"id", pinned}, {"pinned", true}}).ok);
  ASSERT_TRUE(call("clip_pin", {{"id", pinned}, {"pinned", true}}).ok);
  // Pinning an item that is already pinned still adds an operation; the command does not compare
  // with the current value.
  EXPECT_EQ(op_count("clip"), ops + 2) << "every pin is an operation";
  EXPECT_EQ(call("sync_clips").value[0]["pinned"], true);
  ASSERT_TRUE(call("clip_pin", {{"id", pinned}, {"pinned", false}}).ok);
  ASSERT_TRUE(call("clip_delete", {{"id", pinned}}).ok);
  EXPECT_EQ(call("sync_clips").value, json::array());
}

TEST_F(SyncCommands, CopyBackWritesTheTextAndMaybeItsCleanHtml) {
  attach();
  const auto html_format = clip_.register_format("HTML Format");
  const auto rich = clip("bold", false, "<b onclick=\"x()\">bold</b>");
  const auto picture = clip("photo.png", false, std::nullopt, "image");

  // The refusal must come before the clipboard is opened for writing, or the user would lose what
  // was on it.
  const auto image = call("clip_copy", {{"id", picture}, {"formatted", true}});
  EXPECT_EQ(image.error, "Images are copied on the device that has them");
  EXPECT_TRUE(clip_.formats().empty()) << "the clipboard is left alone";

  ASSERT_TRUE(call("clip_copy", {{"id", rich}, {"formatted", false}}).ok);
  EXPECT_EQ(clipboard_text(), "bold");
  EXPECT_FALSE(clip_.formats().contains(html_format));

  // A minute passes so that the "used" time of this copy differs from the earlier ones.
  clock_->store(kNow + 60'000);
  ASSERT_TRUE(call("clip_copy", {{"id", rich}, {"formatted", true}}).ok);
  ASSERT_TRUE(clip_.formats().contains(html_format));
  const auto block = clip_.formats().at(html_format);
  const std::string cf(block.begin(), block.end());
  // The block holds a header around the fragment, so the test searches it instead of comparing the
  // whole. The bold tag survives and its event attribute does not.
  EXPECT_NE(cf.find("<b>bold</b>"), std::string::npos) << cf;
  EXPECT_EQ(cf.find("onclick"), std::string::npos);

  // The history shows it as a copy made here, used now; the monitor takes it as ours.
  const auto top = call("sync_clips").value[0];
  EXPECT_EQ(top["text"], "bold");
  EXPECT_EQ(top["from"], "pc");
  EXPECT_EQ(top["via"], "copy");
  EXPECT_EQ(top["src"], "Desk");
  EXPECT_EQ(top["used"], kNow + 60'000);
  {
    // Recording of PC copies is switched on first. With it off the monitor pass would record
    // nothing anyway, and the check would prove nothing.
    std::lock_guard lock(hub_->settings_mutex);
    hub_->settings.record_pc_copies = true;
  }
  const auto before = op_count("clip");
  std::uint32_t baseline = 0;
  clipboard_monitor_pass(app_, *host_, baseline);
  EXPECT_EQ(op_count("clip"), before) << "our own write is not a new copy";
}

TEST_F(SyncCommands, SendQueuesTheItemAndGoneItemsAreRefused) {
  attach();
  const auto rich = clip("bold", false, "<b>bold</b>");
  ASSERT_TRUE(call("clip_send", {{"id", rich}}).ok);
  const auto items = queued(1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], OutboxItem(OutboxClipboard{"bold", "<b>bold</b>"}));

  ASSERT_TRUE(call("clip_delete", {{"id", rich}}).ok);
  for (const auto& command : {"clip_send", "clip_copy"}) {
    // One argument object serves both commands; clip_send does not need `formatted`, as the call
    // above shows.
    const auto r = call(command, {{"id", rich}, {"formatted", true}});
    EXPECT_EQ(r.error, "That item was removed") << command;
  }
}

TEST_F(SyncCommands, TheHistoryKeyFollowsTheSettingsAndActsOnPress) {
  attach();
  const platform::Shortcut key{std::string(kHistoryShortcut)};
  const auto registered = [&] {
    const auto all = rt_->registered_shortcuts();
    return std::find(all.begin(), all.end(), key) != all.end();
  };
  // Counts only events that have both the name and a null payload.
  const auto history_events = [&] {
    std::size_t n = 0;
    for (const auto& e : rt_->emitted_events()) n += e.name == "velkrin://clip-history" && e.payload_json == "null";
    return n;
  };
  EXPECT_FALSE(registered()) << "off by default";
  rt_->press_shortcut(key, platform::ShortcutState::pressed);
  EXPECT_EQ(history_events(), 0u);

  // The command takes the whole record, so the other settings are sent along unchanged and only
  // history_hotkey varies.
  auto settings = [&](bool on) {
    json s = {{"record_pc_copies", false}, {"ignore_private", true}, {"exclude_apps", json::array()},
              {"max_items", 500},          {"max_days", 30},         {"image_cap_mib", 200},
              {"history_hotkey", on}};
    return call("set_sync_settings", {{"settings", s}});
  };
  ASSERT_TRUE(settings(true).ok);
  EXPECT_TRUE(registered());
  // A close request hides the main window instead of ending the app, which gives the shortcut
  // something to bring back.
  rt_->close_requested("main");
  ASSERT_FALSE(rt_->window_model("main")->visible);
  rt_->press_shortcut(key, platform::ShortcutState::released);
  EXPECT_FALSE(rt_->window_model("main")->visible) << "a release does nothing";
  // A full press and release must give one event, not two.
  rt_->press_shortcut(key, platform::ShortcutState::pressed);
  rt_->press_shortcut(key, platform::ShortcutState::released);
  EXPECT_TRUE(rt_->window_model("main")->visible);
  EXPECT_EQ(history_events(), 1u);

  ASSERT_TRUE(settings(false).ok);
  EXPECT_FALSE(registered());
}

TEST_F(SyncCommands, OnlyTheReleaseOfALeftClickOnTheTrayShowsTheWindow) {
  using Kind = platform::TrayIconEvent::Kind;
  using platform::ButtonState;
  using platform::MouseButton;
  struct Case {
    platform::TrayIconEvent event;
    bool shown;
  };
  const Case cases[] = {
      {{Kind::click, MouseButton::left, ButtonState::up}, true},
      {{Kind::click, MouseButton::left, ButtonState::down}, false},
      {{Kind::click, MouseButton::right, ButtonState::up}, false},
      {{Kind::click, MouseButton::middle, ButtonState::up}, false},
      {{Kind::double_click, MouseButton::left, ButtonState::up}, false},
      {{Kind::enter, MouseButton::left, ButtonState::up}, false},
      {{Kind::move, MouseButton::left, ButtonState::up}, false},
      {{Kind::leave, MouseButton::left, ButtonState::up}, false},
  };
  for (const auto& c : cases) {
    // Kind and button are packed into one number: kind 1 with button 2 would read 12.
    SCOPED_TRACE(static_cast<int>(c.event.kind) * 10 + static_cast<int>(c.event.button));
    // Hidden again for each case, or a window shown by an earlier one would pass for a reaction to
    // this event.
    rt_->close_requested("main");
    ASSERT_FALSE(rt_->window_model("main")->visible);
    rt_->tray_icon_event("velkrin", c.event);
    // Pending work is run first, so that a window shown by the event is already visible in the
    // model when it is read.
    rt_->drain();
    EXPECT_EQ(rt_->window_model("main")->visible, c.shown);
  }
}

}  // namespace
}  // namespace velkrin::app
