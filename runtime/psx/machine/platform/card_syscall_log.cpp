/*
 * Tallies BIOS calls by vector and function number and prints the tally as text. record feeds both
 * tables and both totals, and report lists the entries that are not zero. An unserved call is
 * counted in called as well as in unhandled, so the second table is a subset of the first.
 */
#include "runtime/psx/machine/platform/card_syscall_log.h"

#include <string>

#include "brisel/log.h"

namespace psx::platform::card {

namespace {

constexpr std::string_view vectorName(std::size_t vector) { return vector == 0 ? "A0" : "B0"; }

std::string counterList(const std::array<std::array<std::uint32_t, 256>, 2>& counts) {
  std::string text;
  for (std::size_t vector = 0; vector < counts.size(); ++vector) {
    for (std::size_t function = 0; function < counts[vector].size(); ++function) {
      // Skipping zeros keeps 512 slots readable: two calls to A0 function 0x10 print as
      // "A0:0x10=2".
      if (counts[vector][function] == 0) continue;
      if (!text.empty()) text += ", ";
      text += fmt::format("{}:0x{:02X}={}", vectorName(vector), function, counts[vector][function]);
    }
  }
  return text.empty() ? "none" : text;
}

}  // namespace

void SyscallLog::record(Vector vector, std::uint32_t function, bool served) {
  // The tables have 256 slots per vector, so a larger number is dropped before it touches a total
  // or the log.
  if (function > 255) return;
  const auto v = static_cast<std::size_t>(vector);
  called[v][function] += 1;
  total += 1;
  if (!served) {
    unhandled[v][function] += 1;
    unhandledTotal += 1;
  }
  brisel::debug("card", "{}:0x{:02X} {}", vectorName(v), function,
                served ? "handled" : "NOT HANDLED — the guest is being told this call was not taken");
}

void SyscallLog::report(std::string_view label) const {
  brisel::info("card", "BIOS card syscalls ({}): {} call(s), {} unhandled. called: {}. unhandled: {}", label, total,
               unhandledTotal, counterList(called), counterList(unhandled));
}

}  // namespace psx::platform::card
