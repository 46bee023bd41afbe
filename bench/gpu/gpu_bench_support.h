#pragma once
// What every software-GPU benchmark shares: GP0 writes with a fresh draw-time grant, and the
// rate against the console's own. The console's draw budget grows 2 units per CPU cycle
// (33.8688 MHz), so a primitive that the core charges U units takes the console U / 67.7376 M
// seconds at best. The counter console_x adds up the units the core charged and reports them
// per second over that rate: how many times faster than the console this case runs, setup
// charges and texture-cache refills included.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "cores/psx/gpu/gpu.h"

namespace gpu_bench {

inline constexpr double kConsoleUnitsPerSecond = 2.0 * 33'868'800.0;
inline constexpr int32_t kGrant = 0x20000000;

inline uint64_t charged_units = 0;

// Units taken since the last grant; each GP0 word starts with a fresh grant, as on the device.
inline void collectCharges() {
  charged_units += static_cast<uint64_t>(int64_t{kGrant} - GPU.DrawTimeAvail);
  kestrun_gpu_grant_drawtime();
}

inline void gp0(uint32_t w) {
  collectCharges();
  GPU_Write(nullptr, 0x1F801810, w);
}

// A word as the device writes it, for cases that measure bytes and count no charges.
inline void gp0Uncounted(uint32_t w) {
  kestrun_gpu_grant_drawtime();
  GPU_Write(nullptr, 0x1F801810, w);
}

// Powered on with the drawing area over all of VRAM.
inline void powerOn() {
  if (!GPU_get_vram()) GPU_Init(false, 0, 239, 0);
  GPU_Power();
  gp0(0xE4000000 | (511u << 10) | 1023);
}

// Call right before the timed loop: set-up writes are not counted.
inline void startCounting() {
  collectCharges();
  charged_units = 0;
}

// Call after the timed loop.
inline void reportConsoleMultiple(benchmark::State& state) {
  collectCharges();
  state.counters["console_x"] =
      benchmark::Counter(static_cast<double>(charged_units) / kConsoleUnitsPerSecond, benchmark::Counter::kIsRate);
}

}  // namespace gpu_bench
