// The drawn logo: the logo primitives of a sealed record redrawn on a private device, everything
// else transparent, the machine's own device untouched.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/game/game_runtime.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"
#include "runtime/psx/present/drawn_logo.h"

namespace psx::present {
namespace {

class NullRuntime final : public psx::game::GameRuntime {};

constexpr int kPageX = 640;

// Packs five bits per channel, red lowest: texture(1, 2) is 2 | 4 << 5 | 3 << 10 = 0x0C82. Texel
// (0, 0) also works out to 0, so the page has two transparent holes, not one.
std::uint16_t texture(int x, int y) {
  if (x == 3 && y == 3) return 0;  // transparent on the console
  return std::uint16_t((x * 2) | (y * 2) << 5 | ((x + y) & 0x1F) << 10);
}

class DrawnLogoTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order: the core is built from the runtime and the device
  // reference comes from the core, so keep these three in sequence.
  NullRuntime runtime;
  std::unique_ptr<Core> core = std::make_unique<Core>(runtime);
  psx::gpu::GpuDevice& device = *core->gpuDevice;

  void send(std::initializer_list<std::uint32_t> words) {
    for (std::uint32_t w : words) device.gp0(w, {});
  }
  FrameRecord drawScene() {
    std::vector<std::uint16_t> page(16 * 16);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) page[size_t(y * 16 + x)] = texture(x, y);
    device.loadImage({kPageX, 0, 16, 16}, page, 0);
    // Sealing here closes off the upload, so the record returned below starts with the drawing
    // commands.
    device.sealRecord(scratch);
    send({0xE3000000, 0xE4000000 | 511u << 10 | 1023u, 0xE5000000});
    send({0xE1000000 | 1u << 10 | (kPageX / 64) | 2u << 7});  // 15-bit texels on the logo's page
    // A sprite packet is command and colour, y << 16 | x, CLUT with v << 8 | u, then height << 16
    // | width: here 16x16 at (100, 50) from texel (0, 0).
    send({0x65808080, 50u << 16 | 100, 0, 16u << 16 | 16});   // logo sprite
    // Overlaps the logo's lower right corner from (110, 60), so the logo must come out whole
    // although the scene covers part of it.
    send({0x20FFFFFF, 60u << 16 | 110, 60u << 16 | 200, 150u << 16 | 150});  // untextured triangle
    send({0x65808080, 200u << 16 | 300, 4u << 8 | 4, 8u << 16 | 8});  // a second logo sprite, far away
    send({0xE1000000 | 1u << 10 | 2u << 7});                        // another page
    send({0x65808080, 52u << 16 | 102, 0, 4u << 16 | 4});           // not the logo, over it
    FrameRecord record;
    device.sealRecord(record);
    return record;
  }
  FrameRecord scratch;
};

TEST_F(DrawnLogoTest, GivesExactlyTheLogoPixelsAndLeavesTheMachineAlone) {
  const FrameRecord record = drawScene();
  const std::vector<std::uint16_t> before(device.vram().begin(), device.vram().end());
  const LogoTexture logos[] = {{kPageX, 0, 0, 0, false}};
  const std::optional<RgbaPicture> logo = drawnLogo(*core, record, device.vram(), logos);
  ASSERT_TRUE(logo);
  // The picture spans both logo sprites: x from 100 to 300 + 8 and y from 50 to 200 + 8, giving
  // 208 by 158.
  ASSERT_EQ(logo->size, (PixelSize{208, 158}));
  auto pixel = [&](int x, int y) {
    const std::uint8_t* p = &logo->rgba[(size_t(y - 50) * 208 + size_t(x - 100)) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  // Repeats the top bits of each five-bit channel in the low ones, so 31 becomes 255 and 2 becomes
  // 16.
  auto expand = [](std::uint16_t t) {
    auto c = [](int v) { return v << 3 | (v >> 2); };
    return std::array<int, 4>{c(t & 0x1F), c((t >> 5) & 0x1F), c((t >> 10) & 0x1F), 255};
  };
  for (int y = 50; y < 208; ++y)
    for (int x = 100; x < 308; ++x) {
      std::array<int, 4> want{0, 0, 0, 0};
      if (x < 116 && y < 66 && texture(x - 100, y - 50) != 0) want = expand(texture(x - 100, y - 50));
      // The second sprite starts at texel (4, 4), so screen x 300 reads texel 300 - 296 = 4.
      if (x >= 300 && y >= 200 && texture(x - 296, y - 196) != 0) want = expand(texture(x - 296, y - 196));
      ASSERT_EQ(pixel(x, y), want) << x << "," << y;
    }
  // The machine's device still holds its own VRAM, the triangle and the other sprite included.
  const std::vector<std::uint16_t> after(device.vram().begin(), device.vram().end());
  EXPECT_EQ(after, before);
}

TEST_F(DrawnLogoTest, NothingToCutGivesNoPicture) {
  const FrameRecord record = drawScene();
  struct Case {
    const char* what;
    std::vector<LogoTexture> logos;
  };
  const Case cases[] = {
      {"no logo textures", {}},
      {"another page", {{kPageX + 64, 0, 0, 0, false}}},
      {"a CLUT the sprites do not use", {{kPageX, 0, 16, 480, true}}},
  };
  for (const Case& c : cases) EXPECT_FALSE(drawnLogo(*core, record, device.vram(), c.logos)) << c.what;
}

}  // namespace
}  // namespace psx::present
