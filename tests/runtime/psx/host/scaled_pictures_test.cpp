// kestrun-synth's pictures at internal resolutions above 1x are drawn at the scale from their frame
// records, also when the pictures before them were dropped: the flat triangle's 45-degree edge moves
// one scaled column every scaled row, where the software core's picture enlarged would step a whole
// console pixel every few rows. Unpaced headless runs drop nearly every picture; shown runs drop
// them for a GPU made slow on purpose.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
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
using kestrun::test::RgbImage;

// The flat triangle: (31, 24, 0) in the guest's 15 bits, corners (16, 16), (96, 16) and (16, 96)
// of the 256x240 picture, so its right edge runs from (96, 16) down to (16, 96).
bool trianglePixel(const std::uint8_t* p) { return p[0] >> 3 == 31 && p[1] >> 3 == 24 && p[2] >> 3 == 0; }

// Rows of the edge, top down, in which the triangle's rightmost column is the same as in the row
// above: none for an edge drawn at the picture's resolution, most of them for a console pixel
// enlarged. The picture holds `columns` x `rows` pixels for the 256 x 240 console picture.
struct EdgeSteps {
  int rows = 0;
  int stalls = 0;
};
EdgeSteps edgeSteps(const RgbImage& image) {
  const double sx = image.width / 256.0, sy = image.height / 240.0;
  EdgeSteps steps;
  std::optional<int> above;
  for (int y = static_cast<int>(24 * sy); y < static_cast<int>(88 * sy); ++y) {
    std::optional<int> right;
    for (int x = static_cast<int>(8 * sx); x < static_cast<int>(104 * sx); ++x)
      if (trianglePixel(image.at(x, y))) right = x;
    if (!right) {
      ADD_FAILURE() << "no triangle in row " << y;
      return steps;
    }
    if (above) {
      steps.rows += 1;
      if (*right == *above) steps.stalls += 1;
    }
    above = right;
  }
  return steps;
}

struct PictureCounts {
  long built = -1, dropped = -1, atScale = -1, enlarged = -1, warming = -1;
};
PictureCounts pictureCounts(const std::string& output) {
  std::smatch m;
  const std::regex line(
      R"(\[playcheck\] pictures: built=(\d+) dropped=(\d+) shown=\d+ late=\d+ no_image=\d+ at_scale=(\d+) enlarged=(\d+) warming=(\d+))");
  if (!std::regex_search(output, m, line)) return {};
  return {std::stol(m[1]), std::stol(m[2]), std::stol(m[3]), std::stol(m[4]), std::stol(m[5])};
}

class ScaledPictures : public ::testing::TestWithParam<int> {
 protected:
  ScaledPictures() {
    std::string error;
    EXPECT_TRUE(kestrun::synth::makeDisc(title.exe(), dir / "synth.chd", &error)) << error;
  }
  ProcessResult run(std::vector<std::string> env) {
    env.insert(env.end(), {"KESTRUN_DISC=synth.chd", "KESTRUN_RENDER_PATH=record",
                           "KESTRUN_IRES=" + std::to_string(GetParam())});
    return runIn(dir.path(), KESTRUN_SYNTH, {}, env);
  }

  kestrun::test::TempDir dir;
  kestrun::synth::SynthTitle title{SYNTH_EXE};
};

// Unpaced and headless, the GPU never finishes a picture before the next is due: nearly every
// picture is dropped, and the shots are built after dropped ones.
TEST_P(ScaledPictures, ShotsOfAnUnpacedRunAreDrawnAtTheScale) {
  const int scale = GetParam();
  const ProcessResult r = run({"KESTRUN_NOPACE=1", "KESTRUN_NATIVE_FRAMES=70", "KESTRUN_SHOT_AT=40,60"});
  ASSERT_EQ(r.status, 0) << r.output;
  const PictureCounts counts = pictureCounts(r.output);
  ASSERT_GE(counts.built, 0) << r.output;
  EXPECT_GT(counts.dropped, 0) << r.output;
  EXPECT_EQ(counts.enlarged, 0) << "every record of the synthetic title is complete\n" << r.output;
  for (const char* shot : {"shot_40.ppm", "shot_60.ppm"}) {
    SCOPED_TRACE(shot);
    const std::optional<RgbImage> image = kestrun::test::readImage(dir.path() / "scratch/screenshots" / shot);
    ASSERT_TRUE(image) << r.output;
    ASSERT_EQ(image->width, 256 * scale);
    ASSERT_EQ(image->height, 240 * scale);
    const EdgeSteps steps = edgeSteps(*image);
    EXPECT_EQ(steps.rows, 64 * scale - 1);
    EXPECT_EQ(steps.stalls, 0) << "the edge steps a console pixel every " << scale << " rows: the 1x picture enlarged";
  }
}

// Shown and paced, with every picture's GPU work taking 50 ms: most pictures are dropped, and every
// one that is built is drawn at the scale from its record; what the window shows has the fine edge.
TEST_P(ScaledPictures, AShownRunThatDropsPicturesDrawsTheOthersAtTheScale) {
  const int scale = GetParam();
  const std::string sink = std::to_string(320 * scale) + "x" + std::to_string(240 * scale);
  const ProcessResult r = run({"KESTRUN_SHOW_WINDOW=1", "KESTRUN_NATIVE_FRAMES=150", "SYNTH_PICTURE_LATENCY_MS=50",
                               "KESTRUN_PRESENT_SINK=" + sink, "KESTRUN_PRESENT_SHOT_AT=90,120"});
  ASSERT_EQ(r.status, 0) << r.output;
  const PictureCounts counts = pictureCounts(r.output);
  ASSERT_GE(counts.built, 0) << r.output;
  EXPECT_GT(counts.dropped, 0) << r.output;
  EXPECT_GT(counts.atScale, 0) << r.output;
  EXPECT_EQ(counts.enlarged, 0) << r.output;
  EXPECT_EQ(counts.atScale + counts.warming, counts.built) << r.output;
  for (const char* shot : {"present_90.png", "present_120.png"}) {
    SCOPED_TRACE(shot);
    const std::optional<RgbImage> image = kestrun::test::readImage(dir.path() / "scratch/screenshots" / shot);
    ASSERT_TRUE(image) << r.output;
    ASSERT_EQ(image->width, 320 * scale);
    // Each scaled column is 1.25 window columns wide: a fine edge moves on every row.
    const EdgeSteps steps = edgeSteps(*image);
    EXPECT_GT(steps.rows, 0);
    EXPECT_EQ(steps.stalls, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(AtTwoAndFour, ScaledPictures, ::testing::Values(2, 4),
                         [](const ::testing::TestParamInfo<int>& param) { return "X" + std::to_string(param.param); });

}  // namespace
