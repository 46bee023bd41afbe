#pragma once
// The journal of a guest run's device accesses. This holds the surface the memory map uses; the
// journal's recording and replay rules arrive with the execution engine.

#include <cstdint>
#include <optional>

namespace psx::cpu {

class SideEffectJournal {
 public:
  enum class Mode : std::uint8_t { Original, Native, Discard };

  explicit SideEffectJournal(Mode journalMode) : mode(journalMode) {}

  std::optional<std::uint32_t> replayDeviceRead(std::uint32_t, std::uint32_t) { return std::nullopt; }
  void recordDeviceRead(std::uint32_t, std::uint32_t, std::uint32_t) {}
  bool admitDeviceWrite(std::uint32_t, std::uint32_t, std::uint32_t) { return mode == Mode::Original; }
  bool admitSyscall(std::uint32_t, std::uint32_t) { return mode == Mode::Original; }

  Mode mode;
};

}  // namespace psx::cpu
