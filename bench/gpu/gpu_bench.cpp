// Software GPU core throughput: fills, copies and uploads in bytes per second, lines in pixels
// per second. The console's draw budget grows 2 units per CPU cycle (about 67.7 M units/s);
// the target is ten times its rate for every operation. console_x gives that multiple for the
// drawing operations; uploads and downloads take no draw time and are measured in bytes alone.

#include <benchmark/benchmark.h>

#include "bench/gpu/gpu_bench_support.h"
#include "cores/psx/gpu/gpu.h"

namespace {

using gpu_bench::gp0;
using gpu_bench::powerOn;

void BM_Fill(benchmark::State& state) {
  powerOn();
  gpu_bench::startCounting();
  for (auto _ : state) {
    gp0(0x02123456);
    gp0(0x00000000);
    gp0(0x01000100);  // 256 x 256
  }
  state.SetBytesProcessed(state.iterations() * 256 * 256 * 2);
  gpu_bench::reportConsoleMultiple(state);
}
BENCHMARK(BM_Fill);

void BM_Copy(benchmark::State& state) {
  powerOn();
  gpu_bench::startCounting();
  for (auto _ : state) {
    gp0(0x80000000);
    gp0(0x00000000);
    gp0(0x00000200);
    gp0(0x01000100);  // 256 x 256
  }
  state.SetBytesProcessed(state.iterations() * 256 * 256 * 2);
  gpu_bench::reportConsoleMultiple(state);
}
BENCHMARK(BM_Copy);

void BM_Upload(benchmark::State& state) {
  powerOn();
  for (auto _ : state) {
    gpu_bench::gp0Uncounted(0xA0000000);
    gpu_bench::gp0Uncounted(0x00000000);
    gpu_bench::gp0Uncounted(0x00400040);  // 64 x 64
    for (int i = 0; i < 64 * 64 / 2; ++i) gpu_bench::gp0Uncounted(0x7FFF0421);
  }
  state.SetBytesProcessed(state.iterations() * 64 * 64 * 2);
}
BENCHMARK(BM_Upload);

void BM_Download(benchmark::State& state) {
  powerOn();
  for (auto _ : state) {
    gpu_bench::gp0Uncounted(0xC0000000);
    gpu_bench::gp0Uncounted(0x00000000);
    gpu_bench::gp0Uncounted(0x00400040);
    for (int i = 0; i < 64 * 64 / 2; ++i) benchmark::DoNotOptimize(GPU_Read(nullptr, 0x1F801810));
  }
  state.SetBytesProcessed(state.iterations() * 64 * 64 * 2);
}
BENCHMARK(BM_Download);

void BM_Line(benchmark::State& state) {
  const uint32_t opcode = static_cast<uint32_t>(state.range(0));
  powerOn();
  gp0(0xE1000200 | (1u << 5));  // dithered, abr 1
  gpu_bench::startCounting();
  for (auto _ : state) {
    gp0(opcode << 24 | 0x00FF8040);
    gp0(0x00000000);
    if (opcode & 0x10) gp0(0x000040FF);
    gp0(0x01FF03FF);  // 1024 pixels
  }
  state.SetItemsProcessed(state.iterations() * 1024);
  gpu_bench::reportConsoleMultiple(state);
}
BENCHMARK(BM_Line)->Arg(0x40)->Arg(0x42)->Arg(0x50)->Arg(0x52);

}  // namespace
