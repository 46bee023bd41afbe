#pragma once
// Guest addresses served by the host for the whole run, whatever image holds them: the entry
// points of the game's CD library that its native replacement serves, and the game's VSync
// routine. The native dispatcher consults this table after the override registry. The stock VSync
// turns every real VSync wait of the game into a frame boundary of the execution engine, which is
// how the native frame loop learns that the game finished a display field.

#include <array>
#include <cstdint>

class Core;
class PlatformHle;

namespace psx::hle {

// The game's VSync routine and its field counter (0 when not measured). Owned by the title; it
// must outlive its binding.
struct StockVSync {
  std::uint32_t address = 0;
  std::uint32_t queryCounter = 0;

  void bind(PlatformHle& platform) const;
  // The native VSync, run as a host leaf: mode in a0, result in v0.
  void serve(Core& machine) const;
};

}  // namespace psx::hle

class PlatformHle {
 public:
  using Routine = void (*)(Core&);
  static constexpr int kCapacity = 32;

  explicit PlatformHle(std::uint64_t& dispatchGeneration) : generation(dispatchGeneration) {}
  PlatformHle(const PlatformHle&) = delete;
  PlatformHle& operator=(const PlatformHle&) = delete;

  bool insert(std::uint32_t address, Routine routine);
  // A refusal is a broken contract and aborts.
  void bindStock(std::uint32_t address, Routine routine);
  Routine lookup(std::uint32_t address) const;
  void bindVSync(const psx::hle::StockVSync& stock);
  // Aborts when no VSync is bound: without it the frame loop would never see a field end.
  void requireNativeFrameLoopContract() const;
  const psx::hle::StockVSync* boundVSync() const { return vsync; }

 private:
  std::uint64_t& generation;
  std::array<std::uint32_t, kCapacity> addresses{};
  std::array<Routine, kCapacity> routines{};
  int count = 0;
  std::uint32_t lowest = 0xFFFFFFFF;
  std::uint32_t highest = 0;
  const psx::hle::StockVSync* vsync = nullptr;
};
