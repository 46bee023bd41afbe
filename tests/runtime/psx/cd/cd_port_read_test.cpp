// A guest program reads a file through the CD-ROM ports and DMA channel 3 on the emulated clock.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "runtime/psx/machine/exec/executor.h"
#include "runtime/psx/machine/exec/guest_calls.h"
#include "runtime/psx/machine/exec/image_catalog.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/game/game.h"
#include "support/cd_fixtures.h"

namespace kestrun::test {
namespace {

// Game takes a GameRuntime by construction; this one overrides nothing, so the base class's
// behaviour applies.
class NoTitle final : public psx::game::GameRuntime {};

TEST(CdPortRead, AGuestReadsAFileThroughThePortsAtDoubleSpeed) {
  constexpr std::uint32_t kBase = 0x80010000;
  constexpr std::uint32_t kDest = 0x80140000;
  constexpr std::uint32_t kSectors = 4;
  std::vector<std::uint8_t> file(kSectors * 2048);
  // i * 7 alone repeats every 256 bytes. The second term changes every 512, so sectors differ and
  // a swapped pair fails the comparison: byte 0 is 0, byte 2,048 is 4.
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = std::uint8_t((i * 7) ^ (i >> 9));
  TempDir dir;
  DiscBuilder builder;
  std::string error;
  ASSERT_TRUE(builder.addIsoFiles({{"DATA/FILE.BIN", file}}, dir.path(), &error)) << error;
  ASSERT_TRUE(builder.writeChd(dir / "read.chd", &error)) << error;

  NoTitle runtime;
  auto game = std::make_unique<Game>(runtime);
  Core& core = game->core;
  ASSERT_TRUE(game->disc.openImage((dir / "read.chd").string()));
  const std::uint32_t lba = game->disc.findFile("DATA/FILE.BIN")->lba;
  const std::vector<std::uint8_t> exe = readFile(CDREAD_EXE);
  std::uint32_t size = 0;
  // A PS-X EXE keeps the size of its body at 0x1C and the body itself after a 2,048-byte header.
  std::memcpy(&size, exe.data() + 0x1C, 4);
  core.mem_write(kBase, exe.data() + 2048, size, psx::cpu::ExecutableWriteSource::module_load);
  core.imageCatalog().activate("cdread", {kBase & 0x1FFFFFFF, (kBase & 0x1FFFFFFF) + size}, 0x1234);
  core.gpr[psx::cpu::kSp] = 0x801FFF00;
  core.gpr[psx::cpu::kRa] = kBase;

  auto bcd = [](std::uint32_t v) { return ((v / 10) << 4) | (v % 10); };
  const std::uint32_t at = lba + 150;
  // Packs BCD minute, second and frame from the low byte up, with the 150-frame lead-in added. LBA
  // 22 is frame 172, or 00:02:22, and gives 0x220200.
  const std::uint32_t position = bcd(at / 4500) | bcd((at / 75) % 60) << 8 | bcd(at % 75) << 16;
  const std::uint32_t arguments[3] = {position, kSectors, kDest};
  const auto result = psx::cpu::dispatchGuestWithArguments(core, kBase + 0x20, arguments, {40'000'000, 10'000'000});
  ASSERT_TRUE(result.returned()) << result.text;

  auto word = [&](std::uint32_t address) {
    std::uint32_t v;
    // The mask turns a guest address into an offset in the 2 MiB of main RAM.
    std::memcpy(&v, &core.ram[address & 0x1FFFFF], 4);
    return v;
  };
  std::uint32_t expected = 0;
  for (std::uint8_t b : file) expected += b;
  EXPECT_EQ(word(0x8010000C), 0u) << "error code";
  EXPECT_EQ(word(0x80100004), kSectors);
  EXPECT_EQ(word(0x80100000), expected);
  EXPECT_EQ(std::memcmp(&core.ram[kDest & 0x1FFFFF], file.data(), file.size()), 0);
  EXPECT_EQ(game->cdc.reading, 0u) << "paused";
  // Four sectors a double-speed period apart, then the pause's completion.
  EXPECT_GT(game->timing.emulatedCpuTicks(), 3u * 225'792u);
}

}  // namespace
}  // namespace kestrun::test
