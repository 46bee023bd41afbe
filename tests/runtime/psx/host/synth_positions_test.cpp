// What the player sees of kestrun-synth's moving quad with interpolated frames on, read from a
// present shot of every picture: the quad moves right 8 pixels a two-field frame and jumps back
// from the right end of its path to the left end every 26 frames. No picture may show it further
// left than the one before but at that jump, and none may show it somewhere between the two ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/present_shots.h"
#include "support/test_support.h"
#include "synth_run.h"
#include "synth_title.h"

namespace {

using kestrun::synth::holds;
using kestrun::synth::runIn;
using kestrun::test::ProcessResult;

// The quad's orange, (248, 128, 0) in the guest's 15 bits, over the frame's red fill: no other
// primitive of the frame, flat or shaded, comes near it.
bool quadPixel(const std::uint8_t* p) { return p[0] > 200 && p[1] > 90 && p[1] < 170 && p[2] < 60; }

TEST(InBetweenPositions, SynthQuadNeverStepsBackAndIsNeverDrawnBetweenTheEndsOfItsJump) {
  kestrun::test::TempDir dir;
  const kestrun::synth::SynthTitle title{SYNTH_EXE};
  std::string error;
  ASSERT_TRUE(kestrun::synth::makeDisc(title.exe(), dir / "synth.chd", &error)) << error;
  std::string shots;
  for (int picture = 10; picture <= 90; ++picture) shots += (shots.empty() ? "" : ",") + std::to_string(picture);
  const ProcessResult r =
      runIn(dir.path(), KESTRUN_SYNTH, {},
            {"KESTRUN_DISC=synth.chd", "KESTRUN_NOPACE=1", "KESTRUN_WATCHDOG=60", "KESTRUN_FPS60=1", "KESTRUN_RENDER_PATH=record",
             "KESTRUN_PRESENT_SINK=512x384", "KESTRUN_NATIVE_FRAMES=90", "KESTRUN_PRESENT_SHOT_AT=" + shots});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(holds(r, " backwards=0 ")) << r.output;

  const std::vector<kestrun::test::ShownShot> shown = kestrun::test::shownShots(dir.path() / "scratch/screenshots");
  ASSERT_GE(shown.size(), 150u) << "two pictures a frame for frames 10 to 89";
  const kestrun::test::MarkColumns marks = kestrun::test::markColumns(shown, quadPixel);
  ASSERT_TRUE(marks.fault.empty()) << marks.fault;
  const std::vector<int>& columns = marks.columns;
  const std::vector<std::string>& names = marks.names;
  // Two sink columns to a guest pixel: the jump drops the quad by 400 columns, half of it would be
  // a ghost in the middle.
  for (const std::size_t i : kestrun::test::stepsBack(columns, 300)) {
    ADD_FAILURE() << names[i] << " shows the quad at " << columns[i] << ", left of " << columns[i - 1] << " in "
                  << names[i - 1];
  }
  std::size_t jumps = 0;
  for (std::size_t i = 1; i < columns.size(); ++i) jumps += columns[i - 1] - columns[i] >= 300 ? 1 : 0;
  EXPECT_GE(jumps, 2u);
}

}  // namespace
