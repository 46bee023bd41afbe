#include "runtime/psx/render/gpu_perf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "support/log_capture.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

Clock::time_point at(double ms) { return Clock::time_point{} + microseconds(static_cast<long long>(ms * 1000)); }

// Presents at the given times, each after `fields` pacer fields, on a 16.67 ms output.
void presentAt(GpuPerf& perf, std::initializer_list<double> times, double fields = 1) {
  for (double t : times) {
    perf.addPendingFields(fields);
    perf.presented(at(t), 16.67);
  }
}

TEST(GpuPerfCadence, LateIntervalsAreMissesAgainstThePendingFields) {
  struct Case {
    double fields;
    double interval;
    bool miss;
  };
  // Threshold (fields + 0.5) x vsync, or 1.5 x vsync without pending fields.
  const Case cases[] = {{1, 40, true}, {2, 40, false}, {0, 26, true}, {0, 24, false}, {1, 16, false}};
  for (const Case& c : cases) {
    GpuPerf perf;
    presentAt(perf, {1000}, 0);
    presentAt(perf, {1000 + c.interval}, c.fields);
    EXPECT_EQ(perf.intervals, 1u);
    EXPECT_EQ(perf.missed, c.miss ? 1u : 0u) << c.fields << " fields, " << c.interval << " ms";
  }
}

TEST(GpuPerfCadence, IntervalsFeedTheSummaryAndMissRuns) {
  GpuPerf perf;
  presentAt(perf, {0, 16.5, 33, 73, 113, 153, 170, 300});
  EXPECT_EQ(perf.intervals, 7u);
  EXPECT_EQ(perf.missed, 4u);
  EXPECT_EQ(perf.longestMissRun, 3u);
  EXPECT_EQ(perf.presentSummary(),
            "intervals=7 p50=40.25ms p99=130.00ms worst=130.00ms vsync=16.67ms missed=4 (57.14%) "
            "longest_miss_run=3 "
            "beyond_range=1 first_picture=none black=none longest_stand=none window_appeared=none "
            "unseen_fields=0");

  // A restart begins a new series: its first present makes no interval.
  perf.restartPresentSeries();
  presentAt(perf, {5000});
  EXPECT_EQ(perf.intervals, 7u);
  // Without a known refresh interval the last known one is used; with none at all nothing is missed.
  GpuPerf blind;
  blind.presented(at(0), 0);
  blind.presented(at(100), -1);
  EXPECT_EQ(blind.intervals, 1u);
  EXPECT_EQ(blind.missed, 0u);
}

// From the window's appearance the wait for the first present is an interval like any other: a
// window that stays black as long is seen as one that stands still. The first picture is the first
// the game drew (the program's own before it do not count), the black lasts until the first
// picture is known to be on the window, and the longest stand is taken after the first picture.
// The start's own pictures, before the game's first field, make no interval of the game's: the
// next counts from the last of them.
TEST(GpuPerfCadence, ASeriesFromTheWindowsAppearanceCountsTheBlackAndTheStands) {
  GpuPerf perf;
  perf.startPresentSeries(at(1000));
  perf.startPresented(at(1010));  // the start's picture, with which the window appeared
  perf.painted(at(1050));
  perf.startPresented(at(1200));
  perf.startPresented(at(1240));
  perf.presented(at(1260), 16.67, false);  // in place of a game picture while its display is off
  perf.presented(at(1400), 16.67, true);
  presentAt(perf, {1416.5, 1433, 1733, 1750});
  EXPECT_EQ(perf.intervals, 6u);
  EXPECT_DOUBLE_EQ(perf.firstPictureMs, 400);
  EXPECT_DOUBLE_EQ(perf.blackMs, 50);
  EXPECT_DOUBLE_EQ(perf.longestStandMs, 300);
  EXPECT_DOUBLE_EQ(perf.intervalHistogram.maximum, 300);
  perf.windowAppearedS = 0.5;
  perf.unseenFields = 0;
  const std::string summary = perf.presentSummary();
  for (const char* part :
       {"worst=300.00ms", "first_picture=400.00ms black=50.00ms longest_stand=300.00ms",
        "window_appeared=0.50s unseen_fields=0"})
    EXPECT_NE(summary.find(part), std::string::npos) << part << "\n" << summary;
  perf.painted(at(2000));
  EXPECT_DOUBLE_EQ(perf.blackMs, 50) << "the black ends once";
  // A restart forgets the start: its first present begins the new series.
  perf.restartPresentSeries();
  presentAt(perf, {5000, 5016.5});
  EXPECT_EQ(perf.intervals, 7u);
  EXPECT_DOUBLE_EQ(perf.firstPictureMs, 400);
  // A window the game never drew in says so.
  GpuPerf blank;
  blank.startPresentSeries(at(0));
  blank.presented(at(20), 16.67, false);
  EXPECT_NE(blank.presentSummary().find("first_picture=none black=none longest_stand=none"), std::string::npos)
      << blank.presentSummary();
}

// The series counts the process's running time: a stop (Ctrl+Z) of 20 s while the window is black
// and another while the game's pictures come is neither black, nor an interval, nor a stand.
TEST(GpuPerfCadence, TheTimeTheProcessWasStoppedIsNoStandAndNoBlack) {
  struct StoppedClock {
    // Stopped for 20 s from 1,020 ms and from 21,160 ms of the steady clock.
    static std::int64_t at(Clock::time_point when) {
      constexpr std::int64_t kStopNs = 20'000'000'000;
      const std::int64_t ns = std::chrono::nanoseconds(when.time_since_epoch()).count();
      std::int64_t stopped = 0;
      for (const std::int64_t from : {1'020'000'000LL, 21'160'000'000LL})
        stopped += std::clamp<std::int64_t>(ns - from, 0, kStopNs);
      return ns - stopped;
    }
  };
  const auto saved = GpuPerf::clockNsAt;
  GpuPerf::clockNsAt = &StoppedClock::at;
  GpuPerf perf;
  perf.startPresentSeries(at(1000));
  perf.painted(at(21'050));
  perf.presented(at(21'100), 16.67, true);
  presentAt(perf, {21'116.5, 21'133, 21'150, 41'166.5, 41'183});
  GpuPerf::clockNsAt = saved;
  EXPECT_DOUBLE_EQ(perf.blackMs, 50);
  EXPECT_DOUBLE_EQ(perf.firstPictureMs, 100);
  EXPECT_NEAR(perf.longestStandMs, 17, 0.5);
  EXPECT_NEAR(perf.intervalHistogram.maximum, 100, 0.5);
  EXPECT_EQ(perf.missed, 1u) << "the first picture's wait only";
}

TEST(GpuPerfCadence, PlannedShowsAreSampledBySimulatedVblanks) {
  // Shows every 25 ms (one field of 25 ms each) against vblanks every 16.67 ms: the frame shown
  // advances by 0 or 1 from one vblank to the next. Positions: an in-between picture halfway
  // between records 1 and 2, then record 2, a show of no record, and record 3.
  struct Show {
    std::optional<std::uint64_t> shown, blend;
  };
  const Show shows[] = {{2, 1}, {2, 1}, {2, {}}, {{}, {}}, {3, {}}, {3, {}}};
  GpuPerf perf;
  for (const Show& show : shows) {
    psx::present::PresentNote note;
    note.shownSequence = show.shown;
    note.blendSequence = show.blend;
    note.blendFraction = 0.5f;
    perf.addPendingFields(1);
    perf.planned(note, 25.0);
  }
  EXPECT_EQ(perf.plannedPresents, 6u);
  // The vblank after the show of no record and the one showing it are unknown.
  EXPECT_EQ(perf.cadenceSummary(),
            "vblanks=8 planned_presents=6 unknown=2 logic ticks advanced per 60.00 Hz vblank: 0.00x4 0.50x1");
}

TEST(GpuPerfCost, OffMeteringChecksNothingAndStillReportsCadence) {
  brisel::enable_channels("");
  GpuPerf perf;
  perf.frameBegin();
  perf.phaseEnd(GpuPerf::Phase::present);  // not detected while off
  perf.frameEnd();
  kestrun::test::LogCapture log;
  perf.report();
  EXPECT_TRUE(log.contains("[playcheck] presents: intervals=0 "));
  EXPECT_TRUE(log.contains("[playcheck] cadence: vblanks=0 "));
  EXPECT_FALSE(log.contains("[perf]"));
}

TEST(GpuPerfCost, FramesAreChargedToTheirPhasesAndReported) {
  brisel::enable_channels("perf,perfframe");
  kestrun::test::LogCapture log;
  GpuPerf perf;
  for (int frame = 0; frame < 3; ++frame) {
    perf.frameBegin();
    perf.markPre();
    {
      GpuPerf::PhaseScope logic(&perf, GpuPerf::Phase::gameLogic);
      volatile std::uint64_t sink = 0;
      for (int i = 0; i < 200000; ++i) sink = sink + static_cast<std::uint64_t>(i);
      GpuPerf::PhaseScope replay(&perf, GpuPerf::Phase::replay);
    }
    perf.phaseBegin(GpuPerf::Phase::present);
    perf.phaseEnd(GpuPerf::Phase::present);
    perf.frameEnd();
  }
  perf.presentWork({5, 2, 1, 0, 3000, 2000000, 0, 4096});
  perf.report();
  brisel::enable_channels("");
  EXPECT_EQ(perf.framesMetered, 3u);
  EXPECT_EQ(perf.spanHistograms[3].count(), 3u);
  EXPECT_GT(perf.spanHistograms[3].sum(), 0u);
  EXPECT_GE(perf.frameHistogram.sum(), perf.spanHistograms[3].sum());
  EXPECT_TRUE(log.contains("[perfframe] frame 3 "));
  EXPECT_TRUE(log.contains("[perfframe] present gpu: draws=5 binds=2 passes=1 copies=0 triangles=3000 pixels=2000000 "
                           "copy-pixels=0 upload-bytes=4096"));
  EXPECT_TRUE(log.contains("[perf] cpu run-end: 3 logic frames metered in "));
  EXPECT_TRUE(log.contains("[perf] gpu run-end: 1 record presents metered"));
  EXPECT_TRUE(log.contains("[perf] gpu triangles: p50 3.000 p99 3.000 max 3.000 ktri/present, total 3.0 ktri"));
  EXPECT_TRUE(log.contains("[perf] gpu upload: p50 4.000 p99 4.000 max 4.000 KiB/present, total 4.0 KiB"));
}

using GpuPerfDeathTest = ::testing::Test;

TEST_F(GpuPerfDeathTest, MisnestedPhasesEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto metered = [](auto&& body) {
    brisel::enable_channels("perf");
    GpuPerf perf;
    perf.frameBegin();
    body(perf);
  };
  EXPECT_DEATH(metered([](GpuPerf& p) {
                 for (int i = 0; i < 5; ++i) p.phaseBegin(GpuPerf::Phase::audio);
               }),
               "phases nest deeper than 4");
  EXPECT_DEATH(metered([](GpuPerf& p) {
                 p.phaseBegin(GpuPerf::Phase::gameLogic);
                 p.phaseBegin(GpuPerf::Phase::replay);
                 p.phaseEnd(GpuPerf::Phase::gameLogic);
               }),
               "the game-logic phase ended while it was not the innermost open phase");
  EXPECT_DEATH(metered([](GpuPerf& p) { p.phaseEnd(GpuPerf::Phase::padfence); }),
               "the padfence phase ended while it was not the innermost open phase");
  EXPECT_DEATH(metered([](GpuPerf& p) {
                 p.phaseBegin(GpuPerf::Phase::present);
                 p.frameEnd();
               }),
               "a logic frame ended inside the present phase");
  EXPECT_DEATH(metered([](GpuPerf& p) {
                 p.phaseBegin(GpuPerf::Phase::audio);
                 p.frameBegin();
               }),
               "a logic frame began inside the audio phase");
}

TEST(FrameTimeHistogram, MeanAndPercentiles) {
  psx::render::FrameTimeHistogram histogram;
  EXPECT_EQ(histogram.meanMs(), 0.0);
  EXPECT_EQ(histogram.percentileMs(0.5), 0.0);
  for (double ms : {1.0, 1.1, 200.0}) histogram.add(ms);
  EXPECT_DOUBLE_EQ(histogram.percentileMs(0.5), 1.25);
  EXPECT_DOUBLE_EQ(histogram.percentileMs(1.0), 200.0);
  EXPECT_DOUBLE_EQ(histogram.percentileMs(7.0), 200.0) << "p is clamped";
  EXPECT_NEAR(histogram.meanMs(), 202.1 / 3, 1e-9);
  EXPECT_EQ(histogram.counts[4], 2u);
  EXPECT_EQ(histogram.counts[psx::render::FrameTimeHistogram::kBuckets], 1u);

  histogram.add(-5.0);
  EXPECT_EQ(histogram.counts[0], 1u) << "negative times count as 0";
  EXPECT_EQ(histogram.count, 4u);
  EXPECT_DOUBLE_EQ(histogram.maximum, 200.0);
}

// A run whose window stood still for long: most intervals lie past the buckets, and the median and
// 99th percentile are the intervals at those ranks, not the longest one.
TEST(FrameTimeHistogram, PercentilesPastTheBucketsAreExact) {
  psx::render::FrameTimeHistogram histogram;
  for (double ms : {2774.0, 16.0, 204.0, 350.0, 17.0, 2000.0, 300.0}) histogram.add(ms);
  EXPECT_DOUBLE_EQ(histogram.percentileMs(0.5), 300.0) << "the 4th of 7: 16, 17, 204, 300, ...";
  EXPECT_DOUBLE_EQ(histogram.percentileMs(0.3), 17.25) << "within the buckets, the bucket's bound";
  EXPECT_DOUBLE_EQ(histogram.percentileMs(0.8), 2000.0);
  EXPECT_DOUBLE_EQ(histogram.percentileMs(1.0), 2774.0);
  EXPECT_EQ(histogram.counts[psx::render::FrameTimeHistogram::kBuckets], 5u);
}

}  // namespace
