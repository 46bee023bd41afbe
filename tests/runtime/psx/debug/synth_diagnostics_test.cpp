// The diagnostics through the product host: kestrun-synth's guest polls its pad every frame and
// counts the polls at 0x80180008.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/test_support.h"
#include "synth_run.h"
#include "synth_title.h"

namespace {

namespace fs = std::filesystem;
using kestrun::synth::holds;
using kestrun::synth::runIn;
using kestrun::test::ProcessResult;

class SynthDiagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    const kestrun::synth::SynthTitle title{SYNTH_EXE};
    ASSERT_TRUE(title.loaded());
    std::string error;
    ASSERT_TRUE(kestrun::synth::makeDisc(title.exe(), dir / "synth.chd", &error)) << error;
  }

  ProcessResult run(std::vector<std::string> env) {
    env.insert(env.end(), {"KESTRUN_DISC=synth.chd", "KESTRUN_NOPACE=1", "KESTRUN_NATIVE_FRAMES=40"});
    return runIn(dir.path(), KESTRUN_SYNTH, {}, env);
  }

  kestrun::test::TempDir dir;
};

TEST_F(SynthDiagnostics, TheRunEndReportKeepsItsOrderAndDumpsRam) {
  const ProcessResult r = run({"KESTRUN_RAMDUMP=dump/ram.bin", "KESTRUN_GUEST_POKE=80190000:DEADBEEF:4,80190004:7"});
  ASSERT_EQ(r.status, 0) << r.output;
  const std::vector<std::string> order = {
      "[runtime] run complete: product_steps=",
      "[guest] run-end: guest: calls=",
      "[guest] run-end: fallback: ",
      "[guest-call] run-end (product loop ended)",
      "[playcheck] presents: intervals=",
      "[playcheck] cadence: vblanks=",
      "[playcheck] records: presents=",
      "[replay] run-end: ",
      "row(s), most intervals lost first",
      "[playcheck] audio: reprimes=",
      "[snap] guest RAM -> dump/ram.bin (+ .spad)",
      "[synth] synth pad log: ",
  };
  std::size_t at = 0;
  for (const std::string& line : order) {
    const std::size_t found = r.output.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << r.output;
    at = found;
  }
  // The renderer and the display presenter feed both present series. Unpaced, a picture the GPU
  // has not finished when the next is due is not followed by another: every field's picture is
  // built or counted as dropped, and every picture put on the window is an interval, the first one
  // counted from the renderer's start.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.output, m, std::regex(R"(presents: intervals=(\d+) )"))) << r.output;
  const int intervals = std::stoi(m[1]);
  ASSERT_TRUE(std::regex_search(r.output, m, std::regex(R"(pictures: built=(\d+) dropped=(\d+) shown=(\d+) )")))
      << r.output;
  EXPECT_GT(std::stoi(m[1]) + std::stoi(m[2]), 40);
  EXPECT_GE(std::stoi(m[3]), 1);
  const int shown = std::stoi(m[3]);
  EXPECT_EQ(intervals, shown) << r.output;
  // The first picture shown is the boot's, of the VRAM the program finds, which is not the game's:
  // the game's first picture is timed once a later one is shown, and an unpaced run may end before
  // the GPU has finished another.
  EXPECT_EQ(std::regex_search(r.output, std::regex(R"(presents: .* first_picture=[0-9.]+ms)")),
            shown > 1)
      << r.output;
  ASSERT_TRUE(std::regex_search(r.output, m, std::regex(R"(cadence: vblanks=(\d+) planned_presents=(\d+) )")));
  EXPECT_GT(std::stoi(m[1]), 20);
  EXPECT_GT(std::stoi(m[2]), 20);
  const std::vector<std::uint8_t> ram = kestrun::test::readFile(dir / "dump/ram.bin");
  ASSERT_EQ(ram.size(), 2'097'152u);
  EXPECT_EQ(fs::file_size(dir / "dump/ram.bin.spad"), 1'024u);
  // The pokes reached guest memory.
  EXPECT_EQ(std::vector<std::uint8_t>(ram.begin() + 0x190000, ram.begin() + 0x190008),
            (std::vector<std::uint8_t>{0xEF, 0xBE, 0xAD, 0xDE, 0x07, 0, 0, 0}));
  EXPECT_TRUE(holds(r, "[poke] every frame: [80190000] = DEADBEEF (4 byte(s))")) << r.output;
  EXPECT_FALSE(holds(r, "not available in this build")) << r.output;
}

TEST_F(SynthDiagnostics, TheStoreWatchAndPadProbesSeeTheGuest) {
  const ProcessResult r = run({"KESTRUN_CW=80180008,8018000C", "KESTRUN_CW_MAX=5", "KESTRUN_PAD_DUMP_AT=10,20",
                               "KESTRUN_PAD_SHOT_AT=10,20"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(holds(r, "[cw] watch [80180008,8018000C)")) << r.output;
  // The guest stores its poll count there once a frame: polls 1, 2, ... as it counts.
  EXPECT_TRUE(holds(r, "[cw] #1 f")) << r.output;
  EXPECT_TRUE(holds(r, " store w4 [80180008]=00000001 pc=")) << r.output;
  EXPECT_TRUE(holds(r, " store w4 [80180008]=00000005 pc=")) << r.output;
  EXPECT_FALSE(holds(r, "[cw] #6 ")) << r.output;
  for (const char* n : {"10", "20"}) {
    const fs::path ram = dir / (std::string("scratch/bin/padram_") + n + ".bin");
    EXPECT_EQ(fs::file_size(ram), 2'097'152u);
    EXPECT_EQ(fs::file_size(ram.string() + ".spad"), 1'024u);
    EXPECT_NE(kestrun::test::readText(dir / (std::string("scratch/bin/padscene_") + n + ".txt")).find("totals: poly="),
              std::string::npos);
    EXPECT_TRUE(holds(r, std::string("[padrec] shot at replay-frame ") + n + " -> scratch/screenshots/padshot_" + n +
                             ".ppm"))
        << r.output;
    const fs::path shot = dir / (std::string("scratch/screenshots/padshot_") + n + ".ppm");
    const ProcessResult opened = kestrun::test::runProgram(
        {"/usr/bin/python3", "-c", "import sys; from PIL import Image; print(Image.open(sys.argv[1]).size)",
         shot.string()});
    EXPECT_TRUE(std::regex_match(opened.output, std::regex(R"(\([1-9]\d*, [1-9]\d*\)\n)"))) << opened.output;
  }
  EXPECT_FALSE(holds(r, "KESTRUN_PAD_SHOT_AT is set, but")) << r.output;
  EXPECT_FALSE(fs::exists(dir / "scratch/bin/padram_11.bin"));
}

}  // namespace
