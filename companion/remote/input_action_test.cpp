/*
 * Compares the batches built for each kind of request, record by record, with expected ones
 * written as raw numbers, so a wrong constant in the code cannot also hide in the expectation. The
 * small builders kb, ms and uni make the expected records, and records supplies a fixed cursor and
 * screen for actions that ignore them. The last test goes through a recording device to check how
 * many batches are really sent.
 */
#include "companion/remote/input_action.h"

#include <gtest/gtest.h>

namespace velkrin::companion {
namespace {

using families::PointerAction;
using platform::InputRecord;

// Independent of the table in the code: the values the system's headers give.
constexpr std::uint16_t VK_CONTROL = 0x11, VK_MENU = 0x12, VK_SHIFT = 0x10, VK_LWIN = 0x5B, VK_TAB = 0x09,
                        VK_RETURN = 0x0D, VK_LEFT = 0x25;

InputRecord kb(std::uint16_t vk, std::uint32_t flags, std::uint16_t scan = 0) {
  InputRecord r;
  r.kind = InputRecord::Kind::keyboard;
  r.vk = vk;
  r.scan = scan;
  r.flags = flags;
  return r;
}
// Sets no kind, so the expected mouse records match only while a fresh InputRecord is of the mouse
// kind.
InputRecord ms(std::uint32_t flags, std::int32_t data = 0, std::int32_t dx = 0, std::int32_t dy = 0) {
  InputRecord r;
  r.dx = dx;
  r.dy = dy;
  r.mouse_data = data;
  r.flags = flags;
  return r;
}
// 4 is the Unicode flag, and 6 adds the key-up bit 2.
InputRecord uni(std::uint16_t unit, bool up) { return kb(0, up ? 6U : 4U, unit); }

std::vector<InputRecord> records(const InputAction& a) {
  return input_records(a, platform::ScreenPoint{0, 0}, platform::VirtualScreen{0, 0, 1920, 1080});
}

TEST(InputRecords, MovesLandOnTheVirtualDesktop) {
  struct Case {
    const char* what;
    std::optional<platform::ScreenPoint> cursor;
    platform::VirtualScreen screen;
    InputMove move;
    std::vector<InputRecord> out;
  };
  // In the third case the cursor is 280 pixels from the desktop's left edge (-1000 + 1280), and y
  // = 10 - 500 is clamped to the top at -200, which maps to 0. In the second, 1900 + 500 is
  // clamped to 1919, which maps to 65535. The one-pixel case, with a height of 0, covers the
  // guards against an empty range and a zero divisor.
  const Case cases[] = {
      {"middle of a 1920 monitor", platform::ScreenPoint{900, 0}, {0, 0, 1920, 1080}, {60, 0},
       {ms(0xC001, 0, static_cast<std::int32_t>(960LL * 65535 / 1919), 0)}},
      {"past the right edge", platform::ScreenPoint{1900, 540}, {0, 0, 1920, 1080}, {500, 0},
       {ms(0xC001, 0, 65535, static_cast<std::int32_t>(540LL * 65535 / 1079))}},
      {"above a monitor left of the primary", platform::ScreenPoint{-1000, 10}, {-1280, -200, 3200, 1280}, {0, -500},
       {ms(0xC001, 0, static_cast<std::int32_t>(280LL * 65535 / 3199), 0)}},
      {"a desktop of one pixel", platform::ScreenPoint{0, 0}, {0, 0, 1, 0}, {5, 5}, {ms(0xC001, 0, 0, 0)}},
      {"no cursor: relative", std::nullopt, {0, 0, 1920, 1080}, {-7, 3}, {ms(0x0001, 0, -7, 3)}},
  };
  for (const auto& c : cases) EXPECT_EQ(input_records(c.move, c.cursor, c.screen), c.out) << c.what;
}

TEST(InputRecords, MouseFamilies) {
  struct Case {
    const char* what;
    InputAction action;
    std::vector<InputRecord> out;
  };
  // Wheel data is signed: two zoom steps out are -2 * 120 = -240, sent between Ctrl down and Ctrl
  // up. Button 3 is the first index past the supported buttons and must give an empty batch.
  const Case cases[] = {
      {"no scroll", InputScroll{0, 0}, {}},
      {"both axes, vertical first", InputScroll{-120, 240}, {ms(0x0800, 240), ms(0x1000, -120)}},
      {"zoom out two", InputZoom{-2}, {kb(VK_CONTROL, 0), ms(0x0800, -240), kb(VK_CONTROL, 2)}},
      {"left click", InputButton{0, PointerAction::Click}, {ms(0x2), ms(0x4)}},
      {"right double", InputButton{1, PointerAction::Double}, {ms(0x8), ms(0x10), ms(0x8), ms(0x10)}},
      {"middle down", InputButton{2, PointerAction::Down}, {ms(0x20)}},
      {"middle up", InputButton{2, PointerAction::Up}, {ms(0x40)}},
      {"button 3", InputButton{3, PointerAction::Click}, {}},
      {"laser is not input", InputLaser{0.5F, 0.5F, true}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(records(c.action), c.out) << c.what;
}

TEST(InputRecords, Keys) {
  struct Case {
    const char* what;
    InputKey key;
    std::vector<InputRecord> out;
  };
  // Flag 1 marks an extended key and 2 a release, so letting go of the left arrow carries 3. The
  // app_prev case pins the full order: requested Ctrl joins the implied Alt and Shift, and the
  // releases mirror the presses.
  const Case cases[] = {
      {"app_prev with Ctrl", {"app_prev", PointerAction::Click, 1},
       {kb(VK_CONTROL, 0), kb(VK_MENU, 0), kb(VK_SHIFT, 0), kb(VK_TAB, 0), kb(VK_TAB, 2), kb(VK_SHIFT, 2),
        kb(VK_MENU, 2), kb(VK_CONTROL, 2)}},
      {"left down is extended", {"left", PointerAction::Down, 0}, {kb(VK_LEFT, 1)}},
      {"left up", {"left", PointerAction::Up, 0}, {kb(VK_LEFT, 3)}},
      {"double presses once", {"a", PointerAction::Double, 0}, {kb(0x41, 0), kb(0x41, 2)}},
      {"capital letter, no Shift", {"A", PointerAction::Click, 0}, {kb(0x41, 0), kb(0x41, 2)}},
      {"digit", {"7", PointerAction::Click, 0}, {kb(0x37, 0), kb(0x37, 2)}},
      {"show_desktop with Win twice", {"show_desktop", PointerAction::Click, 8},
       {kb(VK_LWIN, 0), kb(0x44, 0), kb(0x44, 2), kb(VK_LWIN, 2)}},
      {"mods above 4 bits ignored", {"esc", PointerAction::Click, 0xF0}, {kb(0x1B, 0), kb(0x1B, 2)}},
      {"media key is not extended", {"play_pause", PointerAction::Click, 0}, {kb(0xB3, 0), kb(0xB3, 2)}},
      {"f13", {"f13", PointerAction::Click, 0}, {}},
      {"capitalised name", {"Left", PointerAction::Click, 0}, {}},
      {"punctuation", {"!", PointerAction::Click, 0}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(records(c.key), c.out) << c.what;
}

TEST(InputRecords, Text) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<InputRecord> out;
  };
  // Each character needs a down and an up record, so the emoji takes four, a pair for each
  // surrogate half.
  const Case cases[] = {
      {"a LF b", "a\nb", {uni('a', false), uni('a', true), kb(VK_RETURN, 0), kb(VK_RETURN, 2), uni('b', false),
                          uni('b', true)}},
      {"tab", "\t", {kb(VK_TAB, 0), kb(VK_TAB, 2)}},
      {"emoji U+1F600", "\xF0\x9F\x98\x80",
       {uni(0xD83D, false), uni(0xD83D, true), uni(0xDE00, false), uni(0xDE00, true)}},
      {"e acute", "\xC3\xA9", {uni(0xE9, false), uni(0xE9, true)}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(records(InputText{c.text}), c.out) << c.what;
}

TEST(InputRecords, EveryRecordCarriesTheMarkerAndNoTime) {
  // All four modifiers plus Tab cover both presses and releases. The key builder sets neither
  // extra nor time, so this checks the defaults that a new record brings.
  for (const auto& r : records(InputKey{"app_next", PointerAction::Click, 15})) {
    EXPECT_EQ(r.extra, 0x56454C4BU);
    EXPECT_EQ(r.time, 0U);
  }
}

TEST(RemoteKeyNames, SeventySixNamesPass) {
  int count = 0;
  // Tries every one-character ASCII name. The 36 accepted here and the 40 named keys make up the
  // 76.
  for (int c = 0; c < 128; ++c) count += is_remote_key_name(std::string(1, static_cast<char>(c)));
  EXPECT_EQ(count, 36);  // a-z, 0-9; not A-Z
  for (const char* n : {"esc", "f1", "f12", "page_down", "app_prev", "show_desktop", "mute"})
    EXPECT_TRUE(is_remote_key_name(n)) << n;
  for (const char* n : {"f13", "F1", "Esc", "", "escape", "insert"}) EXPECT_FALSE(is_remote_key_name(n)) << n;
}

TEST(SendInputAction, OneCallPerActionNoneForNothing) {
  platform::RecordingInput device(true);
  device.set_cursor(platform::ScreenPoint{10, 10});
  send_input_action(device, InputText{"a\nb"});
  send_input_action(device, InputText{""});
  send_input_action(device, InputScroll{0, 0});
  send_input_action(device, InputMove{1, 1});
  const auto batches = device.batches();
  // The empty text and the zero scroll must not reach the device, which leaves two batches from
  // four calls.
  ASSERT_EQ(batches.size(), 2U);
  // Two characters and one Enter, each with a press and a release.
  EXPECT_EQ(batches[0].records.size(), 6U);
  // The cursor set above makes the move absolute; without it the flags would be 0x0001.
  EXPECT_EQ(batches[1].records[0].flags, 0xC001U);
  EXPECT_LE(batches[0].stamp_ns, batches[1].stamp_ns);
}

}  // namespace
}  // namespace velkrin::companion
