/*
 * Drives the print tool from outside, the way its callers do: requests go in through
 * on_print_request, documents are handed over through the waiting-requests table, and the results
 * are read back as sent messages, raised events, history records and files on disk. A fake backend
 * stands in for the printers, and the fixture injects a clock that stands still. Replies and print
 * jobs run on threads of their own, so a test calls wait_idle before it checks what such a thread
 * did; refusals, registrations and failed files are checked without it, because they finish inside
 * the call.
 */
#include "host/print/print_tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "companion/catalog/catalog.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::host::print {
namespace {

namespace fs = std::filesystem;
using families::PrintJobState;

// A backend whose printers and print results the test sets; it records
// each print call with what the file held when it was called.
struct FakeBackend final : PrintBackend {
  // Guards printers and calls, which the tool's threads reach through the two overrides.
  // print_file reads progress_steps and result without it, so a test sets those two before it
  // delivers a document.
  std::mutex mutex;
  std::expected<std::vector<families::PrinterInfo>, std::string> printers = std::vector<families::PrinterInfo>{};
  // A default-constructed expected holds a value, so printing succeeds unless a test assigns an
  // error.
  std::expected<void, PrintError> result;
  std::vector<PrintProgress> progress_steps;  // reported during print_file
  struct Call {
    fs::path file;
    std::string content;
    PrintKind kind;
    PrintSetup setup;
  };
  std::vector<Call> calls;

  std::expected<std::vector<families::PrinterInfo>, std::string> list_printers() override {
    std::lock_guard lock(mutex);
    return printers;
  }
  std::expected<void, PrintError> print_file(const fs::path& file, PrintKind kind, const families::PrintJob&,
                                             const PrintSetup& setup, const ProgressFn& progress) override {
    // The content is read during the call because the tool deletes its spooled file when the job
    // ends; a test looking afterwards would find nothing to compare.
    std::ifstream in(file, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    {
      // The lock ends with this block, before the progress calls below, which run the tool's own
      // code and must not find the backend locked.
      std::lock_guard lock(mutex);
      calls.push_back({file, content, kind, setup});
    }
    // Progress is reported on the calling thread before the result is returned, so page reports
    // come ahead of the job's final status.
    for (const auto& p : progress_steps) progress(p);
    return result;
  }
};

families::PrinterInfo printer(std::string name, bool duplex = true, std::vector<std::string> papers = {}) {
  families::PrinterInfo p;
  p.name = std::move(name);
  p.duplex = duplex;
  p.papers = std::move(papers);
  return p;
}

// Plays the phone's end of the connection and keeps the messages in the order sent. Its sender
// captures this object by pointer, so a Sent local to a loop must outlive the tool's threads: call
// wait_idle before it goes out of scope.
struct Sent {
  std::mutex mutex;
  std::vector<families::PrintMsg> msgs;
  PrintSender sender() {
    return [this](const families::PrintMsg& m) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex);
      msgs.push_back(m);
      return {};
    };
  }
  // Returns a copy made under the lock, with printer lists left out, so indexes into the result
  // count job statuses alone.
  std::vector<families::PrintStatus> statuses() {
    std::lock_guard lock(mutex);
    std::vector<families::PrintStatus> out;
    for (const auto& m : msgs) {
      if (auto* s = std::get_if<families::PrintStatus>(&m)) out.push_back(*s);
    }
    return out;
  }
};

// Builds a one-copy job for the printer "Laser", so a test that wants it printed must offer a
// printer of exactly that name. file_byte fills the whole file id: jobs that wait side by side for
// separate documents need different bytes.
families::PrintJob job(std::uint64_t id, std::string name, std::string mime, std::uint8_t file_byte = 1) {
  families::PrintJob j;
  j.job_id = id;
  j.file_id.fill(file_byte);
  j.name = std::move(name);
  j.mime = std::move(mime);
  j.size = 5;
  j.options.printer = "Laser";
  j.options.copies = 1;
  return j;
}

// The receive worker's hand-over: only a file the tools wait for from this
// phone reaches the tool, once.
bool deliver(PrintTool& tool, std::string_view peer, const families::FileId& id, const fs::path& path) {
  // Taking the request also removes it, so a second delivery of the same id, or one after a
  // failure, returns false and never reaches the tool.
  auto taken = tool.waiting()->take_tool_request(peer, id);
  if (!taken) return false;
  // std::get throws if the entry is another kind of request. The fixture leaves the config's
  // waiting table null, so the tool has a table of its own that no capture tool shares.
  tool.file_arrived(std::get<tools::WaitingPrint>(std::move(taken->request)), path);
  return true;
}

// The counterpart of deliver for a document that did not arrive: it takes the entry in the same
// way, so a job can be failed or delivered, but not both.
bool fail_file(PrintTool& tool, std::string_view peer, const families::FileId& id, std::string_view reason) {
  auto taken = tool.waiting()->take_tool_request(peer, id);
  if (!taken) return false;
  tool.file_failed(std::get<tools::WaitingPrint>(taken->request), reason);
  return true;
}

// Holds what the tool's callbacks write to. The emit and clock callbacks capture the fixture
// itself, so no job may still be running when a test ends.
class PrintToolTest : public ::testing::Test {
 protected:
  // The tests compare status details word for word, so the catalog's language has to be fixed
  // first.
  void SetUp() override { companion::set_locale("en"); }

  std::shared_ptr<PrintTool> make(bool with_backend = true, bool enabled = true) {
    PrintToolConfig c;
    c.spool_dir = dir.path() / "spool";
    if (with_backend) c.backend = backend;
    c.printing_enabled = enabled;
    // Events can be raised from a job's thread as well as the test's, hence the lock around the
    // list.
    c.emit = [this](events::Print p) {
      std::lock_guard lock(events_mutex);
      events.push_back(std::move(p));
    };
    c.now = [this] { return clock_now; };
    return PrintTool::create(std::move(c));
  }

  fs::path received(const std::string& content, const std::string& name = "in.bin") {
    const auto p = dir.path() / "inbox" / name;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before its path is handed on. A second call with the same name overwrites the first file.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  // Registers the job, delivers its file and waits for the job's end.
  std::vector<families::PrintStatus> run(PrintTool& tool, families::PrintJob j, const std::string& content = "hello") {
    tool.on_print_request("PHONE-A", "Anna's phone", sent.sender(), j);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(deliver(tool, "PHONE-A", j.file_id, received(content)));
    tool.wait_idle();
    return sent.statuses();
  }

  platform::testing::TempDir dir{"print-tool"};
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  Sent sent;
  std::mutex events_mutex;
  std::vector<events::Print> events;
  Clock::time_point clock_now = Clock::time_point(std::chrono::hours(1));
};

// Covers the limits on a printer list: 70 printers are cut to the first 64 in their order, so P63
// is the last one left, and a name of 200 characters is cut to 120.
TEST_F(PrintToolTest, PrinterListIsCleanedAndCut) {
  std::vector<families::PrinterInfo> many;
  for (int i = 0; i < 70; ++i) many.push_back(printer("P" + std::to_string(i)));
  // Control characters are removed, not replaced by spaces, so the parts of the name close up to
  // "OfficeLaserA".
  many[0].name = "Office\tLaser\nA";
  many[1].name = std::string(200, 'n');
  // The second paper consists of control characters alone; it would be left empty by the cleaning
  // and is dropped, so two of the three papers remain.
  many[2].papers = {"A4", "\x01\x02", "Letter\x7f"};
  many[2].status = "Paused\n";
  backend->printers = many;
  auto tool = make();
  tool->on_print_request("PHONE-A", "A", sent.sender(), families::PrintersRequest{7});
  tool->wait_idle();
  ASSERT_EQ(sent.msgs.size(), 1u);
  const auto& list = std::get<families::PrinterList>(sent.msgs[0]);
  EXPECT_EQ(list.req_id, 7u);
  EXPECT_EQ(list.error, std::nullopt);
  ASSERT_EQ(list.printers.size(), 64u);
  EXPECT_EQ(list.printers[0].name, "OfficeLaserA");
  EXPECT_EQ(list.printers[1].name, std::string(120, 'n'));
  EXPECT_EQ(list.printers[2].papers, (std::vector<std::string>{"A4", "Letter"}));
  EXPECT_EQ(list.printers[2].status, "Paused");
  EXPECT_EQ(list.printers[63].name, "P63");
}

// The three causes look alike to the phone: an empty list with the error Unavailable. A reply is
// still sent in each case, so the phone is not left waiting.
TEST_F(PrintToolTest, PrinterListUnavailable) {
  struct Case {
    const char* name;
    bool backend;
    bool enabled;
    bool list_fails;
  } cases[] = {
      {"printing switched off", true, false, false},
      {"no backend", false, true, false},
      {"listing fails", true, true, true},
  };
  for (const auto& c : cases) {
    backend->printers = std::vector<families::PrinterInfo>{printer("Laser")};
    if (c.list_fails) backend->printers = std::unexpected(std::string("spooler down"));
    Sent s;
    auto tool = make(c.backend, c.enabled);
    tool->on_print_request("PHONE-A", "A", s.sender(), families::PrintersRequest{1});
    tool->wait_idle();
    ASSERT_EQ(s.msgs.size(), 1u) << c.name;
    const auto& list = std::get<families::PrinterList>(s.msgs[0]);
    EXPECT_TRUE(list.printers.empty()) << c.name;
    EXPECT_EQ(list.error, families::PrinterListError::Unavailable) << c.name;
  }
}

// A record is found by phone and job id together. The second job 1 of PHONE-A replaces the first,
// while PHONE-B's job 1 gets a record of its own, so three requests leave two records.
TEST_F(PrintToolTest, HistoryKeysOnPhoneAndJobAndKeepsTwenty) {
  auto tool = make();
  tool->on_print_request("PHONE-A", "A", sent.sender(), job(1, "a.pdf", "application/pdf", 1));
  tool->on_print_request("PHONE-A", "A", sent.sender(), job(1, "b.pdf", "application/pdf", 2));
  tool->on_print_request("PHONE-B", "B", sent.sender(), job(1, "c.pdf", "application/pdf", 3));
  auto jobs = tool->jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].peer_id, "PHONE-B");
  EXPECT_EQ(jobs[1].name, "b.pdf");
  EXPECT_EQ(jobs[1].state, "queued");
  // Twenty more ids on top of the two records make 22, two over the limit of 20. No document is
  // delivered: registering a job is enough to put it in the history.
  for (std::uint64_t id = 2; id <= 21; ++id) {
    tool->on_print_request("PHONE-A", "A", sent.sender(), job(id, "x.pdf", "application/pdf", 4));
  }
  jobs = tool->jobs();
  ASSERT_EQ(jobs.size(), 20u);
  EXPECT_EQ(jobs.front().job_id, 21u);
  // The oldest two (PHONE-A's job 1 and PHONE-B's job 1) are gone.
  EXPECT_EQ(jobs.back().job_id, 2u);
  EXPECT_EQ(jobs.back().peer_id, "PHONE-A");
}

// The document of a refused job, sent anyway, is taken and deleted: it never
// lands in the inbox as an ordinary file, and printing switched on meanwhile
// does not print it.
TEST_F(PrintToolTest, JobWithPrintingOffIsRefusedAtOnceAndItsDocumentDeleted) {
  backend->printers = std::vector<families::PrinterInfo>{printer("Laser")};
  auto tool = make(true, false);
  const auto j = job(5, "a.pdf", "application/pdf");
  tool->on_print_request("PHONE-A", "A", sent.sender(), j);
  auto statuses = sent.statuses();
  // The refusal is the first and only status so far; no queued status goes out before it.
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].state, PrintJobState::Error);
  EXPECT_EQ(statuses[0].reason, "disabled");
  EXPECT_EQ(statuses[0].detail, "Printing from iPhone is turned off on this PC.");
  EXPECT_EQ(tool->jobs().at(0).state, "error");
  // The refused job still has its waiting entry. Without it the document would not be recognised
  // as a print job's when it comes.
  EXPECT_TRUE(tool->waiting()->is_waiting_tool_file("PHONE-A", j.file_id));

  // The refusal was decided when the job was registered, so switching printing on afterwards must
  // not revive it.
  tool->set_printing_enabled(true);
  const auto in = received("document");
  ASSERT_TRUE(deliver(*tool, "PHONE-A", j.file_id, in));
  tool->wait_idle();
  EXPECT_FALSE(fs::exists(in));
  // is_empty throws for a missing path, so this also requires that the spool folder exists by now.
  EXPECT_TRUE(fs::is_empty(dir.path() / "spool"));
  EXPECT_TRUE(backend->calls.empty());
  statuses = sent.statuses();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1].reason, "disabled");
  EXPECT_EQ(tool->jobs().at(0).reason, "disabled");
}

// A refused job whose document fails or whose phone leaves stays as it ended.
TEST_F(PrintToolTest, ARefusedJobEndsOnce) {
  auto tool = make(true, false);
  const auto failing = job(7, "a.pdf", "application/pdf", 7);
  const auto left = job(8, "b.pdf", "application/pdf", 8);
  tool->on_print_request("PHONE-A", "A", sent.sender(), failing, 3);
  tool->on_print_request("PHONE-A", "A", sent.sender(), left, 3);
  EXPECT_TRUE(fail_file(*tool, "PHONE-A", failing.file_id, "cancelled"));
  tool->session_ended("PHONE-A", 3);
  // The two statuses are the refusals themselves. Neither the failed document nor the ended
  // session may send another, or replace "disabled" in the history with "file_failed".
  EXPECT_EQ(sent.statuses().size(), 2u);
  for (const auto& p : tool->jobs()) EXPECT_EQ(p.reason, "disabled") << p.job_id;
  EXPECT_FALSE(tool->waiting()->is_waiting_tool_file("PHONE-A", left.file_id));
}

// Each case is accepted and queued, then fails once its document is there and before the backend
// is asked to print. Whatever the reason, the received file and any spooled copy must be gone
// afterwards.
TEST_F(PrintToolTest, JobsEndingWithAReason) {
  struct Case {
    const char* name;
    std::string file_name, mime;
    families::Duplex duplex;
    std::optional<std::string> paper;
    bool list_fails;
    std::string want_reason, want_detail;
  } cases[] = {
      {"svg picture", "logo.svg", "image/svg+xml", families::Duplex::OneSided, {}, false, "unsupported_file",
       "This kind of file can't be printed from the PC."},
      {"listing fails first", "a.pdf", "application/pdf", families::Duplex::OneSided, {}, true, "failed",
       "Couldn't list printers: spooler down"},
      {"two-sided on a one-sided printer", "a.pdf", "application/pdf", families::Duplex::LongEdge, {}, false,
       "bad_options", ""},
      {"paper not offered", "a.pdf", "application/pdf", families::Duplex::OneSided, "Tabloid", false, "bad_options",
       ""},
  };
  for (const auto& c : cases) {
    backend->calls.clear();
    // A one-sided printer with two papers, so that the LongEdge case fails on duplex alone and the
    // "Tabloid" case on paper alone.
    backend->printers = std::vector<families::PrinterInfo>{printer("Laser", false, {"A4", "Letter"})};
    if (c.list_fails) backend->printers = std::unexpected(std::string("spooler down"));
    Sent s;
    auto tool = make();
    auto j = job(9, c.file_name, c.mime);
    j.options.duplex = c.duplex;
    j.options.paper = c.paper;
    tool->on_print_request("PHONE-A", "A", s.sender(), j);
    const auto in = received("data", "in-" + std::string(c.name));
    ASSERT_TRUE(deliver(*tool, "PHONE-A", j.file_id, in)) << c.name;
    tool->wait_idle();
    const auto st = s.statuses();
    ASSERT_EQ(st.size(), 2u) << c.name;
    EXPECT_EQ(st[0].state, PrintJobState::Queued) << c.name;
    EXPECT_EQ(st[1].state, PrintJobState::Error) << c.name;
    EXPECT_EQ(st[1].reason, c.want_reason) << c.name;
    // An empty want_detail means the text is not checked for that case.
    if (!c.want_detail.empty()) {
      EXPECT_EQ(st[1].detail, c.want_detail) << c.name;
    }
    EXPECT_TRUE(backend->calls.empty()) << c.name << ": nothing may be printed";
    EXPECT_FALSE(fs::exists(in)) << c.name;
    EXPECT_TRUE(fs::is_empty(dir.path() / "spool")) << c.name;
  }
}

TEST_F(PrintToolTest, UnknownPrinterNamesItInTheDetail) {
  // The trailing space makes this a different printer: names are compared exactly, and the detail
  // quotes the name the job asked for.
  backend->printers = std::vector<families::PrinterInfo>{printer("Laser ")};
  auto tool = make();
  const auto st = run(*tool, job(3, "a.txt", "text/plain"));
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[1].reason, "no_printer");
  EXPECT_EQ(st[1].detail, "Laser isn't installed on the PC any more.");
}

TEST_F(PrintToolTest, PrintsFromTheSpoolFolderAndDeletesTheFile) {
  backend->printers = std::vector<families::PrinterInfo>{printer("Laser", true, {"A4"})};
  auto tool = make();
  auto j = job(42, "Report.PDF", "application/octet-stream");
  j.options.copies = 2;
  // The ranges come out in ascending order, not as typed: "3-, 1" gives one starting at page 1,
  // then one starting at page 3.
  j.options.pages = "3-, 1";
  j.options.duplex = families::Duplex::ShortEdge;
  j.options.orientation = families::Orientation::Landscape;
  j.options.paper = "A4";
  j.options.color = true;
  // A file of an earlier job with the same name stays untouched.
  fs::create_directories(dir.path() / "spool");
  std::ofstream(dir.path() / "spool" / "job-42-Report.PDF") << "other phone's job";
  const auto st = run(*tool, j, "%PDF-1.4 body");
  ASSERT_EQ(backend->calls.size(), 1u);
  const auto& call = backend->calls[0];
  EXPECT_EQ(call.file.parent_path(), dir.path() / "spool");
  // The plain name job-42-Report.PDF is already taken, so a 2 is put after the job id instead of
  // overwriting the other file.
  EXPECT_EQ(call.file.filename(), "job-42-2-Report.PDF");
  EXPECT_EQ(call.content, "%PDF-1.4 body");
  EXPECT_EQ(call.kind, PrintKind::Pdf);
  EXPECT_EQ(call.setup.printer, "Laser");
  EXPECT_EQ(call.setup.copies, 2);
  ASSERT_TRUE(call.setup.pages.has_value());
  ASSERT_EQ(call.setup.pages->size(), 2u);
  EXPECT_EQ((*call.setup.pages)[0].first, 1u);
  EXPECT_EQ((*call.setup.pages)[1].first, 3u);
  EXPECT_EQ(call.setup.duplex, 2);
  EXPECT_EQ(call.setup.orientation, 2);
  EXPECT_EQ(call.setup.paper, "A4");
  EXPECT_TRUE(call.setup.color);
  EXPECT_FALSE(fs::exists(call.file));
  const auto spooled = dir.path() / "spool" / "job-42-Report.PDF";
  // The existence check comes first because file_size throws for a missing file; this way a
  // deleted file counts as 0 bytes and fails the comparison.
  EXPECT_GT(fs::exists(spooled) ? fs::file_size(spooled) : 0u, 0u);
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(st[1].state, PrintJobState::Printing);
  EXPECT_EQ(st[2].state, PrintJobState::Done);
  // The backend reported no progress here, so the final status has no page count to give.
  EXPECT_EQ(st[2].pages_total, std::nullopt);
  EXPECT_EQ(tool->jobs().at(0).state, "done");
}

TEST_F(PrintToolTest, ProgressIsThrottledButTheLastPageAlwaysReported) {
  backend->printers = std::vector<families::PrinterInfo>{printer("Laser")};
  for (std::uint32_t p = 1; p <= 10; ++p) backend->progress_steps.push_back({p, 10});
  auto tool = make();
  // The injected clock stands still: all ten pages come within 250 ms.
  const auto st = run(*tool, job(8, "a.pdf", "application/pdf"));
  // Queued, printing, page 1, page 10, done. Page 1 passes as the first report, pages 2 to 9 come
  // 0 ms after it and are held back, and page 10 passes as the last of 10.
  ASSERT_EQ(st.size(), 5u);
  EXPECT_EQ(st[1].pages_done, std::nullopt);
  EXPECT_EQ(st[2].pages_done, 1u);
  EXPECT_EQ(st[3].pages_done, 10u);
  EXPECT_EQ(st[3].pages_total, 10u);
  EXPECT_EQ(st[4].state, PrintJobState::Done);
  // The final status repeats the last page counts.
  EXPECT_EQ(st[4].pages_done, 10u);
  EXPECT_EQ(st[4].pages_total, 10u);
  std::lock_guard lock(events_mutex);
  // Every status raised the event: queued, printing, two reports, done.
  EXPECT_EQ(events.size(), 5u);
}

TEST(ProgressThrottle, ReportsAfterAQuarterSecond) {
  const Clock::time_point t0(std::chrono::seconds(10));
  ProgressThrottle t(t0);
  // The constructor sets the last report to one second before t0, so this call sees 1000 ms gone
  // by and passes.
  EXPECT_TRUE(t.should_report({1, 0}, t0));
  EXPECT_FALSE(t.should_report({2, 0}, t0 + std::chrono::milliseconds(249)));
  // Exactly 250 ms is enough, counted from the last report at t0. The call held back at 249 ms
  // must not move that mark, or this one would see just 1 ms.
  EXPECT_TRUE(t.should_report({3, 0}, t0 + std::chrono::milliseconds(250)));
  // A total of 0 is no known total: the page is held back.
  EXPECT_FALSE(t.should_report({0, 0}, t0 + std::chrono::milliseconds(260)));
  // Only 11 ms after the last report, but page 4 of 4 is the last page, which passes whatever the
  // time.
  EXPECT_TRUE(t.should_report({4, 4}, t0 + std::chrono::milliseconds(261)));
}

TEST_F(PrintToolTest, BackendFailureIsPassedOnCut) {
  backend->printers = std::vector<families::PrinterInfo>{printer("Laser")};
  std::string long_detail(300, 'x');
  // The letter takes bytes 255 and 256, counted from 0. A cut after 256 bytes would keep half of
  // it and leave broken UTF-8, so the detail has to end one byte earlier, at 255.
  long_detail.replace(255, 2, "\xc3\xa9");  // a two-byte letter across the 256-byte mark
  backend->result = std::unexpected(PrintError{"printer_error", long_detail});
  auto tool = make();
  const auto st = run(*tool, job(4, "a.jpg", "image/jpeg"));
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(st[2].reason, "printer_error");
  EXPECT_EQ(st[2].detail->size(), 255u);
  EXPECT_EQ(backend->calls.at(0).kind, PrintKind::Image);
}

TEST_F(PrintToolTest, FilesOnlyFromThePhoneThatAnnouncedThem) {
  backend->printers = std::vector<families::PrinterInfo>{printer("Laser")};
  auto tool = make();
  const auto j = job(6, "a.txt", "text/plain");
  tool->on_print_request("PHONE-A", "A", sent.sender(), j);
  const auto in = received("from B");
  EXPECT_FALSE(tool->waiting()->is_waiting_tool_file("PHONE-B", j.file_id));
  EXPECT_FALSE(deliver(*tool, "PHONE-B", j.file_id, in));
  EXPECT_FALSE(fail_file(*tool, "PHONE-B", j.file_id, "cancelled"));
  tool->wait_idle();
  EXPECT_TRUE(backend->calls.empty());
  // Nothing was taken for PHONE-B, so the tool never got the path and had no reason to delete the
  // file. PHONE-A's entry must survive the attempts too.
  EXPECT_TRUE(fs::exists(in));
  EXPECT_TRUE(tool->waiting()->is_waiting_tool_file("PHONE-A", j.file_id));
}

TEST_F(PrintToolTest, FileFailureEndsTheJob) {
  auto tool = make();
  const auto j = job(6, "a.txt", "text/plain");
  tool->on_print_request("PHONE-A", "A", sent.sender(), j);
  EXPECT_TRUE(fail_file(*tool, "PHONE-A", j.file_id, "hash_mismatch"));
  // No wait_idle is needed: file_failed ends the job on the calling thread.
  const auto st = sent.statuses();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[1].reason, "file_failed");
  EXPECT_EQ(st[1].detail, "The file didn't arrive (hash_mismatch).");
  // The entry is gone: a late file of that id is not taken.
  EXPECT_FALSE(deliver(*tool, "PHONE-A", j.file_id, received("late")));
}

// The printing switch is read again when the document arrives, so a job queued while it was on
// still ends as "disabled" and its file is deleted.
TEST_F(PrintToolTest, SwitchedOffBeforeTheFileArrives) {
  backend->printers = std::vector<families::PrinterInfo>{printer("Laser")};
  auto tool = make();
  const auto j = job(2, "a.txt", "text/plain");
  tool->on_print_request("PHONE-A", "A", sent.sender(), j);
  tool->set_printing_enabled(false);
  const auto in = received("x");
  ASSERT_TRUE(deliver(*tool, "PHONE-A", j.file_id, in));
  tool->wait_idle();
  const auto st = sent.statuses();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[1].reason, "disabled");
  EXPECT_TRUE(backend->calls.empty());
  EXPECT_FALSE(fs::exists(in));
  EXPECT_TRUE(fs::is_empty(dir.path() / "spool"));
}

// One session's jobs waiting for their documents are bounded: the next is
// refused at once with "busy", while another session's and another phone's
// still get in, and a place is free again once a job's document came.
TEST_F(PrintToolTest, ASessionsWaitingJobsAreBounded) {
  backend->printers = std::vector<families::PrinterInfo>{printer("Laser")};
  auto tool = make();
  auto file_job = [](std::uint64_t id) {
    auto j = job(id, "d.pdf", "application/pdf");
    j.file_id.fill(0);
    // The id's low two bytes go into the file id to keep the jobs' documents apart: 1000 is 0x3E8,
    // which gives 0xE8 and then 0x03.
    j.file_id[0] = static_cast<std::uint8_t>(id);
    j.file_id[1] = static_cast<std::uint8_t>(id >> 8);
    return j;
  };
  for (std::uint64_t id = 1; id <= kPrintJobsWaitingPerSession; ++id) {
    tool->on_print_request("PHONE-A", "A", sent.sender(), file_job(id), 5);
  }
  const auto over = file_job(1000);
  tool->on_print_request("PHONE-A", "A", sent.sender(), over, 5);
  auto statuses = sent.statuses();
  // Sixteen queued statuses and one refusal.
  ASSERT_EQ(statuses.size(), kPrintJobsWaitingPerSession + 1);
  EXPECT_EQ(statuses.back().job_id, 1000u);
  EXPECT_EQ(statuses.back().state, PrintJobState::Error);
  EXPECT_EQ(statuses.back().reason, "busy");
  // Unlike a job refused because printing is off, a busy one gets no waiting entry; otherwise
  // refused jobs would still make the table grow.
  EXPECT_FALSE(tool->waiting()->is_waiting_tool_file("PHONE-A", over.file_id));
  EXPECT_EQ(tool->waiting()->size(), kPrintJobsWaitingPerSession);
  // Another session of the phone, and another phone, are counted apart.
  tool->on_print_request("PHONE-A", "A", sent.sender(), file_job(2000), 6);
  tool->on_print_request("PHONE-B", "B", sent.sender(), file_job(3000), 5);
  statuses = sent.statuses();
  EXPECT_EQ(statuses[statuses.size() - 2].state, PrintJobState::Queued);
  EXPECT_EQ(statuses.back().state, PrintJobState::Queued);
  // A document that came frees its job's place.
  ASSERT_TRUE(deliver(*tool, "PHONE-A", file_job(1).file_id, received("doc")));
  tool->wait_idle();
  tool->on_print_request("PHONE-A", "A", sent.sender(), file_job(1001), 5);
  bool queued = false;
  // Looks for the job by id instead of position, since job 1's later statuses are in the same
  // list.
  for (const auto& st : sent.statuses()) queued |= st.job_id == 1001u && st.state == PrintJobState::Queued;
  EXPECT_TRUE(queued);
}

TEST_F(PrintToolTest, AnEndedSessionFailsItsWaitingJobsAndNoOthers) {
  backend->printers = std::vector<families::PrinterInfo>{printer("Laser")};
  auto tool = make();
  const auto on_old = job(1, "old.pdf", "application/pdf", 1);
  const auto on_new = job(2, "new.pdf", "application/pdf", 2);
  tool->on_print_request("PHONE-A", "A", sent.sender(), on_old, 5);
  tool->on_print_request("PHONE-A", "A", sent.sender(), on_new, 6);
  // This job shares both its job id and its session rank with the one about to fail, so it shows
  // that the phone must match as well.
  tool->on_print_request("PHONE-B", "B", sent.sender(), job(1, "b.pdf", "application/pdf", 3), 5);
  const auto sent_before = sent.statuses().size();

  tool->session_ended("PHONE-A", 5);
  // The phone is gone: the user sees the end, the phone is told nothing.
  EXPECT_EQ(sent.statuses().size(), sent_before);
  const auto jobs = tool->jobs();
  const auto find = [&](const std::string& peer, std::uint64_t id) {
    return *std::find_if(jobs.begin(), jobs.end(),
                         [&](const events::Print& p) { return p.peer_id == peer && p.job_id == id; });
  };
  const auto ended = find("PHONE-A", 1);
  EXPECT_EQ(ended.state, "error");
  EXPECT_EQ(ended.reason, "file_failed");
  EXPECT_EQ(ended.detail, "The iPhone went away before the file arrived.");
  EXPECT_FALSE(tool->waiting()->is_waiting_tool_file("PHONE-A", on_old.file_id));
  {
    std::lock_guard lock(events_mutex);
    ASSERT_FALSE(events.empty());
    // The event is raised inside session_ended, so it is the newest in the list without waiting
    // for a thread.
    EXPECT_EQ(events.back().job_id, 1u);
    EXPECT_EQ(events.back().state, "error");
  }
  // A newer session's job, and another phone's, still wait for their files.
  EXPECT_EQ(find("PHONE-A", 2).state, "queued");
  EXPECT_EQ(find("PHONE-B", 1).state, "queued");
  EXPECT_TRUE(tool->waiting()->is_waiting_tool_file("PHONE-A", on_new.file_id));
}

}  // namespace
}  // namespace velkrin::host::print
