#pragma once
// The arithmetic behind the phone acting as a trackpad, keyboard or presenter:
// pointer acceleration with sub-pixel remainders, scroll and zoom with their
// remainders, the filter for typed text, and the clean-up when a phone's
// remote control ends. One RemotePointer per phone; not thread-safe (the
// remote-control feature keeps it under its own lock).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velkrin::companion {

// The pointer's constants and the fractions carried between calls.
struct RemotePointer {
  double gain = 1.6;         // base multiplier of every movement
  double accel = 2.0;        // extra gain at high speed: gain * (1 + accel)
  double slow_speed = 0.15;  // at or below: no extra gain
  double fast_speed = 1.5;   // at or above: the full extra gain
  double rem_x = 0.0;
  double rem_y = 0.0;
  double scroll_rem_a = 0.0;
  double scroll_rem_b = 0.0;
};

struct InputStep {
  std::int32_t a = 0;  // x, or the first scroll axis
  std::int32_t b = 0;  // y, or the second scroll axis
  bool operator==(const InputStep&) const = default;
};

// One step of the phone's delta is a quarter pixel before acceleration.
inline constexpr double kPointerUnit = 0.25;
// Each unit of the phone's scroll delta scrolls 1.5 units.
inline constexpr double kScrollUnit = 0.25 * 6;
// Zoom deltas come in hundredths of a step.
inline constexpr std::int32_t kZoomHundredths = 100;

// Rounds v toward zero after a nudge of 1e-9 away from zero (so 2.9999999999
// counts as 3), keeps the rest in remainder and saturates to 32 bits; a value
// that is not a number moves nothing.
std::int32_t carry(double v, double& remainder);

// Pointer movement in pixels for a delta over dt milliseconds (0 counts as 1),
// with a smoothstep gain from `gain` at slow speed to gain * (1 + accel).
InputStep pointer_accel(RemotePointer& pointer, std::int32_t dx, std::int32_t dy, std::uint32_t dt);

// Scroll amounts; the first axis is negated. Nothing needs sending when both are 0.
InputStep scroll_step(RemotePointer& pointer, std::int32_t first, std::int32_t second);

// Whole zoom steps for a delta in hundredths; the rest stays in remainder
// (its sign follows the sum), so a sum between -99 and 99 gives 0.
std::int32_t zoom_step(std::int32_t& remainder, std::int32_t delta);

// The text to type: CR LF becomes LF; tab, LF and every character from U+0020
// are kept except U+007F to U+009F; other control characters (a lone CR
// included) and ill-formed bytes are dropped.
std::string filter_remote_text(std::string_view text);

// A presenter key waiting to be pressed ("page_down", "page_up", "f5", "esc").
struct PendingText {
  std::string name;
  std::uint32_t count = 0;
  bool operator==(const PendingText&) const = default;
};
PendingText new_pending_text(std::string_view name);

// Clean-up actions when a phone's remote control ends.
struct RemoteCleanup {
  enum class Kind {
    laser,     // place the laser pointer: hidden at (0, 0)
    ask_done,  // the pending permission question of device_id is over
  };
  Kind kind = Kind::laser;
  bool visible = false;
  double x = 0.0;
  double y = 0.0;
  std::string device_id;
  bool operator==(const RemoteCleanup&) const = default;
};

// Removes the phone's entry from the table of phones with remote control.
// No entry: no actions. Otherwise the hidden laser pointer, followed by
// ask_done when flag_of(removed entry) is true.
template <class Table, class FlagOf>
std::vector<RemoteCleanup> remote_events_for(Table& table, std::string_view device_id, FlagOf&& flag_of) {
  auto it = table.find(std::string(device_id));
  if (it == table.end()) return {};
  const bool flag = flag_of(it->second);
  table.erase(it);
  std::vector<RemoteCleanup> actions;
  actions.push_back(RemoteCleanup{RemoteCleanup::Kind::laser, false, 0.0, 0.0, {}});
  if (flag) actions.push_back(RemoteCleanup{RemoteCleanup::Kind::ask_done, false, 0.0, 0.0, std::string(device_id)});
  return actions;
}

}  // namespace velkrin::companion
