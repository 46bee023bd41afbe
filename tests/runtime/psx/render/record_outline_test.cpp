// Outline glyphs on the record path: a 4-bit font page drawn by a sprite, its cells marked and
// their fields made from DejaVu Sans by the outline text, drawn at 4x by the record rasterizer
// equals the CPU interpretation bit for bit; the drawn ink of a glyph covers what FreeType itself
// renders of the glyph in the same box; the field textures follow the atlas generation only.

#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_BBOX_H
#include FT_OUTLINE_H

#include <SDL3/SDL.h>
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/psx/input/glyph_set.h"
#include "runtime/psx/present/outline_text.h"
#include "runtime/psx/msdf/field_generator.h"
#include "runtime/psx/render/record_rasterizer.h"
#include "support/record_gp0_table.h"
#include "support/record_interpreter.h"
#include "support/sdl_video.h"

namespace {

using kestrun::test::gp0clut;
using kestrun::test::gp0uv;
using kestrun::test::gp0xy;
using kestrun::test::RecordInterpreter;
using psx::present::GlyphCell;
using psx::present::OutlineAtlas;
using psx::present::OutlineFont;
using psx::present::OutlineText;

constexpr const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr std::int32_t kScale = 4;
constexpr std::int32_t kPageX = 640;            // halfwords; the page's texels start here
constexpr std::int32_t kSpriteX = 100, kSpriteY = 100;
constexpr std::int32_t kCell = 16;              // glyph texels a side
constexpr std::int32_t kPageTexels = 5 * kCell;  // four cells, then texels outside the font's grid
constexpr std::uint16_t kCross = 0x4000;
constexpr std::uint16_t kInk = 0x7FFF, kShadow = 0x8C63;
// Every cell's bitmap: an ink block, its shadow one texel right and down.
constexpr std::int32_t kInkX0 = 3, kInkY0 = 2, kInkX1 = 13, kInkY1 = 14;

// Every textured packet draws font 0.
struct AllGlyphs final : psx::present::OutlineGlyphs {
  std::optional<std::uint8_t> outlineFont(std::uint32_t) const override { return 0; }
};

// The font page's 4-bit texels: 1 ink, 2 shadow, in every 16-texel cell of the page.
std::vector<std::uint32_t> pageUpload() {
  std::vector<std::uint8_t> texels(static_cast<std::size_t>(kPageTexels * kCell), 0);
  for (std::int32_t c = 0; c < kPageTexels / kCell; ++c)
    for (std::int32_t y = kInkY0; y <= kInkY1; ++y)
      for (std::int32_t x = kInkX0; x <= kInkX1; ++x) {
        const bool ink = x < kInkX1 && y < kInkY1;
        const bool shadow = x > kInkX0 && y > kInkY0;
        if (ink || shadow) texels[static_cast<std::size_t>(y * kPageTexels + c * kCell + x)] = ink ? 1 : 2;
      }
  std::vector<std::uint32_t> w{0xA0000000, gp0xy(kPageX, 0),
                               static_cast<std::uint32_t>(kCell) << 16 | static_cast<std::uint32_t>(kPageTexels / 4)};
  for (std::size_t i = 0; i < texels.size(); i += 8) {
    std::uint32_t word = 0;
    for (std::size_t k = 0; k < 8; ++k) word |= static_cast<std::uint32_t>(texels[i + k]) << (4 * k);
    w.push_back(word);
  }
  return w;
}

kestrun::test::Gp0Case glyphCase() {
  kestrun::test::Gp0Case c{"glyphs", {0xE3000000, 0xE4000000 | 1023u | 511u << 10, 0xE5000000,
                                      0xE1000000 | static_cast<std::uint32_t>(kPageX / 64), 0xE2000000, 0xE6000000},
                           false};
  for (std::uint32_t w : {0x02204060u, gp0xy(0, 0), gp0xy(512, 256)}) c.words.push_back(w);
  const auto page = pageUpload();
  c.words.insert(c.words.end(), page.begin(), page.end());
  // The CLUT: 0 transparent, 1 the ink, 2 the shadow.
  for (std::uint32_t w : {0xA0000000u, gp0xy(0, 480), gp0xy(16, 1),
                          static_cast<std::uint32_t>(kInk) << 16, std::uint32_t{kShadow}, 0u, 0u, 0u, 0u, 0u, 0u})
    c.words.push_back(w);
  for (std::uint32_t w : {0x65000000u, gp0xy(kSpriteX, kSpriteY), gp0uv(0, 0, gp0clut(0, 480)),
                          gp0xy(kPageTexels, kCell)})
    c.words.push_back(w);
  return c;
}

class RecordOutline : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kestrun::test::startSdlVideo(); }

  RecordOutline() {
    psx::render::RecordRasterizer::programUse = psx::render::RecordRasterizer::ProgramUse::awaited;
    device.bringUp();
    raster = std::make_unique<psx::render::RecordRasterizer>(device);
    glyphs.setFamily(psx::input::PadFamily::abxy, SDL_GAMEPAD_TYPE_XBOXONE);
    font.pageX = kPageX;
    font.depth = 0;
    font.cells = cells;
    font.fontFile = "DejaVuSans.ttf";
    font.alternateFontFile = "DejaVuSans.ttf";
    font.shadowValues = shadows;
    font.shadowOffsetX = 1;
    font.shadowOffsetY = 1;
    drawn = kestrun::test::drawCase(glyphCase());
  }
  ~RecordOutline() override {
    psx::render::RecordRasterizer::programUse = psx::render::RecordRasterizer::ProgramUse::whenMade;
  }

  // Marks the record's glyphs and steps the atlas until the fields of every cell with an outline
  // are placed.
  const OutlineAtlas& markAndLand() {
    psx::present::markGlyphs(std::span(&font, 1), &classifier, drawn.record.entries, text, drawn.core, glyphs);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      text.drew(std::span(&font, 1), psx::present::DrawnCells{}, drawn.core, glyphs);
      const OutlineAtlas* a = text.atlas();
      if (a != nullptr && placed(*a, 0) && placed(*a, 1) && placed(*a, 3)) return *a;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "the glyph fields did not land";
    static const OutlineAtlas none;
    return none;
  }
  static bool placed(const OutlineAtlas& a, std::int32_t cell) {
    const std::size_t at = static_cast<std::size_t>(kInkY0 * a.indexWidth + cell * kCell + kInkX0) * 8 + 3;
    return at < a.indexMap.size() && a.indexMap[at] == 255;
  }

  std::vector<std::uint16_t> drawOnGpu(const psx::gpu::RecordRasterPlan& plan) {
    raster->ensureImage(kScale);
    SDL_GPUCommandBuffer* cmd = device.acquire();
    raster->execute(cmd, uploader.planVramUpload(drawn.before, kScale, {}), false);
    raster->execute(cmd, plan, false);
    EXPECT_TRUE(device.submit(cmd, "record outline test"));
    const auto& p = raster->plane(0);
    const psx::render::MappedTransfer mapped =
        raster->download({p.target, {0, 0, p.width, p.height}, {0, 0, p.width, p.height}, p.scale});
    if (mapped.data() == nullptr) return {};
    std::vector<std::uint16_t> out(static_cast<std::size_t>(1024 * kScale) * static_cast<std::size_t>(512 * kScale));
    std::memcpy(out.data(), mapped.data(), out.size() * 2);
    return out;
  }
  std::vector<std::uint16_t> drawOnCpu(const psx::gpu::RecordRasterPlan& plan, const OutlineAtlas* atlas,
                                       const std::array<std::uint32_t, 4>& faces) {
    RecordInterpreter cpu(kScale);
    cpu.useOutline(atlas, faces);
    cpu.load(drawn.before);
    cpu.execute(plan);
    return cpu.planes[0].target;
  }

  psx::render::RenderDevice device;
  std::unique_ptr<psx::render::RecordRasterizer> raster;
  psx::gpu::RecordPlanner planner;
  psx::gpu::RecordPlanner uploader;  // the VRAM upload's plan, kept apart from the record's
  psx::input::GlyphSet glyphs;
  // 'R' and 'g' from the regular file, a code point the font lacks (its bitmap stays), a button.
  std::vector<GlyphCell> cells{{0, 0, kCell, kCell, 'R', 0, 0, false},
                               {kCell, 0, kCell, kCell, 'g', 0, 0, false},
                               {2 * kCell, 0, kCell, kCell, 0x10FFFD, 0, 0, false},
                               {3 * kCell, 0, kCell, kCell, 0, 0, kCross, false}};
  std::vector<std::uint32_t> shadows{2};
  OutlineFont font;
  AllGlyphs classifier;
  OutlineText text{std::make_unique<psx::render::msdf::OutlineFieldGenerator>([](const std::string&, std::string& path) {
    path = kDejaVu;
    return true;
  })};
  kestrun::test::DrawnCase drawn;
};

std::string firstDifference(const std::vector<std::uint16_t>& got, const std::vector<std::uint16_t>& want) {
  if (got.size() != want.size()) return fmt::format("sizes {} and {}", got.size(), want.size());
  std::size_t mismatched = 0;
  std::string first;
  for (std::size_t i = 0; i < got.size(); ++i)
    if (got[i] != want[i] && mismatched++ == 0)
      first = fmt::format("({},{}) record={:#06x} expected={:#06x}", i % (1024 * kScale), i / (1024 * kScale), got[i],
                          want[i]);
  return mismatched == 0 ? std::string() : fmt::format("mismatched={} first {}", mismatched, first);
}

// The texel of the 4x VRAM image at (x, y) texels of a sprite cell.
std::uint16_t cellTexel(const std::vector<std::uint16_t>& image, std::int32_t cell, std::int32_t x, std::int32_t y) {
  const std::int32_t tx = (kSpriteX + cell * kCell) * kScale + x, ty = kSpriteY * kScale + y;
  return image[static_cast<std::size_t>(ty) * 1024 * kScale + static_cast<std::size_t>(tx)];
}

// FreeType's own anti-aliased rendering of the glyph stretched onto the cell's ink box at 4x,
// rows top first: true where at least half a texel is covered.
std::vector<bool> freetypeInk(std::uint32_t code) {
  constexpr std::int32_t side = kCell * kScale;
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  std::vector<bool> ink(static_cast<std::size_t>(side * side), false);
  if (FT_Init_FreeType(&library) != 0) return ink;
  if (FT_New_Face(library, kDejaVu, 0, &face) == 0 &&
      FT_Load_Glyph(face, FT_Get_Char_Index(face, code), FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING) == 0) {
    FT_Outline& outline = face->glyph->outline;
    FT_BBox box;
    FT_Outline_Get_BBox(&outline, &box);
    // The ink box in texels with y up, as the field is fitted.
    const double X0 = kScale * kInkX0, X1 = kScale * kInkX1, Y0 = kScale * (kCell - kInkY1),
                 Y1 = kScale * (kCell - kInkY0);
    const double sx = (X1 - X0) / double(box.xMax - box.xMin), sy = (Y1 - Y0) / double(box.yMax - box.yMin);
    for (short i = 0; i < outline.n_points; ++i) {
      FT_Vector& p = outline.points[i];
      p.x = std::lround(((double(p.x) - double(box.xMin)) * sx + X0) * 64);
      p.y = std::lround(((double(p.y) - double(box.yMin)) * sy + Y0) * 64);
    }
    std::vector<unsigned char> grey(static_cast<std::size_t>(side * side), 0);
    FT_Bitmap bitmap{};
    bitmap.rows = side;
    bitmap.width = side;
    bitmap.pitch = side;
    bitmap.buffer = grey.data();
    bitmap.num_grays = 256;
    bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
    if (FT_Outline_Get_Bitmap(library, &outline, &bitmap) == 0)
      for (std::size_t i = 0; i < grey.size(); ++i) ink[i] = grey[i] >= 128;
  }
  if (face != nullptr) FT_Done_Face(face);
  FT_Done_FreeType(library);
  return ink;
}

TEST_F(RecordOutline, GlyphsAtFourTimesEqualTheCpuAndCoverFreetypesInk) {
  const OutlineAtlas& atlas = markAndLand();
  ASSERT_NE(text.atlas(), nullptr);
  const auto faces = psx::present::buttonFaceColours(atlas, glyphs);
  ASSERT_NE(faces[0], 0u) << "the button cell draws in its face colour";
  raster->useOutline(&atlas, faces);
  const psx::gpu::RecordRasterPlan& plan = planner.plan(drawn.record, kScale, {}, std::nullopt, false, nullptr);
  const std::vector<std::uint16_t> gpu = drawOnGpu(plan);
  EXPECT_EQ(firstDifference(gpu, drawOnCpu(plan, &atlas, faces)), "");

  // Ink, shadow and the face colour all show; the cell without an outline and the texels past the
  // font's grid keep the game's bitmap (whole 4 x 4 blocks of ink).
  std::size_t ink = 0, shadow = 0, face = 0;
  for (std::int32_t y = 0; y < kCell * kScale; ++y)
    for (std::int32_t x = 0; x < kCell * kScale; ++x) {
      ink += cellTexel(gpu, 0, x, y) == kInk;
      shadow += cellTexel(gpu, 0, x, y) == kShadow;
      face += cellTexel(gpu, 3, x, y) == (faces[0] & 0x7FFF);
      for (std::int32_t cell : {2, 4}) {
        const std::int32_t u = x / kScale, v = y / kScale;
        const bool bitmapInk = u >= kInkX0 && u < kInkX1 && v >= kInkY0 && v < kInkY1;
        if (bitmapInk) {
          EXPECT_EQ(cellTexel(gpu, cell, x, y), kInk) << "cell " << cell << " at " << x << "," << y;
        }
      }
    }
  EXPECT_GT(ink, 300u);
  EXPECT_GT(shadow, 50u);
  EXPECT_GT(face, 300u);

  for (const auto& [cell, code] : {std::pair{0, std::uint32_t{'R'}}, std::pair{1, std::uint32_t{'g'}}}) {
    const std::vector<bool> reference = freetypeInk(code);
    std::size_t both = 0, either = 0;
    for (std::int32_t y = 0; y < kCell * kScale; ++y)
      for (std::int32_t x = 0; x < kCell * kScale; ++x) {
        const bool ours = cellTexel(gpu, cell, x, y) == kInk;
        const bool theirs = reference[static_cast<std::size_t>(y * kCell * kScale + x)];
        both += ours && theirs;
        either += ours || theirs;
      }
    ASSERT_GT(either, 0u);
    EXPECT_GE(double(both) / double(either), 0.95) << "'" << char(code) << "': " << both << " of " << either;
  }
}

TEST_F(RecordOutline, FieldTexturesFollowTheAtlasGeneration) {
  const OutlineAtlas& landed = markAndLand();
  ASSERT_NE(text.atlas(), nullptr);
  const auto faces = psx::present::buttonFaceColours(landed, glyphs);
  raster->useOutline(&landed, faces);
  const psx::gpu::RecordRasterPlan& plan = planner.plan(drawn.record, kScale, {}, std::nullopt, false, nullptr);
  const std::vector<std::uint16_t> glyphImage = drawOnGpu(plan);

  // The same generation with nothing placed: the textures made before still draw the glyphs.
  OutlineAtlas cleared = landed;
  std::fill(cleared.indexMap.begin(), cleared.indexMap.end(), std::uint8_t{0});
  raster->useOutline(&cleared, faces);
  EXPECT_EQ(firstDifference(drawOnGpu(plan), glyphImage), "");
  // A null atlas keeps them as well.
  raster->useOutline(nullptr, faces);
  EXPECT_EQ(firstDifference(drawOnGpu(plan), glyphImage), "");
  // A new generation is taken: with nothing placed, every cell shows its bitmap.
  ++cleared.generation;
  raster->useOutline(&cleared, faces);
  const std::vector<std::uint16_t> bitmapImage = drawOnGpu(plan);
  EXPECT_EQ(firstDifference(bitmapImage, drawOnCpu(plan, nullptr, faces)), "");
  EXPECT_NE(firstDifference(bitmapImage, glyphImage), "");
}

}  // namespace
