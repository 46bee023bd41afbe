#pragma once
// Runs the game's own routine beside a native override and compares the outcomes. Sampling,
// shadow runs and the report arrive with the execution engine.

#include <utility>

#include "runtime/psx/config/override_differential_config.h"

class Core;

namespace psx::cpu {

class OverrideDifferential {
 public:
  OverrideDifferential(Core& machine, OverrideDifferentialConfig configuration)
      : core(machine), config(std::move(configuration)) {}
  OverrideDifferential(const OverrideDifferential&) = delete;
  OverrideDifferential& operator=(const OverrideDifferential&) = delete;

  Core& core;
  OverrideDifferentialConfig config;
};

}  // namespace psx::cpu
