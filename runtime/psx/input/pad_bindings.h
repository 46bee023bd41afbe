#pragma once
// The fixed bindings of host controls to PS1 pad buttons. The pad word is 16 bits, active low (a
// cleared bit is a pressed button): bit 0 Select, 1 L3, 2 R3, 3 Start, 4 Up, 5 Right, 6 Down,
// 7 Left, 8 L2, 9 R2, 10 L1, 11 R1, 12 Triangle, 13 Circle, 14 Cross, 15 Square. Numbers below are
// SDL scancodes, gamepad buttons and axes (checked against SDL's own in host_input.cpp).

#include <array>
#include <cstdint>
#include <string_view>

namespace psx::input {

namespace button {
inline constexpr std::uint16_t kSelect = 0x0001, kL3 = 0x0002, kR3 = 0x0004, kStart = 0x0008;
inline constexpr std::uint16_t kUp = 0x0010, kRight = 0x0020, kDown = 0x0040, kLeft = 0x0080;
inline constexpr std::uint16_t kL2 = 0x0100, kR2 = 0x0200, kL1 = 0x0400, kR1 = 0x0800;
inline constexpr std::uint16_t kTriangle = 0x1000, kCircle = 0x2000, kCross = 0x4000, kSquare = 0x8000;
}  // namespace button

struct KeyBinding {
  std::uint16_t mask;
  std::int32_t primary;  // scancode
  std::int32_t second;   // scancode, 0 = none
};

inline constexpr std::array<KeyBinding, 14> kKeyboardBindings{{
    {button::kUp, 82, 26},      // Up arrow, W
    {button::kRight, 79, 7},    // Right arrow, D
    {button::kDown, 81, 22},    // Down arrow, S
    {button::kLeft, 80, 4},     // Left arrow, A
    {button::kStart, 40, 0},    // Return
    {button::kSelect, 229, 43}, // Right Shift, Tab
    {button::kCross, 14, 0},    // K
    {button::kCircle, 15, 0},   // L
    {button::kTriangle, 12, 0}, // I
    {button::kSquare, 13, 0},   // J
    {button::kL1, 20, 0},       // Q
    {button::kR1, 8, 0},        // E
    {button::kL2, 30, 0},       // 1
    {button::kR2, 32, 0},       // 3
}};

struct GamepadBinding {
  std::uint16_t mask;
  std::int32_t button;  // SDL gamepad button, -1 none
  std::int32_t axis;    // SDL gamepad axis, -1 none
};

inline constexpr std::array<GamepadBinding, 16> kGamepadBindings{{
    {button::kUp, 11, -1},       // DPAD_UP
    {button::kRight, 14, -1},    // DPAD_RIGHT
    {button::kDown, 12, -1},     // DPAD_DOWN
    {button::kLeft, 13, -1},     // DPAD_LEFT
    {button::kStart, 6, -1},     // START
    {button::kSelect, 4, -1},    // BACK
    {button::kCross, 0, -1},     // SOUTH
    {button::kCircle, 1, -1},    // EAST
    {button::kSquare, 2, -1},    // WEST
    {button::kTriangle, 3, -1},  // NORTH
    {button::kL1, 9, -1},        // LEFT_SHOULDER
    {button::kR1, 10, -1},       // RIGHT_SHOULDER
    {button::kL3, 7, -1},        // LEFT_STICK
    {button::kR3, 8, -1},        // RIGHT_STICK
    {button::kL2, -1, 4},        // LEFT_TRIGGER
    {button::kR2, -1, 5},        // RIGHT_TRIGGER
}};

// A stick or trigger counts only beyond this value.
inline constexpr std::int32_t kStickThreshold = 22000;

// The row of a one-bit mask, or null.
constexpr const KeyBinding* keyBindingFor(std::uint16_t mask) {
  for (const KeyBinding& row : kKeyboardBindings) {
    if (row.mask == mask) return &row;
  }
  return nullptr;
}
constexpr const GamepadBinding* gamepadBindingFor(std::uint16_t mask) {
  for (const GamepadBinding& row : kGamepadBindings) {
    if (row.mask == mask) return &row;
  }
  return nullptr;
}

// The mask of a button name ("x", "cross", "l1", ...; case-sensitive), 0 for none.
std::uint16_t buttonNamed(std::string_view name);

}  // namespace psx::input
