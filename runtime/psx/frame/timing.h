#pragma once
// The emulated clock as the machine's I/O dispatch sees it: the CPU tick count, the display field
// and root counters 1 and 2. Device events and field pacing arrive with the frame subsystem.

#include <cstdint>
#include <optional>

namespace psx::frame {

struct DisplayFieldRate {
  std::uint32_t numerator = 53'693'175;
  std::uint32_t denominator = 897'619;
};

inline constexpr std::uint64_t kCpuHz = 33'868'800;

// The guest ticks `fields` display fields last at `rateMilliHz`, split into `parts`, rounded up;
// 0 when any argument is 0.
constexpr std::uint64_t displayFieldCpuTicks(std::uint32_t fields, std::uint32_t parts, std::uint32_t rateMilliHz) {
  if (fields == 0 || parts == 0 || rateMilliHz == 0) return 0;
  const std::uint64_t numerator = std::uint64_t{fields} * kCpuHz * 1000;
  const std::uint64_t denominator = std::uint64_t{rateMilliHz} * parts;
  return (numerator + denominator - 1) / denominator;
}

class Timing {
 public:
  // Advances the clock by executed guest instructions, one tick each.
  void advanceGuestInstructionTicks(std::uint32_t ticks) { cpuTicks += ticks; }
  // Ticks until the next scheduled device event (0 when due), or nothing when none is scheduled.
  std::optional<std::uint64_t> ticksUntilDeviceEvent() const {
    if (!nextDeviceEvent) return std::nullopt;
    return *nextDeviceEvent > cpuTicks ? *nextDeviceEvent - cpuTicks : 0;
  }
  std::uint16_t hSyncsSinceDisplayBoundary() const { return 0; }
  void noteVSyncWait(std::uint32_t) {}
  void serviceCdc() {}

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
  std::optional<std::uint64_t> nextDeviceEvent;  // absolute tick of the next device event
  std::uint32_t field = 0;
  std::uint16_t hSyncs = 0;
  std::uint16_t rootCounter2Value = 0;
  std::uint32_t rootCounter2Mode = 0;
  std::uint32_t rootCounter2Target = 0;
};

}  // namespace psx::frame
