// kestrun-shaped on the record path with a wider aspect: the title declares its widescreen
// projection, so 16:9, 21:9 and the sink's own aspect widen its 256-wide picture, and the side
// margins a 4:3 picture leaves black show what the title draws beyond its display buffer.
#include <gtest/gtest.h>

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

// The caller's knobs come last, so they win over these.
ProcessResult runShaped(const TempDir& dir, const std::string& aspect, const std::vector<std::string>& env = {}) {
  std::vector<std::string> all = {std::string("KESTRUN_DISC=") + SHAPED_DISC, "KESTRUN_NOPACE=1", "KESTRUN_WATCHDOG=60",
                                  "KESTRUN_RENDER_PATH=record", "KESTRUN_PRESENT_SINK=1024x576",
                                  "KESTRUN_ASPECT=" + aspect};
  all.insert(all.end(), env.begin(), env.end());
  return runIn(dir.path(), KESTRUN_SHAPED, {}, all);
}

TEST(ShapedWidescreen, EachWideAspectWidensThePictureAndTheAnnounceNamesBothWidths) {
  struct Case {
    const char* aspect;
    const char* announce;
  };
  // 256 widened: 16:9 to 342, 21:9 to 448, and the 16:9 sink's own aspect to 342 again.
  for (const Case& c : {Case{"1", "native_width=256 render_width=342"}, Case{"2", "native_width=256 render_width=448"},
                        Case{"3", "native_width=256 render_width=342"}}) {
    SCOPED_TRACE(std::string("KESTRUN_ASPECT=") + c.aspect);
    TempDir dir;
    const ProcessResult r = runShaped(dir, c.aspect, {"KESTRUN_NATIVE_FRAMES=8"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(holds(r, std::string("[wide] native picture: aspect=") + c.aspect + " " + c.announce)) << r.output;
    EXPECT_FALSE(holds(r, "did not happen")) << r.output;
  }
}

// The window's own shape in a 4:3 window is a normal choice: the picture keeps its width, and the
// log says so without the warning of a wide picture that failed.
TEST(ShapedWidescreen, TheWindowsOwnShapeInA43WindowKeepsTheWidthWithoutAWarning) {
  TempDir dir;
  const ProcessResult r = runShaped(dir, "3", {"KESTRUN_NATIVE_FRAMES=8", "KESTRUN_PRESENT_SINK=1024x768"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(holds(r, "[wide] native picture: aspect=3 native_width=256 render_width=256")) << r.output;
  EXPECT_TRUE(holds(r, "aspect 3 follows the window's shape, which is not wider than 4:3: the picture keeps its "
                       "256-pixel width"))
      << r.output;
  EXPECT_FALSE(holds(r, "did not happen")) << r.output;
}

TEST(ShapedWidescreen, SixteenByNineShowsTitlePixelsInTheMarginsA43PictureLeavesBlack) {
  // Frame 30 draws the square at x 240, 16 pixels of it beyond the 256-wide buffer. A GPU that
  // takes two seconds over every picture has the pictures before the shot dropped, so the one shot
  // is built alone after them (from its record: the record programs are waited for).
  const auto marginColumns = [](const std::string& aspect) {
    TempDir dir;
    const ProcessResult r = runShaped(
        dir, aspect,
        {"KESTRUN_NATIVE_FRAMES=34", "KESTRUN_PRESENT_SHOT_AT=31", "SHAPED_PICTURE_LATENCY_MS=2000", "SHAPED_AWAIT_PROGRAMS=1"});
    EXPECT_EQ(r.status, 0) << r.output;
    std::smatch dropped;
    EXPECT_TRUE(std::regex_search(r.output, dropped, std::regex(" dropped=([0-9]+) ")) && std::stoi(dropped[1]) >= 20)
        << r.output;
    const std::optional<kestrun::test::RgbImage> image =
        kestrun::test::readImage(dir.path() / "scratch/screenshots/present_31.png");
    EXPECT_TRUE(image) << r.output;
    // A 4:3 picture fills columns 128 to 895 of the 1024-wide sink; what lies outside is margin.
    std::size_t lit = 0;
    for (int y = 0; image && y < image->height; ++y) {
      for (int x = 0; x < image->width; ++x) {
        const std::uint8_t* p = image->at(x, y);
        if ((x < 128 || x >= 896) && p[0] + p[1] + p[2] > 60) lit += 1;
      }
    }
    return lit;
  };
  EXPECT_EQ(marginColumns("0"), 0u) << "a 4:3 picture leaves the margins black";
  EXPECT_GT(marginColumns("1"), 500u) << "16:9 shows the square's part beyond the buffer in the right margin";
}

}  // namespace
