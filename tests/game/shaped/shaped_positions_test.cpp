// What the player sees of kestrun-shaped's moving square with interpolated frames on, read from a
// present shot of every picture: frames of two fields, then three (frames 66-80), four (81-100,
// with a cut at 90) and two again, the square wrapping from the right edge to the left every 32
// frames. Every picture must show it no further left than the one before, but for the wraps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/psx/host/synth_run.h"
#include "shaped_title.h"
#include "support/present_shots.h"
#include "support/test_support.h"

namespace {

using kestrun::synth::holds;
using kestrun::synth::runIn;
using kestrun::test::ProcessResult;
using kestrun::test::TempDir;

// The square's colour, (255, 192, 0) in the guest's 15 bits, on a black picture.
bool squarePixel(const std::uint8_t* p) { return p[0] > 200 && p[1] > 150 && p[1] < 230 && p[2] < 60; }

TEST(InBetweenPositions, ShapedSquareNeverStepsBackAcrossTwoThreeAndFourFieldFrames) {
  TempDir dir;
  std::string shots;
  for (int picture = 40; picture <= 141; ++picture) shots += (shots.empty() ? "" : ",") + std::to_string(picture);
  const ProcessResult r = runIn(dir.path(), KESTRUN_SHAPED, {},
                                {std::string("KESTRUN_DISC=") + SHAPED_DISC, "KESTRUN_NOPACE=1", "KESTRUN_WATCHDOG=60", "KESTRUN_FPS60=1",
                                 "KESTRUN_RENDER_PATH=record", "KESTRUN_PRESENT_SINK=512x384",
                                 "KESTRUN_NATIVE_FRAMES=140", "KESTRUN_PRESENT_SHOT_AT=" + shots});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(holds(r, " backwards=0 ")) << "the run-end report counts no picture stepping back\n" << r.output;

  const std::vector<kestrun::test::ShownShot> shown = kestrun::test::shownShots(dir.path() / "scratch/screenshots");
  ASSERT_GT(shown.size(), 250u) << "a picture for every field of frames 40 to 140";
  std::vector<int> columns;
  std::vector<std::string> names;
  for (const kestrun::test::ShownShot& shot : shown) {
    const std::optional<kestrun::test::RgbImage> image = kestrun::test::readImage(shot.path);
    ASSERT_TRUE(image) << shot.path;
    const std::optional<int> left = kestrun::test::leftmostColumn(*image, squarePixel);
    ASSERT_TRUE(left) << "no square in " << shot.path;
    columns.push_back(*left);
    names.push_back(shot.path.filename().string());
  }
  // Two sink columns to a guest pixel: the square moves 16 a frame, and a wrap drops it by 496.
  for (const std::size_t i : kestrun::test::stepsBack(columns, 300)) {
    ADD_FAILURE() << names[i] << " shows the square at " << columns[i] << ", left of " << columns[i - 1] << " in "
                  << names[i - 1];
  }
  // Where the cadence changes (frames 66, 81 and 101) every present lies between the pictures around
  // it: the square never stands for more than one present. The one longer stand is the cut at frame
  // 90, a new screen shown whole for all its fields and never blended with the one before.
  for (std::size_t i = 2; i < columns.size(); ++i) {
    if (columns[i] != columns[i - 1] || columns[i] != columns[i - 2]) continue;
    if (shown[i].picture == 90 || (shown[i].picture == 91 && shown[i].inBetween == 0)) continue;
    ADD_FAILURE() << names[i] << " shows the square where " << names[i - 2] << " and " << names[i - 1] << " did";
  }
  // Every field of the two-field frames after the four-field ones moves it on by half a frame.
  std::size_t halfSteps = 0;
  for (std::size_t i = 1; i < columns.size(); ++i) {
    if (shown[i].picture > 110 && std::abs(columns[i] - columns[i - 1] - 8) <= 1) halfSteps += 1;
  }
  EXPECT_GE(halfSteps, 50u);
}

}  // namespace
