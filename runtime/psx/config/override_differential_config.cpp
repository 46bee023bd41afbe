/*
 * Turns raw knob values into a single configuration and checks them on the way. The selector list
 * is split first, then the three counts are checked together, then the report path. No step
 * returns early, so the caller gets a filled-in object even when it is refused. There is one
 * refusal slot, and a later check may replace the message of an earlier one.
 */
#include "runtime/psx/config/override_differential_config.h"

#include <fmt/format.h>

#include "runtime/psx/config/parse.h"

namespace psx::cpu {
namespace {

bool fitsU32(int64_t value) { return value >= 0 && value <= 0xFFFFFFFFll; }

}  // namespace

OverrideDifferentialConfig overrideDifferentialConfigFrom(std::string_view selectors, int64_t first,
                                                          int64_t every, int64_t deadStack,
                                                          std::string_view reportPath) {
  OverrideDifferentialConfig config;
  for (std::string_view piece : psx::config::splitList(selectors, std::string_view(",\x20\t", 3))) {
    DifferentialSelector selector{std::string(piece)};
    // Only the prefix makes a piece an address: "0x80010000" is matched by number, while
    // "80010000" stays a name.
    if (piece.size() >= 2 && piece[0] == '0' && (piece[1] == 'x' || piece[1] == 'X')) {
      if (std::optional<uint32_t> address = psx::config::parseUnsigned(piece, 16)) {
        selector.address = *address;
        selector.isAddress = true;
      } else {
        config.refusal =
            fmt::format("selector '{}' starts with 0x but is not a 32-bit hex address", piece);
      }
    }
    config.selectors.push_back(std::move(selector));
  }

  // One bad count leaves all three at their defaults of 16, 64 and 8192.
  if (!fitsU32(first) || !fitsU32(every) || !fitsU32(deadStack)) {
    config.refusal = fmt::format(
        "sampling counts must be non-negative 32-bit values; got first={} every={} dead-stack={}",
        first, every, deadStack);
  } else {
    config.firstCalls = static_cast<uint32_t>(first);
    config.everyKth = static_cast<uint32_t>(every);
    config.deadStackBytes = static_cast<uint32_t>(deadStack);
    // A refusal from the selectors is left in place here, unlike in the range failure above, which
    // overwrites it.
    if (first == 0 && every == 0 && !config.refusal) {
      config.refusal =
          "first=0 and every=0 samples nothing, so every requested override would report zero "
          "samples";
    }
  }

  if (reportPath.empty()) {
    config.refusal = "the report path is empty";
    config.reportPath.clear();
  } else {
    config.reportPath = reportPath;
  }
  return config;
}

}  // namespace psx::cpu
