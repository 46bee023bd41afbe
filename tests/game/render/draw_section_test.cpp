// The game's draw section under a guest redraw, and what the draw replay drops while it replays.
#include "game/render/draw_section.h"

#include "game/frame/display_frame.h"
#include "game/render/draw_notes.h"
#include "game/runtime/override_table.h"
#include "game/title_machine.h"
#include "runtime/psx/present/guest_redraw.h"

namespace kestrun::test {
namespace {

// Runs the game's present routine through DrawSection under a guest redraw and checks which draw
// list comes back, which ordering table entries count as linked, and that overrides note nothing
// during a replay. The guest finds the routine through a chain of pointers, so the fixture plants
// a scene record whose word +8 leads to code each test supplies at kPresent.
constexpr std::uint32_t kScene = 0x80050100;
constexpr std::uint32_t kPresent = 0x80050200;

class DrawSectionTest : public TitleMachineTest {
 public:
  void SetUp() override {
    const psx::cpu::ImageIdentity image = core.imageCatalog().activate("resident", {0x10000, 0x6E9F0}, 1);
    registry().bindAuthenticatedImage(jostleton::runtime::GuestImage::resident, image, {0x10000, 0x6E9F0});
    jostleton::registerOverrideTable(core);
    // The word at 0x8004E0DC points to the scene, whose word +8 is the routine to run. The current
    // table is set as well, because the draw list address is taken from it.
    core.mem_w32(0x8004E0DC, kScene, psx::cpu::ExecutableWriteSource::mapped_store);
    core.mem_w32(kScene + 8, kPresent, psx::cpu::ExecutableWriteSource::mapped_store);
    core.mem_w32(jostleton::kCurrentOrderingTable, jostleton::kOrderingTableB,
                 psx::cpu::ExecutableWriteSource::mapped_store);
    core.gpr[psx::cpu::kSp] = 0x801FFF00;
  }
  jostleton::DrawSection section;
};

TEST_F(DrawSectionTest, TheDrawListBeginsAtTheCurrentTablesLastEntry) {
  put(kPresent, {mips::jr(mips::kRa), 0});
  {
    // The inner scope ends the redraw before the stack pointer is checked, as the registers are
    // given back when it is destroyed.
    psx::present::GuestRedraw redraw(core);
    EXPECT_EQ(section.draw(core, redraw), jostleton::kOrderingTableB + 0x3FFC);
  }
  EXPECT_EQ(core.gpr[psx::cpu::kSp], 0x801FFF00u) << "the redraw gives the registers back";

  // A present routine that reads a sound register stops the redraw there.
  put(kPresent, {mips::lui(mips::kT0, 0x1F80), mips::lw(mips::kT1, 0x1C00, mips::kT0), 0, mips::jr(mips::kRa), 0});
  LogCapture quiet;
  psx::present::GuestRedraw redraw(core);
  EXPECT_FALSE(section.draw(core, redraw));
}

TEST_F(DrawSectionTest, OnlyTheLastEntriesOfBothTablesAreLinked) {
  struct Case {
    std::uint32_t address;
    bool linked;
  };
  // The segment bits are ignored, and so is the offset within the word: 0x8005F78E lies two bytes
  // into a last entry and still counts. The entries 4 bytes lower do not, nor does 0x8005B790, the
  // other end of a table.
  for (const Case c : {Case{0x8005F78C, true}, Case{0x80063798, true}, Case{0x0005F78C, true}, Case{0xA0063798, true},
                       Case{0x8005F78E, true}, Case{0x8005F788, false}, Case{0x80063794, false},
                       Case{0x8005B790, false}}) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(section.linked(c.address), c.linked);
  }
}

TEST_F(DrawSectionTest, NothingIsNotedOrBegunWhileASectionIsReplayed) {
  for (const std::uint32_t routine : {0x80014540u, 0x80019A60u, 0x8001D3B0u}) putTracingStub(routine);
  put(0x80040000, {mips::jr(mips::kRa), 0});
  jostleton::DrawReplay& replay = jostleton::session(core).drawReplay;
  // A value here marks a replay in progress. The overrides must then leave notes and generations
  // alone but still run the game's routines, which is why three trace entries are expected.
  replay.frame.replayingAt = 0.5f;
  core.gpr[psx::cpu::kRa] = 0x80040000;
  core.gpr[psx::cpu::kA0] = 0x80120000;
  jostleton::render::deriveView(&core);
  core.gpr[psx::cpu::kA3] = 0x80120000;
  jostleton::render::modelDraw(&core);
  // One record at 0x80120000 would be begun by this call outside a replay, so generation 0 below
  // shows that it was held back.
  core.gpr[psx::cpu::kA1] = 1;
  core.gpr[psx::cpu::kA2] = 0x80120000;
  jostleton::render::bufferComponentInit(&core);
  replay.frame.replayingAt.reset();
  EXPECT_TRUE(replay.contexts.notes.empty());
  EXPECT_TRUE(replay.components.notes.empty());
  EXPECT_EQ(jostleton::session(core).incarnations.generation(0x80120000), 0u);
  EXPECT_EQ(trace().size(), 3u) << "the game's routines still ran";
}

}  // namespace
}  // namespace kestrun::test
