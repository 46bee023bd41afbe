// kestrun-synth shown and paced in real time, however busy the machine: the guest never waits for a
// picture, a picture the GPU has no time for is dropped and counted, the run-end report's figures
// agree with each other, and the sound, played through a sound server, runs dry only where the
// guest itself fell a whole field behind its schedule. Nothing here depends on the machine's
// speed; the rates a shown run keeps are bench_host's (BM_ShownRun).

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/sound_server.h"
#include "support/test_support.h"
#include "synth_run.h"
#include "synth_title.h"

namespace {

using kestrun::synth::runIn;
using kestrun::test::ProcessResult;

// The figures of the run-end lines "[playcheck] <line>: name=value ...", by "line.name".
using Report = std::map<std::string, double>;

Report readReport(const std::string& output) {
  Report report;
  const std::regex line(R"(\[playcheck\] (pacing|pictures|audio): ([^\n]*))");
  const std::regex figure(R"(([a-z_]+)=([\d.]+))");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[1], figures = (*it)[2];
    for (auto f = std::sregex_iterator(figures.begin(), figures.end(), figure); f != std::sregex_iterator(); ++f)
      report[name + "." + (*f)[1].str()] = std::stod((*f)[2]);
  }
  for (const char* key :
       {"pacing.paced_fields", "pacing.resyncs", "pictures.built", "pictures.dropped",
        "pictures.shown", "pictures.late", "pictures.no_image", "pictures.waits", "audio.starved",
        "audio.starved_ms", "audio.underruns", "audio.underruns_outside_resyncs"})
    EXPECT_TRUE(report.contains(key)) << key << " is missing from the report:\n" << output;
  return report;
}

// The presentation fences the run ended with: one a sealed frame, each asking for a picture.
double presentationFences(const std::string& output) {
  std::smatch m;
  const std::regex fences(R"(run complete: product_steps=\d+ presentation_fences=(\d+))");
  EXPECT_TRUE(std::regex_search(output, m, fences)) << output;
  return m.empty() ? -1 : std::stod(m[1]);
}

struct Case {
  const char* name;
  int internalResolution;
  int pictureLatencyMs;  // 0: the GPU as it is
};

class ShownPacedRun : public ::testing::TestWithParam<Case> {
 protected:
  ShownPacedRun() {
    std::string error;
    EXPECT_TRUE(kestrun::synth::makeDisc(title.exe(), dir / "synth.chd", &error)) << error;
  }
  // About five seconds of play on a quiet machine, heard through the test script's sound server
  // (or one of this test's own), whose clock is a sound card's.
  ProcessResult run(const Case& c) {
    const std::string server = kestrun::test::sharedSoundServer();
    EXPECT_FALSE(server.empty()) << "no sound server could be started";
    std::vector<std::string> env = {"KESTRUN_DISC=synth.chd",
                                    "KESTRUN_SHOW_WINDOW=1",
                                    "KESTRUN_NATIVE_FRAMES=300",
                                    "KESTRUN_NOAUDIO=0",
                                    "SDL_AUDIO_DRIVER=pulseaudio",
                                    "PULSE_SERVER=" + server,
                                    "KESTRUN_IRES=" + std::to_string(c.internalResolution)};
    if (c.pictureLatencyMs > 0) env.push_back("SYNTH_PICTURE_LATENCY_MS=" + std::to_string(c.pictureLatencyMs));
    return runIn(dir.path(), KESTRUN_SYNTH, {}, env);
  }

  kestrun::test::TempDir dir;
  kestrun::synth::SynthTitle title{SYNTH_EXE};
};

TEST_P(ShownPacedRun, TheGuestNeverWaitsAndTheReportAddsUp) {
  const Case& c = GetParam();
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r = run(c);
  const double runMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(r.status, 0) << r.output;
  Report report = readReport(r.output);
  const double fences = presentationFences(r.output);

  EXPECT_EQ(report["pictures.waits"], 0) << "the guest waited for the GPU\n" << r.output;
  // Every picture asked for (the one the title session shows at boot and one a sealed frame: the
  // synthetic title draws no in-between pictures) was built or counted as dropped.
  EXPECT_EQ(report["pictures.built"] + report["pictures.dropped"], 1 + fences) << r.output;
  EXPECT_GT(report["pictures.shown"], 0) << r.output;
  // Each built picture reaches the window once, or the window had no image for it; only the last
  // may still be owed when the run ends.
  const double reached = report["pictures.shown"] + report["pictures.no_image"];
  EXPECT_LE(reached, report["pictures.built"]) << r.output;
  EXPECT_GE(reached + 1, report["pictures.built"]) << r.output;
  EXPECT_LE(report["pictures.late"], report["pictures.shown"]) << r.output;
  EXPECT_GE(report["pacing.paced_fields"], fences) << "each sealed frame is paced for one field or more\n"
                                                   << r.output;
  // A resync gives up time whose sound was never made; the queue may run dry after one, never
  // while the guest keeps its schedule.
  EXPECT_EQ(report["audio.underruns_outside_resyncs"], 0)
      << "the sound ran dry while the guest kept its schedule\n"
      << r.output;
  if (c.pictureLatencyMs > 0) {
    // The GPU is never given a picture while it still draws the last: at most one every latency.
    EXPECT_LE(report["pictures.built"], runMs / c.pictureLatencyMs + 1) << r.output;
  }
}

// At four times the console's resolution lavapipe may not draw every picture in time; a GPU that
// takes 50 ms over every picture (three fields) has most of them dropped.
INSTANTIATE_TEST_SUITE_P(, ShownPacedRun,
                         ::testing::Values(Case{"FourTimesTheResolution", 4, 0}, Case{"ASlowGpu", 1, 50}),
                         [](const ::testing::TestParamInfo<Case>& run) { return std::string(run.param.name); });

}  // namespace
