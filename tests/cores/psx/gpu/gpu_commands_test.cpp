// The GP0 command table: every row's word count, headroom, draw-time flag and handler slots,
// and which generated variant each slot holds.

#include <cstring>
#include <string>

#include "gpu_fixture.h"

namespace gpu_test {
namespace {

// One inclusive opcode range whose entries share a shape. The rows of the table ascend from 00h to
// FFh without a gap or an overlap, which the total checked at the end of the first test depends
// on.
struct Row {
  uint32_t first, last;
  uint8_t words, headroom;
  bool untimed;
  const char* handler;  // null: no handler; "*": a generated family
};

// The opcode map as the console's GP0 port defines it.
const Row kRows[] = {
    {0x00, 0x00, 1, 1, true, nullptr},
    {0x01, 0x01, 1, 2, false, "Command_ClearCache"},
    {0x02, 0x02, 3, 3, false, "Command_FBFill"},
    {0x03, 0x1E, 1, 1, true, nullptr},
    {0x1F, 0x1F, 1, 1, false, "Command_IRQ"},
    {0x20, 0x23, 4, 1, false, "*"},
    {0x24, 0x27, 7, 1, false, "*"},
    {0x28, 0x2B, 4, 1, false, "*"},
    {0x2C, 0x2F, 7, 1, false, "*"},
    {0x30, 0x33, 6, 1, false, "*"},
    {0x34, 0x37, 9, 1, false, "*"},
    {0x38, 0x3B, 6, 1, false, "*"},
    {0x3C, 0x3F, 9, 1, false, "*"},
    {0x40, 0x47, 3, 1, false, "*"},
    {0x48, 0x4F, 3, 1, false, "*"},
    {0x50, 0x57, 4, 1, false, "*"},
    {0x58, 0x5F, 4, 1, false, "*"},
    {0x60, 0x63, 3, 3, false, "*"},
    {0x64, 0x67, 4, 3, false, "*"},
    {0x68, 0x6B, 2, 2, false, "*"},
    {0x6C, 0x6F, 3, 3, false, "*"},
    {0x70, 0x73, 2, 2, false, "*"},
    {0x74, 0x77, 3, 3, false, "*"},
    {0x78, 0x7B, 2, 2, false, "*"},
    {0x7C, 0x7F, 3, 3, false, "*"},
    {0x80, 0x9F, 4, 2, false, "Command_FBCopy"},
    {0xA0, 0xBF, 3, 2, false, "Command_FBWrite"},
    {0xC0, 0xDF, 3, 2, false, "Command_FBRead"},
    {0xE0, 0xE0, 1, 1, true, nullptr},
    {0xE1, 0xE1, 1, 2, false, "Command_DrawMode"},
    {0xE2, 0xE2, 1, 2, false, "Command_TexWindow"},
    {0xE3, 0xE3, 1, 1, true, "Command_Clip0"},
    {0xE4, 0xE4, 1, 1, true, "Command_Clip1"},
    {0xE5, 0xE5, 1, 1, true, "Command_DrawingOffset"},
    {0xE6, 0xE6, 1, 2, false, "Command_MaskSetting"},
    {0xE7, 0xFF, 1, 1, true, nullptr},
};

TEST(GpuCommands, EveryRowHasItsShape) {
  int covered = 0;
  for (const Row& r : kRows) {
    for (uint32_t op = r.first; op <= r.last; ++op, ++covered) {
      SCOPED_TRACE(op);
      const GPU_CommandEntry& e = Commands[op];
      EXPECT_EQ(e.word_count, r.words);
      EXPECT_EQ(e.fifo_headroom, r.headroom);
      EXPECT_EQ(e.runs_without_draw_time, r.untimed);
      // The four rows are the abr blend modes and the eight slots combine texture depth with mask
      // evaluation, so an opcode has 32 handlers. They must be all set or all null, even where the
      // axes make no difference.
      for (uint32_t row = 0; row < 4; ++row) {
        for (uint32_t slot = 0; slot < 8; ++slot) {
          EXPECT_EQ(e.handler[row][slot] != nullptr, r.handler != nullptr);
          const char* name = gpuHandlerName(op, row, slot);
          // A generated family is checked here only for being present; the next test checks which
          // variant sits in each slot.
          if (r.handler && std::strcmp(r.handler, "*") != 0) { EXPECT_STREQ(name, r.handler); }
        }
      }
    }
  }
  // A range left out of the rows or listed twice would move this total.
  EXPECT_EQ(covered, 256);
}

// The name the slot rules give (blend by opcode bit 1 and abr, mask by the slot's upper half,
// depth by TexMode with 3 as 2), built here independently of the generator.
std::string expectedName(uint32_t op, uint32_t abr, uint32_t slot) {
  static const char* kBlend[4] = {"avg", "add", "sub", "addq"};
  const std::string bm = std::string("BM") + ((op & 2) ? kBlend[abr] : "opaque");
  const std::string me = slot >= 4 ? "ME1" : "ME0";
  const bool textured = op & 4;
  // Bit 0 counts only on textured opcodes: 24h gives TM1 and 25h TM0, while 20h and 21h both give
  // TM0.
  const std::string tm = textured && !(op & 1) ? "TM1" : "TM0";
  // The lower two slot bits are the depth, so slots 2 and 3 both give MO2, and 6 and 7 do the same
  // with ME1. Untextured opcodes stay at MO0 in every slot.
  const int depth = textured ? std::min<int>(slot & 3, 2) : 0;
  const std::string mo = "MO" + std::to_string(depth);
  if (op < 0x40) {
    return std::string("G_Command_DrawPolygon_NV") + ((op & 8) ? "4" : "3") + ((op & 0x10) ? "_G1" : "_G0") +
           (textured ? "_T1_" : "_T0_") + bm + "_" + tm + "_" + mo + "_" + me;
  }
  // Line names carry no texture, TM or depth part, so bit 2 of the opcode and the lower slot bits
  // have no effect on them.
  if (op < 0x60) {
    return std::string("Command_DrawLine_") + ((op & 8) ? "P1" : "P0") + ((op & 0x10) ? "_G1_" : "_G0_") + bm +
           "_" + me;
  }
  // Bits 3 and 4 select the sprite size: 64h gives S0 and 7Ch gives S3.
  return "Command_DrawSprite_S" + std::to_string((op >> 3) & 3) + (textured ? "_T1_" : "_T0_") + bm + "_" + tm +
         "_" + mo + "_" + me;
}

TEST(GpuCommands, FamilySlotsHoldTheVariantTheirAxesName) {
  for (uint32_t op = 0x20; op < 0x80; ++op)
    for (uint32_t abr = 0; abr < 4; ++abr)
      for (uint32_t slot = 0; slot < 8; ++slot)
        ASSERT_EQ(gpuHandlerName(op, abr, slot), expectedName(op, abr, slot))
            << std::hex << op << " " << abr << " " << slot;
  // Names written out by hand catch a mistake in the helper itself. 26h has bits 1 and 2 set and
  // bit 0 clear, so it blends by row 2 (sub) with TM1; slot 5 is depth 1 in the upper half, hence
  // MO1 and ME1.
  EXPECT_STREQ(gpuHandlerName(0x26, 2, 1 + 4), "G_Command_DrawPolygon_NV3_G0_T1_BMsub_TM1_MO1_ME1");
  EXPECT_STREQ(gpuHandlerName(0x22, 3, 4), "G_Command_DrawPolygon_NV3_G0_T0_BMaddq_TM0_MO0_ME1");
  EXPECT_STREQ(gpuHandlerName(0x66, 0, 3), "Command_DrawSprite_S0_T1_BMavg_TM1_MO2_ME0");
}

// This compares the function pointers rather than the names, so two copies of one variant under
// different addresses would fail.
TEST(GpuCommands, SlotsThatShareAVariantShareAHandler) {
  // Opcode 44h draws like 40h; an odd untextured opcode like its even neighbour; TexMode 3
  // like 2; an opaque opcode the same in every abr row.
  for (uint32_t abr = 0; abr < 4; ++abr) {
    for (uint32_t slot = 0; slot < 8; ++slot) {
      EXPECT_EQ(Commands[0x44].handler[abr][slot], Commands[0x40].handler[abr][slot]);
      EXPECT_EQ(Commands[0x29].handler[abr][slot], Commands[0x28].handler[abr][slot]);
      EXPECT_EQ(Commands[0x61].handler[abr][slot], Commands[0x60].handler[abr][slot]);
      // 24h has bit 1 clear, so it is opaque and abr cannot matter.
      EXPECT_EQ(Commands[0x24].handler[abr][slot], Commands[0x24].handler[0][slot]);
    }
    EXPECT_EQ(Commands[0x34].handler[abr][3], Commands[0x34].handler[abr][2]);
    EXPECT_EQ(Commands[0x7C].handler[abr][7], Commands[0x7C].handler[abr][6]);
    // Depths 1 and 2 must differ, or the equalities above would also hold for a table with one
    // handler everywhere.
    EXPECT_NE(Commands[0x34].handler[abr][1], Commands[0x34].handler[abr][2]);
  }
  // 26h has bit 1 set, so rows 0 (avg) and 1 (add) need different handlers.
  EXPECT_NE(Commands[0x26].handler[0][0], Commands[0x26].handler[1][0]);
}

}  // namespace
}  // namespace gpu_test
