/*
 * Counts display fields and, when the channel is on, logs one line of machine state that includes
 * a hash of guest RAM. Two runs that stay in step print identical lines, and the first differing
 * line marks the field where they parted.
 */
#include "runtime/psx/machine/debug/field_digest.h"

#include <cstring>

#include "brisel/log.h"
#include "runtime/psx/machine/clock/timing.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/core/machine_parts.h"
#include "runtime/psx/machine/hle/hle.h"

namespace psx::diag {
namespace {

const brisel::Channel kDigestChannel{"fielddigest"};

}  // namespace

std::uint64_t FieldDigest::hashWords(std::span<const std::byte> bytes) {
  std::uint64_t h = 0x14650FB0739D0383ull;
  const std::size_t words = bytes.size() / 8;
  for (std::size_t i = 0; i < words; ++i) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + 8 * i, 8);  // the host is little-endian
    h = (h ^ word) * 0x100000001B3ull;
  }
  return h;
}

void FieldDigest::recordField(const psx::MachineParts& parts) {
  // Counted before the channel test, so field numbers stay right when logging is switched on late.
  const std::uint64_t n = fields++;
  // Leaves before RAM is hashed, which keeps that cost out of runs that don't log.
  if (!kDigestChannel.enabled()) return;
  const std::uint64_t ram = hashWords(std::as_bytes(std::span(parts.core.ram)));
  brisel::info("fielddigest", "field={} ticks={} boundary={} ram={:016x} i_stat={:x} i_mask={:x} pad={:04x}", n,
               parts.timing.emulatedCpuTicks(), parts.timing.displayBoundaryTicks(), ram, parts.hle.iStat,
               parts.hle.iMask, parts.padWord);
}

}  // namespace psx::diag
