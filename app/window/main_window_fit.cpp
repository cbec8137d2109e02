/*
 * Prepares the main window in two steps: prepare_main_window settles the backdrop, then
 * fit_main_window reads the monitor and both window sizes and passes them to fit_window. That
 * calculation touches no window; its result is applied afterwards, the size only if it changed and
 * the position each time.
 */
#include "app/window/main_window_fit.h"

#include <algorithm>
#include <cmath>

#include "app/logging/init_logging.h"
#include "core/log/log.h"

namespace velkrin::app {

namespace {

constexpr double kMinWidth = 720;
constexpr double kMinHeight = 520;
constexpr double kMargin = 12;
constexpr std::uint32_t kMicaBuild = 22000;

// round(v · s), halves away from zero, clamped to 32 unsigned bits.
std::uint32_t scaled(double v, double s) {
  const double r = std::round(v * s);
  if (!(r > 0)) return 0;  // NaN too
  // Capped before the cast, since converting a double outside the target's range is undefined.
  if (r >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(r);
}

std::uint32_t minus_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? static_cast<std::uint32_t>(a - b) : 0; }

std::uint32_t clamp_u32(std::uint64_t v) { return v > 4294967295u ? 4294967295u : static_cast<std::uint32_t>(v); }

}  // namespace

WindowFit fit_window(const platform::MonitorInfo& monitor, platform::Size outer, platform::Size inner) {
  const double s = monitor.scale;
  const std::uint32_t W = monitor.work_size.width;
  const std::uint32_t H = monitor.work_size.height;
  // The frame is what the outer size adds to the inner one: 976 x 679 around 960 x 640 gives 16 x
  // 39.
  const std::uint32_t frame_w = minus_or_zero(outer.width, inner.width);
  const std::uint32_t frame_h = minus_or_zero(outer.height, inner.height);
  const std::uint32_t min_w = clamp_u32(std::uint64_t(scaled(kMinWidth, s)) + frame_w);
  const std::uint32_t min_h = clamp_u32(std::uint64_t(scaled(kMinHeight, s)) + frame_h);
  const std::uint32_t margin = scaled(kMargin, s);
  // Doubled in 64 bits, so a huge scale cannot wrap the margin round to a small number.
  const std::uint32_t avail_w = minus_or_zero(W, 2 * std::uint64_t(margin));
  const std::uint32_t avail_h = minus_or_zero(H, 2 * std::uint64_t(margin));

  WindowFit fit;
  // The order ranks the limits: shrink to the margins, raise to the minimum, then cap at the work
  // area, which wins. At scale 1.25 and a work height of 680, an outer height of 839 drops to 650,
  // rises to 689 (650 + 39) and ends at 680.
  fit.outer.width = std::min(std::max(std::min(outer.width, avail_w), min_w), W);
  fit.outer.height = std::min(std::max(std::min(outer.height, avail_h), min_h), H);
  // The cap above keeps the unsigned difference from wrapping. For 1920 and 976 it is 944, so the
  // window starts 472 from the work area's left edge.
  fit.position.x = static_cast<std::int32_t>(monitor.work_position.x + std::int64_t(W - fit.outer.width) / 2);
  fit.position.y = static_cast<std::int32_t>(monitor.work_position.y + std::int64_t(H - fit.outer.height) / 2);
  fit.resized = fit.outer != outer;
  // The runtime is given an inner size, so the frame comes off again.
  fit.inner = {minus_or_zero(fit.outer.width, frame_w), minus_or_zero(fit.outer.height, frame_h)};
  return fit;
}

void fit_main_window(const platform::AppHandle& app, std::string_view label) {
  auto& rt = app.runtime();
  const auto monitor = rt.current_monitor(label);
  // Covers both a failed query and a query that found no monitor.
  if (!monitor || !*monitor) return;
  const auto outer = rt.outer_size(label);
  const auto inner = rt.inner_size(label);
  if (!outer || !inner) return;
  const auto fit = fit_window(**monitor, *outer, *inner);
  // Only the resize depends on this; a window that already fits is still centred below.
  if (fit.resized) {
    log::event(log::Level::info, kShellLogTarget, "window fitted to the screen",
               {{"work_w", (*monitor)->work_size.width},
                {"work_h", (*monitor)->work_size.height},
                {"scale", (*monitor)->scale},
                {"w", fit.outer.width},
                {"h", fit.outer.height}});
    (void)rt.set_inner_size(label, fit.inner);
  }
  (void)rt.set_outer_position(label, fit.position);
}

void prepare_main_window(const platform::AppHandle& app, std::uint32_t build) {
  constexpr std::string_view kMain = "main";
  if (!app.runtime().has_window(kMain)) return;
  const bool mica = build >= kMicaBuild;
  log::event(log::Level::info, kShellLogTarget, "window effects", {{"os_build", build}, {"mica", mica}});
  if (!mica) (void)app.runtime().clear_effects(kMain);
  fit_main_window(app, kMain);
}

}  // namespace velkrin::app
