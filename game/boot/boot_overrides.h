#pragma once
// The game's start-up routines replaced natively: the memory-card start-up sequence of the resident
// executable, and in the boot module the keyframe animation of its start-up objects, their update
// and the logo's update, which Start or Cross hands over at once.

#include <cstdint>

class Core;

namespace jostleton {

inline constexpr std::uint32_t kMemoryCardStartup = 0x800486DC;
inline constexpr std::uint32_t kBootAnimateChannels = 0x8008ADA4;
inline constexpr std::uint32_t kBootObjectUpdate = 0x8008BB48;
inline constexpr std::uint32_t kBootLogoSkip = 0x8008E5BC;

void memoryCardStartup(Core* core);
void bootLogoSkip(Core* core);
void bootAnimateChannels(Core* core);
void bootObjectUpdate(Core* core);

// Frees the two buffers of every channel of an ended object's animation record.
void releaseChannelBuffers(Core& core, std::uint32_t animation, std::uint32_t firstSite, std::uint32_t secondSite);

}  // namespace jostleton
