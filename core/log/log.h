#pragma once
// Structured logging: events with a message and named fields, one plain-text
// line each, queued to one writer thread that appends to a daily file.
//
// Any thread may log; logging only formats and enqueues. Before init (or when
// init failed) events are discarded.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace velkrin::log {

enum class Level : int { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

// The filter as VELKRIN_LOG gives it: nullopt (unset) is info; "" is error;
// "0".."5" with an optional "+" are off, error, warn, info, debug, trace; the
// names compare without ASCII case; anything else is info.
Level parse_level_filter(std::optional<std::string_view> text);
std::string_view level_name(Level level);  // "error", "warn", ...

struct Field {
  using Value = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool>;
  std::string_view name;
  Value value;

  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const std::string& v) : name(n), value(std::string_view(v)) {}
  Field(std::string_view n, const char* v) : name(n), value(std::string_view(v)) {}
  Field(std::string_view n, bool v) : name(n), value(v) {}
  Field(std::string_view n, double v) : name(n), value(v) {}
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Field(std::string_view n, I v) : name(n) {
    if constexpr (std::is_signed_v<I>) value = static_cast<std::int64_t>(v);
    else value = static_cast<std::uint64_t>(v);
  }
};

using Fields = std::initializer_list<Field>;

inline constexpr std::string_view kDefaultTarget = "velkrin";

// One line: UTC time (RFC 3339, microseconds, "Z"), upper-case level, target
// and colon, message, then name=value fields with text values quoted.
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, Fields fields);

// Name of the file for a UTC day: "velkrin.log.YYYY-MM-DD".
std::string daily_file_name(std::chrono::system_clock::time_point when);

// What the daily files may hold. A day's file takes lines up to daily_cap
// bytes, then one line saying that the rest of the day's lines are dropped.
// Of that, lines about strangers (Budget::stranger) may take stranger_cap
// bytes, then one line saying that the rest of theirs are dropped; a stranger
// can then no longer push the program's own lines out of the day's file.
// When a day's file is opened, daily files of days more than keep_days
// before it are removed.
struct LogFileLimits {
  std::uint64_t daily_cap = std::uint64_t{32} << 20;
  int keep_days = 14;
  std::uint64_t stranger_cap = std::uint64_t{4} << 20;
};

// Whose doing a line is: the program's own (and its paired phones'), or a
// stranger's on the network, who decides how many there are.
enum class Budget { own, stranger };

// Repeated warnings of one kind from one address: the first is logged, the
// next ones within `window` of it only counted; the first one after the
// window is logged with the count of those left out. At most max_keys kinds
// and addresses are followed (the one logged longest ago is forgotten).
// Any thread.
class RepeatGate {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RepeatGate(Clock::duration window = std::chrono::minutes(1), std::size_t max_keys = 1024)
      : window_(window), max_keys_(max_keys) {}
  // nullopt: counted, not to be logged; else how many were left out since
  // the last one logged.
  std::optional<std::uint64_t> admit(std::string_view kind, std::string_view address, Clock::time_point now);

 private:
  struct Seen {
    Clock::time_point logged_at;
    std::uint64_t left_out = 0;
  };
  Clock::duration window_;
  std::size_t max_keys_;
  std::mutex mutex_;
  std::map<std::string, Seen, std::less<>> seen_;  // guarded by mutex_
};

// Keeps the writer alive; destroying it flushes what is queued and stops the
// writer. Only one is live per process: a newer guard replaces the older,
// and the older one, when it goes later, leaves the newer writer running.
class LogGuard {
 public:
  LogGuard() = default;
  LogGuard(LogGuard&& o) noexcept : writer_(std::exchange(o.writer_, 0)) {}
  LogGuard& operator=(LogGuard&& o) noexcept;
  LogGuard(const LogGuard&) = delete;
  LogGuard& operator=(const LogGuard&) = delete;
  ~LogGuard();

 private:
  friend std::expected<LogGuard, std::string> init(const std::filesystem::path&, Level, LogFileLimits);
  explicit LogGuard(std::uint64_t writer) : writer_(writer) {}
  std::uint64_t writer_ = 0;  // the writer it keeps (numbered from 1); 0: none
};

// Creates the folder and today's file and starts the writer. The error text
// says what failed; the caller decides whether to go on without logs.
std::expected<LogGuard, std::string> init(const std::filesystem::path& folder, Level filter,
                                          LogFileLimits limits = {});

bool enabled(Level level);
void event(Level level, std::string_view target, std::string_view message, Fields fields = {});
void event(Level level, std::string_view target, std::string_view message, Fields fields, Budget budget);

inline void error(std::string_view message, Fields fields = {}) { event(Level::error, kDefaultTarget, message, fields); }
inline void warn(std::string_view message, Fields fields = {}) { event(Level::warn, kDefaultTarget, message, fields); }
inline void info(std::string_view message, Fields fields = {}) { event(Level::info, kDefaultTarget, message, fields); }
inline void debug(std::string_view message, Fields fields = {}) { event(Level::debug, kDefaultTarget, message, fields); }
inline void trace(std::string_view message, Fields fields = {}) { event(Level::trace, kDefaultTarget, message, fields); }

// Writes out everything queued so far (tests and orderly exit).
void flush();

}  // namespace velkrin::log
