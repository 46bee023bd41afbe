/*
 * Exercises stores made while a rollback run is armed: they reach guest memory at once, but
 * outside the kept spans they are logged without an invalidation and undone later. Order matters:
 * arm() opens a run, keepStores() comes before the stores it is to cover, and rollBack() closes
 * the innermost run.
 */
#include "tests/runtime/psx/machine/core/machine_fixture.h"

namespace kestrun::test {
namespace {

using psx::cpu::ExecutableWriteSource;

class WriteRollbackTest : public MachineTest {};

TEST_F(WriteRollbackTest, StoreInARunThatKeepsNothingIsUnbookedAndUndone) {
  core.mem_w32(0x80040000, 0x11111111, ExecutableWriteSource::native);
  const std::uint64_t before = totalInvalidations();

  core.writeRollback.arm();
  core.mem_w32(0x80040000, 0x22222222, ExecutableWriteSource::cpu);
  core.mem_w8(0x80040001, 0x33, ExecutableWriteSource::cpu);
  EXPECT_EQ(core.mem_r32(0x80040000), 0x22223322u);  // written
  EXPECT_EQ(totalInvalidations(), before);            // not notified
  EXPECT_EQ(core.writeRollback.entries.size(), 2u);   // logged

  // The undo has to go newest first. The byte store replaced 0x22, so restoring in logged order
  // would put back the word and then that byte, leaving 0x11112211.
  core.writeRollback.rollBack();
  EXPECT_EQ(core.mem_r32(0x80040000), 0x11111111u);
  EXPECT_FALSE(core.writeRollback.open());
  EXPECT_TRUE(core.writeRollback.entries.empty());
  EXPECT_TRUE(core.writeRollback.saved.empty());
}

TEST_F(WriteRollbackTest, KeptStoresSurviveAndTouchingRangesMerge) {
  core.writeRollback.arm();
  core.keepStores({0x80050000, 4});  // [a, b)
  core.keepStores({0x80050004, 4});  // [b, c)
  // This store lies in neither span alone, only in their union 0x80050000 to 0x80050008, so it is
  // kept only if the spans were merged.
  core.mem_w32(0x80050002, 0xCAFEF00D, ExecutableWriteSource::cpu);  // over b - 2 .. b + 1
  core.mem_w32(0x80050008, 0xDEADBEEF, ExecutableWriteSource::cpu);  // outside: undone
  EXPECT_EQ(invalidations(ExecutableWriteSource::cpu), 1u);            // only the kept one is booked
  core.writeRollback.rollBack();
  EXPECT_EQ(core.mem_r32(0x80050002), 0xCAFEF00Du);
  EXPECT_EQ(core.mem_r32(0x80050008), 0u);
}

TEST_F(WriteRollbackTest, NestedRunsUndoInnerKeepsAtTheOuterRollback) {
  core.writeRollback.arm();
  const std::uint32_t outer = core.writeRollback.epoch;
  core.mem_w32(0x80060000, 1, ExecutableWriteSource::cpu);

  const std::uint32_t inner = core.writeRollback.arm();
  EXPECT_NE(inner, outer);
  core.keepStores({0x80060010, 4});
  core.mem_w32(0x80060010, 2, ExecutableWriteSource::cpu);  // kept by the inner run only
  core.mem_w32(0x80060020, 3, ExecutableWriteSource::cpu);  // kept by neither
  core.mem_w32(0x80060000, 4, ExecutableWriteSource::cpu);  // kept by neither, overwrites an outer store

  core.writeRollback.rollBack();
  EXPECT_EQ(core.writeRollback.epoch, outer);
  EXPECT_EQ(core.mem_r32(0x80060010), 2u);
  EXPECT_EQ(core.mem_r32(0x80060020), 0u);
  EXPECT_EQ(core.mem_r32(0x80060000), 1u);

  // A keep in the inner run protects a store from that run's rollback only; the outer run still
  // undoes it and brings back 0.
  core.writeRollback.rollBack();
  EXPECT_EQ(core.mem_r32(0x80060010), 0u);
  EXPECT_EQ(core.mem_r32(0x80060000), 0u);
}

TEST_F(WriteRollbackTest, ARunWhoseKeepListIsClearedKeepsNothing) {
  core.writeRollback.arm();
  core.keepStores({0x80070000, 16});
  // Zeroing the count is enough to withdraw the span already listed.
  core.writeRollback.runs.back().keepsListed = 0;
  core.mem_w32(0x80070000, 9, ExecutableWriteSource::cpu);
  core.writeRollback.rollBack();
  EXPECT_EQ(core.mem_r32(0x80070000), 0u);
}

using WriteRollbackDeathTest = WriteRollbackTest;

TEST_F(WriteRollbackDeathTest, KeepingAnythingButGuestStorageIsABrokenContract) {
  core.writeRollback.arm();
  EXPECT_DEATH(core.keepStores({0x1F801070, 4}), "kept span 0x1F801070\\+0x4 is not guest storage");
  EXPECT_DEATH(core.keepStores({0x801FFFFE, 4}), "not guest storage");
}

}  // namespace
}  // namespace kestrun::test
