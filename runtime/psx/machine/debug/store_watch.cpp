/*
 * Logs guest stores that begin inside one physical address range. configure copies the settings
 * and arms the range they name, while arm can replace it later; observe then reduces each store
 * address to its physical form, so the cached and uncached views of a word both match.
 */
#include "runtime/psx/machine/debug/store_watch.h"

#include <string>

#include "brisel/log.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/config/diagnostics.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/debug/gpu_debug.h"
#include "runtime/psx/machine/debug/host_backtrace.h"

namespace psx::debug {

std::uint32_t displayAddress(std::uint32_t physical) {
  // RAM mirrors fold together: 0x00212345 is shown as 0x80012345, while 0x1F801810 has bits
  // outside RAM and stays as it is.
  return (physical & 0x1F800000) == 0 ? (physical & 0x1FFFFF) | 0x80000000u : physical & 0x1FFFFFFF;
}

void StoreWatch::configure() {
  const psx::config::StoreWatchSettings settings = psx::config::store_watch();
  cap = settings.max_hits;
  registers = settings.registers;
  backtrace = settings.backtrace;
  if (settings.text.empty()) return;
  if (settings.range) {
    arm({settings.range->first, settings.range->second});
  } else {
    brisel::error("cw", "KESTRUN_CW='{}' is not a 'lo,hi' pair; no watch is armed", settings.text);
  }
}

void StoreWatch::arm(GuestAddressRange range) {
  lo = range.begin & 0x1FFFFFFF;
  hi = range.end & 0x1FFFFFFF;
  // A range such as {0, 0} disarms, because only the end is tested.
  armed = hi != 0 ? 1 : 0;
  // Disarming keeps the count, so the hits of the watch just ended can still be read.
  if (armed != 0) hits = 0;
  brisel::info("cw", "watch [{:08X},{:08X})", displayAddress(lo), displayAddress(hi));
}

void StoreWatch::observe(Core& core, GuestStore store) {
  const std::uint32_t address = store.address & 0x1FFFFFFF;
  if (address < lo || address >= hi) return;
  hits += 1;
  // Counting goes on past the cap, so hits still gives the true total: with cap 100, the 101st
  // store is counted but not printed.
  if (cap != 0 && hits > static_cast<std::uint32_t>(cap)) return;
  brisel::info("cw", "#{} f{} store w{} [{:08X}]={:08X} pc={:08X} ra={:08X} sp={:08X}", hits, pictureCount(core),
               store.width, displayAddress(address), store.value, core.pc, core.gpr[31], core.gpr[29]);
  if (registers) {
    std::string line = "  gprs:";
    for (unsigned i = 0; i < 32; ++i) fmt::format_to(std::back_inserter(line), " {}={:08X}", psx::cpu::kGprNames[i], core.gpr[i]);
    brisel::log(brisel::Level::Info, "cw", line);
  }
  if (backtrace) kestrun::host::logBacktrace(32);
}

}  // namespace psx::debug
