// The record rasterizer on a real GPU device (Xvfb and lavapipe): at scale 1 every halfword it
// draws equals the software core's; at 2x, 3x, 4x and 8x it equals the CPU interpretation of the
// same plan bit for bit; frame sequencing draws only what changed and composes in-betweens aside.

#include "runtime/psx/render/record_rasterizer.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "support/record_gp0_table.h"
#include "support/record_interpreter.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace {

using kestrun::test::RecordInterpreter;
using psx::present::FrameRecord;
using psx::render::RecordPicture;
using psx::render::RecordRasterizer;
using psx::render::RecordView;
using psx::render::RenderDevice;

using Drawn = kestrun::test::DrawnCase;
using psx::present::DrawPrimitive;

class RecordRender : public ::testing::Test {
 protected:
  // Every op is drawn with its own class's program, as a run does once that program is made.
  RecordRender() {
    RecordRasterizer::programUse = RecordRasterizer::ProgramUse::awaited;
    device.bringUp();
    raster = std::make_unique<RecordRasterizer>(device);
  }
  ~RecordRender() override { RecordRasterizer::programUse = RecordRasterizer::ProgramUse::whenMade; }

  // Plane 0's draw target, texel by texel.
  std::vector<std::uint16_t> downloadVram() { return downloadPlane(raster->plane(0).target); }

  // A texture of plane 0 (draw target, sampled copy, ...), texel by texel.
  std::vector<std::uint16_t> downloadPlane(SDL_GPUTexture* texture) {
    const auto& p = raster->plane(0);
    const RecordPicture picture{texture, {0, 0, p.width, p.height}, {0, 0, p.width, p.height}, p.scale};
    const psx::render::MappedTransfer mapped = raster->download(picture);
    if (mapped.data() == nullptr) return {};
    std::vector<std::uint16_t> out(static_cast<std::size_t>(p.width * p.scale) * static_cast<std::size_t>(p.height * p.scale));
    std::memcpy(out.data(), mapped.data(), out.size() * 2);
    return out;
  }

  // Draws the VRAM before the record, then the record, at the scale; what the GPU holds after.
  std::vector<std::uint16_t> drawOnGpu(const Drawn& d, std::int32_t scale) {
    raster->ensureImage(scale);
    SDL_GPUCommandBuffer* cmd = device.acquire();
    raster->execute(cmd, planner.planVramUpload(d.before, scale, {}), false);
    raster->execute(cmd, planner.plan(d.record, scale, {}, std::nullopt, false, nullptr), false);
    EXPECT_TRUE(device.submit(cmd, "record test"));
    return downloadVram();
  }

  // One field shown at 2x; whether an in-between was composed.
  bool showOn(RecordRasterizer& r, const FrameRecord& record, const FrameRecord* inBetween,
            const std::vector<std::uint16_t>& vram) {
    SDL_GPUCommandBuffer* cmd = device.acquire();
    const bool composed = r.show(cmd, record, inBetween, false, false, vram, 2, RecordView{{0, 0, 320, 240}, 0, 0, 0}, nullptr);
    EXPECT_TRUE(device.submit(cmd, "record test"));
    return composed;
  }

  // A texture of plane 0 at 2x, texel by texel.
  std::vector<std::uint16_t> texelsOf(RecordRasterizer& r, SDL_GPUTexture* texture) {
    const auto& p = r.plane(0);
    const psx::render::MappedTransfer m = r.download({texture, {0, 0, p.width, p.height}, {0, 0, p.width, p.height}, p.scale});
    std::vector<std::uint16_t> words(m.data() == nullptr ? 0 : 2048 * 1024);
    if (!words.empty()) std::memcpy(words.data(), m.data(), words.size() * 2);
    return words;
  }

  RenderDevice device;
  std::unique_ptr<RecordRasterizer> raster;
  psx::gpu::RecordPlanner planner;
};

std::string firstDifference(const std::vector<std::uint16_t>& got, const std::vector<std::uint16_t>& want,
                            std::int32_t width) {
  if (got.size() != want.size()) return fmt::format("sizes {} and {}", got.size(), want.size());
  std::size_t mismatched = 0;
  std::string first;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] == want[i]) continue;
    if (mismatched++ == 0)
      first = fmt::format("({},{}) record={:#06x} expected={:#06x}", i % static_cast<std::size_t>(width),
                          i / static_cast<std::size_t>(width), got[i], want[i]);
  }
  return mismatched == 0 ? std::string() : fmt::format("mismatched={} first {}", mismatched, first);
}

TEST_F(RecordRender, OneToOneEqualsTheSoftwareCore) {
  for (const auto& c : kestrun::test::gp0PrimitiveTable()) {
    const Drawn d = kestrun::test::drawCase(c);
    ASSERT_TRUE(d.record.complete) << c.name;
    EXPECT_EQ(firstDifference(drawOnGpu(d, 1), d.core, 1024), "") << c.name;
  }
}

TEST_F(RecordRender, ScaledEqualsTheCpuInterpretation) {
  for (const auto& c : kestrun::test::gp0PrimitiveTable()) {
    const Drawn d = kestrun::test::drawCase(c);
    const bool big = c.name.starts_with("textured") || c.name.starts_with("sprites");
    // At 8x only the cases that show the polygon quads' edges and the skipped rows, as a whole
    // plane at 8x takes about a second to draw and compare.
    const bool wide = c.name == "triangles clipped by the drawing area" || c.name == "interlaced skip";
    for (std::int32_t scale : {2, 3, 4, 8}) {
      if ((scale == 4 && !big) || (scale == 8 && !wide)) continue;
      RecordInterpreter cpu(scale);
      cpu.load(d.before);
      cpu.execute(planner.plan(d.record, scale, {}, std::nullopt, false, nullptr));
      EXPECT_EQ(firstDifference(drawOnGpu(d, scale), cpu.planes[0].target, 1024 * scale), "")
          << c.name << " at " << scale;
    }
  }
}

// A busy frame from a fixed seed: textured quads, overlapping semi-transparent polygons in every
// blend mode (many batches, each reading what the last drew), lines of every slope, flat and
// gouraud, blended, masked and with sub-pixel ends, fills and copies over random VRAM.
FrameRecord busyRecord(std::uint32_t seed) {
  std::mt19937 random(seed);
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<std::uint32_t>(n)); };
  psx::present::RecordDrawState state;
  // Wide enough that the sampled copy's rectangles cross more than one word of tiles at 3x.
  state.areaRight = 799;
  state.areaBottom = 239;
  state.pageX = 832;
  state.textureMode = 2;
  FrameRecord r(1);
  for (int i = 0; i < 6; ++i) {
    r.entries.push_back(psx::present::VramFill{pick(780), pick(220), 16 + pick(32), 8 + pick(16),
                                               static_cast<std::uint16_t>(random()), -1});
  }
  const auto colour = [&](psx::present::RecordVertex& v) {
    v.r = static_cast<std::uint8_t>(random());
    v.g = static_cast<std::uint8_t>(random());
    v.b = static_cast<std::uint8_t>(random());
  };
  for (int i = 0; i < 260; ++i) {
    DrawPrimitive p;
    p.state = state;
    const bool textured = i < 100;
    p.vertexCount = textured ? 4 : 3;
    p.textured = p.modulated = textured;
    p.gouraud = !textured && pick(2) == 0;
    p.semiTransparent = i >= 80;
    p.state.blendMode = pick(4);
    const int x = pick(780), y = pick(220), size = 8 + pick(24);
    const int dx[4] = {0, size, 0, size}, dy[4] = {0, 0, size, size};
    for (int v = 0; v < p.vertexCount; ++v) {
      p.vertices[v].x = x + dx[v] + (textured ? 0 : pick(9) - 4);
      p.vertices[v].y = y + dy[v] + (textured ? 0 : pick(9) - 4);
      p.vertices[v].u = static_cast<std::uint8_t>(dx[v]);
      p.vertices[v].v = static_cast<std::uint8_t>(dy[v]);
      colour(p.vertices[v]);
    }
    r.entries.push_back(p);
  }
  for (int i = 0; i < 120; ++i) {
    DrawPrimitive p;
    p.kind = DrawPrimitive::kLine;
    p.vertexCount = 2;
    p.state = state;
    p.gouraud = pick(3) == 0;
    p.semiTransparent = pick(3) == 0;
    p.state.blendMode = pick(4);
    p.state.maskSet = pick(6) == 0;
    p.state.maskCheck = pick(6) == 0;
    const int x = pick(780), y = pick(220);
    // Horizontal, vertical, diagonal and any slope, either way.
    const int length = 1 + pick(40), shape = pick(4);
    const int ex = shape == 1 ? 0 : (shape == 2 ? length : pick(81) - 40) * (pick(2) == 0 ? 1 : -1);
    const int ey = shape == 0 ? 0 : (shape == 2 ? length : pick(81) - 40) * (pick(2) == 0 ? 1 : -1);
    p.vertices[0].x = x;
    p.vertices[0].y = y;
    p.vertices[1].x = x + ex;
    p.vertices[1].y = y + ey;
    if (pick(4) == 0) {
      p.vertices[0].subX = 0.25f;
      p.vertices[1].subY = -0.5f;
    }
    colour(p.vertices[0]);
    colour(p.vertices[1]);
    r.entries.push_back(p);
  }
  for (int i = 0; i < 6; ++i) {
    psx::present::VramCopy c;
    c.sourceX = pick(780);
    c.sourceY = pick(220);
    c.destX = pick(780);
    c.destY = pick(220);
    c.width = 8 + pick(40);
    c.height = 8 + pick(30);
    r.entries.push_back(c);
  }
  return r;
}

TEST_F(RecordRender, BusyFrameEqualsTheCpuInterpretation) {
  std::mt19937 random(11);
  Drawn d;
  d.before.resize(1024 * 512);
  for (std::uint16_t& h : d.before) h = static_cast<std::uint16_t>(random());
  for (std::uint32_t seed : {1u, 2u}) {
    d.record = busyRecord(seed);
    for (std::int32_t scale : {1, 2, 3, 8}) {
      if (scale == 8 && seed != 1) continue;  // a whole plane at 8x takes about a second
      RecordInterpreter cpu(scale);
      cpu.load(d.before);
      const auto& plan = planner.plan(d.record, scale, {}, std::nullopt, false, nullptr);
      ASSERT_GT(plan.batches.size(), 4u);
      cpu.execute(plan);
      EXPECT_EQ(firstDifference(drawOnGpu(d, scale), cpu.planes[0].target, 1024 * scale), "")
          << "seed " << seed << " at " << scale;
    }
  }
}

// Until an op class's own program is made its ops are drawn with the general program, which draws
// them alike: the primitive table at 1x and a busy frame at 2x.
TEST_F(RecordRender, TheGeneralProgramAloneDrawsEveryOpAlike) {
  RecordRasterizer::programUse = RecordRasterizer::ProgramUse::generalOnly;
  for (const auto& c : kestrun::test::gp0PrimitiveTable()) {
    const Drawn d = kestrun::test::drawCase(c);
    EXPECT_EQ(firstDifference(drawOnGpu(d, 1), d.core, 1024), "") << c.name;
  }
  std::mt19937 random(11);
  Drawn d;
  d.before.resize(1024 * 512);
  for (std::uint16_t& h : d.before) h = static_cast<std::uint16_t>(random());
  d.record = busyRecord(1);
  RecordInterpreter cpu(2);
  cpu.load(d.before);
  cpu.execute(planner.plan(d.record, 2, {}, std::nullopt, false, nullptr));
  EXPECT_EQ(firstDifference(drawOnGpu(d, 2), cpu.planes[0].target, 2048), "");
}

// Records drawn one after another, each sampling what the ones before drew (textures, also from a
// page that wraps past VRAM's right edge, copies, blending) from a sampled copy brought up only
// where it reads: the image ends as the CPU interpretation of the plans in turn.
TEST_F(RecordRender, BusyFramesInTurnEqualTheCpuInterpretation) {
  std::mt19937 random(17);
  std::vector<std::uint16_t> before(1024 * 512);
  for (std::uint16_t& h : before) h = static_cast<std::uint16_t>(random());
  for (std::int32_t scale : {1, 3}) {
    RecordInterpreter cpu(scale);
    cpu.load(before);
    raster->ensureImage(scale);
    SDL_GPUCommandBuffer* cmd = device.acquire();
    raster->execute(cmd, planner.planVramUpload(before, scale, {}), false);
    // Then a fill, and a quad textured from the part of its page past VRAM's right edge.
    FrameRecord fill(1), wrapped(2);
    fill.entries.push_back(psx::present::VramFill{0, 0, 64, 64, 0x2345, -1});
    DrawPrimitive quad;
    quad.vertexCount = 4;
    quad.textured = true;
    quad.state.areaRight = 1023;
    quad.state.areaBottom = 511;
    quad.state.pageX = 832;
    quad.state.textureMode = 2;
    for (int v = 0; v < 4; ++v) {
      quad.vertices[v].x = 400 + (v & 1) * 60;
      quad.vertices[v].y = 300 + (v >> 1) * 60;
      quad.vertices[v].u = static_cast<std::uint8_t>(192 + (v & 1) * 60);
      quad.vertices[v].v = static_cast<std::uint8_t>((v >> 1) * 60);
    }
    wrapped.entries.push_back(quad);
    const FrameRecord records[] = {busyRecord(3), busyRecord(4), busyRecord(5), fill, wrapped};
    for (const FrameRecord& record : records) {
      const auto& plan = planner.plan(record, scale, {}, std::nullopt, false, nullptr);
      cpu.execute(plan);
      raster->execute(cmd, plan, false);
    }
    ASSERT_TRUE(device.submit(cmd, "record test"));
    EXPECT_EQ(firstDifference(downloadVram(), cpu.planes[0].target, 1024 * scale), "") << "at " << scale;
  }
}

// Single-pixel dots spacing pixels apart over 256 x 128 pixels, each row of them moved right by
// 0, 1 or 2.
void addDots(FrameRecord& r, int spacing, std::mt19937& random) {
  for (int y = 0; y < 128; y += spacing) {
    for (int x = 0; x < 256; x += spacing) {
      DrawPrimitive p;
      p.kind = DrawPrimitive::kLine;
      p.vertexCount = 2;
      p.state.areaRight = 1023;
      p.state.areaBottom = 511;
      p.vertices[0].x = x + y / spacing % 3;
      p.vertices[0].y = y;
      p.vertices[0].r = static_cast<std::uint8_t>(random());
      p.vertices[0].g = static_cast<std::uint8_t>(random());
      p.vertices[1] = p.vertices[0];
      r.entries.push_back(p);
    }
  }
}

// One batch of single-pixel dots on a grid, each on a copy tile of its own at 8x, then
// semi-transparent quads over them that read what the dots left in the sampled copy.
TEST_F(RecordRender, ScatteredDotsThenBlendsEqualTheCpuInterpretation) {
  std::mt19937 random(7);
  Drawn d;
  d.before.resize(1024 * 512);
  for (std::uint16_t& h : d.before) h = static_cast<std::uint16_t>(random());
  psx::present::RecordDrawState state;
  state.areaRight = 1023;
  state.areaBottom = 511;
  d.record = FrameRecord(1);
  addDots(d.record, 8, random);
  for (int i = 0; i < 2; ++i) {
    DrawPrimitive p;
    p.vertexCount = 4;
    p.state = state;
    p.state.blendMode = i;
    p.semiTransparent = true;
    const int xs[4] = {0, 260, 0, 260}, ys[4] = {0, 0, 130, 130};
    for (int v = 0; v < 4; ++v) {
      p.vertices[v].x = xs[v] + 3 * i;
      p.vertices[v].y = ys[v] + 5 * i;
      p.vertices[v].b = 180;
    }
    d.record.entries.push_back(p);
  }
  constexpr std::int32_t scale = 8;
  RecordInterpreter cpu(scale);
  cpu.load(d.before);
  const auto& plan = planner.plan(d.record, scale, {}, std::nullopt, false, nullptr);
  ASSERT_GE(plan.batches.size(), 2u);
  cpu.execute(plan);
  EXPECT_EQ(firstDifference(drawOnGpu(d, scale), cpu.planes[0].target, 1024 * scale), "");
}

// A widescreen canvas (margins beside the displayed rectangle) takes the record's draws as the CPU
// interpretation does: seeded from the VRAM image, its sampled copy kept in step batch by batch.
TEST_F(RecordRender, AWidescreenCanvasEqualsTheCpuInterpretation) {
  std::mt19937 random(13);
  std::vector<std::uint16_t> vram(1024 * 512);
  for (std::uint16_t& h : vram) h = static_cast<std::uint16_t>(random());
  const RecordView view{{0, 0, 320, 240}, 40, 0, 0};
  FrameRecord first(1), record = busyRecord(4);
  record.sequence = 2;
  first.windows = record.windows = {{40, 40}, {24, 16}};
  for (const FrameRecord* r : {&first, &record}) {
    SDL_GPUCommandBuffer* cmd = device.acquire();
    raster->show(cmd, *r, nullptr, false, false, vram, 2, view, nullptr);
    ASSERT_TRUE(device.submit(cmd, "record test"));
  }
  ASSERT_EQ(raster->replays, 1u);
  ASSERT_EQ(raster->canvasCount(), 1u);
  psx::gpu::RecordCanvas shape = raster->canvas(0).key;
  shape.leftWidening = 24;
  shape.rightWidening = 16;
  RecordInterpreter cpu(2);
  cpu.load(vram);
  cpu.addCanvas(shape);
  kestrun::test::InterpretedPlane& c = cpu.planes[1];
  for (std::int32_t y = 0; y < c.height * 2; ++y)
    for (std::int32_t x = 0; x < (shape.x1 - shape.x0) * 2; ++x)
      c.target[static_cast<std::size_t>(y * c.texelsWide() + shape.margin * 2 + x)] = cpu.texel(0, shape.x0 * 2 + x, shape.y0 * 2 + y);
  c.sampled = c.target;
  const auto& plan = planner.plan(record, 2, std::span(&shape, 1), std::nullopt, false, nullptr);
  ASSERT_FALSE(plan.quads[1].empty());
  cpu.execute(plan);
  const auto& p = raster->plane(1);
  const psx::render::MappedTransfer m = raster->download({p.target, {0, 0, p.width, p.height}, {0, 0, p.width, p.height}, 2});
  ASSERT_NE(m.data(), nullptr);
  std::vector<std::uint16_t> got(c.target.size());
  std::memcpy(got.data(), m.data(), got.size() * 2);
  EXPECT_EQ(firstDifference(got, c.target, c.texelsWide()), "");
  EXPECT_EQ(firstDifference(texelsOf(*raster, raster->plane(0).target), cpu.planes[0].target, 2048), "");
}

// A record drawn while the display is interlaced leaves one row parity undrawn: the picture shown
// doubles each drawn row into its undrawn neighbour.
TEST_F(RecordRender, AFieldOfOneRowParityDoublesTheDrawnRows) {
  const auto table = kestrun::test::gp0PrimitiveTable();
  ASSERT_EQ(table.back().name, "interlaced skip");
  const Drawn d = kestrun::test::drawCase(table.back());
  const std::optional<std::int32_t> parity = d.record.undrawnRowParity();
  ASSERT_TRUE(parity.has_value());
  FrameRecord first(1), record = d.record;
  record.sequence = 2;
  showOn(*raster, first, nullptr, d.before);
  showOn(*raster, record, nullptr, d.before);
  ASSERT_EQ(raster->replays, 1u);
  const RecordPicture shown = raster->picture;
  ASSERT_NE(shown.texture, raster->plane(0).target) << "the field was not selected";
  constexpr std::int32_t kScale = 2, kWidth = 320, kHeight = 240;
  ASSERT_EQ(shown.rect.x1 - shown.rect.x0, kWidth);
  ASSERT_EQ(shown.rect.y1 - shown.rect.y0, kHeight);

  RecordInterpreter cpu(kScale);
  cpu.load(d.before);
  cpu.execute(planner.plan(record, kScale, {}, std::nullopt, false, nullptr));
  std::vector<std::uint16_t> want(static_cast<std::size_t>(kWidth * kHeight * kScale * kScale));
  for (std::int32_t y = 0; y < kHeight * kScale; ++y) {
    const std::int32_t row = y / kScale;
    std::int32_t from = row;
    if ((row & 1) == *parity) {
      const std::int32_t neighbour = *parity == 0 ? row + 1 : row - 1;
      if (neighbour >= 0 && neighbour < kHeight) from = neighbour;
    }
    for (std::int32_t x = 0; x < kWidth * kScale; ++x)
      want[static_cast<std::size_t>(y * kWidth * kScale + x)] = cpu.texel(0, x, from * kScale + y % kScale);
  }
  const psx::render::MappedTransfer m = raster->download(shown);
  ASSERT_NE(m.data(), nullptr);
  std::vector<std::uint16_t> got(want.size());
  std::memcpy(got.data(), m.data(), got.size() * 2);
  EXPECT_EQ(firstDifference(got, want, kWidth * kScale), "");
}

// A plane of the rasterizer, texel by texel at its own scale.
std::vector<std::uint16_t> planeTexels(RecordRasterizer& r, std::size_t i) {
  const auto& p = r.plane(i);
  const psx::render::MappedTransfer m = r.download({p.target, {0, 0, p.width, p.height}, {0, 0, p.width, p.height}, p.scale});
  std::vector<std::uint16_t> out(m.data() == nullptr ? 0 : static_cast<std::size_t>(p.width * p.scale) * static_cast<std::size_t>(p.height * p.scale));
  if (!out.empty()) std::memcpy(out.data(), m.data(), out.size() * 2);
  return out;
}

// A crop canvas (the view's band kept at 3/4 of its height, drawn at its own scale) is seeded by
// its crop pass and takes the record's draws as the CPU interpretation does.
TEST_F(RecordRender, ACropCanvasEqualsTheCpuInterpretation) {
  std::mt19937 random(17);
  std::vector<std::uint16_t> vram(1024 * 512);
  for (std::uint16_t& h : vram) h = static_cast<std::uint16_t>(random());
  const RecordView view{{0, 0, 320, 240}, 0, 3, 4};
  FrameRecord first(1), record = busyRecord(5);
  record.sequence = 2;
  for (const FrameRecord* r : {&first, &record}) {
    SDL_GPUCommandBuffer* cmd = device.acquire();
    raster->show(cmd, *r, nullptr, false, false, vram, 2, view, nullptr);
    ASSERT_TRUE(device.submit(cmd, "record test"));
  }
  ASSERT_EQ(raster->replays, 1u);
  ASSERT_EQ(raster->canvasCount(), 1u);
  const psx::gpu::RecordCanvas key = raster->canvas(0).key;
  ASSERT_TRUE(key.crop());
  RecordInterpreter cpu(2);
  cpu.load(vram);
  cpu.addCanvas(key);
  cpu.execute(planner.planCropSeed(2, std::span(&key, 1)));
  const auto& plan = planner.plan(record, 2, std::span(&key, 1), std::nullopt, false, nullptr);
  ASSERT_TRUE(plan.anyCrop);
  cpu.execute(plan);
  EXPECT_EQ(firstDifference(planeTexels(*raster, 1), cpu.planes[1].target, cpu.planes[1].texelsWide()), "");
  EXPECT_EQ(firstDifference(planeTexels(*raster, 0), cpu.planes[0].target, 2048), "");
}

// Two canvases are kept (the two display buffers of a game): the view of a third evicts the one
// shown least recently, and the canvases left take the next record's draws as the CPU does.
TEST_F(RecordRender, AThirdCanvasEvictsTheLeastRecentlyShown) {
  std::mt19937 random(19);
  std::vector<std::uint16_t> vram(1024 * 512);
  for (std::uint16_t& h : vram) h = static_cast<std::uint16_t>(random());
  const RecordView a{{0, 0, 320, 240}, 40, 0, 0};
  const RecordView b{{0, 256, 320, 496}, 40, 0, 0};
  const RecordView c{{320, 0, 640, 240}, 40, 0, 0};
  FrameRecord last = busyRecord(6);
  last.sequence = 5;
  const struct {
    FrameRecord record;
    const RecordView* view;
  } shows[] = {{FrameRecord(1), &a}, {FrameRecord(2), &b}, {FrameRecord(3), &a}, {FrameRecord(4), &c}, {last, &c}};
  for (const auto& s : shows) {
    SDL_GPUCommandBuffer* cmd = device.acquire();
    raster->show(cmd, s.record, nullptr, false, false, vram, 2, *s.view, nullptr);
    ASSERT_TRUE(device.submit(cmd, "record test"));
  }
  ASSERT_EQ(raster->canvasCount(), 2u);
  EXPECT_EQ(raster->canvas(0).key.rect(), a.rect) << "shown after b";
  EXPECT_EQ(raster->canvas(1).key.rect(), c.rect);

  // Each canvas is seeded from the VRAM image over its rectangle, its margins 0.
  RecordInterpreter cpu(2);
  cpu.load(vram);
  std::vector<psx::gpu::RecordCanvas> keys;
  for (std::size_t i = 0; i < 2; ++i) {
    const psx::gpu::RecordCanvas& key = raster->canvas(i).key;
    keys.push_back(key);
    cpu.addCanvas(key);
    kestrun::test::InterpretedPlane& plane = cpu.planes[i + 1];
    for (std::int32_t y = 0; y < plane.height * 2; ++y)
      for (std::int32_t x = 0; x < (key.x1 - key.x0) * 2; ++x)
        plane.target[static_cast<std::size_t>(y * plane.texelsWide() + key.margin * 2 + x)] =
            cpu.texel(0, key.x0 * 2 + x, key.y0 * 2 + y);
    plane.sampled = plane.target;
  }
  cpu.execute(planner.plan(last, 2, keys, std::nullopt, false, nullptr));
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(firstDifference(planeTexels(*raster, i), cpu.planes[i].target, cpu.planes[i].texelsWide()), "")
        << "plane " << i;
}

// A line's pixels go up joined into runs: a long straight line uploads no more than a short one.
TEST_F(RecordRender, AStraightLineUploadsItsJoinedRuns) {
  const std::vector<std::uint16_t> vram(1024 * 512, 0);
  raster->ensureImage(1);
  const auto uploaded = [&](int dx, int dy) {
    FrameRecord r(1);
    DrawPrimitive p;
    p.kind = DrawPrimitive::kLine;
    p.vertexCount = 2;
    p.state.areaRight = 1023;
    p.state.areaBottom = 511;
    p.vertices[0].x = p.vertices[0].y = 10;
    p.vertices[0].r = 200;
    p.vertices[1] = p.vertices[0];
    p.vertices[1].x += dx;
    p.vertices[1].y += dy;
    r.entries.push_back(p);
    const auto& plan = planner.plan(r, 1, {}, std::nullopt, false, nullptr);
    EXPECT_EQ(plan.quadCount(), static_cast<std::size_t>(std::max(dx, dy) + 1));
    raster->work = {};
    SDL_GPUCommandBuffer* cmd = device.acquire();
    EXPECT_TRUE(raster->execute(cmd, plan, false));
    EXPECT_TRUE(device.submit(cmd, "record test"));
    return raster->work.uploadBytes;
  };
  for (const auto& [dx, dy] : {std::pair{300, 0}, {0, 300}}) {
    EXPECT_EQ(uploaded(dx, dy), uploaded(dx / 100, dy / 100)) << dx << "," << dy;
  }
}

// An in-between composed on the alternate targets leaves nothing behind: the next record drawn on
// top (blending over what the in-between drew) comes out as it does with no in-between at all, and
// so does the in-between composed after it.
TEST_F(RecordRender, AnInBetweenLeavesTheNextRecordUnchanged) {
  std::mt19937 random(5);
  std::vector<std::uint16_t> vram(1024 * 512);
  for (std::uint16_t& h : vram) h = static_cast<std::uint16_t>(random());
  FrameRecord first(1), next = busyRecord(1), between = busyRecord(2), later = busyRecord(3);
  next.sequence = between.sequence = 2;
  later.sequence = 3;
  RecordRasterizer plain(device);
  showOn(plain, first, nullptr, vram);
  showOn(plain, next, nullptr, vram);
  showOn(*raster, first, nullptr, vram);
  EXPECT_TRUE(showOn(*raster, first, &between, vram));
  showOn(*raster, next, nullptr, vram);
  EXPECT_EQ(raster->replays, 1u);
  EXPECT_EQ(firstDifference(texelsOf(*raster, raster->plane(0).target), texelsOf(plain, plain.plane(0).target), 2048), "");
  EXPECT_TRUE(showOn(plain, next, &later, vram));
  EXPECT_TRUE(showOn(*raster, next, &later, vram));
  EXPECT_EQ(firstDifference(texelsOf(*raster, raster->plane(0).alternate), texelsOf(plain, plain.plane(0).alternate), 2048), "");
}

// The snapshot is brought up only on its stale tiles: after a record of dots scattered over many
// tiles and another record drawn over them, an in-between composed from the snapshot starts from
// what the dots left, as one composed straight after the dots does.
TEST_F(RecordRender, AnInBetweenFromTheSnapshotStartsFromScatteredStaleTiles) {
  std::mt19937 random(9);
  std::vector<std::uint16_t> vram(1024 * 512);
  for (std::uint16_t& h : vram) h = static_cast<std::uint16_t>(random());
  FrameRecord first(1), dots(2), next = busyRecord(1), between = busyRecord(2);
  addDots(dots, 40, random);
  next.sequence = between.sequence = 3;
  showOn(*raster, first, nullptr, vram);
  showOn(*raster, dots, nullptr, vram);
  showOn(*raster, next, nullptr, vram);
  EXPECT_EQ(raster->replays, 2u);
  EXPECT_TRUE(showOn(*raster, next, &between, vram));
  RecordRasterizer plain(device);
  showOn(plain, first, nullptr, vram);
  showOn(plain, dots, nullptr, vram);
  EXPECT_TRUE(showOn(plain, dots, &between, vram));
  EXPECT_EQ(firstDifference(texelsOf(*raster, raster->plane(0).alternate), texelsOf(plain, plain.plane(0).alternate), 2048), "");
}

FrameRecord fillRecord(std::uint64_t sequence, std::int32_t x, std::uint16_t colour) {
  FrameRecord r(sequence);
  r.entries.push_back(psx::present::VramFill{x, 0, 16, 16, colour, -1});
  return r;
}

TEST_F(RecordRender, SequencingDrawsOnlyWhatFollowsAndComposesInBetweensAside) {
  std::vector<std::uint16_t> vram(1024 * 512, 0x1234);
  const RecordView view{{0, 0, 320, 240}, 0, 0, 0};
  const auto show = [&](const FrameRecord& r, const FrameRecord* inBetween = nullptr) {
    SDL_GPUCommandBuffer* cmd = device.acquire();
    const bool composed = raster->show(cmd, r, inBetween, false, false, vram, 1, view, nullptr);
    EXPECT_TRUE(device.submit(cmd, "record test"));
    return composed;
  };
  show(fillRecord(5, 0, 1));
  EXPECT_EQ(raster->resyncs, 1u);
  EXPECT_TRUE(raster->inStep());
  show(fillRecord(5, 0, 1));
  EXPECT_EQ(raster->work.draws, 0u);
  show(fillRecord(6, 32, 0x7C00));
  EXPECT_EQ(raster->replays, 1u);
  EXPECT_GT(raster->work.draws, 0u);
  EXPECT_EQ(downloadVram()[32], 0x7C00);
  show(fillRecord(8, 64, 2));  // a gap: rebuilt from the software VRAM
  EXPECT_EQ(raster->resyncs, 2u);
  EXPECT_EQ(downloadVram()[32], 0x1234);

  const std::vector<std::uint16_t> before = downloadVram();
  const FrameRecord between = fillRecord(9, 96, 0x03E0);
  EXPECT_TRUE(show(fillRecord(8, 64, 2), &between));
  EXPECT_EQ(raster->picture.texture, raster->plane(0).alternate);
  EXPECT_EQ(downloadVram(), before);
  const auto& p = raster->plane(0);
  const psx::render::MappedTransfer composed =
      raster->download({p.alternate, {96, 0, 97, 1}, {96, 0, 97, 1}, 1});
  ASSERT_NE(composed.data(), nullptr);
  std::uint16_t word = 0;
  std::memcpy(&word, composed.data(), 2);
  EXPECT_EQ(word, 0x03E0);
  FrameRecord late = fillRecord(3, 0, 0);
  EXPECT_FALSE(show(fillRecord(8, 64, 2), &late));  // neither next nor applied: the real record is shown

  FrameRecord broken(20);
  broken.markIncomplete();
  raster->restore({}, {broken});
  show(fillRecord(21, 0, 1));  // the restored list cannot be replayed: two rebuilds, no replay
  EXPECT_EQ(raster->resyncs, 4u);
  EXPECT_EQ(raster->replays, 1u);
}

// A record whose pictures before it were dropped is drawn over the VRAM it began on, taken only
// where the dropped records wrote: what the image drew before them stays (here the VRAM it began on
// says otherwise everywhere, to show which one a texel came from). Without a known line of records
// since the image's state, all of it is taken.
TEST_F(RecordRender, ARecordAfterDroppedOnesTakesOnlyWhatTheyWroteFromTheVramItBeganOn) {
  const RecordView view{{0, 0, 320, 240}, 0, 0, 0};
  const std::vector<std::uint16_t> begun(1024 * 512, 0x1234);
  const auto show = [&](const FrameRecord& r) {
    SDL_GPUCommandBuffer* cmd = device.acquire();
    raster->show(cmd, r, nullptr, false, false, begun, 2, view, nullptr, begun);
    EXPECT_TRUE(device.submit(cmd, "record test"));
    raster->noteSealed(r);
  };
  const auto texel = [&](std::int32_t x) {
    return downloadVram()[static_cast<std::size_t>(2 * x)];
  };
  SDL_GPUCommandBuffer* cmd = device.acquire();
  raster->prime(cmd, 2, 5);  // an empty VRAM before record 5
  ASSERT_TRUE(device.submit(cmd, "record test"));
  show(fillRecord(5, 0, 0x7C00));
  EXPECT_EQ(raster->replays, 1u) << "drawn on top of the primed image";
  raster->noteSealed(fillRecord(6, 32, 0x03E0));  // its picture dropped
  show(fillRecord(7, 96, 0x001F));
  EXPECT_EQ(texel(0), 0x7C00) << "drawn before the drops, written by none of them";
  EXPECT_EQ(texel(32), 0x1234) << "written by the dropped record";
  EXPECT_EQ(texel(96), 0x001F);
  EXPECT_EQ(texel(200), 0) << "written by nothing since the image was primed";

  raster->noteSealed(fillRecord(9, 128, 0x03E0));  // a gap: what record 8 wrote is not known
  show(fillRecord(10, 96, 0x001F));
  EXPECT_EQ(texel(0), 0x1234);
  EXPECT_EQ(texel(200), 0x1234);
}

// A start as a shown window's makes its programs before the game's first field: each foreseen, then
// drawn once, one a picture, until the rasterizer is ready.
void prepareAsAStart(RenderDevice& device, RecordRasterizer& r) {
  SDL_GPUCommandBuffer* cmd = device.acquire();
  r.prime(cmd, 2, 1, false);
  ASSERT_TRUE(device.submit(cmd, "record test"));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  for (r.pictureShown(); !r.ready() && std::chrono::steady_clock::now() < until; r.pictureShown()) {
    cmd = device.acquire();
    r.warmUp(cmd);
    ASSERT_TRUE(device.submit(cmd, "record test"));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(r.ready());
  EXPECT_EQ(r.foreseeing().done, r.foreseeing().wanted);
  r.makeUnpaced(false);  // the start is over
}

// Where the driver keeps its compiles, a start makes only what its first pictures draw with (the
// transfers' programs and the general one), each drawn once on this device (whose pictures nobody
// sees until the start is over), none on a device of its own. Once the game runs, the program of
// every kind of op that draws whole rows is made behind the pictures, one a picture, each first
// compiled on a warming device made then; so are the depth states' programs; and the warming device
// goes once the builder has had nothing to make for a while.
TEST_F(RecordRender, AStartPreparesWhatItsFirstPicturesDrawAndTheWholeRowProgramsAreWarmedElsewhereAfter) {
  RecordRasterizer::programUse = RecordRasterizer::ProgramUse::whenMade;
  const kestrun::test::TempDir cache;
  const kestrun::test::ScopedEnv off("MESA_SHADER_CACHE_DISABLE", std::nullopt);
  const kestrun::test::ScopedEnv folder("MESA_SHADER_CACHE_DIR", cache.path().string());
  const double idle = RecordRasterizer::warmerIdleMs;
  RecordRasterizer::warmerIdleMs = 0;
  RecordRasterizer r(device, {}, true);
  r.foreseeStart();
  EXPECT_EQ(r.foreseeing().wanted, 4u) << "uploads, fills, copies and the general program";
  prepareAsAStart(device, r);
  EXPECT_FALSE(r.warmsElsewhere()) << "the start made a warming device";
  const std::size_t made = r.programsMade();
  // The game runs: the 26 programs of lines, polygons and sprites, then the depth states'.
  r.foreseeAfterStart();
  r.askForDepth();
  bool warmedElsewhere = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  while ((r.programsMade() < made + 26 || !r.depthReady()) && std::chrono::steady_clock::now() < until) {
    warmedElsewhere = warmedElsewhere || r.warmsElsewhere();
    r.pictureShown();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_GE(r.programsMade(), made + 26) << "the whole-row programs were not made after the start";
  ASSERT_TRUE(r.depthReady());
  EXPECT_TRUE(warmedElsewhere) << "the programs asked for after the start were not warmed elsewhere";
  for (int picture = 0; picture < 2000 && r.warmsElsewhere(); ++picture) {
    r.pictureShown();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  RecordRasterizer::warmerIdleMs = idle;
  EXPECT_FALSE(r.warmsElsewhere()) << "the warming device was kept";
}

// Where the driver keeps nothing it compiled, a program of an op's own would be compiled at its
// first draw in the pictures' queue: a start prepares the general program and the transfers', and
// the ops of the game's frames are drawn with the general program, asking for nothing more.
TEST_F(RecordRender, WithoutTheDriversCacheTheGeneralProgramDrawsTheOpsOfTheGamesFrames) {
  RecordRasterizer::programUse = RecordRasterizer::ProgramUse::whenMade;
  const kestrun::test::ScopedEnv off("MESA_SHADER_CACHE_DISABLE", "true");
  RecordRasterizer r(device, {}, true);
  r.foreseeStart();
  EXPECT_EQ(r.foreseeing().wanted, 4u) << "uploads, fills, copies and the general program";
  prepareAsAStart(device, r);
  const std::size_t made = r.programsMade();
  r.ensureImage(2);
  for (std::uint32_t frame = 1; frame <= 3; ++frame) {
    SDL_GPUCommandBuffer* cmd = device.acquire();
    EXPECT_TRUE(r.execute(cmd, planner.plan(busyRecord(frame), 2, {}, std::nullopt, false, nullptr),
                          false));
    EXPECT_TRUE(device.submit(cmd, "record test"));
    r.pictureShown();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(r.programsMade(), made) << "a program of an op's own was made";
  EXPECT_FALSE(r.warmsElsewhere());
}

TEST_F(RecordRender, BothDepthFormatsDrawADepthTestedFrame) {
  psx::present::DepthTest depth;
  depth.entries.push_back({0x400, 0, 0.5f});
  FrameRecord record(1);
  for (int i = 0; i < 2; ++i) {
    psx::present::DrawPrimitive p;
    p.vertexCount = 3;
    p.state.areaRight = 1023;
    p.state.areaBottom = 511;
    p.placingSite = 0x400;
    const int xs[3] = {0, 40, 0}, ys[3] = {0, 0, 40};
    for (int v = 0; v < 3; ++v) {
      p.vertices[v].x = xs[v] + i * 5;
      p.vertices[v].y = ys[v];
      p.vertices[v].r = static_cast<std::uint8_t>(100 + i * 100);
      p.vertices[v].depth = i == 0 ? 10.0f : 100.0f;
    }
    record.entries.push_back(p);
  }
  const std::vector<std::uint16_t> vram(1024 * 512, 0);
  for (bool refuse : {false, true}) {
    RecordRasterizer::refuseD24 = refuse;
    RecordRasterizer r(device);
    RecordRasterizer::refuseD24 = false;
    if (refuse) {
      EXPECT_EQ(r.depthFormat(), SDL_GPU_TEXTUREFORMAT_D32_FLOAT_S8_UINT);
    }
    r.ensureImage(2);
    SDL_GPUCommandBuffer* cmd = device.acquire();
    r.execute(cmd, planner.planVramUpload(vram, 2, {}), false);
    r.execute(cmd, planner.plan(record, 2, {}, std::nullopt, false, &depth), false);
    ASSERT_TRUE(device.submit(cmd, "record depth test"));
    EXPECT_NE(r.plane(0).depth, nullptr);
    // The nearer first triangle stays in front where the farther second one overlaps it.
    const psx::render::MappedTransfer m = r.download({r.plane(0).target, {10, 2, 11, 3}, {10, 2, 11, 3}, 2});
    ASSERT_NE(m.data(), nullptr);
    std::uint16_t word = 0;
    std::memcpy(&word, m.data(), 2);
    EXPECT_EQ(word & 0x1F, 100u >> 3) << (refuse ? "D32S8" : "D24S8");
  }
}

}  // namespace
