// The outline text's atlas step on a frame that draws a full font page whose cells have all
// landed already (nothing changes), and the drawn logo cut out of a 2,000-primitive record.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/game/game_runtime.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"
#include "runtime/psx/input/glyph_set.h"
#include "runtime/psx/present/drawn_logo.h"
#include "runtime/psx/present/outline_text.h"
#include "runtime/psx/msdf/field_generator.h"

namespace {

using namespace psx::present;

// Answers at once with a flat field: the step, not the generator, is measured here.
struct FlatFields final : psx::render::msdf::FieldGenerator {
  std::vector<std::uint32_t> glyphField(const psx::render::msdf::GlyphFieldJob& job) override {
    return std::vector<std::uint32_t>(std::size_t(16) * job.width * job.height, 0x80808080u);
  }
};

// A 4-bit font page of 16 x 16 cells of 16 x 16 texels, every cell with a little ink.
void BM_AtlasStepUnchanged(benchmark::State& state) {
  constexpr int kPageX = 640;
  std::vector<std::uint16_t> vram(1024 * 512, 0);
  std::vector<GlyphCell> cells;
  for (std::uint16_t row = 0; row < 16; ++row)
    for (std::uint16_t col = 0; col < 16; ++col) {
      cells.push_back({std::uint16_t(col * 16), std::uint16_t(row * 16), 16, 16, std::uint32_t('!' + (row * 16 + col) % 94),
                       0, 0, false});
      for (int v = 3; v < 13; ++v) vram[std::size_t(row * 16 + v) * 1024 + kPageX + col * 4 + 1] = 0x5555;
    }
  const std::uint32_t shadows[] = {3};
  OutlineFont font;
  font.pageX = kPageX;
  font.cells = cells;
  font.fontFile = "Regular.ttf";
  font.shadowValues = shadows;
  font.shadowOffsetX = 1;
  font.shadowOffsetY = 1;
  psx::input::GlyphSet glyphs;
  OutlineText text{std::make_unique<FlatFields>()};
  DrawnCells drawn;
  drawn[0].assign(cells.size(), true);
  // Let every field land, then keep stepping until the atlas stops changing.
  std::uint64_t last = ~std::uint64_t{0};
  for (int quiet = 0; quiet < 20;) {
    text.drew({&font, 1}, drawn, vram, glyphs);
    const std::uint64_t now = text.atlas() ? text.atlas()->generation : 0;
    quiet = now == last ? quiet + 1 : 0;
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (auto _ : state) text.drew({&font, 1}, drawn, vram, glyphs);
  if (text.atlas() == nullptr || text.atlas()->generation != last) state.SkipWithError("the atlas changed");
  state.SetItemsProcessed(std::int64_t(state.iterations()));
}
BENCHMARK(BM_AtlasStepUnchanged)->Unit(benchmark::kMicrosecond);

class NullRuntime final : public psx::game::GameRuntime {};

// 2,000 textured sprites and triangles, every fourth sprite sampling the logo page.
void BM_DrawnLogo2000(benchmark::State& state) {
  NullRuntime runtime;
  auto core = std::make_unique<Core>(runtime);
  psx::gpu::GpuDevice& device = *core->gpuDevice;
  auto send = [&](std::initializer_list<std::uint32_t> words) {
    for (std::uint32_t w : words) device.gp0(w, {});
  };
  constexpr std::uint32_t kPageX = 640;
  std::vector<std::uint16_t> page(64 * 64);
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = std::uint16_t(0x8000 | (i * 37));
  device.loadImage({int(kPageX), 0, 64, 64}, page, 0);
  FrameRecord scratch;
  device.sealRecord(scratch);
  send({0xE3000000, 0xE4000000 | 511u << 10 | 1023u, 0xE5000000});
  for (std::uint32_t i = 0; i < 2000; ++i) {
    const std::uint32_t x = (i * 7) % 600, y = (i * 13) % 440;
    if (i % 2 == 0) {
      const bool logo = i % 4 == 0;
      send({0xE1000000 | 1u << 10 | 2u << 7 | (logo ? kPageX / 64 : 0u)});
      send({0x65808080, y << 16 | x, 0, 32u << 16 | 32});
    } else {
      send({0x20000000 | (i * 2654435761u & 0xFFFFFF), y << 16 | x, y << 16 | (x + 30), (y + 30) << 16 | x});
    }
  }
  FrameRecord record;
  device.sealRecord(record);
  const LogoTexture logos[] = {{int(kPageX), 0, 0, 0, false}};
  for (auto _ : state) benchmark::DoNotOptimize(drawnLogo(*core, record, device.vram(), logos));
  state.SetItemsProcessed(std::int64_t(state.iterations()));
}
BENCHMARK(BM_DrawnLogo2000)->Unit(benchmark::kMillisecond);

}  // namespace
