#include "host/report/problem_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <span>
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

// Bytes read from a log's end at a time.
constexpr std::size_t kTailChunk = 256 * 1024;

// One log's kept tail: its lines taken from the end, each redacted, joined
// with line feeds (none after the last; a carriage return before a line feed
// goes with it), until budget bytes are filled; the first kept line may be
// cut, at a character. Only what is kept is held, never the whole file: the
// file is read backwards in chunks. A line longer than the whole budget ends
// the tail (it is left out whole: a cut line could show part of what
// redaction removes). None when the file cannot be opened.
std::optional<std::string> redacted_tail(platform::FileSystem& files, const std::filesystem::path& path,
                                         std::size_t budget) {
  auto file = files.open(path, {});
  if (!file) return std::nullopt;
  const auto info = file->info();
  if (!info) return std::nullopt;
  std::uint64_t unread = info->size;  // bytes [0, unread) not read yet
  std::string pending;                // bytes [unread, end of the current line), in order
  std::vector<std::string> kept;      // redacted lines, newest first
  std::string head;                   // the cut oldest line, with its line feed
  std::size_t total = 0;              // bytes of kept with their line feeds
  bool line_feed_after = false;       // the current line ends in a line feed

  const auto read_back = [&]() -> bool {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kTailChunk, unread));
    std::string chunk(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      auto r = file->read_at(unread - n + got, std::span(reinterpret_cast<std::uint8_t*>(chunk.data()) + got, n - got));
      if (!r || *r == 0) return false;  // shrank or failed: keep what there is
      got += *r;
    }
    unread -= n;
    pending.insert(0, chunk);
    return true;
  };

  // A final line feed ends the last line; it starts no empty one.
  if (unread > 0) {
    if (!read_back()) return std::string();
    if (pending.back() == '\n') {
      pending.pop_back();
      line_feed_after = true;
    }
  } else {
    return std::string();
  }
  for (;;) {
    std::size_t feed = pending.rfind('\n');
    while (feed == std::string::npos && unread > 0 && pending.size() <= kReportLogBudget) {
      const std::size_t before = pending.size();
      if (!read_back()) break;
      const std::size_t found = std::string_view(pending).substr(0, pending.size() - before).rfind('\n');
      feed = found;
    }
    const bool first_line = feed == std::string::npos;
    if (first_line && unread > 0) break;  // overlong line, or a read failed
    std::string_view line = std::string_view(pending).substr(first_line ? 0 : feed + 1);
    if (line_feed_after && line.ends_with('\r')) line.remove_suffix(1);
    std::string redacted = log::redact_log_line(text::utf8_lossy(line));
    const std::size_t with_feed = redacted.size() + (kept.empty() ? 0 : 1);
    if (total + with_feed > budget) {
      // The part that fits, from a character's start.
      if (!kept.empty()) redacted += '\n';
      std::size_t cut = redacted.size() - (budget - total);
      while (cut < redacted.size() && (static_cast<unsigned char>(redacted[cut]) & 0xC0) == 0x80) ++cut;
      head = redacted.substr(cut);
      total += head.size();
      break;
    }
    total += with_feed;
    kept.push_back(std::move(redacted));
    if (first_line) break;
    pending.resize(feed);
    line_feed_after = true;
  }

  std::string out;
  out.reserve(total);
  out += head;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    out += *it;
    if (std::next(it) != kept.rend()) out += '\n';
  }
  return out;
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
    auto kept = redacted_tail(files, path, budget);
    if (!kept) continue;
    budget -= kept->size();
    entries.push_back({"logs/" + platform::path_utf8(path.filename()) + ".txt", std::move(*kept)});
  }

  const std::string zip = stored_zip(entries, now_ms ? now_ms : std::function<std::int64_t()>(system_now_ms));
  const auto target = reports / platform::path_from_utf8("Velkrin-report-" + std::string(stamp) + ".zip");
  const auto data = std::span(reinterpret_cast<const std::uint8_t*>(zip.data()), zip.size());
  if (auto written = fs::write_atomic(target, data, files); !written) return std::unexpected(written.error());
  return target;
}

}  // namespace velkrin::host
