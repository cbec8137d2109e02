#pragma once
// The problem report: a ZIP file in the reports folder with a short summary
// and the newest log files, each line redacted (core/log/redact.h). Nothing
// is sent anywhere; the user decides what to share.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace velkrin::host {

inline constexpr std::size_t kReportMaxLogFiles = 7;
inline constexpr std::size_t kReportLogBudget = 8u * 1024 * 1024;  // redacted bytes, all logs together

struct ReportFacts {
  std::string app_version;
  std::string core_version;
  std::uint32_t windows_build = 0;
  std::uint64_t created = 0;    // Unix seconds
  std::uint64_t paired = 0;     // paired devices not revoked
  std::uint64_t connected = 0;  // phones with a live session
};

// "summary.txt", word for word.
std::string report_summary(const ReportFacts& facts);

// Whether a logs-folder entry is one of the daily log files.
bool is_log_file_name(std::string_view name);

// Writes "Velkrin-report-<stamp>.zip" into reports (made with its parents):
// "summary.txt", then "logs/<name>.txt" for up to 7 log files of logs, newest
// first, redacted line by line, at most 8 MiB of log text together (the last
// part of a file that does not fit whole). Unreadable logs only make the
// report smaller. The file is replaced whole. Gives its path, or the error of
// making the folder or writing the file (invalid_argument for a stamp that
// is not a plain name part). now_ms (UTC ms since 1970) dates the entries.
// Blocking; any thread.
std::expected<std::filesystem::path, std::error_code> write_problem_report(
    const std::filesystem::path& reports, const std::filesystem::path& logs, const ReportFacts& facts,
    std::string_view stamp, const std::function<std::int64_t()>& now_ms = {});

}  // namespace velkrin::host
