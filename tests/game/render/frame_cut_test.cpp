// The frame cut, the ordering tables the title names and the pointer that follows their swap.
#include "game/render/frame_cut.h"

#include "game/frame/display_frame.h"
#include "game/render/ordering_tables.h"
#include "game/title_machine.h"

namespace kestrun::test {
namespace {

// Checks the per-frame state around the ordering tables and scene changes, using guest words
// written by hand. A frame is a cut when one of three identity words (state, scene, menu) differs
// from the last noted frame, or when no frame came before. The other tests cover the draw base
// that moves with a table swap, the naming of both tables, and the input phase built from the
// scene and menu words.
class FrameCutTest : public TitleMachineTest {
 public:
  void w32(std::uint32_t address, std::uint32_t value) {
    core.mem_w32(address, value, psx::cpu::ExecutableWriteSource::mapped_store);
  }
  void identity(std::uint32_t state, std::uint32_t scene, std::uint32_t menu) {
    w32(0x8005B648, state);
    w32(0x8009F658, scene);
    w32(0x8009F8A4, menu);
  }
};

TEST_F(FrameCutTest, OnlyTheFirstFrameAndChangedWordsAreCuts) {
  jostleton::FrameCut& cut = jostleton::session(core).frameCut;
  EXPECT_TRUE(runtime.sealedFrameIsCut(core));  // before any frame was sealed
  identity(0x80050000, 0x8009F720, 0x800B6CF4);
  cut.noteFrameEnded(core);
  EXPECT_TRUE(cut.cut);
  // Unpresented steps are never noted: words that changed and changed back between two presented
  // frames leave no cut.
  identity(0x80050010, 0, 0);
  identity(0x80050000, 0x8009F720, 0x800B6CF4);
  cut.noteFrameEnded(core);
  EXPECT_FALSE(runtime.sealedFrameIsCut(core));

  struct Case {
    std::uint32_t state, scene, menu;
  };
  // Each case changes just one word against the case before it: first the state, then the scene,
  // then the menu. So each word is shown to make a cut by itself.
  for (const Case c : {Case{0x80050010, 0x8009F720, 0x800B6CF4}, Case{0x80050010, 0x8009F7A0, 0x800B6CF4},
                       Case{0x80050010, 0x8009F7A0, 0}}) {
    SCOPED_TRACE(c.menu);
    identity(c.state, c.scene, c.menu);
    cut.noteFrameEnded(core);
    EXPECT_TRUE(cut.cut);
    // Noting the same words again must clear the cut, since the comparison is with the frame noted
    // last.
    cut.noteFrameEnded(core);
    EXPECT_FALSE(cut.cut);
  }
}

TEST_F(FrameCutTest, DrawBaseFollowsTheSwapOnlyFromInsideTheOldTable) {
  using jostleton::kOrderingTableA;
  using jostleton::kOrderingTableB;
  struct Case {
    std::uint32_t word, after;
  };
  // A table spans 0x4000 bytes, so +0x3FFF is its last byte inside and +0x4000 the first outside.
  // A word inside keeps its offset in the new table; one outside is left as it was.
  for (const Case c : {Case{kOrderingTableA, kOrderingTableB}, Case{kOrderingTableA + 0x3FFC, kOrderingTableB + 0x3FFC},
                       Case{kOrderingTableA + 0x3FFF, kOrderingTableB + 0x3FFF},
                       Case{kOrderingTableA + 0x4000, kOrderingTableA + 0x4000},
                       Case{kOrderingTableA - 4, kOrderingTableA - 4}, Case{0x80010000, 0x80010000}}) {
    SCOPED_TRACE(c.word);
    w32(jostleton::render::kDrawBase, c.word);
    jostleton::render::followDrawBase(core, kOrderingTableA, kOrderingTableB);
    EXPECT_EQ(core.mem_r32(jostleton::render::kDrawBase), c.after);
  }
}

TEST_F(FrameCutTest, BothOrderingTablesAreNamedDescending) {
  core.otTables.areas.clear();
  jostleton::render::nameOrderingTables(core);
  ASSERT_EQ(core.otTables.areas.size(), 2u);
  // Entries are 4 bytes, so 0x3FFC / 4 gives index 4095, and the address just past the table has
  // no slot.
  EXPECT_EQ(core.otTables.slotOf(jostleton::kOrderingTableA + 0x3FFC)->index, 4095u);
  EXPECT_EQ(core.otTables.slotOf(jostleton::kOrderingTableB)->index, 0u);
  EXPECT_FALSE(core.otTables.slotOf(jostleton::kOrderingTableB + 0x4000));
  EXPECT_TRUE(core.otTables.descending(0));
}

TEST_F(FrameCutTest, InputPhaseKeepsTheLowBitsOfSceneAndMenu) {
  w32(0x8009F658, 0x8009F720);
  w32(0x8009F8A4, 0xFFB6CF4C);
  // The low 24 bits of the scene, 0x09F720, sit above the low 24 bits of the menu, 0xB6CF4C. The
  // menu's top byte 0xFF has to be masked off or it would spill into the scene's part.
  EXPECT_EQ(runtime.inputPhase(core), 0x09F720B6CF4Cull);
}

}  // namespace
}  // namespace kestrun::test
