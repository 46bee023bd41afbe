#include "runtime/psx/render/gpu_perf.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "brisel/platform.h"

namespace {

const brisel::Channel kPerfChannel{"perf"};

}  // namespace

std::uint8_t GpuPerf::spanOf(Phase phase) {
  switch (phase) {
    case Phase::padfence: return 1;
    case Phase::audio: return 2;
    case Phase::present: return 4;
    case Phase::gameLogic: return 3;
    case Phase::replay: return 5;
  }
  return 6;
}

std::int64_t (*GpuPerf::clockNsAt)(std::chrono::steady_clock::time_point) =
    brisel::platform::ran_ns_at;

void GpuPerf::broken(std::string text) {
  brisel::log(brisel::Level::Error, "perf", text);
  std::abort();
}

bool GpuPerf::cpuTime() const { return clock.unit() == brisel::perf::WorkUnit::thread_cpu_time; }

void GpuPerf::charge() {
  const std::uint64_t now = clock.now();
  const std::uint8_t span = depth > 0 ? phaseStack[depth - 1] : outsideSpan;
  spanCosts[span] += now - lastCharge;
  lastCharge = now;
}

void GpuPerf::frameBegin() {
  if (recheckCountdown-- <= 1) {
    on = kPerfChannel.enabled() ? 1 : 0;
    recheckCountdown = 30;
  }
  if (on <= 0) {
    if (clock.running()) clock.stop();
    return;
  }
  if (depth > 0) broken(fmt::format("a logic frame began inside the {} phase", kSpanNames[phaseStack[0]]));
  if (!clock.running()) clock.start();
  frameStart = clock.now();
  lastCharge = frameStart;
  spanCosts.fill(0);
  outsideSpan = 0;
}

void GpuPerf::markPre() {
  if (on <= 0) return;
  charge();
  outsideSpan = 6;
}

void GpuPerf::phaseBegin(Phase phase) {
  if (on <= 0) return;
  if (depth == kMaxDepth) broken(fmt::format("phases nest deeper than {}", kMaxDepth));
  charge();
  phaseStack[depth++] = spanOf(phase);
}

void GpuPerf::phaseEnd(Phase phase) {
  if (on <= 0) return;
  if (depth == 0 || phaseStack[depth - 1] != spanOf(phase)) {
    broken(fmt::format("the {} phase ended while it was not the innermost open phase", kSpanNames[spanOf(phase)]));
  }
  charge();
  depth -= 1;
}

void GpuPerf::frameEnd() {
  if (on <= 0) return;
  charge();
  if (depth > 0) broken(fmt::format("a logic frame ended inside the {} phase", kSpanNames[phaseStack[0]]));
  for (std::size_t i = 0; i < kSpans; ++i) spanHistograms[i].add(spanCosts[i]);
  const std::uint64_t total = lastCharge - frameStart;
  frameHistogram.add(total);
  framesMetered += 1;
  brisel::debug(frameChannel, "frame {} {}: pre={} padfence={} audio={} game-logic={} present={} replay={} other={} total={}",
                framesMetered, cpuTime() ? "cpu-ns" : "insn", spanCosts[0], spanCosts[1], spanCosts[2], spanCosts[3],
                spanCosts[4], spanCosts[5], spanCosts[6], total);
}

std::string GpuPerf::presentSummary() const {
  const double share = intervals == 0 ? 0.0 : static_cast<double>(missed) * 100.0 / static_cast<double>(intervals);
  const auto ms = [](double value) { return value < 0 ? std::string("none") : fmt::format("{:.2f}ms", value); };
  return fmt::format(
      "intervals={} p50={:.2f}ms p99={:.2f}ms worst={:.2f}ms vsync={:.2f}ms missed={} ({:.2f}%) "
      "longest_miss_run={} "
      "beyond_range={} first_picture={} black={} longest_stand={} window_appeared={} "
      "unseen_fields={:.0f}",
      intervals, intervalHistogram.percentileMs(0.5), intervalHistogram.percentileMs(0.99),
      intervalHistogram.maximum, vsyncInterval, missed, share, longestMissRun,
      intervalHistogram.counts[psx::render::FrameTimeHistogram::kBuckets], ms(firstPictureMs),
      ms(blackMs), ms(firstPictureMs < 0 ? -1 : longestStandMs),
      windowAppearedS < 0 ? std::string("none") : fmt::format("{:.2f}s", windowAppearedS),
      unseenFields);
}

std::string GpuPerf::cadenceSummary() const {
  std::string text = fmt::format("vblanks={} planned_presents={} unknown={} logic ticks advanced per 60.00 Hz vblank:",
                                 vblanks, plannedPresents, unknown);
  for (const auto& [key, count] : advanceCounts) {
    fmt::format_to(std::back_inserter(text), " {:.2f}x{}", static_cast<double>(key) / 100.0, count);
  }
  return text;
}

void GpuPerf::report() const {
  brisel::info("playcheck", "presents: {}", presentSummary());
  brisel::info("playcheck", "cadence: {}", cadenceSummary());
  reportCost();
}

void GpuPerf::reportCost() const {
  if (!kPerfChannel.enabled()) return;
  const bool cpu = cpuTime();
  const std::string_view unit = cpu ? "cpu-ms" : "Minsn";
  brisel::debug(kPerfChannel, "cpu run-end: {} logic frames metered in {}; {} product thread(s) uncounted", framesMetered,
                cpu ? "thread CPU time (no instruction counter on this host), NOT instructions"
                    : "user-space instructions retired (perf_event, per product thread)",
                clock.failed());
  const auto costLine = [&](std::string_view name, const brisel::perf::CountHistogram& h) {
    constexpr double kScale = 0.000001;
    brisel::debug(kPerfChannel, "cpu {}: p50 {:.3f} p99 {:.3f} max {:.3f} {}/frame, total {:.1f} {}", name,
                  static_cast<double>(h.percentile(0.5)) * kScale, static_cast<double>(h.percentile(0.99)) * kScale,
                  static_cast<double>(h.max()) * kScale, unit, static_cast<double>(h.sum()) * kScale, unit);
  };
  for (std::size_t i = 0; i < kSpans; ++i) costLine(kSpanNames[i], spanHistograms[i]);
  costLine("frame", frameHistogram);
  brisel::debug(kPerfChannel, "gpu run-end: {} record presents metered", gpuHistograms[0].count());
  for (std::size_t i = 0; i < kGpuCounts; ++i) {
    const GpuCount& c = kGpuCountNames[i];
    const brisel::perf::CountHistogram& h = gpuHistograms[i];
    brisel::debug(kPerfChannel, "gpu {}: p50 {:.3f} p99 {:.3f} max {:.3f} {}/present, total {:.1f} {}", c.name,
                  static_cast<double>(h.percentile(0.5)) * c.scale, static_cast<double>(h.percentile(0.99)) * c.scale,
                  static_cast<double>(h.max()) * c.scale, c.unit, static_cast<double>(h.sum()) * c.scale, c.unit);
  }
}

double psx::render::FrameTimeHistogram::percentileMs(double p) const {
  if (count == 0) return 0;
  const auto target = static_cast<std::uint64_t>(std::llround(static_cast<double>(count) * std::clamp(p, 0.0, 1.0)));
  std::uint64_t running = 0;
  for (int i = 0; i < kBuckets; ++i) {
    running += counts[static_cast<std::size_t>(i)];
    if (running != 0 && running >= target) return (i + 1) * kBucketMs;
  }
  if (longTimes.empty()) return maximum;
  // The rank's own time among the long ones.
  std::vector<double> sorted = longTimes;
  const std::size_t rank =
      std::min<std::size_t>(target > running ? target - running : 1, sorted.size()) - 1;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(rank),
                   sorted.end());
  return sorted[rank];
}
