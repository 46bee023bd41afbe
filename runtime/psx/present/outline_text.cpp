/*
 * Replaces the texels of drawn bitmap font glyphs with high-resolution fields held in an atlas.
 * markGlyphs works out from a frame's textured primitives which font cells were drawn and hands
 * them to OutlineText::drew. The Builder there reads those cells from VRAM, queues a job for each
 * glyph without a matching field, and writes finished fields into the atlas on a later call.
 * Beside the fields, an index map gives each font texel its palette values and its place in the
 * field atlas; it is zero wherever the bitmap should still be drawn. The atlas generation goes up
 * with each published change, and is 0 until the first.
 */
#include "runtime/psx/present/outline_text.h"

#include <algorithm>
#include <cstdlib>
#include <variant>

#include "brisel/log.h"
#include "runtime/psx/gpu/record_geometry.h"
#include "runtime/psx/gpu/record_rect.h"
#include "runtime/psx/input/glyph_set.h"
#include "runtime/psx/present/glyph_field_worker.h"

namespace psx::present {

namespace {

const brisel::Channel kOutline{"outline"};
// The button-prompt font of the UI asset directory.
constexpr const char* kPromptFont = "button-prompts.ttf";

// For broken title tables that no later step could handle: logs, then ends the process, so callers
// need no path after it.
template <typename... Args>
[[noreturn]] void fatal(fmt::format_string<Args...> format, Args&&... args) {
  brisel::error(kOutline.name(), format, std::forward<Args>(args)...);
  std::abort();
}

// Clamped because the result is used in shifts: `4 >> depth` is the texels per VRAM halfword, so
// depth 0 gives 4, 1 gives 2 and 2 gives 1.
int depthOf(const OutlineFont& font) { return std::clamp(font.depth, 0, 2); }

// Whether a texel value draws the font's shadow rather than its ink.
bool isShadowValue(const OutlineFont& font, std::int32_t value) {
  return std::find(font.shadowValues.begin(), font.shadowValues.end(), std::uint32_t(value)) != font.shadowValues.end();
}

// Each field has a 16-bit lane, so one integer comparison covers a whole rectangle.
std::uint64_t packRect(const GlyphCell& c) {
  return std::uint64_t(c.x) | std::uint64_t(c.y) << 16 | std::uint64_t(c.width) << 32 | std::uint64_t(c.height) << 48;
}

// Per-font state sits in fixed arrays indexed by font number, so the count has to be checked
// before any of them is touched.
void checkFontCount(size_t count) {
  if (count > size_t(kMaxOutlineFonts)) fatal("a title names {} fonts, more than {}", count, kMaxOutlineFonts);
}

}  // namespace

// One cell as read from VRAM: texels are raw palette values, row by row, with 0 meaning nothing
// drawn.
struct BitmapGlyph {
  std::int32_t width = 0, height = 0;
  std::vector<std::int32_t> texels;
  // The ink's bounds inside the cell, with x1 and y1 exclusive. A default glyph, such as that of a
  // cell not yet seen, is empty.
  std::int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  // Set only if the cell holds both ink and shadow values; a glyph made of shadow values alone
  // counts as ink.
  bool hasShadow = false;

  bool empty() const { return x1 <= x0 || y1 <= y0; }
};

// A field together with the key it was made for, so that a glyph that has changed since is not
// drawn with it.
struct GlyphField {
  FieldKey key;
  // May be empty: an empty result is kept as well, which stops the same key from being queued
  // again.
  std::vector<std::uint32_t> field;
};

// The first texel of a cell's field proper; its border starts one texel further left and up.
struct Tile {
  std::int32_t x = 0, y = 0;
};

// Holds everything behind the atlas. Tiles, captured glyphs and queued jobs are tied to one layout
// of the fonts, and a change of that layout drops them all together.
class OutlineText::Builder {
 public:
  explicit Builder(std::unique_ptr<psx::render::msdf::FieldGenerator> generator) : worker_(std::move(generator)) {}

  const OutlineAtlas* atlas() const { return atlas_.generation == 0 ? nullptr : &atlas_; }
  void drew(std::span<const OutlineFont> fonts, const DrawnCells& cells, std::span<const std::uint16_t> vram,
            const psx::input::GlyphSet& glyphs);

 private:
  // What the current layout was built from, kept to notice when the fonts passed in no longer
  // match it.
  struct FontPlaces {
    std::int32_t pageX = 0, pageY = 0, depth = 0;
    std::vector<std::uint64_t> rects;
    std::int32_t minX = 0, minY = 0;
  };
  struct FontState {
    bool drawnOnce = false;
    std::vector<BitmapGlyph> glyphs;
    // The character each cell stands for; 0 leaves the cell to its bitmap.
    std::vector<std::uint32_t> codes;
    std::map<size_t, GlyphField> fields;
    // The key last queued per cell and not yet answered; it keeps a waiting cell from being queued
    // on each redraw.
    std::map<size_t, FieldKey> asked;
    std::vector<Tile> tiles;
    // Stays set until the next layout, so a cell drawn once keeps its glyph in frames that do not
    // draw it.
    std::vector<bool> seen;
    // The VRAM halfwords under the font's cells at the last capture, row by row.
    std::vector<std::uint16_t> vramCopy;
  };

  bool laidOut(std::span<const OutlineFont> fonts) const;
  void layout(std::span<const OutlineFont> fonts);
  bool land(std::span<const OutlineFont> fonts);
  void draw(std::span<const OutlineFont> fonts, size_t f);
  void place(const OutlineFont& font, size_t f, size_t c, const GlyphField& field);
  BitmapGlyph capture(const OutlineFont& font, const GlyphCell& cell, std::span<const std::uint16_t> vram) const;
  bool sameVram(const OutlineFont& font, size_t f, std::span<const std::uint16_t> vram);
  static bool keyOf(const GlyphCell& cell, const BitmapGlyph& glyph, std::uint32_t code, FieldKey& key);
  void turnOff(const std::string& why);

  std::vector<FontPlaces> places_;
  // Stamped on each job. A result carrying an older number refers to font and cell indices that
  // may now mean something else.
  std::uint64_t layoutGeneration_ = 0;
  std::array<FontState, kMaxOutlineFonts> states_;
  std::uint32_t landed_ = 0;
  std::uint32_t asked_ = 0;
  OutlineAtlas atlas_;
  bool off_ = false;
  FieldWorker worker_;
};

// The size checks come first because places_ and its rects are then read with the indices of the
// incoming fonts.
bool OutlineText::Builder::laidOut(std::span<const OutlineFont> fonts) const {
  if (fonts.size() != places_.size()) return false;
  for (size_t f = 0; f < fonts.size(); ++f) {
    const OutlineFont& font = fonts[f];
    const FontPlaces& place = places_[f];
    if (font.pageX != place.pageX || font.pageY != place.pageY || font.depth != place.depth ||
        font.cells.size() != place.rects.size())
      return false;
    for (size_t c = 0; c < font.cells.size(); ++c)
      if (packRect(font.cells[c]) != place.rects[c]) return false;
  }
  return true;
}

// Gives each font its rows in the index map and each cell its tile in the field atlas, both
// zeroed. It needs places_ to hold one entry per font already. The generation carries over so that
// it never runs backwards.
void OutlineText::Builder::layout(std::span<const OutlineFont> fonts) {
  OutlineAtlas next;
  next.generation = atlas_.generation;
  std::int32_t row = 0;
  for (size_t f = 0; f < fonts.size(); ++f) {
    const OutlineFont& font = fonts[f];
    if (font.cells.empty()) continue;
    std::int32_t x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;
    for (const GlyphCell& c : font.cells) {
      x0 = std::min<std::int32_t>(x0, c.x);
      y0 = std::min<std::int32_t>(y0, c.y);
      x1 = std::max<std::int32_t>(x1, c.x + c.width);
      y1 = std::max<std::int32_t>(y1, c.y + c.height);
    }
    places_[f].minX = x0;
    places_[f].minY = y0;
    // pageX counts VRAM halfwords, so it is scaled to texels: page 640 at depth 0 starts at texel
    // column 2560. Fonts stack downwards in the index map; heights of 16 and 12 start at rows 0
    // and 16 and need 28 rows.
    next.fonts[f] = {font.pageX * (4 >> depthOf(font)) + x0, font.pageY + y0, x1 - x0, y1 - y0, row};
    row += y1 - y0;
    next.indexWidth = std::max(next.indexWidth, x1 - x0);
  }
  next.indexHeight = row;

  // One shelf packing over every cell, each tile with a one-texel border.
  std::int32_t cursor = 0, shelfTop = 0, shelfHeight = 0;
  for (size_t f = 0; f < fonts.size(); ++f) {
    std::vector<Tile>& tiles = states_[f].tiles;
    tiles.clear();
    for (const GlyphCell& c : fonts[f].cells) {
      const std::int32_t w = kOutlineFieldScale * c.width + 2, h = kOutlineFieldScale * c.height + 2;
      // A tile that would cross the right edge opens a new shelf below the tallest tile of the
      // current one.
      if (cursor + w > kFieldAtlasWidth) {
        shelfTop += shelfHeight;
        cursor = 0;
        shelfHeight = 0;
      }
      tiles.push_back({cursor + 1, shelfTop + 1});
      cursor += w;
      shelfHeight = std::max(shelfHeight, h);
    }
  }
  next.fieldHeight = shelfTop + shelfHeight;

  size_t buttons = 0;
  for (const OutlineFont& font : fonts)
    for (const GlyphCell& c : font.cells) {
      // Each distinct button takes one slot, in order of first appearance, however many cells show
      // it.
      if (c.button == 0 || std::find(next.buttons.begin(), next.buttons.begin() + long(buttons), c.button) !=
                               next.buttons.begin() + long(buttons))
        continue;
      if (buttons == size_t(kMaxOutlineButtons)) fatal("fonts name more than {} buttons", kMaxOutlineButtons);
      next.buttons[buttons++] = c.button;
    }

  // An index entry is 8 bytes, two four-byte texels side by side, so the map is twice indexWidth
  // across and only half the side limit is available to it.
  if (next.fieldHeight > kMaxFieldSide || next.indexWidth > kMaxFieldSide / 2)
    fatal("fonts need a {}x{} field atlas and a {}x{} index map, past {} a side", kFieldAtlasWidth, next.fieldHeight,
          2 * next.indexWidth, next.indexHeight, kMaxFieldSide);
  next.fieldPixels.assign(size_t(next.fieldWidth) * size_t(next.fieldHeight) * 4, 0);
  next.indexMap.assign(size_t(next.indexWidth) * size_t(next.indexHeight) * 8, 0);
  atlas_ = std::move(next);
}

BitmapGlyph OutlineText::Builder::capture(const OutlineFont& font, const GlyphCell& cell,
                                          std::span<const std::uint16_t> vram) const {
  const int depth = depthOf(font);
  // Bits per texel: 4, 8 or 16 for depth 0, 1 or 2.
  const int bits = 16 >> (2 - depth);
  const std::uint32_t mask = (1u << bits) - 1;
  BitmapGlyph g;
  g.width = cell.width;
  g.height = cell.height;
  g.texels.resize(size_t(g.width) * size_t(g.height));
  bool ink = false, shadow = false;
  for (std::int32_t row = 0; row < g.height; ++row)
    for (std::int32_t col = 0; col < g.width; ++col) {
      const std::int32_t u = cell.x + col, v = cell.y + row;
      // At depth 0 with page 320, u = 37 lies in halfword 320 + 9 = 329, as its texel 1, so the
      // value is taken from bit 4 up. Coordinates wrap at the edges of the 1024x512 VRAM.
      const std::int32_t x = (font.pageX + (u >> (2 - depth))) & 1023;
      const std::int32_t y = (font.pageY + v) & 511;
      const size_t at = size_t(y) * 1024 + size_t(x);
      const std::uint16_t halfword = at < vram.size() ? vram[at] : 0;
      const std::int32_t value = std::int32_t((halfword >> ((u % (4 >> depth)) * bits)) & mask);
      g.texels[size_t(row) * size_t(g.width) + size_t(col)] = value;
      if (value == 0) continue;
      (isShadowValue(font, value) ? shadow : ink) = true;
    }
  g.hasShadow = ink && shadow;
  // The box starts inside out, so a cell with nothing drawn ends up empty.
  g.x0 = g.width;
  g.y0 = g.height;
  for (std::int32_t row = 0; row < g.height; ++row)
    for (std::int32_t col = 0; col < g.width; ++col) {
      const std::int32_t value = g.texels[size_t(row) * size_t(g.width) + size_t(col)];
      if (value == 0) continue;
      // The shadow must not widen the box, which describes the ink alone.
      if (g.hasShadow && isShadowValue(font, value)) continue;
      g.x0 = std::min(g.x0, col);
      g.y0 = std::min(g.y0, row);
      g.x1 = std::max(g.x1, col + 1);
      g.y1 = std::max(g.y1, row + 1);
    }
  return g;
}

// Compares the VRAM under the font's bounding box with the copy and brings the copy up to date in
// the same pass. The box also covers gaps between cells, so a difference here does not yet mean
// that a glyph changed.
bool OutlineText::Builder::sameVram(const OutlineFont& font, size_t f, std::span<const std::uint16_t> vram) {
  std::vector<std::uint16_t>& copy = states_[f].vramCopy;
  const OutlineFontPlace& grid = atlas_.fonts[f];
  const int shift = 2 - depthOf(font);
  const std::int32_t u0 = places_[f].minX, v0 = places_[f].minY;
  // Counts halfwords, including partly covered ones: at depth 0, u from 5 to 14 touches halfwords
  // 1 to 3, so 3 columns.
  const std::int32_t columns = grid.width > 0 ? ((u0 + grid.width - 1) >> shift) - (u0 >> shift) + 1 : 0;
  if (vram.size() < size_t(1024) * 512 || columns <= 0 || columns > 1024 || grid.height <= 0 || grid.height > 512) {
    // Without a usable copy the answer is "changed", which sends the caller on to a full capture.
    copy.clear();
    return false;
  }
  const size_t width = size_t(columns);
  bool same = copy.size() == width * size_t(grid.height);
  copy.resize(width * size_t(grid.height));
  const size_t x0 = size_t((font.pageX + (u0 >> shift)) & 1023);
  const size_t first = std::min(width, 1024 - x0);  // the rest wraps to column 0
  for (std::int32_t r = 0; r < grid.height; ++r) {
    const std::uint16_t* line = &vram[size_t((font.pageY + v0 + r) & 511) * 1024];
    std::uint16_t* kept = &copy[size_t(r) * width];
    same = same && std::equal(line + x0, line + x0 + first, kept) && std::equal(line, line + (width - first), kept + first);
    // Rows before the first difference already match the copy. From there on `same` stays false,
    // so every later row is copied without being compared.
    if (same) continue;
    std::copy(line + x0, line + x0 + first, kept);
    std::copy(line, line + (width - first), kept + first);
  }
  return same;
}

// Names the field a cell needs; false means that the cell keeps its bitmap. The ink box and shadow
// flag are part of the key, so the same character drawn with another shape gets a field of its
// own.
bool OutlineText::Builder::keyOf(const GlyphCell& cell, const BitmapGlyph& glyph, std::uint32_t code, FieldKey& key) {
  if (glyph.empty() || code == 0) return false;
  // Styles past the alternate file draw the regular file at its default weight: a kind of their
  // own, so they never take the prompt font's kind.
  const std::uint8_t kind = cell.button != 0 ? 2 : cell.style == 0 ? 0 : cell.style == 1 ? 1 : 3;
  key = {code, kind, glyph.x0, glyph.y0, glyph.x1, glyph.y1, glyph.hasShadow};
  return true;
}

// Rebuilds one font's part of the atlas from its captured glyphs: clears its index rows and tiles,
// puts back the fields that still match, and queues jobs for the rest. Until a job lands, its cell
// stays zero and shows the bitmap.
void OutlineText::Builder::draw(std::span<const OutlineFont> fonts, size_t f) {
  const OutlineFont& font = fonts[f];
  FontState& state = states_[f];
  const OutlineFontPlace& grid = atlas_.fonts[f];
  for (std::int32_t r = 0; r < grid.height; ++r)
    std::fill_n(atlas_.indexMap.begin() + long(size_t(grid.row + r) * size_t(atlas_.indexWidth) * 8), size_t(grid.width) * 8,
                std::uint8_t{0});
  for (size_t c = 0; c < font.cells.size(); ++c) {
    const GlyphCell& cell = font.cells[c];
    const Tile& tile = state.tiles[c];
    const std::int32_t w = kOutlineFieldScale * cell.width + 2, h = kOutlineFieldScale * cell.height + 2;
    for (std::int32_t y = 0; y < h; ++y)
      std::fill_n(atlas_.fieldPixels.begin() +
                      long((size_t(tile.y - 1 + y) * size_t(atlas_.fieldWidth) + size_t(tile.x - 1)) * 4),
                  size_t(w) * 4, std::uint8_t{0});
    FieldKey key;
    if (!keyOf(cell, state.glyphs[c], state.codes[c], key)) continue;
    // The glyph is as it was when this field was made, so no new job is needed.
    if (auto it = state.fields.find(c); it != state.fields.end() && it->second.key == key) {
      place(font, f, c, it->second);
      continue;
    }
    if (auto it = state.asked.find(c); it != state.asked.end() && it->second == key) continue;
    // Replaces any older pending key, so the late answer to that one no longer counts as this
    // request's.
    state.asked[c] = key;
    FieldJob job;
    job.layoutGeneration = layoutGeneration_;
    job.font = f;
    job.cell = c;
    job.key = key;
    psx::render::msdf::GlyphFieldJob& glyph = job.glyph;
    glyph.fontFile = key.kind == 2 ? kPromptFont : key.kind == 1 ? font.alternateFontFile : font.fontFile;
    glyph.weight = key.kind == 0 ? font.weight : 0;
    glyph.cellX = cell.x;
    glyph.cellY = cell.y;
    glyph.width = cell.width;
    glyph.height = cell.height;
    glyph.shadowX = font.shadowOffsetX;
    glyph.shadowY = font.shadowOffsetY;
    glyph.keepProportions = font.keepProportions;
    worker_.queue(std::move(job));
    ++asked_;
  }
}

// Writes a cell's field into its tile and points the cell's index entries at it. Each early return
// comes before the first write, so a rejected glyph leaves no half-written cell.
void OutlineText::Builder::place(const OutlineFont& font, size_t f, size_t c, const GlyphField& field) {
  if (field.field.empty()) return;
  const GlyphCell& cell = font.cells[c];
  const BitmapGlyph& glyph = states_[f].glyphs[c];
  const Tile& tile = states_[f].tiles[c];
  const std::int32_t W = kOutlineFieldScale * cell.width, H = kOutlineFieldScale * cell.height;
  if (field.field.size() != size_t(W) * size_t(H) || glyph.height != cell.height || glyph.width != cell.width) return;

  // Row values first: a glyph whose palette values do not fit a byte keeps its bitmap.
  auto mostFrequent = [&](std::int32_t r, bool wantShadow) {
    // The value used most in the row, of ink or of shadow; 0 if it has none. The map runs in
    // ascending order and only a larger count wins, so a tie goes to the lower value: 3, 3, 5, 5
    // gives 3.
    std::map<std::int32_t, int> counts;
    for (std::int32_t i = 0; i < glyph.width; ++i) {
      const std::int32_t v = glyph.texels[size_t(r) * size_t(glyph.width) + size_t(i)];
      if (v == 0) continue;
      const bool isShadow = glyph.hasShadow && isShadowValue(font, v);
      if (isShadow == wantShadow) ++counts[v];
    }
    std::int32_t best = 0;
    int bestCount = 0;
    for (const auto& [v, n] : counts)
      if (n > bestCount) {
        best = v;
        bestCount = n;
      }
    return best;
  };
  std::vector<std::int32_t> ink(size_t(glyph.height)), shadow(size_t(glyph.height));
  for (std::int32_t r = 0; r < glyph.height; ++r) {
    ink[size_t(r)] = mostFrequent(r, false);
    shadow[size_t(r)] = glyph.hasShadow ? mostFrequent(r, true) : 0;
    const std::int32_t widest = std::max(ink[size_t(r)], shadow[size_t(r)]);
    if (widest > 255) {
      brisel::warn(kOutline.name(), "glyph at ({}, {}) uses texel value {} past 255; it draws its bitmap", cell.x, cell.y,
                   widest);
      return;
    }
  }
  // Rows without a value take that of the nearest row that has one, the upper on a tie. It reads
  // from a copy so that filled rows do not spread further: 0, 7, 0, 0, 9 becomes 7, 7, 7, 9, 9.
  auto fill = [&](std::vector<std::int32_t>& values) {
    const std::vector<std::int32_t> read = values;
    const std::int32_t n = std::int32_t(read.size());
    for (std::int32_t r = 0; r < n; ++r) {
      if (read[size_t(r)] != 0) continue;
      for (std::int32_t d = 1; d < n; ++d) {
        if (r - d >= 0 && read[size_t(r - d)] != 0) {
          values[size_t(r)] = read[size_t(r - d)];
          break;
        }
        if (r + d < n && read[size_t(r + d)] != 0) {
          values[size_t(r)] = read[size_t(r + d)];
          break;
        }
      }
    }
  };
  fill(ink);
  fill(shadow);

  // The field with a border that repeats its edge texels.
  for (std::int32_t y = -1; y <= H; ++y)
    for (std::int32_t x = -1; x <= W; ++x) {
      const std::uint32_t texel = field.field[size_t(std::clamp(y, 0, H - 1)) * size_t(W) + size_t(std::clamp(x, 0, W - 1))];
      const size_t at = (size_t(tile.y + y) * size_t(atlas_.fieldWidth) + size_t(tile.x + x)) * 4;
      // The field's lowest byte goes to the first channel.
      for (int b = 0; b < 4; ++b) atlas_.fieldPixels[at + size_t(b)] = std::uint8_t(texel >> (8 * b));
    }

  // Slots count from 1, so that 0 can mean a cell that is no button.
  std::uint8_t slot = 0;
  for (int i = 0; i < kMaxOutlineButtons; ++i)
    if (cell.button != 0 && atlas_.buttons[size_t(i)] == cell.button) slot = std::uint8_t(i + 1);
  const OutlineFontPlace& grid = atlas_.fonts[f];
  const FontPlaces& places = places_[f];
  for (std::int32_t r = 0; r < glyph.height; ++r)
    for (std::int32_t i = 0; i < glyph.width; ++i) {
      // Moves from cell coordinates to the font's corner of the map: with minX 32, texel 3 of a
      // cell at x 40 is column 11.
      const std::int32_t col = cell.x - places.minX + i, row = grid.row + cell.y - places.minY + r;
      std::uint8_t* e = &atlas_.indexMap[(size_t(row) * size_t(atlas_.indexWidth) + size_t(col)) * 8];
      // The top left of the square of field texels that covers this one bitmap texel.
      const std::int32_t tx = tile.x + kOutlineFieldScale * i, ty = tile.y + kOutlineFieldScale * r;
      e[0] = std::uint8_t(ink[size_t(r)]);
      e[1] = std::uint8_t(shadow[size_t(r)]);
      e[2] = slot;
      e[3] = 255;
      // Field coordinates can pass 255, so each takes two bytes, low byte first: 300 is stored as
      // 44, 1.
      e[4] = std::uint8_t(tx);
      e[5] = std::uint8_t(tx >> 8);
      e[6] = std::uint8_t(ty);
      e[7] = std::uint8_t(ty >> 8);
    }
}

// Nothing resets off_, so this is final. Zeroing both images and raising the generation publishes
// an atlas in which all text is back to its bitmaps.
void OutlineText::Builder::turnOff(const std::string& why) {
  brisel::error(kOutline.name(), "the glyph field worker failed: {}; outline text is off for the rest of the run", why);
  off_ = true;
  std::fill(atlas_.fieldPixels.begin(), atlas_.fieldPixels.end(), std::uint8_t{0});
  std::fill(atlas_.indexMap.begin(), atlas_.indexMap.end(), std::uint8_t{0});
  ++atlas_.generation;
}

// Takes in the worker's finished fields and returns whether the atlas changed. A worker failure
// turns the feature off, so the caller must check off_ afterwards.
bool OutlineText::Builder::land(std::span<const OutlineFont> fonts) {
  std::vector<FieldResult> results;
  std::string failure;
  if (!worker_.collect(results, failure)) {
    turnOff(failure);
    return false;
  }
  bool changed = false;
  for (FieldResult& r : results) {
    if (r.layoutGeneration != layoutGeneration_ || r.font >= fonts.size()) continue;
    FontState& state = states_[r.font];
    const size_t c = size_t(r.cell);
    // Only the answer to the latest request clears the mark; if a newer key is pending, it stays
    // pending.
    if (auto it = state.asked.find(c); it != state.asked.end() && it->second == r.key) state.asked.erase(it);
    if (c >= state.glyphs.size() || c >= fonts[r.font].cells.size()) continue;
    FieldKey current;
    // The glyph may have changed while the job ran, so the key is worked out afresh and a field
    // for the old shape is dropped.
    if (!keyOf(fonts[r.font].cells[c], state.glyphs[c], state.codes[c], current) || !(current == r.key)) continue;
    if (!r.field.empty()) ++landed_;
    GlyphField& stored = state.fields[c];
    stored = {r.key, std::move(r.field)};
    place(fonts[r.font], r.font, c, stored);
    changed = true;
  }
  return changed;
}

// One atlas step: lay out again if the fonts changed, land finished fields, then capture and
// redraw the fonts whose glyphs changed.
void OutlineText::Builder::drew(std::span<const OutlineFont> fonts, const DrawnCells& cells,
                                std::span<const std::uint16_t> vram, const psx::input::GlyphSet& glyphs) {
  checkFontCount(fonts.size());
  if (off_) return;
  if (!laidOut(fonts)) {
    places_.clear();
    for (const OutlineFont& font : fonts) {
      FontPlaces p{font.pageX, font.pageY, font.depth, {}, 0, 0};
      for (const GlyphCell& c : font.cells) p.rects.push_back(packRect(c));
      places_.push_back(std::move(p));
    }
    // Must come before layout(), which stores the new tiles in these states.
    states_ = {};
    ++layoutGeneration_;
    worker_.purgeBefore(layoutGeneration_);
    layout(fonts);
  }
  bool changed = land(fonts);
  if (off_) return;

  for (size_t f = 0; f < fonts.size(); ++f) {
    const std::vector<bool>& drawn = cells[f];
    // A font with no cell drawn this time is not read: its VRAM may hold something else by now,
    // and its glyphs stay as last captured.
    if (std::find(drawn.begin(), drawn.end(), true) == drawn.end()) continue;
    const OutlineFont& font = fonts[f];
    FontState& state = states_[f];
    state.seen.resize(font.cells.size(), false);
    bool newlySeen = false;
    for (size_t c = 0; c < font.cells.size() && c < drawn.size(); ++c)
      if (drawn[c] && !state.seen[c]) state.seen[c] = newlySeen = true;
    std::vector<std::uint32_t> codes(font.cells.size(), 0);
    for (size_t c = 0; c < font.cells.size(); ++c) {
      if (!state.seen[c]) continue;
      const GlyphCell& cell = font.cells[c];
      // Button cells follow the pad in use, so changing pads changes the codes and leads to a
      // redraw even over unchanged VRAM. A cell marked keepOnPlayStation gets 0, and so its
      // bitmap, while the pad family is `shapes`.
      if (cell.button == 0) codes[c] = cell.code;
      else if (cell.keepOnPlayStation && glyphs.family == psx::input::PadFamily::shapes) codes[c] = 0;
      else codes[c] = glyphs.glyph(cell.button);
    }
    // The usual frame draws cells already seen over unchanged VRAM: nothing to capture.
    const bool vramSame = sameVram(font, f, vram);
    if (state.drawnOnce && !newlySeen && vramSame && state.codes == codes) continue;
    // All cells seen so far are captured, not just those drawn now, because draw() rebuilds the
    // whole font from this list.
    std::vector<BitmapGlyph> captured(font.cells.size());
    for (size_t c = 0; c < font.cells.size(); ++c)
      if (state.seen[c]) captured[c] = capture(font, font.cells[c], vram);
    bool same = state.drawnOnce && state.codes == codes && state.glyphs.size() == captured.size();
    // Settles whether a glyph really changed, since the VRAM difference may lie between cells. A
    // newly seen cell had no texels before and so differs.
    for (size_t c = 0; same && c < captured.size(); ++c) same = state.glyphs[c].texels == captured[c].texels;
    if (same) continue;
    // Stored before draw(), which reads glyphs and codes from the state.
    state.glyphs = std::move(captured);
    state.codes = std::move(codes);
    state.drawnOnce = true;
    changed = true;
    draw(fonts, f);
  }
  if (!changed) return;
  // Raised once per call, however many fonts changed.
  ++atlas_.generation;
  brisel::info(kOutline.name(), "atlas {}: {} fonts, {} fields landed, {} asked", atlas_.generation, fonts.size(), landed_,
               asked_);
  landed_ = 0;
  asked_ = 0;
}

// The worker starts with the first atlas step: a title without outline fonts never runs one.
OutlineText::OutlineText() = default;

// With a generator supplied, the Builder exists from the start instead of from the first drew().
OutlineText::OutlineText(std::unique_ptr<psx::render::msdf::FieldGenerator> generator)
    : builder_(std::make_unique<Builder>(std::move(generator))) {}

OutlineText::~OutlineText() = default;

const OutlineAtlas* OutlineText::atlas() const { return builder_ ? builder_->atlas() : nullptr; }

void OutlineText::drew(std::span<const OutlineFont> fonts, const DrawnCells& cells, std::span<const std::uint16_t> vram,
                       const psx::input::GlyphSet& glyphs) {
  if (!builder_) builder_ = std::make_unique<Builder>(assetFieldGenerator());
  builder_->drew(fonts, cells, vram, glyphs);
}

// Entry i is the colour for index map slot i + 1, as 15-bit colour with red in the low bits.
std::array<std::uint32_t, kMaxOutlineButtons> buttonFaceColours(const OutlineAtlas& atlas,
                                                                const psx::input::GlyphSet& glyphs) {
  std::array<std::uint32_t, kMaxOutlineButtons> out{};
  for (int i = 0; i < kMaxOutlineButtons; ++i) {
    const std::uint16_t mask = atlas.buttons[size_t(i)];
    if (mask == 0) continue;
    const std::uint32_t c = glyphs.faceColour(mask);
    // A zero top byte means the set has no colour for this button; the entry stays 0.
    if ((c >> 24) == 0) continue;
    const std::uint32_t r = c & 0xFF, g = (c >> 8) & 0xFF, b = (c >> 16) & 0xFF;
    // Keeps the top five bits of each channel: red 0xC0, green 0x80 and blue 0x40 become 24, 16
    // and 8, packed as 0x2218.
    out[size_t(i)] = (r >> 3) | (g >> 3) << 5 | (b >> 3) << 10;
  }
  return out;
}

// Tags each textured primitive with its outline font, if it has one, and collects the cells that
// those primitives sample.
void markGlyphs(std::span<const OutlineFont> fonts, const OutlineGlyphs* glyphs, std::span<RecordEntry> entries,
                OutlineText& text, std::span<const std::uint16_t> vram, const psx::input::GlyphSet& glyphSet) {
  if (fonts.empty() || glyphs == nullptr) return;
  checkFontCount(fonts.size());
  DrawnCells drawn;
  for (size_t f = 0; f < fonts.size(); ++f) drawn[f].assign(fonts[f].cells.size(), false);
  bool named = false;
  for (RecordEntry& entry : entries) {
    auto* p = std::get_if<DrawPrimitive>(&entry);
    if (p == nullptr) continue;
    // Clears a tag the entry may still carry; without a texture there is no glyph to replace.
    if (!p->textured) {
      p->outlineFont.reset();
      continue;
    }
    p->outlineFont = glyphs->outlineFont(p->packetAddress);
    if (!p->outlineFont) continue;
    const size_t f = *p->outlineFont;
    if (f >= fonts.size()) fatal("packet {:08X} names font {} of {}", p->packetAddress, f, fonts.size());
    named = true;
    const OutlineFont& font = fonts[f];
    // A texture window remaps the coordinates, so the box would not tell which cells are sampled;
    // all of them are taken as drawn.
    if (p->state.windowMaskX != 0 || p->state.windowMaskY != 0) {
      std::fill(drawn[f].begin(), drawn[f].end(), true);
      continue;
    }
    psx::gpu::RecordRect box = psx::gpu::texelBox(*p);
    if (p->kind != DrawPrimitive::kSprite) {
      // A polygon's box gives up its last column and row but keeps at least one texel. A box from
      // 16 to 33 ends at 32 and no longer marks the cell that starts there.
      box.x1 = std::max(box.x0 + 1, box.x1 - 1);
      box.y1 = std::max(box.y0 + 1, box.y1 - 1);
    }
    // Moves the box from the primitive's texture page to the font's: 64 halfwords to the right is
    // 256 texels at depth 0.
    const std::int32_t dx = (p->state.pageX - font.pageX) * (4 >> depthOf(font));
    const std::int32_t dy = p->state.pageY - font.pageY;
    box = {box.x0 + dx, box.y0 + dy, box.x1 + dx, box.y1 + dy};
    for (size_t c = 0; c < font.cells.size(); ++c) {
      const GlyphCell& cell = font.cells[c];
      if (psx::gpu::rectsOverlap(box, {cell.x, cell.y, cell.x + cell.width, cell.y + cell.height})) drawn[f][c] = true;
    }
  }
  // Without a primitive that names a font the atlas step is skipped, and finished fields wait for
  // the next frame that has one.
  if (named) text.drew(fonts, drawn, vram, glyphSet);
}

}  // namespace psx::present
