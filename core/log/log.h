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
  friend std::expected<LogGuard, std::string> init(const std::filesystem::path&, Level);
  explicit LogGuard(std::uint64_t writer) : writer_(writer) {}
  std::uint64_t writer_ = 0;  // the writer it keeps (numbered from 1); 0: none
};

// Creates the folder and today's file and starts the writer. The error text
// says what failed; the caller decides whether to go on without logs.
std::expected<LogGuard, std::string> init(const std::filesystem::path& folder, Level filter);

bool enabled(Level level);
void event(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void error(std::string_view message, Fields fields = {}) { event(Level::error, kDefaultTarget, message, fields); }
inline void warn(std::string_view message, Fields fields = {}) { event(Level::warn, kDefaultTarget, message, fields); }
inline void info(std::string_view message, Fields fields = {}) { event(Level::info, kDefaultTarget, message, fields); }
inline void debug(std::string_view message, Fields fields = {}) { event(Level::debug, kDefaultTarget, message, fields); }
inline void trace(std::string_view message, Fields fields = {}) { event(Level::trace, kDefaultTarget, message, fields); }

// Writes out everything queued so far (tests and orderly exit).
void flush();

}  // namespace velkrin::log
