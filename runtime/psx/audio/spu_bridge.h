#pragma once
// The SPU as the machine's I/O dispatch and DMA see it: the register file and SPU RAM with its
// transfer address. Voices, mixing and the per-field render arrive with the sound subsystem.

#include <array>
#include <cstdint>
#include <cstring>

namespace psx::audio::spu {

struct BridgeState {
  std::array<std::uint16_t, 512> registers{};
  std::array<std::uint8_t, 512 * 1024> ram{};
  std::uint32_t transferAddress = 0;
};

inline BridgeState& bridge() {
  static BridgeState state;
  return state;
}

inline std::uint16_t read(std::uint32_t address) { return bridge().registers[(address & 0x3FF) >> 1]; }

inline void write(std::uint32_t address, std::uint32_t value) {
  BridgeState& spu = bridge();
  spu.registers[(address & 0x3FF) >> 1] = static_cast<std::uint16_t>(value);
  if ((address & 0x3FF) == 0x1A6) spu.transferAddress = (value & 0xFFFF) * 8;
}

inline void dmaWrite(const std::uint32_t* words, int n) {
  BridgeState& spu = bridge();
  for (int i = 0; i < n; ++i) {
    std::memcpy(&spu.ram[spu.transferAddress & 0x7FFFC], &words[i], 4);
    spu.transferAddress = (spu.transferAddress + 4) & 0x7FFFF;
  }
}

inline int dmaRead(std::uint32_t* words, int n) {
  BridgeState& spu = bridge();
  for (int i = 0; i < n; ++i) {
    std::memcpy(&words[i], &spu.ram[spu.transferAddress & 0x7FFFC], 4);
    spu.transferAddress = (spu.transferAddress + 4) & 0x7FFFF;
  }
  return n;
}

}  // namespace psx::audio::spu
