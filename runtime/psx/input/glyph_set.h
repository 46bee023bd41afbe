#pragma once
// Button prompts show the control the player actually uses: the glyph set remembers which device
// family was used last and turns a PS1 button into a code point of the button-prompt font (plus,
// for pads with lettered face buttons, the face button's colour). Readers redraw when the change
// count moves.

#include <cstdint>
#include <string_view>

namespace psx::input {

// Families of pads by how their face buttons are labelled: keyboard; A/B/X/Y in the common layout
// (and every unlisted pad); geometric shapes; A/B/X/Y with A and B, X and Y swapped.
enum class PadFamily : std::uint8_t { keyboard = 0, abxy = 1, shapes = 2, abxySwapped = 3 };

// "keyboard", "abxy", "shapes", "abxy-swapped"; "keyboard" for any other value.
std::string_view padFamilyName(PadFamily family);

class GlyphSet {
 public:
  // The prompt code point of a one-button mask; 0 for none.
  std::uint32_t glyph(std::uint16_t mask) const;
  // The keyboard prompt of a key (SDL scancode); 0 for a key without one.
  static std::uint32_t keyGlyph(std::int32_t scancode);
  // 0x01BBGGRR for a lettered face button of the abxy family; 0 otherwise.
  std::uint32_t faceColour(std::uint16_t mask) const;

  void setFamily(PadFamily newFamily, int sdlType);
  void noteKeyboard() { setFamily(PadFamily::keyboard, gamepadType); }
  void noteGamepad(int sdlType);
  // The family the glyph rows give an SDL gamepad type.
  static PadFamily familyOf(int sdlType);

  PadFamily family = PadFamily::keyboard;
  int gamepadType = 0;  // SDL gamepad type of the last controller used
  std::uint32_t changes = 0;
};

}  // namespace psx::input
