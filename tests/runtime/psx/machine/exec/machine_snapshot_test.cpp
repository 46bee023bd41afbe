// Machine snapshots: capture, restore of only what differs, and differing ranges.

#include "runtime/psx/machine/exec/machine_snapshot.h"
#include "runtime/psx/machine/core/machine_fixture.h"

namespace kestrun::test {
namespace {

using psx::cpu::ExecutableWriteSource;
using psx::cpu::MachineSnapshot;

// Adds nothing to MachineTest; the name gives these tests a suite of their own.
class SnapshotTest : public MachineTest {};

TEST_F(SnapshotTest, RestoreOntoUnchangedMachineRewritesNothing) {
  core.ram[100] = 7;
  const MachineSnapshot snap = MachineSnapshot::capture(core);
  const std::uint64_t before = totalInvalidations();
  const auto restored = snap.restoreInto(core);
  EXPECT_EQ(restored.ranges, 0u);
  EXPECT_EQ(restored.bytes, 0u);
  EXPECT_EQ(totalInvalidations(), before);
  EXPECT_TRUE(psx::cpu::differingRanges(snap, snap).empty());
}

TEST_F(SnapshotTest, RestoreRewritesDifferingRunsAndNotifiesThem) {
  const MachineSnapshot snap = MachineSnapshot::capture(core);
  core.mem_w32(0x80001000, 0x00AB00CD, ExecutableWriteSource::cpu);  // two bytes, one equal byte between
  core.scratchpad[0x10] = 0x55;
  core.gpr[16] = 99;
  core.cop0[12] = 0x401;
  // Read after the guest store above, so the later difference of three belongs to the restore
  // alone.
  const std::uint64_t before = invalidations(ExecutableWriteSource::savestate);

  const MachineSnapshot changed = MachineSnapshot::capture(core);
  const auto ranges = psx::cpu::differingRanges(snap, changed);
  ASSERT_EQ(ranges.size(), 3u);
  // The word is little-endian, so RAM holds CD 00 AB 00 from 0x1000. Bytes 0x1001 and 0x1003 still
  // equal the snapshot, which splits the store into two ranges of one byte, with exclusive ends.
  EXPECT_EQ(ranges[0].begin, 0x1000u);
  EXPECT_EQ(ranges[0].end, 0x1001u);
  EXPECT_EQ(ranges[1].begin, 0x1002u);
  EXPECT_EQ(ranges[1].end, 0x1003u);
  // Scratchpad offsets are reported from base 0x1F800000, after the RAM ranges.
  EXPECT_EQ(ranges[2].begin, 0x1F800010u);
  EXPECT_EQ(ranges[2].end, 0x1F800011u);

  const auto restored = snap.restoreInto(core);
  EXPECT_EQ(restored.ranges, 3u);
  EXPECT_EQ(restored.bytes, 3u);
  EXPECT_EQ(invalidations(ExecutableWriteSource::savestate), before + 3);
  // The scratchpad run is notified last, so the notifications follow the order of the ranges.
  EXPECT_EQ(core.executor->lastInvalidated.begin, 0x1F800010u);
  EXPECT_EQ(core.mem_r32(0x80001000), 0u);
  EXPECT_EQ(core.gpr[16], 0u);
  EXPECT_EQ(core.cop0[12], 0u);
}

TEST_F(SnapshotTest, LongRunsAcrossBlocksAndGteComeBack) {
  MachineSnapshot snap = MachineSnapshot::capture(core);
  // Register 0 reads as zero on MIPS. A snapshot that holds another value there must not bring it
  // into the machine.
  snap.registers.gpr[0] = 5;
  std::fill(core.ram.begin() + 60, core.ram.begin() + 300, 0xEE);
  core.gte.writeControl(26, 0x1234);  // H
  const auto restored = snap.restoreInto(core);
  EXPECT_EQ(restored.ranges, 1u);
  // 300 - 60 = 240 bytes, joined into one range however the comparison divides RAM.
  EXPECT_EQ(restored.bytes, 240u);
  EXPECT_EQ(core.gpr[0], 0u);
  // The snapshot keeps the GTE control registers after the 32 data registers, so control 26 is
  // entry 58.
  EXPECT_EQ(core.gte.readControl(26), snap.gte.registers[32 + 26]);
}

}  // namespace
}  // namespace kestrun::test
