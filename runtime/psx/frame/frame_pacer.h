#pragma once
// Turns display fields into wall-clock deadlines. Each presentation of a title frame asks for the
// steady-clock time at which its picture is due; the running deadline advances by exactly the
// presentation's share of field time, so presentations follow the console's field rate without
// drift, and it resynchronises by whole intervals when the host falls behind. Planning a
// presentation also advances the emulated display fields, keeping emulated time and
// presentation in lock step.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "runtime/psx/machine/clock/emulated_time.h"

class Core;

namespace psx::frame {

struct PaceInputs {
  bool unpaced = false;
  std::int32_t fields = 1;  // display fields of the title frame
  std::int32_t parts = 1;   // presentations the frame is split into
  std::uint32_t rate = 0;   // millihertz
  double now = 0;           // steady-clock milliseconds; filled in by deadline
  // The process's running time (brisel::platform::ran_ms), filled in by deadline; negative: none.
  double ranMs = -1;
};

struct PacePlan {
  bool paced = false;
  bool noFieldCount = false;
  bool noRate = false;
  std::int32_t quota = 0;
  std::int32_t parts = 0;
  double interval = 0;  // ms
  double sleep = 0;     // ms
  double deadline = 0;  // ms
  bool resynced = false;
};

class FramePacer {
 public:
  PacePlan plan(PaceInputs inputs);
  std::optional<double> deadline(Core& core, PaceInputs inputs, bool advance);
  std::optional<double> subframeDeadline(Core& core, FieldCadence cadence);
  std::optional<double> presentedFieldsDeadline(Core& core, FieldCadence cadence);
  void paceSubframeFields(Core& core, FieldCadence cadence);
  void waitPresentedFields(Core& core, FieldCadence cadence);
  void hostScreenPace(Core& core);
  static void wait(std::optional<double> deadlineMs);
  // Steady-clock milliseconds.
  static double steadyNowMs();
  // "paced_fields=... missed=..." for the run-end report: what the pacer planned, how fast the
  // paced fields went by and how many of their deadlines had passed when the guest reached them.
  std::string summary() const;
  // The machine is held (paused): the next plan's lateness is not counted as missed.
  void hold() { held = true; }
  // The schedule goes on from now when the guest is behind it, so the fields owed are not made up
  // faster than the field rate: the fields being made now are due now, and the next an interval
  // later. The sound calls it as it starts to play: time lost while it filled was not heard, and
  // making it up would only lengthen the queue. Returns the milliseconds given up.
  double forgiveLateness(double nowMs);

  double storedDeadline = 0;
  double storedInterval = 0;  // the latest paced plan's
  bool hasDeadline = false;
  bool warnedNoFieldCount = false;
  bool warnedNoRate = false;
  std::uint64_t pacedFields = 0;
  // Fields whose deadline had passed when the guest reached them (their presentation was planned
  // late); a guest that keeps up misses none. Resynchronisations skip whole intervals besides.
  double missedFields = 0;
  std::uint64_t resyncs = 0;
  // The steady-clock times of the first and the latest paced plan, and the fields planned since
  // the first (its own not included): the paced rate the run achieved.
  double firstPacedMs = 0;
  double lastPacedMs = 0;
  double fieldsSinceFirst = 0;
  std::uint32_t pacedRate = 0;  // millihertz of the latest paced plan
  bool held = false;
  // The process's running time and the steady clock's at the latest plan that had both: a plan
  // that comes after the process did not run for a second or more (stopped, Ctrl+Z and fg, a
  // suspended machine) is taken as after a hold, that time not being the guest's.
  double lastRanMs = -1;
  double lastRanAtMs = 0;
  static constexpr double kNotRunHoldMs = 1000;

 private:
  PaceInputs cadenceInputs(Core& core, FieldCadence cadence) const;
};

}  // namespace psx::frame
