// kestrun-synth on the device path in a real window: the picture it shows, its screenshots, and a
// run whose GPU refuses the work.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/test_support.h"
#include "synth_run.h"
#include "synth_title.h"

namespace {

using kestrun::synth::holds;
using kestrun::synth::runIn;
using kestrun::test::ProcessResult;

class SynthRender : public ::testing::Test {
 protected:
  SynthRender() {
    std::string error;
    EXPECT_TRUE(kestrun::synth::makeDisc(title.exe(), dir / "synth.chd", &error)) << error;
  }
  ProcessResult run(std::vector<std::string> env) {
    env.insert(env.end(), {"KESTRUN_DISC=synth.chd", "KESTRUN_NOPACE=1", "KESTRUN_RENDER_PATH=device"});
    return runIn(dir.path(), KESTRUN_SYNTH, {}, env);
  }
  std::filesystem::path marker() const { return dir.path() / "kestrun" / "gpu_fault"; }

  kestrun::test::TempDir dir;
  kestrun::synth::SynthTitle title{SYNTH_EXE};
};

struct Ppm {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};

Ppm readPpm(const std::filesystem::path& path) {
  Ppm p;
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  in >> magic >> p.width >> p.height >> maxval;
  in.get();
  p.rgb.resize(static_cast<std::size_t>(std::max(p.width, 0) * std::max(p.height, 0) * 3));
  in.read(reinterpret_cast<char*>(p.rgb.data()), static_cast<std::streamsize>(p.rgb.size()));
  return p;
}

TEST_F(SynthRender, ShownWindowShowsTheDisplayedPictureAndItsScreenshots) {
  const ProcessResult r = run({"KESTRUN_SHOW_WINDOW=1", "KESTRUN_NATIVE_FRAMES=40", "KESTRUN_PRESENT_SINK=640x480",
                               "KESTRUN_SHOT_AT=30", "KESTRUN_PRESENT_SHOT_AT=30"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(holds(r, "[render] renderer up")) << r.output;
  EXPECT_TRUE(holds(r, "[render] window 640x480 pixels shown")) << r.output;

  // The display shot: the 256x240 picture the guest's fill left, one colour (red from the frame
  // count, green and blue zero).
  const Ppm shot = readPpm(dir.path() / "scratch/screenshots/shot_30.ppm");
  ASSERT_EQ(shot.width, 256);
  ASSERT_EQ(shot.height, 240);
  const std::uint8_t red = shot.rgb[0];
  EXPECT_NE(red, 0);
  for (std::size_t i = 0; i < shot.rgb.size(); i += 3) {
    ASSERT_EQ(shot.rgb[i], red);
    ASSERT_EQ(shot.rgb[i + 1], 0);
    ASSERT_EQ(shot.rgb[i + 2], 0);
  }
  EXPECT_TRUE(holds(r, "[gpu_shot] wrote scratch/screenshots/shot_30.ppm (256x240 @ 0,0)")) << r.output;
  // The present shot: the same picture filling the 640x480 window, as the present shader decodes
  // the 5-bit red the shot was expanded from.
  const int want = static_cast<int>(std::lround((red >> 3) * 255.0 / 31.0));
  EXPECT_TRUE(holds(r, "[present_shot] wrote scratch/screenshots/present_30.png (640x480) non-black 307200/307200"))
      << r.output;
  const ProcessResult png = kestrun::test::runProgram(
      {"/usr/bin/python3", "-c",
       "import sys; from PIL import Image; im = Image.open(sys.argv[1]).convert('RGB'); "
       "print(sorted(set(im.getdata())))",
       (dir.path() / "scratch/screenshots/present_30.png").string()});
  ASSERT_EQ(png.status, 0) << png.output;
  EXPECT_NE(png.output.find("[(" + std::to_string(want) + ", 0, 0)]"), std::string::npos) << png.output;
}

TEST_F(SynthRender, RefusedSubmissionEndsAHiddenRunWithStatusThreeAndAMarker) {
  const ProcessResult r = run({"SYNTH_REFUSE_SUBMISSIONS=1", "KESTRUN_NATIVE_FRAMES=20"});
  EXPECT_EQ(r.status, 3) << r.output;
  EXPECT_TRUE(holds(r, "the renderer is latched off for the rest of this process")) << r.output;
  EXPECT_TRUE(holds(r, "The graphics device failed and the game cannot draw any more, so it will close. GPU fault at"))
      << r.output;
  EXPECT_FALSE(holds(r, "the error box could not open")) << r.output;
  const std::string text = kestrun::test::readText(marker());
  EXPECT_EQ(text.rfind("kestrun GPU fault\nwhere: ", 0), 0u) << text;
  EXPECT_NE(text.find("\ndetail: the submission was refused on purpose by a test\n"), std::string::npos) << text;

  // The next start reports the marker, naming its path, and leaves it for the user to delete.
  const ProcessResult again = run({"KESTRUN_NATIVE_FRAMES=2"});
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_TRUE(holds(again, "an earlier run recorded a GPU fault in " + marker().string())) << again.output;
  EXPECT_TRUE(std::filesystem::exists(marker()));
}

}  // namespace
