// The store observer: chosen guest store instructions reported before and after each execution,
// and summarised when the executor shuts down.
#include "runtime/psx/machine/exec/execution_fixture.h"
#include "runtime/psx/config/config.h"

namespace kestrun::test {
namespace {

// A plain function pointer serves as the callback, so the count lives in a global and carries over
// between tests.
std::uint64_t g_observations = 0;
void countObservation(const psx::cpu::StoreObservation&, void*) { ++g_observations; }

using StoreObserverTest = ExecutionTest;
using StoreObserverSetupTest = LoadedMachineTest;

TEST_F(StoreObserverSetupTest, MoreThanEightPcsAreRefusedAndNothingIsArmed) {
  // Nine addresses, 0x80010000 to 0x80010020 in steps of 4, one above the limit. The whole list is
  // refused rather than cut to eight.
  ASSERT_TRUE(psx::config::set_runtime("KESTRUN_STORE_OBSERVE",
                                       "0x80010000,0x80010004,0x80010008,0x8001000C,0x80010010,0x80010014,"
                                       "0x80010018,0x8001001C,0x80010020"));
  LogCapture log;
  psx::cpu::configureStoreObserver(core);
  // Cleared before the checks, so the setting does not reach later tests even if one of them
  // fails.
  psx::config::clear_runtime("KESTRUN_STORE_OBSERVE");
  EXPECT_TRUE(log.contains("refusing KESTRUN_STORE_OBSERVE: more than 8 store PCs"));
  EXPECT_FALSE(core.executor->storeObserverReport().armed);
}

TEST_F(StoreObserverTest, AStoreAtOneAddressIsCountedAndReportedWithoutMoves) {
  const std::uint32_t pcs[] = {at(kStoreWord)};
  g_observations = 0;
  ASSERT_EQ(core.executor->configureStoreObserver(pcs, countObservation, nullptr), psx::cpu::StoreObserverStatus::Done);
  // The address stays the same while the values run 7, 8, 9, so the last write reported is 9.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(call(kStoreWord, {0x80100000, 7u + i}).returned());
  EXPECT_EQ(core.mem_r32(0x80100000), 9u);
  const auto& report = core.executor->storeObserverReport();
  EXPECT_EQ(report.targets[0].before, 3u);
  EXPECT_EQ(report.targets[0].after, 3u);
  // Three executions with one observation before and one after each.
  EXPECT_EQ(g_observations, 6u);
  LogCapture log;
  // Called directly here, so the test need not shut the executor down to see the summary.
  psx::cpu::reportStoreObserver(report);
  EXPECT_TRUE(log.contains("[0] store PC 0x80010380 executed 3 time(s)"));
  EXPECT_TRUE(log.contains("last write: address=0x80100000 value=0x00000009 (base $r4, disp +0, from $r5)"));
  EXPECT_FALSE(log.contains("further address change"));
  EXPECT_FALSE(log.contains("first write"));
}

TEST_F(StoreObserverTest, AStoreThatMovesReportsItsFirstAddress) {
  // The second address is observed but never called, to get the report's line for a store that did
  // not execute.
  const std::uint32_t pcs[] = {at(kStoreWord), at(kAddTwo)};
  ASSERT_EQ(core.executor->configureStoreObserver(pcs, countObservation, nullptr), psx::cpu::StoreObserverStatus::Done);
  ASSERT_TRUE(call(kStoreWord, {0x80100000, 1}).returned());
  ASSERT_TRUE(call(kStoreWord, {0x80100010, 2}).returned());
  LogCapture log;
  psx::cpu::reportStoreObserver(core.executor->storeObserverReport());
  // Two executions at 0x80100000 and 0x80100010 make one change of address. The first write is
  // shown because the last line alone would hide where the store began.
  EXPECT_TRUE(log.contains("from $r5); 1 further address change(s)"));
  EXPECT_TRUE(log.contains("first write: address=0x80100000 value=0x00000001 (the store moved)"));
  EXPECT_TRUE(log.contains("[1] store PC 0x80010020 never executed in "));
}

}  // namespace
}  // namespace kestrun::test
