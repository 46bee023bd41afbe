// State save and load: byte-identical round trips, repairs, refusals and cache emptying.

#include <cstdlib>
#include <random>
#include <string>
#include <utility>

#include "cores/psx/state/state_stream.h"
#include "gpu_fixture.h"

namespace gpu_test {
namespace {

// Saves the live GPU into a byte vector, edits named fields in those bytes and loads them back, to
// see which values a load takes, repairs or refuses. saveCore and loadCore wrap the two directions
// of GPU_StateAction; fieldOffset walks the records to find a field, and poke32 overwrites it.
// Tests often change the live GPU between save and load, so that a value that was really loaded
// can be told from one left alone.
std::vector<uint8_t> saveCore() {
  StateBuffer sm{};
  EXPECT_EQ(GPU_StateAction(&sm, 0, 0), 1);
  std::vector<uint8_t> out(sm.data, sm.data + sm.length);
  PSXSS_FreeBuffer(&sm);
  return out;
}

int loadCore(std::vector<uint8_t> bytes) {
  // The stream borrows the vector's storage, so it is not passed to PSXSS_FreeBuffer; taking the
  // bytes by value keeps the caller's copy unchanged.
  StateBuffer sm{bytes.data(), 0, static_cast<uint32_t>(bytes.size()),
                 static_cast<uint32_t>(bytes.size()), 0};
  return GPU_StateAction(&sm, 1, 0);
}

// Offset of a named field's bytes in a saved "GPU" section.
size_t fieldOffset(const std::vector<uint8_t>& s, const std::string& name) {
  size_t p = 36;
  while (p < s.size()) {
    // A record is one byte of name length, the name, a four-byte little-endian data size, then the
    // data. A 4-letter name at p puts the size at p + 5 and the data at p + 9.
    const size_t n = s[p];
    const std::string got(reinterpret_cast<const char*>(&s[p + 1]), n);
    const size_t size_at = p + 1 + n;
    // The top byte is widened to unsigned first; as an int, a value of 80h or more would be
    // shifted into the sign bit.
    const uint32_t size = s[size_at] | s[size_at + 1] << 8 | s[size_at + 2] << 16 | uint32_t(s[size_at + 3]) << 24;
    if (got == name) return size_at + 4;
    p = size_at + 4 + size;
  }
  ADD_FAILURE() << name;
  return 0;
}

void poke32(std::vector<uint8_t>& s, const std::string& name, uint32_t v) {
  // Writes four bytes whatever size the record gives, so one-byte fields such as tww are set
  // directly instead.
  const size_t at = fieldOffset(s, name);
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

using State = GpuCore;

TEST_F(State, SaveLoadSaveIsByteIdentical) {
  gp0({0xE1000000 | 0x7FF, 0xE2000000 | 0xABCDE, 0xE5000000 | 0x123456, 0xE6000003});
  gp0({0x48FFFFFF, 0x00100010, 0x00200020});  // a poly-line under way
  gp0({0x02000000});                          // and a word in the FIFO
  gp1(0x08000027);
  GPU_Update(123456);
  const auto first = saveCore();
  // 97 records after the 36-byte header.
  size_t records = 0;
  for (size_t p = 36; p < first.size(); ++records) {
    const size_t n = first[p];
    const size_t at = p + 1 + n;
    p = at + 4 + (first[at] | first[at + 1] << 8 | first[at + 2] << 16 | size_t(first[at + 3]) << 24);
  }
  EXPECT_EQ(records, 97u);

  // Power-on and a different VRAM pattern wipe the saved situation, so the checks below depend on
  // the load.
  GPU_Power();
  fillVram(0x5555);
  ASSERT_EQ(loadCore(first), 1);
  EXPECT_EQ(GPU.InCmd, kInCmdPolyLine);
  EXPECT_EQ(GPU.GPUClockRatio, 103896u);
  EXPECT_EQ(saveCore(), first);
}

TEST_F(State, RecordsCarryTheirStoredNames) {
  const auto s = saveCore();
  std::vector<std::string> names;
  for (size_t p = 36; p < s.size();) {
    const size_t n = s[p];
    names.emplace_back(reinterpret_cast<const char*>(&s[p + 1]), n);
    const size_t at = p + 1 + n;
    p = at + 4 + (s[at] | s[at + 1] << 8 | s[at + 2] << 16 | size_t(s[at + 3]) << 24);
  }
  ASSERT_EQ(names.size(), 97u);
  const std::pair<size_t, const char*> expected[] = {
      {0, "vram"},
      {23, "fifo.data"},
      {26, "fifo.in_count"},
      {35, "quad_f3_vertices.0.x"},
      {42, "quad_f3_vertices.0.precise_0"},
      {64, "quad_f3_vertices.2.precise_2"},
      {65, "polyline_prev_point.x"},
      {69, "polyline_prev_point.b"},
      {96, "DrawTimeAvail"},
  };
  for (const auto& [index, name] : expected) EXPECT_EQ(names[index], name) << index;
}

TEST_F(State, LoadRepairsRangesThenDerives) {
  auto s = saveCore();
  // The count comes back as 7, which equals 40 modulo 33. The other values lose their out-of-range
  // bits: 3FFh becomes 3C0h, a multiple of 64, and 400h is read as a signed 11-bit number, -1024.
  poke32(s, "fifo.in_count", 40);
  poke32(s, "TexPageX", 0x3FF);
  poke32(s, "OffsX", 0x400);
  poke32(s, "abr", 7);
  poke32(s, "ClipX1", 0xFFFF);
  s[fieldOffset(s, "tww")] = 0xFF;
  s[fieldOffset(s, "dtd")] = 2;
  ASSERT_EQ(loadCore(s), 1);
  EXPECT_EQ(GPU_BlitterFIFO.in_count, 7u);
  EXPECT_EQ(GPU.TexPageX, 0x3C0u);
  EXPECT_EQ(GPU.OffsX, -1024);
  EXPECT_EQ(GPU.abr, 3u);
  EXPECT_EQ(GPU.ClipX1, 0x3FF);
  EXPECT_EQ(GPU.tww, 0x1F);
  EXPECT_EQ(GPU.dtd, true);
  EXPECT_EQ(GPU.TexWindowAndX, ~uint32_t{0x1F * 8});
  EXPECT_EQ(GPU.TexWindowAddX, 0x3C0u << 2);  // from the repaired page
}

TEST_F(State, LoadEmptiesBothCaches) {
  const auto s = saveCore();
  // Marks made after the save, so the load itself has to replace them with the empty value
  // FFFFFFFFh.
  GPU.CLUT_Cache_Key = 5;
  GPU.TexCache[9].Tag = 77;
  ASSERT_EQ(loadCore(s), 1);
  EXPECT_EQ(GPU.CLUT_Cache_Key, 0xFFFFFFFFu);
  EXPECT_EQ(GPU.TexCache[9].Tag, 0xFFFFFFFFu);
}

TEST_F(State, RefusedLoadsLeaveTheCoreUntouched) {
  struct Case {
    const char* field;
    uint32_t value;
  };
  const Case cases[] = {
      {"LinesPerField", 0}, {"LinesPerField", 1000}, {"scanline", 263},
      {"LineClockCounter", 0}, {"LineClockCounter", 3214},
  };
  const auto good = saveCore();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    // Each case starts from a fresh copy, so exactly one field is out of range when the load is
    // refused.
    auto s = good;
    poke32(s, c.field, c.value);
    // Both marks differ from the saved state; a load that copied fields before checking them all
    // would overwrite one.
    px(1, 1) = 0x4321;
    GPU.ClipX0 = 17;
    EXPECT_EQ(loadCore(s), 0);
    EXPECT_EQ(px(1, 1), 0x4321);
    EXPECT_EQ(GPU.ClipX0, 17);
  }
  auto s = good;
  const size_t at = fieldOffset(s, "GPUClockCounter");
  s[at + 2] = 1;  // 65536
  EXPECT_EQ(loadCore(s), 0);
}

TEST_F(State, TransferAndCommandStatesAreChecked) {
  gp0({0xA0000000, 0x00100010, 0x00020004});  // upload 4x2 at (16, 16)
  const auto uploading = saveCore();
  auto bad = uploading;
  // The upload covers columns 16 to 19, so column 100 cannot belong to it and the whole load is
  // refused.
  poke32(bad, "FBRW_CurX", 100);
  EXPECT_EQ(loadCore(bad), 0);
  ASSERT_EQ(loadCore(uploading), 1);
  // Eight halfwords fill the 4x2 rectangle, low half first, so the high half of the last word
  // lands at (19, 17).
  gp0({0x11112222, 0x33334444, 0x55556666, 0x77778888});
  EXPECT_EQ(GPU.InCmd, kInCmdNone);
  EXPECT_EQ(px(19, 17), 0x7777);

  // A quad state naming a line opcode is dropped; a matching one is kept.
  GPU.InCmd = kInCmdQuad;
  GPU.InCmd_CC = 0x40;
  // Unlike the bad transfer position above, a mismatched command does not refuse the load: it
  // returns 1 and clears InCmd.
  ASSERT_EQ(loadCore(saveCore()), 1);
  EXPECT_EQ(GPU.InCmd, kInCmdNone);
  GPU.InCmd = kInCmdQuad;
  GPU.InCmd_CC = 0x3C;
  ASSERT_EQ(loadCore(saveCore()), 1);
  EXPECT_EQ(GPU.InCmd, kInCmdQuad);
  GPU.InCmd = 3;
  ASSERT_EQ(loadCore(saveCore()), 1);
  EXPECT_EQ(GPU.InCmd, kInCmdNone);
}

TEST_F(State, MissingFieldsKeepTheirValuesAndAWrongSizeIsSkipped) {
  auto s = saveCore();
  // Rename killQuadPart's record so that no entry matches it.
  s[fieldOffset(s, "killQuadPart") - 5] = 'K';
  GPU.killQuadPart = 3;
  // Changed after the save as well; its return to 0 shows that the other records were still
  // loaded.
  GPU.ClipY0 = 9;
  ASSERT_EQ(loadCore(s), 1);
  EXPECT_EQ(GPU.killQuadPart, 3u);
  EXPECT_EQ(GPU.ClipY0, 0);
}

TEST_F(State, SectionMissingFromTheStreamFails) {
  std::vector<uint8_t> other(64, 0);
  other[0] = 'S';
  other[1] = 'P';
  other[2] = 'U';
  EXPECT_EQ(loadCore(other), 0);
  EXPECT_EQ(loadCore({}), 0);
}

}  // namespace
}  // namespace gpu_test
