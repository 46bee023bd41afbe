#pragma once
// The Game's frame-phase meter as the frame loop sees it: the planned-fields count the frame
// pacer adds to, and the phase marks of the title's frame driver. Phase timing is reported only
// by a metering build; here the marks cost nothing.

#include <cstdint>

class GpuPerf {
 public:
  enum class Phase : std::uint8_t { padfence = 0, audio = 1, gameLogic = 2, present = 3, replay = 4 };

  void frameBegin() {}
  void markPre() {}
  void phaseBegin(Phase) {}
  void phaseEnd(Phase) {}
  void frameEnd() {}
  void restartPresentSeries() { presentSeries = 0; }

  // Reads and clears the planned fields.
  double planned() {
    const double fields = plannedFields;
    plannedFields = 0;
    return fields;
  }

  double plannedFields = 0;
  std::uint64_t presentSeries = 0;
};
