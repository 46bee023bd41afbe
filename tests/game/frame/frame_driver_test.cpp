// The frame driver over scripted process states: entries in one step, the broken contracts that
// end the process, the fields it delivers and its progress lines.
#include "game/frame/frame_driver.h"

#include "game/boot/boot_prefix.h"
#include "game/title_machine.h"
#include "runtime/psx/machine/exec/image_catalog.h"
#include "support/mips_words.h"

namespace kestrun::test {
namespace {

using namespace mips;  // NOLINT: instruction encoders

constexpr std::uint32_t kCode = 0x80040000;
constexpr std::uint32_t kDriverReturn = kCode;           // jr ra
constexpr std::uint32_t kToB = kCode + 0x40;       // switches to state B
constexpr std::uint32_t kToC = kCode + 0x80;       // switches to state C
constexpr std::uint32_t kToZero = kCode + 0xC0;    // clears the process-state word
constexpr std::uint32_t kStateA = 0x80050000;
constexpr std::uint32_t kStateB = 0x80050010;
constexpr std::uint32_t kStateC = 0x80050020;
constexpr std::uint32_t kStateNoEnter = 0x80050030;
constexpr std::uint32_t kStateNoUpdate = 0x80050040;
constexpr std::uint32_t kStateToZero = 0x80050050;

std::vector<std::uint32_t> switchTo(std::uint32_t state) {
  return {lui(kT0, 0x8006), lui(kT1, state >> 16), ori(kT1, kT1, state), sw(kT1, 0xB648 - 0x10000, kT0), jr(kRa), 0};
}

class FrameDriverTest : public TitleMachineTest {
 public:
  void SetUp() override {
    put(kDriverReturn, {jr(kRa), 0});
    put(kToB, switchTo(kStateB));
    put(kToC, switchTo(kStateC));
    put(kToZero, switchTo(0));
    put(kStateA, {kToB, kDriverReturn, kDriverReturn});
    put(kStateB, {kToC, kDriverReturn, kDriverReturn});
    put(kStateC, {kDriverReturn, kDriverReturn, kDriverReturn});
    put(kStateNoEnter, {0, kDriverReturn, kDriverReturn});
    put(kStateNoUpdate, {kDriverReturn, 0, kDriverReturn});
    put(kStateToZero, {kToZero, kDriverReturn, kDriverReturn});
    core.imageCatalog().activate("scripted", {0x40000, 0x41000}, 3);
    core.gpr[psx::cpu::kSp] = 0x801FFF00;
  }

  jostleton::FrameDriver& driver() { return static_cast<jostleton::FrameDriver&>(game->requireFrameDriver()); }
  void state(std::uint32_t word) {
    core.mem_w32(jostleton::kProcessStateWord, word, psx::cpu::ExecutableWriteSource::mapped_store);
  }
};

TEST_F(FrameDriverTest, EnterRoutinesThatSwitchStatesAreFollowedInOneStep) {
  state(kStateA);
  LogCapture log;
  const auto fence = game->framePresenter.fence;
  driver().stepFrame(core, 1);
  EXPECT_EQ(driver().stateEntries(), 3u);
  EXPECT_EQ(core.mem_r32(jostleton::kProcessStateWord), kStateC);
  EXPECT_EQ(core.gpr[psx::cpu::kS0], kStateC);
  EXPECT_EQ(core.gpr[17], 0x80060000u);
  EXPECT_TRUE(log.has("jostleton-frame", "process state -> 0x80050000 (entry #1, enter=0x80040040 update=0x80040000 present=0x80040000)"));
  EXPECT_TRUE(log.has("jostleton-frame", "process state -> 0x80050010 (entry #2, enter=0x80040080 update=0x80040000 present=0x80040000)"));
  EXPECT_TRUE(log.has("jostleton-frame", "process state -> 0x80050020 (entry #3, enter=0x80040000 update=0x80040000 present=0x80040000)"));
  // The present routine never reached the display frame: the frame is committed unpresented.
  EXPECT_EQ(driver().fieldsDelivered(), 0u);
  EXPECT_EQ(game->framePresenter.fence, fence + 1);
}

TEST_F(FrameDriverTest, TheDwellLineComesAtPowersOfTwoOnly) {
  state(kStateC);
  LogCapture log;
  for (std::uint32_t frame = 1; frame <= 9; ++frame) driver().stepFrame(core, frame);
  for (std::uint32_t frame = 1; frame <= 9; ++frame) {
    const bool expected = frame == 1 || frame == 2 || frame == 4 || frame == 8;
    EXPECT_EQ(log.contains("f" + std::to_string(frame) + ": dwelling in state 0x80050020 for " + std::to_string(frame) +
                           " frame(s)"),
              expected)
        << frame;
  }
  EXPECT_EQ(driver().stateEntries(), 1u);
}

TEST_F(FrameDriverTest, FieldsDeliveredAreTheRequestOrMore) {
  state(kStateC);
  driver().stepFrame(core, 1);
  driver().deliverDisplayFields(core, 2);
  EXPECT_EQ(driver().fieldsDelivered(), 2u);
  // A frame that ran three fields long gets the fields elapsed plus one, more than it asked for.
  driver().stepFrame(core, 2);
  const std::uint32_t field = 33868800ull * 1000 / 59817 + 1;
  game->timing.advanceGuestInstructionTicks(3 * field);
  driver().deliverDisplayFields(core, 1);
  EXPECT_EQ(driver().fieldsDelivered(), 4u);
}

TEST_F(FrameDriverTest, EachStepChargesTheLoopInstructionsAroundItsCalls) {
  // Guest time across a step is the routines' own instructions (2 for a plain return, 6 for a
  // switch) plus the loop's charges: 4 before and after each enter, 4 between entries, 1 after
  // them, 4 before the update, 4 before and after the present.
  struct Case {
    const char* name;
    std::uint32_t state;  // stored in the process-state word first; 0: left as it is
    std::uint64_t ticks;
  };
  const Case cases[] = {
      {"one entry", kStateC, (4 + 2 + 4) + 1 + (4 + 2) + (4 + 2 + 4)},
      {"a dwell step", 0, (4 + 2) + (4 + 2 + 4)},
      {"three entries", kStateA, (4 + 6 + 4) + 4 + (4 + 6 + 4) + 4 + (4 + 2 + 4) + 1 + (4 + 2) + (4 + 2 + 4)},
  };
  std::uint32_t frame = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.state != 0) state(c.state);
    const std::uint64_t before = game->timing.emulatedCpuTicks();
    driver().stepFrame(core, frame++);
    EXPECT_EQ(game->timing.emulatedCpuTicks() - before, c.ticks);
  }
}

using FrameDriverDeathTest = FrameDriverTest;

TEST_F(FrameDriverDeathTest, BrokenContractsEndTheProcess) {
  struct Case {
    std::uint32_t state;
    const char* line;
  };
  const Case cases[] = {
      {0, "retail process runner has no current state"},
      {kStateToZero, "retail process runner has no current state"},
      {kStateNoEnter, "process state 0x80050030 has no enter function"},
      {kStateNoUpdate, "process state 0x80050040 has an incomplete update/present pair"},
  };
  for (const Case& c : cases) {
    state(c.state);
    EXPECT_DEATH(driver().stepFrame(core, 1), c.line);
  }
  state(kStateC);
  driver().stepFrame(core, 1);
  EXPECT_DEATH(driver().deliverDisplayFields(core, 0), "retail display requested 0 fields; expected a bounded positive cadence");
  EXPECT_DEATH(driver().deliverDisplayFields(core, 5), "retail display requested 5 fields; expected a bounded positive cadence");
  driver().deliverDisplayFields(core, 1);
  EXPECT_DEATH(driver().deliverDisplayFields(core, 1), "retail process iteration invoked DisplayFrame more than once");
}

}  // namespace
}  // namespace kestrun::test
