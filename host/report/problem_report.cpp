#include "host/report/problem_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/fs/atomic_file.h"
#include "core/log/redact.h"
#include "core/text/utf8.h"
#include "host/report/report_zip.h"
#include "platform/path_text.h"

namespace velkrin::host {

namespace {

std::int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The stamp becomes part of a file name: nothing in it may lead elsewhere.
bool plain_stamp(std::string_view stamp) {
  if (stamp.empty() || stamp == "." || stamp == "..") return false;
  return std::all_of(stamp.begin(), stamp.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
           c == '.';
  });
}

// The newest daily files first (their names sort by date).
std::vector<std::filesystem::path> newest_logs(const std::filesystem::path& logs) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(logs, ec);
  if (ec) return found;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (is_log_file_name(platform::path_utf8(it->path().filename()))) found.push_back(it->path());
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return platform::path_utf8(a) > platform::path_utf8(b);
  });
  if (found.size() > kReportMaxLogFiles) found.resize(kReportMaxLogFiles);
  return found;
}

// Every line redacted, joined with line feeds (none after the last); a
// carriage return before a line feed goes with it.
std::string redact_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (next != end && line.ends_with('\r')) line.remove_suffix(1);  // only before a line feed
    if (!first) out += '\n';
    first = false;
    out += log::redact_log_line(line);
    start = next;
  }
  return out;
}

// The last part of text that fits in budget bytes, starting on a character.
std::string_view tail_within(std::string_view text, std::size_t budget) {
  if (text.size() <= budget) return text;
  std::size_t cut = text.size() - budget;
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  return text.substr(cut);
}

}  // namespace

std::string report_summary(const ReportFacts& f) {
  return fmt::format(
      "Velkrin for Windows problem report\n"
      "\n"
      "App version: {}\n"
      "Core version: {}\n"
      "\n"
      "Windows: {} (build {})\n"
      "Created: {} (Unix time)\n"
      "Paired iPhones: {}\n"
      "Connected now: {}\n"
      "\n"
      "Logs: the last {} days, with IP and MAC addresses, names, file names and paths, links and long keys removed.\n"
      "Nothing was sent anywhere. Read the files before you share them.\n",
      f.app_version, f.core_version, f.windows_build > 21999 ? "11" : "10", f.windows_build, f.created, f.paired,
      f.connected, kReportMaxLogFiles);
}

bool is_log_file_name(std::string_view name) {
  if (!text::is_valid_utf8(name) || !name.starts_with("velkrin.log")) return false;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if ((static_cast<unsigned char>(name[i]) & 0xC0) != 0x80) ++chars;
  }
  return chars > 10;
}

std::expected<std::filesystem::path, std::error_code> write_problem_report(const std::filesystem::path& reports,
                                                                          const std::filesystem::path& logs,
                                                                          const ReportFacts& facts,
                                                                          std::string_view stamp,
                                                                          const std::function<std::int64_t()>& now_ms) {
  if (!plain_stamp(stamp)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  auto& files = platform::real_file_system();
  if (auto made = files.create_folders(reports); !made) return std::unexpected(made.error());

  std::vector<ZipEntry> entries;
  entries.push_back({"summary.txt", report_summary(facts)});
  std::size_t budget = kReportLogBudget;
  for (const auto& path : newest_logs(logs)) {
    if (budget == 0) break;
    const auto bytes = fs::read_file(path, files);
    if (!bytes) continue;
    const std::string text =
        text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    const std::string redacted = redact_log_text(text);
    const std::string_view kept = tail_within(redacted, budget);
    budget -= kept.size();
    entries.push_back({"logs/" + platform::path_utf8(path.filename()) + ".txt", std::string(kept)});
  }

  const std::string zip = stored_zip(entries, now_ms ? now_ms : std::function<std::int64_t()>(system_now_ms));
  const auto target = reports / platform::path_from_utf8("Velkrin-report-" + std::string(stamp) + ".zip");
  const auto data = std::span(reinterpret_cast<const std::uint8_t*>(zip.data()), zip.size());
  if (auto written = fs::write_atomic(target, data, files); !written) return std::unexpected(written.error());
  return target;
}

}  // namespace velkrin::host
