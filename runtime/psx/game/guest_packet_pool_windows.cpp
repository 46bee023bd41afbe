// Packet-pool declarations evaluated against guest memory.
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/core/title_services.h"

namespace psx::gpu {
namespace {

// Drops the top three address bits, so the cached and uncached views of RAM compare equal:
// 0x80100000 and 0xA0100000 both become 0x00100000.
constexpr std::uint32_t kPhysical = 0x1FFFFFFF;
constexpr std::uint32_t kKseg0 = 0x80000000;
constexpr std::uint32_t kRamEnd = 0x200000;

// Takes physical bounds and stores them as KSEG0 addresses. It does not check the arrays' room;
// extent() adds at most two windows per call.
void addWindow(PacketPoolExtent& extent, std::uint32_t physicalBegin, std::uint32_t physicalEnd) {
  extent.begin[extent.count] = physicalBegin | kKseg0;
  extent.end[extent.count] = physicalEnd | kKseg0;
  ++extent.count;
}

}  // namespace

PacketPoolExtent GuestPacketPoolWindows::extent(Core& core) const {
  PacketPoolExtent out;
  switch (kind) {
    case doubled: {
      const std::uint64_t begin = (base & kPhysical);
      // Summed in 64 bits so a huge size fails the RAM test instead of wrapping. Base 0x80100000
      // with size 0x8000 gives 0x80100000 up to 0x80110000.
      const std::uint64_t finish = begin + 2 * std::uint64_t{size};
      if (begin < finish && finish <= kRamEnd) addWindow(out, static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(finish));
      break;
    }
    case fixed: {
      const std::uint32_t begin = base & kPhysical;
      const std::uint32_t finish = end & kPhysical;
      if (begin < finish && finish <= kRamEnd) addWindow(out, begin, finish);
      break;
    }
    case throughWords: {
      const std::uint32_t words[2][2] = {{beginWord0, endWord0}, {beginWord1, endWord1}};
      for (int window = 0; window < 2; ++window) {
        const std::uint32_t beginAt = words[window][0];
        const std::uint32_t endAt = words[window][1];
        if (beginAt == 0 || endAt == 0) continue;
        // Recorded before the pointers are read, so a pair whose pointers are still zero or out of
        // range reports its word addresses anyway. These slots follow the pair number, while
        // accepted windows are packed by count, so the two indices can differ.
        out.pointerWords[window * 2] = beginAt;
        out.pointerWords[window * 2 + 1] = endAt;
        const std::uint32_t begin = core.mem_r32(beginAt);
        const std::uint32_t finish = core.mem_r32(endAt);
        if (begin == 0 || finish == 0) continue;
        if ((begin & kPhysical) < (finish & kPhysical) && (finish & kPhysical) <= kRamEnd) {
          addWindow(out, begin & kPhysical, finish & kPhysical);
        }
      }
      break;
    }
    default:
      break;
  }
  return out;
}

}  // namespace psx::gpu
