// The boot prefix: the game's initialisation routines called in order with their arguments and
// return addresses, and the loop head's registers, stack and words.
#include "game/boot/boot_prefix.h"

#include <map>

#include "game/title_machine.h"
#include "runtime/psx/machine/exec/image_catalog.h"

namespace kestrun::test {
namespace {

// Stack pointer at entry. The saved-register slots of the first two frames are checked as offsets
// from it.
constexpr std::uint32_t kEntrySp = 0x801FFF00;

class BootPrefixTest : public TitleMachineTest {
 public:
  void SetUp() override {
    // The stubs stand in for the routines and record each call, so the prefix runs to its end
    // without the game's own code in RAM.
    for (const jostleton::BootPrefixStep& step : jostleton::bootPrefixSteps()) putTracingStub(step.routine);
    core.imageCatalog().activate("resident", {0x10000, 0x6E9F0}, 1);
    core.gpr[psx::cpu::kSp] = kEntrySp;
    // a0 to a3 are registers 4 to 7, so they start as 0xA4 to 0xA7. An argument that still holds
    // its marker in the trace was not set before that call.
    for (unsigned reg = psx::cpu::kA0; reg <= psx::cpu::kA3; ++reg) core.gpr[reg] = 0xA0 + reg;
    // The markers in s0, s1, s2 and ra all differ, so a register saved to the wrong stack slot
    // shows up as the wrong value.
    core.gpr[psx::cpu::kS0] = 0x5050;
    core.gpr[psx::cpu::kS1] = 0x5151;
    core.gpr[18] = 0x5252;
    core.gpr[psx::cpu::kRa] = 0xEEEE;
  }
};

TEST_F(BootPrefixTest, CallsTheGameRoutinesInOrderAndStopsAtTheLoopHead) {
  jostleton::runBootPrefix(core);
  using Call = TracedCall;
  constexpr std::uint32_t a1 = 0xA5, a2 = 0xA6, a3 = 0xA7;
  // Each row is routine, a0 to a3 and ra. The first ten calls still carry the a1 to a3 markers,
  // and a0 loses its own at the third. On MIPS, ra is the call's address plus 8, past the delay
  // slot, so 0x8002719C belongs to a call at 0x80027194.
  const Call expected[] = {
      {0x8002E7A8, 0xA4, a1, a2, a3, 0x8002719C},       {0x800318EC, 0xA4, a1, a2, a3, 0x800271A4},
      {0x8002E9EC, 0, a1, a2, a3, 0x800271AC},          {0x8002D488, 0, a1, a2, a3, 0x800271B4},
      {0x8002EB60, 0, a1, a2, a3, 0x800271BC},          {0x80033494, 0, a1, a2, a3, 0x800271C4},
      {0x8003342C, 0, a1, a2, a3, 0x800271CC},          {0x80027F00, 0, a1, a2, a3, 0x800271D4},
      {0x8003351C, 0, a1, a2, a3, 0x800271E0},          {0x8002ED68, 0, a1, a2, a3, 0x800271E8},
      {0x8002EF7C, 0x8005B640, 0, 0, 0, 0x80027200},    {0x8002ED68, 0, 0, 0, 0, 0x80027208},
      {0x8002AABC, 0, 0, 0, 0, 0x80027210},             {0x80028C94, 0, 0, 0, 0, 0x80027218},
      {0x80011BF8, 0x8004E0F0, 0x80078C90, 0x186370, 0, 0x80010194},
      {0x80012E90, 0x8004E0F0, 0x80078C90, 0x186370, 0, 0x8001019C},
      {0x80013CA4, 0x8004E0F0, 0x80078C90, 0x186370, 0, 0x800101A4},
      {0x800138A4, 0x8004E0F0, 0x80078C90, 0x186370, 0, 0x800101AC},
      {0x800134FC, 0x80050008, 0x80078C90, 0x186370, 0, 0x800101BC},
  };
  const std::vector<TracedCall> calls = trace();
  // Must stop the test on a mismatch, because the loop indexes expected by the trace's length.
  ASSERT_EQ(calls.size(), std::size(expected));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i], expected[i]) << "call " << i + 1 << " to 0x" << std::hex << calls[i].routine << " a0=0x"
                                     << calls[i].a0 << " ra=0x" << calls[i].ra;
  }

  const std::uint32_t sp = core.gpr[psx::cpu::kSp];
  // Three frames are still open at the loop head: 24 + 24 + 32 = 80 bytes.
  EXPECT_EQ(sp, kEntrySp - 80);
  EXPECT_EQ(core.gpr[psx::cpu::kS0], 0x8004E0B8u);
  EXPECT_EQ(core.gpr[18], 0x80060000u);
  EXPECT_EQ(core.gpr[psx::cpu::kRa], 0x800101D0u);
  // s0, a0 and the process state word hold the same address. The next two words read lie 0x24 and
  // 0x28 bytes past it.
  EXPECT_EQ(core.gpr[psx::cpu::kA0], 0x8004E0B8u);
  EXPECT_EQ(core.mem_r32(jostleton::kProcessStateWord), 0x8004E0B8u);
  EXPECT_EQ(core.mem_r32(0x8004E0DC), 0x80078C90u);
  EXPECT_EQ(core.mem_r32(0x8004E0E0), 2u);
  EXPECT_EQ(core.mem_r32(0x800637A8), 0u);
  const std::map<std::uint32_t, std::uint32_t> frames = {
      // The first frame: the start-up code's own ra and s0.
      {kEntrySp - 24 + 20, 0xEEEE}, {kEntrySp - 24 + 16, 0x5050},
      // The second: the return into the start-up code and s0 then.
      {kEntrySp - 48 + 20, 0x80027220}, {kEntrySp - 48 + 16, 0x80060000},
      // The loop head's: s0, ra, s2 and s1 as they were.
      {sp + 16, 0x80078C90}, {sp + 28, 0x800101D0}, {sp + 24, 0x5252}, {sp + 20, 0x5151},
  };
  for (const auto& [address, value] : frames) EXPECT_EQ(core.mem_r32(address), value) << std::hex << address;
}

}  // namespace
}  // namespace kestrun::test
