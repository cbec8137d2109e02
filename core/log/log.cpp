#include "core/log/log.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>

#include "core/text/civil_time.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/thread_name.h"

namespace velkrin::log {

namespace {

constexpr std::size_t kQueueLines = 128000;
// Lines are formatted before they are queued, so spdlog's own level is free
// to carry whose budget a line counts against.
constexpr auto kOwnMark = spdlog::level::info;
constexpr auto kStrangerMark = spdlog::level::warn;

// Whole seconds as the system clock's time_t counts them (toward zero).
text::CivilTime utc_of(std::chrono::system_clock::time_point when) {
  return text::utc_civil(
      std::chrono::sys_seconds(std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch())));
}

std::string day_of(std::chrono::system_clock::time_point when) {
  const auto t = utc_of(when);
  return fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
}

// Appends to "velkrin.log.<UTC date>", switching files on the first line of
// a new day, up to the day's cap; removes the files of days long past.
class DailyUtcSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  DailyUtcSink(std::filesystem::path folder, LogFileLimits limits) : folder_(std::move(folder)), limits_(limits) {}

  std::error_code open_today() { return open_for(std::chrono::system_clock::now()); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const auto now = std::chrono::system_clock::now();
    if (day_of(now) != day_) (void)open_for(now);
    if (!file_.is_open() || capped_) return;
    const bool stranger = msg.level == kStrangerMark;
    if (stranger && strangers_capped_) return;
    spdlog::memory_buf_t buf;
    buf.append(msg.payload.begin(), msg.payload.end());
    buf.push_back('\n');
    if (stranger && stranger_size_ + buf.size() > limits_.stranger_cap) {
      strangers_capped_ = true;
      const std::string last = format_line(now, Level::warn, kDefaultTarget,
                                           "strangers' share of the log reached: the rest of the day's lines about "
                                           "strangers are dropped",
                                           {{"cap", limits_.stranger_cap}}) +
                               "\n";
      if (size_ + last.size() <= limits_.daily_cap &&
          file_.write_all(std::span(reinterpret_cast<const std::uint8_t*>(last.data()), last.size()))) {
        size_ += last.size();
      }
      return;
    }
    if (size_ + buf.size() > limits_.daily_cap) {
      // A flood of lines must not fill the disk: the day's file ends here.
      capped_ = true;
      const std::string last = format_line(now, Level::warn, kDefaultTarget,
                                           "log size cap reached: the rest of the day's lines are dropped",
                                           {{"cap", limits_.daily_cap}}) +
                               "\n";
      (void)file_.write_all(std::span(reinterpret_cast<const std::uint8_t*>(last.data()), last.size()));
      return;
    }
    // A line that cannot be written is lost; logging never stops the program.
    if (file_.write_all(std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), buf.size()))) {
      size_ += buf.size();
      if (stranger) stranger_size_ += buf.size();
    }
  }
  // Every line is written through to the system as it comes.
  void flush_() override {}

 private:
  // Through the platform's files, so a folder name in any script opens on
  // every system. Without the file, lines are dropped until the next day's.
  std::error_code open_for(std::chrono::system_clock::time_point now) {
    day_ = day_of(now);
    file_ = {};
    auto& fs = platform::real_file_system();
    // The log tells who connected from where and what came: the user's own.
    (void)fs.create_private_folders(folder_);
    auto opened = fs.open(folder_ / daily_file_name(now), {.access = platform::Access::write,
                                                           .creation = platform::Creation::open_or_create,
                                                           .owner_only = true});
    if (!opened) return opened.error();
    const auto info = opened->info();
    if (!info) return info.error();
    if (auto at_end = opened->seek(info->size); !at_end) return at_end.error();
    file_ = std::move(*opened);
    size_ = info->size;
    capped_ = false;
    // What strangers wrote earlier in a day's file is not known after a
    // restart: they start from nothing again, still within the day's cap.
    stranger_size_ = 0;
    strangers_capped_ = false;
    remove_old_files(now);
    return {};
  }

  void remove_old_files(std::chrono::system_clock::time_point now) {
    // Names sort as their dates do: "velkrin.log.YYYY-MM-DD".
    const std::string oldest_kept = daily_file_name(now - std::chrono::days(limits_.keep_days));
    auto& fs = platform::real_file_system();
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = platform::path_utf8(it->path().filename());
      if (name.size() == oldest_kept.size() && name.starts_with("velkrin.log.") && name < oldest_kept) {
        (void)fs.remove_file(it->path());
      }
    }
  }

  std::filesystem::path folder_;
  LogFileLimits limits_;
  std::string day_;
  platform::File file_;
  std::uint64_t size_ = 0;  // of today's file
  bool capped_ = false;
  std::uint64_t stranger_size_ = 0;  // of today's file, lines about strangers
  bool strangers_capped_ = false;
};

std::atomic<int> g_filter{static_cast<int>(Level::off)};
// The writer in use. Never destroyed: threads that nobody joins may still log
// while the process's statics are torn down, and must find it whole (empty
// after the last guard went).
struct Writer {
  std::mutex mutex;  // guards logger and pool
  std::shared_ptr<spdlog::async_logger> logger;
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::uint64_t number = 0;  // of the running writer; guarded by mutex
};
Writer& g_writer = *new Writer;

// Stops the running writer; with a number, only when that writer still runs
// (an older guard must not stop a newer writer).
void stop_writer(std::optional<std::uint64_t> only = std::nullopt) {
  std::shared_ptr<spdlog::async_logger> logger;
  std::shared_ptr<spdlog::details::thread_pool> pool;
  {
    std::lock_guard lock(g_writer.mutex);
    if (only && *only != g_writer.number) return;
    g_filter.store(static_cast<int>(Level::off));
    logger = std::move(g_writer.logger);
    pool = std::move(g_writer.pool);
  }
  if (logger) logger->flush();
  logger.reset();
  pool.reset();  // joins the writer thread after it drained the queue
}

// Control characters as escapes, so that no text from outside (a phone's
// name, a file name, an error text) can end a line and forge the next one.
// Inside quotes the quote and the backslash are escaped too.
void append_escaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    switch (c) {
      case '"':
        if (quote) out += "\\\"";
        else out += c;
        break;
      case '\\':
        if (quote) out += "\\\\";
        else out += c;
        break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
}

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  append_escaped(out, s, true);
  out += '"';
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[i]);
    const auto la = (ca >= 'A' && ca <= 'Z') ? ca + 32 : ca;
    const auto lb = (cb >= 'A' && cb <= 'Z') ? cb + 32 : cb;
    if (la != lb) return false;
  }
  return true;
}

}  // namespace

Level parse_level_filter(std::optional<std::string_view> text) {
  if (!text) return Level::info;
  std::string_view s = *text;
  if (s.empty()) return Level::error;
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return Level::info;
    switch (value) {
      case 0: return Level::off;
      case 1: return Level::error;
      case 2: return Level::warn;
      case 3: return Level::info;
      case 4: return Level::debug;
      case 5: return Level::trace;
      default: return Level::info;
    }
  }
  for (Level l : {Level::error, Level::warn, Level::info, Level::debug, Level::trace}) {
    if (ieq(s, level_name(l))) return l;
  }
  if (ieq(s, "off")) return Level::off;
  return Level::info;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "trace";
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::warn: return "warn";
    case Level::error: return "error";
    case Level::off: return "off";
  }
  return "off";
}

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, Fields fields) {
  const auto t = utc_of(when);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count() % 1000000;
  std::string upper(level_name(level));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {:>5} ", t.year, t.month, t.day, t.hour,
                                t.minute, t.second, micros < 0 ? micros + 1000000 : micros, upper);
  append_escaped(out, target, false);
  out += ": ";
  append_escaped(out, message, false);
  for (const Field& f : fields) {
    out += ' ';
    out += f.name;
    out += '=';
    std::visit(
        [&out](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string_view>) append_quoted(out, v);
          else if constexpr (std::is_same_v<T, bool>) out += v ? "true" : "false";
          else out += fmt::format("{}", v);
        },
        f.value);
  }
  return out;
}

std::string daily_file_name(std::chrono::system_clock::time_point when) { return "velkrin.log." + day_of(when); }

LogGuard& LogGuard::operator=(LogGuard&& o) noexcept {
  if (this != &o) {
    if (writer_ != 0) stop_writer(writer_);
    writer_ = std::exchange(o.writer_, 0);
  }
  return *this;
}

LogGuard::~LogGuard() {
  if (writer_ != 0) stop_writer(writer_);
}

std::optional<std::uint64_t> RepeatGate::admit(std::string_view kind, std::string_view address,
                                               Clock::time_point now) {
  std::string key;
  key.reserve(kind.size() + 1 + address.size());
  key.append(kind).append(1, '\0').append(address);
  std::lock_guard lock(mutex_);
  auto it = seen_.find(key);
  if (it == seen_.end()) {
    if (seen_.size() >= max_keys_) {
      seen_.erase(std::min_element(seen_.begin(), seen_.end(), [](const auto& a, const auto& b) {
        return a.second.logged_at < b.second.logged_at;
      }));
    }
    seen_.emplace(std::move(key), Seen{now, 0});
    return 0;
  }
  if (now - it->second.logged_at < window_) {
    ++it->second.left_out;
    return std::nullopt;
  }
  const std::uint64_t left_out = it->second.left_out;
  it->second = Seen{now, 0};
  return left_out;
}

std::expected<LogGuard, std::string> init(const std::filesystem::path& folder, Level filter, LogFileLimits limits) {
  if (auto made = platform::real_file_system().create_private_folders(folder); !made) {
    return std::unexpected(made.error().message());
  }
  auto sink = std::make_shared<DailyUtcSink>(folder, limits);
  if (const auto failed = sink->open_today()) return std::unexpected(failed.message());
  stop_writer();  // a newer guard replaces the older one
  auto pool = std::make_shared<spdlog::details::thread_pool>(
      kQueueLines, 1, [] { platform::set_current_thread_name("velkrin-log"); });
  auto logger = std::make_shared<spdlog::async_logger>("velkrin", sink, pool, spdlog::async_overflow_policy::overrun_oldest);
  logger->set_level(spdlog::level::trace);  // filtering happens before formatting
  // Each line is handed to the file as the writer thread takes it: a program
  // that is killed or crashes keeps what it logged.
  logger->flush_on(spdlog::level::trace);
  std::uint64_t number = 0;
  {
    std::lock_guard lock(g_writer.mutex);
    g_writer.pool = std::move(pool);
    g_writer.logger = std::move(logger);
    number = ++g_writer.number;
    g_filter.store(static_cast<int>(filter));
  }
  return LogGuard(number);
}

bool enabled(Level level) {
  return level != Level::off && static_cast<int>(level) >= g_filter.load(std::memory_order_relaxed);
}

void event(Level level, std::string_view target, std::string_view message, Fields fields) {
  event(level, target, message, fields, Budget::own);
}

void event(Level level, std::string_view target, std::string_view message, Fields fields, Budget budget) {
  if (!enabled(level)) return;
  std::shared_ptr<spdlog::async_logger> logger;
  std::shared_ptr<spdlog::details::thread_pool> pool;
  {
    std::lock_guard lock(g_writer.mutex);
    logger = g_writer.logger;
    pool = g_writer.pool;
  }
  if (!logger) return;
  // Lossy: with the queue full the new line is dropped; the oldest queued
  // lines are the ones that explain what led here.
  if (pool && pool->queue_size() >= kQueueLines) return;
  const std::string line = format_line(std::chrono::system_clock::now(), level, target, message, fields);
  logger->log(budget == Budget::stranger ? kStrangerMark : kOwnMark, std::string_view(line));
}

void flush() {
  std::shared_ptr<spdlog::async_logger> logger;
  // Held so that a guard ending meanwhile cannot take the writer thread away
  // under the flush.
  std::shared_ptr<spdlog::details::thread_pool> pool;
  {
    std::lock_guard lock(g_writer.mutex);
    logger = g_writer.logger;
    pool = g_writer.pool;
  }
  if (!logger || !pool) return;
  logger->flush();
  // The asynchronous logger only queues the request. Its one writer thread
  // takes the queue in order, so once the queue is empty every line queued
  // before the request is in the file. Bounded: other threads may keep
  // logging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (pool->queue_size() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace velkrin::log
