#pragma once
// The print tool: answers the phone's printer-list requests, registers its
// print jobs, takes the file each job announced (only from the phone that
// announced it), spools and prints it through the backend on a thread of its
// own and reports the job's status to the phone and to the user interface.
//
// on_print_request returns at once; each printer list and each job runs on a
// thread of its own that holds the tool and the phone's sender. The history
// lock and the waiting-requests lock are held only for table operations; the
// emitter and the senders are called with no lock held.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/families/print.h"
#include "host/events/host_event.h"
#include "host/print/print_backend.h"
#include "host/tools/waiting_requests.h"

namespace velkrin::host::print {

inline constexpr std::size_t kPrintHistoryMax = 20;
// Jobs of one session that may wait for their documents at once; a job
// beyond is refused at once with the reason "busy".
inline constexpr std::size_t kPrintJobsWaitingPerSession = 16;
inline constexpr std::string_view kPrintBusyDetail = "Too many print jobs from this iPhone are waiting on this PC.";

using PrintSender = tools::PrintSender;

using Clock = std::chrono::steady_clock;

struct PrintToolConfig {
  std::filesystem::path spool_dir;
  std::shared_ptr<PrintBackend> backend;             // null: the program cannot print
  std::function<void(events::Print)> emit;           // the user interface's print event; may be empty
  bool printing_enabled = true;
  std::function<Clock::time_point()> now;            // empty: the steady clock (tests inject one)
  // The files the tools wait for, shared with the capture tool; null: a
  // table of the print tool's own.
  std::shared_ptr<tools::WaitingRequests> waiting;
};

class PrintTool : public std::enable_shared_from_this<PrintTool> {
 public:
  static std::shared_ptr<PrintTool> create(PrintToolConfig config);

  // The user's printing switch; any thread.
  void set_printing_enabled(bool enabled) { enabled_.store(enabled); }
  bool printing_enabled() const { return enabled_.load(); }

  // Every print-family message from a phone (peer_id its device id text).
  // A printer-list request starts its reply thread; a job is registered and
  // its file waited for; a list or a status from the phone is ignored.
  // session_rank names the session the message came on (its connection rank).
  void on_print_request(const std::string& peer_id, const std::string& peer_name, PrintSender send,
                        families::PrintMsg msg, std::uint64_t session_rank = 0);

  // The phone's session of this rank ended: its jobs that still wait for
  // their document end with "file_failed" (raised as events; nothing is sent
  // to the phone, which is gone). Jobs that came on another session of the
  // phone go on. Any thread.
  void session_ended(const std::string& peer_id, std::uint64_t session_rank);

  // The table of files the tools wait for (never null).
  const std::shared_ptr<tools::WaitingRequests>& waiting() const { return config_.waiting; }

  // The document a job waited for, taken from the waiting requests by the
  // receive worker: the job runs on a thread of its own, which deletes the
  // file when it ends.
  void file_arrived(tools::WaitingPrint job, const std::filesystem::path& path);
  // The document did not arrive: the job ends with "file_failed" and the
  // reason in its detail.
  void file_failed(const tools::WaitingPrint& job, std::string_view reason);

  // A copy of the print history, newest first.
  std::vector<events::Print> jobs() const;

  // Blocks until no reply or job thread runs (tests; the end of the host).
  void wait_idle();

  // Sends a status: updates the history, raises the event, sends it to the
  // phone. A final status drops the job's waiting request.
  void send_print_status(const PrintSender& send, const std::string& peer_id, std::uint64_t job_id,
                         families::PrintStatus status);

 private:
  using Expected = tools::WaitingPrint;

  explicit PrintTool(PrintToolConfig config);
  void printers_reply_worker(PrintSender send, std::uint64_t req_id);
  void register_job(const std::string& peer_id, const std::string& peer_name, PrintSender send, families::PrintJob job,
                    std::uint64_t session_rank);
  // The history's part of a status: the record updated, a final job's
  // waiting request dropped, the event raised.
  void record_print_status(const std::string& peer_id, std::uint64_t job_id, const families::PrintStatus& status);
  void run_print_job(Expected job, std::filesystem::path received);
  void start_worker(std::function<void()> body);
  void end_job(const Expected& job, std::string reason, std::string detail);
  Clock::time_point now() const;

  const PrintToolConfig config_;
  std::atomic<bool> enabled_;

  mutable std::mutex history_mutex_;
  std::vector<events::Print> history_;  // guarded by history_mutex_; newest first

  std::mutex workers_mutex_;
  std::condition_variable workers_done_;
  std::size_t workers_ = 0;  // guarded by workers_mutex_
};

// The tool's progress reporter: the first call always reports, later ones
// when 250 ms have passed since the last report or when the last page is
// done.
class ProgressThrottle {
 public:
  explicit ProgressThrottle(Clock::time_point start) : last_(start - std::chrono::seconds(1)) {}
  bool should_report(const PrintProgress& p, Clock::time_point now);

 private:
  Clock::time_point last_;
};

// The setup the backend gets from a job's options.
PrintSetup print_setup_for(const families::PrintJob& job);

}  // namespace velkrin::host::print
