#pragma once
// The Game's frame-phase meter. Its spans and histograms arrive with the diagnostics subsystem;
// the frame pacer adds the fields it plans here.

class GpuPerf {
 public:
  // Fields planned since the last read; reading clears them.
  double planned() {
    const double fields = plannedFields;
    plannedFields = 0;
    return fields;
  }

  double plannedFields = 0;
};
