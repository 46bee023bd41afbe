/*
 * Checks which prompt glyphs and face colours a GlyphSet gives for a pad or the keyboard, and that
 * the prompt font can draw them. The first test takes the whole path: an injected virtual pad is
 * opened by polling HostInput, and the type SDL reports for it selects the family that the glyphs
 * follow. The other two call the GlyphSet directly, telling it of a pad type or the keyboard, or
 * asking for the glyph of a key. SDL video is started once and shared by the suite.
 */
#include "runtime/psx/input/glyph_set.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include "runtime/psx/input/host_input.h"
#include "runtime/psx/msdf/msdf_font.h"
#include "support/log_capture.h"
#include "support/sdl_video.h"

namespace psx::input {
namespace {

class GlyphSetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kestrun::test::startSdlVideo(); }

  // Attaches a virtual pad of the make, lets host input open it and returns the type SDL gives it.
  static int typeOfMake(HostInput& input, const char* make) {
    // The make is named before the press, and the type is read only after several polls, because
    // SDL announces a new pad through events that polling has to pick up.
    input.injection.gamepadMake(make);
    input.padButton(button::kCross, InjectedPress::press, 0, 0);
    for (int i = 0; i < 3; ++i) input.poll(true, 1);
    return input.glyphs.gamepadType;
  }
};

// The makes SDL sees as the types the glyph rows are keyed by.
TEST_F(GlyphSetTest, VirtualPadsOfEachMakeGetTheirTypeAndGlyphs) {
  // A colour of 0 means the family has no colour of its own for that face button, as in the shapes
  // row.
  const struct {
    const char* make;
    SDL_GamepadType type;
    PadFamily family;
    std::uint32_t cross, triangle, start, select, l2, crossColour, triangleColour;
  } cases[] = {
      {"abxy", SDL_GAMEPAD_TYPE_XBOXONE, PadFamily::abxy, 0x21D3, 0x21D1, 0x21FB, 0x21FA, 0x2196, 0x013CB85C,
       0x011EC0F0},
      {"shapes", SDL_GAMEPAD_TYPE_PS4, PadFamily::shapes, 0x21E3, 0x21E1, 0x21E8, 0x21E6, 0x21B2, 0, 0},
  };
  for (const auto& c : cases) {
    // A new HostInput for each row, so the pad of the row before cannot decide the type.
    HostInput input;
    ASSERT_EQ(typeOfMake(input, c.make), c.type) << c.make;
    const GlyphSet& glyphs = input.glyphs;
    EXPECT_EQ(glyphs.family, c.family) << c.make;
    EXPECT_EQ(glyphs.glyph(button::kCross), c.cross) << c.make;
    EXPECT_EQ(glyphs.glyph(button::kTriangle), c.triangle) << c.make;
    EXPECT_EQ(glyphs.glyph(button::kStart), c.start) << c.make;
    EXPECT_EQ(glyphs.glyph(button::kSelect), c.select) << c.make;
    EXPECT_EQ(glyphs.glyph(button::kL2), c.l2) << c.make;
    EXPECT_EQ(glyphs.faceColour(button::kCross), c.crossColour) << c.make;
    EXPECT_EQ(glyphs.faceColour(button::kTriangle), c.triangleColour) << c.make;
    // Two bits are set, so the mask names no single button and gets no glyph.
    EXPECT_EQ(glyphs.glyph(0x0003), 0u);
  }
  HostInput swapped;
  ASSERT_EQ(typeOfMake(swapped, "abxy-swapped"), SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_PRO);
  EXPECT_EQ(swapped.glyphs.family, PadFamily::abxySwapped);
  // Cross sits on SOUTH; its glyph is that of the label SDL reports for SOUTH on this type.
  const SDL_GamepadButtonLabel south =
      SDL_GetGamepadButtonLabelForType(SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_PRO, SDL_GAMEPAD_BUTTON_SOUTH);
  // The expectation follows SDL's own label instead of a fixed value: B on SOUTH gives 0x21D2,
  // anything else 0x21D3, the glyph cross has in the abxy row above.
  EXPECT_EQ(swapped.glyphs.glyph(button::kCross), south == SDL_GAMEPAD_BUTTON_LABEL_B ? 0x21D2u : 0x21D3u);
  EXPECT_EQ(swapped.glyphs.glyph(button::kSelect), 0x21FDu);
  EXPECT_EQ(swapped.glyphs.faceColour(button::kCross), 0u);
}

TEST_F(GlyphSetTest, FamiliesByTypeAndTheKeyboardPrompts) {
  GlyphSet glyphs;
  // PS5 shares cross and L2 with the PS4 row above but has a start glyph of its own, 0x2208
  // against 0x21E8, so the type matters within a family too.
  glyphs.noteGamepad(SDL_GAMEPAD_TYPE_PS5);
  EXPECT_EQ(glyphs.glyph(button::kCross), 0x21E3u);
  EXPECT_EQ(glyphs.glyph(button::kStart), 0x2208u);
  EXPECT_EQ(glyphs.glyph(button::kL2), 0x21B2u);
  EXPECT_EQ(glyphs.faceColour(button::kCross), 0u);
  // A type SDL cannot identify falls back to abxy, so an unknown pad still gets prompts.
  glyphs.noteGamepad(SDL_GAMEPAD_TYPE_UNKNOWN);
  EXPECT_EQ(glyphs.family, PadFamily::abxy);
  EXPECT_EQ(glyphs.glyph(button::kL1), 0x2198u);
  EXPECT_EQ(glyphs.glyph(button::kL3), 0x21BAu);
  EXPECT_EQ(glyphs.glyph(button::kUp), 0x219Fu);

  kestrun::test::LogCapture log;
  // Taken after the pad calls, so only the keyboard calls count. The second of them changes
  // nothing and must neither raise the counter nor log again.
  const std::uint32_t changes = glyphs.changes;
  glyphs.noteKeyboard();
  glyphs.noteKeyboard();
  EXPECT_EQ(glyphs.changes, changes + 1);
  // The first keyboard line must also be the last prompt line; a second one would move rfind past
  // find.
  EXPECT_EQ(log.all().find("button prompts show the keyboard glyphs"), log.all().rfind("button prompts show"));
  // L3 and R3 have no keyboard glyph and give 0, as does a mask of two bits.
  const struct {
    std::uint16_t mask;
    std::uint32_t glyph;
  } keys[] = {{button::kSelect, 0x2450}, {button::kStart, 0x242E}, {button::kUp, 0x23F6},     {button::kRight, 0x23F5},
              {button::kDown, 0x23F7},   {button::kLeft, 0x23F4},  {button::kL2, 0xFF11},     {button::kR2, 0xFF13},
              {button::kL1, 0xFF31},     {button::kR1, 0xFF25},    {button::kTriangle, 0xFF29}, {button::kCircle, 0xFF2C},
              {button::kCross, 0xFF2B},  {button::kSquare, 0xFF2A}, {button::kL3, 0},          {button::kR3, 0},
              {0x0003, 0}};
  for (const auto& k : keys) EXPECT_EQ(glyphs.glyph(k.mask), k.glyph) << "mask " << k.mask;
  EXPECT_EQ(padFamilyName(PadFamily::abxySwapped), "abxy-swapped");
  // A value outside the enumeration still gets a name, the keyboard's.
  EXPECT_EQ(padFamilyName(static_cast<PadFamily>(9)), "keyboard");
}

// Every prompt the tables can give, for any key and any pad type, is drawn by the prompt font: a
// code point it lacks would be drawn as the game's own picture, with an error for each cell.
TEST_F(GlyphSetTest, ThePromptFontDrawsEveryPromptTheTablesGive) {
  // Declared before the font opened from it, so it is destroyed after the font.
  const psx::render::msdf::FontLibrary library;
  const auto font = psx::render::msdf::Font::open(library, std::string(KESTRUN_UI_ASSETS) + "/button-prompts.ttf");
  ASSERT_NE(font, nullptr);
  // Index 0 is a font's missing-glyph entry. The outline is checked as well, since a code point
  // can be mapped and still have an empty shape that would show nothing.
  const auto drawn = [&](std::uint32_t code) {
    psx::render::msdf::Shape shape;
    const std::uint32_t index = font->glyphIndex(code);
    return index != 0 && font->glyphShape(index, shape) && !shape.empty();
  };
  int keys = 0;
  for (int scancode = 0; scancode < SDL_SCANCODE_COUNT; ++scancode) {
    const std::uint32_t code = GlyphSet::keyGlyph(scancode);
    // Keys without a prompt give 0 and are skipped, so the count after the loop is needed: a table
    // of zeros would otherwise pass. It must come to 41.
    if (code == 0) continue;
    ++keys;
    EXPECT_TRUE(drawn(code)) << SDL_GetScancodeName(static_cast<SDL_Scancode>(scancode)) << " U+" << std::hex << code;
  }
  EXPECT_EQ(keys, 26 + 9 + 6) << "letters, digits 1-9, Return, four arrows, Right Shift";
  // Takes in the unknown type and each one SDL defines, with a fresh GlyphSet so no family carries
  // over. Each single-bit mask is tried, bit 14 being 0x4000, and buttons without a glyph are
  // skipped.
  for (int type = SDL_GAMEPAD_TYPE_UNKNOWN; type < SDL_GAMEPAD_TYPE_COUNT; ++type) {
    GlyphSet glyphs;
    glyphs.noteGamepad(type);
    for (int bit = 0; bit < 16; ++bit) {
      const std::uint32_t code = glyphs.glyph(static_cast<std::uint16_t>(1u << bit));
      if (code == 0) continue;
      EXPECT_TRUE(drawn(code)) << "type " << type << " bit " << bit << " U+" << std::hex << code;
    }
  }
}

}  // namespace
}  // namespace psx::input
