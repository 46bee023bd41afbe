/*
 * Copies a Core's CPU registers, COP0, GTE state, RAM and scratchpad into plain memory, and later
 * writes them back or compares two such copies. Restoring and comparing share one scanner that
 * walks two byte arrays and hands over the stretches that differ. On restore each stretch is
 * copied and then announced as an executable write, so the cost beyond the scan depends on how
 * much changed. Ranges are reported as guest addresses, with RAM from 0 and the scratchpad from
 * its own base.
 */
#include "runtime/psx/machine/exec/machine_snapshot.h"

#include <algorithm>
#include <cstring>

#include "runtime/psx/machine/exec/executor.h"
#include "runtime/psx/machine/core/core.h"

namespace psx::cpu {

namespace {

constexpr std::size_t kBlock = 64;

// Calls found(i, j) for each maximal run [i, j) where the two byte arrays differ, in order.
template <typename Found>
void scanRuns(const std::uint8_t* a, const std::uint8_t* b, std::size_t n, Found found) {
  std::size_t i = 0;
  while (i < n) {
    // Skips equal memory 64 bytes at a time. The length test comes first so memcmp cannot read
    // past the end; a shorter tail goes byte by byte.
    if (i + kBlock <= n && std::memcmp(a + i, b + i, kBlock) == 0) {
      i += kBlock;
    } else if (a[i] == b[i]) {
      ++i;
    } else {
      // With 1 2 3 4 against 1 9 9 4, this calls found(1, 3): the end is exclusive.
      std::size_t j = i;
      while (j < n && a[j] != b[j]) ++j;
      found(i, j);
      i = j;
    }
  }
}

}  // namespace

MachineSnapshot MachineSnapshot::capture(const Core& core) {
  MachineSnapshot snap;
  snap.registers.gpr = core.gpr;
  snap.registers.hi = core.hi;
  snap.registers.lo = core.lo;
  snap.registers.pc = core.pc;
  snap.cop0 = core.cop0;
  // Saving binds the machine's GTE block as the current one; nothing guest-visible changes.
  snap.gte = const_cast<Core&>(core).gte.saveRaw();
  snap.ram.assign(core.ram.begin(), core.ram.end());
  snap.scratchpad.assign(core.scratchpad.begin(), core.scratchpad.end());
  return snap;
}

MachineSnapshot::Restored MachineSnapshot::restoreInto(Core& core) const {
  core.gpr = registers.gpr;
  // Register 0 reads as zero on MIPS, so it is forced whatever the snapshot holds.
  core.gpr[0] = 0;
  core.hi = registers.hi;
  core.lo = registers.lo;
  core.pc = registers.pc;
  core.cop0 = cop0;
  core.gte.restoreRaw(gte);
  Restored restored;
  auto area = [&](const std::vector<std::uint8_t>& saved, std::uint8_t* live, std::size_t size, std::uint32_t base) {
    // A snapshot whose vectors are empty restores no memory.
    const std::size_t n = std::min(saved.size(), size);
    scanRuns(saved.data(), live, n, [&](std::size_t i, std::size_t j) {
      std::memcpy(live + i, saved.data() + i, j - i);
      // Comes after the copy, so the range announced already holds its new bytes.
      notifyExecutableWrite(core, {base + static_cast<std::uint32_t>(i), base + static_cast<std::uint32_t>(j)},
                            ExecutableWriteSource::savestate);
      restored.ranges += 1;
      restored.bytes += j - i;
    });
  };
  area(ram, core.ram.data(), core.ram.size(), 0);
  area(scratchpad, core.scratchpad.data(), core.scratchpad.size(), Core::kScratchpadBase);
  return restored;
}

std::vector<GuestAddressRange> differingRanges(const MachineSnapshot& a, const MachineSnapshot& b) {
  std::vector<GuestAddressRange> ranges;
  auto area = [&](const std::vector<std::uint8_t>& x, const std::vector<std::uint8_t>& y, std::uint32_t base) {
    scanRuns(x.data(), y.data(), std::min(x.size(), y.size()), [&](std::size_t i, std::size_t j) {
      ranges.push_back({base + static_cast<std::uint32_t>(i), base + static_cast<std::uint32_t>(j)});
    });
  };
  area(a.ram, b.ram, 0);
  area(a.scratchpad, b.scratchpad, Core::kScratchpadBase);
  return ranges;
}

}  // namespace psx::cpu
