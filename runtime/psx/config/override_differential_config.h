#pragma once
// Configuration of the override differential, built from its five knobs. A configuration that
// cannot be honoured carries a refusal and arms nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace psx::cpu {

inline constexpr std::string_view kDefaultDifferentialReportPath =
    "scratch/override_differential.json";

// Matches overrides installed at `address` when isAddress, else overrides registered as `text`.
struct DifferentialSelector {
  std::string text;
  uint32_t address = 0;
  bool isAddress = false;
};

struct OverrideDifferentialConfig {
  std::vector<DifferentialSelector> selectors;
  uint32_t firstCalls = 16;
  uint32_t everyKth = 64;
  uint32_t deadStackBytes = 8192;
  std::string reportPath{kDefaultDifferentialReportPath};
  std::optional<std::string> refusal;
};

OverrideDifferentialConfig overrideDifferentialConfigFrom(std::string_view selectors, int64_t first,
                                                          int64_t every, int64_t deadStack,
                                                          std::string_view reportPath);

}  // namespace psx::cpu
