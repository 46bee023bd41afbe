#pragma once
// The emulated clock as the machine's I/O dispatch sees it: the CPU tick count, the display field
// and root counters 1 and 2. Device events and field pacing arrive with the frame subsystem.

#include <cstdint>

namespace psx::frame {

struct DisplayFieldRate {
  std::uint32_t numerator = 53'693'175;
  std::uint32_t denominator = 897'619;
};

class Timing {
 public:
  std::uint64_t emulatedCpuTicks() const { return cpuTicks; }
  std::uint32_t displayField() const { return field; }
  DisplayFieldRate displayFieldRate() const { return {}; }

  std::uint16_t hSyncCounter() const { return hSyncs; }
  void hSyncCounterWrite(std::uint16_t value) { hSyncs = value; }

  std::uint16_t rootCounter2() const { return rootCounter2Value; }
  void rootCounter2WriteValue(std::uint16_t value) { rootCounter2Value = value; }
  void rootCounter2WriteMode(std::uint32_t value) {
    rootCounter2Mode = value & 0x3FF;
    rootCounter2Value = 0;
  }
  void rootCounter2WriteTarget(std::uint32_t value) { rootCounter2Target = value & 0xFFFF; }

  std::uint64_t cpuTicks = 0;
  std::uint32_t field = 0;
  std::uint16_t hSyncs = 0;
  std::uint16_t rootCounter2Value = 0;
  std::uint32_t rootCounter2Mode = 0;
  std::uint32_t rootCounter2Target = 0;
};

}  // namespace psx::frame
