/*
 * Turns the phone's raw deltas into whole pixels, scroll units and zoom steps, and filters text
 * before it is typed. Pointer and scroll movement pass through carry, which returns the whole part
 * and leaves the fraction in the caller's RemotePointer for the next call; zoom_step does the same
 * with integers. Successive calls for one phone must therefore be given the same state.
 */
#include "companion/remote/remote_input.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "companion/files/names.h"
#include "core/text/utf8.h"

namespace velkrin::companion {

namespace {

constexpr double kNudge = 1e-9;

}  // namespace

std::int32_t carry(double v, double& remainder) {
  if (std::isnan(v)) {
    // A remainder that is not a number would swallow every later movement.
    remainder = 0.0;
    return 0;
  }
  const double w = std::trunc(v + std::copysign(kNudge, v));
  // Measured from v without the nudge, so the nudge itself never builds up.
  remainder = v - w;
  if (!std::isfinite(remainder)) remainder = 0.0;
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(w, lo, hi));
}

InputStep pointer_accel(RemotePointer& p, std::int32_t dx, std::int32_t dy, std::uint32_t dt) {
  const double fx = dx * kPointerUnit;
  const double fy = dy * kPointerUnit;
  const double speed = std::sqrt(fx * fx + fy * fy) / std::max<double>(dt, 1);
  // Needs fast_speed above slow_speed. A delta of 40 in 1 ms is speed 10, so t is 1 and the
  // default gain becomes 1.6 * 3 = 4.8.
  const double t = std::clamp((speed - p.slow_speed) / (p.fast_speed - p.slow_speed), 0.0, 1.0);
  const double g = p.gain * (1 + p.accel * t * t * (3 - 2 * t));
  InputStep out;
  out.a = carry(fx * g + p.rem_x, p.rem_x);
  out.b = carry(fy * g + p.rem_y, p.rem_y);
  return out;
}

InputStep scroll_step(RemotePointer& p, std::int32_t first, std::int32_t second) {
  InputStep out;
  out.a = carry(p.scroll_rem_a - first * kScrollUnit, p.scroll_rem_a);
  out.b = carry(p.scroll_rem_b + second * kScrollUnit, p.scroll_rem_b);
  return out;
}

std::int32_t zoom_step(std::int32_t& remainder, std::int32_t delta) {
  // Added in 64 bits because a large delta plus the remainder can exceed 32.
  const std::int64_t sum = static_cast<std::int64_t>(remainder) + delta;
  remainder = static_cast<std::int32_t>(sum % kZoomHundredths);
  return static_cast<std::int32_t>(sum / kZoomHundredths);
}

std::string filter_remote_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Checked before decoding, since a CR on its own is dropped below.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out.push_back('\n');
      i += 2;
      continue;
    }
    const auto ch = text::decode_utf8_at(text, i);
    if (!ch) {
      ++i;
      continue;
    }
    const auto cp = ch->code_point;
    const bool keep = cp == '\t' || cp == '\n' || (cp >= 0x20 && !(cp >= 0x7F && cp <= 0x9F));
    if (keep) out.append(text.substr(i, ch->length));
    i += ch->length;
  }
  return out;
}

PendingText new_pending_text(std::string_view name) { return PendingText{std::string(name), 0}; }

}  // namespace velkrin::companion
