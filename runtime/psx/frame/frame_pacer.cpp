/*
 * Plans when pictures are due. A request goes through deadline, which has the presenter finish its
 * show, reads the clocks and lets plan move the one running deadline on; the callers either return
 * that time or sleep until it. plan holds the arithmetic and the run statistics and reads no clock
 * itself, while deadline applies the effects on emulated time and on the session. forgiveLateness
 * shifts the same running deadline.
 */
#include "runtime/psx/frame/frame_pacer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "brisel/log.h"
#include "brisel/platform.h"
#include "runtime/psx/frame/frame_session.h"
#include "runtime/psx/machine/clock/timing.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/core/machine_parts.h"
#include "runtime/psx/render/display_presenter.h"
#include "runtime/psx/render/gpu_perf.h"

namespace psx::frame {
namespace {
const brisel::Channel kPacer{"pacer"};
const brisel::Channel kGpu{"gpu"};
}

double FramePacer::steadyNowMs() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()) / 1e6;
}

PacePlan FramePacer::plan(PaceInputs inputs) {
  if (inputs.ranMs >= 0) {
    // Wall time that outgrew the process's running time by a second or more means it was stopped:
    // 5000 ms on the clock against 200 ms run leaves 4800, so this plan counts as held.
    if (lastRanMs >= 0 && (inputs.now - lastRanAtMs) - (inputs.ranMs - lastRanMs) >= kNotRunHoldMs)
      held = true;
    lastRanMs = inputs.ranMs;
    lastRanAtMs = inputs.now;
  }
  PacePlan result;
  result.deadline = storedDeadline;
  result.parts = inputs.parts < 2 ? 1 : inputs.parts;
  result.quota = inputs.fields;
  if (result.quota <= 0) {
    result.quota = 1;
    result.noFieldCount = true;
  }
  result.noRate = inputs.rate == 0;
  if (!result.noRate && !inputs.unpaced) {
    result.paced = true;
    // The rate is in millihertz: 2 fields at 60000 in 2 parts give 2 * 1e6 / 60000 / 2 = 16.67 ms.
    result.interval = result.quota * 1e6 / inputs.rate / result.parts;
    double target = (hasDeadline ? storedDeadline : inputs.now) + result.interval;
    const bool late = target <= inputs.now;  // its deadline passed before the guest reached it
    // Lateness of up to one interval keeps the target and leaves the sleep at 0, so later plans
    // can catch up.
    if (target > inputs.now) {
      result.sleep = target - inputs.now;
    } else if (inputs.now - target > result.interval) {
      // Far behind: skip whole intervals so the cadence keeps its phase.
      target += std::ceil((inputs.now - target) / result.interval) * result.interval;
      // With interval 20, target 100 and now 150, ceil(50 / 20) = 3 moves the target to 160 and
      // the sleep is 10.
      result.sleep = target - inputs.now;
      result.resynced = true;
      resyncs += 1;
    }
    if (!hasDeadline) {
      firstPacedMs = inputs.now;
    } else if (held) {
      // The machine was held (paused in the debugger or the menu, or the process stopped): that
      // time is not the guest's.
      firstPacedMs += inputs.now - lastPacedMs;
    } else {
      if (late) missedFields += static_cast<double>(result.quota) / result.parts;
      fieldsSinceFirst += static_cast<double>(result.quota) / result.parts;
    }
    // A hold lasts until a paced plan uses it up; unpaced plans leave it set.
    held = false;
    pacedFields += static_cast<std::uint64_t>(result.quota);
    lastPacedMs = inputs.now;
    pacedRate = inputs.rate;
    result.deadline = target;
  }
  if (result.noFieldCount && !warnedNoFieldCount) {
    warnedNoFieldCount = true;
    brisel::warn(
        "gpu", "no guest field count: pacing 1 display field per call; the title's frame driver must pass its cadence");
  }
  if (result.noRate && !warnedNoRate) {
    warnedNoRate = true;
    brisel::warn(kGpu.name(), "no display field rate: not pacing");
  }
  if (result.paced) {
    storedDeadline = result.deadline;
    storedInterval = result.interval;
    hasDeadline = true;
  }
  return result;
}

std::optional<double> FramePacer::deadline(Core& core, PaceInputs inputs, bool advance) {
  FrameSession* session = psx::sessionOf<FrameSession>(core.parts);
  if (session != nullptr) session->presenter().finishShow();
  // Read after finishShow, so time spent there counts as elapsed.
  inputs.now = steadyNowMs();
  inputs.ranMs = static_cast<double>(brisel::platform::ran_ms());
  const PacePlan result = plan(inputs);
  // Depends on the rate and not on pacing, so an unpaced run still moves emulated time.
  if (advance && !result.noRate && session != nullptr) {
    core.parts->timing.advanceDisplayFields(
        {static_cast<std::uint32_t>(result.quota), static_cast<std::uint32_t>(result.parts)}, inputs.rate);
  }
  if (session != nullptr) session->perf().addPendingFields(static_cast<double>(result.quota) / result.parts);
  if (!result.paced) return std::nullopt;
  brisel::debug(kPacer, "interval={:.4f}ms sleep={:.4f}ms quota={} parts={} rate={}mHz{}", result.interval,
                result.sleep, result.quota, result.parts, inputs.rate, result.resynced ? " RESYNC" : "");
  return result.deadline;
}

PaceInputs FramePacer::cadenceInputs(Core& core, FieldCadence cadence) const {
  PaceInputs inputs;
  inputs.fields = static_cast<std::int32_t>(cadence.fields);
  inputs.parts = static_cast<std::int32_t>(cadence.parts);
  if (const FrameSession* session = psx::sessionOf<FrameSession>(core.parts)) {
    inputs.rate = core.parts->timing.displayFieldRate().milliHz();
    inputs.unpaced = session->unpaced();
  } else {
    inputs.rate = kNtscFieldMilliHz;
  }
  return inputs;
}

std::optional<double> FramePacer::subframeDeadline(Core& core, FieldCadence cadence) {
  return deadline(core, cadenceInputs(core, cadence), true);
}

std::optional<double> FramePacer::presentedFieldsDeadline(Core& core, FieldCadence cadence) {
  return deadline(core, cadenceInputs(core, cadence), false);
}

void FramePacer::paceSubframeFields(Core& core, FieldCadence cadence) { wait(subframeDeadline(core, cadence)); }

void FramePacer::waitPresentedFields(Core& core, FieldCadence cadence) { wait(presentedFieldsDeadline(core, cadence)); }

// Uses the default of one field in one part at the NTSC rate and advances no emulated fields.
void FramePacer::hostScreenPace(Core& core) {
  PaceInputs inputs;
  inputs.rate = kNtscFieldMilliHz;
  const FrameSession* session = psx::sessionOf<FrameSession>(core.parts);
  inputs.unpaced = session != nullptr && session->unpaced();
  wait(deadline(core, inputs, false));
}

void FramePacer::wait(std::optional<double> deadlineMs) {
  if (!deadlineMs) return;
  const double ahead = *deadlineMs - steadyNowMs();
  if (!(ahead > 0)) return;
  constexpr double kLongestMs = 9.223372036e12;
  // The cap keeps the conversion to 64-bit nanoseconds from overflowing; rounding up avoids asking
  // for a fraction too little.
  const std::chrono::nanoseconds duration =
      ahead >= kLongestMs ? std::chrono::nanoseconds::max()
                          : std::chrono::nanoseconds(static_cast<std::int64_t>(std::ceil(ahead * 1e6)));
  std::this_thread::sleep_for(duration);
}

// With deadline 120, interval 20 and now 130, the fields were due at 100: 30 ms are given up and
// the deadline becomes 150, one interval from now. Before a first paced plan, or when not behind,
// it returns 0.
double FramePacer::forgiveLateness(double nowMs) {
  // The guest works out a presentation's fields once it is planned and then waits for its
  // deadline, so the fields being made now were due an interval before the deadline.
  const double due = storedDeadline - storedInterval;
  if (!hasDeadline || !(due < nowMs)) return 0.0;
  const double behind = nowMs - due;
  storedDeadline += behind;
  return behind;
}

// The first paced plan only starts the clock, so a run with a single one has no elapsed time and
// reports a rate of 0.
std::string FramePacer::summary() const {
  const double seconds = (lastPacedMs - firstPacedMs) / 1000.0;
  const double rate = seconds > 0 ? fieldsSinceFirst / seconds : 0.0;
  const double share = pacedFields == 0 ? 0.0 : missedFields * 100.0 / static_cast<double>(pacedFields);
  return fmt::format("paced_fields={} fields_per_s={:.2f} target={:.2f} missed={:.0f} ({:.2f}%) resyncs={}",
                     pacedFields, rate, pacedRate / 1000.0, missedFields, share, resyncs);
}

}  // namespace psx::frame
