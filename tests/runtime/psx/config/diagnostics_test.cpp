/*
 * Checks how the debugging knobs turn environment text into typed settings, and what they log when
 * the text cannot be used. launch() from the fixture sets the variables, empties messages and
 * registers the knobs anew; the getters are then called and their results compared with the log.
 * Because messages starts empty at each launch, a check on it covers only what happened since the
 * latest one.
 */
#include "runtime/psx/config/diagnostics.h"

#include <gtest/gtest.h>

#include "runtime/psx/config/config.h"
#include "tests/runtime/psx/config/knob_fixture.h"

namespace {

using Diagnostics = kestrun::test::KnobTest;
using Frames = std::vector<uint32_t>;

TEST_F(Diagnostics, FrameListsAndCounts) {
  launch({{"KESTRUN_SNAP_AT", "100,200 300"}, {"KESTRUN_SNAP_MAX", "-3"}, {"KESTRUN_SNAP_EVERY", "4294967302"}});
  psx::config::SnapshotSchedule schedule = psx::config::snapshot_schedule();
  EXPECT_EQ(schedule.frames, (Frames{100, 200, 300}));
  EXPECT_EQ(schedule.max, 0);
  EXPECT_EQ(schedule.every, 6);  // the low 32 bits

  // Numbers follow C prefixes here: 0x10 is 16 and 010 is octal 8. A tab separates items just as a
  // comma or a space does.
  launch({{"KESTRUN_SNAP_AT", "0x10"}, {"KESTRUN_SHOT_AT", "010\t2"}});
  EXPECT_EQ(psx::config::snapshot_schedule().frames, Frames{16});
  EXPECT_EQ(psx::config::snapshot_schedule().max, 8);
  EXPECT_EQ(psx::config::gpu_shot_frames(), (Frames{8, 2}));
  EXPECT_TRUE(messages.empty());

  // One malformed item discards the whole list, while an empty item between two commas is skipped.
  launch({{"KESTRUN_SNAP_AT", "12a"}, {"KESTRUN_PAD_SHOT_AT", "1,,2"}});
  EXPECT_EQ(psx::config::snapshot_schedule().frames, Frames{});
  EXPECT_EQ(psx::config::pad_shot_frames(), (Frames{1, 2}));
  EXPECT_EQ(messages, std::vector<std::string>{
                          "[cfg:error] KESTRUN_SNAP_AT='12a' is not a list of frame numbers; nothing is scheduled"});
}

TEST_F(Diagnostics, StoreWatch) {
  using Range = std::pair<uint32_t, uint32_t>;
  launch({{"KESTRUN_CW", "1000,2000"}, {"KESTRUN_CW_MAX", "0"}, {"KESTRUN_CW_GPR", "on"}});
  psx::config::StoreWatchSettings watch = psx::config::store_watch();
  // Both bounds are read as hex even without 0x, so 1000 means 0x1000.
  EXPECT_EQ(watch.range, Range(0x1000, 0x2000));
  // An explicit 0 is kept and is not replaced by the default of 64.
  EXPECT_EQ(watch.max_hits, 0);
  EXPECT_TRUE(watch.registers);
  EXPECT_FALSE(watch.backtrace);

  launch({{"KESTRUN_CW", "0x1000,0x2000"}});
  EXPECT_EQ(psx::config::store_watch().range, Range(0x1000, 0x2000));
  EXPECT_EQ(psx::config::store_watch().max_hits, 64);
  launch({{"KESTRUN_CW", "1000"}});
  watch = psx::config::store_watch();
  // A single address is no range. The raw text is still handed back and nothing is logged, so a
  // caller can tell this from an unset knob by looking at text.
  EXPECT_EQ(watch.range, std::nullopt);
  EXPECT_EQ(watch.text, "1000");
  EXPECT_TRUE(messages.empty());
}

TEST_F(Diagnostics, PadMasksAndSpuOffset) {
  launch({{"KESTRUN_FORCE_BUTTONS", "0x4000"}, {"KESTRUN_FORCE_HOLD", "10000"},
          {"KESTRUN_FORCE_HOLD_AT", "-5"}, {"KESTRUN_SPUBT", "1a8"}});
  psx::config::ForcedInput forced = psx::config::forced_input();
  EXPECT_EQ(forced.buttons, 0x4000);
  // 10000 is read as hex 0x10000, one more than 16 bits can hold, so there is no mask.
  EXPECT_EQ(forced.hold, std::nullopt);
  EXPECT_EQ(forced.hold_at, 0);
  EXPECT_EQ(forced.stop_at, -1);
  EXPECT_EQ(psx::config::spu_write_backtrace(), 0x1A8u);

  launch({{"KESTRUN_FORCE_BUTTONS", "zz"}, {"KESTRUN_SPUBT", "g1"}});
  EXPECT_EQ(psx::config::forced_input().buttons, std::nullopt);
  EXPECT_EQ(psx::config::forced_input().hold, std::nullopt);  // empty: no mask, no message
  EXPECT_EQ(psx::config::spu_write_backtrace(), std::nullopt);
  // The getter parses and logs afresh on each call. Two calls to forced_input() give two equal
  // lines, so adding a call above changes this list.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "[cfg:error] KESTRUN_FORCE_BUTTONS='zz' is not a hex pad mask; ignored",
                          "[cfg:error] KESTRUN_FORCE_BUTTONS='zz' is not a hex pad mask; ignored",
                          "[config:error] KESTRUN_SPUBT=g1 is not a hex SPU register offset; ignored"}));
}

TEST_F(Diagnostics, GuestPokes) {
  // An entry is address:value with an optional width in bytes, all in hex with or without 0x. The
  // width is 1 when left out, and the empty entry between the commas is skipped, which leaves
  // three.
  launch({{"KESTRUN_GUEST_POKE", "801FF000:2A,801FF004:1234:2,,0x10:0x20:4"}});
  std::optional<std::vector<psx::config::GuestPoke>> pokes = psx::config::guest_poke();
  ASSERT_TRUE(pokes);
  ASSERT_EQ(pokes->size(), 3u);
  EXPECT_EQ((*pokes)[0].address, 0x801FF000u);
  EXPECT_EQ((*pokes)[0].value, 0x2Au);
  EXPECT_EQ((*pokes)[0].width, 1u);
  EXPECT_EQ((*pokes)[1].width, 2u);
  EXPECT_EQ((*pokes)[2].value, 0x20u);
  EXPECT_EQ((*pokes)[2].width, 4u);

  // Refused in turn: widths 3 and 8, a missing value, a fourth field, and a list whose second
  // entry is bad. That last one shows that no part of a faulty list is used.
  for (const char* bad : {"801FF000:2A:3", "801FF000:2A:8", "801FF000", "1:2:4:4", "1:2,x:1"}) {
    launch({{"KESTRUN_GUEST_POKE", bad}});
    EXPECT_EQ(psx::config::guest_poke(), std::nullopt) << bad;
    EXPECT_EQ(psx::config::guest_poke_text(), bad);
  }
  launch({});
  // Unset gives an empty list, not nullopt, which is kept for text that failed to parse.
  EXPECT_EQ(psx::config::guest_poke()->size(), 0u);
  EXPECT_TRUE(messages.empty());
}

// That none of them is saved is covered with the other knobs.
TEST_F(Diagnostics, RuntimeChangesAreSeen) {
  // There is no launch between the change and the read, so the getters must look up the current
  // value on each call.
  EXPECT_TRUE(psx::config::set_runtime("KESTRUN_MEMCENSUS", "1"));
  EXPECT_TRUE(psx::config::memory_census());
  EXPECT_TRUE(psx::config::set_runtime("KESTRUN_SCENEDUMP", "12"));
  EXPECT_EQ(psx::config::gpu_scene_dump_frame(), 12);
}

}  // namespace
