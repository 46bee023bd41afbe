// kestrun-shaped with interpolated frames on, on the record path: every frame of its first state
// lasts two fields, and the root app scene's own present routine, re-run by the draw replay at the
// middle of each interval with the scene clock blended, gives an in-between picture between every
// two frames: a square half-way between where the frames before and after it drew it.
#include <gtest/gtest.h>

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

TEST(ShapedInBetweens, EveryTwoFieldFrameGetsAReplayedInBetweenAndNoneCrossesTheCut) {
  TempDir dir;
  const ProcessResult r = runIn(dir.path(), KESTRUN_SHAPED, {},
                                {std::string("KESTRUN_DISC=") + SHAPED_DISC, "KESTRUN_NOPACE=1", "KESTRUN_FPS60=1",
                                 "KESTRUN_RENDER_PATH=record", "KESTRUN_PRESENT_SINK=768x576",
                                 "KESTRUN_PRESENT_SHOT_AT=20,21", "KESTRUN_DEBUG=cut"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(holds(r, "[runtime] run complete: product_steps=120 presentation_fences=120")) << r.output;
  EXPECT_FALSE(holds(r, ":error]")) << r.output;

  // Only the first presented frame is a cut: the three scene words never change afterwards.
  const auto count = [&](const std::string& line) {
    const std::regex re(line);
    return std::distance(std::sregex_iterator(r.output.begin(), r.output.end(), re), std::sregex_iterator());
  };
  EXPECT_EQ(count("cut=true state=8004E0B8 scene=00000000 menu=00000000"), 1) << r.output;
  EXPECT_EQ(count("cut=false state=8004E0B8 scene=00000000 menu=00000000"), 119) << r.output;

  // The first frame has nothing to pair with, so each of the other 119 intervals is replayed once
  // at its middle, and what the presenter asked of them was assembled and shown.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.output, m,
                                std::regex(R"(\[replay\] run-end: (\d+) interval\(s\) replayed \((\d+) in-between\(s\)\), )"
                                           R"(0 refused by the section; (\d+) in-between\(s\) shown, 0 held at assembly)")))
      << r.output;
  EXPECT_EQ(std::stoul(m[1]), 119u) << r.output;
  EXPECT_EQ(std::stoul(m[2]), 119u) << r.output;
  EXPECT_EQ(std::stoul(m[3]), 119u) << r.output;
  EXPECT_TRUE(holds(r, "[playcheck] records: presents=120 in_betweens=119 without_in_between=1 ")) << r.output;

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
