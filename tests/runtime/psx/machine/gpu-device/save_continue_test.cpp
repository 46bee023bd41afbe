// Save and continue: the GPU device, the host packets and the record tap saved in the middle of a
// frame and loaded into a fresh machine continue exactly as the machine that was never stopped.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "runtime/psx/machine/gpu-device/gpu_device.h"
#include "runtime/psx/machine/gpu-device/gpu_dma.h"
#include "runtime/psx/machine/gpu-device/host_packets.h"
#include "runtime/psx/gpu/record_tap.h"
#include "cores/psx/state/blob.h"
#include "tests/runtime/psx/machine/core/machine_fixture.h"

namespace kestrun::test {
namespace {

using psx::cpu::ExecutableWriteSource;

constexpr std::uint32_t kSavedHead = 0x80070000;

void feed(Game& game, std::initializer_list<std::uint32_t> words) {
  for (const std::uint32_t w : words) game.core.gpuDevice->gp0(w, {});
}

// The rest of the frame: an ordering table of two nodes in guest RAM walked by DMA (a host packet
// waits before the second), then a dot through the port.
void finishFrame(Game& game) {
  Core& core = game.core;
  std::uint32_t at = kSavedHead;
  for (const std::uint32_t w : {4u << 24 | ((kSavedHead + 0x20) & 0xFFFFFF), 0x2000FF00u, 0x00200020u, 0x00200080u, 0x00800040u}) {
    core.mem_w32(at, w, ExecutableWriteSource::mapped_store);
    at += 4;
  }
  at = kSavedHead + 0x20;
  for (const std::uint32_t w : {3u << 24 | 0xFFFFFFu, 0x02FF00FFu, 0x01000100u, 0x00100020u}) {
    core.mem_w32(at, w, ExecutableWriteSource::mapped_store);
    at += 4;
  }
  psx::gpu::dma2LinkedList(core, kSavedHead);
  feed(game, {0x68FFFFFF, 0x00300300});
}

std::vector<std::uint8_t> sealed(Game& game) {
  psx::present::FrameRecord record;
  game.core.gpuDevice->sealRecord(record);
  psx::platform::BlobWriter out;
  record.save(out);
  return out.bytes;
}

TEST(GpuSaveAndContinue, AFreshMachineContinuesWhereTheSavedOneStopped) {
  NullRuntime runtime;
  auto running = std::make_unique<Game>(runtime);
  // The first half of a frame: draw state, an upload, a fill and a textured sprite.
  feed(*running, {0xE1000008, 0xE3000000, 0xE407FFFF, 0xE5000000});
  feed(*running, {0xA0000000, 0x01000200, 0x00010004, 0x7FFF001F, 0x03E07C00});
  feed(*running, {0x02102030, 0x00000000, 0x00400040});
  feed(*running, {0x64808080, 0x00100100, 0x40080000, 0x00080008});
  running->core.gpuDevice->status(5000);
  const std::uint32_t packet[] = {0x02FFFFFF, 0x00400040, 0x00100010};
  running->core.hostPackets.insertBefore(running->core, kSavedHead, kSavedHead + 0x20, packet);

  psx::platform::BlobWriter saved;
  const std::vector<std::uint8_t> device = running->core.gpuDevice->saveState();
  running->core.hostPackets.save(saved);
  running->core.gpuDevice->tap.save(saved);

  auto fresh = std::make_unique<Game>(runtime);
  ASSERT_TRUE(fresh->core.gpuDevice->loadState(device, 5000));
  psx::platform::BlobReader in(saved.bytes);
  std::string error;
  ASSERT_TRUE(fresh->core.hostPackets.load(in, error)) << error;
  psx::gpu::TapResume resume;
  ASSERT_TRUE(psx::gpu::Gp0RecordTap::read(in, resume, error)) << error;
  fresh->core.gpuDevice->tap.resume(std::move(resume));
  EXPECT_EQ(in.left(), 0u);

  finishFrame(*running);
  finishFrame(*fresh);
  const std::vector<std::uint8_t> a = sealed(*running);
  const std::vector<std::uint8_t> b = sealed(*fresh);
  EXPECT_EQ(a, b) << "the sealed records differ";
  EXPECT_GT(a.size(), 200u) << "the record holds the frame";
  const auto va = running->core.gpuDevice->vram();
  const std::vector<std::uint16_t> vramA(va.begin(), va.end());
  const auto vb = fresh->core.gpuDevice->vram();
  EXPECT_TRUE(std::equal(vramA.begin(), vramA.end(), vb.begin())) << "VRAM differs";
  EXPECT_NE(vramA[0x40 * 1024 + 0x40], 0) << "the host packet was drawn";
  EXPECT_EQ(fresh->core.gpuDevice->clockTicks(), running->core.gpuDevice->clockTicks());
}

}  // namespace
}  // namespace kestrun::test
