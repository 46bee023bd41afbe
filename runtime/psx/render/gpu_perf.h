#pragma once
// Frame costs and present cadence. While channel "perf" is on, every logic frame's cost on the
// emulation thread is charged to named spans (the title's frame driver opens phases) and every
// record present's GPU work is kept; the cadence series (which logic frame a 60 Hz display would
// show at each vblank, and the real intervals between presents) are always kept. The run-end
// report prints both.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brisel/log.h"
#include "brisel/perf.h"
#include "runtime/psx/present/present_note.h"
#include "runtime/psx/render/gpu_work.h"

namespace psx::render {

// Frame times in milliseconds: 512 buckets of 0.25 ms over 0..128 ms, then one for 128 ms and more,
// whose times are also kept as they are: a run whose pictures stall has percentiles past the
// buckets, and they are exact there.
class FrameTimeHistogram {
 public:
  static constexpr int kBuckets = 512;
  static constexpr double kBucketMs = 0.25;

  void add(double ms) {
    if (!(ms > 0)) ms = 0;
    count += 1;
    sum += ms;
    maximum = std::max(maximum, ms);
    const double bucket = std::floor(ms / kBucketMs);
    if (bucket >= kBuckets) longTimes.push_back(ms);
    counts[bucket < kBuckets ? static_cast<std::size_t>(bucket) : kBuckets] += 1;
  }
  double meanMs() const { return count == 0 ? 0.0 : sum / static_cast<double>(count); }
  // The bucket's upper bound within the buckets' range; past it, the time itself.
  double percentileMs(double p) const;

  std::array<std::uint64_t, kBuckets + 1> counts{};
  std::uint64_t count = 0;
  double maximum = 0;
  double sum = 0;
  // Every time of 128 ms and more, in the order added (at most one per 128 ms of the run).
  std::vector<double> longTimes;
};

}  // namespace psx::render

class GpuPerf {
 public:
  enum class Phase : std::uint8_t { padfence = 0, audio = 1, present = 2, gameLogic = 3, replay = 4 };

  static constexpr std::size_t kMaxDepth = 4;
  static constexpr std::size_t kSpans = 7;
  static constexpr std::array<std::string_view, kSpans> kSpanNames = {"pre",     "padfence", "audio", "game-logic",
                                                                       "present", "replay",   "other"};
  struct GpuCount {
    std::string_view name;
    double scale;
    std::string_view unit;
  };
  // The eight counters of one record present, in the order of psx::render::GpuWork.
  static constexpr std::size_t kGpuCounts = 8;
  static constexpr std::array<GpuCount, kGpuCounts> kGpuCountNames = {{
      {"draws", 1, "draws"},
      {"pipeline binds", 1, "binds"},
      {"render passes", 1, "passes"},
      {"texture copies", 1, "copies"},
      {"triangles", 0.001, "ktri"},
      {"pixels", 0.000001, "Mpx"},
      {"copy pixels", 0.000001, "Mpx"},
      {"upload", 1.0 / 1024, "KiB"},
  }};

  // Closes a phase when it goes out of scope.
  class PhaseScope {
   public:
    PhaseScope(GpuPerf* perf, Phase phase) : perf_(perf), phase_(phase) { perf_->phaseBegin(phase_); }
    ~PhaseScope() { perf_->phaseEnd(phase_); }
    PhaseScope(const PhaseScope&) = delete;
    PhaseScope& operator=(const PhaseScope&) = delete;

   private:
    GpuPerf* perf_;
    Phase phase_;
  };

  // The span a phase charges.
  static std::uint8_t spanOf(Phase phase);

  // Cost metering; each is one comparison while metering is off (frameBegin decides that).
  void frameBegin();
  void markPre();
  void phaseBegin(Phase phase);
  void phaseEnd(Phase phase);
  void frameEnd();
  // One record present's GPU work (the renderer calls it, so it stays in this header).
  void presentWork(const psx::render::GpuWork& work) {
    if (on <= 0) return;
    const std::array<std::uint64_t, kGpuCounts> counts = {work.draws,     work.binds,  work.passes,
                                                          work.copies,    work.triangles, work.pixels,
                                                          work.copyPixels, work.uploadBytes};
    for (std::size_t i = 0; i < kGpuCounts; ++i) gpuHistograms[i].add(counts[i]);
    brisel::debug(frameChannel,
                  "present gpu: draws={} binds={} passes={} copies={} triangles={} pixels={} copy-pixels={} "
                  "upload-bytes={}",
                  counts[0], counts[1], counts[2], counts[3], counts[4], counts[5], counts[6], counts[7]);
  }

  // The pacer's display fields for one paced present, shared by both cadence series.
  void addPendingFields(double fields) {
    plannedPendingFields += fields;
    presentedPendingFields += fields;
    fieldsAdvanced += fields;
  }
  // One scheduled show and the display field period in milliseconds.
  void planned(const psx::present::PresentNote& note, double fieldPeriodMs) {
    plannedPresents += 1;
    std::optional<double> position;
    if (note.shownSequence) {
      const double shown = static_cast<double>(*note.shownSequence);
      position = shown;
      if (note.blendSequence) {
        const double blend = static_cast<double>(*note.blendSequence);
        position = blend + (shown - blend) * static_cast<double>(note.blendFraction);
      }
    }
    const double fields = plannedPendingFields;
    plannedPendingFields = 0;
    if (plannedStarted) {
      const double t = fieldPeriodMs * fields + plannedTime;
      while (t > nextVblank) {
        bookVblank(lastPlannedPosition);
        vblankIndex += 1;
        nextVblank = static_cast<double>(vblankIndex) * 16.666666666666668;
      }
      plannedTime = t;
    } else {
      plannedStarted = true;
      plannedTime = 0;
      vblankIndex = 0;
      nextVblank = 0;
    }
    lastPlannedPosition = position;
  }
  // The presented series starts when the window appears (the renderer's start for a hidden
  // window): the wait for the first present is its first interval, and the first picture the game
  // drew is timed from there.
  void startPresentSeries(std::chrono::steady_clock::time_point start) {
    presentedStarted = true;
    seriesStart = clockNsAt(start);
    previousPresent = seriesStart;
    firstPictureMs = -1;
    blackMs = -1;
    longestStandMs = 0;
    awaitingFirstPresent = true;
  }
  // One real present at `when`; the output's refresh interval, or 0 or less when it reports none;
  // whether the picture is the game's (not the program's own while the game has drawn nothing).
  void presented(std::chrono::steady_clock::time_point when, double expectedMs, bool gamePicture = true) {
    const double fields = presentedPendingFields;
    presentedPendingFields = 0;
    const std::int64_t at = clockNsAt(when);
    if (!presentedStarted) {
      presentedStarted = true;
      previousPresent = at;
      return;
    }
    const double interval = static_cast<double>(at - previousPresent) / 1e6;
    previousPresent = at;
    if (awaitingFirstPresent && gamePicture) {
      awaitingFirstPresent = false;
      firstPictureMs = static_cast<double>(at - seriesStart) / 1e6;
    } else if (!awaitingFirstPresent && interval > longestStandMs) {
      longestStandMs = interval;
    }
    intervalHistogram.add(interval);
    intervals += 1;
    if (expectedMs > 0) vsyncInterval = expectedMs;
    if (vsyncInterval <= 0) {
      currentMissRun = 0;
      return;
    }
    const double threshold = (fields > 0 ? fields + 0.5 : 1.5) * vsyncInterval;
    if (interval > threshold) {
      missed += 1;
      currentMissRun += 1;
      if (currentMissRun > longestMissRun) longestMissRun = currentMissRun;
    } else {
      currentMissRun = 0;
    }
  }
  // A picture of the program's own put on the window before the game's first (the start picture):
  // no interval of the game's, but the next one counts from it.
  void startPresented(std::chrono::steady_clock::time_point when) {
    if (!presentedStarted) return;
    const std::int64_t at = clockNsAt(when);
    if (at > previousPresent) previousPresent = at;
  }
  // Whether the game's first picture has gone to the window.
  bool gamePictureShown() const { return firstPictureMs >= 0; }
  // The first picture presented since the series started is known to be on the window at `when`:
  // until then the window showed nothing of the program's.
  void painted(std::chrono::steady_clock::time_point when) {
    if (presentedStarted && blackMs < 0)
      blackMs = static_cast<double>(clockNsAt(when) - seriesStart) / 1e6;
  }
  // Where the process's running clock stood at a moment of the steady clock, in nanoseconds
  // (brisel::platform::ran_ns_at): every interval, stand and black here counts only the time the
  // process ran, so a stop (Ctrl+Z, SIGSTOP) is none of them. Tests put a clock of their own here.
  static std::int64_t (*clockNsAt)(std::chrono::steady_clock::time_point);
  void restartPresentSeries() {
    plannedStarted = false;
    presentedStarted = false;
    awaitingFirstPresent = false;
    plannedPendingFields = 0;
    presentedPendingFields = 0;
    previousVblankKnown = false;
    previousVblankPosition.reset();
    vblankIndex = 0;
  }

  std::string presentSummary() const;
  std::string cadenceSummary() const;
  // "presents" and "cadence" lines on channel "playcheck", then the cost report.
  void report() const;
  // The cost histograms on channel "perf" (debug level).
  void reportCost() const;

  // --- members, in this order ---
  int on = -1;  // > 0: cost metering; -1: not yet asked
  std::int64_t recheckCountdown = 0;
  brisel::Channel frameChannel{"perfframe"};
  brisel::perf::WorkClock clock;
  std::uint64_t frameStart = 0;
  std::uint64_t lastCharge = 0;
  std::array<std::uint64_t, kSpans> spanCosts{};
  std::array<std::uint8_t, kMaxDepth> phaseStack{};
  std::uint64_t depth = 0;
  std::uint8_t outsideSpan = 0;
  std::array<brisel::perf::CountHistogram, kSpans> spanHistograms{};
  brisel::perf::CountHistogram frameHistogram;
  std::uint64_t framesMetered = 0;
  std::array<brisel::perf::CountHistogram, kGpuCounts> gpuHistograms{};
  double plannedPendingFields = 0;
  double plannedTime = 0;
  bool plannedStarted = false;
  std::optional<double> lastPlannedPosition;
  double nextVblank = 0;
  std::uint64_t vblankIndex = 0;
  bool previousVblankKnown = false;
  std::optional<double> previousVblankPosition;
  std::uint64_t vblanks = 0;
  std::uint64_t plannedPresents = 0;
  std::uint64_t unknown = 0;
  std::map<int, std::uint64_t> advanceCounts;
  psx::render::FrameTimeHistogram intervalHistogram;
  std::uint64_t intervals = 0;
  std::uint64_t missed = 0;
  std::uint64_t longestMissRun = 0;
  double vsyncInterval = 0;
  std::uint64_t currentMissRun = 0;
  std::int64_t previousPresent = 0;  // on the running clock (clockNsAt), as seriesStart
  bool presentedStarted = false;
  std::int64_t seriesStart = 0;
  // Milliseconds from the series' start (the window's appearance) to the first present of a picture
  // the game drew, and to the first picture on the window; -1 before them (or without a start).
  double firstPictureMs = -1;
  double blackMs = -1;
  // The longest interval between presents after the first picture the game drew.
  double longestStandMs = 0;
  // Seconds from the program's start to the window's appearance (-1: no window has appeared), and
  // the display fields the game ran before its first picture went to the window, where a window was
  // to be shown.
  double windowAppearedS = -1;
  double unseenFields = 0;
  bool awaitingFirstPresent = false;
  double presentedPendingFields = 0;
  // Every field the pacer handed over, never cleared: the session measures a step by it.
  double fieldsAdvanced = 0;

 private:
  void bookVblank(std::optional<double> position) {
    vblanks += 1;
    if (previousVblankKnown) {
      if (position && previousVblankPosition) {
        advanceCounts[static_cast<int>(std::lround((*position - *previousVblankPosition) * 100))] += 1;
      } else {
        unknown += 1;
      }
    }
    previousVblankKnown = true;
    previousVblankPosition = position;
  }
  void charge();
  [[noreturn]] static void broken(std::string text);
  bool cpuTime() const;
};
