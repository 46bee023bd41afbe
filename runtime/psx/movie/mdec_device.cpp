/*
 * Moves words between host buffers and the bound MDEC core, running the core when a transfer is
 * blocked. Each transfer may stop early, so callers go on from the returned count.
 */
#include "runtime/psx/movie/mdec_device.h"

namespace {

constexpr std::int32_t kRunClocks = 0x40000000;
constexpr std::uint32_t kControlPort = 0x1F801824;
constexpr std::uint32_t kOutputEmpty = 0x80000000u;

// The offset is signed: the right halves of 24-bit rows land before the words that precede them.
void store(std::uint32_t* base, std::size_t total, std::size_t position, std::uint32_t offset, std::uint32_t value) {
  // Position 10 with offset 0xFFFFFFFC gives 6; without the signed cast it would fall far past the
  // buffer.
  const std::int64_t at = static_cast<std::int64_t>(position) + static_cast<std::int32_t>(offset);
  if (at >= 0 && static_cast<std::uint64_t>(at) < total) base[at] = value;
}

}  // namespace

int MdecDevice::dmaIn(const std::uint32_t* words, int n) const {
  int accepted = 0;
  for (; accepted < n; ++accepted) {
    if (!MDEC_DMACanWrite()) {
      // Running the core cannot help while output waits, so the caller has to drain first.
      if (MDEC_DMACanRead()) break;
      MDEC_Run(kRunClocks);
      if (!MDEC_DMACanWrite()) break;
    }
    MDEC_DMAWrite(words[accepted]);
  }
  return accepted;
}

int MdecDevice::dmaOut(std::uint32_t* base, std::size_t start, std::size_t total) const {
  int taken = 0;
  for (std::size_t i = start; i < total && taken < 0x7FFFFFFF; ++i, ++taken) {
    if (!MDEC_DMACanRead()) {
      MDEC_Run(kRunClocks);
      if (!MDEC_DMACanRead()) break;
    }
    std::uint32_t offset = 0;
    const std::uint32_t value = MDEC_DMARead(&offset);
    // A word placed outside the buffer is dropped but still counts as taken.
    store(base, total, i, offset, value);
  }
  return taken;
}

int MdecDevice::dmaOutRest(std::uint32_t* base, std::size_t start, std::size_t total) const {
  int taken = 0;
  // The loop ends on the empty bit and never runs the core, so no new output is decoded here.
  for (std::size_t i = start; i < total && taken < 0x7FFFFFFF && (MDEC_Read(0, kControlPort) & kOutputEmpty) == 0;
       ++i, ++taken) {
    std::uint32_t offset = 0;
    const std::uint32_t value = MDEC_DMARead(&offset);
    store(base, total, i, offset, value);
  }
  return taken;
}
