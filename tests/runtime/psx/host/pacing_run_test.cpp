// kestrun-synth shown and paced in real time, the process held to two cores: the guest keeps the
// console's field rate whatever the picture costs, and the run-end report says what happened to
// the pictures and the sound. Every figure checked comes from the run's own report, not from the
// test's clock.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "synth_run.h"
#include "synth_title.h"

namespace {

using kestrun::synth::runIn;
using kestrun::test::ProcessResult;

struct Report {
  double pacedFields = 0, fieldsPerSecond = 0, target = 0, missed = 0;
  double built = 0, dropped = 0, shown = 0, late = 0, noImage = 0;
  double underruns = -1;
};

// The run-end lines in their exact wording; a line that does not match fails the test.
Report readReport(const std::string& output) {
  Report report;
  std::smatch m;
  const std::regex pacing(
      R"(\[playcheck\] pacing: paced_fields=(\d+) fields_per_s=([\d.]+) target=([\d.]+) missed=(\d+) \([\d.]+%\) resyncs=\d+)");
  const std::regex pictures(
      R"(\[playcheck\] pictures: built=(\d+) dropped=(\d+) shown=(\d+) late=(\d+) no_image=(\d+))");
  const std::regex audio(R"(\[playcheck\] audio: reprimes=\d+ drops=\d+ underruns=(\d+))");
  EXPECT_TRUE(std::regex_search(output, m, pacing)) << output;
  if (!m.empty()) {
    report.pacedFields = std::stod(m[1]);
    report.fieldsPerSecond = std::stod(m[2]);
    report.target = std::stod(m[3]);
    report.missed = std::stod(m[4]);
  }
  EXPECT_TRUE(std::regex_search(output, m, pictures)) << output;
  if (!m.empty()) {
    report.built = std::stod(m[1]);
    report.dropped = std::stod(m[2]);
    report.shown = std::stod(m[3]);
    report.late = std::stod(m[4]);
    report.noImage = std::stod(m[5]);
  }
  EXPECT_TRUE(std::regex_search(output, m, audio)) << output;
  if (!m.empty()) report.underruns = std::stod(m[1]);
  return report;
}

class ShownPacedRun : public ::testing::Test {
 protected:
  ShownPacedRun() {
    std::string error;
    EXPECT_TRUE(kestrun::synth::makeDisc(title.exe(), dir / "synth.chd", &error)) << error;
  }
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers slow the guest below the console's rate on two cores: a rate test says nothing there";
#endif
  }
  // About five seconds of play, heard through SDL's dummy driver (which plays in real time).
  ProcessResult run(std::vector<std::string> env) {
    env.insert(env.end(), {"KESTRUN_DISC=synth.chd", "KESTRUN_SHOW_WINDOW=1", "KESTRUN_NATIVE_FRAMES=300",
                           "KESTRUN_NOAUDIO=0", "SDL_AUDIO_DRIVER=dummy"});
    return runIn(dir.path(), "taskset", {"-c", "0,1", KESTRUN_SYNTH}, env);
  }

  kestrun::test::TempDir dir;
  kestrun::synth::SynthTitle title{SYNTH_EXE};
};

// At four times the console's resolution lavapipe may not draw every picture in time on two
// cores; the guest's fields and its sound stay on the pacer's clock all the same, and a picture
// that is not shown in time is counted.
TEST_F(ShownPacedRun, FourTimesTheResolutionKeepsTheFieldRateAndTheSound) {
  const ProcessResult r = run({"KESTRUN_IRES=4"});
  ASSERT_EQ(r.status, 0) << r.output;
  const Report report = readReport(r.output);
  ASSERT_GT(report.target, 59.0);
  EXPECT_NEAR(report.fieldsPerSecond / report.target, 1.0, 0.05) << r.output;
  EXPECT_LE(report.missed, report.pacedFields * 0.2) << r.output;
  EXPECT_EQ(report.underruns, 0) << r.output;
  EXPECT_GT(report.shown, 0) << r.output;
  // Every paced field has a picture shown on time, or the report says it was not.
  if (report.shown + report.noImage < report.pacedFields * 0.97) {
    EXPECT_GT(report.dropped + report.late, 0) << r.output;
  }
}

// A GPU that takes 50 ms over every picture (three fields): most pictures are dropped, the guest
// does not slow down, and the report counts the drops in its own words.
TEST_F(ShownPacedRun, ASlowGpuDropsPicturesButTheGuestKeepsItsRate) {
  const ProcessResult r = run({"KESTRUN_IRES=1", "SYNTH_PICTURE_LATENCY_MS=50"});
  ASSERT_EQ(r.status, 0) << r.output;
  const Report report = readReport(r.output);
  EXPECT_NEAR(report.fieldsPerSecond / report.target, 1.0, 0.05) << r.output;
  EXPECT_LE(report.missed, report.pacedFields * 0.2) << r.output;
  EXPECT_EQ(report.underruns, 0) << r.output;
  EXPECT_GT(report.dropped, report.pacedFields / 2) << r.output;
  EXPECT_LT(report.shown, report.pacedFields / 2) << r.output;
  EXPECT_GT(report.shown, report.pacedFields / 6) << r.output;
  EXPECT_GE(report.built, report.shown) << r.output;
}

}  // namespace
