// CHD track records: accepted layouts and the LBA arithmetic across tracks, and every refusal.
#include <gtest/gtest.h>

#include "runtime/psx/cd/disc.h"

namespace {

using psx::cd::DiscTrackInfo;
using psx::cd::parseTrackMetadata;

// running is both input and output: it holds the next free LBA, and an accepted record moves it
// on. The three records must therefore be parsed in track order, since each start builds on the
// total left by the record before.
TEST(TrackMetadata, TracksFollowEachOtherWithTheirGaps) {
  int32_t running = -150;
  DiscTrackInfo t1, t2, t3;
  ASSERT_TRUE(parseTrackMetadata(
      "TRACK:1 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:1000 PREGAP:0 PGTYPE:MODE2_RAW PGSUB:RW POSTGAP:0",
      true, running, t1));
  EXPECT_EQ(t1.number, 1);
  // The count opens at -150, so the 150 frames ahead of LBA 0 come back as track 1's pregap
  // although its record says 0. That leaves running at -150 + 150 + 1000 = 1000.
  EXPECT_EQ(t1.start, 0);
  EXPECT_EQ(t1.frames, 1000);
  EXPECT_EQ(t1.pregap, 150);
  ASSERT_TRUE(parseTrackMetadata(
      "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:500 PREGAP:150 PGTYPE:AUDIO PGSUB:RW POSTGAP:0",
      true, running, t2));
  // 1000 + 150 = 1150: a pregap whose type lacks the V takes up addresses but is not counted in
  // FRAMES, so all 500 frames remain and running becomes 1650.
  EXPECT_EQ(t2.start, 1150);
  EXPECT_EQ(t2.frames, 500);
  EXPECT_EQ(t2.pregap, 150);
  EXPECT_EQ(t2.pregapInImage, 0);
  // A pregap stored in the image ("V" pregap type) lies ahead of index 1 inside FRAMES.
  ASSERT_TRUE(parseTrackMetadata(
      "TRACK:3\tTYPE:AUDIO\nSUBTYPE:NONE FRAMES:300 PREGAP:75 PGTYPE:VAUDIO PGSUB:RW POSTGAP:2",
      true, running, t3));
  // The 300 stored frames include the 75 of pregap, so index 1 lies 75 further on and 225 frames
  // are left.
  EXPECT_EQ(t3.start, 1650 + 75);
  EXPECT_EQ(t3.frames, 225);
  EXPECT_EQ(t3.pregap, 0);
  EXPECT_EQ(t3.pregapInImage, 75);
  EXPECT_EQ(t3.postgap, 2);
  EXPECT_EQ(running, 1650 + 75 + 2 + 225);

  // The older record has only the first four keys.
  running = -150;
  DiscTrackInfo old;
  ASSERT_TRUE(parseTrackMetadata("TRACK:1 TYPE:AUDIO SUBTYPE:NONE FRAMES:20", false, running, old));
  EXPECT_EQ(old.start, 0);
  EXPECT_EQ(running, 20);
}

TEST(TrackMetadata, RefusesUnsupportedOrMalformedRecords) {
  // Valid gap keys complete each head, so a refusal comes from the head alone. A refused record
  // must also leave running as it was.
  const std::string tail = " PREGAP:0 PGTYPE:MODE2_RAW PGSUB:RW POSTGAP:0";
  const char* bad[] = {
      "TRACK:1 TYPE:MODE1 SUBTYPE:NONE FRAMES:10",
      "TRACK:1 TYPE:MODE2_RAW SUBTYPE:RW FRAMES:10",
      "TRACK:0 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:10",
      "TRACK:100 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:10",
      "TRACK:1 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:0",
      "TRACK:1 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:-4",
      "TRACK:1 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:1x",
      "TYPE:MODE2_RAW TRACK:1 SUBTYPE:NONE FRAMES:10",
      "TRACK: TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:10",
      "TRACK:1 TYPE:MODE2_RAW SUBTYPE:NONE",
      "TRACK:1 TYPE:mode2_raw SUBTYPE:NONE FRAMES:10",
      "",
  };
  for (const char* head : bad) {
    int32_t running = -150;
    DiscTrackInfo t;
    EXPECT_FALSE(parseTrackMetadata(head + tail, true, running, t)) << head;
    EXPECT_EQ(running, -150) << head;
  }
  const char* badGaps[] = {
      "TRACK:1 TYPE:AUDIO SUBTYPE:NONE FRAMES:10 PREGAP:-1 PGTYPE:AUDIO PGSUB:RW POSTGAP:0",
      "TRACK:1 TYPE:AUDIO SUBTYPE:NONE FRAMES:10 PREGAP:0 PGTYPE:AUDIO PGSUB:RW POSTGAP:-1",
      "TRACK:1 TYPE:AUDIO SUBTYPE:NONE FRAMES:10 PREGAP:11 PGTYPE:VAUDIO PGSUB:RW POSTGAP:0",
      "TRACK:1 TYPE:AUDIO SUBTYPE:NONE FRAMES:10 PREGAP:0 PGSUB:RW PGTYPE:AUDIO POSTGAP:0",
      "TRACK:1 TYPE:AUDIO SUBTYPE:NONE FRAMES:10 PREGAP:0 PGTYPE:AUDIO PGSUB:RW",
      "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:2147483647 PREGAP:0 PGTYPE:AUDIO PGSUB:RW POSTGAP:0",
  };
  for (const char* record : badGaps) {
    // Starting from 10, the last record would end past the largest int32_t. The PREGAP:11 record
    // claims more stored pregap than its 10 frames can hold.
    int32_t running = 10;
    DiscTrackInfo t;
    EXPECT_FALSE(parseTrackMetadata(record, true, running, t)) << record;
  }
}

}  // namespace
