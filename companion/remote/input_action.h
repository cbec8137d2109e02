#pragma once
// What remote control asks of the PC's input, and the input records each
// request becomes. The records are built exactly as the system's input call
// takes them, one batch per request, so that a chord or a typed text reaches
// the input stream uninterrupted. Pure; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/families/remote.h"
#include "platform/input.h"

namespace velkrin::companion {

struct InputMove {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  bool operator==(const InputMove&) const = default;
};
struct InputScroll {
  std::int32_t horizontal = 0;
  std::int32_t vertical = 0;  // 120 = one notch
  bool operator==(const InputScroll&) const = default;
};
struct InputZoom {
  std::int32_t steps = 0;
  bool operator==(const InputZoom&) const = default;
};
struct InputButton {
  std::uint8_t button = 0;  // 0 left, 1 right, 2 middle
  families::PointerAction action = families::PointerAction::Click;
  bool operator==(const InputButton&) const = default;
};
struct InputKey {
  std::string name;
  families::PointerAction action = families::PointerAction::Click;
  std::uint8_t mods = 0;  // 1 Ctrl, 2 Alt, 4 Shift, 8 Windows
  bool operator==(const InputKey&) const = default;
};
struct InputText {
  std::string text;  // UTF-8
  bool operator==(const InputText&) const = default;
};
// Not input: where the laser dot is, in fractions of the primary monitor.
struct InputLaser {
  float x = 0.0F;
  float y = 0.0F;
  bool visible = false;
  bool operator==(const InputLaser&) const = default;
};

using InputAction = std::variant<InputMove, InputScroll, InputZoom, InputButton, InputKey, InputText, InputLaser>;

// A named key's virtual key and the modifier bits it implies.
struct KeyCode {
  std::uint16_t vk = 0;
  std::uint8_t implied = 0;
  bool operator==(const KeyCode&) const = default;
};

// The 40 named keys (exact case), or one ASCII letter or digit (either case,
// no Shift). Nothing else.
std::optional<KeyCode> key_code(std::string_view name);

// Whether the host lets a key name through: the 40 named keys, a-z and 0-9
// (exact case).
bool is_remote_key_name(std::string_view name);

// The records of one action. cursor and screen are read only by a move (no
// cursor: a relative move). A laser action and anything that yields nothing
// give an empty batch.
std::vector<platform::InputRecord> input_records(const InputAction& action,
                                                 const std::optional<platform::ScreenPoint>& cursor,
                                                 const platform::VirtualScreen& screen);

// Builds the action's batch, asking the device for the cursor and the
// desktop only for a move, and sends it when it is not empty.
void send_input_action(platform::InputDevice& device, const InputAction& action);

}  // namespace velkrin::companion
