#include "runtime/psx/machine/core/guest_frame.h"

#include "tests/runtime/psx/machine/core/machine_fixture.h"

namespace kestrun::test {
namespace {

using psx::cpu::kRa;
using psx::cpu::kSp;

class GuestFrameTest : public MachineTest {};

TEST_F(GuestFrameTest, OpensLikeTheRoutinesPrologueAndRestoresOnClose) {
  static constexpr std::array<GuestFrameSpill, 8> kSpills = {{
      {31, 44}, {30, 40}, {23, 36}, {22, 32}, {21, 28}, {20, 24}, {17, 20}, {16, 16}}};
  constexpr std::uint32_t s = 0x801FFF00;
  core.gpr[kSp] = s;
  for (const GuestFrameSpill& spill : kSpills) core.gpr[spill.reg] = 0x1000 + spill.reg;
  {
    GuestFrame<48, 8> frame(&core, kSpills);
    EXPECT_EQ(core.gpr[kSp], s - 48);
    for (const GuestFrameSpill& spill : kSpills) {
      EXPECT_EQ(core.mem_r32(s - 48 + static_cast<std::uint32_t>(spill.offset)), 0x1000 + spill.reg);
      core.gpr[spill.reg] = 0;  // the routine body clobbers them
    }
    EXPECT_EQ(core.mem_r32(s - 48), 0u);  // nothing below the lowest slot
    // A slot the routine changes in guest memory is what comes back.
    core.mem_w32(s - 48 + 44, 0x80012345, psx::cpu::ExecutableWriteSource::native);
  }
  EXPECT_EQ(core.gpr[kSp], s);
  EXPECT_EQ(core.gpr[kRa], 0x80012345u);
  EXPECT_EQ(core.gpr[16], 0x1010u);
  EXPECT_EQ(core.gpr[30], 0x101Eu);
}

}  // namespace
}  // namespace kestrun::test
