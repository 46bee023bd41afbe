// The GP0 command table. Opcodes 20h-7Fh hold generated variants of three families (polygons,
// lines, rectangles); each family is one template over its axes struct, every variant the
// table can select is instantiated once from a compile-time list of axes, and one consteval
// generator fills all 256 rows. Each row's word count, FIFO headroom and draw-time flag is
// checked at compile time against the opcode map written out separately below.

#include <array>
#include <cstddef>
#include <utility>

#include "cores/psx/gpu/gpu.h"
#include "cores/psx/gpu/gpu_axes.h"
#include "cores/psx/gpu/gpu_internal.h"
#include "cores/psx/gpu/gpu_line.h"
#include "cores/psx/gpu/gpu_polygon.h"
#include "cores/psx/gpu/gpu_sprite.h"

namespace {

using namespace gpu_axes;

// The order here and in kDepths must match the numeric values of the enums, because the indexOf
// overloads turn a blend or depth into a list position by casting it.
constexpr Blend kBlends[5] = {Blend::Opaque, Blend::Avg, Blend::Add, Blend::Sub, Blend::AddQ};
constexpr Depth kDepths[3] = {Depth::Clut4, Depth::Clut8, Depth::Direct15};

// The variants that exist: untextured ones only with raw texels and the first depth.
consteval std::array<PolygonAxes, 280> polygonSet() {
  std::array<PolygonAxes, 280> out{};
  size_t n = 0;
  for (uint8_t nv : {3, 4})
    for (bool gouraud : {false, true})
      for (Blend bm : kBlends)
        for (bool me : {false, true}) {
          out[n++] = {nv, gouraud, false, bm, false, Depth::Clut4, me};
          for (bool tm : {true, false})
            for (Depth mo : kDepths) out[n++] = {nv, gouraud, true, bm, tm, mo, me};
        }
  return out;
}

// Lines have no texture axes, so the list is just 2 * 2 * 5 * 2 = 40 entries, with the mask
// setting varying fastest.
consteval std::array<LineAxes, 40> lineSet() {
  std::array<LineAxes, 40> out{};
  size_t n = 0;
  for (bool poly : {false, true})
    for (bool gouraud : {false, true})
      for (Blend bm : kBlends)
        for (bool me : {false, true}) out[n++] = {poly, gouraud, bm, me};
  return out;
}

// Same groups of seven as the polygons, with four sizes in place of vertex count and shading: 4 *
// 5 * 2 * 7 = 280.
consteval std::array<SpriteAxes, 280> spriteSet() {
  std::array<SpriteAxes, 280> out{};
  size_t n = 0;
  for (uint8_t size = 0; size < 4; ++size)
    for (Blend bm : kBlends)
      for (bool me : {false, true}) {
        out[n++] = {size, false, bm, false, Depth::Clut4, me};
        for (bool tm : {true, false})
          for (Depth mo : kDepths) out[n++] = {size, true, bm, tm, mo, me};
      }
  return out;
}

constexpr auto kPolygonSet = polygonSet();
constexpr auto kLineSet = lineSet();
constexpr auto kSpriteSet = spriteSet();

template <size_t... I>
constexpr auto polygonHandlers(std::index_sequence<I...>) {
  return std::array<GPU_CommandHandler, sizeof...(I)>{
      &gpu_polygon::G_Command_DrawPolygon<kPolygonSet[I]>...};
}
template <size_t... I>
constexpr auto lineHandlers(std::index_sequence<I...>) {
  return std::array<GPU_CommandHandler, sizeof...(I)>{&gpu_line::Command_DrawLine<kLineSet[I]>...};
}
template <size_t... I>
constexpr auto spriteHandlers(std::index_sequence<I...>) {
  return std::array<GPU_CommandHandler, sizeof...(I)>{
      &gpu_sprite::Command_DrawSprite<kSpriteSet[I]>...};
}

constexpr auto kPolygonHandlers = polygonHandlers(std::make_index_sequence<kPolygonSet.size()>{});
constexpr auto kLineHandlers = lineHandlers(std::make_index_sequence<kLineSet.size()>{});
constexpr auto kSpriteHandlers = spriteHandlers(std::make_index_sequence<kSpriteSet.size()>{});

template <typename Axes, size_t N>
consteval std::array<VariantName, N> namesOf(const std::array<Axes, N>& set) {
  std::array<VariantName, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = variantName(set[i]);
  return out;
}

// These arrays need static storage: the table keeps raw c_str() pointers into them, and a constant
// expression may not hold a pointer to a temporary.
constexpr auto kPolygonNames = namesOf(kPolygonSet);
constexpr auto kLineNames = namesOf(kLineSet);
constexpr auto kSpriteNames = namesOf(kSpriteSet);

// Positions in the variant lists, in the order the lists are built.
constexpr size_t texturedOffset(bool textured, bool modulated, Depth mo) {
  return textured ? 1 + (modulated ? 0 : 3) + static_cast<size_t>(mo) : 0;
}
// Example: opcode 2Eh with abr 1 and slot 5 is a textured, modulated quad with additive blending,
// 8-bit CLUT and mask test. The group is ((2 + 0) * 5 + 2) * 2 + 1 = 25, and the index 25 * 7 + 2
// = 177.
constexpr size_t indexOf(PolygonAxes a) {
  const size_t group = ((size_t(a.vertices == 4) * 2 + a.gouraud) * 5 + size_t(a.blend)) * 2 + a.mask_eval;
  return group * 7 + texturedOffset(a.textured, a.modulated, a.depth);
}
// Example: opcode 5Ah with abr 2 and slot 0 is a gouraud poly-line with subtractive blending, so
// the index is ((2 + 1) * 5 + 3) * 2 + 0 = 36.
constexpr size_t indexOf(LineAxes a) {
  return ((size_t(a.poly) * 2 + a.gouraud) * 5 + size_t(a.blend)) * 2 + a.mask_eval;
}
// Example: opcode 7Dh in slot 2 is a 16x16 opaque rectangle with raw 15-bit texels. The group is
// (3 * 5 + 0) * 2 + 0 = 30, and the index 30 * 7 + 6 = 216.
constexpr size_t indexOf(SpriteAxes a) {
  const size_t group = (size_t(a.size) * 5 + size_t(a.blend)) * 2 + a.mask_eval;
  return group * 7 + texturedOffset(a.textured, a.modulated, a.depth);
}

// Proves that indexOf and the list order agree for every entry. It also catches a list that comes
// out shorter than its array, since the value-initialised tail would not map to its own position.
template <typename Axes, size_t N>
consteval bool indexedInOrder(const std::array<Axes, N>& set) {
  for (size_t i = 0; i < N; ++i)
    if (indexOf(set[i]) != i) return false;
  return true;
}
static_assert(indexedInOrder(kPolygonSet) && indexedInOrder(kLineSet) && indexedInOrder(kSpriteSet));

// Family of a slot's variant, for the compile-time checks (function addresses do not compare
// in constant expressions under every build flag).
enum Family : uint8_t { kNone, kSpecial, kPolygon, kLine, kSprite };

// Value-initialised, so an untouched slot has a null handler, a null name and family kNone. The
// entry in variant is an index into the list of the slot's family and means nothing for kNone or
// kSpecial.
struct Built {
  std::array<GPU_CommandEntry, 256> rows{};
  const char* names[256][4][8]{};
  Family family[256][4][8]{};
  uint16_t variant[256][4][8]{};
};

// For commands whose handler does not depend on blend mode, texture depth or mask test: all 32
// slots get the same pointer, so the lookup needs no special case.
consteval void fillAll(Built& b, uint32_t op, GPU_CommandHandler h, const char* name) {
  for (int row = 0; row < 4; ++row)
    for (int slot = 0; slot < 8; ++slot) {
      b.rows[op].handler[row][slot] = h;
      b.names[op][row][slot] = name;
      b.family[op][row][slot] = kSpecial;
    }
}

consteval void shape(Built& b, uint32_t op, uint8_t words, uint8_t headroom, bool untimed) {
  b.rows[op].word_count = words;
  b.rows[op].fifo_headroom = headroom;
  b.rows[op].runs_without_draw_time = untimed;
}

consteval Built buildCommands() {
  Built b;
  // Every row starts as a one-word command that needs no draw time, so opcodes without a handler
  // still have a length. Later shape calls overwrite this.
  for (uint32_t op = 0; op < 256; ++op) shape(b, op, 1, 1, true);

  shape(b, 0x01, 1, 2, false);
  fillAll(b, 0x01, &Command_ClearCache, "Command_ClearCache");
  shape(b, 0x02, 3, 3, false);
  fillAll(b, 0x02, &Command_FBFill, "Command_FBFill");
  shape(b, 0x1F, 1, 1, false);
  fillAll(b, 0x1F, &Command_IRQ, "Command_IRQ");

  for (uint32_t op = 0x20; op < 0x80; ++op) {
    const bool textured = op & 4;
    for (uint32_t row = 0; row < 4; ++row) {
      for (uint32_t slot = 0; slot < 8; ++slot) {
        const Blend bm = blendFor(op, row);
        const bool me = maskEvalFor(slot);
        // Untextured primitives exist in the lists only with Clut4 and no modulation, so both axes
        // are forced to those values. Any other value would miss its list entry and stop the
        // build. As a result, the four depth slots of an untextured row share one handler.
        const Depth mo = textured ? depthFor(slot) : Depth::Clut4;
        // Opcode bit 0 set selects raw texels, clear selects modulation by the command colour.
        const bool tm = textured && !(op & 1);
        GPU_CommandHandler h;
        const char* name;
        Family family;
        size_t i;
        if (op < 0x40) {
          const PolygonAxes a{static_cast<uint8_t>((op & 8) ? 4 : 3), bool(op & 0x10), textured,
                              bm, tm, mo, me};
          i = indexOf(a);
          // The throw is never meant to run: reaching it during constant evaluation is a compile
          // error. It guards against axes that indexOf maps onto a different variant.
          if (!(kPolygonSet[i] == a)) throw "no such polygon variant";
          family = kPolygon;
          h = kPolygonHandlers[i];
          name = kPolygonNames[i].c_str();
        } else if (op < 0x60) {
          // Opcode bits 0 and 2 and the depth part of the slot have no effect on lines, so 40h,
          // 41h, 44h and 45h all get the same handlers.
          const LineAxes a{bool(op & 8), bool(op & 0x10), bm, me};
          i = indexOf(a);
          if (!(kLineSet[i] == a)) throw "no such line variant";
          family = kLine;
          h = kLineHandlers[i];
          name = kLineNames[i].c_str();
        } else {
          // Bits 3 and 4 of the opcode are the size code: 60h gives 0 (variable), 68h gives 1, 70h
          // gives 2 and 78h gives 3.
          const SpriteAxes a{static_cast<uint8_t>((op >> 3) & 3), textured, bm, tm, mo, me};
          i = indexOf(a);
          if (!(kSpriteSet[i] == a)) throw "no such rectangle variant";
          family = kSprite;
          h = kSpriteHandlers[i];
          name = kSpriteNames[i].c_str();
        }
        b.rows[op].handler[row][slot] = h;
        b.names[op][row][slot] = name;
        b.family[op][row][slot] = family;
        b.variant[op][row][slot] = static_cast<uint16_t>(i);
      }
    }
    if (op < 0x40) {
      // Counts the words of three vertices, even for quads: a flat triangle is one colour word
      // plus three positions, texturing adds three words and gouraud shading two more colours. Bit
      // 3 does not change the length, because a quad's remaining vertex is handled as a
      // continuation through InCmd.
      const uint8_t words = static_cast<uint8_t>((op & 0x10) ? (textured ? 9 : 6) : (textured ? 7 : 4));
      shape(b, op, words, 1, false);
    } else if (op < 0x60) {
      // Covers a single segment: the colour word, two positions and, for gouraud, a second colour.
      // Poly-lines use the same length for their first segment.
      shape(b, op, (op & 0x10) ? 4 : 3, 1, false);
    } else {
      const bool sized = ((op >> 3) & 3) == 0;
      const uint8_t words = static_cast<uint8_t>(2 + (textured ? 1 : 0) + (sized ? 1 : 0));
      // Headroom equals the word count but is capped at 3, which matters only for 64h to 67h, the
      // variable-size textured rectangles with four words.
      shape(b, op, words, words == 4 ? 3 : words, false);
    }
  }

  for (uint32_t op = 0x80; op < 0xA0; ++op) {
    shape(b, op, 4, 2, false);
    fillAll(b, op, &Command_FBCopy, "Command_FBCopy");
  }
  for (uint32_t op = 0xA0; op < 0xC0; ++op) {
    // The three words are only the transfer header; the pixel data that follows is not part of the
    // row's length.
    shape(b, op, 3, 2, false);
    fillAll(b, op, &Command_FBWrite, "Command_FBWrite");
  }
  for (uint32_t op = 0xC0; op < 0xE0; ++op) {
    shape(b, op, 3, 2, false);
    fillAll(b, op, &Command_FBRead, "Command_FBRead");
  }
  shape(b, 0xE1, 1, 2, false);
  fillAll(b, 0xE1, &Command_DrawMode, "Command_DrawMode");
  shape(b, 0xE2, 1, 2, false);
  fillAll(b, 0xE2, &Command_TexWindow, "Command_TexWindow");
  // E3h to E5h get no shape call on purpose: they keep the default row of one word, headroom 1 and
  // no draw time needed, unlike E1h, E2h and E6h.
  fillAll(b, 0xE3, &Command_Clip0, "Command_Clip0");
  fillAll(b, 0xE4, &Command_Clip1, "Command_Clip1");
  fillAll(b, 0xE5, &Command_DrawingOffset, "Command_DrawingOffset");
  shape(b, 0xE6, 1, 2, false);
  fillAll(b, 0xE6, &Command_MaskSetting, "Command_MaskSetting");
  return b;
}

constexpr Built kBuilt = buildCommands();

// The opcode map, written out range by range: {first, last, words, headroom, untimed, handled}.
struct RowShape {
  uint32_t first, last;
  uint8_t words, headroom;
  bool untimed, handled;
};
// Kept independent of buildCommands so that a slip in either one breaks the build. A deliberate
// change to a row's shape has to be made in both places.
constexpr RowShape kOpcodeMap[] = {
    {0x00, 0x00, 1, 1, true, false},  {0x01, 0x01, 1, 2, false, true},
    {0x02, 0x02, 3, 3, false, true},  {0x03, 0x1E, 1, 1, true, false},
    {0x1F, 0x1F, 1, 1, false, true},  {0x20, 0x23, 4, 1, false, true},
    {0x24, 0x27, 7, 1, false, true},  {0x28, 0x2B, 4, 1, false, true},
    {0x2C, 0x2F, 7, 1, false, true},  {0x30, 0x33, 6, 1, false, true},
    {0x34, 0x37, 9, 1, false, true},  {0x38, 0x3B, 6, 1, false, true},
    {0x3C, 0x3F, 9, 1, false, true},  {0x40, 0x4F, 3, 1, false, true},
    {0x50, 0x5F, 4, 1, false, true},  {0x60, 0x63, 3, 3, false, true},
    {0x64, 0x67, 4, 3, false, true},  {0x68, 0x6B, 2, 2, false, true},
    {0x6C, 0x6F, 3, 3, false, true},  {0x70, 0x73, 2, 2, false, true},
    {0x74, 0x77, 3, 3, false, true},  {0x78, 0x7B, 2, 2, false, true},
    {0x7C, 0x7F, 3, 3, false, true},  {0x80, 0x9F, 4, 2, false, true},
    {0xA0, 0xDF, 3, 2, false, true},  {0xE0, 0xE0, 1, 1, true, false},
    {0xE1, 0xE2, 1, 2, false, true},  {0xE3, 0xE5, 1, 1, true, true},
    {0xE6, 0xE6, 1, 2, false, true},  {0xE7, 0xFF, 1, 1, true, false},
};

// Handled must hold for all 32 slots of a row or for none, so a partly filled row fails as well.
// The running count makes a map with a range left out fall short of 256.
consteval bool rowsMatchOpcodeMap() {
  uint32_t covered = 0;
  for (const RowShape& s : kOpcodeMap) {
    for (uint32_t op = s.first; op <= s.last; ++op, ++covered) {
      const GPU_CommandEntry& e = kBuilt.rows[op];
      if (e.word_count != s.words || e.fifo_headroom != s.headroom ||
          e.runs_without_draw_time != s.untimed)
        return false;
      for (int row = 0; row < 4; ++row)
        for (int slot = 0; slot < 8; ++slot)
          if ((kBuilt.family[op][row][slot] != kNone) != s.handled) return false;
    }
  }
  return covered == 256;
}
static_assert(rowsMatchOpcodeMap(), "a GP0 row differs from the opcode map");

// Every variant the families define is reachable from some slot.
template <size_t N>
consteval bool allReachable(Family family) {
  std::array<bool, N> reached{};
  for (uint32_t op = 0x20; op < 0x80; ++op)
    for (int row = 0; row < 4; ++row)
      for (int slot = 0; slot < 8; ++slot)
        if (kBuilt.family[op][row][slot] == family) reached[kBuilt.variant[op][row][slot]] = true;
  for (bool r : reached)
    if (!r) return false;
  return true;
}
static_assert(allReachable<kPolygonSet.size()>(kPolygon), "a polygon variant has no slot");
static_assert(allReachable<kLineSet.size()>(kLine), "a line variant has no slot");
static_assert(allReachable<kSpriteSet.size()>(kSprite), "a rectangle variant has no slot");

}  // namespace

// Only the rows are copied out; names and check data stay in kBuilt. With constinit the table is
// filled before any dynamic initialiser runs, so start-up code may read it.
extern "C" constinit const std::array<GPU_CommandEntry, 256> Commands = kBuilt.rows;

namespace gpu_core {
// A dense copy of the word counts alone. Since constinit demands constant evaluation, a row longer
// than kMaxCommandWords stops the build instead of throwing at start-up.
constinit const std::array<uint8_t, 256> kCommandWords = [] {
  std::array<uint8_t, 256> words{};
  for (size_t op = 0; op < 256; ++op) {
    words[op] = kBuilt.rows[op].word_count;
    if (words[op] > kMaxCommandWords) throw "a command is longer than kMaxCommandWords";
  }
  return words;
}();
}  // namespace gpu_core

// Out-of-range arguments wrap through the masks instead of reading past the table. The returned
// text has static storage, so callers may keep the pointer and must not free it.
const char* gpuHandlerName(uint32_t opcode, uint32_t abr, uint32_t slot) {
  return kBuilt.names[opcode & 0xFF][abr & 3][slot & 7];
}
