/*
 * Answers what to draw for a one-button mask under the device in use: a code point, and for some
 * pads a face colour. The mask picks a binding row, the row's key, button or axis picks the glyph,
 * and the remembered gamepad type picks between the variants. Both note calls end in setFamily,
 * which changes family and type together and moves the count that readers compare. The lookups
 * answer 0 when there is nothing to show.
 */
#include "runtime/psx/input/glyph_set.h"

#include <SDL3/SDL_gamepad.h>
#include <SDL3/SDL_scancode.h>

#include <array>

#include "brisel/log.h"
#include "runtime/psx/input/pad_bindings.h"

namespace psx::input {

namespace {

// The shoulder, trigger and menu glyphs of each family of SDL gamepad types; types not listed
// take the first row.
struct GlyphRow {
  int type;
  PadFamily family;
  std::uint32_t l1, r1, l2, r2, start, select;
};

// The unknown type must stay in row 0, because rowOf falls back to that index. The numbers follow
// the field order l1, r1, l2, r2, start, select: L2 is 0x21B2 on a PS4 pad and 0x2196 on an
// unlisted one.
constexpr std::array<GlyphRow, 8> kGlyphRows{{
    {SDL_GAMEPAD_TYPE_UNKNOWN, PadFamily::abxy, 0x2198, 0x2199, 0x2196, 0x2197, 0x21FB, 0x21FA},
    {SDL_GAMEPAD_TYPE_PS3, PadFamily::shapes, 0x21B0, 0x21B1, 0x21B2, 0x21B3, 0x21F8, 0x21F7},
    {SDL_GAMEPAD_TYPE_PS4, PadFamily::shapes, 0x21B0, 0x21B1, 0x21B2, 0x21B3, 0x21E8, 0x21E6},
    {SDL_GAMEPAD_TYPE_PS5, PadFamily::shapes, 0x21B0, 0x21B1, 0x21B2, 0x21B3, 0x2208, 0x2206},
    {SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_PRO, PadFamily::abxySwapped, 0x219C, 0x219D, 0x219A, 0x219B, 0x21FE, 0x21FD},
    {SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_JOYCON_LEFT, PadFamily::abxySwapped, 0x219C, 0x219D, 0x219A, 0x219B, 0x21FE,
     0x21FD},
    {SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_JOYCON_RIGHT, PadFamily::abxySwapped, 0x219C, 0x219D, 0x219A, 0x219B, 0x21FE,
     0x21FD},
    {SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_JOYCON_PAIR, PadFamily::abxySwapped, 0x219C, 0x219D, 0x219A, 0x219B, 0x21FE,
     0x21FD},
}};

const GlyphRow& rowOf(int type) {
  for (const GlyphRow& row : kGlyphRows) {
    if (row.type == type) return row;
  }
  return kGlyphRows[0];
}

// Face glyphs by the label SDL gives the bound button, indexed by SDL_GamepadButtonLabel.
constexpr std::array<std::uint32_t, 9> kFaceGlyphs{0, 0x21D3, 0x21D2, 0x21D0, 0x21D1, 0x21E3, 0x21E2, 0x21E0, 0x21E1};
// Lettered face colours (0x01BBGGRR) for labels A, B, X, Y.
constexpr std::array<std::uint32_t, 4> kFaceColours{0x013CB85C, 0x01323CE0, 0x01E06E2E, 0x011EC0F0};

// The label depends on position and pad type together: the south button is A on an Xbox pad, B on
// a Switch Pro pad and a cross on a PS4 pad.
SDL_GamepadButtonLabel labelOf(int type, std::int32_t buttonIndex) {
  return SDL_GetGamepadButtonLabelForType(static_cast<SDL_GamepadType>(type),
                                          static_cast<SDL_GamepadButton>(buttonIndex));
}

}  // namespace

std::string_view padFamilyName(PadFamily family) {
  switch (family) {
    case PadFamily::abxy: return "abxy";
    case PadFamily::shapes: return "shapes";
    case PadFamily::abxySwapped: return "abxy-swapped";
    default: return "keyboard";
  }
}

PadFamily GlyphSet::familyOf(int sdlType) { return rowOf(sdlType).family; }

// Keyboard prompts name the bound key: fullwidth capital letters and digits, keycaps for Return,
// the arrow keys and Right Shift.
std::uint32_t GlyphSet::keyGlyph(std::int32_t scancode) {
  // Letter scancodes are contiguous, so D (A + 3) gives 0xFF24. SDL places the 0 key after 9, so
  // the digit range below covers 1 to 9 and 0 gets no glyph.
  if (scancode >= SDL_SCANCODE_A && scancode <= SDL_SCANCODE_Z) return 0xFF21 + (scancode - SDL_SCANCODE_A);
  if (scancode >= SDL_SCANCODE_1 && scancode <= SDL_SCANCODE_9) return 0xFF11 + (scancode - SDL_SCANCODE_1);
  switch (scancode) {
    case SDL_SCANCODE_RETURN: return 0x242E;
    case SDL_SCANCODE_RIGHT: return 0x23F5;
    case SDL_SCANCODE_LEFT: return 0x23F4;
    case SDL_SCANCODE_DOWN: return 0x23F7;
    case SDL_SCANCODE_UP: return 0x23F6;
    case SDL_SCANCODE_RSHIFT: return 0x2450;
    default: return 0;
  }
}

std::uint32_t GlyphSet::glyph(std::uint16_t mask) const {
  if (family == PadFamily::keyboard) {
    // The prompt names the primary key; a row's second key has no say in it.
    const KeyBinding* key = keyBindingFor(mask);
    return key != nullptr ? GlyphSet::keyGlyph(key->primary) : 0;
  }
  const GamepadBinding* binding = gamepadBindingFor(mask);
  if (binding == nullptr) return 0;
  const GlyphRow& row = rowOf(gamepadType);
  // The triggers are axes and are settled before the button switch, so a button's row must not
  // carry a trigger's axis number.
  if (binding->axis == SDL_GAMEPAD_AXIS_LEFT_TRIGGER) return row.l2;
  if (binding->axis == SDL_GAMEPAD_AXIS_RIGHT_TRIGGER) return row.r2;
  switch (binding->button) {
    case SDL_GAMEPAD_BUTTON_BACK: return row.select;
    case SDL_GAMEPAD_BUTTON_START: return row.start;
    case SDL_GAMEPAD_BUTTON_LEFT_STICK: return 0x21BA;
    case SDL_GAMEPAD_BUTTON_RIGHT_STICK: return 0x21BB;
    case SDL_GAMEPAD_BUTTON_LEFT_SHOULDER: return row.l1;
    case SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER: return row.r1;
    case SDL_GAMEPAD_BUTTON_DPAD_UP: return 0x219F;
    case SDL_GAMEPAD_BUTTON_DPAD_DOWN: return 0x21A1;
    case SDL_GAMEPAD_BUTTON_DPAD_LEFT: return 0x219E;
    case SDL_GAMEPAD_BUTTON_DPAD_RIGHT: return 0x21A0;
    case SDL_GAMEPAD_BUTTON_SOUTH:
    case SDL_GAMEPAD_BUTTON_EAST:
    case SDL_GAMEPAD_BUTTON_WEST:
    case SDL_GAMEPAD_BUTTON_NORTH: {
      // Held as unsigned, the label needs one bound check; an unknown label is index 0, whose
      // entry is 0.
      const unsigned label = labelOf(gamepadType, binding->button);
      return label < kFaceGlyphs.size() ? kFaceGlyphs[label] : 0;
    }
    default: return 0;
  }
}

std::uint32_t GlyphSet::faceColour(std::uint16_t mask) const {
  if (family != PadFamily::abxy) return 0;
  const GamepadBinding* binding = gamepadBindingFor(mask);
  // Rows bound to an axis have a negative button and no label to look up.
  if (binding == nullptr || binding->button < 0) return 0;
  const SDL_GamepadButtonLabel label = labelOf(gamepadType, binding->button);
  if (label < SDL_GAMEPAD_BUTTON_LABEL_A || label > SDL_GAMEPAD_BUTTON_LABEL_Y) return 0;
  // Label B is one past A and picks 0x01323CE0: blue 0x32, green 0x3C, red 0xE0.
  return kFaceColours[label - SDL_GAMEPAD_BUTTON_LABEL_A];
}

void GlyphSet::setFamily(PadFamily newFamily, int sdlType) {
  // Repeated events from the same device stop here, so readers do not redraw for each one. A new
  // type within one family still counts, as PS4 and PS5 pads differ in their start and select
  // glyphs.
  if (newFamily == family && sdlType == gamepadType) return;
  family = newFamily;
  gamepadType = sdlType;
  changes += 1;
  brisel::info("input", "button prompts show the {} glyphs", padFamilyName(family));
}

void GlyphSet::noteGamepad(int sdlType) { setFamily(familyOf(sdlType), sdlType); }

}  // namespace psx::input
