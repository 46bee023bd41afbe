// The display frame and the GPU overrides, over tracing stubs at the game routines they call.
#include "game/frame/display_frame.h"

#include "game/boot/boot_prefix.h"
#include "game/frame/frame_driver.h"
#include "game/title_machine.h"
#include "runtime/psx/machine/exec/image_catalog.h"

namespace kestrun::test {
namespace {

// Checks the display frame, the ordering-table clear and the GPU transfer by running them natively
// on guest memory whose called routines are replaced by stubs that log arguments and return
// addresses. The fixture lays out an idle process state, a frame buffer record and both ordering
// tables. Display tests step the frame driver first, then call the display frame and compare the
// log, guest memory and, in one case, elapsed ticks.
constexpr std::uint32_t kRecord = 0x80070000;
constexpr std::uint32_t kIdleState = 0x80050000;
constexpr std::uint32_t kReturnStub = 0x80040000;

class DisplayFrameTest : public TitleMachineTest {
 public:
  void SetUp() override {
    for (const std::uint32_t routine : {0x800338E8u, 0x8002ED68u, 0x80017388u, 0x8002F598u, 0x8002F35Cu, 0x8002F254u,
                                        0x8002EDD0u, 0x8003194Cu}) {
      putTracingStub(routine);
    }
    put(kReturnStub, {mips::jr(mips::kRa), 0});
    // Enter, update and present all return at once, so stepFrame opens a new iteration without
    // reaching the display frame itself. Each test is then free to call it once, the most the
    // driver accepts per iteration.
    put(kIdleState, {kReturnStub, kReturnStub, kReturnStub});
    core.mem_w32(jostleton::kProcessStateWord, kIdleState, psx::cpu::ExecutableWriteSource::mapped_store);
    core.imageCatalog().activate("resident", {0x10000, 0x6E9F0}, 1);
    core.gpr[psx::cpu::kSp] = 0x801FFF00;
    for (int i = 0; i < 4; ++i) w32(kRecord + 4 * static_cast<std::uint32_t>(i), 0x11110000 + static_cast<std::uint32_t>(i));
    w32(kRecord + 16, 0x42);
    w32(kRecord + 20, 0x24);
    w32(jostleton::kCurrentOrderingTable, jostleton::kOrderingTableA);
    // Different values above each table let the swap test tell which table's word was copied from
    // +0x4000 to +0x4008.
    w32(jostleton::kOrderingTableB + 0x4000, 0xB000);
    w32(jostleton::kOrderingTableA + 0x4000, 0xA000);
  }
  void w32(std::uint32_t address, std::uint32_t value) {
    core.mem_w32(address, value, psx::cpu::ExecutableWriteSource::mapped_store);
  }
  jostleton::FrameDriver& driver() { return static_cast<jostleton::FrameDriver&>(game->requireFrameDriver()); }
  void displayFrame(std::uint32_t fields) {
    core.gpr[psx::cpu::kA0] = fields;
    jostleton::displayFrame(&core);
  }
};

TEST_F(DisplayFrameTest, WithoutAFrameBufferNothingIsDeliveredSubmittedOrSwapped) {
  driver().stepFrame(core, 1);
  const std::uint32_t sp = core.gpr[psx::cpu::kSp];
  const std::uint64_t before = game->timing.emulatedCpuTicks();
  displayFrame(2);
  // Three calls of 17-instruction stubs and their loop charges; an empty arena charges nothing.
  EXPECT_EQ(game->timing.emulatedCpuTicks() - before, (11 + 17) + (2 + 17) + (2 + 17));
  EXPECT_EQ(driver().fieldsDelivered(), 0u);
  EXPECT_EQ(core.mem_r32(jostleton::kCurrentOrderingTable), jostleton::kOrderingTableA);
  const std::vector<TracedCall> calls = trace();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].routine, 0x800338E8u);
  EXPECT_EQ(calls[0].ra, 0x800272D8u);
  // Arguments compared with themselves always match, so this pins only the routine, a0 and the
  // return address.
  EXPECT_EQ(calls[1], (TracedCall{0x8002ED68, 0, calls[1].a1, calls[1].a2, calls[1].a3, 0x800272E0}));
  EXPECT_EQ(calls[2].routine, 0x80017388u);
  EXPECT_EQ(calls[2].ra, 0x800273F0u);
  EXPECT_EQ(core.gpr[psx::cpu::kSp], sp);
}

TEST_F(DisplayFrameTest, ConsecutiveFramesSwapTheOrderingTables) {
  w32(jostleton::kFrameBufferRecord, kRecord);
  for (std::uint32_t frame = 1; frame <= 2; ++frame) {
    SCOPED_TRACE(frame);
    driver().stepFrame(core, frame);
    // Resets the log after the step, so the second pass doesn't also see the first frame's calls.
    w32(TitleMachineTest::kTrace, 0);
    const std::uint32_t table = core.mem_r32(jostleton::kCurrentOrderingTable);
    const std::uint32_t next = table == jostleton::kOrderingTableA ? jostleton::kOrderingTableB : jostleton::kOrderingTableA;
    displayFrame(3);
    EXPECT_EQ(driver().fieldsDelivered(), 3u);
    EXPECT_EQ(core.mem_r32(jostleton::kCurrentOrderingTable), next);
    EXPECT_EQ(core.mem_r32(jostleton::kDisplayedFrames), frame);
    EXPECT_EQ(core.mem_r32(next + 0x4008), core.mem_r32(next + 0x4000));
    const std::vector<TracedCall> calls = trace();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[2].routine, 0x8002F598u);
    EXPECT_EQ(calls[2].ra, 0x80027398u);
    const std::uint32_t record = calls[2].a0;
    // The table in use selects one of two 8-byte areas in the frame buffer record. Frame 1 uses
    // table A and expects words 0x11110000 and 0x11110001; frame 2 uses B, offset 8, and expects
    // 0x11110002 and 0x11110003.
    const std::uint32_t area = table == jostleton::kOrderingTableA ? 0 : 8;
    EXPECT_EQ(core.mem_r32(record), 0x11110000u + area / 4);
    EXPECT_EQ(core.mem_r32(record + 4), 0x11110001u + area / 4);
    EXPECT_EQ(core.mem_r32(record + 8), 8u << 16);
    EXPECT_EQ(core.mem_r32(record + 12), 256u | (240u << 16));
    // The two record words are packed as bytes: 0x24 from +20 goes low, 0x42 from +16 goes high.
    EXPECT_EQ(core.mem_r16(record + 16), 0x4224u);
    // The finished table is submitted from its last entry, 4095 * 4 = 0x3FFC, because the links
    // run downwards. The other table is the one cleared next, with 4096 entries.
    EXPECT_EQ(calls[3], (TracedCall{0x8002F35C, table + 0x3FFC, calls[3].a1, calls[3].a2, calls[3].a3, 0x800273A8}));
    EXPECT_EQ(calls[4], (TracedCall{0x8002F254, next, 4096, calls[4].a2, calls[4].a3, 0x800273DC}));
    EXPECT_EQ(calls[5].routine, 0x80017388u);
  }
}

TEST_F(DisplayFrameTest, OrderingTableClearLinksEachEntryToTheOneBelow) {
  struct Case {
    std::uint32_t count;
    std::uint32_t written;
  };
  for (const Case c : {Case{1, 1}, Case{4, 4}, Case{0x10000, 0x10000}}) {
    SCOPED_TRACE(c.count);
    constexpr std::uint32_t base = 0x80100000;
    // The loop also fills one word past the table, which must still hold 0xDEAD after the clear.
    for (std::uint32_t i = 0; i <= c.written; ++i) w32(base + 4 * i, 0xDEAD);
    core.gpr[psx::cpu::kA0] = base;
    core.gpr[psx::cpu::kA1] = c.count;
    jostleton::gpuClearTable(&core);
    EXPECT_EQ(core.mem_r32(base), 0xFFFFFFu);
    // Links keep only 24 address bits: entry 1 at 0x80100004 holds 0x100000. ASSERT stops at the
    // first bad link instead of reporting thousands.
    for (std::uint32_t i = 1; i < c.written; ++i) ASSERT_EQ(core.mem_r32(base + 4 * i), (base + 4 * (i - 1)) & 0xFFFFFC);
    EXPECT_EQ(core.mem_r32(base + 4 * c.written), 0xDEADu);
    EXPECT_EQ(core.gpr[psx::cpu::kV0], c.count);
    EXPECT_EQ(core.mem_r32(0x80067A90), 0x7FFFFFFFu);
  }
  jostleton::gpuTimeoutCheck(&core);
  EXPECT_EQ(core.gpr[psx::cpu::kV0], 0u);
}

TEST_F(DisplayFrameTest, ATransferOfAnEmptyRectangleWritesNoPacket) {
  constexpr std::uint32_t rect = 0x80071000;
  w32(rect, 0x00100020);
  w32(rect + 4, 0x00080000);  // width 0, height 8
  // A transfer with a non-empty rectangle stores the record's first word here, so an intact marker
  // shows that no packet was built.
  w32(0x800679F4, 0xDEAD);
  const std::uint32_t sp = core.gpr[psx::cpu::kSp];
  // The transfer makes guest calls of its own, so s0, ra and sp must come back as the caller left
  // them.
  core.gpr[psx::cpu::kS0] = 0x5050;
  core.gpr[psx::cpu::kRa] = 0x80012344;
  core.gpr[psx::cpu::kA0] = rect;
  core.gpr[psx::cpu::kA1] = 5;
  core.gpr[psx::cpu::kA2] = 6;
  const std::uint64_t before = game->timing.emulatedCpuTicks();
  jostleton::gpuTransfer(&core);
  EXPECT_EQ(game->timing.emulatedCpuTicks() - before, (12 + 17) + (4 + 17) + 4 + 6) << "two stub calls and the charges";
  EXPECT_EQ(core.gpr[psx::cpu::kV0], 0xFFFFFFFFu);
  EXPECT_EQ(core.mem_r32(0x800679F4), 0xDEADu);
  EXPECT_EQ(core.gpr[psx::cpu::kSp], sp);
  EXPECT_EQ(core.gpr[psx::cpu::kS0], 0x5050u);
  EXPECT_EQ(core.gpr[psx::cpu::kRa], 0x80012344u);
  const std::vector<TracedCall> calls = trace();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (TracedCall{0x8002EDD0, 0x8004D040, rect, calls[0].a2, calls[0].a3, 0x8003168C}));
  // Both calls happen even for an empty rectangle, since the size is tested only after the wait;
  // the result is then -1.
  EXPECT_EQ(calls[1], (TracedCall{0x8003194C, 2, 0x8003189C, calls[1].a2, calls[1].a3, 0x8003171C}));
}

}  // namespace
}  // namespace kestrun::test
