// kestrun-shaped with interpolated frames on, on the record path: its frames last two fields, then
// three (frames 66-80), four (81-100) and two again, and frame 90 opens a menu screen, a cut. The
// root app scene's own present routine, re-run by the draw replay at each field of an interval
// with the scene clock blended, gives the in-between pictures: a square part of the way between
// where the frames before and after it drew it; never across the cut.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "runtime/psx/host/synth_run.h"
#include "shaped_title.h"
#include "support/test_support.h"

namespace {

using kestrun::synth::holds;
using kestrun::synth::runIn;
using kestrun::test::ProcessResult;
using kestrun::test::TempDir;

// Per presented frame: its interval's fields, the pictures composed from replayed in-betweens, and
// the pictures marked as following a cut.
struct Presented {
  unsigned fields = 0;
  unsigned composed = 0;
  unsigned cut = 0;
};

std::map<unsigned, Presented> presentedFrames(const std::string& output) {
  std::map<unsigned, Presented> frames;
  const std::regex line(R"(\[presentseq\] .* fence=(\d+) .* n=(\d+) .* composed=(\d) cut=(\d))");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it) {
    Presented& frame = frames[static_cast<unsigned>(std::stoul((*it)[1]))];
    frame.fields = static_cast<unsigned>(std::stoul((*it)[2]));
    frame.composed += (*it)[3] == "1" ? 1 : 0;
    frame.cut += (*it)[4] == "1" ? 1 : 0;
  }
  return frames;
}

TEST(ShapedInBetweens, FramesOfTwoToFourFieldsGetReplayedInBetweensAndNoneCrossesTheCut) {
  TempDir dir;
  const ProcessResult r = runIn(dir.path(), KESTRUN_SHAPED, {},
                                {std::string("KESTRUN_DISC=") + SHAPED_DISC, "KESTRUN_NOPACE=1", "KESTRUN_FPS60=1",
                                 "KESTRUN_RENDER_PATH=record", "KESTRUN_PRESENT_SINK=768x576",
                                 "KESTRUN_PRESENT_SHOT_AT=20,21", "KESTRUN_DEBUG=cut,presentseq",
                                 "SHAPED_AWAIT_PROGRAMS=1"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(holds(r, "[runtime] run complete: product_steps=120 presentation_fences=120")) << r.output;
  EXPECT_FALSE(holds(r, ":error]")) << r.output;

  // The first presented frame and the one that opened the menu are cuts, no other.
  const auto count = [&](const std::string& line) {
    const std::regex re(line);
    return std::distance(std::sregex_iterator(r.output.begin(), r.output.end(), re), std::sregex_iterator());
  };
  EXPECT_EQ(count("cut=true state=8004E0B8 scene=00000000 menu=00000000"), 1) << r.output;
  EXPECT_EQ(count("cut=true state=8004E0B8 scene=00000000 menu=00000001"), 1) << r.output;
  EXPECT_EQ(count("cut=false state=8004E0B8 scene="), 118) << r.output;

  // The first frame has nothing to pair with, so each of the other 119 intervals is replayed, at
  // each of its inner fields: 65 of two fields, 15 of three, 20 of four and 19 of two.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.output, m,
                                std::regex(R"(\[replay\] run-end: (\d+) interval\(s\) replayed \((\d+) in-between\(s\)\), )"
                                           R"(0 refused by the section; (\d+) in-between\(s\) shown, 0 held at assembly)")))
      << r.output;
  EXPECT_EQ(std::stoul(m[1]), 119u) << r.output;
  EXPECT_EQ(std::stoul(m[2]), 65u * 1 + 15 * 2 + 20 * 3 + 19 * 1) << r.output;
  EXPECT_TRUE(holds(r, "[playcheck] records: presents=120 in_betweens=119 without_in_between=1 ")) << r.output;

  // What was shown: every inner field of an interval of two, three or four fields is a replayed
  // picture, except across the cut, where the frame after it is shown whole instead, and where the
  // frame after an interval is shorter than it (the first two-field frame after the four-field
  // ones cuts its interval short).
  const std::map<unsigned, Presented> frames = presentedFrames(r.output);
  ASSERT_EQ(frames.size(), 120u) << r.output;
  unsigned composed = 0;
  for (const auto& [fence, frame] : frames) {
    composed += frame.composed;
    if (fence == 1 || fence == 101) continue;
    SCOPED_TRACE("frame " + std::to_string(fence));
    EXPECT_EQ(frame.fields, fence <= 66 || fence > 101 ? 2u : fence <= 81 ? 3u : 4u);
    if (fence == SHAPED_CUT_FRAME) {
      EXPECT_EQ(frame.composed, 0u);
      EXPECT_EQ(frame.cut, 3u);
    } else {
      EXPECT_EQ(frame.composed, frame.fields - 1);
      EXPECT_EQ(frame.cut, 0u);
    }
  }
  EXPECT_EQ(frames.at(101).composed, 2u);
  EXPECT_EQ(std::stoul(m[3]), composed) << r.output;

  // The in-between picture shows the square half-way between where the frames on either side of
  // it drew it: the left edge of the first lit pixel in each present shot (three sink pixels to a
  // guest pixel, 24 between the frames).
  const auto shots = dir.path() / "scratch/screenshots";
  const ProcessResult edges = kestrun::test::runProgram(
      {"/usr/bin/python3", "-c",
       "import sys\nfrom PIL import Image\nfor f in sys.argv[1:]:\n"
       "    p = Image.open(f).convert('L')\n"
       "    print(min(x for x in range(p.width) for y in range(0, p.height, 8) if p.getpixel((x, y)) > 0))",
       (shots / "present_20.png").string(), (shots / "present_20_1.png").string(),
       (shots / "present_21.png").string()});
  ASSERT_EQ(edges.status, 0) << edges.output << r.output;
  std::istringstream in(edges.output);
  int before = 0, between = 0, after = 0;
  ASSERT_TRUE(in >> before >> between >> after) << edges.output;
  EXPECT_EQ(after - before, 24) << edges.output;
  EXPECT_EQ(between - before, 12) << edges.output;
}

}  // namespace
