#pragma once
// The routines that pace and submit the game's picture, replaced natively: the display frame that
// ends every drawn game frame (fields and audio delivered, the frame-arena pass, the display
// record, ordering-table submission and swap), the GPU time-out pair that never times out, and
// the GPU transfer and ordering-table clear, which arm that time-out the same way.

#include <cstdint>

class Core;

namespace jostleton {

inline constexpr std::uint32_t kDisplayFrame = 0x800272AC;
inline constexpr std::uint32_t kGpuTimeoutArm = 0x8003126C;
inline constexpr std::uint32_t kGpuTimeoutCheck = 0x800312A0;
inline constexpr std::uint32_t kGpuTransfer = 0x8003165C;
inline constexpr std::uint32_t kGpuClearTable = 0x80030220;
inline constexpr std::uint32_t kOrderingTableA = 0x8005B790;
inline constexpr std::uint32_t kOrderingTableB = 0x8005F79C;
inline constexpr std::uint32_t kCurrentOrderingTable = 0x8005B68C;
inline constexpr std::uint32_t kFrameBufferRecord = 0x8005B698;
inline constexpr std::uint32_t kDisplayedFrames = 0x8005B690;

void displayFrame(Core* core);
// The display frame's frame-arena pass on its own, as an override-shaped routine: moves blocks
// within the scan-line budget, then counts down the arena's list and frees what ran out.
void frameArenaPass(Core* core);
void gpuTimeoutArm(Core* core);
void gpuTimeoutCheck(Core* core);
void gpuTransfer(Core* core);
void gpuClearTable(Core* core);

}  // namespace jostleton
