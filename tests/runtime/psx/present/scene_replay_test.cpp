// The in-between replay over a title-shaped guest draw section (mips/scene_draw.S): the game's own
// draw builds its ordering table and the GPU front end walks it into the sealed record; the replay
// re-runs the same guest code with the scene blended and splices its chain into an in-between.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "runtime/psx/machine/exec/guest_calls.h"
#include "runtime/psx/machine/exec/image_catalog.h"
#include "runtime/psx/machine/exec/registers.h"
#include "redraw_fixture.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"
#include "runtime/psx/machine/gpu-device/ordering_table.h"
#include "runtime/psx/present/guest_redraw.h"
#include "runtime/psx/frame/replay_frame.h"
#include "support/test_support.h"

namespace {

using psx::present::DrawPrimitive;
using psx::present::FrameRecord;

// The draw routine is entered with kHalt as its return address, so arriving there means it has
// finished.
constexpr std::uint32_t kBase = 0x80010000;
constexpr std::uint32_t kHalt = kBase;
constexpr std::uint32_t kDraw = kBase + 0x040;
constexpr std::uint32_t kScene = kBase + 0x200;
constexpr std::uint32_t kTableHead = kBase + 0x240 + 12;

// Tells the replay how to redraw this scene: run the game's own draw routine again and hand back
// the head of the chain it built.
class SceneSection final : public psx::present::ReplaySection {
 public:
  std::optional<std::uint32_t> draw(Core& core, psx::present::GuestRedraw& redraw) const override {
    core.gpr[psx::cpu::kRa] = kHalt;
    // A run that does not complete gives no head, so a half-built chain is never passed on.
    if (!redraw.run(kDraw, {})) return std::nullopt;
    return core.gpr[psx::cpu::kV0];
  }
  // The mask drops segment and top-byte bits and keeps a word address in 2 MB of RAM, so
  // 0x8001024C and 0x0001024C count as the same head.
  bool linked(std::uint32_t head) const override { return (head & 0x1FFFFC) == (kTableHead & 0x1FFFFC); }
};

class SceneReplayTest : public kestrun::test::MachineTest {
 protected:
  // Members are constructed in the order they are declared. The section and tracks stand above
  // replay and are ready when it is built from them.
  SceneReplayTest() : replay(section, tracks, {}, nullptr) {
    const std::vector<std::uint8_t> exe = kestrun::test::readFile(SCENE_EXE);
    std::uint32_t size = 0;
    // A PlayStation executable stores its load size at 0x1C of a 2048-byte header, and the code
    // follows that header.
    std::memcpy(&size, exe.data() + 0x1C, 4);
    core.mem_write(kBase, exe.data() + 2048, size, psx::cpu::ExecutableWriteSource::module_load);
    core.imageCatalog().activate("scene", {kBase & 0x1FFFFFFF, (kBase & 0x1FFFFFFF) + size}, 0x5CE7E);
    core.gpr[psx::cpu::kSp] = 0x801FFF00;
    game->mods.fps60 = true;
  }

  std::vector<std::uint8_t> machineState() { return kestrun::test::redrawnState(core); }

  // One logic frame of `fields` fields: the logic moves the scene to x, the replay runs before the
  // draw, then the game draws and its table is walked and sealed.
  const FrameRecord& frame(std::int32_t x, std::uint32_t fields) {
    for (std::uint32_t i = 0; i < fields; ++i) {
      // Each step advances exactly to the next field boundary, so the frame lasts the requested
      // number of fields.
      game->timing.advanceGuestInstructionTicks(static_cast<std::uint32_t>(game->timing.ticksToNextField()));
    }
    // The word at 20 is the x translation, behind the rotation part. It must be written before
    // beforeDraw(), which works from the scene this frame is going to show.
    core.mem_w32(kScene + 20, static_cast<std::uint32_t>(x), psx::cpu::ExecutableWriteSource::debugger);
    const std::vector<std::uint8_t> before = machineState();
    replay.beforeDraw(core);
    EXPECT_EQ(machineState(), before) << "the redraws left a trace";
    // The return address is set only after the comparison above, so that it does not count as a
    // trace of the redraws.
    core.gpr[psx::cpu::kRa] = kHalt;
    const psx::cpu::ExecutionResult drawn = psx::cpu::callOriginal(core, kDraw, {1'000'000, 1'000});
    EXPECT_TRUE(drawn.returned()) << drawn.text;
    psx::gpu::submitOrderingTable(core, *core.gpuDevice, core.gpr[psx::cpu::kV0]);
    // Two records take turns, so the previous frame stays intact while this one is sealed. A
    // returned reference holds its frame until the second call after it.
    FrameRecord& record = records[next++ % records.size()];
    core.gpuDevice->sealRecord(record);
    replay.sealed(core, record.sequence, record.holdsDrawPrimitive());
    return record;
  }

  static const DrawPrimitive& quad(const FrameRecord& record) {
    for (const psx::present::RecordEntry& entry : record.entries) {
      if (const auto* p = std::get_if<DrawPrimitive>(&entry)) return *p;
    }
    // The fallback is static so that the returned reference stays valid after the failure has been
    // reported.
    static const DrawPrimitive none;
    ADD_FAILURE() << "record " << record.sequence << " holds no primitive";
    return none;
  }

  // Eight offsets of four bytes cover the whole 32-byte scene, matching the track's stride.
  const psx::present::MotionWord sceneWords[8] = {{0, {}},  {4, {}},  {8, {}},  {12, {}},
                                                  {16, {}}, {20, {}}, {24, {}}, {28, {}}};
  const psx::present::TransformRule transform{false, false};
  // The track points at sceneWords and transform, so both have to be declared above it.
  std::array<psx::present::MotionTrack, 1> tracks = [this] {
    psx::present::MotionTrack track;
    track.name = "scene";
    track.base = kScene;
    track.words = sceneWords;
    track.rule = &transform;
    track.stride = 32;
    track.count = 1;
    return std::array<psx::present::MotionTrack, 1>{track};
  }();
  SceneSection section;
  psx::present::ReplayFrame replay;
  std::array<FrameRecord, 2> records;
  std::size_t next = 0;
};

TEST_F(SceneReplayTest, InBetweensHoldTheTransformedQuadAtEachFraction) {
  const std::vector<std::uint16_t> vram(1024 * 512, 0);
  std::int32_t x = 0;
  frame(x, 2);
  for (std::uint32_t n : {2u, 2u, 3u, 4u}) {
    // The record sealed last. Its x is read before frame() runs, and frame() then writes to the
    // other record.
    const FrameRecord& previous = records[(next - 1) % records.size()];
    const std::int32_t from = quad(previous).vertices[0].x;
    // The scene moves 12 pixels per field whatever the frame's length, so in-between i should
    // stand 12 * i past the start. With n = 3, from x = 192, that is 204 and 216, then 228 for the
    // shown frame.
    x += 12 * static_cast<std::int32_t>(n);
    const FrameRecord& shown = frame(x, n);
    ASSERT_EQ(quad(shown).vertices[0].x, 160 + x - 16) << "the game's own quad";
    ASSERT_TRUE(replay.covers({shown.sequence, previous.sequence, n})) << n;
    for (std::uint32_t i = 1; i < n; ++i) {
      const FrameRecord* between = replay.at(shown, previous, i, vram);
      ASSERT_NE(between, nullptr) << i << "/" << n;
      const DrawPrimitive& p = quad(*between);
      EXPECT_EQ(p.vertexCount, 4);
      // One pixel of tolerance allows for rounding in the blend and the projection.
      EXPECT_NEAR(p.vertices[0].x, from + 12.0 * n * i / n, 1) << i << "/" << n;
      // The quad keeps its 32-pixel width at each fraction, so the whole shape has moved and not
      // just one corner.
      EXPECT_EQ(p.vertices[3].x - p.vertices[0].x, 32);
      EXPECT_EQ(p.vertices[3].y, 120 + 16);
    }
  }
  // The counter goes up once per interval and not per picture: the four intervals hold 1 + 1 + 2 +
  // 3 = 7 in-betweens.
  EXPECT_EQ(replay.intervalsReplayed, 4u);
}

}  // namespace
