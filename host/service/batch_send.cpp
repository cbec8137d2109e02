/*
 * Sends one list of files to the connected phones and reduces a phone's report to a single success
 * or error. The loop in send_to_each_peer calls the task for a phone; the task sends the files,
 * logs the counts and returns the verdict, which the loop counts as sent or failed.
 */
#include "host/service/batch_send.h"

#include <fmt/format.h>

#include "core/log/log.h"

namespace velkrin::host {

std::expected<void, wire::ProtocolError> batch_report_verdict(const session::BatchReport& report) {
  if (report.failed == 0) return {};
  for (const auto& outcome : report.outcomes) {
    if (outcome.code == wire::ErrorCode::Ok) continue;
    if (outcome.failure) {
      // The leading reason word is what send_failure_from_error looks for when it makes a record
      // of this error.
      return std::unexpected(wire::error_new(outcome.code, outcome.failure->reason + ": " + outcome.failure->detail));
    }
    // Only the first failed file is considered; a reason on a later one does not stand in for it.
    break;
  }
  return std::unexpected(wire::error_new(wire::ErrorCode::Io,
                                         fmt::format("{} of {} files failed", report.failed, report.outcomes.size())));
}

std::expected<session::SessionClock::duration, wire::ProtocolError> batch_send_task(const std::vector<BatchFile>& files,
                                                                                    session::SessionHandle& session) {
  const auto started = session::SessionClock::now();
  std::vector<session::BatchItem> items;
  items.reserve(files.size());
  for (const auto& f : files) items.push_back({f.path, f.name, std::nullopt});
  auto report = session::send_files(
      session, std::move(items),
      {.max_files_in_flight = session::kDefaultFilesInFlight, .max_bytes_in_flight = session::kDefaultBytesInFlight});
  if (!report) return std::unexpected(std::move(report.error()));
  // Logged before the verdict, so a partly failed batch leaves its counts too.
  log::info("batch sent", {{"files", report->outcomes.size()},
                           {"ok", report->delivered},
                           {"failed", report->failed},
                           {"bytes", report->bytes_sent}});
  if (auto verdict = batch_report_verdict(*report); !verdict) return std::unexpected(std::move(verdict.error()));
  return session::SessionClock::now() - started;
}

SendOutcome send_batch_to_phones(Host& host, const std::vector<BatchFile>& files, const std::set<std::string>& already,
                                 std::set<std::string>* reached) {
  return send_to_each_peer(
      host,
      [&](const std::string& peer,
          session::SessionHandle& s) -> std::expected<session::SessionClock::duration, wire::ProtocolError> {
        // Zero time is a success to the loop: with A in already and B failing, the report has sent
        // = 1 and failed = 1. A skipped phone is not added to reached.
        if (already.contains(peer)) return session::SessionClock::duration::zero();
        auto result = batch_send_task(files, s);
        // Filled phone by phone, so the entries remain even if a later phone's task throws and the
        // loop returns an error.
        if (result && reached) reached->insert(peer);
        return result;
      });
}

}  // namespace velkrin::host
