// Rasterizer throughput through GPU_Write: pixels per second for one large primitive per
// family, primitives per second for small triangles and 16x16 sprites. The console peaks near
// 34 M textured and 68 M untextured pixels per second; the target is ten times that. console_x
// compares with the console's rate for the very same primitive, setup charges included.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "bench/gpu/gpu_bench_support.h"
#include "cores/psx/gpu/gpu.h"

namespace {

using gpu_bench::gp0;
using gpu_bench::powerOn;

// Powered on, full drawing area, VRAM noise (mostly non-zero texels), a CLUT at (0, 480).
void powerOnWithTextures() {
  powerOn();
  std::mt19937 rng(1);
  uint16_t* vram = GPU_get_vram();
  for (uint32_t i = 0; i < 1024 * 512; ++i) vram[i] = static_cast<uint16_t>(rng() | 0x0421);
}

constexpr uint32_t kClut = 480u << 6;
constexpr uint32_t kTexPage = 8;  // x 512

uint32_t pos(int x, int y) { return (static_cast<uint32_t>(y) << 16) | static_cast<uint32_t>(x); }
uint32_t uv(int u, int v, uint32_t high) { return (high << 16) | (static_cast<uint32_t>(v) << 8) | static_cast<uint32_t>(u); }

// One 255 x 255 quad (two triangles). Args: opcode, texture mode, dithering, abr.
void BM_Quad(benchmark::State& state) {
  const uint32_t op = static_cast<uint32_t>(state.range(0));
  const uint32_t tpage = kTexPage | static_cast<uint32_t>(state.range(1)) << 7 | static_cast<uint32_t>(state.range(3)) << 5;
  powerOnWithTextures();
  gp0(0xE1000000 | tpage | (state.range(2) ? 0x200u : 0u));
  const bool textured = op & 4, gouraud = op & 0x10;
  const int corner[4][2] = {{0, 0}, {255, 0}, {0, 255}, {255, 255}};
  const uint32_t colours[4] = {0x00FF8040, 0x0040FF80, 0x008040FF, 0x00808080};
  gpu_bench::startCounting();
  for (auto _ : state) {
    for (int n = 0; n < 4; ++n) {
      if (n == 0 || gouraud) gp0((n == 0 ? op << 24 : 0) | colours[n]);
      gp0(pos(corner[n][0], corner[n][1]));
      if (textured) gp0(uv(corner[n][0], corner[n][1], n == 0 ? kClut : n == 1 ? tpage : 0));
    }
  }
  state.SetItemsProcessed(state.iterations() * 255 * 255);
  gpu_bench::reportConsoleMultiple(state);
}
BENCHMARK(BM_Quad)
    ->ArgNames({"op", "tm", "dtd", "abr"})
    ->Args({0x28, 0, 0, 0})   // flat
    ->Args({0x2A, 0, 0, 0})   // flat, blended
    ->Args({0x38, 0, 0, 0})   // gouraud
    ->Args({0x38, 0, 1, 0})   // gouraud, dithered
    ->Args({0x3A, 0, 1, 1})   // gouraud, dithered, blended
    ->Args({0x2C, 0, 0, 0})   // textured 4-bit, modulated
    ->Args({0x2C, 1, 0, 0})   // 8-bit
    ->Args({0x2C, 2, 0, 0})   // 15-bit
    ->Args({0x2D, 0, 0, 0})   // raw 4-bit
    ->Args({0x2D, 2, 0, 0})   // raw 15-bit
    ->Args({0x2F, 2, 0, 0})   // raw 15-bit, blended
    ->Args({0x2E, 1, 1, 1})   // modulated 8-bit, dithered, blended
    ->Args({0x3C, 0, 1, 0})   // gouraud textured 4-bit, dithered
    ->Args({0x3E, 2, 1, 2});  // gouraud textured 15-bit, dithered, blended

// One 256 x 256 rectangle. Args: opcode, texture mode, abr.
void BM_Rectangle(benchmark::State& state) {
  const uint32_t op = static_cast<uint32_t>(state.range(0));
  const uint32_t tpage = kTexPage | static_cast<uint32_t>(state.range(1)) << 7 | static_cast<uint32_t>(state.range(2)) << 5;
  powerOnWithTextures();
  gp0(0xE1000000 | tpage);
  gpu_bench::startCounting();
  for (auto _ : state) {
    gp0(op << 24 | 0x00FF8040);
    gp0(pos(0, 0));
    if (op & 4) gp0(uv(0, 0, kClut));
    gp0(0x01000100);
  }
  state.SetItemsProcessed(state.iterations() * 256 * 256);
  gpu_bench::reportConsoleMultiple(state);
}
BENCHMARK(BM_Rectangle)
    ->ArgNames({"op", "tm", "abr"})
    ->Args({0x60, 0, 0})
    ->Args({0x62, 0, 0})
    ->Args({0x64, 0, 0})
    ->Args({0x64, 1, 0})
    ->Args({0x64, 2, 0})
    ->Args({0x65, 0, 0})
    ->Args({0x65, 2, 0})
    ->Args({0x67, 2, 1});

// Small flat and textured triangles of about 8 pixels, in primitives per second.
void BM_SmallTriangle(benchmark::State& state) {
  const uint32_t op = static_cast<uint32_t>(state.range(0));
  powerOnWithTextures();
  const uint32_t tpage = kTexPage | 2u << 7;
  int x = 0;
  gpu_bench::startCounting();
  for (auto _ : state) {
    x = (x + 8) & 511;
    gp0(op << 24 | 0x00808080);
    gp0(pos(x, 100));
    if (op & 4) gp0(uv(0, 0, kClut));
    gp0(pos(x + 4, 100));
    if (op & 4) gp0(uv(4, 0, tpage));
    gp0(pos(x, 104));
    if (op & 4) gp0(uv(0, 4, 0));
  }
  state.SetItemsProcessed(state.iterations());
  gpu_bench::reportConsoleMultiple(state);
}
BENCHMARK(BM_SmallTriangle)->Arg(0x20)->Arg(0x24)->Arg(0x25);

// 16 x 16 sprites (opcode 0x7C textured modulated, 0x7D raw, 0x78 untextured).
void BM_Sprite16(benchmark::State& state) {
  const uint32_t op = static_cast<uint32_t>(state.range(0));
  powerOnWithTextures();
  gp0(0xE1000000 | kTexPage);
  int x = 0;
  gpu_bench::startCounting();
  for (auto _ : state) {
    x = (x + 16) & 511;
    gp0(op << 24 | 0x00FF8040);
    gp0(pos(x, 200));
    if (op & 4) gp0(uv(0, 0, kClut));
  }
  state.SetItemsProcessed(state.iterations());
  gpu_bench::reportConsoleMultiple(state);
}
BENCHMARK(BM_Sprite16)->Arg(0x78)->Arg(0x7C)->Arg(0x7D);

}  // namespace
