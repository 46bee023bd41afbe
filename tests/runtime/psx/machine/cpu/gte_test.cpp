/*
 * Drives the GTE through its registers and commands, checking three pieces of state that belong
 * together: the register block, a floating-point shadow of the screen words, and a depth override.
 * A transform fills registers and shadow, and projected() combines shadow and override into one
 * result. The global pointer gte_current names the block in use; executing on a machine rebinds it
 * to that machine's own.
 */
#include "runtime/psx/machine/cpu/gte.h"
#include "runtime/psx/machine/cpu/division.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "runtime/psx/machine/core/machine_fixture.h"

namespace {

using psx::cpu::Gte;
using GteTest = kestrun::test::MachineTest;

constexpr uint32_t kRtps = 0x4A080001u;  // sf set
constexpr uint32_t kSqr = 0x4A000028u;

// The low half is masked because a negative value would otherwise set the upper bits: pack(-300,
// 20) is 0x0014FED4.
uint32_t pack(int32_t lo, int32_t hi) {
  return (static_cast<uint32_t>(lo) & 0xFFFF) | (static_cast<uint32_t>(hi) << 16);
}

// Identity rotation, the point (100, 50) at depth 0x200, H = 0x100: SXY2 = (210, 145), SZ3 512.
void setUpProjection(Gte& g) {
  // 0x1000 is 1.0 in the matrix format, and the screen offsets have 16 fraction bits. The
  // perspective factor is 0x100 / 0x200, so x is 160 + 100 / 2 = 210 and y is 120 + 50 / 2 = 145.
  g.writeControl(0, pack(0x1000, 0));
  g.writeControl(2, pack(0x1000, 0));
  g.writeControl(4, 0x1000);
  g.writeControl(GTE_TRZ, 0x200);
  g.writeControl(GTE_OFX, 160u << 16);
  g.writeControl(GTE_OFY, 120u << 16);
  g.writeControl(GTE_H, 0x100);
  g.block.DR[GTE_VXY0] = pack(100, 50);
}

TEST_F(GteTest, MachinesKeepIndependentRegisters) {
  auto other = std::make_unique<Game>(runtime);
  Gte* a = &core.gte;
  Gte* b = &other->core.gte;
  a->block.DR[GTE_IR1] = 3;
  b->block.DR[GTE_IR1] = 5;
  EXPECT_EQ(a->execute(kSqr), 4);
  b->execute(kSqr);
  a->execute(kSqr);  // IR1 is now 9: 81
  EXPECT_EQ(a->block.DR[GTE_MAC1], 81u);
  EXPECT_EQ(b->block.DR[GTE_MAC1], 25u);
  EXPECT_EQ(gte_current, &a->block);
  b->release();  // not current: nothing changes
  EXPECT_EQ(gte_current, &a->block);
  a->release();
  EXPECT_EQ(gte_current, &gte_fallback_regs);
  b->execute(kSqr);
  // Without the fallback gte_current would point into freed memory.
  other.reset();  // a machine that dies bound leaves the default block current
  EXPECT_EQ(gte_current, &gte_fallback_regs);
}

TEST_F(GteTest, ProjectedReportsTheShadowThroughTheOverride) {
  Gte* g = &core.gte;
  setUpProjection(*g);
  g->execute(kRtps);
  auto p = g->projected(2);
  EXPECT_EQ(p.sxy, pack(210, 145));
  EXPECT_FLOAT_EQ(p.x, 210.0f);
  EXPECT_FLOAT_EQ(p.y, 145.0f);
  EXPECT_FLOAT_EQ(p.depth, 512.0f);
  EXPECT_EQ(p.tag, 0u);

  g->depthScale = 2.0f;
  g->depthOffset = 24.0f;
  g->overrideScale = 0.5f;
  g->overrideOffset = 100.0f;
  g->overrideW = 3.0f;
  g->overrideTag = 77;
  g->overrideActive = 1;
  p = g->projected(2);
  // The two scales multiply and the two offsets add up: 512 * 2 * 0.5 - (24 + 100) = 388.
  EXPECT_FLOAT_EQ(p.depth, 512.0f * 2.0f * 0.5f - 124.0f);
  EXPECT_FLOAT_EQ(p.w, 3.0f);
  EXPECT_EQ(p.tag, 77u);
  g->overrideOffset = 1e6f;
  EXPECT_EQ(g->projected(2).depth, 0.0f);  // never negative

  // The value is the same as before, so it is the write itself that drops the override, not a
  // change of TRZ.
  g->writeControl(GTE_TRZ, 0x200);  // moving TRZ drops the override
  p = g->projected(2);
  EXPECT_FLOAT_EQ(p.depth, 512.0f * 2.0f - 24.0f);
  EXPECT_EQ(p.tag, 0u);
  EXPECT_EQ(g->overrideActive, 0u);
  EXPECT_EQ(g->overrideScale, 0.0f);
}

TEST_F(GteTest, AdoptedScreenWordsLoseTheirSubPixelShadowUntilTheNextTransform) {
  Gte* g = &core.gte;
  setUpProjection(*g);
  g->execute(kRtps);
  uint32_t data[32];
  uint32_t control[32];
  std::memcpy(data, g->block.DR, sizeof data);
  std::memcpy(control, g->block.CR, sizeof control);
  data[GTE_SXY0] = 0x07FF0400u;  // x field 0x400, y field 0x7FF
  data[GTE_SXYP] = 0;
  control[GTE_FLAG] = 0x80001000u;
  g->adoptRegisters(data, control);

  auto p0 = g->projected(0);
  // Screen fields are signed 11-bit numbers, so 0x400 reads as 0x400 - 0x800 = -1024 and 0x7FF as
  // -1.
  EXPECT_EQ(p0.x, -1024.0f);
  EXPECT_EQ(p0.y, -1.0f);
  EXPECT_EQ(p0.depth, 0.0f);
  auto p2 = g->projected(2);  // unchanged word keeps its shadow
  EXPECT_FLOAT_EQ(p2.depth, 512.0f);
  EXPECT_EQ(g->block.DR[GTE_SXYP], g->block.DR[GTE_SXY2]);
  EXPECT_EQ(g->block.flags, 0x80001000u);

  g->execute(kRtps);  // shifts the FIFO and its shadow together
  EXPECT_FLOAT_EQ(g->projected(2).depth, 512.0f);
  EXPECT_FLOAT_EQ(g->projected(1).x, 210.0f);
  EXPECT_EQ(g->projected(0).depth, 0.0f);  // the old SXY1 shadow moved down
}

TEST_F(GteTest, RawStateRestoresRegistersFlagsShadowAndOverride) {
  Gte* g = &core.gte;
  setUpProjection(*g);
  g->execute(kRtps);
  g->overrideActive = 1;
  g->overrideTag = 9;
  g->overrideScale = 1.5f;
  const auto saved = g->saveRaw();
  const GTE_State before = g->block;

  g->block.DR[GTE_VXY0] = pack(-300, 20);
  g->execute(kRtps);
  g->execute(0x4A00002Du);
  // This write clears the override, so the restore has to bring that back as well as the
  // registers.
  g->writeControl(GTE_TRZ, 5);
  g->restoreRaw(saved);

  EXPECT_EQ(std::memcmp(g->block.DR, before.DR, sizeof before.DR), 0);
  EXPECT_EQ(std::memcmp(g->block.CR, before.CR, sizeof before.CR), 0);
  EXPECT_EQ(g->block.flags, before.flags);
  EXPECT_EQ(std::memcmp(g->block.shadow, before.shadow, sizeof before.shadow), 0);
  EXPECT_EQ(g->overrideActive, 1u);
  EXPECT_EQ(g->overrideTag, 9u);
  EXPECT_EQ(g->overrideScale, 1.5f);
}

TEST_F(GteTest, DivideSetsLoAndHi) {
  // Both registers start with a marker, so one left unwritten would show.
  core.lo = core.hi = 0xDEADBEEF;
  EXPECT_EQ(psx::cpu::divide(&core, {-7, 2}), static_cast<uint32_t>(-3));
  EXPECT_EQ(core.lo, static_cast<uint32_t>(-3));
  EXPECT_EQ(core.hi, static_cast<uint32_t>(-1));
}

} // namespace
