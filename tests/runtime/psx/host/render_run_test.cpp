// kestrun-synth on the device path in a real window: the picture it shows, its screenshots, and a
// run whose GPU refuses the work; and on the record path: its check, metering, scales and
// in-between pictures.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "runtime/psx/render/present_plan.h"
#include "support/scoped_env.h"
#include "support/test_support.h"
#include "support/x11_windows.h"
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

using Ppm = kestrun::test::PpmPicture;
using kestrun::test::readPpm;

TEST_F(SynthRender, ShownWindowShowsTheDisplayedPictureAndItsScreenshots) {
  const ProcessResult r = run({"KESTRUN_SHOW_WINDOW=1", "KESTRUN_NATIVE_FRAMES=40", "KESTRUN_PRESENT_SINK=768x576",
                               "KESTRUN_SHOT_AT=30", "KESTRUN_PRESENT_SHOT_AT=30"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(holds(r, "[render] renderer up")) << r.output;
  EXPECT_TRUE(holds(r, "[render] window 768x576 pixels shown")) << r.output;

  // The display shot: the guest-visible 256x240 picture (the synthetic title keeps the display mode
  // at its power-on 256 columns and its default 240 lines at VRAM 0,0).
  const Ppm shot = readPpm(dir.path() / "scratch/screenshots/shot_30.ppm");
  ASSERT_EQ(shot.width, 256);
  ASSERT_EQ(shot.height, 240);
  EXPECT_TRUE(holds(r, "[gpu_shot] wrote scratch/screenshots/shot_30.ppm (256x240 @ 0,0)")) << r.output;
  EXPECT_TRUE(std::any_of(shot.rgb.begin(), shot.rgb.end(), [](std::uint8_t b) { return b != 0; }))
      << "the guest's fill takes its red from the frame count";

  // The present shot, what the window showed, equals the present path's model applied to the display
  // shot: the planned viewport (the whole 4:3 sink), nearest sampling, and the 5-bit components the
  // shot was expanded from decoded as the present shader does.
  const std::filesystem::path present = dir.path() / "scratch/screenshots/present_30.png";
  const std::filesystem::path decoded = dir.path() / "present_30.ppm";
  const ProcessResult png = kestrun::test::runProgram(
      {"/usr/bin/python3", "-c", "import sys; from PIL import Image; Image.open(sys.argv[1]).convert('RGB').save(sys.argv[2])",
       present.string(), decoded.string()});
  ASSERT_EQ(png.status, 0) << png.output;
  const Ppm shown = readPpm(decoded);
  ASSERT_EQ(shown.width, 768);
  ASSERT_EQ(shown.height, 576);
  psx::present::PresentInputs in;
  in.sinkWidth = 768;
  in.sinkHeight = 576;
  in.pictureWidth = in.nativeWidth = 256;
  in.pictureHeight = in.scanLines = 240;
  const psx::present::PresentPlan plan = psx::present::planPresent(in);
  ASSERT_EQ(plan.viewportWidth, 768);
  ASSERT_EQ(plan.viewportHeight, 576);
  int wrong = 0;
  for (int y = 0; y < shown.height; ++y) {
    for (int x = 0; x < shown.width; ++x) {
      const int sx = static_cast<int>((x + 0.5) / plan.viewportWidth * plan.uniforms.disp[2]);
      const int sy = static_cast<int>((y + 0.5) / plan.viewportHeight * plan.uniforms.disp[3]);
      for (int k = 0; k < 3; ++k) {
        const int five = shot.rgb[(static_cast<std::size_t>(sy) * 256 + static_cast<std::size_t>(sx)) * 3 + k] >> 3;
        const int want = static_cast<int>(std::lround(five * 255.0 / 31.0));
        if (shown.rgb[(static_cast<std::size_t>(y) * 768 + static_cast<std::size_t>(x)) * 3 + k] != want) ++wrong;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

// The scene the synthetic title draws lies inside the displayed 256x240: every kind of primitive it
// sends shows in the display shot with its own colours (5-bit components, as VRAM holds them).
TEST_F(SynthRender, TheDisplayedPictureShowsEveryKindOfPrimitive) {
  const ProcessResult r = run({"KESTRUN_NATIVE_FRAMES=12", "KESTRUN_SHOT_AT=10"});
  ASSERT_EQ(r.status, 0) << r.output;
  const Ppm shot = readPpm(dir.path() / "scratch/screenshots/shot_10.ppm");
  ASSERT_EQ(shot.width, 256);
  ASSERT_EQ(shot.height, 240);
  using Rgb = std::array<int, 3>;
  const auto at = [&](int x, int y) {
    const std::size_t i = (static_cast<std::size_t>(y) * 256 + static_cast<std::size_t>(x)) * 3;
    return Rgb{shot.rgb[i] >> 3, shot.rgb[i + 1] >> 3, shot.rgb[i + 2] >> 3};
  };
  const auto of = [](std::uint16_t halfword) {
    return Rgb{halfword & 31, (halfword >> 5) & 31, (halfword >> 10) & 31};
  };
  // The distinct colours of a rectangle: a gouraud primitive shades through many.
  const auto shades = [&](int x0, int y0, int x1, int y1) {
    std::set<Rgb> seen;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) seen.insert(at(x, y));
    return seen.size();
  };
  EXPECT_EQ(at(30, 30), (Rgb{31, 24, 0})) << "flat triangle";
  EXPECT_GT(shades(116, 20, 150, 50), 20u) << "gouraud triangle";
  EXPECT_EQ(at(150, 140), (Rgb{8, 20, 8})) << "flat quad";
  EXPECT_GT(shades(20, 116, 92, 172), 20u) << "gouraud quad";
  const std::uint16_t clut[] = {0x001F, 0x03E0, 0x7C00, 0x7FFF, 0x0200, 0x0210, 0x4000, 0x4210,
                                0x03E0, 0x0010, 0x03FF, 0x7C1F, 0x0210, 0x7FE0, 0x2D6B, 0x56B5};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(at(208 + i, 40), of(clut[i])) << "sprite texel " << i;
  EXPECT_EQ(at(220, 150), (Rgb{8, 6, 4})) << "fill";
  const std::uint16_t texture[] = {0x3210, 0x7654, 0xBA98, 0xFEDC};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(at(232 + i, 70), of(texture[i])) << "copy column " << i;
  int line = 0;
  for (int y = 190; y < 212; ++y)
    for (int x = 16; x < 241; ++x) line += at(x, y) == Rgb{31, 31, 0} ? 1 : 0;
  EXPECT_GT(line, 150) << "poly-line";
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

// The processes a process started that have not been reaped.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code gone;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", gone)) {
    std::ifstream list(task.path() / "children");
    for (long child = 0; list >> child;) children.push_back(static_cast<pid_t>(child));
  }
  return children;
}

// Whether the process is gone: no such process, or one that has ended and waits to be reaped.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && line.compare(close + 2, 1, "Z") == 0;
}

// The box that tells the player of a GPU fault, ended with its program by a signal to the
// program's pid while it waits for an answer: SIGTERM closes the box and the run ends as a fault
// does, on its notice; SIGKILL, which nothing in the program sees, takes the box's process with it.
// Either way no process of the run is left and neither the box nor the game's window stays.
TEST_F(SynthRender, TheGpuFailureBoxEndsWithItsProgram) {
  // A display of its own: every window on it is the run's.
  const kestrun::test::PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "no X server of the test's own";
  const std::string title = "Synthetic Title";
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGKILL");
    kestrun::synth::Running run(dir.path(), KESTRUN_SYNTH, {},
                                {"DISPLAY=" + display.name(), "KESTRUN_DISC=synth.chd", "KESTRUN_NATIVE_FRAMES=100000",
                                 "KESTRUN_SHOW_WINDOW=1", "SYNTH_REFUSE_SUBMISSIONS=1", "SYNTH_ERROR_BOX_SECONDS=120"});
    const pid_t program = run.pid();
    ASSERT_GT(program, 0);
    ASSERT_TRUE(run.waitForLine("[render:error] " + title + ": The graphics device failed")) << run.result().output;
    // The box is up once its window is there beside the game's.
    std::vector<pid_t> box;
    for (int tries = 0; tries < 600 && (box.empty() || kestrun::test::windowsNamed(display.name(), title) < 2);
         ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      box = childrenOf(program);
    }
    ASSERT_FALSE(box.empty()) << "no box process";
    ASSERT_EQ(kestrun::test::windowsNamed(display.name(), title), 2) << "the box's window and the game's";
    ASSERT_EQ(::kill(program, signal), 0);
    const ProcessResult r = run.result();
    if (signal == SIGTERM) {
      EXPECT_EQ(r.status, 3) << r.output;
      EXPECT_TRUE(holds(r, "the error box was closed: SIGINT or SIGTERM asked the program to end")) << r.output;
    } else {
      EXPECT_EQ(r.status, 128 + SIGKILL) << r.output;
    }
    for (int tries = 0; tries < 100 && !kestrun::test::windowNames(display.name()).empty(); ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(kestrun::test::windowNames(display.name()), std::vector<std::string>{}) << "windows outlived the program";
    for (const pid_t process : box) {
      EXPECT_TRUE(ended(process)) << "the box's process " << process << " lives on";
      if (!ended(process)) ::kill(process, SIGKILL);
    }
  }
}

// A healthy run whose last picture the GPU is still drawing, past the fence budget, when the run
// ends: a teardown warning, status 0, no marker, and nothing reported at the next start.
TEST_F(SynthRender, ASlowFenceWhileTheRunEndsLeavesNoFaultMarker) {
  const ProcessResult r = run({"SYNTH_SLOW_TEARDOWN_FENCE=1", "KESTRUN_NATIVE_FRAMES=5"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(holds(r, "run complete: product_steps=5")) << r.output;
  EXPECT_TRUE(holds(r, "[render:warn] teardown: the GPU did not finish picture within "))
      << r.output;
  EXPECT_FALSE(holds(r, "latched off")) << r.output;
  EXPECT_FALSE(holds(r, "GPU fault recorded")) << r.output;
  EXPECT_FALSE(std::filesystem::exists(marker()));

  const ProcessResult again = run({"KESTRUN_NATIVE_FRAMES=2"});
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_FALSE(holds(again, "GPU fault")) << again.output;
}

// The record path end to end: every checked picture equals the software core's VRAM word for word,
// every record present's GPU work is metered, and the validation layers see nothing to report.
// A window manager that never maps the window holds the show of it for good: the run ends once the
// display server has not shown it within its time, with status 2 and a line that says why, rather
// than hanging with nothing on the screen until the watchdog blames the GPU.
TEST_F(SynthRender, AWindowThatIsNeverShownEndsTheRunWithALine) {
  const kestrun::test::PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "no X server of the test's own";
  const kestrun::test::SilentWindowManager manager(display.name());
  ASSERT_TRUE(manager.managing());
  const ProcessResult r = run({"DISPLAY=" + display.name(), "KESTRUN_SHOW_WINDOW=1",
                               "KESTRUN_NATIVE_FRAMES=40", "SYNTH_SHOW_WITHIN_MS=1000"});
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_GE(manager.asked(), 1) << r.output;
  EXPECT_TRUE(
      holds(r,
            "[render:error] the window was not shown within 1 s: the display server (or its window "
            "manager) does not map it, so the program ends"))
      << r.output;
  EXPECT_FALSE(holds(r, "STUCK")) << r.output;
}

TEST_F(SynthRender, RecordPathPicturesEqualTheSoftwareCore) {
  const ProcessResult r =
      runIn(dir.path(), KESTRUN_SYNTH, {},
            {"KESTRUN_DISC=synth.chd", "KESTRUN_NOPACE=1", "KESTRUN_RENDER_PATH=record", "KESTRUN_NATIVE_FRAMES=12",
             "KESTRUN_DEBUG=recordcheck,perf,perfframe", "KESTRUN_GPU_DEBUG=1"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(holds(r, "mismatched=0 first=(-1,-1)")) << r.output;
  EXPECT_FALSE(std::regex_search(r.output, std::regex("mismatched=[1-9]"))) << r.output;
  EXPECT_FALSE(std::regex_search(r.output, std::regex("Validation Error|Validation Warning|VUID-"))) << r.output;
  EXPECT_TRUE(std::regex_search(r.output, std::regex(R"(\[perfframe\] present gpu: draws=\d+ binds=\d+ passes=[1-9])")))
      << r.output;
  EXPECT_TRUE(std::regex_search(r.output, std::regex(R"(\[perf\] gpu run-end: [1-9]\d* record presents metered)")))
      << r.output;
}

// What kestrun-synth shows on the record path: the same present shot at 1x and 3x inside its flat
// areas (edges and shading are finer at 3x), and with interpolated frames on, in-between pictures caught by the present shots as they are built, each
// unlike the pictures before and after it.
TEST_F(SynthRender, RecordPathScalesAndShowsInBetweens) {
  const auto shots = [&](const std::string& name, std::vector<std::string> env) {
    const std::filesystem::path at = dir.path() / name;
    std::filesystem::create_directories(at);
    std::filesystem::copy_file(dir.path() / "synth.chd", at / "synth.chd");
    env.insert(env.end(), {"KESTRUN_DISC=synth.chd", "KESTRUN_NOPACE=1", "KESTRUN_RENDER_PATH=record",
                           "KESTRUN_NATIVE_FRAMES=24", "KESTRUN_PRESENT_SINK=768x576", "KESTRUN_PRESENT_SHOT_AT=20,21"});
    const ProcessResult r = runIn(at, KESTRUN_SYNTH, {}, env);
    EXPECT_EQ(r.status, 0) << r.output;
    return std::pair{at / "scratch/screenshots", r};
  };
  const auto [one, oneRun] = shots("one", {"KESTRUN_IRES=1"});
  const auto [three, threeRun] = shots("three", {"KESTRUN_IRES=3"});
  // The flat triangle, flat quad and fill, and the background, at 3 x 2.4 sink pixels a VRAM pixel.
  const auto flatAreas = [](const std::filesystem::path& png) {
    return kestrun::test::runProgram(
        {"/usr/bin/python3", "-c",
         "import sys\nfrom PIL import Image\ni = Image.open(sys.argv[1]).convert('RGB')\n"
         "print([i.getpixel(p) for p in ((90, 72), (450, 336), (660, 360), (750, 552))])",
         png.string()});
  };
  const ProcessResult first = flatAreas(one / "present_20.png");
  ASSERT_EQ(first.status, 0) << first.output << oneRun.output;
  EXPECT_EQ(first.output, flatAreas(three / "present_20.png").output) << threeRun.output;

  const auto [fps60, interpolated] = shots("fps60", {"KESTRUN_FPS60=1", "KESTRUN_DEBUG=recordcheck"});
  EXPECT_TRUE(std::regex_search(interpolated.output, std::regex(R"(composed seq=[1-9]\d* over current seq=\d+ final=\w+ drawn=true)")))
      << interpolated.output;
  EXPECT_TRUE(std::regex_search(interpolated.output,
                                std::regex(R"(\[replay\] run-end: .* [1-9]\d* in-between\(s\) shown, 0 held at assembly)")))
      << interpolated.output;
  const std::vector<std::uint8_t> before = kestrun::test::readFile(fps60 / "present_20.png");
  const std::vector<std::uint8_t> between = kestrun::test::readFile(fps60 / "present_20_1.png");
  const std::vector<std::uint8_t> after = kestrun::test::readFile(fps60 / "present_21.png");
  ASSERT_FALSE(before.empty() || between.empty() || after.empty()) << interpolated.output;
  EXPECT_NE(between, before);
  EXPECT_NE(between, after);
}

}  // namespace
