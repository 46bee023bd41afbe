// What the player sees of kestrun-shaped's moving square with interpolated frames on, read from a
// present shot of every picture: frames of two fields, then three (frames 66-80), four (81-100,
// with a cut at 90) and two again, the square wrapping from the right edge to the left every 32
// frames. Every picture must show it no further left than the one before, but for the wraps. Held
// still through the REPL and then moved in one frame, and back, it must show only where it stood.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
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
  const kestrun::test::MarkColumns marks = kestrun::test::markColumns(shown, squarePixel);
  ASSERT_TRUE(marks.fault.empty()) << marks.fault;
  const std::vector<int>& columns = marks.columns;
  const std::vector<std::string>& names = marks.names;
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

TEST(InBetweenPositions, ShapedSquareThatJumpsIsShownOnlyWhereItStood) {
  // The REPL writes the view's x before each step and the title's update adds 8: the square stands
  // at 40 for 20 frames, at 200 for 10 (a move of 160 in one frame), at 40 again for 10, at 200 for
  // one frame and straight back at 40 for 10, and then moves on 8 a frame, all in frames of two
  // fields.
  TempDir dir;
  std::string script;
  const auto hold = [&](int frames, const char* xLessEight) {
    for (int i = 0; i < frames; ++i)
      script += std::string("w32 801D8100 ") + xLessEight + "\nstep\n";
  };
  hold(20, "20");
  hold(10, "C0");
  hold(10, "20");
  hold(1, "C0");
  hold(10, "20");
  script += "run 12\nend\n";
  kestrun::test::writeFile(dir / "script.txt",
                           std::vector<std::uint8_t>(script.begin(), script.end()));
  std::string shots;
  // From the first picture the title drew (the first one is shown before it draws).
  for (int picture = 2; picture <= 63; ++picture)
    shots += (shots.empty() ? "" : ",") + std::to_string(picture);
  const ProcessResult r =
      runIn(dir.path(), "bash", {"-c", std::string(KESTRUN_SHAPED) + " < script.txt"},
            {std::string("KESTRUN_DISC=") + SHAPED_DISC, "KESTRUN_NOPACE=1", "KESTRUN_WATCHDOG=60",
             "KESTRUN_FPS60=1", "KESTRUN_REPL=1", "KESTRUN_RENDER_PATH=record",
             "KESTRUN_PRESENT_SINK=512x384", "KESTRUN_PRESENT_SHOT_AT=" + shots, "SHAPED_AWAIT_PROGRAMS=1"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(std::regex_search(
      r.output,
      std::regex(
          R"(\[motion\] run-end: draw contexts: \d+ of \d+ item draw\(s\) unpaired, 4 jumped)")))
      << "the run-end report counts both moves and both moves back\n"
      << r.output;

  const std::vector<kestrun::test::ShownShot> shown =
      kestrun::test::shownShots(dir.path() / "scratch/screenshots");
  const kestrun::test::MarkColumns marks = kestrun::test::markColumns(shown, squarePixel);
  ASSERT_TRUE(marks.fault.empty()) << marks.fault;
  const std::vector<int>& columns = marks.columns;
  const std::vector<std::string>& names = marks.names;
  // Two sink columns to a guest pixel. Up to the last held frame every present, in-between or not,
  // shows the square at 40 or at 200; the in-between into each move shows it where it stood, so 200
  // is shown for eleven frames of two fields.
  std::size_t atTwoHundred = 0;
  std::size_t held = 0;
  for (std::size_t i = 0; i < shown.size() && shown[i].picture <= 51; ++i) {
    held += 1;
    if (std::abs(columns[i] - 400) <= 1) {
      atTwoHundred += 1;
    } else if (std::abs(columns[i] - 80) > 1) {
      ADD_FAILURE() << names[i] << " shows the square at " << columns[i]
                    << ", where it never stood";
    }
  }
  EXPECT_GT(held, 90u) << "every field of the held frames";
  EXPECT_EQ(atTwoHundred, 22u);
  // Moving on from rest blends as before: every present half a frame's step further right.
  std::size_t halfSteps = 0;
  for (std::size_t i = 1; i < shown.size(); ++i) {
    if (shown[i - 1].picture < 53) continue;
    EXPECT_NEAR(columns[i] - columns[i - 1], 8, 1) << names[i] << " after " << names[i - 1];
    halfSteps += 1;
  }
  EXPECT_GE(halfSteps, 18u);
}

}  // namespace
