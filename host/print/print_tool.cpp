/*
 * Takes print messages from phones, runs the jobs and reports their progress. A printer request is
 * answered on a worker thread. A print job is entered in the history and left waiting for its
 * file; when the file arrives, a worker moves it to the spool folder, checks the options and calls
 * the backend. Each status goes through record_print_status, which updates the history and emits
 * the change, and is sent to the phone unless its session has ended. The history and the worker
 * count each have their own mutex.
 */
#include "host/print/print_tool.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "companion/catalog/catalog.h"
#include "core/log/log.h"
#include "platform/placed_files.h"
#include "platform/thread_name.h"

namespace velkrin::host::print {

namespace {

constexpr std::string_view kLogTarget = "velkrin_host";
// These limits bound the size of a reply. Backends list the default printer first, so cutting the
// list never loses it.
constexpr std::size_t kPrintersSent = 64;
constexpr std::size_t kPapersSent = 64;
constexpr std::size_t kPrinterTextChars = 120;

// An unknown state is shown as an error, in line with is_final, which counts it as ended.
std::string_view state_text(families::PrintJobState s) {
  switch (s) {
    case families::PrintJobState::Queued: return "queued";
    case families::PrintJobState::Printing: return "printing";
    case families::PrintJobState::Done: return "done";
    case families::PrintJobState::Error:
    case families::PrintJobState::Unknown: break;
  }
  return "error";
}

bool is_final(families::PrintJobState s) {
  return s != families::PrintJobState::Queued && s != families::PrintJobState::Printing;
}

// The detail can hold system or driver text of any length, so it is shortened before it goes into
// the message.
families::PrintStatus error_status(std::uint64_t job_id, std::string reason, std::string detail) {
  families::PrintStatus s;
  s.job_id = job_id;
  s.state = families::PrintJobState::Error;
  s.reason = std::move(reason);
  families::truncate_to_256(detail);
  s.detail = std::move(detail);
  return s;
}

families::PrinterInfo cleaned(const families::PrinterInfo& in) {
  families::PrinterInfo out;
  out.name = companion::clean_printer_text(in.name, kPrinterTextChars);
  for (const auto& paper : in.papers) {
    // Counts the papers kept so far, so names that are empty after cleaning do not use up the
    // limit.
    if (out.papers.size() == kPapersSent) break;
    auto p = companion::clean_printer_text(paper, kPrinterTextChars);
    if (!p.empty()) out.papers.push_back(std::move(p));
  }
  if (in.status) out.status = companion::clean_printer_text(*in.status, kPrinterTextChars);
  out.is_default = in.is_default;
  out.color = in.color;
  out.duplex = in.duplex;
  return out;
}

// Moves the received file into the spool folder under "job-<id>-<name>"
// without ever replacing a file there (two phones may use one job id); a
// taken name gets a number. nullopt: the file stays where it was.
std::optional<std::filesystem::path> spool_file(const std::filesystem::path& dir, std::uint64_t job_id,
                                                std::string_view name, const std::filesystem::path& received) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::nullopt;
  const std::string id = std::to_string(job_id);
  // For job 7 and a.pdf the names tried are job-7-a.pdf, job-7-2-a.pdf, job-7-3-a.pdf and so on.
  // The loop gives up after 9999.
  for (int k = 1; k <= 9999; ++k) {
    const std::string file = "job-" + id + (k == 1 ? "" : "-" + std::to_string(k)) + "-" + std::string(name);
    // Going through u8string makes the path read the bytes as UTF-8 instead of the system's narrow
    // encoding.
    const auto target = dir / std::filesystem::path(std::u8string(file.begin(), file.end()));
    auto moved = platform::rename_no_replace(received, target);
    if (moved) return target;
    if (moved.error() == std::errc::file_exists) continue;
    // Another volume: copy (never over a file) and delete the received one.
    std::filesystem::copy_file(received, target, std::filesystem::copy_options::none, ec);
    // The name may have been taken since the rename was tried, so this too moves on to the next
    // number.
    if (ec == std::errc::file_exists) continue;
    if (ec) return std::nullopt;
    std::filesystem::remove(received, ec);
    return target;
  }
  return std::nullopt;
}

}  // namespace

// Lets a report through if 250 ms have passed since the last one, and the final page regardless.
// After a report at 0 ms, one at 100 is dropped, one at 260 passes, and the last page at 300
// passes too. A total of 0 never counts as the last page.
bool ProgressThrottle::should_report(const PrintProgress& p, Clock::time_point now) {
  const bool last_page = p.pages_total != 0 && p.pages_done == p.pages_total;
  if (now - last_ < std::chrono::milliseconds(250) && !last_page) return false;
  last_ = now;
  return true;
}

// Translates the phone's options into the numbers the backend uses. A duplex or orientation value
// other than those named here becomes 0, which is one-sided or automatic.
PrintSetup print_setup_for(const families::PrintJob& job) {
  const auto& o = job.options;
  PrintSetup s;
  s.printer = o.printer;
  // The decoder keeps copies within 1..99; the device block holds a short.
  s.copies = std::clamp<std::uint16_t>(o.copies, 1, 99);
  if (o.pages) {
    if (auto ranges = families::parse_page_ranges(*o.pages)) {
      std::vector<companion::PageRange> pages;
      for (const auto& r : *ranges) pages.push_back({r.first, r.last});
      s.pages = std::move(pages);
    }
  }
  s.color = o.color;
  s.duplex = o.duplex == families::Duplex::LongEdge ? 1 : o.duplex == families::Duplex::ShortEdge ? 2 : 0;
  s.paper = o.paper;
  s.orientation = o.orientation == families::Orientation::Portrait    ? 1
                  : o.orientation == families::Orientation::Landscape ? 2
                                                                      : 0;
  return s;
}

// start_worker calls shared_from_this, which works only when a shared_ptr owns the tool.
std::shared_ptr<PrintTool> PrintTool::create(PrintToolConfig config) {
  return std::shared_ptr<PrintTool>(new PrintTool(std::move(config)));
}

PrintTool::PrintTool(PrintToolConfig config)
    : config_([&] {
        // Filled in here so that the other methods can use the waiting list without a null check.
        if (!config.waiting) config.waiting = std::make_shared<tools::WaitingRequests>();
        return std::move(config);
      }()),
      enabled_(config_.printing_enabled) {}

// The clock can be replaced through the configuration; progress throttling goes by it.
Clock::time_point PrintTool::now() const { return config_.now ? config_.now() : Clock::now(); }

// Runs the body on a detached thread. The count goes up before the thread exists, so a wait_idle
// called straight afterwards already waits for it. The captured self keeps the tool alive until
// the body is done, which the callers that capture a plain this depend on.
void PrintTool::start_worker(std::function<void()> body) {
  {
    std::lock_guard lock(workers_mutex_);
    ++workers_;
  }
  auto self = shared_from_this();
  auto run = [self, body = std::move(body)] {
    body();
    // Taken only after the body has run, so workers do not hold each other up.
    std::lock_guard lock(self->workers_mutex_);
    if (--self->workers_ == 0) self->workers_done_.notify_all();
  };
  try {
    std::thread([run = std::move(run)] {
      platform::set_current_thread_name("print-job");
      run();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: do the work here rather than drop the request.
    run();
  }
}

// Must not be called from a worker: that worker's own count would never drop and the wait would
// not end.
void PrintTool::wait_idle() {
  std::unique_lock lock(workers_mutex_);
  workers_done_.wait(lock, [this] { return workers_ == 0; });
}

// Message types other than these two are ignored. Registering a job is done on the calling thread,
// while listing printers goes to a worker.
void PrintTool::on_print_request(const std::string& peer_id, const std::string& peer_name, PrintSender send,
                                 families::PrintMsg msg, std::uint64_t session_rank) {
  if (auto* req = std::get_if<families::PrintersRequest>(&msg)) {
    start_worker([this, send = std::move(send), id = req->req_id] { printers_reply_worker(send, id); });
  } else if (auto* job = std::get_if<families::PrintJob>(&msg)) {
    register_job(peer_id, peer_name, std::move(send), std::move(*job), session_rank);
  }
}

void PrintTool::printers_reply_worker(PrintSender send, std::uint64_t req_id) {
  families::PrinterList reply;
  reply.req_id = req_id;
  // Starts out as an error that only a successful listing clears. A missing backend, printing
  // switched off and a failed listing therefore look the same to the phone, while a system without
  // printers gives an empty list and no error.
  reply.error = families::PrinterListError::Unavailable;
  if (config_.backend && printing_enabled()) {
    auto listed = config_.backend->list_printers();
    if (listed) {
      reply.error.reset();
      for (const auto& p : *listed) {
        if (reply.printers.size() == kPrintersSent) break;
        reply.printers.push_back(cleaned(p));
      }
    } else {
      log::event(log::Level::warn, kLogTarget, "listing printers failed: " + listed.error());
    }
  }
  if (auto sent = send(reply); !sent) {
    log::event(log::Level::warn, kLogTarget, "printers reply not sent: " + sent.error());
  }
}

// Enters the job in the history before anything can refuse it, because record_print_status only
// updates entries that exist.
void PrintTool::register_job(const std::string& peer_id, const std::string& peer_name, PrintSender send,
                             families::PrintJob job, std::uint64_t session_rank) {
  events::Print record;
  record.job_id = job.job_id;
  record.peer_id = peer_id;
  record.peer = peer_name;
  record.name = job.name;
  record.printer = job.options.printer;
  record.copies = job.options.copies;
  record.state = "queued";
  {
    std::lock_guard lock(history_mutex_);
    // A job id is unique only within one phone, so both ids are compared. A repeated id replaces
    // the old entry.
    std::erase_if(history_, [&](const events::Print& p) { return p.peer_id == peer_id && p.job_id == job.job_id; });
    // Newest first, so the resize drops the oldest entries.
    history_.insert(history_.begin(), record);
    if (history_.size() > kPrintHistoryMax) history_.resize(kPrintHistoryMax);
  }
  // Copied out because the job itself is moved into the waiting entry below.
  const std::uint64_t job_id = job.job_id;
  const auto file_id = job.file_id;
  // Each waiting job holds its data until its document comes or the session
  // ends: a phone may have only so many at once, as with other requests.
  if (config_.waiting->prints_of_session(peer_id, session_rank) >= kPrintJobsWaitingPerSession) {
    log::event(log::Level::info, kLogTarget, "print job refused: too many waiting", {{"job_id", job_id}});
    send_print_status(send, peer_id, job_id, error_status(job_id, "busy", std::string(kPrintBusyDetail)));
    return;
  }
  // Decided once and stored with the waiting entry, so later steps know that the phone has already
  // had its refusal.
  const bool refused = !config_.backend || !printing_enabled();
  // Added before the status is sent, so the entry is there however soon the file follows.
  config_.waiting->add(file_id,
                       tools::WaitingRequest{peer_id, Expected{std::move(job), peer_id, send, session_rank, refused}});
  if (!refused) {
    families::PrintStatus queued;
    queued.job_id = job_id;
    queued.state = families::PrintJobState::Queued;
    send_print_status(send, peer_id, job_id, std::move(queued));
  } else {
    send_print_status(send, peer_id, job_id, families::print_disabled_refusal(job_id));
  }
}

// Records first, so the history is right even if the phone can't be reached. A failed send is only
// logged and does not stop the job.
void PrintTool::send_print_status(const PrintSender& send, const std::string& peer_id, std::uint64_t job_id,
                                  families::PrintStatus status) {
  record_print_status(peer_id, job_id, status);
  if (auto sent = send(status); !sent) {
    log::event(log::Level::warn, kLogTarget, "print status not sent: " + sent.error(), {{"job_id", job_id}});
  }
}

// Only records the error, since there is no session left to send it on. The rank limits this to
// the jobs of the session that ended, not those of another session with the same phone.
void PrintTool::session_ended(const std::string& peer_id, std::uint64_t session_rank) {
  for (const auto& job : config_.waiting->take_prints_of_session(peer_id, session_rank)) {
    if (job.refused) continue;  // ended already
    record_print_status(peer_id, job.job.job_id,
                        error_status(job.job.job_id, "file_failed", "The iPhone went away before the file arrived."));
  }
}

// Overwrites all the status fields, so a status without page counts clears the earlier ones. If
// the entry has already been pushed out of the history, nothing is emitted.
void PrintTool::record_print_status(const std::string& peer_id, std::uint64_t job_id,
                                    const families::PrintStatus& status) {
  std::optional<events::Print> changed;
  {
    std::lock_guard lock(history_mutex_);
    for (auto& p : history_) {
      if (p.peer_id != peer_id || p.job_id != job_id) continue;
      p.state = std::string(state_text(status.state));
      p.reason = status.reason;
      p.detail = status.detail;
      p.pages_done = status.pages_done;
      p.pages_total = status.pages_total;
      // Copied under the lock and emitted after it is released, so the callback can call jobs()
      // without a deadlock.
      changed = p;
      break;
    }
  }
  // A job that has ended waits for no file any more.
  if (is_final(status.state)) config_.waiting->drop_print(peer_id, job_id);
  if (changed && config_.emit) config_.emit(std::move(*changed));
}

// Moves the work off the calling thread, because copying and printing a file can take long.
void PrintTool::file_arrived(Expected job, const std::filesystem::path& path) {
  start_worker([this, job = std::move(job), path]() mutable { run_print_job(std::move(job), path); });
}

// Needs no worker, as it only records and sends a status.
void PrintTool::file_failed(const Expected& job, std::string_view reason) {
  if (job.refused) return;  // ended already; nothing came to delete
  std::string detail = "The file didn't arrive (" + std::string(reason) + ").";
  send_print_status(job.send, job.peer_id, job.job.job_id,
                    error_status(job.job.job_id, "file_failed", std::move(detail)));
}

std::vector<events::Print> PrintTool::jobs() const {
  std::lock_guard lock(history_mutex_);
  return history_;
}

// Only reports the error. The caller must return afterwards, and the file is deleted by the guard
// in run_print_job.
void PrintTool::end_job(const Expected& job, std::string reason, std::string detail) {
  send_print_status(job.send, job.peer_id, job.job.job_id,
                    error_status(job.job.job_id, std::move(reason), std::move(detail)));
}

// Carries one job from the received file to its final status: spool the file, check the request
// against the current printers, report printing, run the backend, report the result.
void PrintTool::run_print_job(Expected job, std::filesystem::path received) {
  const std::uint64_t job_id = job.job.job_id;
  // If the file can't be spooled, the job prints it from where it was received.
  std::filesystem::path file = spool_file(config_.spool_dir, job_id, job.job.name, received).value_or(received);
  // Deletes the file on every way out, refusals included. It uses the error code form of remove
  // because an exception must not leave a destructor.
  struct Remove {
    std::filesystem::path path;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  } remove{file};

  // A job refused on arrival stays refused even if printing came on since.
  if (job.refused || !config_.backend || !printing_enabled()) {
    send_print_status(job.send, job.peer_id, job_id, families::print_disabled_refusal(job_id));
    return;
  }
  const PrintKind kind = companion::print_kind_for(job.job.mime, job.job.name);
  const PrintSetup setup = print_setup_for(job.job);

  // Listed again because printers may have changed while the file was on its way. These checks
  // come before the printing status, so a bad request goes straight to an error.
  auto printers = config_.backend->list_printers();
  if (!printers) return end_job(job, "failed", "Couldn't list printers: " + printers.error());
  if (kind == PrintKind::Unsupported) return end_job(job, "unsupported_file", companion::t("print.err.unsupported"));
  const auto printer = std::find_if(printers->begin(), printers->end(),
                                    [&](const families::PrinterInfo& p) { return p.name == setup.printer; });
  if (printer == printers->end()) {
    return end_job(job, "no_printer", companion::t_with("print.err.noPrinter", {{"printer", setup.printer}}));
  }
  if (setup.duplex != 0 && !printer->duplex) {
    return end_job(job, "bad_options", companion::t_with("print.err.noDuplex", {{"printer", printer->name}}));
  }
  // An empty paper list means the papers are unknown, so the request is let through. If A4 is
  // asked for and the list holds only Letter, the job ends as bad options.
  if (setup.paper && !printer->papers.empty() &&
      std::find(printer->papers.begin(), printer->papers.end(), *setup.paper) == printer->papers.end()) {
    return end_job(job, "bad_options",
                   companion::t_with("print.err.noPaper", {{"printer", printer->name}, {"paper", *setup.paper}}));
  }

  families::PrintStatus printing;
  printing.job_id = job_id;
  printing.state = families::PrintJobState::Printing;
  send_print_status(job.send, job.peer_id, job_id, printing);

  ProgressThrottle throttle(now());
  // Refers to locals of this call, so the backend must not keep it. Backends call it on this
  // thread only, so the throttle needs no lock.
  const ProgressFn progress = [&](const PrintProgress& p) {
    if (!throttle.should_report(p, now())) return;
    families::PrintStatus s;
    s.job_id = job_id;
    s.state = families::PrintJobState::Printing;
    s.pages_done = p.pages_done;
    s.pages_total = p.pages_total;
    send_print_status(job.send, job.peer_id, job_id, std::move(s));
  };
  const auto started = Clock::now();
  auto printed = config_.backend->print_file(file, kind, job.job, setup, progress);
  if (printed) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    log::event(log::Level::info, kLogTarget, "print job done",
               {{"job_id", job_id}, {"ms", static_cast<std::int64_t>(ms)}, {"kind", companion::print_kind_name(kind)}});
    // Taken from the last progress status in the history and read before the done status
    // overwrites it. The final page is never throttled, so a three-page job ends with 3 of 3.
    // Documents printed through the shell report no pages and leave both counts empty.
    std::optional<std::uint32_t> total;
    {
      std::lock_guard lock(history_mutex_);
      for (const auto& p : history_) {
        if (p.peer_id == job.peer_id && p.job_id == job_id) total = p.pages_total;
      }
    }
    families::PrintStatus done;
    done.job_id = job_id;
    done.state = families::PrintJobState::Done;
    done.pages_done = total;
    done.pages_total = total;
    send_print_status(job.send, job.peer_id, job_id, std::move(done));
  } else {
    log::event(log::Level::warn, kLogTarget, "print job failed",
               {{"job_id", job_id}, {"code", printed.error().code}, {"detail", printed.error().detail}});
    // The backend's reason word and text go to the phone as they are, apart from the length limit
    // on the detail.
    end_job(job, printed.error().code, printed.error().detail);
  }
}

}  // namespace velkrin::host::print
