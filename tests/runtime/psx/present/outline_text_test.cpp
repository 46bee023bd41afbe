// The outline text's atlas over a stand-in field generator: layout and packing, index-map
// entries, landing and dropping results, input-family switches, marking sealed records, and a
// failing worker.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/psx/input/glyph_set.h"
#include "runtime/psx/present/outline_text.h"
#include "runtime/psx/msdf/field_generator.h"
#include "support/log_capture.h"

namespace psx::present {
namespace {

using psx::render::msdf::GlyphFieldJob;

// Answers every job with a field whose texels all hold the job's code point; can hold jobs back
// until released, and can fail.
struct StandIn final : psx::render::msdf::FieldGenerator {
  struct Shared {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<GlyphFieldJob> jobs;
    bool hold = false;
    bool fail = false;
  };
  explicit StandIn(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
  std::vector<std::uint32_t> glyphField(const GlyphFieldJob& job) override {
    std::unique_lock guard(shared->lock);
    shared->jobs.push_back(job);
    shared->changed.notify_all();
    shared->changed.wait(guard, [&] { return !shared->hold; });
    if (shared->fail) throw std::runtime_error("the field generator ran out of memory");
    return std::vector<std::uint32_t>(size_t(16 * job.width * job.height), job.code);
  }
  std::shared_ptr<Shared> shared;
};

constexpr std::int32_t kPageX = 640;  // halfwords
constexpr std::uint16_t kCross = 0x4000;

struct Fixture {
  std::shared_ptr<StandIn::Shared> shared = std::make_shared<StandIn::Shared>();
  OutlineText text{std::make_unique<StandIn>(shared)};
  std::vector<std::uint16_t> vram = std::vector<std::uint16_t>(1024 * 512, 0);
  psx::input::GlyphSet glyphs;
  std::vector<GlyphCell> cells;
  std::vector<std::uint32_t> shadows{3};
  OutlineFont font;

  Fixture() {
    cells = {{0, 0, 4, 4, 'A', 0, 0, false}, {4, 0, 4, 4, 'B', 0, 0, false}, {0, 4, 4, 4, 'C', 0, kCross, true}};
    rebuildFont();
  }
  void rebuildFont() {
    font.pageX = kPageX;
    font.pageY = 0;
    font.depth = 0;
    font.cells = cells;
    font.fontFile = "Regular.ttf";
    font.alternateFontFile = "Alternate.ttf";
    font.weight = 600;
    font.shadowValues = shadows;
    font.shadowOffsetX = 1;
    font.shadowOffsetY = 1;
  }
  // 4-bit texel (u, v) of the font page.
  void texel(int u, int v, int value) {
    std::uint16_t& hw = vram[size_t(v) * 1024 + size_t((font.pageX + u / 4) & 1023)];
    hw = std::uint16_t((hw & ~(0xF << (4 * (u % 4)))) | (value << (4 * (u % 4))));
  }
  DrawnCells all() const {
    DrawnCells d;
    d[0].assign(cells.size(), true);
    return d;
  }
  void step(const DrawnCells& d) { text.drew(std::span(&font, 1), d, vram, glyphs); }
  size_t jobs() {
    std::lock_guard guard(shared->lock);
    return shared->jobs.size();
  }
  // Steps until the atlas generation moves past `from` (the worker lands asynchronously).
  void stepUntilPast(std::uint64_t from) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      step(DrawnCells{});
      if (text.atlas() && text.atlas()->generation > from) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "no result landed";
  }
  // Waits until the generator has seen `count` jobs, then steps until their results have landed
  // (the atlas stops changing).
  void settle(size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (jobs() < count && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(jobs(), count);
    int quiet = 0;
    while (quiet < 5 && std::chrono::steady_clock::now() < until) {
      const std::uint64_t before = text.atlas() ? text.atlas()->generation : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      step(DrawnCells{});
      quiet = text.atlas() && text.atlas()->generation == before ? quiet + 1 : 0;
    }
  }
  const std::uint8_t* entry(int col, int row) const {
    const OutlineAtlas& a = *text.atlas();
    return &a.indexMap[(size_t(row) * size_t(a.indexWidth) + size_t(col)) * 8];
  }
};

void drawGlyphs(Fixture& f) {
  // 'A': ink 5 on rows 1-2, shadow 3 below it; 'B': ink 7 everywhere on row 0 only; the button
  // cell: ink 9 on row 3.
  for (int u = 1; u < 3; ++u) {
    f.texel(u, 1, 5);
    f.texel(u, 2, 5);
    f.texel(u + 1, 3, 3);
  }
  for (int u = 4; u < 8; ++u) f.texel(u, 0, 7);
  f.texel(1, 7, 9);
}

TEST(OutlineAtlas, LayoutPacksCellsOnShelvesAndPlacesLandedFields) {
  Fixture f;
  drawGlyphs(f);
  f.step(f.all());
  ASSERT_NE(f.text.atlas(), nullptr);
  const OutlineAtlas& a = *f.text.atlas();
  EXPECT_EQ(a.generation, 1u);
  EXPECT_EQ(a.fonts[0], (OutlineFontPlace{kPageX * 4, 0, 8, 8, 0}));
  EXPECT_EQ(a.indexWidth, 8);
  EXPECT_EQ(a.indexHeight, 8);
  EXPECT_EQ(a.fieldWidth, 2048);
  EXPECT_EQ(a.fieldHeight, 18);  // one shelf of 16 + 2 border texels
  EXPECT_EQ(a.buttons[0], kCross);
  EXPECT_EQ(a.buttons[1], 0);

  f.settle(3);
  // All three fields land; the jobs carried the fonts' files and the weight of the regular style.
  for (const GlyphFieldJob& j : f.shared->jobs) {
    if (j.code == 'A') {
      EXPECT_EQ(j.fontFile, "Regular.ttf");
      EXPECT_EQ(j.weight, 600);
      EXPECT_TRUE(j.hasShadow);
      EXPECT_EQ((std::array{j.inkX0, j.inkY0, j.inkX1, j.inkY1}), (std::array{1, 1, 3, 3}));
    } else if (j.code == 'B') {
      EXPECT_FALSE(j.hasShadow);
    } else {
      EXPECT_EQ(j.fontFile, "button-prompts.ttf");
      EXPECT_EQ(j.weight, 0);
    }
  }
  const OutlineAtlas& b = *f.text.atlas();

  struct Entry {
    int col, row;
    std::array<int, 7> want;  // ink, shadow, slot, present, tile x, tile y, field texel code
  };
  // Tiles: cell 0 at (1, 1), cell 1 at (19, 1), cell 2 at (37, 1). The button cell's field is
  // the keyboard family's prompt for Cross.
  const int prompt = int(f.glyphs.glyph(kCross) & 0xFF);
  const Entry table[] = {
      {0, 0, {5, 3, 0, 255, 1, 1, 'A'}},     // row 0 has nothing: takes row 1's ink, row 3's shadow
      {2, 1, {5, 3, 0, 255, 9, 5, 'A'}},     // row 1 has ink; its shadow is the nearest below
      {3, 3, {5, 3, 0, 255, 13, 13, 'A'}},   // row 3 has shadow; ink from row 2 above
      {5, 2, {7, 0, 0, 255, 23, 9, 'B'}},    // no shadow anywhere in 'B'
      {1, 7, {9, 0, 1, 255, 41, 13, prompt}},  // the button cell: slot 1
  };
  for (const Entry& e : table) {
    const std::uint8_t* p = f.entry(e.col, e.row);
    const int tx = p[4] | p[5] << 8, ty = p[6] | p[7] << 8;
    EXPECT_EQ((std::array<int, 6>{p[0], p[1], p[2], p[3], tx, ty}),
              (std::array<int, 6>{e.want[0], e.want[1], e.want[2], e.want[3], e.want[4], e.want[5]}))
        << e.col << "," << e.row;
    // The tile holds the field (every texel the code point), its border repeating the edge.
    for (int dy = -1; dy <= 4; ++dy)
      for (int dx = -1; dx <= 4; ++dx) {
        const size_t at = (size_t(ty + dy) * 2048 + size_t(tx + dx)) * 4;
        ASSERT_EQ(b.fieldPixels[at], std::uint8_t(e.want[6])) << e.col << "," << e.row;
      }
  }

  // The same glyphs again: nothing changes.
  const std::uint64_t settled = b.generation;
  for (int i = 0; i < 3; ++i) f.step(f.all());
  EXPECT_EQ(f.text.atlas()->generation, settled);
  EXPECT_EQ(f.jobs(), 3u);
}

TEST(OutlineAtlas, ShelvesWrapAtTheAtlasWidth) {
  Fixture f;
  // 60 cells of 8 x 2 texels: 34 texels a tile, 60 of them a shelf of 2040; the 61st starts a
  // second shelf.
  f.cells.clear();
  for (int i = 0; i < 61; ++i) f.cells.push_back({std::uint16_t(8 * (i % 32)), std::uint16_t(2 * (i / 32)), 8, 2, 'x', 0, 0, false});
  f.rebuildFont();
  f.texel(0, 0, 1);
  f.step(f.all());
  const OutlineAtlas& a = *f.text.atlas();
  EXPECT_EQ(a.fieldHeight, 20);
  EXPECT_EQ(a.indexWidth, 256);
  EXPECT_EQ(a.indexHeight, 4);
}

TEST(OutlineAtlas, LateResultsOfAnOldGlyphOrLayoutAreDropped) {
  Fixture f;
  drawGlyphs(f);
  {
    std::lock_guard guard(f.shared->lock);
    f.shared->hold = true;
  }
  f.step(f.all());
  // While the first job is held, cell 'A' changes: its new look is asked for again.
  f.texel(0, 0, 5);
  f.step(f.all());
  {
    std::lock_guard guard(f.shared->lock);
    f.shared->hold = false;
  }
  f.shared->changed.notify_all();
  f.settle(4);  // 'A', 'B', the button, then 'A' again with its new ink box
  EXPECT_EQ(f.shared->jobs[3].inkX0, 0);
  // The stale 'A' did not land at its old box: the cell's tile x starts where the new ink does.
  EXPECT_EQ(f.entry(0, 0)[3], 255);
  EXPECT_EQ(f.jobs(), 4u);

  // A new layout drops whatever the old one still had coming.
  f.cells[1].x = 8;
  f.rebuildFont();
  f.step(f.all());
  EXPECT_EQ(f.text.atlas()->fonts[0].width, 12);
  EXPECT_EQ(f.entry(0, 0)[3], 0);  // re-laid out: nothing placed until fields land again
}

TEST(OutlineAtlas, ASeenCellChangedUnderAFrameThatDrawsOthersIsCapturedAgain) {
  for (const std::int32_t pageX : {kPageX, 1023}) {  // at 1023 cell 'B' wraps to VRAM column 0
    SCOPED_TRACE(pageX);
    Fixture f;
    f.font.pageX = pageX;
    drawGlyphs(f);
    f.step(f.all());
    f.settle(3);
    const std::uint64_t generation = f.text.atlas()->generation;
    f.step(f.all());
    EXPECT_EQ(f.text.atlas()->generation, generation) << "the same cells over the same VRAM change nothing";

    f.texel(5, 2, 7);  // 'B' grows ink on row 2 while only 'A' is drawn
    DrawnCells onlyA;
    onlyA[0] = {true, false, false};
    f.step(onlyA);
    f.settle(4);
    EXPECT_EQ(f.shared->jobs[3].code, std::uint32_t('B'));
    EXPECT_EQ(f.shared->jobs[3].inkY1, 3);
  }
}

TEST(OutlineAtlas, InputFamilySwitchReplacesButtonsOnly) {
  Fixture f;
  drawGlyphs(f);
  f.glyphs.family = psx::input::PadFamily::keyboard;
  const std::uint32_t keyCode = f.glyphs.glyph(kCross);
  f.step(f.all());
  f.settle(3);
  EXPECT_EQ(f.entry(1, 7)[3], 255);

  // Another family: the letters are placed again at once, only the button asks anew.
  f.glyphs.family = psx::input::PadFamily::abxy;
  const std::uint32_t padCode = f.glyphs.glyph(kCross);
  ASSERT_NE(padCode, keyCode);
  f.step(f.all());
  EXPECT_EQ(f.entry(2, 1)[3], 255);
  EXPECT_EQ(f.entry(1, 7)[3], 0);
  f.settle(4);
  EXPECT_EQ(f.shared->jobs[3].code, padCode);

  // The console's own family: the cell marked to keep its bitmap shows it.
  f.glyphs.family = psx::input::PadFamily::shapes;
  f.step(f.all());
  EXPECT_EQ(f.entry(1, 7)[3], 0);
  EXPECT_EQ(f.entry(2, 1)[3], 255);
  // Back to the keyboard: its field is asked for again.
  f.glyphs.family = psx::input::PadFamily::keyboard;
  f.step(f.all());
  f.settle(5);
  EXPECT_EQ(f.shared->jobs.back().code, keyCode);
  EXPECT_EQ(f.entry(1, 7)[3], 255);
}

TEST(OutlineAtlas, AWorkerFailureTurnsOutlineTextOffOnce) {
  kestrun::test::LogCapture log;
  Fixture f;
  drawGlyphs(f);
  f.shared->fail = true;
  f.step(f.all());
  f.stepUntilPast(1);
  const OutlineAtlas& a = *f.text.atlas();
  for (std::uint8_t b : a.indexMap) ASSERT_EQ(b, 0);
  const std::uint64_t off = a.generation;
  f.step(f.all());
  EXPECT_EQ(f.text.atlas()->generation, off);
  EXPECT_TRUE(log.has("outline:error",
                      "the glyph field worker failed: the field generator ran out of memory; outline text is off for the "
                      "rest of the run"))
      << log.all();
}

TEST(OutlineAtlasDeathTest, FontsPastTheAtlasLimitStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Fixture f;
  f.cells.clear();
  // One 1202 x 18 tile a shelf.
  for (int i = 0; i < 700; ++i) f.cells.push_back({0, std::uint16_t(i), 300, 4, 'x', 0, 0, false});
  f.rebuildFont();
  EXPECT_DEATH(f.step(f.all()), "fonts need a 2048x12600 field atlas and a 600x703 index map, past 8192 a side");
}

// Answers font 0 for one packet.
struct OnePacket final : OutlineGlyphs {
  std::optional<std::uint8_t> outlineFont(std::uint32_t packet) const override {
    if (packet == 0x80010000) return 0;
    return std::nullopt;
  }
};

DrawPrimitive sprite(std::uint32_t packet, int u, int v, int w, int h) {
  DrawPrimitive p;
  p.kind = DrawPrimitive::kSprite;
  p.vertexCount = 1;
  p.textured = true;
  p.spriteWidth = w;
  p.spriteHeight = h;
  p.vertices[0].u = std::uint8_t(u);
  p.vertices[0].v = std::uint8_t(v);
  p.state.pageX = kPageX;
  p.packetAddress = packet;
  return p;
}

TEST(MarkGlyphs, MarksTheCellsThePrimitivesOfAFontDraw) {
  Fixture f;
  drawGlyphs(f);
  OnePacket classifier;
  std::vector<RecordEntry> entries{sprite(0x80020000, 0, 0, 4, 4), VramFill{}};
  DrawPrimitive untextured = sprite(0x80010000, 0, 0, 4, 4);
  untextured.textured = false;
  untextured.outlineFont = 2;
  entries.push_back(untextured);

  // No fonts or no classifier: nothing is touched.
  markGlyphs({}, &classifier, entries, f.text, f.vram, f.glyphs);
  markGlyphs(std::span(&f.font, 1), nullptr, entries, f.text, f.vram, f.glyphs);
  EXPECT_EQ(std::get<DrawPrimitive>(entries[2]).outlineFont, std::optional<std::uint8_t>(2));
  // No primitive names a font: no atlas step.
  markGlyphs(std::span(&f.font, 1), &classifier, entries, f.text, f.vram, f.glyphs);
  EXPECT_EQ(f.text.atlas(), nullptr);
  EXPECT_FALSE(std::get<DrawPrimitive>(entries[2]).outlineFont);

  // A sprite over cell 1 only ('B' at u 4..8).
  entries.push_back(sprite(0x80010000, 4, 0, 4, 4));
  markGlyphs(std::span(&f.font, 1), &classifier, entries, f.text, f.vram, f.glyphs);
  EXPECT_EQ(std::get<DrawPrimitive>(entries[3]).outlineFont, std::optional<std::uint8_t>(0));
  f.settle(1);
  EXPECT_EQ(f.shared->jobs[0].code, 'B');

  // A textured primitive with a texture window marks every cell.
  DrawPrimitive windowed = sprite(0x80010000, 200, 200, 1, 1);
  windowed.state.windowMaskX = 1;
  entries.push_back(windowed);
  markGlyphs(std::span(&f.font, 1), &classifier, entries, f.text, f.vram, f.glyphs);
  f.settle(3);
}

TEST(ButtonFaceColours, FifteenBitFaceColoursOfTheAtlasButtons) {
  OutlineAtlas atlas;
  atlas.buttons = {kCross, 0x0001, 0, 0};
  psx::input::GlyphSet glyphs;
  glyphs.family = psx::input::PadFamily::abxy;
  const std::uint32_t c = glyphs.faceColour(kCross);
  ASSERT_NE(c, 0u);
  const auto out = buttonFaceColours(atlas, glyphs);
  EXPECT_EQ(out[0], ((c & 0xFF) >> 3) | (((c >> 8) & 0xFF) >> 3) << 5 | (((c >> 16) & 0xFF) >> 3) << 10);
  EXPECT_EQ(out[1], 0u);
  glyphs.family = psx::input::PadFamily::shapes;
  EXPECT_EQ(buttonFaceColours(atlas, glyphs)[0], 0u);
}

}  // namespace
}  // namespace psx::present
