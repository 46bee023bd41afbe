// BIOS call dispatch: events, the device table, the kernel and pad work areas, the interrupt chain
// calls of vector C0, and what is not served.

#include "runtime/psx/machine/hle/bios_fixture.h"

namespace kestrun::test {
namespace {

// These are function numbers of vector B, passed to call(), which also fails the test when the
// dispatcher does not serve the function.
constexpr std::uint32_t kOpenEvent = 0x08, kCloseEvent = 0x09, kWaitEvent = 0x0A, kTestEvent = 0x0B;
constexpr std::uint32_t kEnableEvent = 0x0C, kDeliver = 0x07, kUndeliver = 0x20;
constexpr std::uint32_t kClass = 0xF0000003;

// The table has 16 slots and a handle is 0xF1000000 plus the slot index. Opening a seventeenth
// event yields 0xFFFFFFFF; closing handle 0xF1000005 frees slot 5, and the next open gets that
// same handle back.
TEST_F(BiosTest, EventTableFillsAndReusesFreedSlots) {
  for (std::uint32_t i = 0; i < 16; ++i) EXPECT_EQ(call('B', kOpenEvent, kClass, 1, 0x2000, 0), 0xF1000000 + i);
  EXPECT_EQ(call('B', kOpenEvent, kClass, 1, 0x2000, 0), 0xFFFFFFFFu);
  EXPECT_EQ(call('B', kCloseEvent, 0xF1000005), 1u);
  EXPECT_EQ(call('B', kOpenEvent, kClass, 1, 0x2000, 0), 0xF1000005u);
}

TEST_F(BiosTest, InvalidHandlesChangeNothing) {
  call('B', kOpenEvent, kClass, 1, 0x2000, 0);
  // The bad handles sit on both sides of the valid range: 0xF1000010 is index 16, one past the
  // last slot, while 0 and 0xF0FFFFFF lie below the base.
  for (std::uint32_t handle : {0xF1000010u, 0u, 0xF0FFFFFFu}) {
    for (std::uint32_t fn : {kCloseEvent, kWaitEvent, kTestEvent, kEnableEvent, 0x0Du}) {
      EXPECT_EQ(call('B', fn, handle), 0u) << std::hex << handle << " " << fn;
    }
  }
  // Slot 0 was opened before the loop, so a result of 1 here shows that no bad handle closed it.
  EXPECT_EQ(call('B', kCloseEvent, 0xF1000000), 1u);
  EXPECT_EQ(call('B', kCloseEvent, 0xF1000000), 0u);  // closed already
}

// The spec is matched as a bit mask: delivering 0x04 reaches a slot opened with 0x0C, because they
// share that bit, but not one opened with 0x01.
TEST_F(BiosTest, DeliveryMarksOnlyOpenEnabledMatchingSlots) {
  const std::uint32_t enabled = call('B', kOpenEvent, kClass, 0x0C, 0x2000, 0);
  const std::uint32_t idle = call('B', kOpenEvent, kClass, 0x0C, 0x2000, 0);
  const std::uint32_t otherSpec = call('B', kOpenEvent, kClass, 0x01, 0x2000, 0);
  call('B', kEnableEvent, enabled);
  call('B', kEnableEvent, otherSpec);
  call('B', kDeliver, kClass, 0x04);
  EXPECT_EQ(call('B', kTestEvent, enabled), 1u);
  EXPECT_EQ(call('B', kTestEvent, enabled), 0u);  // consumed
  EXPECT_EQ(call('B', kTestEvent, idle), 0u);
  EXPECT_EQ(call('B', kTestEvent, otherSpec), 0u);

  // Consuming the mark leaves the slot enabled, so a second delivery marks it again without
  // another enable call.
  call('B', kDeliver, kClass, 0x04);
  EXPECT_EQ(call('B', kWaitEvent, enabled), 1u);
  EXPECT_EQ(call('B', kTestEvent, enabled), 0u);  // the wait consumed it
}

TEST_F(BiosTest, UndeliveryClearsReadyModeSlotsEvenWhenDisabled) {
  const std::uint32_t ready = call('B', kOpenEvent, kClass, 1, 0x2000, 0);
  // Mode 0x1000 with handler address 0 gives a callback slot with no routine to run, which leaves
  // only its mark to observe.
  const std::uint32_t callback = call('B', kOpenEvent, kClass, 1, 0x1000, 0);
  call('B', kEnableEvent, ready);
  call('B', kEnableEvent, callback);
  call('B', kDeliver, kClass, 1);
  call('B', 0x0D, ready);  // disable
  call('B', kUndeliver, kClass, 1);
  EXPECT_EQ(call('B', kTestEvent, ready), 0u);
  EXPECT_EQ(call('B', kTestEvent, callback), 1u);  // other modes keep their state
}

TEST_F(BiosTest, DeviceTableInstallsOnceAndRefusesAFifth) {
  LogCapture log;
  hle().deviceAdd("bu");
  hle().deviceAdd("bu");
  EXPECT_EQ(hle().deviceCount, 1);
  // Entries are 80 bytes apart from 0x8000F900, and the names follow the four entries: 0x8000F900
  // + 4 * 80 = 0x8000FA40. The first word of an entry points to its name.
  EXPECT_EQ(word(0x150), 0x8000F900u);
  EXPECT_EQ(word(0x154), 80u);
  EXPECT_EQ(word(0x8000F900), 0x8000FA40u);
  EXPECT_EQ(text(0x8000FA40, 3), std::string("bu\0", 3));
  hle().deviceAdd("cdrom");
  hle().deviceAdd("tty");
  hle().deviceAdd("a-name-longer-than-fifteen");
  hle().deviceAdd("fifth");
  EXPECT_EQ(hle().deviceCount, 4);
  // Names take 16 bytes each, so the fourth is at 0x8000FA40 + 3 * 16 = 0x8000FA70, cut to 15
  // characters to keep room for the terminating zero.
  EXPECT_EQ(text(0x8000FA70, 16), std::string("a-name-longer-t\0", 16));
  EXPECT_TRUE(log.contains("device table full (4 entries) — 'fifth' NOT installed."));
  EXPECT_EQ(hle().deviceFind("cdrom"), 0x8000F950u);
  EXPECT_EQ(hle().deviceFind("nope"), 0u);
  // A nonzero value goes in first so that the clearing done by deviceUnhook can be seen.
  core.mem_w32(0x8000F950 + 0x34, 7, psx::cpu::ExecutableWriteSource::cpu);
  hle().deviceUnhook(0x8000F950);
  EXPECT_EQ(word(0x8000F950 + 0x34), 0u);
}

TEST_F(BiosTest, WorkAreaIsWrittenOnceAndPadServiceFollowsThePadCalls) {
  EXPECT_EQ(call('B', 0x57), 0x8000F000u);
  // The marker overwrites a word of the area after the first call; it would be lost if the second
  // call built the area again.
  core.mem_w32(0x8000F800, 0x12345678, psx::cpu::ExecutableWriteSource::cpu);
  EXPECT_EQ(call('B', 0x56), 0x8000F800u);
  EXPECT_EQ(word(0x8000F800), 0x12345678u);  // not written again
  EXPECT_EQ(word(0x8000F16C), 0x8000E000u);

  EXPECT_TRUE(hle().biosPadShouldService());  // before pad initialisation
  EXPECT_EQ(call('B', 0x12), 0u);
  EXPECT_FALSE(hle().biosPadShouldService());
  call('B', 0x13);
  EXPECT_TRUE(hle().biosPadShouldService());
  // The address selects the action: entry 0xE894 stops pad service and 0xE884 starts it. Segment
  // bits are ignored, so the 0xA000E884 mirror works as well.
  hle().applyPadWorkAreaAction(core, *hle().padWorkAreaAction(0x8000E894));
  EXPECT_FALSE(hle().biosPadShouldService());  // service word cleared
  hle().applyPadWorkAreaAction(core, *hle().padWorkAreaAction(0xA000E884));
  EXPECT_TRUE(hle().biosPadShouldService());
  call('B', 0x14);
  EXPECT_FALSE(hle().biosPadShouldService());

  EXPECT_TRUE(hle().isPadWorkAreaEntry(0x0000E894));
  EXPECT_FALSE(hle().isPadWorkAreaEntry(0x8000E888));
  // The entry addresses count only while the word at 0x8000F16C still points to the work area, so
  // clearing it makes the same lookup return nothing.
  core.mem_w32(0x8000F16C, 0, psx::cpu::ExecutableWriteSource::cpu);  // the guest replaced the area
  EXPECT_FALSE(hle().padWorkAreaAction(0x8000E894).has_value());
}

TEST_F(BiosTest, FixedResultsAndUnservedFunctions) {
  struct Case {
    char letter;
    std::uint32_t function;
    std::uint32_t a0;
    std::uint32_t v0;
  };
  // offer() presets v0 to 0xCCCCCCCC, so even an expected 0 proves that the call wrote its result.
  for (const Case& c : {Case{'A', 0x44, 0, 0}, Case{'B', 0x0E, 0, 0xFF000000}, Case{'B', 0x10, 77, 77},
                        Case{'B', 0x4B, 0, 1}, Case{'C', 0x1C, 0, 0}, Case{'B', 0x18, 0, 0}}) {
    EXPECT_EQ(call(c.letter, c.function, c.a0), c.v0) << c.letter << std::hex << c.function;
  }
  // These go through offer() because call() would report an unserved function as a failure.
  EXPECT_FALSE(offer('B', 0x11));
  EXPECT_FALSE(offer('C', 0x04));
  EXPECT_FALSE(offer('C', 0x1D));
  EXPECT_FALSE(offer('D', 0x00));
  EXPECT_TRUE(hle().biosCallKeepsHostState('A', 0x33));
  EXPECT_FALSE(hle().biosCallKeepsHostState('A', 0x2A));
  EXPECT_TRUE(hle().biosCallKeepsHostState('B', 0x2A));
}

TEST_F(BiosTest, ReturnFromExceptionWithoutACustomExitEndsTheProcess) {
  // The death test runs the call in a child process, so the tests after it still run.
  EXPECT_DEATH(offer('B', 0x17), "ReturnFromException called without an active custom exit");
}

TEST_F(BiosTest, CustomExitWithoutAContinuationEndsTheProcess) {
  EXPECT_EQ(call('B', 0x19, kScratch), 0u);  // a buffer whose ra word is 0
  // Mask bit 0 lets the vblank interrupt through; without it the poll would have nothing to
  // deliver and would not reach the custom exit.
  hle().iMask = 1;
  core.raiseInterrupt(IrqBit::vblank);
  EXPECT_DEATH(hle().irqPoll(core), "custom exception exit violated B0:0x17 contract \\(result=0\\)");
}

TEST_F(BiosTest, InterruptChainOrdersByPriorityAndCapsAtEight) {
  LogCapture log;
  EXPECT_EQ(call('C', 0x02, 5, 0x80001000), 0x80001000u);
  call('C', 0x02, 1, 0x80001010);
  call('C', 0x02, 5, 0x80001020);  // equal priority: after the earlier one
  // Lower priorities come first. Before this call the order is 0x80001010, 0x80001000, 0x80001020;
  // enqueuing 0x80001000 again with priority 0 moves it to the front and the count stays 3.
  call('C', 0x02, 0, 0x80001000);  // again: moved by its new priority
  ASSERT_EQ(hle().chainCount, 3);
  EXPECT_EQ(hle().chainElements[0], 0x80001000u);
  EXPECT_EQ(hle().chainElements[1], 0x80001010u);
  EXPECT_EQ(hle().chainElements[2], 0x80001020u);
  for (std::uint32_t i = 0; i < 5; ++i) call('C', 0x02, 9, 0x80002000 + 16 * i);
  call('C', 0x02, 9, 0x80003000);
  EXPECT_EQ(hle().chainCount, 8);
  EXPECT_TRUE(log.contains("interrupt chain full (8) — dropping elem 0x80003000."));
  // Removal goes by element address: priority 0 is passed although the element was queued with 1.
  // Later elements close the gap, so 0x80001020 moves from index 2 to 1.
  EXPECT_EQ(call('C', 0x03, 0, 0x80001010), 0x80001010u);
  EXPECT_EQ(hle().chainCount, 7);
  EXPECT_EQ(hle().chainElements[1], 0x80001020u);
}

// The value in a0 selects the service: 1 enters a critical section and 2 leaves it. Entering
// returns 1 in v0 if interrupts were enabled before and 0 if they were not, which lets guest code
// nest sections.
TEST_F(BiosTest, SyscallEntersAndLeavesCriticalSections) {
  core.cop0[12] = 0x401;  // IEc set
  core.cop0[13] = 0x0400;
  core.gpr[psx::cpu::kA0] = 1;
  EXPECT_EQ(psx::cpu::handleSyscall(core, 0x80010040), 0);
  EXPECT_EQ(core.gpr[psx::cpu::kV0], 1u);
  EXPECT_EQ(hle().irqEnabled, 0u);
  EXPECT_EQ(core.cop0[12] & 1, 0u);
  EXPECT_EQ(core.cop0[14], 0x80010040u);
  // Bits 2 to 6 of the cause register hold the exception code, 8 for a syscall; the pending
  // interrupt bits 8 to 15 must survive the update.
  EXPECT_EQ((core.cop0[13] >> 2) & 0x1F, 8u);
  EXPECT_EQ(core.cop0[13] & 0xFF00, 0x0400u);
  EXPECT_EQ(psx::cpu::handleSyscall(core, 0x80010048), 0);
  EXPECT_EQ(core.gpr[psx::cpu::kV0], 0u);  // already in a critical section

  core.gpr[psx::cpu::kA0] = 2;
  EXPECT_EQ(psx::cpu::handleSyscall(core, 0x80010050), 0);
  EXPECT_EQ(hle().irqEnabled, 1u);
  EXPECT_EQ(core.cop0[12] & 1, 1u);
  // With a0 = 3 the handler returns 1 instead of the 0 seen for the two critical section services.
  core.gpr[psx::cpu::kA0] = 3;
  EXPECT_EQ(psx::cpu::handleSyscall(core, 0x80010058), 1);

  // A Core built without a Game around it gets the separate result 2.
  auto bare = std::make_unique<Core>(runtime);
  EXPECT_EQ(psx::cpu::handleSyscall(*bare, 0x80010058), 2);
}

}  // namespace
}  // namespace kestrun::test
