// The GPU device over the software core: devices sharing the one core state, the clock slices,
// the status and data ports, images in and out, and the device's saved state.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/game/game_runtime.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"

namespace {

using psx::gpu::GpuDevice;

class NullRuntime final : public psx::game::GameRuntime {};

std::uint16_t at(GpuDevice& device, int x, int y) { return device.vram()[static_cast<std::size_t>(y) * 1024 + x]; }

// A fill of w x h at x,y in a 24-bit colour.
void fill(GpuDevice& device, std::uint32_t rgb, int x, int y, int w, int h) {
  device.gp0(0x02000000 | rgb, {});
  device.gp0(static_cast<std::uint32_t>(y) << 16 | static_cast<std::uint32_t>(x), {});
  device.gp0(static_cast<std::uint32_t>(h) << 16 | static_cast<std::uint32_t>(w), {});
}

class GpuDeviceTest : public ::testing::Test {
 protected:
  NullRuntime runtime;
  std::unique_ptr<Core> core = std::make_unique<Core>(runtime);
  GpuDevice& device = *core->gpuDevice;
};

TEST_F(GpuDeviceTest, DevicesUsedInTurnKeepTheirOwnVramAndRegisters) {
  fill(device, 0x0000FF, 0, 0, 16, 16);
  device.gp1(0x08000001, 0);  // 320 wide
  {
    GpuDevice unused(*core);  // never used: resets nothing and leaves the bound state alone
  }
  EXPECT_EQ(at(device, 0, 0), 0x001F);
  GpuDevice other(*core);
  EXPECT_EQ(at(other, 0, 0), 0) << "a new device starts from a power-on reset";
  fill(other, 0xFF0000, 32, 32, 16, 16);
  EXPECT_EQ(other.displayArea().width, 256);
  EXPECT_EQ(at(device, 0, 0), 0x001F);
  EXPECT_EQ(at(device, 32, 32), 0);
  EXPECT_EQ(device.displayArea().width, 320);
  EXPECT_EQ(at(other, 32, 32), 0x7C00);
  EXPECT_EQ(at(other, 0, 0), 0);
  {
    // Destroying the bound device drops its state; the other one comes back from its parked bytes.
    auto third = std::make_unique<GpuDevice>(*core);
    fill(*third, 0x00FF00, 0, 0, 4, 4);
    third.reset();
  }
  EXPECT_EQ(at(device, 0, 0), 0x001F);
}

TEST_F(GpuDeviceTest, TheClockRunsInSlicesAndOnlyJumpsOtherwise) {
  device.captureWords = true;
  EXPECT_FALSE(device.clockTicks());
  device.status(1000);  // the first reading only sets the clock
  EXPECT_EQ(device.clockTicks(), 1000u);
  device.advanceTo(6000);
  EXPECT_EQ(device.slices, (std::vector<std::uint64_t>{2048, 2048, 904}));
  device.advanceTo(10);  // behind the clock: set back, nothing run
  EXPECT_EQ(device.clockTicks(), 10u);
  EXPECT_EQ(device.slices.size(), 3u);

  // A whole field's worth of ticks: the vertical blank comes and goes in GPUSTAT's bit 31 (the
  // line parity) flips as the core runs, so the core did run.
  std::uint32_t seen = 0;
  for (std::uint64_t t = 10; t < 10 + 600'000; t += 3000) seen |= 1u << (device.status(t) >> 31);
  EXPECT_EQ(seen, 3u);
}

TEST_F(GpuDeviceTest, StatusAndDataPortsAnswerFromTheCore) {
  std::uint32_t s = device.status(0);
  EXPECT_NE(s & (1u << 23), 0u) << "display off after power-on";
  EXPECT_NE(s & (1u << 26), 0u) << "ready for a command";
  device.gp1(0x03000000, 0);
  EXPECT_EQ(device.status(0) & (1u << 23), 0u);
  EXPECT_TRUE(device.displayArea().enabled);

  const std::uint16_t pixels[] = {0x1234, 0x5678, 0x0ABC, 0x7FFF};
  device.loadImage({100, 200, 2, 2}, pixels, 0);
  device.gp0(0xC0000000, {});
  device.gp0(200u << 16 | 100u, {});
  device.gp0(2u << 16 | 2u, {});
  EXPECT_NE(device.status(0) & (1u << 27), 0u) << "VRAM-to-CPU word ready";
  EXPECT_EQ(device.read(), 0x56781234u);
  EXPECT_EQ(device.read(), 0x7FFF0ABCu);
}

TEST_F(GpuDeviceTest, LoadImageWritesAnOrdinaryTransfer) {
  device.captureWords = true;
  const std::uint16_t three[] = {1, 2, 3};
  device.loadImage({5, 6, 3, 1}, three, 7);
  EXPECT_EQ(device.gp0Words,
            (std::vector<std::uint32_t>{0xA0000000, 0x00060005, 0x00010003, 0x00020001, 0x00000003}));
  EXPECT_EQ(at(device, 7, 6), 3);
  device.gp0Words.clear();
  device.loadImage({5, 6, 0, 4}, three, 7);
  device.loadImage({5, 6, 4, -1}, three, 7);
  EXPECT_TRUE(device.gp0Words.empty());
  EXPECT_DEATH(device.loadImage({0, 0, 2, 2}, three, 0), "loadImage 2x2 given 3 pixels");
}

TEST_F(GpuDeviceTest, DisplayAreaFollowsTheDisplayRegisters) {
  device.gp1(0x08000024, 0);  // 480-line interlaced NTSC, 256 wide
  device.gp1(0x07000000 | 256u << 10 | 16u, 0);
  device.gp1(0x05000000 | 8u << 10 | 64u, 0);
  const psx::gpu::DisplayArea a = device.displayArea();
  EXPECT_EQ(a.x, 64);
  EXPECT_EQ(a.y, 8);
  EXPECT_EQ(a.width, 256);
  EXPECT_EQ(a.height, 480);
  EXPECT_EQ(a.nominalHeight, 480);
  EXPECT_EQ(a.firstLine, 0);
  EXPECT_FALSE(a.isPal);
  device.gp1(0x0800005B, 0);  // PAL 24-bit, 368 wide, 240 lines
  const psx::gpu::DisplayArea p = device.displayArea();
  EXPECT_TRUE(p.isPal);
  EXPECT_TRUE(p.is24Bit);
  EXPECT_EQ(p.width, 368);
  EXPECT_EQ(p.height, 240);
  EXPECT_EQ(p.nominalHeight, 288);
  EXPECT_EQ(p.firstLine, -4);
}

TEST_F(GpuDeviceTest, PicturesWrapAtTheVramEdges) {
  const std::uint16_t corner[] = {0x001F, 0x03E0, 0x7C00, 0x4210};
  device.loadImage({1023, 511, 1, 1}, corner, 0);
  device.loadImage({0, 511, 1, 1}, std::span(corner + 1, 1), 0);
  device.loadImage({1023, 0, 1, 1}, std::span(corner + 2, 1), 0);
  device.loadImage({0, 0, 1, 1}, std::span(corner + 3, 1), 0);
  const psx::gpu::RgbPicture p = device.picture({1023, 511, 2, 2}, false);
  ASSERT_EQ(p.rgb.size(), 12u);
  EXPECT_EQ(p.rgb, (std::vector<std::uint8_t>{255, 0, 0, 0, 255, 0, 0, 0, 255, 132, 132, 132}));
  const psx::gpu::RgbPicture packed = device.picture({1023, 511, 1, 1}, true);
  EXPECT_EQ(packed.rgb, (std::vector<std::uint8_t>{0x1F, 0x00, 0xE0}));
  EXPECT_TRUE(device.picture({0, 0, -3, 2}, false).rgb.empty());
}

TEST_F(GpuDeviceTest, SavedStateLoadsBackAndBadBytesAreRefused) {
  fill(device, 0x0000FF, 0, 0, 16, 16);
  device.status(500);
  const std::vector<std::uint8_t> saved = device.saveState();
  fill(device, 0x00FF00, 0, 0, 16, 16);
  device.gp1(0x03000000, 900);
  ASSERT_TRUE(device.loadState(saved, 1234));
  EXPECT_EQ(at(device, 0, 0), 0x001F);
  EXPECT_FALSE(device.displayArea().enabled);
  EXPECT_EQ(device.clockTicks(), 1234u);
  ASSERT_TRUE(device.loadState(saved, std::nullopt));
  EXPECT_FALSE(device.clockTicks());

  const std::vector<std::uint8_t> junk(40, 0xAB);
  EXPECT_FALSE(device.loadState(junk, 77));
  EXPECT_FALSE(device.clockTicks()) << "a refused load changes nothing else";
}

}  // namespace
