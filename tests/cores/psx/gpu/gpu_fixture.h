#pragma once
// A core powered on with VRAM full of a sentinel, draw time granted, and helpers that write
// GP0/GP1 words through the port the way the device does.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "cores/psx/gpu/gpu.h"

namespace gpu_test {

inline constexpr uint16_t kSentinel = 0x1234;
inline constexpr uint32_t kGP0 = 0x1F801810;
inline constexpr uint32_t kGP1 = 0x1F801814;

// What the hooks saw (the test program replaces the core's empty hooks).
struct HookLog {
  int ml_exits = 0;
  bool irq[2] = {false, false};
};
HookLog& hooks();

class GpuCore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!GPU_get_vram()) { ASSERT_TRUE(GPU_Init(false, 0, 239, 0)); }
    GPU_Power();
    GPU_StartFrame(nullptr);
    fillVram(kSentinel);
    hooks() = HookLog{};
    kestrun_gpu_grant_drawtime();
    for (int i = 0; i < 16; ++i) census0_[i] = kestrun_gpu_census[i];
  }

  static void fillVram(uint16_t v) {
    uint16_t* p = GPU_get_vram();
    for (uint32_t i = 0; i < kVramWidth * kVramHeight; ++i) p[i] = v;
  }
  static uint16_t& px(uint32_t x, uint32_t y) { return GPU_get_vram()[(y & 511) * 1024 + (x & 1023)]; }

  // GP0 words with draw time granted before each, as the device writes them.
  static void gp0(std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) {
      kestrun_gpu_grant_drawtime();
      GPU_Write(nullptr, kGP0, w);
    }
  }
  // GP0 words without granting draw time, to see the charges.
  static void gp0Raw(std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) GPU_Write(nullptr, kGP0, w);
  }
  static void gp1(uint32_t w) { GPU_Write(nullptr, kGP1, w); }
  static uint32_t stat() { return GPU_Read(nullptr, kGP1); }
  static uint32_t read() { return GPU_Read(nullptr, kGP0); }

  uint64_t census(int i) const { return kestrun_gpu_census[i] - census0_[i]; }

  // Pixels of VRAM that differ from the sentinel, as (x, y) pairs, in row order.
  static std::vector<std::pair<int, int>> touched() {
    std::vector<std::pair<int, int>> out;
    for (int y = 0; y < 512; ++y)
      for (int x = 0; x < 1024; ++x)
        if (px(x, y) != kSentinel) out.emplace_back(x, y);
    return out;
  }

 private:
  uint64_t census0_[16] = {};
};

}  // namespace gpu_test
